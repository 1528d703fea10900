#pragma once

#include <plist/plist.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine {

struct PlistDeleter {
    void operator()(plist_t node) const { plist_free(node); }
};

// Owns a whole property-list tree (XML or binary form).
using PropertyList = std::unique_ptr<void, PlistDeleter>;

// Parses XML or binary property-list bytes; null when they are neither.
PropertyList parsePropertyList(std::string_view bytes);

// Reads and parses a file; null when it is missing, unreadable, too large or not a property list.
PropertyList readPropertyListFile(const std::filesystem::path& path);

// Writes the tree in XML form through a temporary file and a rename, so readers never see
// half a file. New files get mode 0600.
bool writePropertyListAtomically(plist_t root, const std::filesystem::path& path);

// Typed views of one node; nothing when the node is missing or of another type.
std::optional<std::string> plistString(plist_t node);
std::optional<bool> plistBool(plist_t node);
bool plistIsDictionary(plist_t node);
bool plistIsArray(plist_t node);

// The value under `key` of a dictionary node, or null.
plist_t plistDictValue(plist_t dictionary, const char* key);

}  // namespace halvorine
