/*
 * Exercises the agent's request service, the text of its client requirement and the SerialQueue
 * that carries its work. Requests given to invoke run later on the service's queue, so tests
 * follow them with an empty sync, which returns once the earlier work is done; after that, what
 * the queue wrote can be read without a lock. Lifetime checks run on the same queue through tick,
 * after the test has moved the clock by hand. The table tests vary the idle time, the bundle's
 * build and whether the peer is still there.
 */
#include "agent/client_requirement.h"
#include "agent/helper_service.h"
#include "platform/code_requirement.h"
#include "platform/property_list.h"
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TemporaryDirectory;

// Messages are written on the service's queue while the timer test polls from its own thread, so
// both methods lock, and messages() returns a copy that stays valid after the lock is released.
class RecordingLog : public LogSink {
public:
    void info(std::string_view message) override {
        std::lock_guard lock(mutex_);
        messages_.emplace_back(message);
    }
    std::vector<std::string> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> messages_;
};

// A service over a fake machine, a clock the test moves, and an exit that is only recorded.
class Service : public ::testing::Test {
protected:
    // Gives every test of this fixture a bundle with build 7 before a service is created; Lifetime
    // cases then overwrite it.
    void SetUp() override { writeBuild("7"); }

    // An empty optional still writes a well-formed property list, only without the version key.
    // That is a different case from a file that cannot be parsed.
    void writeBuild(const std::optional<std::string>& build) {
        std::string body = build ? "<key>CFBundleVersion</key><string>" + *build + "</string>" : "";
        testing::writeFile(bundle_ / "Contents" / "Info.plist",
                           "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>");
    }

    HelperServiceEnvironment environment() {
        HelperServiceEnvironment environment;
        environment.readMacState = [this] {
            record("macState");
            HelperMacState state;
            state.osVersion = osVersion_;
            return state;
        };
        environment.readNeighbors = [this] {
            record("neighbors");
            return std::vector<HelperNeighbor>{{"10.0.0.1", "00:11:22:33:44:55", "en0"}};
        };
        environment.now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(clockMs_.load())); };
        // Unlike a real exit this returns, so the service keeps running and a second exit would
        // show up as another entry.
        environment.exitProcess = [this](int status) { exits_.push_back(status); };
        environment.log = &log_;
        environment.bundle = bundle_.path();
        return environment;
    }

    void record(const std::string& call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }

    // Sends a request and waits for its one reply.
    std::optional<std::string> ask(HelperService& service, const char* selector) {
        std::optional<std::string> answer;
        // Counted apart from the answer, because nullopt may mean a nil reply or no reply at all;
        // only the count tells the two apart.
        std::atomic<int> calls = 0;
        service.invoke(selector, [&](std::optional<std::string> data) {
            answer = std::move(data);
            ++calls;
        });
        // The queue runs its work in order, so this empty item ends only after the request has
        // been answered. It also keeps the locals captured by reference alive for as long as the
        // reply needs them.
        service.queue().sync([] {});
        EXPECT_EQ(calls, 1);
        return answer;
    }

    // Runs the check on the queue, where the requests run too, and returns after it has finished,
    // so exits_ can be read at once.
    void tick(HelperService& service) {
        service.queue().sync([&service] { service.checkLifetime(); });
    }

    TemporaryDirectory bundle_;
    RecordingLog log_;
    std::atomic<int64_t> clockMs_ = 1'000'000;
    std::string osVersion_ = "Linux-test";
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<int> exits_;  // written on the queue, read after a sync
};

TEST_F(Service, MachineStateReplyIsCompactAndHasNoNeighbours) {
    auto service = HelperService::create(environment());
    std::optional<std::string> reply = ask(*service, readMacStateSelector);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->find_first_of(" \n"), std::string::npos) << *reply;
    json document = json::parse(*reply);
    EXPECT_EQ(document["protocolVersion"], 1);
    EXPECT_EQ(document["macState"]["osVersion"], "Linux-test");
    EXPECT_FALSE(document.contains("neighbors"));
}

TEST_F(Service, NeighboursReplyReadsOnlyTheNeighbours) {
    auto service = HelperService::create(environment());
    std::optional<std::string> reply = ask(*service, readNeighborsSelector);
    ASSERT_TRUE(reply);
    json document = json::parse(*reply);
    // Both sides are parsed before they are compared, so the order of the keys does not matter.
    EXPECT_EQ(document["neighbors"], json::parse(R"([{"interface":"en0","ip":"10.0.0.1","mac":"00:11:22:33:44:55"}])"));
    EXPECT_FALSE(document.contains("macState"));
    EXPECT_EQ(calls_, (std::vector<std::string>{"neighbors"}));
}

