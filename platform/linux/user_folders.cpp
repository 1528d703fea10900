#include "platform/user_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace halvorine {

std::filesystem::path homeDirectory() {
    const char* home = std::getenv("HOME");
    // A relative HOME would make the folders depend on where the program was started from.
    if (home != nullptr && home[0] == '/') return home;
    // getpwuid_r rather than getpwuid: the static result of the latter is shared between threads.
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error == 0 && found != nullptr && entry.pw_dir != nullptr && entry.pw_dir[0] != '\0') return entry.pw_dir;
        return "/";
    }
}

std::filesystem::path configurationHome() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return config;
    return homeDirectory() / ".config";
}

}  // namespace halvorine
