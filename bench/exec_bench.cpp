// Runner overheads against the floor each one cannot go below.
#include "exec/launchd_job.h"
#include "exec/run_process.h"
#include "platform/child_process.h"
#include "platform/launchd.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using namespace halvorine;

// It does no work of its own, so the time measured is almost wholly that of starting and reaping a
// process.
const std::string instantTool = "/bin/true";

std::string launchctl() { return launchctlInBundle(HALVORINE_BUNDLE_DIR).string(); }

void BM_BarePosixSpawnAndWait(benchmark::State& state) {
    char* argv[] = {const_cast<char*>(instantTool.c_str()), nullptr};
    // An empty environment keeps the floor free of any setup that the runner does.
    char* envp[] = {nullptr};
    for (auto _ : state) {
        pid_t pid;
        posix_spawn(&pid, instantTool.c_str(), nullptr, nullptr, argv, envp);
        int status;
        waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_BarePosixSpawnAndWait)->Unit(benchmark::kMicrosecond);

// Compared with the bare spawn above, the difference is what runProcess adds: checking the path,
// building the environment, capturing the output and checking it as UTF-8.
void BM_RunProcessInstantTool(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(runProcess(instantTool, {}));
}
BENCHMARK(BM_RunProcessInstantTool)->Unit(benchmark::kMicrosecond);

// The three launchctl spawns a job needs at the least: bootstrap, one print, bootout.
void BM_LaunchctlRoundTripFloor(benchmark::State& state) {
    std::string uid = std::to_string(::getuid());
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("halvorine-bench-" + uid);
    std::filesystem::create_directories(dir);
    for (auto _ : state) {
        // A fresh label in each iteration keeps the plist name and the service target from
        // clashing with those of the job before.
        std::string label = makeJobLabel();
        std::filesystem::path plist = dir / (label + ".plist");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before bootstrap has to read it.
        std::ofstream(plist) << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Label</key><string>" << label
                             << "</string><key>ProgramArguments</key><array><string>/bin/true</string></array>"
                                "<key>RunAtLoad</key><true/></dict></plist>";
        runProcess(launchctl(), {"bootstrap", "gui/" + uid, plist.string()});
        // One print is made whether or not the job has exited, whereas runAsLaunchdJob repeats it
        // until the exit shows.
        runProcess(launchctl(), {"print", "gui/" + uid + "/" + label});
        runProcess(launchctl(), {"bootout", "gui/" + uid + "/" + label});
        std::filesystem::remove(plist);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LaunchctlRoundTripFloor)->Unit(benchmark::kMillisecond);

void BM_RunAsLaunchdJobInstantTool(benchmark::State& state) {
    LaunchdJobSettings settings = defaultLaunchdJobSettings();
    // Both launchd benchmarks use the bundle's launchctl, so their difference is not one between
    // two programs.
    settings.launchctlPath = launchctl();
    // The tool has to print something: runAsLaunchdJob treats blank output as a failure, so
    // /bin/true would measure that path instead.
    std::string echo = "/bin/echo";
    for (auto _ : state) benchmark::DoNotOptimize(runAsLaunchdJob(echo, {"ok"}, settings));
}
BENCHMARK(BM_RunAsLaunchdJobInstantTool)->Unit(benchmark::kMillisecond);

// Draining a 64 MiB flood: the box keeps 1 MiB, the rest is read and dropped.
void BM_DrainFlood64MiB(benchmark::State& state) {
    std::filesystem::path tool = std::filesystem::temp_directory_path() / "halvorine-bench-flood";
    {
        // The inner block closes the script before it is run; its text must be flushed, and Linux
        // refuses to execute a file still open for writing.
        std::ofstream script(tool);
        script << "#!/bin/sh\nexec dd if=/dev/zero bs=1048576 count=64 status=none\n";
    }
    // Without the execute bit runProcess would return at once and nothing would be drained.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    for (auto _ : state) benchmark::DoNotOptimize(runProcess(tool.string(), {}));
    // 64 blocks of 1048576 bytes make 67108864, so the rate counts the dropped bytes as well as
    // the kept ones.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 67108864);
    std::filesystem::remove(tool);
}
BENCHMARK(BM_DrainFlood64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
