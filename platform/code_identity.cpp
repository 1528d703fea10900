#include "platform/code_identity.h"

#include "platform/bundle.h"
#include "platform/file_reading.h"
#include "platform/property_list.h"
#include "platform/running_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <system_error>

namespace halvorine {

namespace {

namespace fs = std::filesystem;

// A property list that is (or whose link leads to) a regular file within the record limits.
// Anything else is never opened, since opening a device could have side effects and reading a
// huge file takes time; a FIFO or larger file put in place after the check does not block or
// lengthen the read either.
PropertyList readRecord(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<uintmax_t>(info.st_size) > identityRecordLimits.maximumBytes) {
        return nullptr;
    }
    std::optional<std::string> bytes = readFileBytes(path, identityRecordLimits.maximumBytes);
    return bytes ? parsePropertyList(*bytes, identityRecordLimits) : nullptr;
}

// Owned by root and not writable by group or others: only the administrator can change it.
bool heldByRoot(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// lstat, so that a symbolic link never stands in for the file itself.
bool isRootOnlyFile(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && heldByRoot(info);
}

// In a root-owned sticky directory others may add entries but cannot rename or remove
// root's, so what we found there stays put.
bool isRootOnlyDirectory(const fs::path& path, bool stickyAllowed) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (heldByRoot(info)) return true;
    return stickyAllowed && info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0;
}

// Whether only the administrator could have put these files in place. `executable` and
// `bundle` are real paths, so a symbolic link met on the way means something moved.
bool onlyRootCouldHaveSigned(const fs::path& executable, const fs::path& bundle) {
    fs::path contents = bundle / "Contents";
    if (!isRootOnlyFile(executable) || !isRootOnlyFile(infoPlistPath(bundle)) ||
        !isRootOnlyFile(signingRecordPath(bundle))) {
        return false;
    }
    // Inside the bundle no one else may add or swap anything, sticky or not.
    for (const fs::path& directory : {bundle, contents, contents / "MacOS", contents / "_CodeSignature"}) {
        if (!isRootOnlyDirectory(directory, false)) return false;
    }
    for (fs::path directory = bundle; directory.has_relative_path();) {
        directory = directory.parent_path();
        if (!isRootOnlyDirectory(directory, true)) return false;
    }
    return true;
}

// The program at a real path, if it sits in Contents/MacOS/ of a bundle. With `running`, the
// path must still name that file, so that a program replaced since it started is not judged
// by its successor. Reads no file.
std::optional<BundledProgram> bundledProgramAtRealPath(const fs::path& executable, const struct stat* running) {
    fs::path macos = executable.parent_path();
    fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    fs::path bundle = contents.parent_path();

    struct stat info {};
    if (::lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (running != nullptr && (info.st_dev != running->st_dev || info.st_ino != running->st_ino)) {
        return std::nullopt;
    }
    return BundledProgram{executable, bundle, onlyRootCouldHaveSigned(executable, bundle)};
}

}  // namespace

std::optional<CodeIdentity> codeIdentityOfBundledProgram(const BundledProgram& program) {
    PropertyList infoPlist = readRecord(infoPlistPath(program.bundle));
    if (!plistIsDictionary(infoPlist.get())) return std::nullopt;
    CodeIdentity identity;
    identity.identifier = plistString(plistDictValue(infoPlist.get(), "CFBundleIdentifier"));

    PropertyList record = readRecord(signingRecordPath(program.bundle));
    if (!plistIsDictionary(record.get())) return identity;
    identity.teamIdentifier = plistString(plistDictValue(record.get(), "TeamIdentifier"));
    plist_t extensions = plistDictValue(record.get(), "CertificateExtensions");
    if (plistIsArray(extensions)) {
        uint32_t count = plist_array_get_size(extensions);
        for (uint32_t i = 0; i < count; ++i) {
            if (std::optional<std::string> oid = plistString(plist_array_get_item(extensions, i))) {
                identity.certificateExtensions.push_back(std::move(*oid));
            }
        }
    }
    identity.anchorAppleGeneric = program.anchorAppleGeneric;
    return identity;
}

fs::path signingRecordPath(const fs::path& bundle) { return bundle / "Contents" / "_CodeSignature" / "identity.plist"; }

std::optional<CodeIdentity> codeIdentityOfExecutable(const fs::path& executable) {
    std::error_code error;
    fs::path real = fs::canonical(executable, error);
    if (error) return std::nullopt;
    std::optional<BundledProgram> program = bundledProgramAtRealPath(real, nullptr);
    return program ? codeIdentityOfBundledProgram(*program) : std::nullopt;
}

std::optional<BundledProgram> bundledProgramOfProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::optional<RunningProgram> program = runningProgramOf(pid);
    // The kernel marks a program whose file was removed or replaced; its path names another file.
    constexpr std::string_view deleted = " (deleted)";
    if (!program || !program->file || std::string_view(program->path).ends_with(deleted)) return std::nullopt;
    // The file the process runs, whatever path it is reachable by now.
    struct stat running {};
    running.st_dev = program->file->device;
    running.st_ino = program->file->inode;
    std::error_code error;
    fs::path real = fs::canonical(program->path, error);
    if (error) return std::nullopt;
    return bundledProgramAtRealPath(real, &running);
}

std::optional<CodeIdentity> codeIdentityOfProcess(pid_t pid) {
    std::optional<BundledProgram> program = bundledProgramOfProcess(pid);
    return program ? codeIdentityOfBundledProgram(*program) : std::nullopt;
}

}  // namespace halvorine
