/*
 * Checks how a Linux system's firewall, root disk encryption and Secure Boot state are read, from
 * single parsers up to readLinuxSecurity as a whole. The suites are largely tables whose rows hold
 * a name, an input and the expected answer, with an absent optional kept strictly apart from
 * false. Readers take the file system root as an argument, so whole systems come from fixture
 * directories, while device stacks and permission cases are built in temporary ones. Results land
 * in HelperMacState, where fileVault carries disk encryption and systemIntegrityProtection carries
 * Secure Boot. One test reads the real root and another repeats a read as nobody.
 */
#include "readers/linux_security.h"

#include "tests/support/as_nobody.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace halvorine {

// Kept outside the unnamed namespace below, because argument-dependent lookup for a type in
// halvorine does not search that namespace. A failure then shows a device as 254:0.
void PrintTo(const DeviceNumber& device, std::ostream* out) { *out << device.major << ":" << device.minor; }

namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::writeFile;

// Name of the variable's file under sys/firmware/efi/efivars, used where a test builds that
// directory itself.
constexpr const char* secureBootName = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";

// The returned directory is passed as the root, so its etc, proc and sys take the place of the
// real ones.
fs::path machine(const std::string& name) {
    return testing::sourceDirectory() / "tests" / "fixtures" / "linux" / "security" / name;
}

// gtest accepts only letters, digits and underscores in these names and wants them unique within a
// table, so a row's name must keep to that.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// Rows print as their names in failure messages.
template <typename Row>
    requires requires(const Row& row) { row.name; }
// The constraint limits this overload to types with a name member; other values keep gtest's own
// printing.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// ---- whole machines ----

struct MachineRow {
    std::string name;
    std::string directory;
    std::optional<bool> enabled;
    // True when unwanted incoming packets are dropped without an answer. A policy that rejects
    // them counts as false, because the sender gets a reply.
    std::optional<bool> stealth;
    // Whether the root file system lies on an encrypted device; absent when the device chain
    // cannot be followed.
    std::optional<bool> fileVault;
    // Compared with systemIntegrityProtection, the field that carries Secure Boot here.
    std::optional<bool> secureBoot;
};

class LinuxSecurityMachine : public ::testing::TestWithParam<MachineRow> {};

TEST_P(LinuxSecurityMachine, ReadsWhatEachSourceCanTell) {
    const MachineRow& row = GetParam();
    HelperMacState state;
    // Set beforehand to prove that the reader clears it: Linux has no such setting, and a leftover
    // true would be reported as fact. osVersion and listeners are filled for the opposite reason,
    // to prove that they are not touched.
    state.gatekeeper = true;
    state.osVersion = "kept";
    state.listeners = std::vector<HelperListener>{};
    readLinuxSecurity(machine(row.directory), state);

    // An ASSERT rather than an EXPECT, because the lines below dereference firewall.
    ASSERT_TRUE(state.firewall.has_value());
    EXPECT_EQ(state.firewall->enabled, row.enabled);
    EXPECT_EQ(state.firewall->stealth, row.stealth);
    EXPECT_EQ(state.firewall->blockAll, std::nullopt);
    EXPECT_EQ(state.fileVault, row.fileVault);
    EXPECT_EQ(state.systemIntegrityProtection, row.secureBoot);
    EXPECT_EQ(state.gatekeeper, std::nullopt);
    // Fields other readers fill are left as they were.
    EXPECT_EQ(state.osVersion, "kept");
    EXPECT_EQ(state.listeners, std::vector<HelperListener>{});
}

