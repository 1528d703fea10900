/*
 * Runs a tool as a one-off launchd job and hands back what it printed, using a definition file
 * that launchd reads and an output file that receives the text. runAsLaunchdJob writes the
 * definition, bootstraps it, then polls launchctl print until jobHasExited recognises the end or
 * the deadline passes. The order matters: the definition must exist before the bootstrap, and the
 * output must be read before the job's files are removed. A fresh label from makeJobLabel names
 * both files and the service, which keeps concurrent runs apart.
 */
#include "exec/launchd_job.h"

#include "exec/run_process.h"
#include "platform/file_reading.h"
#include "platform/launchd.h"
#include "platform/property_list.h"
#include "platform/temporary_directory.h"
#include "text/text.h"

#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <thread>

namespace halvorine {

namespace {

constexpr const char* labelPrefix = "lab.orvik.halvorine.helper.run.";

PropertyList jobDefinition(const std::string& label, const std::string& path, const std::vector<std::string>& arguments,
                           const std::filesystem::path& outputFile) {
    PropertyList definition(plist_new_dict());
    plist_dict_set_item(definition.get(), "Label", plist_new_string(label.c_str()));
    // Nodes put into a dictionary or array belong to it from then on, so only the root needs an
    // owner and the inner nodes must not be freed separately.
    plist_t programArguments = plist_new_array();
    // There is no separate Program key, so launchd takes the program to run from this first
    // element.
    plist_array_append_item(programArguments, plist_new_string(path.c_str()));
    for (const std::string& argument : arguments) plist_array_append_item(programArguments, plist_new_string(argument.c_str()));
    plist_dict_set_item(definition.get(), "ProgramArguments", programArguments);
    plist_dict_set_item(definition.get(), "RunAtLoad", plist_new_bool(1));
    // The job must stay down after it ends, since a restart would show it as running again while
    // its exit is being polled for.
    plist_dict_set_item(definition.get(), "KeepAlive", plist_new_bool(0));
    // launchd, not this process, starts the tool, so there is no pipe to read and the output has
    // to pass through a file.
    plist_dict_set_item(definition.get(), "StandardOutPath", plist_new_string(outputFile.c_str()));
    plist_dict_set_item(definition.get(), "StandardErrorPath", plist_new_string("/dev/null"));
    plist_t environment = plist_new_dict();
    plist_dict_set_item(environment, "LANG", plist_new_string("C"));
    plist_dict_set_item(environment, "LC_ALL", plist_new_string("C"));
    plist_dict_set_item(definition.get(), "EnvironmentVariables", environment);
    return definition;
}

}  // namespace

// The exit deadline and poll interval keep the defaults declared in the struct.
LaunchdJobSettings defaultLaunchdJobSettings() { return LaunchdJobSettings{launchctlPath(), std::nullopt}; }

std::string makeJobLabel() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    // A UUID in text form has 36 characters, and the terminating null makes 37.
    char text[37];
    uuid_unparse_upper(uuid, text);
    std::string label = labelPrefix;
    // The first eight characters come before the first hyphen, so only hexadecimal digits are
    // taken: "1B4E28BA-..." adds "1b4e28ba".
    for (int i = 0; i < 8; ++i) label += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return label;
}

std::optional<std::string> runAsLaunchdJob(const std::string& path, const std::vector<std::string>& arguments) {
    return runAsLaunchdJob(path, arguments, defaultLaunchdJobSettings());
}

std::optional<std::string> runAsLaunchdJob(const std::string& path, const std::vector<std::string>& arguments,
                                           const LaunchdJobSettings& settings) {
    if (!isExecutableFile(path)) return std::nullopt;

    std::string label = makeJobLabel();
    std::optional<std::filesystem::path> directory =
        settings.temporaryDirectory ? settings.temporaryDirectory : privateTemporaryDirectory();
    // Without a safe directory the definition cannot be written, and there is nothing to remove.
    if (!directory) return std::nullopt;
    std::filesystem::path definitionFile = *directory / (label + ".plist");
    std::filesystem::path outputFile = *directory / (label + ".out");
    auto removeJobFiles = [&] {
        ::unlink(definitionFile.c_str());
        ::unlink(outputFile.c_str());
    };

    // The definition names the output file, so that path is fixed before anything is written. On
    // failure, unlinking a file that was never created does no harm.
    if (!writePropertyListAtomically(jobDefinition(label, path, arguments, outputFile).get(), definitionFile)) {
        removeJobFiles();
        return std::nullopt;
    }

    std::string domainTarget = "gui/" + std::to_string(::getuid());
    std::string serviceTarget = domainTarget + "/" + label;
    // The job's own environment stays the definition's.
    std::vector<std::string> environment = launchctlEnvironment();
    auto launchctl = [&settings, &environment](const std::vector<std::string>& commandArguments) {
        // Each launchctl call has its own default ProcessLimits, separate from the job's exit
        // deadline.
        return runProcess(settings.launchctlPath, commandArguments, ProcessLimits{}, environment);
    };
    auto bootOutAndRemove = [&] {
        // The job is unloaded before its files go; the result is ignored because the files are
        // removed either way.
        launchctl({"bootout", serviceTarget});
        removeJobFiles();
    };

    // No value means launchctl did not run to its end or its output was not UTF-8; its exit status
    // plays no part.
    if (!launchctl({"bootstrap", domainTarget, definitionFile.string()})) {
        removeJobFiles();
        return std::nullopt;
    }

    auto deadline = std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(settings.exitDeadline);
    bool exited = false;
    while (std::chrono::system_clock::now() < deadline) {
        // A print that fails becomes empty text, which counts as not exited, so the loop tries
        // again until the deadline.
        if (jobHasExited(launchctl({"print", serviceTarget}).value_or(""))) {
            exited = true;
            break;
        }
        std::this_thread::sleep_for(settings.pollInterval);
    }
    if (!exited) {
        bootOutAndRemove();
        return std::nullopt;
    }

    // Must come before bootOutAndRemove, which deletes this file.
    std::optional<std::string> output = readFileBytes(outputFile);
    if (!output || !isValidUtf8(*output) || isBlank(*output)) {
        bootOutAndRemove();
        return std::nullopt;
    }
    bootOutAndRemove();
    return output;
}

// A running state outweighs any exit code in the same text. Otherwise the first "last exit code"
// line with an equals sign decides: "last exit code = 0" gives true, while "(never exited)" gives
// false because "(never" is not a number. Empty text gives false.
bool jobHasExited(std::string_view printOutput) {
    if (printOutput.find("state = running") != std::string_view::npos) return false;
    std::optional<bool> decided;
    forEachLine(printOutput, [&decided](std::string_view line) {
        // The callback cannot stop the iteration, so once a line has decided, later ones are
        // skipped here.
        if (decided || line.find("last exit code") == std::string_view::npos) return;
        size_t equals = line.find('=');
        if (equals == std::string_view::npos) return;
        std::string_view value = trimHorizontalWhitespace(line.substr(equals + 1));
        std::vector<std::string_view> pieces = splitAt(value, ' ', EmptyPieces::drop);
        std::string_view first = pieces.empty() ? std::string_view() : pieces.front();
        decided = !first.empty() && parseDecimal<int64_t>(first).has_value();
    });
    return decided.value_or(false);
}

}  // namespace halvorine
