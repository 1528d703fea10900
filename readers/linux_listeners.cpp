#include "readers/linux_listeners.h"
