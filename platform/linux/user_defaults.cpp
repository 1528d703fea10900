#include "platform/user_defaults.h"

#include "platform/property_list.h"
#include "platform/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

namespace halvorine {

namespace {

constexpr const char* fileName = "lab.orvik.halvorine.helper.plist";

// Creates the folder and any missing folders above it, private to the user as ~/.config is
// meant to be. False when the folder is still missing afterwards.
bool createPrivateFolders(const std::filesystem::path& folder) {
    if (folder.empty()) return true;
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    std::filesystem::path parent = folder.parent_path();
    if (parent != folder && !createPrivateFolders(parent)) return false;
    // Another process may have created it meanwhile; that is as good.
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) {
        return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    return false;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {}

UserDefaults UserDefaults::standard() { return UserDefaults(configurationHome() / fileName); }

bool UserDefaults::boolForKey(const std::string& key) const {
    PropertyList root = readPropertyListFile(file_);
    return plistBool(plistDictValue(root.get(), key.c_str())).value_or(false);
}

bool UserDefaults::setBool(bool value, const std::string& key) {
    PropertyList root = readPropertyListFile(file_);
    // Anything but a dictionary is damage; it is replaced rather than kept.
    if (!plistIsDictionary(root.get())) root.reset(plist_new_dict());
    if (!root) return false;
    plist_dict_set_item(root.get(), key.c_str(), plist_new_bool(value ? 1 : 0));
    if (!createPrivateFolders(file_.parent_path())) return false;
    return writePropertyListAtomically(root.get(), file_);
}

}  // namespace halvorine