TEST_F(Service, AReplyThatCannotBeWrittenIsNilAndStillSentOnce) {
    // The byte 0xFF can never occur in valid UTF-8, and the JSON library refuses to write such a
    // string. The service must turn that into a nil reply and not let the error escape; ask checks
    // that the reply still comes exactly once.
    osVersion_ = "bad \xFF";
    auto service = HelperService::create(environment());
    EXPECT_EQ(ask(*service, readMacStateSelector), std::nullopt);
}

TEST_F(Service, RequestsRunOneAtATimeInTheOrderSent) {
    auto service = HelperService::create(environment());
    std::vector<std::string> replies;
    std::mutex repliesMutex;
    for (int i = 0; i < 20; ++i) {
        // Requests 0, 3, 6 and so on ask for neighbours and the others for the machine state. This
        // uneven pattern makes most changes of order visible in both lists.
        const char* selector = i % 3 == 0 ? readNeighborsSelector : readMacStateSelector;
        // The selector is captured by value because the loop variable is gone by the time the
        // reply is called.
        service->invoke(selector, [&, selector](std::optional<std::string>) {
            std::lock_guard lock(repliesMutex);
            replies.push_back(selector);
        });
    }
    service->queue().sync([] {});
    ASSERT_EQ(replies.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(replies[static_cast<size_t>(i)], i % 3 == 0 ? readNeighborsSelector : readMacStateSelector);
        EXPECT_EQ(calls_[static_cast<size_t>(i)], i % 3 == 0 ? "neighbors" : "macState");
    }
}

struct LifetimeCase {
    const char* name;
    std::optional<std::string> buildAtStart;
    std::optional<std::string> buildAtTick;  // "unreadable": not a property list
    std::chrono::milliseconds sinceLastRequest;
    std::vector<std::string> expectedLog;
};

void PrintTo(const LifetimeCase& c, std::ostream* os) { *os << c.name; }

class Lifetime : public Service, public ::testing::WithParamInterface<LifetimeCase> {};

TEST_P(Lifetime, EndsOnlyWhenIdleOrUpdated) {
    const LifetimeCase& c = GetParam();
    // Must come before create, as the service compares later builds with the one it found when it
    // started.
    writeBuild(c.buildAtStart);
    auto service = HelperService::create(environment());
    ask(*service, readMacStateSelector);  // the last request begins now
    if (c.buildAtTick == "unreadable") testing::writeFile(bundle_ / "Contents" / "Info.plist", "not a property list");
    else writeBuild(c.buildAtTick);
    clockMs_ += c.sinceLastRequest.count();
    log_.messages();
    tick(*service);
    EXPECT_EQ(log_.messages(), c.expectedLog);
    // Each expected message goes with one exit of status 0. The round brackets matter: (1, 0)
    // makes a list of one zero, while braces would make a list holding 1 and 0.
    EXPECT_EQ(exits_, std::vector<int>(c.expectedLog.size(), 0));
}

const std::vector<std::string> idle = {agentIdleMessage};
const std::vector<std::string> updated = {agentUpdatedMessage};

// Idle means strictly more than 60 seconds: 60 s does nothing and 60001 ms ends the service. A
// build counts as updated only if one can be read now and it differs from the first, so going from
// none to 7 counts, while a removed or unreadable one does not. In the last case both reasons
// apply, and only the idle message appears because that check comes first.
INSTANTIATE_TEST_SUITE_P(
    Table, Lifetime,
    ::testing::Values(LifetimeCase{"sameBuildNotIdle", "7", "7", 30s, {}},
                      LifetimeCase{"exactlySixtySecondsIsNotIdle", "7", "7", 60s, {}},
                      LifetimeCase{"justOverSixtyIsIdle", "7", "7", 60001ms, idle},
                      LifetimeCase{"buildChanged", "7", "8", 15s, updated},
                      LifetimeCase{"buildAbsentAtStartReadableLater", std::nullopt, "7", 15s, updated},
                      LifetimeCase{"buildAbsentThroughout", std::nullopt, std::nullopt, 15s, {}},
                      LifetimeCase{"buildRemovedLater", "7", std::nullopt, 15s, {}},
                      LifetimeCase{"unreadableInfoDoesNothing", "7", "unreadable", 15s, {}},
                      LifetimeCase{"idleTicksDoNotCheckTheBuild", "7", "8", 61s, idle}),
    [](const auto& info) { return info.param.name; });

