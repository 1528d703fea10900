#pragma once

namespace halvorine {

// Entry operation of dump mode; the other modes have theirs in their own subsystems.
[[noreturn]] void runDump();

}  // namespace halvorine
