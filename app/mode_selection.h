#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace halvorine {

enum class Mode { agent, turnOff, dump, help, version, window };

// The mode an argument vector selects. An option counts only when some whole argument,
// position zero included, equals it exactly; agent beats turn-off beats dump beats help beats
// version, wherever they stand, and anything else is ignored.
Mode selectMode(std::span<const char* const> arguments);

// What --help prints, without the final line feed.
std::string usageText();

// What --version prints for the helper's version text (nothing when the bundle carries none),
// without the line feed.
std::string versionLine(const std::optional<std::string>& version);

}  // namespace halvorine