TEST_F(Service, IdleIsMeasuredFromWhenTheLastRequestBegan) {
    auto service = HelperService::create(environment());
    clockMs_ += 50'000;
    ask(*service, readNeighborsSelector);
    // At the first tick 109 s have passed since the service began but only 59 s since the request,
    // so it stays. Two more seconds make 61 s, and it ends.
    clockMs_ += 59'000;
    tick(*service);
    EXPECT_TRUE(exits_.empty());
    clockMs_ += 2'000;
    tick(*service);
    EXPECT_EQ(exits_, std::vector<int>{0});
}

// A read that takes long still counts from when it began: the clock moves on inside the read.
TEST_F(Service, IdleIsMeasuredFromTheStartOfALongRead) {
    HelperServiceEnvironment slow = environment();
    slow.readMacState = [this] {
        // Moves the clock while the request is being handled, so its beginning and its end lie 50
        // s apart and the test can tell which of them is used.
        clockMs_ += 50'000;
        return HelperMacState();
    };
    auto service = HelperService::create(slow);
    ask(*service, readMacStateSelector);
    clockMs_ += 11'000;  // 61 s after the read began, 11 s after it ended
    tick(*service);
    EXPECT_EQ(log_.messages(), idle);
    EXPECT_EQ(exits_, std::vector<int>{0});
}

