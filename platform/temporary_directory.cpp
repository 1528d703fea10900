/*
 * Picks a directory only the user can enter, trying an environment candidate first and a per-user
 * path under /tmp second, and can instead explain why neither will do. The choosing path and the
 * explaining path apply the same tests in the same order, so a new rule has to go into both or
 * their answers will disagree. Both may create the fallback, but only once the candidate has
 * failed. The entry points that read the environment also share a process-wide flag recording that
 * creation; the ones taking explicit paths leave it alone.
 */
#include "platform/temporary_directory.h"

#include "text/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace halvorine {

namespace {

// What keeps `path` from being a private directory of `user`; nothing when it is one.
std::optional<std::string> privacyProblem(const std::filesystem::path& path, uid_t user) {
    struct stat info {};
    // lstat describes a link itself rather than its target, so a link to a perfectly private
    // directory is still refused.
    if (::lstat(path.c_str(), &info) != 0) return std::string("cannot be used (") + std::strerror(errno) + ")";
    if (S_ISLNK(info.st_mode)) return std::string("is a symbolic link");
    if (!S_ISDIR(info.st_mode)) return std::string("is not a directory");
    if (info.st_uid != user) return "belongs to uid " + std::to_string(info.st_uid);
    // The mask takes in the set-id and sticky bits too, so 01700 fails just as 0755 does, and is
    // reported as "has mode 1700, not 0700".
    if ((info.st_mode & 07777) != 0700) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return "has mode " + std::string(mode) + ", not 0700";
    }
    return std::nullopt;
}

// The message is one line whatever the names hold.
std::string shown(std::string_view name) {
    // Repair comes first so that the searches below work on valid UTF-8. The byte loop leaves
    // multi-byte characters whole, as their bytes are all 0x80 or above.
    std::string text = utf8Repaired(name);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    // These line breaks are encoded in two or three bytes, which the loop above passes over; each
    // whole sequence becomes one question mark.
    for (const char* lineBreak : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
        for (size_t at = text.find(lineBreak); at != std::string::npos; at = text.find(lineBreak, at)) text.replace(at, std::strlen(lineBreak), "?");
    }
    return text;
}

std::filesystem::path fallbackDirectory(uid_t user) { return "/tmp/lab.orvik.halvorine.helper-" + std::to_string(user); }

}  // namespace

bool isPrivateDirectory(const std::filesystem::path& path, uid_t user) { return !privacyProblem(path, user); }

namespace {

// Set once this process has made the fallback directory, which it then owns the removal of.
std::atomic<bool> fallbackCreatedHere = false;

// Makes `path` (0700) when it is missing, noting in `created` that this call made it; the error
// when it could not be made, else 0.
int makeDirectory(const std::filesystem::path& path, std::atomic<bool>* created) {
    // The umask can only take bits away from 0700: 0022 changes nothing, while 0277 leaves 0500,
    // which the later privacy check refuses.
    if (::mkdir(path.c_str(), 0700) == 0) {
        if (created != nullptr) created->store(true);
        return 0;
    }
    // EEXIST counts as success whatever holds the name, be it a file, a link or another user's
    // directory, so callers must still check privacy afterwards.
    return errno == EEXIST ? 0 : errno;
}

bool ensurePrivateDirectory(const std::filesystem::path& path, uid_t user, std::atomic<bool>* created) {
    return makeDirectory(path, created) == 0 && isPrivateDirectory(path, user);
}

}  // namespace

bool ensurePrivateDirectory(const std::filesystem::path& path, uid_t user) { return ensurePrivateDirectory(path, user, nullptr); }

