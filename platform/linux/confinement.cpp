#include "platform/confinement.h"

#include "platform/unique_fd.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace halvorine {

namespace {

// Debian's kernel headers may predate the newer Landlock rights; the values are kernel ABI.
constexpr uint64_t accessFsRefer = 1ULL << 13;     // ABI 2
constexpr uint64_t accessFsTruncate = 1ULL << 14;  // ABI 3
constexpr uint64_t accessNetBindTcp = 1ULL << 0;   // ABI 4
constexpr uint64_t accessNetConnectTcp = 1ULL << 1;
constexpr uint64_t scopeSignal = 1ULL << 1;  // ABI 6

// The ruleset attribute as of ABI 6; older kernels take a prefix of it by its size.
struct RulesetAttributes {
    uint64_t handledAccessFs;
    uint64_t handledAccessNet;
    uint64_t scoped;
};

// Everything that creates, changes or removes a file system entry. Reading and running are
// left alone: the helper reads the machine and runs its tools.
constexpr uint64_t writeAccessV1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                   LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                   LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                   LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                   LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
// Of those, what applies to a single file rather than to a directory's entries.
constexpr uint64_t fileAccess = LANDLOCK_ACCESS_FS_WRITE_FILE | accessFsTruncate;

int landlockAbi() {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : static_cast<int>(abi);
}

bool allowBeneath(int ruleset, const std::filesystem::path& path, uint64_t handled) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (!fd) return errno == ENOENT;  // nothing there to allow, nothing lost
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return false;
    struct landlock_path_beneath_attr rule {};
    rule.allowed_access = S_ISDIR(info.st_mode) ? handled : (handled & fileAccess);
    rule.parent_fd = fd.get();
    return ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) == 0;
}

}  // namespace

Confinement confineProcess(const std::vector<std::filesystem::path>& writable,
                           const std::vector<std::filesystem::path>& emptiedOnly) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return Confinement::failed;
    int abi = landlockAbi();
    if (abi < 1) return Confinement::noNewPrivilegesOnly;

    RulesetAttributes attributes{writeAccessV1, 0, 0};
    if (abi >= 2) attributes.handledAccessFs |= accessFsRefer;
    if (abi >= 3) attributes.handledAccessFs |= accessFsTruncate;
    if (abi >= 4) attributes.handledAccessNet = accessNetBindTcp | accessNetConnectTcp;
    if (abi >= 6) attributes.scoped = scopeSignal;
    size_t size = abi >= 6 ? sizeof attributes : abi >= 4 ? offsetof(RulesetAttributes, scoped)
                                                          : offsetof(RulesetAttributes, handledAccessNet);

    UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attributes, size, 0)));
    if (!ruleset) return Confinement::noNewPrivilegesOnly;
    for (const std::filesystem::path& path : writable) {
        if (!allowBeneath(ruleset.get(), path, attributes.handledAccessFs)) return Confinement::noNewPrivilegesOnly;
    }
    for (const std::filesystem::path& path : emptiedOnly) {
        if (!allowBeneath(ruleset.get(), path, LANDLOCK_ACCESS_FS_REMOVE_DIR)) return Confinement::noNewPrivilegesOnly;
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) return Confinement::noNewPrivilegesOnly;
    if (abi >= 6) return Confinement::complete;
    return abi >= 4 ? Confinement::filesAndNetwork : Confinement::filesWrites;
}

}  // namespace halvorine
