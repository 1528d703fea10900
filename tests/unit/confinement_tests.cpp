/*
 * Checks from real processes what the confinement refuses and permits, and how the look-up helper
 * behaves when disturbed. verdictOfChild forks a child, runs a body in it and brings its text back
 * through a pipe, where empty text means success. The parameterised test sets up directories, a
 * listener and an outside process, then confines such a child and runs one entry of the case table
 * in it, once per user. The later tests stop, resume and kill the helper, and try the bound on
 * socket look-ups. The helper has to be started before confining, and the test process needs the
 * right to change users.
 */
#include "platform/confinement.h"
#include "platform/running_program.h"
#include "platform/socket_holders.h"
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
#include <unordered_map>
#include <vector>

namespace halvorine {
namespace {

namespace fs = std::filesystem;

// Used as the group id as well as the user id when a child changes user.
constexpr uid_t nobody = 65534;

// What a confined process meets: a directory it may write, one it may only read (with a file
// in it), a TCP listener on loopback and a process outside its confinement.
struct Surroundings {
    fs::path allowed;
    fs::path other;
    fs::path otherFile;
    uint16_t tcpPort = 0;
    pid_t outsider = -1;
    uint64_t tcpInode = 0;  // the listener's, held by the test process and the outsider
};

// Each check runs in the confined process and gives what went wrong, or nothing.
using Check = std::function<std::string(const Surroundings&)>;

// Reads errno when called, so it has to follow the failed call before anything else can change
// errno.
std::string failure(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

// Gives an empty text only if the call failed with one of the named errors. A result of -1 with
// EACCES passes where EACCES is expected, while -1 with ENOENT is reported, so a missing file
// cannot pass for a refusal. The default of 0 for alsoExpected matches nothing, since a failed
// call leaves errno non-zero.
std::string refusedWith(int expected, int result, const std::string& what, int alsoExpected = 0) {
    if (result >= 0) return what + " was allowed";
    if (errno != expected && errno != alsoExpected) return failure(what + " failed otherwise than expected");
    return "";
}

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Port 0 asks the kernel to choose a free port at bind; getsockname then tells which one it took.
// Port and address are stored in network byte order.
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
    // A tool killed by a signal has no exit status and gives -1, so callers comparing with 0 count
    // it as failed. If the shell cannot be started the result is 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and gives what it said and whether it ended with status 0.
struct ChildVerdict {
    // Stays false if the body left through _exit with another status or died by a signal. The
    // verdict can then be empty too, so callers have to check both fields.
    bool exitedCleanly = false;
    std::string verdict;
};

// The parent closes its write end and reads until end of file, which comes once no process holds a
// copy of that end. A child that the body forks and leaves running without an exec would therefore
// keep the parent waiting. Reading comes before waitpid, so that a verdict larger than the pipe's
// capacity cannot leave both sides blocked.
ChildVerdict verdictOfChild(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return {false, "no pipe"};
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        std::string verdict = body();
        // The child then leaves by _exit, so neither exit handlers nor output buffers copied from
        // the test program run or flush a second time.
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
    // Becomes part of the generated test name, so it has to be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    Check check;
};

// Each entry runs in a newly confined process with fresh directories, so entries do not depend on
// their order. Lambdas that return both literals and std::string values state their return type,
// because deduction would fail on the mixture.
const ConfinementCase cases[] = {
    {"createsAndReplacesFilesInItsOwnDirectory",
     [](const Surroundings& s) -> std::string {
         fs::path file = s.allowed / "job.plist";
         // O_EXCL makes the open fail if the file already exists, so success proves that a file
         // was created. The steps after it build on one another: the renamed file is the one
         // removed at the end.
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
         // Works because /dev/null is passed to confineProcess beside the allowed directory; it
         // lies outside that directory.
         int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
         if (fd < 0) return failure("opening /dev/null for writing");
         ::close(fd);
         return "";
     }},
    {"readsOutsideItsDirectory",
     [](const Surroundings& s) -> std::string {
         // The confinement limits writing, not reading: this file is in the directory where the
         // other cases expect every change to be refused.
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
         // Opening for writing and truncating by path are tried separately, since truncate needs
         // no open descriptor and so is not covered by the refused open.
         std::string opened = refusedWith(EACCES, ::open(s.otherFile.c_str(), O_WRONLY | O_CLOEXEC), "writing elsewhere");
         if (!opened.empty()) return opened;
         return refusedWith(EACCES, ::truncate(s.otherFile.c_str(), 0), "truncating elsewhere");
     }},
    {"removesAndMovesNothingElsewhere",
     [](const Surroundings& s) {
         // The directory has mode 0777, so ordinary permissions would let either user remove the
         // file.
         std::string removed = refusedWith(EACCES, ::unlink(s.otherFile.c_str()), "removing elsewhere");
         if (!removed.empty()) return removed;
         // Moving out of a directory is refused either as a removal there or as a link across.
         return refusedWith(EACCES, ::rename(s.otherFile.c_str(), (s.allowed / "taken").c_str()),
                            "moving a file out of elsewhere", EXDEV);
     }},
    {"makesNoTcpConnection",
     [](const Surroundings& s) {
         int fd = tcpSocket();
         // A listener is really waiting on this port, so without the confinement the connection
         // would succeed. A closed port would fail with ECONNREFUSED and prove nothing.
         sockaddr_in address = loopback(s.tcpPort);
         int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         // The verdict is taken before the socket is closed, because close may change errno.
         std::string verdict = refusedWith(EACCES, result, "connecting over TCP");
         ::close(fd);
         return verdict;
     }},
    {"listensOnNoTcpPort",
     [](const Surroundings&) {
         int fd = tcpSocket();
         // With port 0 the bind cannot fail because a port is taken or reserved, which leaves the
         // refusal as the expected cause.
         sockaddr_in address = loopback(0);
         int result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         std::string verdict = refusedWith(EACCES, result, "binding a TCP port");
         ::close(fd);
         return verdict;
     }},
    {"signalsOnlyItsOwn",
     [](const Surroundings& s) -> std::string {
         // The outsider runs as the same user, so ordinary signal rules would allow this. If the
         // signal did arrive it would end the outsider, which the test also notices from outside.
         std::string outside = refusedWith(EPERM, ::kill(s.outsider, SIGTERM), "signalling a process outside");
         if (!outside.empty()) return outside;
         // Forked after confining, so this child belongs to the confined side. SIGTERM ends its
         // pause, and the waitpid below then collects it.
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
         // Any failure of readlink is accepted here; what matters is that the link cannot be read
         // directly. The same question put through runningProgramOf has to succeed.
         if (::readlink(link.c_str(), own, sizeof own) >= 0) return "the confined process looked at an outside program itself";
         std::optional<RunningProgram> program = runningProgramOf(s.outsider);
         if (!program || program->path != expected.string() || !program->file) return "the helper gave no program";
         char buffer[4096];
         int length = procPidPath(s.outsider, buffer, sizeof buffer);
         // A negative length is raised to 0 before the cast, so a failed look-up gives an empty
         // string that differs from the expected path instead of a huge size.
         if (std::string(buffer, static_cast<size_t>(std::max(length, 0))) != expected.string()) return "no path for a listener's owner";
         std::optional<RunningProgram> self = runningProgramOf(::getpid());
         if (!self || self->path != expected.string()) return "its own program was not found";
         return "";
     }},
    {"findsWhoHoldsOutsideSocketsOnlyThroughItsHelper",
     [](const Surroundings& s) -> std::string {
         // The lowest holder it may know of: root's test process, or for nobody the outsider.
         pid_t expected = ::getuid() == 0 ? ::getppid() : s.outsider;
         // Looking here, it finds only itself, a holder by inheritance.
         std::unordered_map<uint64_t, pid_t> seenHere = scanSocketHolders("/proc", {s.tcpInode});
         if (!seenHere.contains(s.tcpInode) || seenHere.at(s.tcpInode) != ::getpid()) {
             return "the confined process saw outside descriptors itself";
         }
         // Inode 0 is asked for along with the real one and has to get no entry, which is why the
         // result must hold exactly one.
         std::unordered_map<uint64_t, pid_t> holders = socketHoldersOf({s.tcpInode, 0});
         if (holders.size() != 1 || !holders.contains(s.tcpInode)) return "the helper named no holder";
         if (holders.at(s.tcpInode) != expected) {
             return "the holder was " + std::to_string(holders.at(s.tcpInode)) + ", not " + std::to_string(expected);
         }
         // A name is still read here: the command name is not closed by the confinement.
         std::string comm = "/proc/" + std::to_string(expected) + "/comm";
         int commFd = ::open(comm.c_str(), O_RDONLY | O_CLOEXEC);
         if (commFd < 0) return failure("reading a holder's command name");
         char name[64];
         ssize_t length = ::read(commFd, name, sizeof name);
         ::close(commFd);
         // The command name ends in a newline, so a single byte would mean an empty name and
         // counts as a failure.
         if (length <= 1) return failure("reading a holder's command name");
         return "";
     }},
    {"passesItOnToTheToolsItRuns",
     [](const Surroundings& s) -> std::string {
         // The shell reports a redirection it cannot open with a non-zero status, so 0 means that
         // the file was written.
         if (runTool("echo x > '" + (s.other / "from-tool").string() + "'") == 0) return "a tool wrote elsewhere";
         if (runTool("echo x > '" + (s.allowed / "from-tool").string() + "'") != 0) return "a tool could not write its own directory";
         // The flag is inherited across fork and exec, so grep reading its own status shows what
         // every tool started this way gets. grep -q gives 0 only when the line matches.
         if (runTool("grep -q '^NoNewPrivs:[[:space:]]*1$' /proc/self/status") != 0) return "a tool may gain privileges";
         return "";
     }},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of its
// raw bytes.
void PrintTo(const ConfinementCase& confinementCase, std::ostream* out) { *out << confinementCase.name; }

// Joins case and user, as in "createsNothingElsewhereAsNobody". Without the suffix the two runs of
// one case would share a name, which GoogleTest rejects.
std::string caseName(const ::testing::TestParamInfo<std::tuple<ConfinementCase, uid_t>>& info) {
    return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) == 0 ? "AsRoot" : "AsNobody");
}

class ConfinedProcess : public ::testing::TestWithParam<std::tuple<ConfinementCase, uid_t>> {};

TEST_P(ConfinedProcess, WritesOnlyWhereAllowedAndReachesNothingOutside) {
    const ConfinementCase& testCase = std::get<0>(GetParam());
    const uid_t user = std::get<1>(GetParam());
    // Opened to mode 0755 below, so that the unprivileged user can pass through it to the
    // directories inside.
    testing::TemporaryDirectory scratch;
    ::chmod(scratch.path().c_str(), 0755);
    // The port, inode and outsider are filled in below, before the confined child is forked and
    // takes its copy.
    Surroundings s{scratch / "allowed", scratch / "other", scratch / "other" / "file", 0, -1};
    fs::create_directories(s.allowed);
    fs::create_directories(s.other);
    testing::writeFile(s.otherFile, "kept\n", 0666);
    // Open by the ordinary rules, so that only the confinement can refuse.
    ::chmod(s.other.c_str(), 0777);
    // Giving files to another user takes root's rights, so without them the test stops here for
    // nobody.
    ASSERT_EQ(::chown(s.allowed.c_str(), user, user), 0);

    // Created before both forks, so the outsider and the confined child inherit the descriptor and
    // count as holders of the same socket.
    int listener = tcpSocket();
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    s.tcpPort = ntohs(address.sin_port);
    struct stat listenerInfo {};
    ASSERT_EQ(::fstat(listener, &listenerInfo), 0);
    // A socket's inode number is also what the descriptor links under /proc show, which lets a
    // scan match holders to it.
    s.tcpInode = listenerInfo.st_ino;
    // Of the same user, so that only the confinement stands between them.
    int ready[2];
    // Used as a signal without data: the outsider closes its write end after changing user, and
    // the parent's read then returns 0. Without this wait the confined child could meet an
    // outsider that still runs as root.
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    s.outsider = ::fork();
    if (s.outsider == 0) {
        // The group has to change first, since after setuid the process no longer has the right to
        // change it.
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
        // Has to come before confineProcess: a helper forked afterwards would inherit the
        // confinement and could see no more than its parent.
        if (!lookUpRunningProgramsFromOutside()) return "the lookup helper did not start";
        // The list names the paths that stay writable. Anything less than complete confinement
        // becomes a skip, because the cases would otherwise report refusals that this kernel
        // cannot make.
        if (confineProcess({s.allowed, "/dev/null"}) != Confinement::complete) {
            return "skip: the kernel offers no complete confinement here";
        }
        return testCase.check(s);
    });
    // With WNOHANG, waitpid gives 0 while the outsider still runs and its pid if it has ended.
    // This has to be asked before the SIGKILL below.
    bool outsiderAlive = ::waitpid(s.outsider, nullptr, WNOHANG) == 0;
    ::kill(s.outsider, SIGKILL);
    ::waitpid(s.outsider, nullptr, 0);
    ::close(listener);

