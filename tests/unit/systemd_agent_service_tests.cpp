// The agent's registration as systemd user units, against a stand-in systemctl where the real
// manager cannot show the fault.
#include "platform/linux/systemd_agent_service.h"

#include <gtest/gtest.h>
