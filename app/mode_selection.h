#pragma once

#include <span>
#include <string_view>

namespace halvorine {

enum class Mode { agent, turnOff, dump, window };

// The mode an argument vector selects. An option counts only when some whole argument,
// position zero included, equals it exactly; agent beats turn-off beats dump, wherever they
// stand, and anything else is ignored.
Mode selectMode(std::span<const char* const> arguments);

}  // namespace halvorine
