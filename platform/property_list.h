#pragma once

#include <plist/plist.h>

#include <cstddef>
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

// What a parse may take in and build. Checked before the library builds anything: it copies an
// object each time a binary list refers to it (a few hundred bytes can stand for billions of
// nodes) and it builds and frees trees recursively (deep nesting exhausts the stack).
struct PropertyListLimits {
    // Of the bytes themselves (and so of a file read).
    size_t maximumBytes = 64 * 1024 * 1024;
    // Nodes on the way from the root to the deepest leaf, the root counting as one.
    size_t maximumDepth = 256;
    // Nodes of the whole tree, each dictionary key counting as one.
    size_t maximumNodes = 200'000;
    // Text and data bytes of the whole tree, with every reference to a shared object counted.
    size_t maximumPayloadBytes = 64 * 1024 * 1024;
};

// Parses XML or binary property-list bytes; null when they are neither or exceed the limits.
PropertyList parsePropertyList(std::string_view bytes, const PropertyListLimits& limits = {});

// Reads and parses a file; null when it is missing, unreadable, too large, not a property list
// or exceeds the limits.
PropertyList readPropertyListFile(const std::filesystem::path& path, const PropertyListLimits& limits = {});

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
