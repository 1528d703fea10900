#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace halvorine {

// The user's private temporary directory: $XDG_RUNTIME_DIR when it is set, owned by the user
// and mode 0700; otherwise /tmp/lab.orvik.halvorine.helper-UID, created 0700 when missing.
// Nothing when no safe directory can be had: a directory that is a symbolic link, belongs to
// someone else or is open to group or others is refused, never used or repaired.
std::optional<std::filesystem::path> privateTemporaryDirectory();

// The same rules for an explicit candidate (environment value, or nothing) and fallback.
std::optional<std::filesystem::path> choosePrivateDirectory(const char* runtimeDirectory,
                                                            const std::filesystem::path& fallback, uid_t user);

// Why privateTemporaryDirectory() gives nothing, as one line for the log or standard error;
// nothing when it gives a directory. Creates the fallback when missing, as that call would.
std::optional<std::string> privateTemporaryDirectoryProblem();

// What keeps both candidates from being private, as one clause without a final stop (each
// candidate and its fault); nothing when privateTemporaryDirectory() gives a directory.
std::optional<std::string> privateTemporaryDirectoryReason();

// The /tmp fallback when this process created it (it was missing when first asked for); nothing
// otherwise. The creator may remove it once done, if nothing else was put there.
std::optional<std::filesystem::path> privateTemporaryDirectoryCreatedHere();

// The same for an explicit candidate and fallback.
std::optional<std::string> privateDirectoryProblem(const char* runtimeDirectory, const std::filesystem::path& fallback,
                                                   uid_t user);

// Creates `path` with mode 0700 when it is missing, then gives whether it is private to `user`.
bool ensurePrivateDirectory(const std::filesystem::path& path, uid_t user);

// True when `path` is a real directory (not a link), owned by `user`, with mode exactly 0700.
bool isPrivateDirectory(const std::filesystem::path& path, uid_t user);

}  // namespace halvorine
