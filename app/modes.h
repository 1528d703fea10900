#pragma once

#include <filesystem>
#include <vector>

namespace halvorine {

// Entry operation of dump mode; the other modes have theirs in their own subsystems.
// `createdDirectories`, deepest first, are those this run made for its jobs: each is removed at
// the end when nothing is left in it.
[[noreturn]] void runDump(const std::vector<std::filesystem::path>& createdDirectories = {});

}  // namespace halvorine