// The four values in a row are enabled, stealth, fileVault and secureBoot. With a drop zone and
// hidden processes, stealth is absent because it depends on whether firewalld runs: true if it
// does, false if it does not. Likewise ufw being off settles nothing when nftables is set to
// start, since its rules may filter on their own.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxSecurityMachine,
    ::testing::Values(
        // Ubuntu as installed: ufw's DROP default is not in force while ufw is off.
        MachineRow{"UbuntuDefaultUfwOffPlainPartitionSecureBootOn", "ubuntu-default", false, false, false, true},
        MachineRow{"UfwOnDroppingLvmOnLuksSecureBootOff", "ufw-on-luks-lvm", true, true, true, false},
        MachineRow{"UfwOnRejectingLvmWithoutLuksNoUefi", "ufw-reject-lvm-plain", true, false, false, std::nullopt},
        // The zone in etc/ overrides the shipped one of the same name.
        MachineRow{"FirewalldDropZoneLuksOnPartitionSecureBootCutShort", "firewalld-drop-zone", true, true, true,
                   std::nullopt},
        // A user's process called firewalld and a container's firewalld are not this machine's.
        MachineRow{"FirewalldDropZoneOnlyImpostorsRunning", "firewalld-impostors", false, false, true, std::nullopt},
        MachineRow{"FirewalldShippedPublicZoneOverlayRootUefiWithoutVariable", "firewalld-public-overlay", true,
                   false, std::nullopt, std::nullopt},
        MachineRow{"FirewalldStoppedDeviceChainBroken", "firewalld-stopped-broken-chain", false, false, std::nullopt,
                   std::nullopt},
        MachineRow{"FirewalldDropZoneWithProcessesHidden", "firewalld-processes-hidden", std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt},
        // Running or not, a firewalld whose default zone rejects drops nothing silently.
        MachineRow{"FirewalldRejectingZoneWithProcessesHidden", "firewalld-processes-hidden-public-zone",
                   std::nullopt, false, std::nullopt, std::nullopt},
        MachineRow{"UfwOffButNftablesSetToStart", "ufw-off-nftables-enabled", std::nullopt, std::nullopt,
                   std::nullopt, std::nullopt},
        // btrfs shows no device of its own: the source it was mounted from is followed instead.
        MachineRow{"BtrfsOnLuks", "btrfs-on-luks", std::nullopt, std::nullopt, true, std::nullopt},
        MachineRow{"BtrfsOnAPartition", "btrfs-on-partition", std::nullopt, std::nullopt, false, std::nullopt},
        MachineRow{"NothingVisible", "empty", std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
    rowName<MachineRow>);

// This machine is a VM: ext4 straight on a virtio disk (fileVault false), neither ufw, firewalld
// nor a netfilter service (the firewall's fields all absent), no UEFI. The test only holds what
// must be true anywhere.
struct ProcessStatusRow {
    std::string name;
    // Text in the form of /proc/<pid>/status, where a tab follows the colon and separates the
    // numbers.
    std::string status;
    bool hostRoot;
};

class LinuxProcessStatus : public ::testing::TestWithParam<ProcessStatusRow> {};

TEST_P(LinuxProcessStatus, TellsTheHostsRootProcesses) { EXPECT_EQ(isHostRootProcess(GetParam().status), GetParam().hostRoot); }

// Uid lists the real, effective, saved and file system ids, and the first decides. NSpid gives the
// process's pid in each nested pid namespace, so two numbers, such as 2400 and 1, mark a process
// inside a container. A missing NSpid line is accepted, as older kernels do not write it, but
// without a Uid line the answer is false. The id must be a whole number: "0x" does not pass for 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxProcessStatus,
    ::testing::Values(ProcessStatusRow{"Root", "Name:\tfirewalld\nUid:\t0\t0\t0\t0\nNSpid:\t688\n", true},
                      ProcessStatusRow{"RootOnAKernelWithoutNamespaceLines", "Uid:\t0\t0\t0\t0\n", true},
                      ProcessStatusRow{"AnotherUser", "Uid:\t65534\t65534\t65534\t65534\nNSpid:\t2301\n", false},
                      // Set-user-ID to root: the real user is still the one who started it.
                      ProcessStatusRow{"EffectiveRootOnly", "Uid:\t1000\t0\t0\t0\nNSpid:\t90\n", false},
                      ProcessStatusRow{"RootOfANestedNamespace", "Uid:\t0\t0\t0\t0\nNSpid:\t2400\t1\n", false},
                      ProcessStatusRow{"NoUidLine", "Name:\tfirewalld\nNSpid:\t688\n", false},
                      ProcessStatusRow{"UidNotAlone", "Uid:\t0x\t0\t0\t0\n", false},
                      ProcessStatusRow{"Empty", "", false}),
    rowName<ProcessStatusRow>);