namespace {

// Job files and job state record paths in this directory, one value a line: a path that is not
// one line can hold no job.
bool isUsableRuntimeDirectory(const char* runtimeDirectory) {
    // The null test must stay first, as the other two read the text.
    return runtimeDirectory != nullptr && runtimeDirectory[0] == '/' && isSingleLineText(runtimeDirectory);
}

std::optional<std::filesystem::path> choose(const char* runtimeDirectory, const std::filesystem::path& fallback, uid_t user,
                                            std::atomic<bool>* created) {
    if (isUsableRuntimeDirectory(runtimeDirectory) && isPrivateDirectory(runtimeDirectory, user)) {
        return std::filesystem::path(runtimeDirectory);
    }
    if (!ensurePrivateDirectory(fallback, user, created)) return std::nullopt;
    return fallback;
}

// Gives nothing exactly where choose() would give a directory. With a candidate of mode 0755 and a
// fallback owned by uid 0, the result reads "XDG_RUNTIME_DIR /run/user/1000 has mode 0755, not
// 0700, and /tmp/… belongs to uid 0".
std::optional<std::string> reason(const char* runtimeDirectory, const std::filesystem::path& fallback, uid_t user,
                                  std::atomic<bool>* created) {
    std::string runtime;
    if (runtimeDirectory == nullptr) {
        runtime = "XDG_RUNTIME_DIR is not set";
    } else if (runtimeDirectory[0] != '/') {
        runtime = "XDG_RUNTIME_DIR (\"" + shown(runtimeDirectory) + "\") is not an absolute path";
    } else if (!isUsableRuntimeDirectory(runtimeDirectory)) {
        // Null and relative values were caught above, so only the single-line test can have failed
        // here.
        runtime = "XDG_RUNTIME_DIR " + shown(runtimeDirectory) + " holds a control character or line break";
    } else if (std::optional<std::string> problem = privacyProblem(runtimeDirectory, user)) {
        runtime = "XDG_RUNTIME_DIR " + shown(runtimeDirectory) + " " + *problem;
    } else {
        return std::nullopt;
    }
    int error = makeDirectory(fallback, created);
    // A creation error is reported by itself, since checking a path that was never made would only
    // hide the cause behind a missing-file message.
    std::optional<std::string> problem = error != 0 ? std::string("cannot be created (") + std::strerror(error) + ")"
                                                    : privacyProblem(fallback, user);
    if (!problem) return std::nullopt;
    return runtime + ", and " + shown(fallback.string()) + " " + *problem;
}

std::optional<std::string> problemFromReason(std::optional<std::string> why) {
    if (!why) return std::nullopt;
    return "No private temporary directory, so tools run as launchd jobs (neighbours, listening sockets) give "
           "nothing: " + *why + ".";
}

}  // namespace

std::optional<std::filesystem::path> choosePrivateDirectory(const char* runtimeDirectory,
                                                            const std::filesystem::path& fallback, uid_t user) {
    return choose(runtimeDirectory, fallback, user, nullptr);
}

std::optional<std::string> privateDirectoryProblem(const char* runtimeDirectory, const std::filesystem::path& fallback,
                                                   uid_t user) {
    return problemFromReason(reason(runtimeDirectory, fallback, user, nullptr));
}

std::optional<std::filesystem::path> privateTemporaryDirectory() {
    uid_t user = ::getuid();
    return choose(std::getenv("XDG_RUNTIME_DIR"), fallbackDirectory(user), user, &fallbackCreatedHere);
}

std::optional<std::string> privateTemporaryDirectoryReason() {
    uid_t user = ::getuid();
    return reason(std::getenv("XDG_RUNTIME_DIR"), fallbackDirectory(user), user, &fallbackCreatedHere);
}

std::optional<std::string> privateTemporaryDirectoryProblem() { return problemFromReason(privateTemporaryDirectoryReason()); }

std::optional<std::filesystem::path> privateTemporaryDirectoryCreatedHere() {
    // The flag is never cleared, so a path is still given after the directory has been removed.
    if (!fallbackCreatedHere.load()) return std::nullopt;
    return fallbackDirectory(::getuid());
}

}  // namespace halvorine
