#include "readers/linux_security.h"
