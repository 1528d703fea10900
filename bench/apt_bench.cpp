// APT's pending packages through libapt-pkg against `apt list --upgradable`, the tool that
// reads the same lists, and the answer kept while nothing changes.
#include "exec/run_process.h"
#include "readers/apt_updates.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>

namespace {

using namespace halvorine;

// RUSAGE_SELF leaves child processes out, and the peak never falls, so the figure covers all that
// this process has run so far.
void reportPeakMemory(benchmark::State& state) {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB: 51200 is reported as 50 MiB.
    state.counters["peak_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_AptListUpgradable(benchmark::State& state) {
    ProcessLimits limits;
    // The default of four seconds could end a slow apt run early and time a failure instead.
    limits.outputDeadline = std::chrono::seconds(60);
    for (auto _ : state) benchmark::DoNotOptimize(runProcess("/usr/bin/apt", {"list", "--upgradable"}, limits));
}
BENCHMARK(BM_AptListUpgradable)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AptUpdatesFirstRead(benchmark::State& state) {
    for (auto _ : state) {
        // A new reader in each iteration has no kept answer to fall back on.
        AptUpdatesReader reader("/");
        benchmark::DoNotOptimize(reader.read());
    }
    reportPeakMemory(state);
}
BENCHMARK(BM_AptUpdatesFirstRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AptUpdatesKeptRead(benchmark::State& state) {
    AptUpdatesReader reader("/");
    // This untimed read fills the reader, so the loop meets it with an answer already kept.
    reader.read();
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_AptUpdatesKeptRead)->Unit(benchmark::kMicrosecond);

}  // namespace
