// The agent against a bare Unix-socket echo of the same sizes, its throughput under fifty
// clients, and its resident memory idle and after ten thousand requests. Run as root: the
// program moves itself into a bundle with the main application's identity, as the agent asks
// of its clients, and starts the real agent from the build's bundle.
#include "agent/client_requirement.h"
#include "platform/child_process.h"
#include "platform/unique_fd.h"
#include "platform/xpc_wire.h"
#include "tests/support/accepted_bundle.h"
#include "tests/support/process_census.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

namespace {

using namespace halvorine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path benchBundle = "/tmp/halvorine-agent-bench/Bench.app";
// Encoded once, so that building the frame is not part of any timing.
const std::string request = xpc_wire::encodeRequest("readMacStateWithReply:");

// These four are set by main before the benchmarks run, which then only read them.
fs::path runtime;
pid_t agentPid = -1;
long idleKiB = -1;
size_t replyBytes = 0;

UniqueFd connectTo(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

// A stream socket may hand over a frame in pieces: ten bytes arriving as four and six take two
// passes. A hang-up or an error before the last byte gives false.
bool readExactly(int fd, char* data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One request frame out, one whole reply frame back; the reply's length.
size_t roundTrip(int fd) {
    // MSG_NOSIGNAL turns a vanished peer into an error here instead of a SIGPIPE that would end
    // the benchmark. A partial send counts as failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return 0;
    unsigned char header[xpc_wire::headerBytes];
    if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) return 0;
    std::string body(xpc_wire::decodeLength(header), '\0');
    // An empty body also yields 0, so callers can take 0 to mean that no usable reply came.
    if (!readExactly(fd, body.data(), body.size())) return 0;
    return body.size();
}

// The agent binds its names in list order, so this socket is the first to appear.
fs::path agentSocket() { return runtime / machServiceNames().front(); }

// The baseline: the same exchange with no agent work behind it, so the difference from the agent's
// round trip is what the agent itself costs.
void BM_BareSocketEcho(benchmark::State& state) {
    fs::path path = runtime / "echo";
    // This function runs once per repetition, and bind fails on a path left by the run before.
    fs::remove(path);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener.get(), 1);
    // Answers every request frame with a reply frame as long as the agent's.
    std::thread server([&] {
        UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string reply = xpc_wire::encodeReply(std::string(replyBytes, 'x'));
        std::string frame(request.size(), '\0');
        while (readExactly(peer.get(), frame.data(), frame.size())) {
            if (::send(peer.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    UniqueFd client = connectTo(path);
    for (auto _ : state) benchmark::DoNotOptimize(roundTrip(client.get()));
    // The hang-up ends the server's read loop; without it the join below would wait forever.
    client.reset();
    server.join();
}
BENCHMARK(BM_BareSocketEcho)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The agent runs with its real environment, so this time holds the machine reading and the
// encoding besides the transport.
void BM_AgentRoundTripInstantRead(benchmark::State& state) {
    UniqueFd client = connectTo(agentSocket());
    for (auto _ : state) {
        if (roundTrip(client.get()) == 0) state.SkipWithError("the agent did not answer");
    }
}
BENCHMARK(BM_AgentRoundTripInstantRead)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// All fifty clients meet in the service's one serial queue, so this measures how fast that queue
// drains, not parallel reading.
void BM_AgentFiftyClients(benchmark::State& state) {
    constexpr int clients = 50;
    constexpr int requestsEach = 20;
    for (auto _ : state) {
        // Processes, not threads: the agent gives one process only its share of the places.
        std::vector<pid_t> children;
        for (int c = 0; c < clients; ++c) {
            pid_t child = ::fork();
            if (child == 0) {
                UniqueFd client = connectTo(agentSocket());
                for (int r = 0; r < requestsEach; ++r) roundTrip(client.get());
                // Leaves without exit handlers or flushing, so that a child cannot print again
                // what the parent had buffered before the fork.
                std::_Exit(0);
            }
            children.push_back(child);
        }
        // An iteration ends with its slowest child, so forking and connecting are part of the
        // time.
        for (pid_t child : children) waitForChild(child);
    }
    // Five iterations of 50 clients with 20 requests make 5000 requests, divided by the elapsed
    // wall time.
    state.counters["requests"] = benchmark::Counter(static_cast<double>(state.iterations()) * clients * requestsEach,
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AgentFiftyClients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_AgentMemoryAfterTenThousandRequests(benchmark::State& state) {
    for (auto _ : state) {
        UniqueFd client = connectTo(agentSocket());
        // One connection carries every request in turn, so growth per request adds up: 1 KiB kept
        // each time would show as about 10000 KiB over idle.
        for (int i = 0; i < 10000; ++i) roundTrip(client.get());
    }
    // The agent lets go of a connection when it sees the hang-up.
    std::this_thread::sleep_for(300ms);
    state.counters["idle_KiB"] = static_cast<double>(idleKiB);
    state.counters["after_KiB"] = static_cast<double>(testing::residentKiB(agentPid));
}
// Held to one iteration, as each further one would add another ten thousand requests before memory
// is read.
BENCHMARK(BM_AgentMemoryAfterTenThousandRequests)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::cerr << "agent_bench: run as root (the agent lets in only root-owned client bundles here)\n";
        return 77;
    }
    if (!testing::runningFromBundle(benchBundle)) testing::reenterFromBundle(benchBundle, HALVORINE_CLIENT_BUNDLE_DIR, argv);

    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/halvorine-agent-bench-rt-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    runtime = pattern;
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    agentPid = spawnChild(fs::path(HALVORINE_BUNDLE_DIR) / "Contents" / "MacOS" / "halvorine-helper", {"--agent"},
                          {"XDG_RUNTIME_DIR=" + runtime.string()}, null.get(), null.get())
                   .value_or(-1);
    // Waits up to five seconds, 500 steps of 10 ms, for the first socket to appear.
    for (int i = 0; i < 500 && !fs::exists(agentSocket()); ++i) std::this_thread::sleep_for(10ms);
    // The agent still has its second name to bind after the first appears; this lets it finish
    // starting before its memory is read.
    std::this_thread::sleep_for(100ms);
    // Taken before the probe, so that the idle figure holds no trace of a served request.
    idleKiB = testing::residentKiB(agentPid);
    {
        // Learns the reply size the echo must imitate. The scope closes this connection before the
        // benchmarks start.
        UniqueFd probe = connectTo(agentSocket());
        replyBytes = roundTrip(probe.get());
    }
    int status = 0;
    if (replyBytes == 0) {
        std::cerr << "agent_bench: the agent did not answer\n";
        status = 1;
    } else {
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    ::kill(agentPid, SIGKILL);
    waitForChild(agentPid);
    // SIGKILL leaves the agent no chance to remove its sockets, so they go with the directory,
    // once the agent has been waited for.
    fs::remove_all(runtime);
    fs::remove_all(benchBundle.parent_path());
    return status;
}
