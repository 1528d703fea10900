#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// Finds and opens applications, as the desktop's workspace does.
class Workspace {
public:
    explicit Workspace(std::vector<std::filesystem::path> applicationFolders);

    // /Applications, then ~/Applications.
    static Workspace shared();

    // The folders `shared` looks in, in its order, for a system root and a home folder.
    static std::vector<std::filesystem::path> applicationFolders(const std::filesystem::path& systemRoot,
                                                                 const std::filesystem::path& home);

    // The first bundle (a directory ending in ".app" directly inside a folder, in folder order
    // and then name order) whose Contents/Info.plist has this CFBundleIdentifier.
    std::optional<std::filesystem::path> urlForApplicationWithBundleIdentifier(const std::string& identifier) const;

    // Starts the bundle's CFBundleExecutable detached from this process (its own session,
    // standard descriptors on /dev/null, nothing else inherited, never left as our zombie).
    // False when the bundle names no executable or it could not be started.
    bool openApplication(const std::filesystem::path& bundle) const;

private:
    std::vector<std::filesystem::path> folders_;
};

}  // namespace halvorine
