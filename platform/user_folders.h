#pragma once

#include <filesystem>

namespace halvorine {

// The user's home folder: $HOME when set and not empty, else the account's entry, else "/".
std::filesystem::path homeDirectory();

// Where the user's configuration lives: $XDG_CONFIG_HOME when it is absolute (the base-directory
// convention ignores a relative one), else ~/.config.
std::filesystem::path configurationHome();

}  // namespace halvorine
