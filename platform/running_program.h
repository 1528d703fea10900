#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace halvorine {

// What the kernel says of the program a running process executes (/proc/PID/exe).
struct RunningProgram {
    // The link's text: the program's path, with the kernel's " (deleted)" mark when its file
    // was removed or replaced since the process started.
    std::string path;
    // The file the process runs, as stat shows it through the link; absent when that failed.
    struct File {
        dev_t device;
        ino_t inode;
        nlink_t links;
    };
    std::optional<File> file;
};

// Nothing when the process is gone, not ours to look at, or its link is longer than 4096 bytes.
std::optional<RunningProgram> runningProgramOf(pid_t pid);

// The processes holding the given socket inodes on this machine (scanSocketHolders over
// /proc), looked for from outside our confinement like runningProgramOf. Empty when no
// answer comes within two seconds.
std::unordered_map<uint64_t, pid_t> socketHoldersOf(const std::vector<uint64_t>& inodes);

// A confined process may no longer look at the programs or descriptors of processes outside
// its confinement, and the agent must (its peers, the owners of listening sockets). This starts
// a small process that answers runningProgramOf and socketHoldersOf from outside: call it before
// confining, while the process has no other thread. It reads nothing but those links and the
// listings that lead to them, writes nothing and ends with this process. A program look-up it
// does not answer within a second gives nothing. Should it end (anyone of our user
// may kill it), it is collected, `whenLost` is called once, and later look-ups are made here.
// False when it could not be started; look-ups are then made here, as before.
bool lookUpRunningProgramsFromOutside(std::function<void()> whenLost = nullptr);

}  // namespace halvorine
