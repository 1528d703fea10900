#pragma once

#include "model/helper_records.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorine {

// APT's automatic-update settings and the upgradable packages of a Debian-family system,
// read through libapt-pkg as an ordinary user.

// ---- parsing (no file access) ----

// Whether APT's periodic job acts on an interval setting (APT::Periodic::Update-Package-Lists
// and its siblings) as apt.systemd.daily reads it: unset and "0" never run; "always" and a
// count of days, or of seconds, minutes or hours with an s, m or h suffix, run. A count of
// zero other than the bare "0" ("0d", "00") runs at every start of the job, as the job does.
// Nothing for any other text, which the job cannot read either.
std::optional<bool> aptPeriodicIntervalRuns(const std::optional<std::string>& value);

// Whether an entry of Unattended-Upgrade::Origins-Pattern ("origin=Debian,codename=…-security,
// label=Debian-Security") names a security archive: its archive (a, suite), codename (n) or
// label (l) holds "security" in any letter case.
bool originsPatternNamesSecurity(std::string_view entry);

// The same for an entry of Unattended-Upgrade::Allowed-Origins ("${distro_id}:${distro_codename}
// -security"): the archive after the last colon holds "security" in any letter case.
bool allowedOriginNamesSecurity(std::string_view entry);

// The settings APT's configuration holds for its periodic job and unattended-upgrades.
struct AptPeriodicSettings {
    std::optional<std::string> enable;                // APT::Periodic::Enable
    std::optional<std::string> updatePackageLists;    // APT::Periodic::Update-Package-Lists
    std::optional<std::string> downloadUpgradeable;   // APT::Periodic::Download-Upgradeable-Packages
    std::optional<std::string> unattendedUpgrade;     // APT::Periodic::Unattended-Upgrade
    std::vector<std::string> originsPatterns;         // Unattended-Upgrade::Origins-Pattern
    std::vector<std::string> allowedOrigins;          // Unattended-Upgrade::Allowed-Origins
};

// automaticCheck, automaticDownload and macOSAutoInstall from their three intervals, and
// securityResponses: unattended upgrades run and an allowed origin names a security archive
// (pending is left absent). Enable "0" stops the whole periodic job, so all four are off.
Updates aptUpdateSettings(const AptPeriodicSettings& settings);

// The text of one pending package: "name version", cut as the Mac's update titles are.
std::string aptPendingTitle(std::string_view name, std::string_view version);

// ---- the read ----

class AptUpdatesReader {
public:
    // `root` is where the system's file system begins ("/" in real use).
    explicit AptUpdatesReader(std::filesystem::path root = "/");
    ~AptUpdatesReader();
    AptUpdatesReader(const AptUpdatesReader&) = delete;
    AptUpdatesReader& operator=(const AptUpdatesReader&) = delete;

    // The settings and pending packages; nothing where APT is not the package manager. The
    // last answer is given again while dpkg's status, the package lists and APT's
    // configuration are unchanged.
    std::optional<Updates> read();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace halvorine
