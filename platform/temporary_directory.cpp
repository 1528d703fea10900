#include "platform/temporary_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace halvorine {

bool isPrivateDirectory(const std::filesystem::path& path, uid_t user) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == user && (info.st_mode & 07777) == 0700;
}

bool ensurePrivateDirectory(const std::filesystem::path& path, uid_t user) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return isPrivateDirectory(path, user);
}

std::optional<std::filesystem::path> choosePrivateDirectory(const char* runtimeDirectory,
                                                            const std::filesystem::path& fallback, uid_t user) {
    if (runtimeDirectory != nullptr && runtimeDirectory[0] == '/' && isPrivateDirectory(runtimeDirectory, user)) {
        return std::filesystem::path(runtimeDirectory);
    }
    if (!ensurePrivateDirectory(fallback, user)) return std::nullopt;
    return fallback;
}

std::optional<std::filesystem::path> privateTemporaryDirectory() {
    uid_t user = ::getuid();
    std::filesystem::path fallback = "/tmp/lab.orvik.halvorine.helper-" + std::to_string(user);
    return choosePrivateDirectory(std::getenv("XDG_RUNTIME_DIR"), fallback, user);
}

}  // namespace halvorine
