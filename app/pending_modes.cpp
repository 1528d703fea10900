#include "app/modes.h"

#include <cstdlib>

namespace halvorine {

// The window is not part of this build yet; it ends quietly.
int runWindowMode() { return 0; }

}  // namespace halvorine
