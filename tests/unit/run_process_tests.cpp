/*
 * Runs real programs and shell scripts through runProcess and checks the result: the captured
 * standard output, or std::nullopt when the path cannot be run, the output is not UTF-8 or the
 * deadline passes. The fixture supplies a temporary directory for scripts and for marker files,
 * which a script writes to prove that it ran or was signalled. A child can outlive the call and is
 * then reaped in the background, so tests that look for leftovers call settleReaper first.
 */
#include "exec/output_box.h"
#include "exec/run_process.h"
#include "platform/child_process.h"
#include "tests/support/process_census.h"
#include "tests/support/test_support.h"
#include "text/text.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using testing::TemporaryDirectory;

// Waits until the background reaper is idle, so that leftovers can be counted.
void settleReaper(std::chrono::seconds limit = 10s) {
    // Reaching the limit is not reported: the function simply returns, so a caller that needs an
    // idle reaper checks childrenAwaitingReap afterwards.
    auto until = std::chrono::steady_clock::now() + limit;
    while (childrenAwaitingReap() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

class RunProcess : public ::testing::Test {
protected:
    std::string script(const std::string& name, const std::string& body) {
        testing::writeScript(dir_ / name, body);
        return (dir_ / name).string();
    }
    TemporaryDirectory dir_;
};

TEST_F(RunProcess, MissingOrNonExecutablePathStartsNothing) {
    EXPECT_EQ(runProcess((dir_ / "missing").string(), {}), std::nullopt);
    std::string marker = (dir_ / "ran").string();
    // The content is a working script and only the execute bit is missing in 0644, so the marker
    // would appear if a shell ran the file anyway.
    testing::writeFile(dir_ / "plain", "#!/bin/sh\ntouch " + marker + "\n", 0644);
    EXPECT_EQ(runProcess((dir_ / "plain").string(), {}), std::nullopt);
    EXPECT_EQ(runProcess(dir_.path().string(), {}), std::nullopt);
    EXPECT_EQ(runProcess("", {}), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(RunProcess, ArgumentsArePassedExactlyWithoutAShell) {
    // The brackets show where each argument begins and ends: an empty one prints [], and "a b"
    // split in two would print [a][b].
    std::string tool = script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n");
    EXPECT_EQ(runProcess(tool, {"a b", "$(touch x)", "", "*", ";"}), "[a b][$(touch x)][][*][;]");
}

TEST_F(RunProcess, EnvironmentIsExactlyTheThreeVariables) {
    ::setenv("HALVORINE_SHOULD_NOT_LEAK", "1", 1);
    EXPECT_EQ(runProcess("/usr/bin/env", {}), "LANG=C\nLC_ALL=C\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
}

struct OutputCase {
    const char* name;
    std::string body;
    // An empty text means the tool ran and wrote nothing; std::nullopt means there is no usable
    // result.
    std::optional<std::string> expected;
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// WithParamInterface is used instead of TestWithParam because RunProcess already derives from
// Test, and a second Test base would be ambiguous.
class RunProcessOutput : public RunProcess, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(RunProcessOutput, GivesTheTextOrNothing) { EXPECT_EQ(runProcess(script("tool", GetParam().body), {}), GetParam().expected); }

// Exit status plays no part in the result: the cases ending with status 3, status 1 and signal 9
// still give their output. The nul case passes the length 3, since the string would otherwise stop
// after "a".
INSTANTIATE_TEST_SUITE_P(
    Table, RunProcessOutput,
    ::testing::Values(OutputCase{"onlyStandardError", "echo oops >&2\nexit 3\n", ""},
                      OutputCase{"oneCharacterAndFailure", "printf x\nexit 1\n", "x"},
                      OutputCase{"nothingAtAll", "exit 0\n", ""},
                      OutputCase{"notUtf8", "printf 'ok \\377 ok'\n", std::nullopt},
                      OutputCase{"utf8Kept", "printf 'caf\\303\\251\\n'\n", "caf\xC3\xA9\n"},
                      OutputCase{"nulBytesAreText", "printf 'a\\000b'\n", std::string("a\0b", 3)},
                      OutputCase{"killedBySignalStillGivesOutput", "printf partial\nkill -9 $$\n", "partial"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RunProcess, KeepsExactlyTheFirstMebibyte) {
    std::string exact = script("exact", "head -c 1048576 /dev/zero | tr '\\000' a\n");
    std::string oneMore = script("oneMore", "head -c 1048577 /dev/zero | tr '\\000' b\n");
    std::optional<std::string> all = runProcess(exact, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, std::string(1048576, 'a'));
    // The script writes 1048577 bytes; the last one is dropped and the call still succeeds.
    std::optional<std::string> cut = runProcess(oneMore, {});
    ASSERT_TRUE(cut);
    EXPECT_EQ(*cut, std::string(1048576, 'b'));
}

TEST_F(RunProcess, DrainsAFloodToItsEndSoTheToolNeverStalls) {
    // 20000000 bytes is far more than a pipe holds. If reading stopped at the limit, the script
    // would block on a full pipe until the deadline and the result would be nothing.
    std::string flood = script("flood", "head -c 20000000 /dev/zero | tr '\\000' c\necho done >&2\n");
    std::optional<std::string> output = runProcess(flood, {});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 1048576u);
}

TEST_F(RunProcess, ACutMultibyteSequenceGivesNothing) {
    // 1048575 ASCII bytes, then a two-byte character split by the limit.
    std::string tool = script("split", "head -c 1048575 /dev/zero | tr '\\000' d\nprintf '\\303\\251'\n");
    // The limit keeps the first byte of the character, 0xC3, without its second. The whole output
    // is then refused, not trimmed back to the last complete character.
    EXPECT_EQ(runProcess(tool, {}), std::nullopt);
}

TEST_F(RunProcess, OutputHeldOpenPastFourSecondsGivesNothingAndSendsTerminate) {
    std::string marker = (dir_ / "terminated").string();
    // A shell runs a trap only after its current foreground command ends, so the loop sleeps in
    // steps of 0.05 s to let the marker appear promptly.
    std::string tool = script("hang", "trap 'echo yes > " + marker + "; exit 0' TERM\necho early\n"
                                      "while :; do sleep 0.05; done\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(runProcess(tool, {}), std::nullopt);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 3900ms);
    EXPECT_LT(elapsed, 5500ms);
    // The trap may still be running when runProcess returns, so the marker is read only once the
    // reaper is idle.
    settleReaper();
    EXPECT_EQ(testing::readFile(marker), "yes\n");
    EXPECT_TRUE(testing::childProcesses().empty());
}

TEST_F(RunProcess, GrandchildHoldingThePipeAndTermIgnoringChildLeaveNothingBehind) {
    // The values are the byte limit, the time allowed for reading and the wait between the
    // terminate request and SIGKILL.
    ProcessLimits quick{1048576, 0.3s, 300ms};
    size_t descriptors = testing::openDescriptorCount();
    // The background sleep inherits standard output, so the pipe stays open for 2 s after the
    // script itself has ended, well past the 0.3 s deadline.
    std::string holder = script("holder", "sleep 2 &\necho parent done\n");
    // An ignored signal stays ignored across exec, so this sleep can be ended only by SIGKILL.
    std::string stubborn = script("stubborn", "trap '' TERM\nexec sleep 30\n");
    EXPECT_EQ(runProcess(holder, {}, quick), std::nullopt);
    EXPECT_EQ(runProcess(stubborn, {}, quick), std::nullopt);
    settleReaper();
    EXPECT_EQ(childrenAwaitingReap(), 0u);
    EXPECT_TRUE(testing::childProcesses().empty());
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

// One deadline from the start of reading: a separate wait for exit after the close would end
// only after 1.9 s.
TEST_F(RunProcess, AToolThatClosesItsOutputAndStaysIsTimedOutAndTerminated) {
    ProcessLimits quick{1048576, 1s, 10s};
    std::string marker = (dir_ / "terminated").string();
    std::string tool = script("lingers", "trap 'echo yes > " + marker + "; exit 0' TERM\necho partial\nsleep 0.9\n"
                                         "exec >&-\nwhile :; do sleep 0.05; done\n");
    auto start = std::chrono::steady_clock::now();
    // The output closes at about 0.9 s, before the 1 s deadline, but the tool is still running
    // when the deadline comes, so "partial" is not returned.
    EXPECT_EQ(runProcess(tool, {}, quick), std::nullopt);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, 950ms);
    EXPECT_LT(elapsed, 1.8s);
    settleReaper();
    EXPECT_EQ(testing::readFile(marker), "yes\n");
    EXPECT_TRUE(testing::childProcesses().empty());
}

// A tool must be stoppable even when we were started with the terminate request ignored.
TEST_F(RunProcess, ATerminateRequestIgnoredByUsStillReachesTheTool) {
    ProcessLimits quick{1048576, 0.3s, 30s};
    struct sigaction ignore {};
    // An ignored signal is inherited by child processes, so the tool would ignore SIGTERM too
    // unless runProcess restored the default action for it.
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGTERM, &ignore, &previous);
    EXPECT_EQ(runProcess(script("sleeper", "exec sleep 30\n"), {}, quick), std::nullopt);
    ::sigaction(SIGTERM, &previous, nullptr);
    // The reaper would wait 30 s before SIGKILL; only the terminate request ends it sooner.
    settleReaper(5s);
    EXPECT_EQ(childrenAwaitingReap(), 0u);
}

// Descriptors we inherited without close-on-exec stay with us.
TEST_F(RunProcess, TheToolGetsOnlyTheThreeStandardDescriptors) {
    int inherited = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    // A number below 3 would mean that a standard descriptor was closed here, and the test could
    // not tell an inherited descriptor from a standard one.
    ASSERT_GE(inherited, 3);
    std::optional<std::string> descriptors = runProcess("/bin/ls", {"/proc/self/fd"});
    ::close(inherited);
    // ls itself holds one more: the directory it lists.
    ASSERT_TRUE(descriptors);
    std::vector<std::string_view> listed = splitLines(*descriptors);
    ASSERT_EQ(listed.size(), 4u) << *descriptors;
    // ls sorts its names, so the standard descriptors come first; the number of the fourth entry
    // is left open.
    EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.begin() + 3), (std::vector<std::string_view>{"0", "1", "2"}));
}

TEST(OutputBox, NeverHoldsMoreThanItsLimit) {
    OutputBox box(5);
    box.append("abc", 3);
    // Three characters are held and two more fit, so "de" is stored and "fg" dropped; the next
    // append finds no room.
    box.append("defg", 4);
    box.append("h", 1);
    EXPECT_EQ(box.stored(), "abcde");
}

}  // namespace
}  // namespace halvorine
