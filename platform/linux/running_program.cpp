/*
 * Finds out which program a process runs and which processes hold given sockets, by asking a
 * forked look-up process or, when none has been started, by reading /proc directly. A question and
 * its answer each travel as one message over a sequenced-packet socket pair, written as raw
 * structs that both ends share because the child is a fork of the asker. One mutex covers the
 * socket, the question counter and the answer buffer, so a question is sent, awaited and decoded
 * before another thread's begins. When the look-up process is found gone it is collected, and the
 * callback given at the start runs once the mutex is free.
 */
#include "platform/running_program.h"

#include "platform/socket_holders.h"
#include "platform/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

namespace halvorine {

namespace {

constexpr size_t maximumLinkBytes = 4096;
// A look-up is a readlink and a stat; a look-up process that takes longer is stopped or stuck.
constexpr auto programAnswerLimit = std::chrono::seconds(1);
// A scan of /proc is bounded in processes and descriptors; even at its bounds it takes well
// under this.
constexpr auto holdersAnswerLimit = std::chrono::seconds(2);

enum class Kind : uint32_t { program = 1, socketHolders = 2 };

// One question and one answer, as they cross the socket. The number pairs them, so that an
// answer that comes too late is known for what it is. A question about sockets is followed by
// `count` inodes.
struct Question {
    // The number comes first in both kinds of answer as well: the asker reads just those eight
    // bytes to pair an answer before it knows which kind arrived.
    uint64_t number;
    Kind kind;
    uint32_t count;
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
// Followed by `count` holders.
struct HoldersAnswer {
    uint64_t number;
    uint32_t count;
};
struct Holder {
    uint64_t inode;
    int64_t pid;
};

// A packet longer than the receiving buffer would lose its tail, so both buffers are sized for the
// largest message the protocol allows.
constexpr size_t largestQuestion = sizeof(Question) + socketHolderMaximumInodes * sizeof(uint64_t);
constexpr size_t largestAnswer =
    std::max(sizeof(Answer) + maximumLinkBytes, sizeof(HoldersAnswer) + socketHolderMaximumInodes * sizeof(Holder));

std::optional<RunningProgram> lookUpHere(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    // readlink cuts a long target without saying so. The one spare byte shows it: a result of 4097
    // bytes means the target exceeds the 4096 allowed, and it is refused rather than reported
    // shortened.
    char buffer[maximumLinkBytes + 1];
    ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) > maximumLinkBytes) return std::nullopt;
    RunningProgram program{std::string(buffer, static_cast<size_t>(length)), std::nullopt};
    struct stat info {};
    // Following the link reaches the executed file itself, even when its path has since been
    // removed or replaced. If the stat fails, the path is still reported, just without a file.
    if (::stat(link.c_str(), &info) == 0) program.file = RunningProgram::File{info.st_dev, info.st_ino, info.st_nlink};
    return program;
}

// Writes an answer even when no program is found, with `found` left at zero, so that the asker
// hears at once instead of waiting out its time limit.
size_t programAnswer(const Question& question, char* message) {
    Answer answer{};
    answer.number = question.number;
    // The range is checked before narrowing to pid_t; otherwise 4294967297 would turn into process
    // 1.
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
    return sizeof answer + answer.pathBytes;
}

size_t holdersAnswer(const Question& question, const char* inodeBytes, char* message) {
    std::vector<uint64_t> inodes(question.count);
    std::memcpy(inodes.data(), inodeBytes, inodes.size() * sizeof(uint64_t));
    HoldersAnswer answer{question.number, 0};
    size_t offset = sizeof answer;
    for (const auto& [inode, pid] : scanSocketHolders("/proc", inodes)) {
        Holder holder{inode, pid};
        std::memcpy(message + offset, &holder, sizeof holder);
        offset += sizeof holder;
        ++answer.count;
    }
    // The header is written last because its count is known only after the scan; the holders have
    // already been placed behind it.
    std::memcpy(message, &answer, sizeof answer);
    return offset;
}

// Serves one question at a time until the other end closes or a message is malformed. It leaves by
// _exit, since a forked copy must not run the exit handlers or flush the buffered output it
// inherited.
[[noreturn]] void answerQuestions(int socket) {
    std::vector<char> received(largestQuestion);
    std::vector<char> message(largestAnswer);
    for (;;) {
        ssize_t length = ::recv(socket, received.data(), received.size(), 0);
        if (length < 0 && errno == EINTR) continue;
        Question question{};
        // The signed comparison covers three cases: an error (-1), the asker's closed end (0) and
        // a message too short to hold a question.
        if (length < static_cast<ssize_t>(sizeof question)) ::_exit(0);
        std::memcpy(&question, received.data(), sizeof question);
        size_t answerBytes;
        if (question.kind == Kind::program && length == sizeof question) {
            answerBytes = programAnswer(question, message.data());
        } else if (question.kind == Kind::socketHolders && question.count <= socketHolderMaximumInodes &&
                   static_cast<size_t>(length) == sizeof question + question.count * sizeof(uint64_t)) {
            answerBytes = holdersAnswer(question, received.data() + sizeof question, message.data());
        } else {
            ::_exit(0);
        }
        while (::send(socket, message.data(), answerBytes, MSG_NOSIGNAL) < 0) {
            if (errno != EINTR) ::_exit(0);
        }
    }
}

// The look-up process and our end of its socket; guarded, since several threads ask.
struct LookupProcess {
    std::mutex mutex;
    // A value of -1 means there is no look-up process, and callers then do the look-up themselves.
    int socket = -1;
    pid_t pid = -1;
    // Carries on counting when the process is replaced, so no number is used twice.
    uint64_t lastQuestion = 0;
    std::function<void()> whenLost;
    std::vector<char> answer = std::vector<char>(largestAnswer);
};
LookupProcess& lookupProcess() {
    static LookupProcess* const process = new LookupProcess;  // asked until the very end
    return *process;
}

// The look-up process has ended: collect it, and let the caller decide what that means.
std::function<void()> forget(LookupProcess& process) {
    ::close(process.socket);
    process.socket = -1;
    // The socket has to be closed before this wait: a look-up process that is still alive then
    // reads end of file and exits. In the other order, replacing a live one would wait forever.
    while (::waitpid(process.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    process.pid = -1;
    // The callback is handed back instead of called, because the caller still holds the mutex.
    // Taking it out also means it cannot run a second time.
    return std::exchange(process.whenLost, nullptr);
}

// Sends the question (numbered `number`, its bytes in `question`) and waits for its answer,
// dropping late answers to earlier questions. The answer's size in process.answer; nothing when
// none comes in time; `lost` when the look-up process has gone. The caller holds the mutex.
std::optional<size_t> ask(LookupProcess& process, const std::vector<char>& question, uint64_t number,
                          std::chrono::steady_clock::duration limit, bool& lost) {
    ssize_t sent;
    while ((sent = ::send(process.socket, question.data(), question.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) < 0 &&
           errno == EINTR) {
    }
    if (sent != static_cast<ssize_t>(question.size())) {
        // A full socket only means unanswered questions pile up; a closed one, that it is gone.
        if (sent < 0 && errno != EAGAIN) lost = true;
        return std::nullopt;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        struct pollfd ready {process.socket, POLLIN, 0};
        // The remaining time was rounded down to whole milliseconds, so one is added: with 3.7 ms
        // left the count is 3 and the poll lasts up to 4, rather than waking early.
        int polled = ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) return std::nullopt;
        ssize_t received = ::recv(process.socket, process.answer.data(), process.answer.size(), MSG_DONTWAIT);
        if (received < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (received <= 0) {
            lost = true;
            return std::nullopt;
        }
        uint64_t answered = 0;
        if (received < static_cast<ssize_t>(sizeof answered)) continue;
        std::memcpy(&answered, process.answer.data(), sizeof answered);
        // If question 7 timed out, its answer may arrive while 8 is awaited. It is dropped here,
        // and the wait goes on towards the same deadline, not a new one.
        if (answered == number) return static_cast<size_t>(received);
    }
}

template <typename T>
void append(std::vector<char>& bytes, const T& value) {
    const char* start = reinterpret_cast<const char*>(&value);
    bytes.insert(bytes.end(), start, start + sizeof value);
}

std::optional<RunningProgram> programFromAnswer(const char* message, size_t received) {
    Answer answer{};
    if (received < sizeof answer) return std::nullopt;
    std::memcpy(&answer, message, sizeof answer);
    // The size must match exactly: the header plus the stated path length, with nothing missing
    // and nothing left over.
    if (!answer.found || answer.pathBytes == 0 || answer.pathBytes > maximumLinkBytes ||
        received != sizeof answer + answer.pathBytes) {
        return std::nullopt;
    }
    RunningProgram program{std::string(message + sizeof answer, answer.pathBytes), std::nullopt};
    if (answer.fileKnown) {
        program.file = RunningProgram::File{static_cast<dev_t>(answer.device), static_cast<ino_t>(answer.inode),
                                            static_cast<nlink_t>(answer.links)};
    }
    return program;
}

// Only holders of sockets we asked about, each once, with a process identifier there can be.
std::unordered_map<uint64_t, pid_t> holdersFromAnswer(const char* message, size_t received,
                                                      const std::unordered_set<uint64_t>& asked) {
    std::unordered_map<uint64_t, pid_t> holders;
    HoldersAnswer answer{};
    if (received < sizeof answer) return holders;
    std::memcpy(&answer, message, sizeof answer);
    // The count is bounded by the number of inodes asked about before it is multiplied into a
    // size.
    if (answer.count > asked.size() || received != sizeof answer + answer.count * sizeof(Holder)) return holders;
    for (uint32_t i = 0; i < answer.count; ++i) {
        Holder holder{};
        std::memcpy(&holder, message + sizeof answer + i * sizeof holder, sizeof holder);
        if (!asked.contains(holder.inode) || holder.pid <= 0 || holder.pid > INT32_MAX ||
            !holders.emplace(holder.inode, static_cast<pid_t>(holder.pid)).second) {
            // One unacceptable entry discards the whole answer, including the holders already
            // taken from it.
            return {};
        }
    }
    return holders;
}

}  // namespace

// Landlock binds the calling thread and what it starts afterwards, so a child forked before
// confinement stays outside it, and one forked later does not. Returns false, leaving any earlier
// look-up process in place, when the socket pair or the fork fails.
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
        // If the parent died before the death signal was requested, that signal will never come; a
        // changed parent identifier reveals this.
        if (::getppid() != parent) ::_exit(0);
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (::dup2(ends[1], 3) < 0) ::_exit(0);
        ::syscall(SYS_close_range, 4U, ~0U, 0U);
        answerQuestions(3);
    }
    ::close(ends[1]);
    LookupProcess& process = lookupProcess();
    std::lock_guard lock(process.mutex);
    // An earlier look-up process is ended and collected, and its callback is dropped uncalled:
    // being replaced does not count as being lost.
    if (process.socket >= 0) forget(process);
    process.socket = ends[0];
    process.pid = child;
    process.whenLost = std::move(whenLost);
    return true;
}

// Gives nothing for an unknown process, for a late answer and for a lost look-up process alike.
// After a loss the socket is -1, so the next call reads /proc from this process unless the
// callback has started a new one.
std::optional<RunningProgram> runningProgramOf(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    LookupProcess& process = lookupProcess();
    std::function<void()> whenLost;
    std::optional<RunningProgram> program;
    {
        std::lock_guard lock(process.mutex);
        if (process.socket < 0) return lookUpHere(pid);
        Question question{++process.lastQuestion, Kind::program, 0, pid};
        std::vector<char> bytes;
        append(bytes, question);
        bool lost = false;
        if (std::optional<size_t> received = ask(process, bytes, question.number, programAnswerLimit, lost)) {
            program = programFromAnswer(process.answer.data(), *received);
        }
        if (lost) whenLost = forget(process);
    }
    // Called after the lock is released, since a callback that starts a new look-up process or
    // asks again takes the same mutex.
    if (whenLost) whenLost();
    return program;
}

std::unordered_map<uint64_t, pid_t> socketHoldersOf(const std::vector<uint64_t>& inodes) {
    std::unordered_set<uint64_t> asked;
    std::vector<uint64_t> wanted;
    for (uint64_t inode : inodes) {
        if (wanted.size() == socketHolderMaximumInodes) break;
        // Zeros and repeats are left out and do not use up the maximum: {5, 0, 5, 9} becomes {5,
        // 9}, sent with a count of 2. Distinct inodes beyond the maximum are not asked about and
        // so have no entry in the result.
        if (inode != 0 && asked.insert(inode).second) wanted.push_back(inode);
    }
    if (wanted.empty()) return {};
    LookupProcess& process = lookupProcess();
    std::function<void()> whenLost;
    std::unordered_map<uint64_t, pid_t> holders;
    {
        std::lock_guard lock(process.mutex);
        if (process.socket < 0) return scanSocketHolders("/proc", wanted);
        Question question{++process.lastQuestion, Kind::socketHolders, static_cast<uint32_t>(wanted.size()), 0};
        std::vector<char> bytes;
        append(bytes, question);
        for (uint64_t inode : wanted) append(bytes, inode);
        bool lost = false;
        if (std::optional<size_t> received = ask(process, bytes, question.number, holdersAnswerLimit, lost)) {
            holders = holdersFromAnswer(process.answer.data(), *received, asked);
        }
        if (lost) whenLost = forget(process);
    }
    if (whenLost) whenLost();
    return holders;
}

}  // namespace halvorine
