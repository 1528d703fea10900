/*
 * Drives HelperModel with a scripted agent and a task queue in place of the main thread. The Model
 * fixture fills the environment with closures that record into its own members, so a test prepares
 * the script, bundles or readers, calls make, acts on the model and then looks at what was
 * recorded. Status and error changes are checked straight after the call, while refreshSummary
 * reads on another thread and its result appears only once the test calls runNext. The
 * first-launch tables build a second model over the same defaults file to stand for a later start.
 */
#include "ui/helper_model.h"

#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "tests/support/scripted_agent.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <ostream>

namespace halvorine {
namespace {

using namespace std::chrono_literals;
using testing::AgentScript;
using testing::ScriptedAgent;

// The main thread as the model sees it: work handed over from anywhere waits here until the
// test runs it.
class MainThread {
public:
    void post(std::function<void()> task) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
        posted_.notify_all();
    }
    // Waits up to the given time for a task and runs the oldest one on the calling thread. A false
    // result means that nothing was posted in that time, which tests also use to show that no work
    // arrived.
    bool runNext(std::chrono::milliseconds within) {
        std::unique_lock lock(mutex_);
        if (!posted_.wait_for(lock, within, [this] { return !tasks_.empty(); })) return false;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // The lock is released before the task runs, because a task that posts again would
        // otherwise lock the same non-recursive mutex twice and hang.
        lock.unlock();
        task();
        return true;
    }
    size_t waiting() {
        std::lock_guard lock(mutex_);
        return tasks_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
};

// Writes just the property list of a bundle, with no executable behind it; the lookup by
// identifier needs no more than this.
void writeBundle(const std::filesystem::path& bundle, const std::string& identifier) {
    testing::writeFile(bundle / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
                       "<key>CFBundleExecutable</key><string>main</string></dict></plist>\n");
}

const std::vector<HelperNeighbor> twoNeighbours{{"192.168.1.1", "00:11:22:33:44:55", "en0"},
                                                {"192.168.1.7", "A4:83:E7:01:02:03", "en0"}};

// One model over real defaults and application folders in a temporary directory, a scripted
// agent, and readers the test controls.
class Model : public ::testing::Test {
protected:
    // Builds a model whose environment points back into this fixture through captured this.
    // Calling it twice in one test gives two models that share the agent script, the defaults file
    // and the recorded calls, as two launches on one machine would.
    std::shared_ptr<HelperModel> make(const std::string& bundlePath = "/Applications/HalvorineHelper.app") {
        HelperModelEnvironment environment;
        // The model owns the ScriptedAgent, but the script behind it is shared, so a test can
        // still change the status or read the calls after the agent has been handed over.
        environment.agent = std::make_unique<ScriptedAgent>(agent);
        environment.bundlePath = bundlePath;
        Workspace workspace({dir / "Applications", dir / "home-Applications"});
        environment.applicationWithBundleIdentifier = [this, workspace](const std::string& identifier) {
            // Recorded before the search, so identifiers that are not found appear in the list
            // too, and tests can check the order in which they were tried.
            lookups.push_back(identifier);
            return workspace.urlForApplicationWithBundleIdentifier(identifier);
        };
        environment.openApplication = [this](const std::filesystem::path& application) { opened.push_back(application); };
        UserDefaults defaults(defaultsFile());
        // The defaults are captured by value because the local object ends with make, while the
        // model keeps calling these closures.
        environment.boolForKey = [defaults](const std::string& key) { return defaults.boolForKey(key); };
        environment.setBool = [defaults](bool value, const std::string& key) mutable { return defaults.setBool(value, key); };
        environment.defaultsFile = defaultsFile();
        // The member is looked up at each call, so a test can put its own reader there without
        // building the environment again.
        environment.readMacState = [this] { return readMacState(); };
        environment.readNeighbors = [this] {
            // This closure runs on the model's reading thread, so the count and the list are taken
            // under the lock.
            std::lock_guard lock(mutex);
            ++neighbourReads;
            return neighbours;
        };
        environment.runOnMainThread = [this](std::function<void()> task) { mainThread.post(std::move(task)); };
        auto model = HelperModel::create(std::move(environment));
        // Set once the model exists, so whatever construction assigns is not counted in
        // notifications.
        model->setObserver([this] { ++notifications; });
        return model;
    }