// The outcome differs from one machine to the next, so just the relations between fields are
// checked. Returning at all also counts, since the real proc and sys trees are walked here.
TEST(LinuxSecurityRealMachine, ReadsTheRealRootAndEnds) {
    HelperMacState state;
    state.gatekeeper = true;
    readLinuxSecurity("/", state);
    ASSERT_TRUE(state.firewall.has_value());
    EXPECT_FALSE(state.firewall->blockAll.has_value());
    EXPECT_FALSE(state.gatekeeper.has_value());
    // An absent stealth does not equal true, so unknown values skip this check. Dropping packets
    // silently implies a firewall in force.
    if (state.firewall->stealth == true) {
        EXPECT_EQ(state.firewall->enabled, true);
    }
    // Without UEFI there can be no Secure Boot answer. The reverse is not asserted, because a UEFI
    // machine may still lack the variable.
    if (!fs::exists("/sys/firmware/efi")) {
        EXPECT_FALSE(state.systemIntegrityProtection.has_value());
    }
}

// ---- shell-style assignments ----

struct ShellRow {
    std::string name;
    std::string text;
    // Absent covers both a variable that is never assigned and one whose value cannot be known
    // from the text. An assignment of nothing, KEY=, gives an empty string instead.
    std::optional<std::string> value;
};

class LinuxShellVariable : public ::testing::TestWithParam<ShellRow> {};

TEST_P(LinuxShellVariable, GivesWhatTheShellWouldAssign) {
    // The name looked up is the same for the whole table, so rows such as KEYS=yes and MYKEY=yes
    // show that it must match in full.
    EXPECT_EQ(shellVariable(GetParam().text, "KEY"), GetParam().value);
}

// A later assignment that cannot be evaluated hides an earlier one: KEY=no followed by
// KEY="$OTHER" is absent, not "no", because the shell would have replaced the value. In contrast,
// KEY=yes true sets KEY for that one command only, so the earlier "no" stands. An unclosed quote
// also makes the value unknown.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxShellVariable,
    ::testing::Values(ShellRow{"Plain", "KEY=yes\n", "yes"}, ShellRow{"DoubleQuoted", "KEY=\"DROP\"\n", "DROP"},
                      ShellRow{"SingleQuotedKeepsHashAndDollar", "KEY='a # $b'\n", "a # $b"},
                      ShellRow{"TrailingComment", "KEY=yes   # on\n", "yes"},
                      ShellRow{"HashInsideAWordIsNoComment", "KEY=yes#no\n", "yes#no"},
                      ShellRow{"CommentedOutLinesIgnored", "#KEY=no\nKEY=yes\n# KEY=no\n", "yes"},
                      ShellRow{"LastAssignmentWins", "KEY=no\nKEY=yes\n", "yes"},
                      ShellRow{"ExportedAndIndented", "  export KEY=yes\n", "yes"},
                      ShellRow{"CarriageReturns", "KEY=yes\r\n", "yes"},
                      ShellRow{"SemicolonEndsTheWord", "KEY=yes; OTHER=no\n", "yes"},
                      ShellRow{"EscapedQuote", "KEY=\"a\\\"b\"\n", "a\"b"}, ShellRow{"Empty", "KEY=\n", ""},
                      ShellRow{"ExpansionIsUnknown", "KEY=no\nKEY=\"$OTHER\"\n", std::nullopt},
                      ShellRow{"CommandSubstitutionIsUnknown", "KEY=`cat f`\n", std::nullopt},
                      ShellRow{"EnvironmentForACommandSetsNothing", "KEY=no\nKEY=yes true\n", "no"},
                      ShellRow{"OpenQuoteIsUnknown", "KEY=no\nKEY=\"yes\n", std::nullopt},
                      ShellRow{"SpaceBeforeEqualsIsACommand", "KEY =yes\n", std::nullopt},
                      ShellRow{"LongerNameIsAnotherVariable", "KEYS=yes\nMYKEY=yes\n", std::nullopt},
                      ShellRow{"Unassigned", "# nothing here\n", std::nullopt}),
    rowName<ShellRow>);

// ---- the values ufw and firewalld keep ----

struct ValueRow {
    std::string name;
    // The parser under test travels in the row, so one suite covers both ufw settings and the
    // Secure Boot variable.
    std::function<std::optional<bool>(std::string_view)> read;
    std::string text;
    std::optional<bool> expected;
};

class LinuxFirewallSetting : public ::testing::TestWithParam<ValueRow> {};

