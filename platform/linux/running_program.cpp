#include "platform/running_program.h"

#include "platform/unique_fd.h"

#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace halvorine {

namespace {

constexpr size_t maximumLinkBytes = 4096;

// One answer, as it crosses the socket: a fixed part and the link's text.
struct Answer {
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

[[noreturn]] void answerLookups(int socket) {
    // Each message is one pid; the answer goes back as one message.
    for (;;) {
        int64_t pid = 0;
        ssize_t received = ::recv(socket, &pid, sizeof pid, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received != sizeof pid) ::_exit(0);
        char message[sizeof(Answer) + maximumLinkBytes];
        Answer answer{};
        std::optional<RunningProgram> program =
            pid > 0 && pid <= INT32_MAX ? lookUpHere(static_cast<pid_t>(pid)) : std::nullopt;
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
        if (::send(socket, message, sizeof answer + answer.pathBytes, MSG_NOSIGNAL) < 0 && errno != EINTR) ::_exit(0);
    }
}

// The connection to the process that looks up for us; guarded, since several threads ask.
std::mutex lookupMutex;
int lookupSocket = -1;

}  // namespace

bool lookUpRunningProgramsFromOutside() {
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
        answerLookups(3);
    }
    ::close(ends[1]);
    // A lookup is a readlink and a stat; a helper that stops answering costs a lookup a second.
    struct timeval limit {1, 0};
    ::setsockopt(ends[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    std::lock_guard lock(lookupMutex);
    if (lookupSocket >= 0) ::close(lookupSocket);
    lookupSocket = ends[0];
    return true;
}

std::optional<RunningProgram> runningProgramOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::lock_guard lock(lookupMutex);
    if (lookupSocket < 0) return lookUpHere(pid);
    int64_t request = pid;
    if (::send(lookupSocket, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return std::nullopt;
    char message[sizeof(Answer) + maximumLinkBytes];
    ssize_t received;
    while ((received = ::recv(lookupSocket, message, sizeof message, 0)) < 0 && errno == EINTR) {
    }
    Answer answer{};
    if (received < static_cast<ssize_t>(sizeof answer)) {
        // A late answer would be taken for the next question's: stop asking.
        ::close(lookupSocket);
        lookupSocket = -1;
        return std::nullopt;
    }
    std::memcpy(&answer, message, sizeof answer);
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

}  // namespace halvorine
