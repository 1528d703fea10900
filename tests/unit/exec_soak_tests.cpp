#include "exec/launchd_job.h"
#include "exec/run_process.h"
#include "platform/child_process.h"
#include "tests/support/process_census.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace halvorine {
namespace {

using namespace std::chrono_literals;

// Hundreds of misbehaving tools from several threads at once must leave no descriptor, child,
// thread or job file behind.
TEST(ExecSoak, MixedFaultsFromSeveralThreadsLeaveNothingBehind) {
    testing::TemporaryDirectory dir;
    std::filesystem::create_directory(dir / "jobs");
    std::vector<std::string> tools;
    std::vector<std::pair<std::string, std::string>> bodies = {
        {"instant", "echo ok\n"},
        {"hang", "exec sleep 5\n"},
        {"flood", "head -c 1500000 /dev/zero | tr '\\000' f\n"},
        {"holdPipe", "sleep 1 &\necho detached\n"},
        {"ignoreTerm", "trap '' TERM\necho stubborn\nexec sleep 5\n"},
    };
    for (auto& [name, body] : bodies) {
        testing::writeScript(dir / name, body);
        tools.push_back((dir / name).string());
    }
    LaunchdJobSettings jobs{testing::launchctlStandIn(), dir / "jobs", 0.4s};
    ProcessLimits quick{1048576, 0.3s, 200ms};

    // Warm up one-time state (the reaper, a sanitizer's helper thread) so it does not count as a leak.
    runProcess(tools[0], {}, quick);
    runProcess(tools[1], {}, quick);
    for (auto until = std::chrono::steady_clock::now() + 5s; childrenAwaitingReap() != 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
    }
    size_t descriptors = testing::openDescriptorCount();
    size_t threads = testing::threadCount();

    std::atomic<int> next{0};
    std::atomic<int> instantOk{0};
    constexpr int runs = 240;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int i = next++; i < runs; i = next++) {
                const std::string& tool = tools[static_cast<size_t>(i) % tools.size()];
                bool viaLaunchd = i % 6 == 5;
                std::optional<std::string> output =
                    viaLaunchd ? runAsLaunchdJob(tool, {}, jobs) : runProcess(tool, {}, quick);
                if (tool == tools[0] && output == "ok\n") ++instantOk;
            }
        });
    }
    for (auto& worker : workers) worker.join();

    auto until = std::chrono::steady_clock::now() + 15s;
    while ((childrenAwaitingReap() != 0 || testing::threadCount() > threads) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(instantOk.load(), runs / static_cast<int>(tools.size()));
    EXPECT_EQ(childrenAwaitingReap(), 0u);
    EXPECT_TRUE(testing::childProcesses().empty());
    // The baseline may still include a reaper thread that was winding down, so fewer is fine.
    EXPECT_LE(testing::threadCount(), threads);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "jobs"));
}

}  // namespace
}  // namespace halvorine
