#include "readers/linux_listeners.h"

#include <gtest/gtest.h>
