/*
 * Describes the running system as one line of text and finds the program path behind a process
 * identifier. The version text comes from a property list below "/" when that yields both a
 * version and a build; otherwise it is built from the kernel release and the name in
 * /etc/os-release. The path lookup is independent of this and reports through a caller's buffer,
 * with 0 as its one failure value.
 */
#include "platform/system_info.h"

#include "platform/property_list.h"
#include "platform/running_program.h"
#include "text/text.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>

namespace halvorine {

std::string formatOperatingSystemVersion(const std::string& kernelRelease, const std::filesystem::path& osRelease) {
    std::string text = "Linux " + kernelRelease;
    std::ifstream file(osRelease);
    std::string line;
    // A file that cannot be opened ends the loop at once, leaving just the kernel part.
    while (std::getline(file, line)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string value = line.substr(12);
        // The size test keeps a lone quote from counting as both opening and closing one; with it,
        // `"Name 1"` becomes `Name 1`, and unmatched quotes stay.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (!value.empty()) text += " (" + value + ")";
        break;
    }
    // Both parts are the machine's text, not ours; a stray byte must not cost the whole reply.
    return utf8Repaired(text);
}

bool isMac(const std::filesystem::path& root) {
    // With the error code overload, a path that cannot be examined gives false instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(root / macSystemVersionFile, error);
}

std::optional<std::string> macOperatingSystemVersion(const std::filesystem::path& systemVersionFile) {
    PropertyList file = readPropertyListFile(systemVersionFile);
    if (!plistIsDictionary(file.get())) return std::nullopt;
    std::optional<std::string> version = plistString(plistDictValue(file.get(), "ProductVersion"));
    std::optional<std::string> build = plistString(plistDictValue(file.get(), "ProductBuildVersion"));
    // Half an answer counts as none, so the caller falls back to the kernel's text.
    if (!version || !build) return std::nullopt;
    return utf8Repaired("Version " + *version + " (Build " + *build + ")");
}

std::string operatingSystemVersionString() {
    if (std::optional<std::string> mac = macOperatingSystemVersion(std::filesystem::path("/") / macSystemVersionFile)) {
        return *mac;
    }
    struct utsname names {};
    std::string release = ::uname(&names) == 0 ? names.release : "";
    return formatOperatingSystemVersion(release, "/etc/os-release");
}

int procPidPath(long long pid, char* buffer, size_t size) {
    // The range is checked before the cast narrows the identifier, and a zero size has no room
    // even for the terminator.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max() || size == 0) return 0;
    std::optional<RunningProgram> program = runningProgramOf(static_cast<pid_t>(pid));
    if (!program) return 0;
    std::string_view path = program->path;
    // A path that fills the whole buffer may have been cut; the platform call fails then too.
    if (path.size() >= size) return 0;
    // The kernel marks a program whose file was removed; the path itself has no such mark.
    constexpr std::string_view deletedMark = " (deleted)";
    // The link count tells a removed file from one whose real name ends in the mark; without file
    // details the mark stays.
    if (path.ends_with(deletedMark) && program->file && program->file->links == 0) path.remove_suffix(deletedMark.size());
    std::memcpy(buffer, path.data(), path.size());
    // In bounds because the path is shorter than `size`; the returned length leaves this
    // terminator out.
    buffer[path.size()] = '\0';
    return static_cast<int>(path.size());
}

}  // namespace halvorine