TEST_P(LinuxFirewallSetting, ReadsOnlyKnownValues) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().expected); }

// Unknown words must come out absent rather than as false, so "maybe" is not taken for off. The
// Secure Boot inputs give their length explicitly because they contain zero bytes: built from the
// bare literal, the five-byte value would stop after its first byte. Four bytes of attributes
// precede a single value byte, so any length but 5 and any value but 0 or 1 is absent.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxFirewallSetting,
    ::testing::Values(ValueRow{"UfwYesInCapitals", ufwEnabled, "ENABLED=YES\n", true},
                      ValueRow{"UfwNo", ufwEnabled, "ENABLED=no\n", false},
                      ValueRow{"UfwOtherWord", ufwEnabled, "ENABLED=maybe\n", std::nullopt},
                      ValueRow{"UfwUnset", ufwEnabled, "LOGLEVEL=low\n", std::nullopt},
                      ValueRow{"UfwDrop", ufwDropsIncoming, "DEFAULT_INPUT_POLICY=\"DROP\"\n", true},
                      ValueRow{"UfwDropLowerCase", ufwDropsIncoming, "DEFAULT_INPUT_POLICY=drop\n", true},
                      ValueRow{"UfwAccept", ufwDropsIncoming, "DEFAULT_INPUT_POLICY=\"ACCEPT\"\n", false},
                      ValueRow{"UfwReject", ufwDropsIncoming, "DEFAULT_INPUT_POLICY=\"REJECT\"\n", false},
                      ValueRow{"UfwPolicyUnset", ufwDropsIncoming, "IPV6=yes\n", std::nullopt},
                      ValueRow{"SecureBootOn", parseSecureBootVariable, std::string("\x06\0\0\0\x01", 5), true},
                      ValueRow{"SecureBootOff", parseSecureBootVariable, std::string("\x06\0\0\0\0", 5), false},
                      ValueRow{"SecureBootOnlyAttributes", parseSecureBootVariable, std::string("\x06\0\0\0", 4),
                               std::nullopt},
                      ValueRow{"SecureBootTooLong", parseSecureBootVariable, std::string("\x06\0\0\0\x01\x01", 6),
                               std::nullopt},
                      ValueRow{"SecureBootOtherValue", parseSecureBootVariable, std::string("\x06\0\0\0\x02", 5),
                               std::nullopt},
                      ValueRow{"SecureBootEmpty", parseSecureBootVariable, "", std::nullopt}),
    rowName<ValueRow>);

struct TextRow {
    std::string name;
    // Returns either the default zone from firewalld.conf or the target attribute of a zone file,
    // depending on the row.
    std::function<std::optional<std::string>(std::string_view)> read;
    std::string text;
    std::optional<std::string> expected;
};

class LinuxFirewalldText : public ::testing::TestWithParam<TextRow> {};

TEST_P(LinuxFirewalldText, ReadsOnlyWhatIsWellFormed) { EXPECT_EQ(GetParam().read(GetParam().text), GetParam().expected); }

