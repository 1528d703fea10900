#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>

namespace halvorine::testing {

// A property-list tree written out in XML or binary form, for fixtures.
inline std::string xmlOf(plist_t root) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::string text(xml != nullptr ? xml : "", length);
    plist_to_xml_free(xml);
    return text;
}

inline std::string binaryOf(plist_t root) {
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    std::string data(bytes != nullptr ? bytes : "", length);
    plist_to_bin_free(bytes);
    return data;
}

}  // namespace halvorine::testing
