#include "readers/linux_security.h"

#include <gtest/gtest.h>