// Missing and malformed are told apart. An unset or empty DefaultZone gives "public" and a zone
// without a target gives "default", while text that breaks the format is absent, so it cannot pass
// for a harmless default. A zone name with path parts such as ../../ is refused because it would
// lead out of the zone directory. A zone element inside a comment is not the root: the row with
// ACCEPT in a comment expects the %%REJECT%% that follows.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxFirewalldText,
    ::testing::Values(
        TextRow{"ZoneNamed", firewalldDefaultZone, "# Default: public\nDefaultZone=home\n", "home"},
        TextRow{"ZoneBlanksTrimmed", firewalldDefaultZone, "DefaultZone = work \n", "work"},
        TextRow{"ZoneUnsetFallsBackToPublic", firewalldDefaultZone, "#DefaultZone=drop\nCleanupOnExit=yes\n", "public"},
        TextRow{"ZoneEmptyFallsBackToPublic", firewalldDefaultZone, "DefaultZone=\n", "public"},
        TextRow{"ZoneLastWins", firewalldDefaultZone, "DefaultZone=home\nDefaultZone=drop\n", "drop"},
        TextRow{"ZoneLeavingTheDirectoryRefused", firewalldDefaultZone, "DefaultZone=../../etc/shadow\n", std::nullopt},
        TextRow{"ZoneQuotedIsNoZoneName", firewalldDefaultZone, "DefaultZone=\"drop\"\n", std::nullopt},
        TextRow{"TargetAbsentIsDefault", firewalldZoneTarget, "<?xml version=\"1.0\"?>\n<zone>\n<short>P</short></zone>",
                "default"},
        TextRow{"TargetDrop", firewalldZoneTarget, "<zone target=\"DROP\">", "DROP"},
        TextRow{"TargetSingleQuotedAcrossLines", firewalldZoneTarget, "<zone\n  version='1.0'\n  target = 'DROP' >",
                "DROP"},
        TextRow{"TargetAfterCommentAndDoctype", firewalldZoneTarget,
                "\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- <zone target=\"ACCEPT\"> --><!DOCTYPE zone>\n"
                "<zone target=\"%%REJECT%%\"/>",
                "%%REJECT%%"},
        TextRow{"SelfClosingWithoutTarget", firewalldZoneTarget, "<zone/>", "default"},
        TextRow{"OtherRootElement", firewalldZoneTarget, "<service target=\"DROP\">", std::nullopt},
        TextRow{"LongerElementName", firewalldZoneTarget, "<zones target=\"DROP\">", std::nullopt},
        TextRow{"TargetTwice", firewalldZoneTarget, "<zone target=\"ACCEPT\" target=\"DROP\">", std::nullopt},
        TextRow{"TargetWithEntity", firewalldZoneTarget, "<zone target=\"&drop;\">", std::nullopt},
        TextRow{"UnquotedAttribute", firewalldZoneTarget, "<zone target=DROP>", std::nullopt},
        TextRow{"UnterminatedTag", firewalldZoneTarget, "<zone target=\"DROP\"", std::nullopt},
        TextRow{"UnterminatedComment", firewalldZoneTarget, "<!-- <zone target=\"DROP\">", std::nullopt},
        TextRow{"InternalSubset", firewalldZoneTarget, "<!DOCTYPE zone [<!ENTITY d \"DROP\">]><zone target=\"DROP\">",
                std::nullopt},
        TextRow{"TextBeforeTheRoot", firewalldZoneTarget, "junk<zone target=\"DROP\">", std::nullopt},
        TextRow{"Empty", firewalldZoneTarget, "", std::nullopt}),
    rowName<TextRow>);

// ---- the root's device ----

struct DeviceRow {
    std::string name;
    std::string text;
    // The number of the block device under the visible root, or absent when no such device can be
    // named, as with an overlay.
    std::optional<DeviceNumber> expected;
};

class LinuxRootMount : public ::testing::TestWithParam<DeviceRow> {};

// The number of optional fields, such as shared:1 and master:4, varies, so the source cannot be
// found by counting from the left. It is the second field after the lone hyphen. A line without
// the hyphen or without a source gives nothing, and so does a line whose mount point is /home.
TEST(LinuxRootMountSource, IsTheFieldAfterTheFileSystemType) {
    EXPECT_EQ(rootMountSource("28 1 0:31 /@ / rw shared:1 master:4 - btrfs /dev/mapper/root rw,subvol=/@\n"),
              "/dev/mapper/root");
    EXPECT_EQ(rootMountSource("28 1 0:31 / / rw - btrfs /dev/sda2 rw\n"), "/dev/sda2");
    EXPECT_EQ(rootMountSource("28 1 0:31 / / rw - btrfs\n"), std::nullopt);
    EXPECT_EQ(rootMountSource("28 1 0:31 / / rw btrfs /dev/sda2 rw\n"), std::nullopt);
    EXPECT_EQ(rootMountSource("30 28 8:1 / /home rw - ext4 /dev/sda1 rw\n"), std::nullopt);
}

TEST_P(LinuxRootMount, FindsTheVisibleRootsBlockDevice) {
    EXPECT_EQ(rootMountDevice(GetParam().text), GetParam().expected);
}

// Put in front of some rows so that the root is not on the first line and a mount elsewhere has to
// be passed over.
const std::string procMount = "22 28 0:21 / /proc rw,relatime shared:12 - proc proc rw\n";

