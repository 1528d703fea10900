#include "app/modes.h"

#include <cstdlib>

namespace halvorine {

// The agent and the window are not part of this build yet; both end quietly.
void runAgent() { std::exit(0); }

int runWindowMode() { return 0; }

}  // namespace halvorine
