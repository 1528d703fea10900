/*
 * Reads /proc to count a process's open descriptors, children and threads and to measure its
 * resident memory. Nothing is kept between calls, so a leak shows as the difference between a
 * reading before some work and one after.
 */
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace halvorine::testing {

// Descriptors this process has open now.
inline size_t openDescriptorCount() {
    size_t count = 0;
    // The iterator's own descriptor on the directory is counted too, in every call alike, so
    // differences between two counts still hold.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// Processes whose parent is this process, zombies included.
inline std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    pid_t self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        // The command name sits in parentheses and may itself hold spaces or ")", so fields are
        // read after the last one: "12 (a) b) S 7" gives state S and parent 7. A process that
        // ended since the listing leaves no text and is passed over.
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
            children.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return children;
}

// Descriptors process `pid` has open now.
inline size_t descriptorCount(pid_t pid) {
    size_t count = 0;
    // Throws when the process is gone or its directory may not be read.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++count;
    return count;
}

// Resident memory of process `pid` in KiB, or -1 when it cannot be read.
inline long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // atol skips the padding and stops at the unit, so "VmRSS:   1234 kB" gives 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

inline size_t threadCount() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

}  // namespace halvorine::testing
