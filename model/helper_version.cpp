/*
 * Takes the version text from the main bundle's dictionary, passes it through UTF-8 repair and
 * hands callers a reference to one shared static.
 */
#include "model/helper_version.h"

#include "platform/bundle.h"
#include "platform/property_list.h"
#include "text/text.h"

namespace halvorine {

const std::optional<std::string>& currentHelperVersion() {
    static const std::optional<std::string> version = []() -> std::optional<std::string> {
        std::optional<std::string> text = plistString(plistDictValue(mainBundleInfoDictionary(), "CFBundleShortVersionString"));
        // Absence is kept like a value, so later calls do not look again.
        if (!text) return std::nullopt;
        return utf8Repaired(*text);
    }();
    return version;
}

}  // namespace halvorine