// When several mounts sit on /, the one on top counts, and the parent id in the second field tells
// which that is. Mount 40 has parent 28, so it covers 28 even when its line comes first, and the
// answer is 8:1. Major number 0 belongs to file systems without a block device, so an overlay at
// 0:60 on top gives absent although a disk lies below. The /@ in the fourth field is the directory
// within the file system and changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxRootMount,
    ::testing::Values(
        DeviceRow{"Ext4OnAPartition", procMount + "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n",
                  DeviceNumber{259, 2}},
        DeviceRow{"SubvolumeBoundAsRoot", "28 1 254:0 /@ / rw shared:1 - ext4 /dev/dm-0 rw\n", DeviceNumber{254, 0}},
        DeviceRow{"Overlay", "1201 1150 0:52 / / rw,relatime - overlay overlay rw,lowerdir=/l\n", std::nullopt},
        DeviceRow{"OverlayStackedOnADisk",
                  "28 1 8:1 / / rw - ext4 /dev/sda1 rw\n40 28 0:60 / / rw - overlay overlay rw\n", std::nullopt},
        DeviceRow{"DiskStackedOnATmpfsListedFirst",
                  "40 28 8:1 / / rw - ext4 /dev/sda1 rw\n28 1 0:30 / / rw - tmpfs tmpfs rw\n", DeviceNumber{8, 1}},
        DeviceRow{"OnlyOtherMountPoints", procMount + "30 28 8:1 / /root rw - ext4 /dev/sda1 rw\n", std::nullopt},
        DeviceRow{"DeviceNotNumbers", "28 1 x:y / / rw - ext4 /dev/sda1 rw\n", std::nullopt},
        DeviceRow{"ShortLine", "28 1 8:1 /\n", std::nullopt}, DeviceRow{"Empty", "", std::nullopt}),
    rowName<DeviceRow>);

struct NumberRow {
    std::string name;
    std::string text;
    std::optional<DeviceNumber> expected;
};

class LinuxDeviceNumber : public ::testing::TestWithParam<NumberRow> {};

TEST_P(LinuxDeviceNumber, IsTwoUnsignedDecimals) { EXPECT_EQ(parseDeviceNumber(GetParam().text), GetParam().expected); }

// 4294967296 is 2^32, one more than 32 bits can hold, and must be refused rather than wrap round
// to 0. A trailing newline is accepted because sysfs writes one; signs, a third part and an empty
// half are not.
INSTANTIATE_TEST_SUITE_P(Table, LinuxDeviceNumber,
                         ::testing::Values(NumberRow{"AsSysfsWritesIt", "254:0\n", DeviceNumber{254, 0}},
                                           NumberRow{"WithoutNewline", "259:12", DeviceNumber{259, 12}},
                                           NumberRow{"NoColon", "254", std::nullopt},
                                           NumberRow{"Signed", "+8:-1", std::nullopt},
                                           NumberRow{"ThreeParts", "8:1:2", std::nullopt},
                                           NumberRow{"TooLarge", "4294967296:0", std::nullopt},
                                           NumberRow{"EmptyMinor", "8:", std::nullopt}),
                         rowName<NumberRow>);

struct UuidRow {
    std::string name;
    std::string uuid;
    // True for mappings that hide the data, not for those that merely verify it.
    bool encrypting;
};

class LinuxDeviceMapperUuid : public ::testing::TestWithParam<UuidRow> {};

TEST_P(LinuxDeviceMapperUuid, TellsEncryptionFromIntegrityAndVolumes) {
    EXPECT_EQ(isEncryptingDeviceMapperUuid(GetParam().uuid), GetParam().encrypting);
}

// The CRYPT- prefix alone proves nothing: verity and integrity mappings carry it too but leave the
// data readable. The type after the prefix decides, and the match is case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Table, LinuxDeviceMapperUuid,
    ::testing::Values(UuidRow{"Luks2", "CRYPT-LUKS2-9b2e4d6f8a0c4e2a9c1b3d5f7e9a0b1c-luks-9b2e", true},
                      UuidRow{"Luks1", "CRYPT-LUKS1-0c1d2e3f-cryptroot", true},
                      UuidRow{"Plain", "CRYPT-PLAIN-cryptswap", true},
                      UuidRow{"BitLocker", "CRYPT-BITLK-3a4b-win", true},
                      UuidRow{"Verity", "CRYPT-VERITY-5c6d-root-verity", false},
                      UuidRow{"Integrity", "CRYPT-INTEGRITY-data", false},
                      UuidRow{"LuksIntegritySubdevice", "CRYPT-SUBDEV-9b2e-luks_dif", false},
                      UuidRow{"Lvm", "LVM-Xq3bYt0fJ2kL9mN4pR7sT1uV5wX8yZ0a", false},
                      UuidRow{"LowerCase", "crypt-luks2-9b2e", false}, UuidRow{"Empty", "", false}),
    rowName<UuidRow>);

