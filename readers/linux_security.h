#pragma once

#include "model/helper_records.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace halvorine {

// Linux's host firewall, root-disk encryption and Secure Boot, read as an ordinary user from
// files under a file-system root ("/" in real use). What cannot be known stays absent.

// ---- parsing (no file access) ----

// The value `key` holds after a shell sources `text`, for the plain assignments such files
// use: the last assignment wins, quotes are removed, "#" starts a comment. Nothing when the
// key is never assigned, or when its last assignment expands something ($, `) or is not a
// plain assignment.
std::optional<std::string> shellVariable(std::string_view text, std::string_view key);

// ufw's `ENABLED=` from ufw.conf: yes or no in any letter case; nothing otherwise.
std::optional<bool> ufwEnabled(std::string_view conf);

// Whether ufw's defaults drop incoming traffic silently (`DEFAULT_INPUT_POLICY`): DROP gives
// true, ACCEPT and REJECT false, anything else nothing.
std::optional<bool> ufwDropsIncoming(std::string_view defaults);

// firewalld.conf's `DefaultZone=` (firewalld's own fallback "public" when unset or empty);
// nothing when the name could not be a zone file's name.
std::optional<std::string> firewalldDefaultZone(std::string_view conf);

// The `target` attribute of a zone file's root `<zone>` element ("default" when it has none);
// nothing when the text does not start with a well-formed zone element.
std::optional<std::string> firewalldZoneTarget(std::string_view xml);

// Whether a /proc/PID/status text is of a process root runs in the PID namespace that /proc
// shows: real user 0, and a single process identifier in its NSpid line (when it has one).
bool isHostRootProcess(std::string_view status);

struct DeviceNumber {
    uint32_t major = 0;
    uint32_t minor = 0;
    bool operator==(const DeviceNumber&) const = default;
    auto operator<=>(const DeviceNumber&) const = default;
};

// "MAJ:MIN" as sysfs and mountinfo write it, a trailing line feed allowed.
std::optional<DeviceNumber> parseDeviceNumber(std::string_view text);

// The device of the mount that is "/" in a /proc/PID/mountinfo text (the topmost one when
// several are stacked); nothing when there is none or it is not a block device (major 0:
// overlay, tmpfs, btrfs subvolumes and the like).
std::optional<DeviceNumber> rootMountDevice(std::string_view mountinfo);

// Where that mount comes from, as mountinfo names it ("/dev/mapper/root" for a btrfs root);
// nothing when there is no "/" or its line is cut short.
std::optional<std::string> rootMountSource(std::string_view mountinfo);

// True for a device-mapper UUID that cryptsetup gives an encrypting mapping ("CRYPT-LUKS2-…",
// "CRYPT-PLAIN-…"); false for integrity-only ones (VERITY, INTEGRITY, SUBDEV) and all others.
bool isEncryptingDeviceMapperUuid(std::string_view uuid);

// An efivarfs SecureBoot variable: four attribute bytes, then 1 (on) or 0 (off); nothing for
// any other content.
std::optional<bool> parseSecureBootVariable(std::string_view bytes);

// ---- reads under a root ----

// enabled: true when any of ufw, firewalld is active; false only when every firewall that is
// present is known to be off; absent otherwise. nftables and iptables services cannot be
// read without privileges: when one is set to start, it keeps `enabled` from being false.
// stealth: true when an active firewall drops incoming traffic by default, false when none
// can. blockAll: always absent.
Firewall readLinuxFirewall(const std::filesystem::path& root);

// Whether "/" lives on a dm-crypt device, following sysfs from the root mount's device down
// through its slaves and partitions' disks.
std::optional<bool> readRootDiskEncryption(const std::filesystem::path& root);

// UEFI Secure Boot from efivars; absent without UEFI or a usable variable.
std::optional<bool> readSecureBoot(const std::filesystem::path& root);

// Fills firewall (always present), fileVault, systemIntegrityProtection and gatekeeper
// (always absent: Linux has no counterpart) of `state`; the other fields are left alone.
void readLinuxSecurity(const std::filesystem::path& root, HelperMacState& state);

}  // namespace halvorine