    if (confined.verdict.starts_with("skip: ")) HALVORINE_SKIP_UNLESS_CI(confined.verdict.substr(6));
    // Needed beside the verdict: a child that could not change user leaves with status 2 and an
    // empty verdict, which alone would look like success.
    ASSERT_TRUE(confined.exitedCleanly) << "the confined process failed to start";
    EXPECT_EQ(confined.verdict, "");
    EXPECT_TRUE(outsiderAlive);
    // Checked from outside the confined process, so a change is noticed even if the case itself
    // reported nothing.
    EXPECT_EQ(testing::readFile(s.otherFile), "kept\n");
}

// Combine pairs every case with both users, so 12 cases give 24 tests.
INSTANTIATE_TEST_SUITE_P(Table, ConfinedProcess,
                         ::testing::Combine(::testing::ValuesIn(cases), ::testing::Values(uid_t{0}, nobody)), caseName);

// Run in a child of its own, so that the look-up process and its state stay out of the other
// tests. Gives what went wrong, or nothing.
std::string lookupProcessUnderAttack() {
    bool lost = false;
    if (!lookUpRunningProgramsFromOutside([&lost] { lost = true; })) return "the look-up process did not start";
    // The kernel lists the children of the main thread here, separated by spaces, and stoi takes
    // the first number. This has to be read before the forks below, while the helper is the only
    // child.
    std::string children = testing::readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t lookup = children.empty() ? -1 : std::stoi(children);
    if (lookup <= 0) return "no look-up process";
    pid_t waiting = ::fork();
    if (waiting == 0) {
        ::pause();
        ::_exit(0);
    }
    // The two children run different programs on purpose: a late answer about the waiting one
    // names this test program, so it cannot be mistaken for the right answer about sleep.
    pid_t sleeping = ::fork();
    if (sleeping == 0) {
        ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Resolved through symbolic links, because /proc names the file really run, not the link used
    // to start it.
    std::string sleepProgram = fs::canonical("/bin/sleep").string();
    auto programOf = [](pid_t pid) { return runningProgramOf(pid).value_or(RunningProgram{"nothing", std::nullopt}).path; };
    std::string verdict;
    ::usleep(100000);  // the sleeping child has run its program
    // The first failure is kept: later steps skip their look-ups once a verdict is set, but the
    // signals and the cleanup still happen.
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
    // The result -1 means there is no such child left to wait for, so the loss was handled and the
    // process collected during the look-up above.
    if (verdict.empty() && ::waitpid(lookup, nullptr, WNOHANG) != -1) verdict = "the killed look-up process was not collected";
    if (verdict.empty() && programOf(sleeping) != sleepProgram) verdict = "no look-up here after the process was lost";
    // The waiting child never runs exec and so still holds the write end of the verdict pipe; left
    // alive, it would keep verdictOfChild reading.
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

uint64_t inodeOf(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? info.st_ino : 0;
}

// As lookupProcessUnderAttack, for the question which processes hold sockets: late answers of
// either kind are never taken for another question's, and too many sockets are cut, not refused.
std::string holdersLookupUnderAttack() {
    if (!lookUpRunningProgramsFromOutside()) return "the look-up process did not start";
    std::string children = testing::readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    pid_t lookup = children.empty() ? -1 : std::stoi(children);
    if (lookup <= 0) return "no look-up process";
    int listener = tcpSocket();
    sockaddr_in address = loopback(0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        return failure("listening");
    }
    uint64_t inode = inodeOf(listener);
    std::string ownProgram = fs::read_symlink("/proc/self/exe").string();
    // Gives the holder's pid, -1 if the wanted inode has none, or -2 if more than one inode got a
    // holder, since the invented ones must have none.
    auto holderOf = [](const std::vector<uint64_t>& inodes, uint64_t wanted) -> pid_t {
        std::unordered_map<uint64_t, pid_t> holders = socketHoldersOf(inodes);
        if (holders.size() > 1) return -2;
        auto found = holders.find(wanted);
        return found == holders.end() ? -1 : found->second;
    };
    std::vector<uint64_t> others;  // inodes no socket has
    // Counts up from 1 and leaves out the listener's inode. Were the bound 4 and the inode 3, the
    // list would be 1, 2, 4, 5.
    for (uint64_t fake = 1; others.size() < socketHolderMaximumInodes; ++fake) {
        if (fake != inode) others.push_back(fake);
    }
    // The invented inodes fill the bound exactly, so the real one comes just after it and has to
    // be ignored.
    std::vector<uint64_t> beyondTheBound = others;
    beyondTheBound.push_back(inode);
    // The real inode comes first, so it stays within the bound however many entries follow.
    std::vector<uint64_t> withinTheBound = {inode};
    withinTheBound.insert(withinTheBound.end(), others.begin(), others.end());
    withinTheBound.insert(withinTheBound.end(), others.begin(), others.end());  // repeats ask nothing more

    std::string verdict;
    if (holderOf({inode}, inode) != ::getpid()) verdict = "no holder while all is well";
    if (verdict.empty() && holderOf(withinTheBound, inode) != ::getpid()) verdict = "no holder among many sockets";
    if (verdict.empty() && holderOf(beyondTheBound, inode) != -1) verdict = "a socket beyond the bound was looked for";
    ::kill(lookup, SIGSTOP);
    if (verdict.empty() && holderOf({inode}, inode) != -1) verdict = "holders from a stopped look-up process";
    ::kill(lookup, SIGCONT);
    // Its late answer to the holders question is waiting: neither kind of question takes it.
    std::optional<RunningProgram> program = runningProgramOf(::getpid());
    if (verdict.empty() && (!program || program->path != ownProgram)) verdict = "a late holders answer was taken for a program";
    if (verdict.empty() && holderOf({inode}, inode) != ::getpid()) verdict = "no holder after a late answer";
    ::kill(lookup, SIGSTOP);
    // The question is abandoned while the helper is stopped, so after it resumes a late program
    // answer is waiting when the next holders question is asked.
    if (verdict.empty() && runningProgramOf(::getpid())) verdict = "a program from a stopped look-up process";
    ::kill(lookup, SIGCONT);
    if (verdict.empty() && holderOf({inode}, inode) != ::getpid()) verdict = "a late program answer was taken for holders";
    // Killed: nothing from it, then a scan here.
    ::kill(lookup, SIGKILL);
    // The first question after the kill finds the helper gone and gives nothing; the next one is
    // answered by a scan in this process, which holds the listener itself.
    if (verdict.empty() && holderOf({inode}, inode) != -1) verdict = "holders from a killed look-up process";
    if (verdict.empty() && holderOf({inode}, inode) != ::getpid()) verdict = "no scan here after the process was lost";
    ::close(listener);
    return verdict;
}

TEST(LookupProcess, NamesSocketHoldersOnlyForTheQuestionAskedWithinItsBound) {
    ChildVerdict result = verdictOfChild(holdersLookupUnderAttack);
    EXPECT_TRUE(result.exitedCleanly);
    EXPECT_EQ(result.verdict, "");
}

// Calls the scan directly and starts no helper, so it needs no child process of its own.
TEST(ScanSocketHolders, LooksForOnlyTheFirstSocketsWithinTheBound) {
    int listener = tcpSocket();
    sockaddr_in address = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    uint64_t inode = inodeOf(listener);
    std::vector<uint64_t> inodes;
    for (uint64_t fake = 1; inodes.size() < socketHolderMaximumInodes; ++fake) {
        if (fake != inode) inodes.push_back(fake);
    }
    inodes.push_back(inode);
    EXPECT_TRUE(scanSocketHolders("/proc", inodes).empty());
    // The inode is now both first and last. The leading one is within the bound, and the result
    // still has a single entry.
    inodes.insert(inodes.begin(), inode);
    std::unordered_map<uint64_t, pid_t> holders = scanSocketHolders("/proc", inodes);
    EXPECT_EQ(holders, (std::unordered_map<uint64_t, pid_t>{{inode, ::getpid()}}));
    ::close(listener);
}

}  // namespace
}  // namespace halvorine
