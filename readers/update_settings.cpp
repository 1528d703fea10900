/*
 * Reads the software-update settings and the titles of pending updates out of a parsed property
 * list. Each switch is looked up independently, while the pending list is accepted or rejected as
 * a whole before any title is built.
 */
#include "readers/update_settings.h"

#include "platform/property_list.h"
#include "text/text.h"

namespace halvorine {

namespace {

constexpr uint32_t pendingEntriesLooked = 10;
constexpr size_t pendingTitleCharacters = 80;

}  // namespace

std::optional<std::string> pendingUpdateTitle(plist_t entry) {
    std::optional<std::string> name = plistString(plistDictValue(entry, "Display Name"));
    if (!name || name->empty()) return std::nullopt;
    std::string title = *name;
    if (std::optional<std::string> version = plistString(plistDictValue(entry, "Display Version"))) {
        title += " " + *version;
    }
    // Property-list text is not always UTF-8 (binary lists hold raw bytes).
    return firstCharacters(utf8Repaired(title), pendingTitleCharacters);
}

Updates readUpdateSettings(plist_t preferences) {
    Updates updates;
    updates.automaticCheck = plistBool(plistDictValue(preferences, "AutomaticCheckEnabled"));
    updates.automaticDownload = plistBool(plistDictValue(preferences, "AutomaticDownload"));
    updates.securityResponses = plistBool(plistDictValue(preferences, "CriticalUpdateInstall"));
    updates.macOSAutoInstall = plistBool(plistDictValue(preferences, "AutomaticallyInstallMacOSUpdates"));

    plist_t recommended = plistDictValue(preferences, "RecommendedUpdates");
    if (!plistIsArray(recommended)) return updates;
    uint32_t count = plist_array_get_size(recommended);
    // Every entry is checked, even those past the ten that are read: one that is not a dictionary
    // leaves the pending list absent, with the switches above kept.
    for (uint32_t i = 0; i < count; ++i) {
        if (!plistIsDictionary(plist_array_get_item(recommended, i))) return updates;
    }
    std::vector<std::string> pending;
    // The limit counts entries looked at, not titles found: with 12 entries and 3 nameless ones
    // among the first 10, the result has 7 titles.
    for (uint32_t i = 0; i < count && i < pendingEntriesLooked; ++i) {
        if (std::optional<std::string> title = pendingUpdateTitle(plist_array_get_item(recommended, i))) {
            pending.push_back(std::move(*title));
        }
    }
    // Assigned even when empty, so an empty array reads as no pending updates and not as unknown.
    updates.pending = std::move(pending);
    return updates;
}

}  // namespace halvorine
