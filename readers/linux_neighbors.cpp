#include "readers/linux_neighbors.h"
