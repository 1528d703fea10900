/*
 * Holds what the window shows and turns button presses and the first launch into calls on the
 * agent service, the user defaults and the workspace, all reached through the environment. A
 * change to a published field goes through a publish method that assigns it and then calls the
 * observer, so an observer that reads the model back sees the new value. After a registration the
 * status is read again from the service, not assumed from the action. The summary is read on a
 * detached thread and handed back to the main thread as a task.
 */
#include "ui/helper_model.h"

#include "platform/bundle.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"
#include "readers/system_reader.h"
#include "ui/status_summary.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace halvorine {
namespace {

// Order is preference: the lookup stops at the first identifier that resolves, so with both
// installed the first one is opened.
constexpr const char* mainApplicationIdentifiers[] = {"lab.orvik.Kestrova", "lab.orvik.halvorine-quenta"};

// The launch-time read is background work: it yields to whatever the user does meanwhile.
void lowerThisThreadsPriority() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

bool detectOutsideApplications(const std::string& bundlePath) { return isOutsideApplications(bundlePath); }

std::string defaultsNotSavedMessage(const std::filesystem::path& defaultsFile) {
    return "Halvorine Helper could not save its settings in " + defaultsFile.string() +
           ", so it will try to turn itself on again at its next launch.";
}

std::optional<std::filesystem::path> findMainApplication(
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& applicationWithBundleIdentifier) {
    for (const char* identifier : mainApplicationIdentifiers) {
        if (auto url = applicationWithBundleIdentifier(identifier)) return url;
    }
    return std::nullopt;
}

HelperModelEnvironment HelperModelEnvironment::real(std::function<void(Task)> runOnMainThread) {
    HelperModelEnvironment environment;
    environment.agent = agentServiceWithPlistName(agentPlistName);
    environment.bundlePath = mainBundlePath();
    environment.applicationWithBundleIdentifier = [](const std::string& identifier) {
        return Workspace::shared().urlForApplicationWithBundleIdentifier(identifier);
    };
    environment.openApplication = [](const std::filesystem::path& application) {
        Workspace::shared().openApplication(application);
    };
    environment.boolForKey = [](const std::string& key) { return UserDefaults::standard().boolForKey(key); };
    environment.setBool = [](bool value, const std::string& key) { return UserDefaults::standard().setBool(value, key); };
    environment.defaultsFile = UserDefaults::standard().file();
    // Both lambdas share this one reader. The shared pointer in their copies keeps it alive for
    // the background thread, even once the environment is gone.
    auto reader = std::make_shared<const SystemReader>();
    environment.readMacState = [reader] { return reader->readMacState(); };
    environment.readNeighbors = [reader] { return reader->readNeighbors(); };
    environment.runOnMainThread = std::move(runOnMainThread);
    return environment;
}

// std::make_shared cannot reach the private constructor, hence the plain new. Being owned by a
// shared_ptr is what lets refreshSummary call shared_from_this.
std::shared_ptr<HelperModel> HelperModel::create(HelperModelEnvironment environment) {
    return std::shared_ptr<HelperModel>(new HelperModel(std::move(environment)));
}

HelperModel::HelperModel(HelperModelEnvironment environment) : environment_(std::move(environment)) {
    // From here on everything is read from environment_, as the parameter has been moved from. No
    // observer is set yet, so the status is stored without a callback.
    isOutsideApplications_ = detectOutsideApplications(environment_.bundlePath.string());
    halvorineURL_ = findMainApplication(environment_.applicationWithBundleIdentifier);
    publishStatus(environment_.agent->status());
}

void HelperModel::refreshStatus() { publishStatus(environment_.agent->status()); }

void HelperModel::turnOn() { changeRegistration(Registration::registerAgent); }

void HelperModel::turnOff() { changeRegistration(Registration::unregisterAgent); }

void HelperModel::changeRegistration(Registration action) {
    // An old error must not stand beside a new result, so it goes first. The observer thus runs
    // twice on success and three times on failure.
    publishLastError(std::nullopt);
    OperationResult result = action == Registration::registerAgent ? environment_.agent->registerService()
                                                                   : environment_.agent->unregisterService();
    if (!result.succeeded()) publishLastError(result.localizedDescription());
    publishStatus(environment_.agent->status());
}

void HelperModel::turnOnAtFirstLaunch() {
    // Leaves before the mark is written, so a copy opened from a disk image still gets its
    // automatic turn-on once it has been moved.
    if (isOutsideApplications_) return;
    if (environment_.boolForKey(didTurnOnAtFirstLaunchKey)) return;
    // Recorded first, so a failed attempt is never repeated on a later launch.
    bool saved = environment_.setBool(true, didTurnOnAtFirstLaunchKey);
    if (status_ != agent_status::enabled) turnOn();
    // Unsaved, the attempt comes back at every launch; that must not happen silently. Said after
    // the turn-on, which clears the error line, and beside whatever it reported.
    if (!saved) {
        std::string message = defaultsNotSavedMessage(environment_.defaultsFile);
        publishLastError(lastError_ ? *lastError_ + "\n" + message : message);
    }
}

void HelperModel::refreshSummary() {
    // The thread gets its own copies of the functions and a shared pointer to the model, so it
    // reads no member of the model and the model outlives the read.
    auto read = [model = shared_from_this(), readMacState = environment_.readMacState,
                 readNeighbors = environment_.readNeighbors, runOnMainThread = environment_.runOnMainThread] {
        // Comes first so that both reads run at the lower priority. Linux takes a thread id here
        // and changes that thread alone.
        lowerThisThreadsPriority();
        HelperMacState state = readMacState();
        std::string line = buildSummary(state, readNeighbors().size());
        // publishSummary writes a field and calls the observer, which belongs to the main thread.
        // The lambda is mutable so that the line can be moved out of it.
        runOnMainThread([model, line = std::move(line)]() mutable { model->publishSummary(std::move(line)); });
    };
    // Without a thread to spare the summary simply stays absent, as when the read never ends.
    try {
        std::thread(std::move(read)).detach();
    } catch (const std::system_error&) {
    }
}

void HelperModel::openMainApplication() {
    if (!halvorineURL_) return;
    environment_.openApplication(*halvorineURL_);
}

void HelperModel::publishStatus(int status) {
    status_ = status;
    published();
}

void HelperModel::publishSummary(std::optional<std::string> summary) {
    summary_ = std::move(summary);
    published();
}

void HelperModel::publishLastError(std::optional<std::string> error) {
    lastError_ = std::move(error);
    published();
}

void HelperModel::published() const {
    if (observer_) observer_();
}

}  // namespace halvorine
