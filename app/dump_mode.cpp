#include "app/modes.h"

#include <cstdlib>

namespace halvorine {

void runDump() { std::exit(0); }

}  // namespace halvorine
