#include "readers/apt_updates.h"

#include <gtest/gtest.h>