struct PeerCase {
    const char* name;
    const char* selector;
    bool connected;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class RequestPeer : public Service, public ::testing::WithParamInterface<PeerCase> {};

// A request whose peer has gone by the time its turn comes runs no tool and does not count as
// a request for the idle clock; its reply block is still called, once, with nothing.
TEST_P(RequestPeer, IsReadOnlyWhileItsPeerIsThere) {
    const PeerCase& c = GetParam();
    auto service = HelperService::create(environment());
    clockMs_ += 50'000;
    std::vector<std::optional<std::string>> answers;
    std::atomic<int> asked = 0;
    service->invoke(
        c.selector, [&](std::optional<std::string> data) { answers.push_back(std::move(data)); },
        [&] {
            ++asked;
            return c.connected;
        });
    service->queue().sync([] {});
    // The peer is asked once for each request, whatever the answer turns out to be.
    EXPECT_EQ(asked, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].has_value(), c.connected);
    EXPECT_EQ(calls_.size(), c.connected ? 1u : 0u);
    clockMs_ += 15'000;  // 65 s after the service began, 15 s after the request
    tick(*service);
    EXPECT_EQ(exits_.size(), c.connected ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, RequestPeer,
                         ::testing::Values(PeerCase{"macStateConnected", readMacStateSelector, true},
                                           PeerCase{"macStateGone", readMacStateSelector, false},
                                           PeerCase{"neighboursConnected", readNeighborsSelector, true},
                                           PeerCase{"neighboursGone", readNeighborsSelector, false}),
                         [](const auto& info) { return info.param.name; });

// The peer is asked when the request's turn comes, not when it arrives: one that leaves while
// its request waits behind a long read is not read.
TEST_F(Service, APeerThatLeavesWhileItsRequestWaitsIsNotRead) {
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool open = false;
    HelperServiceEnvironment gated = environment();
    gated.readMacState = [&] {
        record("macState");
        std::unique_lock lock(gateMutex);
        // Keeps the first request on the queue until the test opens the gate, so the second one
        // cannot have its turn before its peer has left.
        gateOpened.wait(lock, [&] { return open; });
        return HelperMacState();
    };
    auto service = HelperService::create(gated);
    std::atomic<bool> connected = true;
    std::atomic<int> replies = 0;
    service->invoke(readMacStateSelector, [&](std::optional<std::string>) { ++replies; }, [] { return true; });
    service->invoke(readNeighborsSelector, [&](std::optional<std::string>) { ++replies; }, [&] { return connected.load(); });
    // Must happen before the gate opens; otherwise the second request could ask about its peer
    // while it still counts as connected.
    connected = false;
    {
        // The flag is set under the mutex so that the change cannot fall between the reader's test
        // of it and its going to sleep, which would lose the wake-up.
        std::lock_guard lock(gateMutex);
        open = true;
    }
    gateOpened.notify_all();
    // Waits for both requests, whose closures refer to locals of this test.
    service->queue().sync([] {});
    EXPECT_EQ(replies, 2);
    // Both requests were answered, but only the first reached a reader.
    EXPECT_EQ(calls_, std::vector<std::string>{"macState"});
}

TEST_F(Service, TheTimerTicksOnTheQueueAndDoesNotKeepTheServiceAlive) {
    HelperServiceEnvironment fast = environment();
    // These are real times, unlike the clock the service measures idleness with: the timer fires
    // every 20 ms, while the 61 s of idleness come from moving clockMs_.
    fast.timerFirst = 20ms;
    fast.timerInterval = 20ms;
    auto service = HelperService::create(fast);
    service->startLifetimeTimer();
    clockMs_ += 61'000;
    auto until = std::chrono::steady_clock::now() + 5s;
    while (log_.messages().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    // If no message came within the five seconds, at(0) throws and the test fails, where plain
    // indexing would read outside the list.
    EXPECT_EQ(log_.messages().at(0), agentIdleMessage);
    std::weak_ptr<HelperService> weak = service;
    service.reset();
    // Nothing stops the timer first, so this shows that it holds no owning reference to the
    // service.
    EXPECT_TRUE(weak.expired());
}

TEST(ClientRequirement, IsTheFixedTextForBothTeams) {
    // The two team arguments are not interchangeable: the first appears only under the first
    // identifier, while the second is accepted under both.
    EXPECT_EQ(makeClientRequirement("K7QX3M9P2A", "R4T8W2N6JB"),
              "anchor apple generic and ((identifier \"lab.orvik.Kestrova\" and (certificate "
              "leaf[field.1.2.840.113635.100.6.1.9] exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] exists or "
              "certificate leaf[subject.OU] = \"K7QX3M9P2A\" or certificate leaf[subject.OU] = \"R4T8W2N6JB\")) or (identifier "
              "\"lab.orvik.halvorine-quenta\" and certificate leaf[subject.OU] = \"R4T8W2N6JB\"))");
    EXPECT_TRUE(CodeRequirement::parse(clientRequirement()).has_value());
    // Equal addresses show that repeated calls give the same object and not a text built anew each
    // time.
    EXPECT_EQ(&clientRequirement(), &clientRequirement());
}

TEST(ClientRequirement, ServiceNamesAreTheTeamsInOrder) {
    ASSERT_EQ(machServiceNames().size(), 2u);
    // MatchesRegex must match the whole name, so exactly ten capitals or digits may stand before
    // the fixed ending.
    EXPECT_THAT(machServiceNames()[0], ::testing::MatchesRegex("[A-Z0-9]{10}\\.halvorine\\.helper"));
    EXPECT_THAT(machServiceNames()[1], ::testing::MatchesRegex("[A-Z0-9]{10}\\.halvorine\\.helper"));
    EXPECT_NE(machServiceNames()[0], machServiceNames()[1]);
}

TEST(SerialQueue, RunsWorkInOrderOneAtATime) {
    SerialQueue queue("test.queue");
    std::vector<int> order;
    std::atomic<int> running = 0;
    std::atomic<int> overlapped = 0;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            // The counter goes up when an item begins and down when it ends, so a value above 1
            // would mean that two were running together. The plain vector needs no lock for the
            // same reason: items do not overlap, and the sync below comes before it is read.
            if (++running > 1) ++overlapped;
            order.push_back(i);
            --running;
        });
    }
    queue.sync([] {});
    EXPECT_EQ(overlapped, 0);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(SerialQueue, MayBeLetGoFromItsOwnWork) {
    auto queue = std::make_shared<SerialQueue>("test.queue");
    std::mutex mutex;
    std::condition_variable done;
    bool ran = false;
    // Taken before the capture below moves the pointer out of queue, which leaves queue empty.
    SerialQueue* raw = queue.get();
    raw->async([owned = std::move(queue), &mutex, &done, &ran]() mutable {
        // Drops the last owner while the queue is still running this very item, so its destructor
        // must not wait for the item to end.
        owned.reset();
        std::lock_guard lock(mutex);
        ran = true;
        // Notified with the lock still held: the test cannot leave its wait, and so destroy done
        // and mutex, until this item has finished using done.
        done.notify_one();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, 5s, [&] { return ran; }));
}

}  // namespace
}  // namespace halvorine
