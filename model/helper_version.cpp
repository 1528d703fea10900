#include "model/helper_version.h"

#include "platform/bundle.h"
#include "platform/property_list.h"

namespace halvorine {

const std::optional<std::string>& currentHelperVersion() {
    static const std::optional<std::string> version =
        plistString(plistDictValue(mainBundleInfoDictionary(), "CFBundleShortVersionString"));
    return version;
}

}  // namespace halvorine
