#pragma once

#include <filesystem>

namespace halvorine {

// Window mode: loads the window module and runs the application until its window is closed.
// Gives 0 then; when the window cannot be shown at all, one line on standard error and
// `windowUnavailableStatus`.
int runWindowMode();

// The module holding the window code, inside the bundle. Only window mode loads it, so the
// other modes never map a GUI library.
std::filesystem::path windowModulePath(const std::filesystem::path& bundle);

// The entry the module exports: runs the application until its window closes and gives the
// exit status.
inline constexpr const char* windowModuleEntry = "halvorineRunWindowMode";
using WindowModuleEntry = int (*)();

// Exit status when the window cannot be shown at all (no module, no display).
inline constexpr int windowUnavailableStatus = 1;

}  // namespace halvorine
