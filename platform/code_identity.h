#pragma once

#include "platform/property_list.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace halvorine {

// What the system knows of a program's signature. The signature is the bundle that contains
// the executable: its Info.plist names the program, its signing record
// (Contents/_CodeSignature/identity.plist) describes the leaf certificate, and who may change
// the files decides whether the signature counts as one only the administrator could make.
struct CodeIdentity {
    // CFBundleIdentifier of the containing bundle.
    std::optional<std::string> identifier;
    // TeamIdentifier of the signing record: the leaf certificate's subject organisational unit.
    std::optional<std::string> teamIdentifier;
    // CertificateExtensions of the signing record: OID texts such as "1.2.840.113635.100.6.1.9".
    std::vector<std::string> certificateExtensions;
    // True only when the executable, Info.plist and signing record are regular files and they
    // and every directory above them are owned by root and closed to writing by group and
    // others. Above the bundle a root-owned sticky directory (such as /tmp) is also allowed.
    bool anchorAppleGeneric = false;

    bool operator==(const CodeIdentity&) const = default;
};

// The signing record of a bundle.
std::filesystem::path signingRecordPath(const std::filesystem::path& bundle);

// Bounds on an Info.plist or signing record read for an identity. Real ones are a few KiB of
// shallow dictionaries; anything far beyond that is refused unread or unparsed.
inline constexpr PropertyListLimits identityRecordLimits{
    .maximumBytes = 64 * 1024, .maximumDepth = 32, .maximumNodes = 4096, .maximumPayloadBytes = 256 * 1024};

// Where a program sits and whether only the administrator could have put it and its bundle in
// place: what can be told of a program without reading any of its bundle's files.
struct BundledProgram {
    // Real paths: the executable, in Contents/MacOS/ of the bundle.
    std::filesystem::path executable;
    std::filesystem::path bundle;
    // As CodeIdentity::anchorAppleGeneric.
    bool anchorAppleGeneric = false;
};

// The program a running process executes, through /proc/PID/exe. Nothing when the process is
// gone, its program was deleted or replaced since it started, or it does not sit in
// Contents/MacOS/ of a bundle. Opens none of the bundle's files.
std::optional<BundledProgram> bundledProgramOfProcess(pid_t pid);

// The identity of a program found by bundledProgramOfProcess, read from its bundle's records.
// Nothing when its Info.plist is not a readable dictionary within identityRecordLimits.
std::optional<CodeIdentity> codeIdentityOfBundledProgram(const BundledProgram& program);

// The identity of the program at `executable`, judged by its real path (symbolic links
// resolved). Nothing when it does not sit in Contents/MacOS/ of a bundle whose Info.plist is a
// readable dictionary within identityRecordLimits.
std::optional<CodeIdentity> codeIdentityOfExecutable(const std::filesystem::path& executable);

// The identity of a running process, through /proc/PID/exe. Nothing when the process is gone,
// its program was deleted or replaced since it started, or it has no identity.
std::optional<CodeIdentity> codeIdentityOfProcess(pid_t pid);

}  // namespace halvorine
