// The real program in a simulated Mac: what the modes that read the machine, and the tools they
// run, may still do.
#include "tests/support/run_command.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace halvorine {
namespace {

// Runs a shell script in a simulated Mac, with the helper's path as $0.
testing::CommandResult runInSimulatedMac(const std::string& script) {
    std::string simulatedMac = (testing::sourceDirectory() / "tests" / "e2e" / "simulated-mac").string();
    std::string fixtures = (testing::sourceDirectory() / "tests" / "fixtures" / "macos26").string();
    return testing::runCommand(simulatedMac,
                               {"--fixtures", fixtures, "--", "/bin/sh", "-c", script, testing::helperExecutable().string()});
}

// Puts a wrapper in front of a fixture tool that tries to write outside the private directory
// and inside it, and notes whether it could gain privileges, then runs the fixture as before.
std::string wrapTool(const std::string& path, const std::string& name) {
    return "mv " + path + " " + path + ".fixture\n"
           "cat > " + path + " <<'TOOL'\n"
           "#!/bin/sh\n"
           "/bin/echo x > /simulated-mac/" + name + "-escaped 2>/dev/null\n"
           "/bin/echo x > /simulated-mac/run/" + name + "-wrote 2>/dev/null\n"
           "/bin/grep '^NoNewPrivs:' /proc/self/status > /simulated-mac/run/" + name + "-privileges 2>/dev/null\n"
           "exec " + path + ".fixture \"$@\"\n"
           "TOOL\n"
           "chmod 0755 " + path + "\n";
}

TEST(ConfinedDump, ItsToolsWriteOnlyInThePrivateDirectoryAndGainNoPrivileges) {
    // A direct probe and a launchd-job tool: both routes pass the confinement on.
    std::string script = wrapTool("/usr/bin/fdesetup", "probe") + wrapTool("/usr/sbin/arp", "job") +
                         "\"$0\" --dump > /simulated-mac/dump.json\n"
                         "cd /simulated-mac && for f in probe-escaped job-escaped run/probe-wrote run/job-wrote; do\n"
                         "  [ -e \"$f\" ] && echo \"$f\"\n"
                         "done\n"
                         "cat run/probe-privileges run/job-privileges\n"
                         "cat dump.json >&2\n";
    testing::CommandResult result = runInSimulatedMac(script);
    if (result.exitStatus == 77) HALVORINE_SKIP_UNLESS_CI("simulated Mac unavailable: " << result.err);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "run/probe-wrote\nrun/job-wrote\nNoNewPrivs:\t1\nNoNewPrivs:\t1\n");
    // The tools still answered: what they read reached the document.
    nlohmann::json document = nlohmann::json::parse(result.err, nullptr, false);
    ASSERT_TRUE(document.is_object()) << result.err;
    EXPECT_TRUE(document["macState"].contains("fileVault"));
    EXPECT_FALSE(document["neighbors"].empty());
}

// A confined dump killed together with its job's supervisor leaves a job that no confined
// process may signal; the next start ends it before confining itself.
TEST(ConfinedDump, TheNextStartEndsAJobWhoseOwnerAndSupervisorWereKilled) {
    std::string script = "mv /usr/sbin/arp /usr/sbin/arp.fixture\n"
                         "printf '#!/bin/sh\\nexec /bin/sleep 3600\\n' > /usr/sbin/arp && chmod 0755 /usr/sbin/arp\n"
                         "\"$0\" --dump > /dev/null & dump=$!\n"
                         "for i in $(seq 50); do job=$(pgrep -x sleep) && break; sleep 0.1; done\n"
                         "[ -n \"$job\" ] || { echo no job; exit 1; }\n"
                         "supervisor=$(cut -d' ' -f4 /proc/$job/stat)\n"
                         "kill -KILL $dump $supervisor; wait $dump\n"
                         "kill -0 $job && echo job left running\n"
                         "mv /usr/sbin/arp.fixture /usr/sbin/arp\n"
                         "\"$0\" --dump > /dev/null\n"
                         "for i in $(seq 30); do kill -0 $job 2>/dev/null || break; sleep 0.1; done\n"
                         "kill -0 $job 2>/dev/null && echo job still running\n"
                         "ls /simulated-mac/run/launchd\n";
    testing::CommandResult result = runInSimulatedMac(script);
    if (result.exitStatus == 77) HALVORINE_SKIP_UNLESS_CI("simulated Mac unavailable: " << result.err);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out, "job left running\n");
}

}  // namespace
}  // namespace halvorine
