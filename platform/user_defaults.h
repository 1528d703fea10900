#pragma once

#include <filesystem>
#include <string>

namespace halvorine {

// The user's standard defaults for this program: a property-list dictionary in one file. Every
// call goes to the file, so two processes see each other's writes. A missing, unreadable or
// damaged file reads as empty; the next write replaces it.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // $XDG_CONFIG_HOME/lab.orvik.halvorine.helper.plist, or ~/.config/... when that is unset.
    static UserDefaults standard();

    // A missing key, or a value that is not a Boolean, reads as false.
    bool boolForKey(const std::string& key) const;

    // Keeps every other key; written through a temporary file and a rename. False when the file
    // could not be written (the platform does not report it, but tests may look).
    bool setBool(bool value, const std::string& key);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace halvorine
