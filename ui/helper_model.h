#pragma once

#include "model/helper_records.h"
#include "platform/agent_service.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

inline constexpr const char* didTurnOnAtFirstLaunchKey = "didTurnOnAtFirstLaunch";

// What the model reaches outside itself. The real one uses the platform; tests substitute parts.
struct HelperModelEnvironment {
    using Task = std::function<void()>;

    std::unique_ptr<AgentService> agent;
    std::filesystem::path bundlePath;
    std::function<std::optional<std::filesystem::path>(const std::string& bundleIdentifier)> applicationWithBundleIdentifier;
    std::function<void(const std::filesystem::path& application)> openApplication;
    std::function<bool(const std::string& key)> boolForKey;
    // False when the value could not be saved.
    std::function<bool(bool value, const std::string& key)> setBool;
    // Where the defaults live, named to the user when they cannot be saved.
    std::filesystem::path defaultsFile;
    std::function<HelperMacState()> readMacState;
    std::function<std::vector<HelperNeighbor>()> readNeighbors;
    // Runs a task on the main thread later; callable from any thread.
    std::function<void(Task)> runOnMainThread;

    // The platform's services; main-thread work goes through `runOnMainThread`.
    static HelperModelEnvironment real(std::function<void(Task)> runOnMainThread);
};

// What the window shows and the operations behind its buttons. Lives on the main thread; the
// one piece of work elsewhere is the launch-time read of `refreshSummary`.
class HelperModel : public std::enable_shared_from_this<HelperModel> {
public:
    static std::shared_ptr<HelperModel> create(HelperModelEnvironment environment);

    HelperModel(const HelperModel&) = delete;
    HelperModel& operator=(const HelperModel&) = delete;

    // Called on every assignment of a published field, also of an equal value.
    void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }

    // Published.
    int status() const { return status_; }
    const std::optional<std::string>& summary() const { return summary_; }
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Fixed at construction.
    bool isOutsideApplications() const { return isOutsideApplications_; }
    const std::optional<std::filesystem::path>& halvorineURL() const { return halvorineURL_; }

    void refreshStatus();
    void turnOn();
    void turnOff();
    void turnOnAtFirstLaunch();
    // Starts the launch-time read in the background and returns at once.
    void refreshSummary();
    void openMainApplication();

private:
    explicit HelperModel(HelperModelEnvironment environment);

    enum class Registration { registerAgent, unregisterAgent };
    void changeRegistration(Registration action);
    void publishStatus(int status);
    void publishSummary(std::optional<std::string> summary);
    void publishLastError(std::optional<std::string> error);
    void published() const;

    HelperModelEnvironment environment_;
    int status_ = 0;
    std::optional<std::string> summary_;
    std::optional<std::string> lastError_;
    bool isOutsideApplications_ = false;
    std::optional<std::filesystem::path> halvorineURL_;
    std::function<void()> observer_;
};

// A bundle on a mounted volume or in a translocated copy must be moved before it is turned on.
bool detectOutsideApplications(const std::string& bundlePath);

// What the window says when the first-launch mark could not be saved in `defaultsFile`.
std::string defaultsNotSavedMessage(const std::filesystem::path& defaultsFile);

// The main application, looked up by its identifiers in order.
std::optional<std::filesystem::path> findMainApplication(
    const std::function<std::optional<std::filesystem::path>(const std::string&)>& applicationWithBundleIdentifier);

}  // namespace halvorine
