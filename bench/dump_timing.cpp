// Times `--dump` against a shell script that runs the same eight tool invocations directly, and
// reports the dump's peak memory. Meant to run inside the simulated Mac (see dump-benchmark).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// One timing result: from timeOnce it describes a single run, from median the middle time and the
// highest peak of several runs.
struct Run {
    double milliseconds;
    long peakKilobytes;
};

Run timeOnce(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    // The pointers refer into the strings of `command`, which must stay alive and unchanged until
    // the spawn; posix_spawn takes char* but does not write to them.
    for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output is discarded, so the speed of a terminal or pipe does not enter
    // the timing.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // posix_spawn does no PATH search, so the first word must be a path to the program.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status;
    struct rusage usage {};
    // wait4 reports the usage of this one child, so an earlier, larger run cannot raise the peak
    // of a later one.
    wait4(pid, &status, 0, &usage);
    posix_spawn_file_actions_destroy(&actions);
    double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {elapsed, usage.ru_maxrss};
}

Run median(const std::vector<std::string>& command, int runs) {
    std::vector<double> times;
    long peak = 0;
    for (int i = 0; i < runs; ++i) {
        Run run = timeOnce(command);
        times.push_back(run.milliseconds);
        peak = std::max(peak, run.peakKilobytes);
    }
    std::sort(times.begin(), times.end());
    // With 20 runs this is index 10, the eleventh fastest time, with no averaging of the middle
    // pair. The peak is the maximum over the runs, not that of the median run.
    return {times[times.size() / 2], peak};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: dump_timing HELPER FLOOR_SCRIPT [RUNS]\n");
        return 64;
    }
    int runs = argc > 3 ? std::atoi(argv[3]) : 20;
    Run dump = median({argv[1], "--dump"}, runs);
    Run floor = median({"/bin/sh", argv[2]}, runs);
    std::printf("--dump median %.1f ms, eight tools directly %.1f ms, difference %.1f ms (%d runs each)\n",
                dump.milliseconds, floor.milliseconds, dump.milliseconds - floor.milliseconds, runs);
    std::printf("--dump peak resident memory %.1f MiB\n", static_cast<double>(dump.peakKilobytes) / 1024.0);
    return 0;
}
