#include "readers/linux_neighbors.h"

#include <gtest/gtest.h>
