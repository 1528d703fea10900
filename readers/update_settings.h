#pragma once

#include "model/helper_records.h"

#include <plist/plist.h>

#include <optional>
#include <string>

namespace halvorine {

inline constexpr const char* softwareUpdatePreferencesPath = "/Library/Preferences/com.apple.SoftwareUpdate.plist";

// The software-update settings from the preferences dictionary. Always a record; a key that
// is missing or of the wrong kind leaves only its own field absent.
Updates readUpdateSettings(plist_t preferences);

// "Display Name", a space and "Display Version" (when that is text), cut to 80 characters;
// nothing without a non-empty name.
std::optional<std::string> pendingUpdateTitle(plist_t entry);

}  // namespace halvorine
