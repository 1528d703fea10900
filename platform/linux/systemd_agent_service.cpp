#include "platform/linux/systemd_agent_service.h"

#include "platform/bundle.h"
#include "platform/child_process.h"
#include "platform/property_list.h"
#include "platform/user_folders.h"
#include "text/text.h"

#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <system_error>

extern char** environ;

namespace halvorine {

namespace {

// systemctl talks to the user manager over the session bus; a stuck manager must not hang us.
constexpr auto systemctlTimeout = std::chrono::seconds(30);

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) variables.emplace_back(*entry);
    return variables;
}

// systemctl's message as one line: its non-empty lines, trimmed and joined by spaces.
std::string oneLine(const std::string& text) {
    std::string joined;
    forEachLine(text, [&joined](std::string_view line) {
        std::string_view trimmed = trimHorizontalWhitespace(line);
        if (trimmed.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += trimmed;
    });
    return joined;
}

bool writeFileAtomically(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << text;
        if (!out.flush()) return false;
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) std::filesystem::remove(temporary, error);
    return !error;
}

}  // namespace

std::string quoteForExecStart(const std::string& word) {
    std::string quoted = "\"";
    for (char c : word) {
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += "$$"; break;
        case '\n': quoted += "\\n"; break;
        default: quoted += c;
        }
    }
    return quoted + "\"";
}

SystemdAgentService::SystemdAgentService(Settings settings) : settings_(std::move(settings)) {}

std::filesystem::path SystemdAgentService::defaultUnitDirectory() { return configurationHome() / "systemd" / "user"; }

std::string SystemdAgentService::unitBaseName() const {
    std::string name = settings_.plistName;
    const std::string suffix = ".plist";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return name;
}

std::filesystem::path SystemdAgentService::agentPlistPath() const {
    return settings_.bundle / "Contents" / "Library" / "LaunchAgents" / settings_.plistName;
}

std::optional<SystemdAgentService::Units> SystemdAgentService::makeUnits(std::string& failure) const {
    std::error_code missing;
    if (!std::filesystem::exists(agentPlistPath(), missing)) {
        failure = "The agent property list " + settings_.plistName + " is missing from the bundle.";
        return std::nullopt;
    }
    PropertyList root = readPropertyListFile(agentPlistPath());
    plist_t arguments = plistDictValue(root.get(), "ProgramArguments");
    plist_t services = plistDictValue(root.get(), "MachServices");
    if (!plistIsArray(arguments) || plist_array_get_size(arguments) == 0 || !plistIsDictionary(services)) {
        failure = "The agent property list " + settings_.plistName + " is not valid.";
        return std::nullopt;
    }

    std::string execStart;
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
        std::optional<std::string> argument = plistString(plist_array_get_item(arguments, i));
        if (!argument) {
            failure = "The agent property list " + settings_.plistName + " is not valid.";
            return std::nullopt;
        }
        // The program is named relative to the bundle, as launchd resolves BundleProgram.
        if (i == 0 && !argument->empty() && argument->front() != '/') *argument = (settings_.bundle / *argument).string();
        if (i > 0) execStart += ' ';
        execStart += quoteForExecStart(*argument);
    }

    Units units;
    units.socket = "[Unit]\nDescription=Halvorine Helper agent connections\n\n[Socket]\n";
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(services, &iterator);
    for (;;) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(services, iterator, &key, &value);
        if (key == nullptr) break;
        std::string name(key);
        std::free(key);
        if (name.empty() || name.find_first_of("/%\n") != std::string::npos) {
            std::free(iterator);
            failure = "The agent property list " + settings_.plistName + " names an unusable service.";
            return std::nullopt;
        }
        units.socket += "ListenStream=%t/" + name + "\n";
    }
    std::free(iterator);
    units.socket += "SocketMode=0600\nDirectoryMode=0700\n\n[Install]\nWantedBy=sockets.target\n";
    units.service = "[Unit]\nDescription=Halvorine Helper agent\n\n[Service]\nExecStart=" + execStart + "\n";
    return units;
}

