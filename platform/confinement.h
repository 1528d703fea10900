#pragma once

#include <filesystem>
#include <vector>

namespace halvorine {

// How far a process could confine itself. Every level includes "no new privileges".
enum class Confinement {
    noNewPrivilegesOnly,  // the kernel offers no Landlock (or refused it): writes, TCP and signals as before
    filesWrites,          // writes only where allowed; TCP and signals as before (older Landlock)
    filesAndNetwork,      // and no TCP at all
    complete,             // and signals only to processes confined the same way
    failed,               // not even "no new privileges" could be set
};

// Confines this process and everything it starts from now on, for good: no new privileges
// (set-user-ID programs run without their owner's rights), and where the kernel offers
// Landlock, files and directories may be created, written, renamed or removed only beneath
// `writable` (a directory, or a single file such as /dev/null), no TCP socket may be bound or
// connected, and signals reach only processes inside the same confinement. Reading and running
// programs stay open. Paths in `writable` that do not exist are skipped. Beneath the
// directories in `emptiedOnly`, nothing may be written, but an empty directory may be removed.
Confinement confineProcess(const std::vector<std::filesystem::path>& writable,
                           const std::vector<std::filesystem::path>& emptiedOnly = {});

}  // namespace halvorine
