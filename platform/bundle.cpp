/*
 * Finds the bundle around the running executable and derives the paths of its property list and
 * icon from it. The starting point is the target of /proc/self/exe, which is looked up again on
 * each call, while the information dictionary is read once and then shared.
 */
#include "platform/bundle.h"

#include <mutex>
#include <system_error>

namespace halvorine {

std::filesystem::path bundlePathForExecutable(const std::filesystem::path& executable) {
    std::filesystem::path directory = executable.parent_path();
    // With /opt/Demo.app/Contents/MacOS/demo the result is /opt/Demo.app; with /usr/bin/demo it is
    // /usr/bin.
    if (directory.filename() == "MacOS" && directory.parent_path().filename() == "Contents") {
        return directory.parent_path().parent_path();
    }
    return directory;
}

std::filesystem::path runningExecutablePath() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : path;
}

std::filesystem::path mainBundlePath() { return bundlePathForExecutable(runningExecutablePath()); }

bool isOutsideApplications(const std::string& bundlePath) {
    // The mount point counts only as a prefix, the translocation directory at any depth.
    if (bundlePath.starts_with("/Volumes/")) return true;
    return bundlePath.find("/AppTranslocation/") != std::string::npos;
}

std::filesystem::path infoPlistPath(const std::filesystem::path& bundle) { return bundle / "Contents" / "Info.plist"; }

plist_t mainBundleInfoDictionary() {
    // Deliberately never freed: it is the process's launch-time view of the bundle.
    static plist_t const dictionary = [] {
        PropertyList root = readPropertyListFile(infoPlistPath(mainBundlePath()));
        // A dictionary is released from its owner to outlive this call. Otherwise null is kept,
        // and the file is not read again.
        return plistIsDictionary(root.get()) ? root.release() : nullptr;
    }();
    return dictionary;
}

std::optional<std::filesystem::path> mainBundleIconPath() {
    std::optional<std::string> name = plistString(plistDictValue(mainBundleInfoDictionary(), "CFBundleIconFile"));
    if (!name) return std::nullopt;
    // A name, not a path: the icon is always one of the bundle's own resources.
    std::filesystem::path file = std::filesystem::path(*name).filename();
    // "icons/" leaves an empty name and ".." stays as it is; either would lead to a directory.
    if (file.empty() || file == "." || file == "..") return std::nullopt;
    return mainBundlePath() / "Contents" / "Resources" / file;
}

}  // namespace halvorine
