#include "platform/running_program.h"

#include "platform/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>

namespace halvorine {

namespace {

constexpr size_t maximumLinkBytes = 4096;
// A look-up is a readlink and a stat; a look-up process that takes longer is stopped or stuck.
constexpr auto answerLimit = std::chrono::seconds(1);

// One question and one answer, as they cross the socket. The number pairs them, so that an
// answer that comes too late is known for what it is.
struct Question {
    uint64_t number;
    int64_t pid;
};
struct Answer {
    uint64_t number;
    uint8_t found;
    uint8_t fileKnown;
    uint64_t device;
    uint64_t inode;
    uint64_t links;
    uint32_t pathBytes;
};

std::optional<RunningProgram> lookUpHere(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[maximumLinkBytes + 1];
    ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) > maximumLinkBytes) return std::nullopt;
    RunningProgram program{std::string(buffer, static_cast<size_t>(length)), std::nullopt};
    struct stat info {};
    if (::stat(link.c_str(), &info) == 0) program.file = RunningProgram::File{info.st_dev, info.st_ino, info.st_nlink};
    return program;
}

[[noreturn]] void answerQuestions(int socket) {
    for (;;) {
        Question question{};
        ssize_t received = ::recv(socket, &question, sizeof question, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received != sizeof question) ::_exit(0);
        char message[sizeof(Answer) + maximumLinkBytes];
        Answer answer{};
        answer.number = question.number;
        std::optional<RunningProgram> program =
            question.pid > 0 && question.pid <= INT32_MAX ? lookUpHere(static_cast<pid_t>(question.pid)) : std::nullopt;
        if (program) {
            answer.found = 1;
            answer.pathBytes = static_cast<uint32_t>(program->path.size());
            if (program->file) {
                answer.fileKnown = 1;
                answer.device = program->file->device;
                answer.inode = program->file->inode;
                answer.links = program->file->links;
            }
            std::memcpy(message + sizeof answer, program->path.data(), program->path.size());
        }
        std::memcpy(message, &answer, sizeof answer);
        while (::send(socket, message, sizeof answer + answer.pathBytes, MSG_NOSIGNAL) < 0) {
            if (errno != EINTR) ::_exit(0);
        }
    }
}

// The look-up process and our end of its socket; guarded, since several threads ask.
struct LookupProcess {
    std::mutex mutex;
    int socket = -1;
    pid_t pid = -1;
    uint64_t lastQuestion = 0;
    std::function<void()> whenLost;
};
LookupProcess& lookupProcess() {
    static LookupProcess* const process = new LookupProcess;  // asked until the very end
    return *process;
}

// The look-up process has ended: collect it, and let the caller decide what that means.
std::function<void()> forget(LookupProcess& process) {
    ::close(process.socket);
    process.socket = -1;
    while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process.pid = -1;
    return std::exchange(process.whenLost, nullptr);
}

// Waits for the answer numbered `number`, dropping late answers to earlier questions. Nothing
// when none comes in time; `lost` when the look-up process has gone.
std::optional<RunningProgram> awaitAnswer(LookupProcess& process, uint64_t number, bool& lost) {
    auto deadline = std::chrono::steady_clock::now() + answerLimit;
    char message[sizeof(Answer) + maximumLinkBytes];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        struct pollfd ready {process.socket, POLLIN, 0};
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        ssize_t received = ::recv(process.socket, message, sizeof message, MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (received <= 0) {
            lost = true;
            return std::nullopt;
        }
        Answer answer{};
        if (received < static_cast<ssize_t>(sizeof answer)) continue;
        std::memcpy(&answer, message, sizeof answer);
        if (answer.number != number) continue;
        if (!answer.found || answer.pathBytes == 0 || answer.pathBytes > maximumLinkBytes ||
            static_cast<size_t>(received) != sizeof answer + answer.pathBytes) {
            return std::nullopt;
        }
        RunningProgram program{std::string(message + sizeof answer, answer.pathBytes), std::nullopt};
        if (answer.fileKnown) {
            program.file = RunningProgram::File{static_cast<dev_t>(answer.device), static_cast<ino_t>(answer.inode),
                                                static_cast<nlink_t>(answer.links)};
        }
        return program;
    }
}

}  // namespace

bool lookUpRunningProgramsFromOutside(std::function<void()> whenLost) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
    pid_t parent = ::getpid();
    pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (child == 0) {
        // Ends with us; holds nothing of ours but its end of the socket.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (::dup2(ends[1], 3) < 0) ::_exit(0);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        answerQuestions(3);
    }
    ::close(ends[1]);
    LookupProcess& process = lookupProcess();
    std::lock_guard lock(process.mutex);
    if (process.socket >= 0) forget(process);
    process.socket = ends[0];
    process.pid = child;
    process.whenLost = std::move(whenLost);
    return true;
}

std::optional<RunningProgram> runningProgramOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    LookupProcess& process = lookupProcess();
    std::function<void()> whenLost;
    std::optional<RunningProgram> program;
    {
        std::lock_guard lock(process.mutex);
        if (process.socket < 0) return lookUpHere(pid);
        Question question{++process.lastQuestion, pid};
        bool lost = false;
        ssize_t sent;
        while ((sent = ::send(process.socket, &question, sizeof question, MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (sent == sizeof question) program = awaitAnswer(process, question.number, lost);
        // A full socket only means unanswered questions pile up; a closed one, that it is gone.
        else if (sent < 0 && errno != EAGAIN) lost = true;
        if (lost) whenLost = forget(process);
    }
    if (whenLost) whenLost();
    return program;
}

}  // namespace halvorine