// ---- device stacks sysfs could never show, built on the spot ----

// Device-mapper devices 254:N in a bare sysfs, each listing its slaves as the kernel does.
class DeviceStack {
public:
    DeviceStack() {
        // The root is mounted from 254:0, so the search starts at index 0 and a row has to create
        // that device for its stack to be found.
        testing::writeFile(root_ / "proc/self/mountinfo", "28 1 254:0 / / rw - ext4 /dev/dm-0 rw\n");
    }
    // Slaves are given by index and need not exist yet, because a symlink may dangle until its
    // target is created. That is what allows two devices to list each other.
    void device(int index, const std::string& uuid, const std::vector<int>& slaves) {
        fs::path directory = root_.path() / "sys/dev/block" / ("254:" + std::to_string(index));
        writeFile(directory / "dev", "254:" + std::to_string(index) + "\n");
        writeFile(directory / "dm/uuid", uuid + "\n");
        // Created even when there are no slaves, so the lowest device shows an empty directory
        // rather than none.
        fs::create_directories(directory / "slaves");
        for (int slave : slaves) {
            // The target is resolved from the slaves directory: from 254:0/slaves, two steps up is
            // sys/dev/block, which gives sys/dev/block/254:1. Being relative, it stays inside the
            // temporary root and does not reach the real /sys.
            fs::create_symlink("../../254:" + std::to_string(slave), directory / "slaves" / ("dm-" + std::to_string(slave)));
        }
    }
    const fs::path& root() const { return root_.path(); }

private:
    TemporaryDirectory root_;
};

struct StackRow {
    std::string name;
    std::function<void(DeviceStack&)> build;
    // True once an encrypting device is met, false when the stack was seen to its end without one,
    // absent when it could not be followed completely.
    std::optional<bool> expected;
};

class LinuxDeviceStack : public ::testing::TestWithParam<StackRow> {};

