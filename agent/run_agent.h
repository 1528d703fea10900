#pragma once

namespace halvorine {

// What --agent runs: listens on both service names for verified clients and serves them until
// the service ends the process. Never returns.
[[noreturn]] void runAgent();

}  // namespace halvorine
