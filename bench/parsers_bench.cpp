// Parser throughput on realistic tool output, against a plain line count of the same bytes.
#include "readers/listeners.h"
#include "readers/neighbors.h"
#include "readers/probes.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

using namespace halvorine;

// Repeats realistic lines up to `size` bytes.
std::string repeatLines(const std::vector<std::string>& lines, size_t size) {
    // Whole lines are added until the size is reached, then the excess is cut, so the last line
    // may be partial. Lines "ab" and "cd" with size 7 grow to 9 bytes and end as "ab", "cd" and a
    // lone "a". `lines` must not be empty, because its size is the divisor.
    std::string text;
    for (size_t i = 0; text.size() < size; ++i) text += lines[i % lines.size()] + "\n";
    text.resize(size);
    return text;
}

std::string netstatText(size_t size) {
    std::vector<std::string> lines;
    for (int i = 0; i < 4096; ++i) {
        // Ports run from 1024 to 5119, so the listening lines differ from one another until the
        // list repeats.
        std::string port = std::to_string(1024 + i);
        lines.push_back("tcp4       0      0  *." + port + "                 *.*                    LISTEN                 0            0  131072  131072    ControlCenter:" + std::to_string(600 + i) + "    00000 00000006 0000000000000263 00000000 00000900      1      0 000001");
        // Each listening socket is followed by an established connection on the same local port,
        // so half of the full lines are not listeners.
        lines.push_back("tcp4       0      0  192.168.1.44." + port + "     17.253.144.10.443      ESTABLISHED       88213        10231  131072  131072           Safari:901    00000 00000006 0000000000000385 00000000 00000900      1      0 000001");
    }
    return repeatLines(lines, size);
}

std::string arpText(size_t size) {
    std::vector<std::string> lines;
    for (int i = 0; i < 4096; ++i) {
        lines.push_back("? (10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ") at 3c:22:fb:" +
                        std::to_string(i % 90 + 10) + ":2:3 on en0 ifscope [ethernet]");
    }
    return repeatLines(lines, size);
}

size_t countLines(const std::string& text) {
    size_t lines = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    // The search restarts just past each newline, or it would find the same one for ever. After a
    // final newline the remaining length is zero, memchr returns null and the loop ends. Text
    // after the last newline is not counted: "a\nb" gives 1.
    while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
    }
    return lines;
}

// Uses the same text as BM_ParseListeners, so at equal sizes the two rates compare directly.
void BM_LineCountFloor(benchmark::State& state) {
    std::string text = netstatText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(countLines(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ParseListeners(benchmark::State& state) {
    std::string text = netstatText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parseListeners(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ParseNeighbors(benchmark::State& state) {
    std::string text = arpText(static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parseNeighbors(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The size is fixed here because the registration below passes no argument, so there is no range
// to read.
void BM_MatchMarkers1MiB(benchmark::State& state) {
    std::string text = netstatText(1 << 20);
    // The markers are those of the table's first entry, so reordering the table changes what is
    // measured.
    const Probe& probe = probeTable().front();
    for (auto _ : state) benchmark::DoNotOptimize(matchMarkers(text, probe.trueMarkers, probe.falseMarkers));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}

// The sizes are 64 KiB, 256 KiB and 1 MiB; a rate that drops as they grow points to a cost that is
// not linear in the input.
BENCHMARK(BM_LineCountFloor)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_ParseListeners)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_ParseNeighbors)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_MatchMarkers1MiB);

}  // namespace