TEST_P(LinuxDeviceStack, IsFollowedWithinBounds) {
    DeviceStack stack;
    // Each row starts from a fresh stack, so devices with the same index in different rows do not
    // meet.
    GetParam().build(stack);
    EXPECT_EQ(readRootDiskEncryption(stack.root()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinuxDeviceStack,
    ::testing::Values(
        StackRow{"LuksTenLevelsDown",
                 [](DeviceStack& s) {
                     // Devices 0 to 9 each point to the next one, so the encrypted device 10 is
                     // reached only by following all ten links.
                     for (int i = 0; i < 10; ++i) s.device(i, "LVM-" + std::to_string(i), {i + 1});
                     s.device(10, "CRYPT-LUKS2-abc-root", {});
                 },
                 true},
        StackRow{"TwoDevicesListingEachOtherEnd",
                 [](DeviceStack& s) {
                     // The search must remember where it has been, or it would go round for ever.
                     // Both devices have then been seen and neither encrypts, so the answer is a
                     // definite false.
                     s.device(0, "LVM-a", {1});
                     s.device(1, "LVM-b", {0});
                 },
                 false},
        StackRow{"DeeperThanAnyRealStack",
                 [](DeviceStack& s) {
                     // The encrypted device lies 40 links down, beyond the limit on depth. Giving
                     // up must yield absent, because false would claim that the disk is not
                     // encrypted.
                     for (int i = 0; i < 40; ++i) s.device(i, "LVM-" + std::to_string(i), {i + 1});
                     s.device(40, "CRYPT-LUKS2-abc-root", {});
                 },
                 std::nullopt},
        StackRow{"WiderThanAnyRealStack",
                 [](DeviceStack& s) {
                     // Here the number of devices is the limit, not the depth: 100 slaves sit
                     // directly below device 0. None of them encrypts, yet the answer is absent
                     // because not all of them are looked at.
                     std::vector<int> slaves;
                     for (int i = 1; i <= 100; ++i) {
                         slaves.push_back(i);
                         s.device(i, "LVM-" + std::to_string(i), {});
                     }
                     s.device(0, "LVM-0", slaves);
                 },
                 std::nullopt},
        StackRow{"SlaveWithoutDeviceNumber",
                 [](DeviceStack& s) {
                     s.device(0, "LVM-a", {1});
                     // The directory exists but holds no dev file, so the slave cannot be
                     // identified. One unknown branch is enough to rule out a definite false.
                     fs::create_directories(s.root() / "sys/dev/block/254:1");
                 },
                 std::nullopt}),
    rowName<StackRow>);

// ---- what an ordinary user cannot read stays absent ----

// `read` as `nobody`, its three answers each 0 (false), 1 (true) or 2 (absent); nothing when
// the child could not report.
std::optional<std::array<uint8_t, 3>> asNobody(const std::function<std::array<uint8_t, 3>()>& read) {
    // The answer comes back as a string, so the three values travel as one character each. The
    // string is built from iterators, which keeps a value of 0 from ending it early, and the
    // length check refuses a partial answer.
    std::optional<std::string> answer = testing::answerAsNobody([&read] {
        std::array<uint8_t, 3> values = read();
        return std::string(values.begin(), values.end());
    });
    if (!answer || answer->size() != 3) return std::nullopt;
    return std::array<uint8_t, 3>{static_cast<uint8_t>((*answer)[0]), static_cast<uint8_t>((*answer)[1]),
                                  static_cast<uint8_t>((*answer)[2])};
}

// Gives absent a value of its own, so that it cannot be confused with false on the way back: false
// is 0, true is 1 and absent is 2.
uint8_t encoded(std::optional<bool> value) { return value ? static_cast<uint8_t>(*value) : 2; }

TEST(LinuxSecurityUnprivileged, FilesOnlyRootCanReadLeaveTheirFieldsAbsent) {
    // Under any other user the 0600 files would belong to that user and the first reading could
    // not stand for root's.
    if (::geteuid() != 0) HALVORINE_SKIP_UNLESS_CI("needs root to build files only root can read");
    // The directory is opened to everyone so that nobody can enter it. Otherwise all the files
    // would be out of reach, and the test would not show what the individual file modes do.
    TemporaryDirectory directory;
    ::chmod(directory.path().c_str(), 0755);
    const fs::path root = directory.path();
    // One file behind each checked field gets mode 0600: this one for the firewall, dm/uuid for
    // disk encryption and the EFI variable for Secure Boot. The files around them stay readable,
    // so the reader gets as far as the one it may not open.
    writeFile(root / "etc/ufw/ufw.conf", "ENABLED=yes\n", 0600);
    writeFile(root / "etc/default/ufw", "DEFAULT_INPUT_POLICY=\"DROP\"\n", 0644);
    writeFile(root / "proc/self/mountinfo", "28 1 254:0 / / rw - ext4 /dev/dm-0 rw\n", 0644);
    writeFile(root / "sys/dev/block/254:0/dev", "254:0\n", 0644);
    writeFile(root / "sys/dev/block/254:0/dm/uuid", "CRYPT-LUKS2-abc-root\n", 0600);
    writeFile(root / "sys/firmware/efi/efivars" / secureBootName, std::string("\x06\0\0\0\x01", 5), 0600);
    // Captures the path by value and starts from an empty state, so both runs below are
    // independent of each other.
    auto read = [root] {
        HelperMacState state;
        readLinuxSecurity(root, state);
        return std::array<uint8_t, 3>{encoded(state.firewall->enabled), encoded(state.fileVault),
                                      encoded(state.systemIntegrityProtection)};
    };
    // The reading as root comes first as a control: it shows that the tree yields true three
    // times, so any 2 in the second reading comes from the change of user. If the child cannot
    // report, asNobody returns nothing and the comparison fails as well.
    EXPECT_EQ(read(), (std::array<uint8_t, 3>{1, 1, 1}));
    // An unreadable ufw.conf is still a ufw that may be on, so not "off" either.
    EXPECT_EQ(asNobody(read), (std::optional<std::array<uint8_t, 3>>{{2, 2, 2}}));
}

}  // namespace
}  // namespace halvorine
