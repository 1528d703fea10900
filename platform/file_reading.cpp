#include "platform/file_reading.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace halvorine {

namespace {

enum class PastTheLimit { nothing, cut };

std::optional<std::string> readRegularFile(const std::filesystem::path& path, size_t limit, PastTheLimit past) {
    // Not blocking: a FIFO put where a file was expected must not hold us at the open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (past == PastTheLimit::nothing && static_cast<size_t>(info.st_size) > limit) return std::nullopt;
    // One byte past the limit tells a longer file from one of exactly that size.
    const size_t wanted = limit == std::numeric_limits<size_t>::max() ? limit : limit + 1;
    std::string bytes;
    // The size is a hint only: the file may still grow or shrink while we read.
    bytes.resize(std::min(static_cast<size_t>(info.st_size), wanted - 1) + 1);
    size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (bytes.size() >= wanted) break;
            bytes.resize(bytes.size() > wanted / 2 ? wanted : bytes.size() * 2);
        }
        ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > limit) {
        if (past == PastTheLimit::nothing) return std::nullopt;
        used = limit;
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace

std::optional<std::string> readFileBytes(const std::filesystem::path& path, size_t limit) {
    return readRegularFile(path, limit, PastTheLimit::nothing);
}

std::optional<std::string> readFileStart(const std::filesystem::path& path, size_t limit) {
    return readRegularFile(path, limit, PastTheLimit::cut);
}

}  // namespace halvorine
