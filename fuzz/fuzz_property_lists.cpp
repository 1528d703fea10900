// libFuzzer target: property-list bytes (XML or binary) as the software-update preferences.
// Pending titles are well-formed UTF-8, non-empty, at most 80 characters and at most ten; and a
// dictionary written out as XML and parsed again gives the same settings.
#include "fuzz/invariants.h"
#include "platform/property_list.h"
#include "readers/update_settings.h"
#include "text/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {

using namespace halvorine;
using fuzz::shown;

std::string describe(const Updates& updates) {
    auto flag = [](const std::optional<bool>& value) -> std::string { return value ? (*value ? "true" : "false") : "-"; };
    std::string text = "check=" + flag(updates.automaticCheck) + " download=" + flag(updates.automaticDownload) +
                       " responses=" + flag(updates.securityResponses) + " macOS=" + flag(updates.macOSAutoInstall) +
                       " pending=";
    if (!updates.pending) return text + "-";
    for (const std::string& title : *updates.pending) text += shown(title) + " ";
    return text;
}

void checkTitles(const Updates& updates) {
    if (!updates.pending) return;
    FUZZ_CHECK(updates.pending->size() <= 10, "more than ten pending titles: " + describe(updates));
    for (const std::string& title : *updates.pending) {
        FUZZ_CHECK(fuzz::wellFormedUtf8(title), "pending title not UTF-8: " + shown(title));
        FUZZ_CHECK(!title.empty(), std::string("empty pending title"));
        // A title already cut to 80 characters is left alone by a second cut.
        FUZZ_CHECK(firstCharacters(title, 80) == title, "pending title over 80 characters: " + shown(title));
    }
}

// True when the tree read back from XML has the shape of the original: the same kind of node
// everywhere and the same number of entries in every container. Two things in a binary list
// have no XML form this libplist reads back as they were: a key repeated in one dictionary (the
// tree keeps both entries and lookups find the first; XML read back keeps the last) and a UID
// (written as a dictionary, read back as one). The round trip says nothing about those.
// Keys are not compared directly: this libplist aborts when copying a key that holds a NUL.
bool sameShape(plist_t original, plist_t reparsed) {
    std::vector<std::pair<plist_t, plist_t>> pending{{original, reparsed}};
    while (!pending.empty()) {
        auto [a, b] = pending.back();
        pending.pop_back();
        if (plist_get_node_type(a) != plist_get_node_type(b)) return false;
        if (plistIsArray(a)) {
            uint32_t size = plist_array_get_size(a);
            if (plist_array_get_size(b) != size) return false;
            for (uint32_t i = 0; i < size; ++i) pending.emplace_back(plist_array_get_item(a, i), plist_array_get_item(b, i));
        } else if (plistIsDictionary(a)) {
            if (plist_dict_get_size(a) != plist_dict_get_size(b)) return false;
            plist_dict_iter first = nullptr;
            plist_dict_iter second = nullptr;
            plist_dict_new_iter(a, &first);
            plist_dict_new_iter(b, &second);
            for (;;) {
                plist_t valueA = nullptr;
                plist_t valueB = nullptr;
                plist_dict_next_item(a, first, nullptr, &valueA);
                plist_dict_next_item(b, second, nullptr, &valueB);
                if (valueA == nullptr || valueB == nullptr) break;
                pending.emplace_back(valueA, valueB);
            }
            std::free(first);
            std::free(second);
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PropertyList list = parsePropertyList(fuzz::asText(data, size));
    if (!plistIsDictionary(list.get())) return 0;
    Updates updates = readUpdateSettings(list.get());
    checkTitles(updates);
    FUZZ_CHECK(readUpdateSettings(list.get()) == updates, "a second read differs: " + describe(updates));

    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(list.get(), &xml, &length);
    FUZZ_CHECK(xml != nullptr, std::string("a parsed dictionary could not be written as XML"));
    std::unique_ptr<char, void (*)(char*)> owned(xml, plist_to_xml_free);
    std::string_view written(xml, length);
    // XML cannot carry U+0000: this libplist writes a NUL of binary text as it is, and its XML
    // reader then mangles the rest of that text.
    if (written.find('\0') != std::string_view::npos) return 0;
    PropertyList reparsed = parsePropertyList(written);
    FUZZ_CHECK(plistIsDictionary(reparsed.get()), "our XML was not read back as a dictionary: " + shown(written));
    if (!sameShape(list.get(), reparsed.get())) return 0;
    Updates again = readUpdateSettings(reparsed.get());
    FUZZ_CHECK(again == updates, "before: " + describe(updates) + "\n*** after XML: " + describe(again) +
                                     "\n*** XML: " + shown(written));
    return 0;
}
