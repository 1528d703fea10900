#pragma once

#include "platform/unique_fd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace halvorine::testing {

// A blocking stream connection to the Unix socket at `path`; nothing when none can be made.
inline UniqueFd connectToSocket(const std::filesystem::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
}

}  // namespace halvorine::testing
