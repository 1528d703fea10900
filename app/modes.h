#pragma once

namespace halvorine {

// Entry operations of the modes that live beyond the entry point.
[[noreturn]] void runDump();
int runWindowMode();

}  // namespace halvorine
