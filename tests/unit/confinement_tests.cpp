#include "platform/confinement.h"
#include "platform/running_program.h"
#include "platform/system_info.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

namespace halvorine {
namespace {

namespace fs = std::filesystem;

constexpr uid_t nobody = 65534;

// What a confined process meets: a directory it may write, one it may only read (with a file
// in it), a TCP listener on loopback and a process outside its confinement.
struct Surroundings {
    fs::path allowed;
    fs::path other;
    fs::path otherFile;
    uint16_t tcpPort = 0;
    pid_t outsider = -1;
};

// Each check runs in the confined process and gives what went wrong, or nothing.
using Check = std::function<std::string(const Surroundings&)>;

std::string failure(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

std::string refusedWith(int expected, int result, const std::string& what, int alsoExpected = 0) {
    if (result >= 0) return what + " was allowed";
    if (errno != expected && errno != alsoExpected) return failure(what + " failed otherwise than expected");
    return "";
}

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Runs /bin/sh with `script` and gives its exit status: a tool started after confining.
int runTool(const std::string& script) {
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and gives what it said and whether it ended with status 0.
struct ChildVerdict {
    bool exitedCleanly = false;
    std::string verdict;
};

ChildVerdict verdictOfChild(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {false, "no pipe"};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string verdict = body();
        [[maybe_unused]] ssize_t written = ::write(report[1], verdict.data(), verdict.size());
        ::_exit(0);
    }
    ::close(report[1]);
    ChildVerdict result;
    char buffer[512];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) result.verdict.append(buffer, static_cast<size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

struct ConfinementCase {
    const char* name;
    Check check;
};

const ConfinementCase cases[] = {
    {"createsAndReplacesFilesInItsOwnDirectory",
     [](const Surroundings& s) -> std::string {
         fs::path file = s.allowed / "job.plist";
         int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         if (fd < 0) return failure("creating in the allowed directory");
         ::close(fd);
         if (::rename(file.c_str(), (s.allowed / "job.out").c_str()) != 0) return failure("renaming there");
         if (::mkdir((s.allowed / "launchd").c_str(), 0700) != 0) return failure("making a directory there");
         if (::unlink((s.allowed / "job.out").c_str()) != 0) return failure("removing there");
         return "";
     }},
    {"writesToTheNullDevice",
     [](const Surroundings&) -> std::string {
         int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         if (fd < 0) return failure("opening /dev/null for writing");
         ::close(fd);
         return "";
     }},
    {"readsOutsideItsDirectory",
     [](const Surroundings& s) -> std::string {
         int fd = ::open(s.otherFile.c_str(), O_RDONLY | O_CLOEXEC);
         if (fd < 0) return failure("reading elsewhere");
         ::close(fd);
         return "";
     }},
    {"createsNothingElsewhere",
     [](const Surroundings& s) {
         return refusedWith(EACCES, ::open((s.other / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                            "creating a file elsewhere");
     }},
    {"changesNoFileElsewhere",
     [](const Surroundings& s) {
         std::string opened = refusedWith(EACCES, ::open(s.otherFile.c_str(), O_WRONLY | O_CLOEXEC), "writing elsewhere");
         if (!opened.empty()) return opened;
         return refusedWith(EACCES, ::truncate(s.otherFile.c_str(), 0), "truncating elsewhere");
     }},
    {"removesAndMovesNothingElsewhere",
     [](const Surroundings& s) {
         std::string removed = refusedWith(EACCES, ::unlink(s.otherFile.c_str()), "removing elsewhere");
         if (!removed.empty()) return removed;
         // Moving out of a directory is refused either as a removal there or as a link across.
         return refusedWith(EACCES, ::rename(s.otherFile.c_str(), (s.allowed / "taken").c_str()),
                            "moving a file out of elsewhere", EXDEV);
     }},
    {"makesNoTcpConnection",
     [](const Surroundings& s) {
         int fd = tcpSocket();
         sockaddr_in address = loopback(s.tcpPort);
         int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         std::string verdict = refusedWith(EACCES, result, "connecting over TCP");
         ::close(fd);
         return verdict;
     }},
    {"listensOnNoTcpPort",
     [](const Surroundings&) {
         int fd = tcpSocket();
         sockaddr_in address = loopback(0);
         int result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         std::string verdict = refusedWith(EACCES, result, "binding a TCP port");
         ::close(fd);
         return verdict;
     }},
    {"signalsOnlyItsOwn",
     [](const Surroundings& s) -> std::string {
         std::string outside = refusedWith(EPERM, ::kill(s.outsider, SIGTERM), "signalling a process outside");
         if (!outside.empty()) return outside;
         pid_t own = ::fork();
         if (own == 0) {
             ::pause();
             ::_exit(0);
         }
         if (::kill(own, SIGTERM) != 0) return failure("signalling its own child");
         ::waitpid(own, nullptr, 0);
         return "";
     }},
    {"looksUpOtherProcessesProgramsOnlyThroughItsHelper",
     [](const Surroundings& s) -> std::string {
         // The outsider is a fork of this test program.
         fs::path expected = fs::read_symlink("/proc/self/exe");
         char own[4096];
         std::string link = "/proc/" + std::to_string(s.outsider) + "/exe";
         if (::readlink(link.c_str(), own, sizeof own) >= 0) return "the confined process looked at an outside program itself";
         std::optional<RunningProgram> program = runningProgramOf(s.outsider);
         if (!program || program->path != expected.string() || !program->file) return "the helper gave no program";
         char buffer[4096];
         int length = procPidPath(s.outsider, buffer, sizeof buffer);
         if (std::string(buffer, static_cast<size_t>(std::max(length, 0))) != expected.string()) return "no path for a listener's owner";
         std::optional<RunningProgram> self = runningProgramOf(::getpid());
         if (!self || self->path != expected.string()) return "its own program was not found";
         return "";
     }},
    {"passesItOnToTheToolsItRuns",
     [](const Surroundings& s) -> std::string {
         if (runTool("echo x > '" + (s.other / "from-tool").string() + "'") == 0) return "a tool wrote elsewhere";
         if (runTool("echo x > '" + (s.allowed / "from-tool").string() + "'") != 0) return "a tool could not write its own directory";
         if (runTool("grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/self/status") != 0) return "a tool may gain privileges";
         return "";
     }},
};

void PrintTo(const ConfinementCase& confinementCase, std::ostream* out) { *out << confinementCase.name; }

std::string caseName(const ::testing::TestParamInfo<std::tuple<ConfinementCase, uid_t>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == 0 ? "AsRoot" : "AsNobody");
}

class ConfinedProcess : public ::testing::TestWithParam<std::tuple<ConfinementCase, uid_t>> {};

TEST_P(ConfinedProcess, WritesOnlyWhereAllowedAndReachesNothingOutside) {
    const ConfinementCase& testCase = std::get<0>(GetParam());
    const uid_t user = std::get<1>(GetParam());
    testing::TemporaryDirectory scratch;
    ::chmod(scratch.path().c_str(), 0755);
    Surroundings s{scratch / "allowed", scratch / "other", scratch / "other" / "file", 0, -1};
    fs::create_directories(s.allowed);
    fs::create_directories(s.other);
    testing::writeFile(s.otherFile, "kept\n", 0666);
    // Open by the ordinary rules, so that only the confinement can refuse.
    ::chmod(s.other.c_str(), 0777);
    ASSERT_EQ(::chown(s.allowed.c_str(), user, user), 0);

    int listener = tcpSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    s.tcpPort = ntohs(address.sin_port);
    // Of the same user, so that only the confinement stands between them.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    s.outsider = ::fork();
    if (s.outsider == 0) {
        if (user != 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
        // As a program its user started would be, not one that dropped root's rights.
        ::prctl(PR_SET_DUMPABLE, 1);
        ::close(ready[1]);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char ignored;
    ASSERT_EQ(::read(ready[0], &ignored, 1), 0);
    ::close(ready[0]);

    ChildVerdict confined = verdictOfChild([&]() -> std::string {
        if (user != 0 && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(2);
        // As a program its user started would be, not one that dropped root's rights.
        ::prctl(PR_SET_DUMPABLE, 1);
        if (!lookUpRunningProgramsFromOutside()) return "the lookup helper did not start";
        if (confineProcess({s.allowed, "/dev/null"}) != Confinement::complete) {
            return "skip: the kernel offers no complete confinement here";
        }
        return testCase.check(s);
    });
    bool outsiderAlive = ::waitpid(s.outsider, nullptr, WNOHANG) == 0;
    ::kill(s.outsider, SIGKILL);
    ::waitpid(s.outsider, nullptr, 0);
    ::close(listener);

    if (confined.verdict.starts_with("skip: ")) HALVORINE_SKIP_UNLESS_CI(confined.verdict.substr(6));
    ASSERT_TRUE(confined.exitedCleanly) << "the confined process failed to start";
    EXPECT_EQ(confined.verdict, "");
    EXPECT_TRUE(outsiderAlive);
    EXPECT_EQ(testing::readFile(s.otherFile), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(Table, ConfinedProcess,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(uid_t{0}, nobody)), caseName);

// Run in a child of its own, so that the look-up process and its state stay out of the other
// tests. Gives what went wrong, or nothing.
std::string lookupProcessUnderAttack() {
    bool lost = false;
    if (!lookUpRunningProgramsFromOutside([&lost] { lost = true; })) return "the look-up process did not start";
    std::string children = testing::readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t lookup = children.empty() ? -1 : std::stoi(children);
    if (lookup <= 0) return "no look-up process";
    pid_t waiting = ::fork();
    if (waiting == 0) {
        ::pause();
        ::_exit(0);
    }
    pid_t sleeping = ::fork();
    if (sleeping == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string sleepProgram = fs::canonical("/bin/sleep").string();
    auto programOf = [](pid_t pid) { return runningProgramOf(pid).value_or(RunningProgram{"nothing", std::nullopt}).path; };
    std::string verdict;
    ::usleep(100000);  // the sleeping child has run its program
    if (programOf(sleeping) != sleepProgram) verdict = "no answer while all is well";
    // Stopped, it answers nothing in time; resumed, its late answer must not pass for the next one.
    ::kill(lookup, SIGSTOP);
    if (verdict.empty() && programOf(waiting) != "nothing") verdict = "an answer from a stopped look-up process";
    ::kill(lookup, SIGCONT);
    if (verdict.empty() && programOf(sleeping) != sleepProgram) verdict = "a late answer was taken for the next question's";
    if (verdict.empty() && lost) verdict = "a slow look-up process was taken for a lost one";
    // Killed, it is collected and reported once; look-ups are then made here.
    ::kill(lookup, SIGKILL);
    if (verdict.empty() && programOf(sleeping) != "nothing") verdict = "an answer from a killed look-up process";
    if (verdict.empty() && !lost) verdict = "the lost look-up process was not reported";
    if (verdict.empty() && ::waitpid(lookup, nullptr, WNOHANG) != -1) verdict = "the killed look-up process was not collected";
    if (verdict.empty() && programOf(sleeping) != sleepProgram) verdict = "no look-up here after the process was lost";
    for (pid_t child : {waiting, sleeping}) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    return verdict;
}

TEST(LookupProcess, AnswersOnlyTheQuestionAskedAndIsCollectedWhenKilled) {
    ChildVerdict result = verdictOfChild(lookupProcessUnderAttack);
    EXPECT_TRUE(result.exitedCleanly);
    EXPECT_EQ(result.verdict, "");
}

}  // namespace
}  // namespace halvorine