    std::filesystem::path defaultsFile() const { return dir / "config" / "lab.orvik.halvorine.helper.plist"; }
    // Opens the defaults file afresh instead of asking the model, so it shows what was really
    // saved to disk.
    bool turnedOnAtFirstLaunch() const { return UserDefaults(defaultsFile()).boolForKey(didTurnOnAtFirstLaunchKey); }
    size_t registrations() const { return std::count(agent->calls.begin(), agent->calls.end(), "register"); }

    testing::TemporaryDirectory dir;
    std::shared_ptr<AgentScript> agent = std::make_shared<AgentScript>();
    std::vector<std::string> lookups;
    std::vector<std::filesystem::path> opened;
    std::function<HelperMacState()> readMacState = [] { return HelperMacState{}; };
    std::mutex mutex;
    int neighbourReads = 0;
    std::vector<HelperNeighbor> neighbours = twoNeighbours;
    MainThread mainThread;
    int notifications = 0;
};

TEST(OutsideApplications, IsADiskImageOrATranslocatedCopy) {
    struct Case {
        const char* path;
        bool outside;
    };
    // The cases fix two rules, both sensitive to case. The path must begin with "/Volumes/", final
    // slash included, so "/Volumes" alone and "/Users/me/Volumes/..." do not count. Otherwise
    // "AppTranslocation" must be a complete folder name, at whatever depth, so "AppTranslocationY"
    // does not count.
    for (Case c : {Case{"/Volumes/Halvorine Helper/HalvorineHelper.app", true},
                   Case{"/Volumes/", true},
                   Case{"/private/var/folders/xy/T/AppTranslocation/9F2C/d/HalvorineHelper.app", true},
                   Case{"/Users/me/AppTranslocation/HalvorineHelper.app", true},
                   Case{"/Applications/HalvorineHelper.app", false},
                   Case{"/Users/me/Downloads/HalvorineHelper.app", false},
                   Case{"/volumes/x/HalvorineHelper.app", false},
                   Case{"/Volumes", false},
                   Case{"Volumes/x/HalvorineHelper.app", false},
                   Case{"/Users/me/Volumes/HalvorineHelper.app", false},
                   Case{"/x/apptranslocation/HalvorineHelper.app", false},
                   Case{"/x/AppTranslocationY/HalvorineHelper.app", false}}) {
        EXPECT_EQ(detectOutsideApplications(c.path), c.outside) << c.path;
    }
}

TEST_F(Model, ConstructionReadsTheStatusAndFindsTheMainApplicationByItsFirstIdentifier) {
    // The second identifier sits in the folder searched first and the first identifier in the
    // other folder. Finding Kestrova.app therefore shows that the order of identifiers outranks
    // the order of folders.
    writeBundle(dir / "Applications" / "Quenta.app", "lab.orvik.halvorine-quenta");
    writeBundle(dir / "home-Applications" / "Kestrova.app", "lab.orvik.Kestrova");
    agent->status = agent_status::requiresApproval;
    auto model = make();
    EXPECT_EQ(model->status(), agent_status::requiresApproval);
    EXPECT_EQ(model->halvorineURL(), dir / "home-Applications" / "Kestrova.app");
    // A single lookup: once the first identifier is found, the second is not tried.
    EXPECT_EQ(lookups, std::vector<std::string>{"lab.orvik.Kestrova"});
    EXPECT_FALSE(model->summary());
    EXPECT_FALSE(model->lastError());
    EXPECT_FALSE(model->isOutsideApplications());
}

TEST_F(Model, TheStoreEditionIsFoundWhenTheFirstIsMissingAndNothingElseIs) {
    // This identifier differs from the first one looked up only in its small k, so the test also
    // shows that identifiers are compared with regard to case.
    writeBundle(dir / "Applications" / "Other.app", "lab.orvik.kestrova");
    writeBundle(dir / "Applications" / "Quenta.app", "lab.orvik.halvorine-quenta");
    EXPECT_EQ(make()->halvorineURL(), dir / "Applications" / "Quenta.app");
    EXPECT_EQ(lookups, (std::vector<std::string>{"lab.orvik.Kestrova", "lab.orvik.halvorine-quenta"}));

    std::filesystem::remove_all(dir / "Applications" / "Quenta.app");
    // A new model is needed because the application is looked up during construction; the earlier
    // one would not notice the removal.
    auto model = make();
    EXPECT_FALSE(model->halvorineURL());
    // With no application found, the call must do nothing, not pass an empty path on to
    // openApplication.
    model->openMainApplication();
    EXPECT_TRUE(opened.empty());
}

TEST_F(Model, OpeningTheMainApplicationOpensTheOneFound) {
    writeBundle(dir / "Applications" / "Kestrova.app", "lab.orvik.Kestrova");
    make()->openMainApplication();
    EXPECT_EQ(opened, std::vector<std::filesystem::path>{dir / "Applications" / "Kestrova.app"});
}

struct FirstLaunchCase {
    const char* name;
    const char* bundlePath;
    bool keyAlreadySet;
    int status;
    std::optional<std::string> registerFailure;
    // Expected:
    size_t registrations;
    bool keySet;
    int statusAfter;
    std::optional<std::string> lastError;
};

void PrintTo(const FirstLaunchCase& c, std::ostream* os) { *os << c.name; }

class FirstLaunch : public Model, public ::testing::WithParamInterface<FirstLaunchCase> {};

// Runs the same launch twice over one defaults file. The first pass checks the registration count,
// the saved key, the status and the error; the second checks that the saved key alone holds back
// another attempt. For example, "registrationFails" registers once, stays at status 0 and keeps
// the key, so its second launch registers zero times.
TEST_P(FirstLaunch, TurnsTheAgentOnAtMostOnceAndOnlyFromAProperLocation) {
    const FirstLaunchCase& c = GetParam();
    if (c.keyAlreadySet) UserDefaults(defaultsFile()).setBool(true, didTurnOnAtFirstLaunchKey);
    agent->status = c.status;
    agent->registerFailure = c.registerFailure;
    // Recorded before the attempt, so that even a registration that never returns is not retried.
    agent->beforeRegistering = [this] { EXPECT_TRUE(turnedOnAtFirstLaunch()); };
    auto model = make(c.bundlePath);
    model->turnOnAtFirstLaunch();
    EXPECT_EQ(registrations(), c.registrations);
    EXPECT_EQ(turnedOnAtFirstLaunch(), c.keySet);
    EXPECT_EQ(model->status(), c.statusAfter);
    EXPECT_EQ(model->lastError(), c.lastError);
    // A launch from outside the proper place must leave no trace, not even a file with the key set
    // to false, so that a later launch from the right place still counts as the first.
    if (!c.keySet) {
        EXPECT_FALSE(std::filesystem::exists(defaultsFile()));
    }

    // A second launch never registers by itself, whatever happened the first time.
    agent->calls.clear();
    make(c.bundlePath)->turnOnAtFirstLaunch();
    // The disk image and translocated cases saved no key, so the rule about a second launch does
    // not bind them.
    if (c.keySet) {
        EXPECT_EQ(registrations(), 0u);
    }
}

const char* const properPath = "/Applications/HalvorineHelper.app";

// An agent that is already on (status 1) is not registered again, yet the key is still saved.
// Statuses 2 and 3 do not hold the attempt back: both register once and end at 1.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstLaunch,
    ::testing::Values(
        FirstLaunchCase{"fromProperLocation", properPath, false, 0, {}, 1, true, 1, {}},
        FirstLaunchCase{"fromDiskImage", "/Volumes/Halvorine/HalvorineHelper.app", false, 0, {}, 0, false, 0, {}},
        FirstLaunchCase{"fromTranslocatedCopy", "/private/var/folders/ab/AppTranslocation/1A/d/HalvorineHelper.app",
                        false, 0, {}, 0, false, 0, {}},
        FirstLaunchCase{"agentAlreadyOn", properPath, false, 1, {}, 0, true, 1, {}},
        FirstLaunchCase{"notFoundStillTries", properPath, false, 3, {}, 1, true, 1, {}},
        FirstLaunchCase{"waitingForApprovalStillTries", properPath, false, 2, {}, 1, true, 1, {}},
        FirstLaunchCase{"registrationFails", properPath, false, 0, "Operation not permitted", 1, true, 0,
                        "Operation not permitted"},
        FirstLaunchCase{"laterLaunchWhileOff", properPath, true, 0, {}, 0, true, 0, {}}),
    [](const auto& info) { return info.param.name; });

// The defaults cannot be written (their folder's place is taken by a file): the turn-on is still
// attempted, and the error line says the mark was not saved, beside any registration failure.
struct UnsavedDefaultsCase {
    const char* name;
    int status;
    std::optional<std::string> registerFailure;
    size_t registrations;
    int statusAfter;
};

void PrintTo(const UnsavedDefaultsCase& c, std::ostream* os) { *os << c.name; }

class UnsavedDefaults : public Model, public ::testing::WithParamInterface<UnsavedDefaultsCase> {};

TEST_P(UnsavedDefaults, SaySoInTheErrorLineAndStillTurnOn) {
    const UnsavedDefaultsCase& c = GetParam();
    // Puts a plain file where the defaults folder should be, so creating the plist inside it fails
    // even for a user whom permission bits would not stop.
    testing::writeFile(defaultsFile().parent_path(), "a file where the folder belongs");
    agent->status = c.status;
    agent->registerFailure = c.registerFailure;
    auto model = make();
    model->turnOnAtFirstLaunch();
    EXPECT_EQ(registrations(), c.registrations);
    EXPECT_EQ(model->status(), c.statusAfter);
    EXPECT_FALSE(turnedOnAtFirstLaunch());
    ASSERT_TRUE(model->lastError());
    const std::string& error = *model->lastError();
    EXPECT_NE(error.find(defaultsFile().string()), std::string::npos) << error;
    EXPECT_NE(error.find("could not save"), std::string::npos) << error;
    if (c.registerFailure) {
        EXPECT_NE(error.find(*c.registerFailure), std::string::npos) << error;
    }
    // When both steps fail, the registration error comes first and the defaults message follows on
    // its own line. If only the saving fails, the message stands alone, with no leading line
    // break.
    EXPECT_EQ(error, c.registerFailure ? *c.registerFailure + "\n" + defaultsNotSavedMessage(defaultsFile())
                                       : defaultsNotSavedMessage(defaultsFile()));

    // Nothing was saved, so the next launch tries again; it says so again too.
    agent->calls.clear();
    // The first launch may have changed the script: "registrationSucceeds" moves it from 0 to 1,
    // and a second launch that starts at 1 would register zero times instead of the expected one.
    agent->status = c.status;
    auto next = make();
    next->turnOnAtFirstLaunch();
    EXPECT_EQ(registrations(), c.registrations);
    EXPECT_TRUE(next->lastError());
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnsavedDefaults,
    ::testing::Values(UnsavedDefaultsCase{"registrationSucceeds", 0, {}, 1, 1},
                      UnsavedDefaultsCase{"registrationFails", 0, "Failed to enable unit: Access denied", 1, 0},
                      UnsavedDefaultsCase{"agentAlreadyOn", 1, {}, 0, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(Model, EveryPublishedAssignmentNotifiesAlsoOfAnEqualValue) {
    auto model = make();
    notifications = 0;
    model->refreshStatus();
    model->refreshStatus();
    // The status is the same both times, and each refresh still notifies, so observers must not
    // take a notification as proof of a change.
    EXPECT_EQ(notifications, 2);

    // Turning on: lastError cleared, then the status.
    notifications = 0;
    model->turnOn();
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(model->status(), agent_status::enabled);

    // A failure adds its error between the two.
    agent->unregisterFailure = "Could not stop the agent.";
    notifications = 0;
    model->turnOff();
    EXPECT_EQ(notifications, 3);
    EXPECT_EQ(model->lastError(), "Could not stop the agent.");
    EXPECT_EQ(model->status(), agent_status::enabled);
    // The last call to the agent is a status read, so the model shows what the agent reports after
    // the failure and does not assume that turning off worked.
    EXPECT_EQ(agent->calls.back(), "status");
}

TEST_F(Model, AFailedTurnOnShowsUntilTheNextTurnOnOrOffButNotPastARefresh) {
    agent->registerFailure = "The agent's unit files could not be written.";
    auto model = make();
    model->turnOn();
    EXPECT_EQ(model->lastError(), "The agent's unit files could not be written.");
    EXPECT_EQ(model->status(), agent_status::notRegistered);
    model->refreshStatus();
    EXPECT_EQ(model->lastError(), "The agent's unit files could not be written.");

    // Changed directly in the script, as if the agent had been turned on elsewhere. The turn-off
    // then succeeds, which clears the old error and brings the status back to notRegistered.
    agent->status = agent_status::enabled;
    model->turnOff();
    EXPECT_FALSE(model->lastError());
    EXPECT_EQ(model->status(), agent_status::notRegistered);
}

TEST_F(Model, RefreshStatusPicksUpAChangeMadeElsewhere) {
    auto model = make();
    EXPECT_EQ(model->status(), agent_status::notRegistered);
    agent->status = agent_status::enabled;
    // The model hands out its stored copy, so the outside change stays unseen until refreshStatus
    // asks the agent again.
    EXPECT_EQ(model->status(), agent_status::notRegistered);
    model->refreshStatus();
    EXPECT_EQ(model->status(), agent_status::enabled);
}

TEST_F(Model, TheSummaryIsReadInTheBackgroundAndPublishedOnTheMainThreadOnce) {
    std::mutex gate;
    // Held from before the read starts, so the reader blocks at its first line and the test
    // decides when the result can exist.
    std::unique_lock held(gate);
    std::thread::id readerThread;
    readMacState = [&] {
        std::lock_guard wait(gate);
        readerThread = std::this_thread::get_id();
        HelperMacState state;
        state.fileVault = true;
        return state;
    };
    auto model = make();
    std::thread::id published;
    // Takes the place of the counting observer from make and notes the thread on which the summary
    // is announced.
    model->setObserver([&] { published = std::this_thread::get_id(); });

    auto start = std::chrono::steady_clock::now();
    model->refreshSummary();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms) << "the caller waited for the read";
    // The reader is still stuck at the gate, so no task may arrive in these 200 ms and the summary
    // must remain empty.
    EXPECT_FALSE(mainThread.runNext(200ms));
    EXPECT_FALSE(model->summary());

    held.unlock();
    ASSERT_TRUE(mainThread.runNext(10s));
    // The reader sets readerThread before its result is posted, and the queue's mutex orders that
    // write before this read.
    EXPECT_NE(readerThread, std::this_thread::get_id());
    EXPECT_EQ(published, std::this_thread::get_id());
    // The count of 2 comes from twoNeighbours. The FileVault part appears because the reader set
    // that field; with a default state it is left out, as the next test shows.
    EXPECT_EQ(model->summary(), "Now: FileVault on \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 2");
    EXPECT_EQ(neighbourReads, 1);
    // One refresh posts one task, so a second wait must run out.
    EXPECT_FALSE(mainThread.runNext(300ms));
}

TEST_F(Model, NoNeighboursCountNoAddresses) {
    neighbours.clear();
    auto model = make();
    model->refreshSummary();
    ASSERT_TRUE(mainThread.runNext(10s));
    EXPECT_EQ(model->summary(), "Now: apps open to the network: 0 \u00B7 MAC addresses: 0");
}

TEST_F(Model, TheReadKeepsTheModelAliveUntilItsResultIsDelivered) {
    auto model = make();
    std::weak_ptr<HelperModel> watch = model;
    model->refreshSummary();
    model.reset();
    // The test has dropped its own pointer, so what keeps the model alive here is the read or the
    // task it posted.
    EXPECT_FALSE(watch.expired());
    ASSERT_TRUE(mainThread.runNext(10s));
    // The read's own thread lets go of it as it ends.
    for (auto until = std::chrono::steady_clock::now() + 5s; !watch.expired() && std::chrono::steady_clock::now() < until;) {
        // The end of that thread gives no signal to wait for, so the test polls; the five second
        // limit turns a model that is never released into a failed check, not a hang.
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace halvorine
