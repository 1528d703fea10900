#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace halvorine::testing {

// Whether this program runs as the executable of `bundle`.
inline bool runningFromBundle(const std::filesystem::path& bundle) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path() == bundle / "Contents" / "MacOS";
}

// Copies this program into `bundle`, with the Info.plist and signing record of `identitySource`
// (the reference client's bundle: the main application's identity), and runs it from there
// with the same arguments, so that the agent lets its connections in. The bundle's directories
// are root-owned and closed to others when we are root, as the agent asks.
[[noreturn]] inline void reenterFromBundle(const std::filesystem::path& bundle, const std::filesystem::path& identitySource,
                                           char** argv) {
    namespace fs = std::filesystem;
    fs::remove_all(bundle.parent_path());
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(bundle / "Contents" / "_CodeSignature");
    fs::permissions(bundle.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
    fs::copy_file(identitySource / "Contents" / "Info.plist", bundle / "Contents" / "Info.plist");
    fs::copy_file(identitySource / "Contents" / "_CodeSignature" / "identity.plist",
                  bundle / "Contents" / "_CodeSignature" / "identity.plist");
    fs::path self = bundle / "Contents" / "MacOS" / fs::read_symlink("/proc/self/exe").filename();
    fs::copy_file("/proc/self/exe", self);
    ::execv(self.c_str(), argv);
    std::perror("execv");
    std::_Exit(1);
}

}  // namespace halvorine::testing