int SystemdAgentService::status() {
    struct stat info {};
    if (::stat(agentPlistPath().c_str(), &info) != 0) return agent_status::notFound;
    std::filesystem::path wanted = settings_.unitDirectory / "sockets.target.wants" / (unitBaseName() + ".socket");
    return ::lstat(wanted.c_str(), &info) == 0 ? agent_status::enabled : agent_status::notRegistered;
}

OperationResult SystemdAgentService::registerService() {
    std::string failure;
    std::optional<Units> units = makeUnits(failure);
    if (!units) return OperationResult::failure(failure);
    std::error_code error;
    std::filesystem::create_directories(settings_.unitDirectory, error);
    if (error) return OperationResult::failure(error.message());
    std::string base = unitBaseName();
    if (!writeFileAtomically(settings_.unitDirectory / (base + ".socket"), units->socket) ||
        !writeFileAtomically(settings_.unitDirectory / (base + ".service"), units->service)) {
        return OperationResult::failure("The agent's unit files could not be written to " +
                                        settings_.unitDirectory.string() + ".");
    }
    OperationResult reloaded = systemctl({"--user", "daemon-reload"});
    if (!reloaded.succeeded()) return reloaded;
    return systemctl({"--user", "enable", "--now", base + ".socket"});
}

OperationResult SystemdAgentService::unregisterService() {
    std::string base = unitBaseName();
    OperationResult disabled = systemctl({"--user", "disable", "--now", base + ".socket"});
    if (!disabled.succeeded()) return disabled;
    OperationResult stopped = systemctl({"--user", "stop", base + ".service"});
    std::error_code ignored;
    std::filesystem::remove(settings_.unitDirectory / (base + ".socket"), ignored);
    std::filesystem::remove(settings_.unitDirectory / (base + ".service"), ignored);
    if (!stopped.succeeded()) return stopped;
    return systemctl({"--user", "daemon-reload"});
}

OperationResult SystemdAgentService::systemctl(const std::vector<std::string>& arguments) const {
    std::string output;
    ChildResult run = runChildToEnd({settings_.systemctlPath, arguments, currentEnvironment(), ChildCommand::ErrorOutput::intoOutput},
                                    systemctlTimeout, [&output](const char* data, size_t size) { output.append(data, size); });
    if (run.outcome == ChildResult::Outcome::notStarted) return OperationResult::failure("systemctl could not be started.");
    if (run.outcome == ChildResult::Outcome::timedOut) return OperationResult::failure("systemctl did not answer in time.");
    int status = run.waitStatus;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return OperationResult::success();
    std::string message = utf8Repaired(oneLine(output));
    if (WIFSIGNALED(status)) {
        // Whatever it said before, a killed systemctl is reported as killed.
        const char* name = ::sigabbrev_np(WTERMSIG(status));
        std::string killed = "systemctl was killed by signal " + std::to_string(WTERMSIG(status)) +
                             (name != nullptr ? " (SIG" + std::string(name) + ")" : std::string());
        return OperationResult::failure(message.empty() ? killed + "." : killed + ": " + message);
    }
    if (!message.empty()) return OperationResult::failure(message);
    return OperationResult::failure("systemctl failed with status " + std::to_string(WEXITSTATUS(status)) + ".");
}

std::unique_ptr<AgentService> systemdAgentServiceForBundle(const std::filesystem::path& bundle, const std::string& plistName) {
    return std::make_unique<SystemdAgentService>(
        SystemdAgentService::Settings{bundle, plistName, SystemdAgentService::defaultUnitDirectory(), "/usr/bin/systemctl"});
}

std::unique_ptr<AgentService> agentServiceWithPlistName(const std::string& plistName) {
    return systemdAgentServiceForBundle(mainBundlePath(), plistName);
}

void openSystemSettingsLoginItems() {
    // Linux desktops have no Login Items page; there is nothing to open.
}

}  // namespace halvorine
