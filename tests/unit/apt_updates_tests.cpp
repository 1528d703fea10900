/*
 * Checks how a machine's apt configuration, package status and package lists become one Updates
 * record, from single interval texts and origin entries up to whole directory trees. The table
 * tests call the parsing functions directly; the rest lay out a scratch machine from fixtures,
 * change or damage it, and point an AptUpdatesReader at its root. Results are mostly compared as
 * text from describe(), so that a setting that is unknown stays distinct from one that is off, and
 * an unknown pending list from an empty one. Later tests keep one reader across two reads to check
 * its kept answer, compare snapshots of the tree to show that reading writes nothing, and finally
 * read the real machine.
 */
#include "readers/apt_updates.h"

#include "platform/confinement.h"
#include "tests/support/as_nobody.h"
#include "tests/support/run_command.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sstream>

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::readFile;
using testing::writeFile;

// Googletest builds the test's name from this, so a row's name must be unique within its table and
// hold only letters, digits and underscores.
template <typename Row>
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

// Rows print as their names in failure messages.
template <typename Row>
    requires requires(const Row& row) { row.name; }
// The constraint keeps this template away from types without a `name`, which googletest then
// prints in its usual way. It is found by argument-dependent lookup, so it has to stay in the
// namespace of the row types.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Three states, not two: "absent" means the setting could not be determined and must never compare
// equal to "false".
std::string flag(const std::optional<bool>& value) { return value ? (*value ? "true" : "false") : "absent"; }

// One line per record, so that a failing comparison shows every field.
std::string describe(const std::optional<Updates>& updates) {
    // No record at all differs from a record whose fields are all absent, so it gets a text of its
    // own.
    if (!updates) return "no record";
    std::string text = "check=" + flag(updates->automaticCheck) + " download=" + flag(updates->automaticDownload) +
                       " install=" + flag(updates->macOSAutoInstall) +
                       " security=" + flag(updates->securityResponses) + " pending=";
    // An absent list gives "pending=absent" while a known but empty one gives "pending=[]".
    // Several tests rest on that difference: the first says nothing is known, the second that
    // nothing can be upgraded.
    if (!updates->pending) return text + "absent";
    text += "[";
    // For allOff with basePending the whole text ends in "pending=[alpha 2.0 | echo 1:2.0]".
    for (size_t i = 0; i < updates->pending->size(); ++i) text += (i == 0 ? "" : " | ") + (*updates->pending)[i];
    return text + "]";
}

// The four values go in the order describe() prints them: check, download, install, security. The
// pending list is left as Updates itself starts it; withPending() fills it in.
Updates settings(std::optional<bool> check, std::optional<bool> download, std::optional<bool> install,
                 std::optional<bool> security) {
    Updates updates;
    updates.automaticCheck = check;
    updates.automaticDownload = download;
    updates.macOSAutoInstall = install;
    updates.securityResponses = security;
    return updates;
}

// Takes the record by value, so shared constants such as allOff can be passed in and stay
// unchanged.
Updates withPending(Updates updates, std::optional<std::vector<std::string>> pending) {
    updates.pending = std::move(pending);
    return updates;
}

const Updates allOff = settings(false, false, false, false);
// The answer for the untouched base fixture. Most machine tests start from it, so a change to that
// fixture's status or lists has to be carried over here. The "1:" in echo's version is an epoch
// and belongs to the title.
const std::vector<std::string> basePending{"alpha 2.0", "echo 1:2.0"};

// ---- the periodic job's intervals ----

struct IntervalRow {
    std::string name;
    std::optional<std::string> value;
    // True when the job would run, false when it would not, and nothing when the text is not an
    // interval the job can read.
    std::optional<bool> runs;
};

class AptPeriodicInterval : public ::testing::TestWithParam<IntervalRow> {};

TEST_P(AptPeriodicInterval, ReadsAsTheDailyJobDoes) {
    EXPECT_EQ(aptPeriodicIntervalRuns(GetParam().value), GetParam().runs);
}

// Only an unset value and the exact text "0" mean off; "0d" and "00" differ from it as text and
// therefore run. Text that is no number with a known unit gives no answer rather than a guess. The
// last row lies above 9223372036854775807, the largest signed 64-bit number.
INSTANTIATE_TEST_SUITE_P(
    Values, AptPeriodicInterval,
    ::testing::Values(IntervalRow{"Unset", std::nullopt, false}, IntervalRow{"Zero", "0", false},
                      IntervalRow{"EveryDay", "1", true}, IntervalRow{"EveryWeek", "7", true},
                      IntervalRow{"Always", "always", true}, IntervalRow{"Hours", "12h", true},
                      IntervalRow{"Minutes", "30m", true}, IntervalRow{"Seconds", "45s", true},
                      IntervalRow{"DaysSpelledOut", "2d", true},
                      // The job compares the text with "0" before it reads the number.
                      IntervalRow{"ZeroDaysRunsEveryTime", "0d", true}, IntervalRow{"DoubleZero", "00", true},
                      IntervalRow{"Empty", "", std::nullopt}, IntervalRow{"Word", "daily", std::nullopt},
                      IntervalRow{"Negative", "-1", std::nullopt}, IntervalRow{"UnknownUnit", "1w", std::nullopt},
                      IntervalRow{"UnitOnly", "d", std::nullopt}, IntervalRow{"LeadingBlank", " 1", std::nullopt},
                      IntervalRow{"AlwaysCapitalised", "Always", std::nullopt},
                      IntervalRow{"PastTheShellsArithmetic", "9999999999999999999", std::nullopt}),
    rowName<IntervalRow>);

// ---- unattended-upgrades' origins ----

enum class OriginList { pattern, allowed };

// The two lists have different syntaxes, so `list` picks the parser: patterns are comma-separated
// key=value parts, allowed origins are "origin:archive".
struct OriginRow {
    std::string name;
    OriginList list;
    std::string entry;
    bool security;
};

class UnattendedUpgradesOrigin : public ::testing::TestWithParam<OriginRow> {};

TEST_P(UnattendedUpgradesOrigin, NamesASecurityArchiveOrNot) {
    const OriginRow& row = GetParam();
    bool names = row.list == OriginList::pattern ? originsPatternNamesSecurity(row.entry)
                                                 : allowedOriginNamesSecurity(row.entry);
    EXPECT_EQ(names, row.security) << row.entry;
}

// In a pattern the archive, suite, codename or label can name security, but the origin, site or
// component cannot. Blanks around parts and keys are ignored and so is case, as "codename =
// bookworm-Security" shows. In an allowed origin only the text after the colon counts:
// "Security:stable" is false, and without a colon there is no archive to look at. Variables such
// as ${distro_codename} are left unexpanded in the entries.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnattendedUpgradesOrigin,
    ::testing::Values(
        OriginRow{"DebianSecurityCodename", OriginList::pattern,
                  "origin=Debian,codename=${distro_codename}-security,label=Debian-Security", true},
        OriginRow{"DebianSecurityLabel", OriginList::pattern,
                  "origin=Debian,codename=${distro_codename},label=Debian-Security", true},
        OriginRow{"DebianMain", OriginList::pattern, "origin=Debian,codename=${distro_codename},label=Debian", false},
        OriginRow{"ShortKeys", OriginList::pattern, "o=Ubuntu,a=jammy-security", true},
        OriginRow{"SuiteKey", OriginList::pattern, "origin=Debian,suite=stable-security", true},
        OriginRow{"BlanksAroundParts", OriginList::pattern, "origin=Debian, codename = bookworm-Security", true},
        OriginRow{"OnlyTheOriginSaysSecurity", OriginList::pattern, "origin=Security-Team", false},
        OriginRow{"OnlyTheSiteSaysSecurity", OriginList::pattern, "site=security.debian.org", false},
        OriginRow{"OnlyTheComponentSaysSecurity", OriginList::pattern, "origin=Debian,component=security", false},
        OriginRow{"Wildcard", OriginList::pattern, "origin=*", false},
        OriginRow{"PatternWithoutEquals", OriginList::pattern, "codename-security", false},
        OriginRow{"EmptyPattern", OriginList::pattern, "", false},
        OriginRow{"UbuntuSecurity", OriginList::allowed, "${distro_id}:${distro_codename}-security", true},
        OriginRow{"UbuntuRelease", OriginList::allowed, "${distro_id}:${distro_codename}", false},
        OriginRow{"UbuntuEsmApps", OriginList::allowed, "${distro_id}ESMApps:${distro_codename}-apps-security",
                  true},
        OriginRow{"OriginNamedSecurity", OriginList::allowed, "Security:stable", false},
        OriginRow{"AllowedWithoutColon", OriginList::allowed, "Debian-security", false}),
    rowName<OriginRow>);

// ---- what the job does with its settings ----

AptPeriodicSettings periodic(std::optional<std::string> update, std::optional<std::string> download,
                             std::optional<std::string> unattended, std::vector<std::string> patterns = {},
                             std::vector<std::string> allowed = {}, std::optional<std::string> enable = std::nullopt) {
    // `enable` comes last among the parameters, though it governs the whole job, because only a
    // few rows set it. An argument of std::nullopt means the option is not in the configuration,
    // which is a different input from "0".
    AptPeriodicSettings result;
    result.enable = std::move(enable);
    result.updatePackageLists = std::move(update);
    result.downloadUpgradeable = std::move(download);
    result.unattendedUpgrade = std::move(unattended);
    result.originsPatterns = std::move(patterns);
    result.allowedOrigins = std::move(allowed);
    return result;
}

// The first pattern is the plain archive and the second the security one, so a row using this list
// also shows that one matching entry among others is enough.
const std::vector<std::string> debianSecurity{
    "origin=Debian,codename=${distro_codename},label=Debian",
    "origin=Debian,codename=${distro_codename}-security,label=Debian-Security"};

struct SettingsRow {
    std::string name;
    AptPeriodicSettings periodic;
    Updates expected;
};

class AptSettings : public ::testing::TestWithParam<SettingsRow> {};

TEST_P(AptSettings, GiveWhatTheJobDoes) {
    EXPECT_EQ(describe(aptUpdateSettings(GetParam().periodic)), describe(GetParam().expected));
}

// Lists and downloads are judged separately: an unreadable "daily" makes the check absent and
// leaves the download answer alone. Security needs both a running unattended upgrade and an origin
// naming security. With "weekly" and debianSecurity it is therefore unknown, but with "weekly" and
// no such origin it is false whatever the interval means. An `enable` of zero, even with blanks
// around it, turns all four off.
INSTANTIATE_TEST_SUITE_P(
    Combinations, AptSettings,
    ::testing::Values(
        SettingsRow{"NothingSet", periodic(std::nullopt, std::nullopt, std::nullopt), allOff},
        SettingsRow{"ListsOnly", periodic("1", std::nullopt, std::nullopt), settings(true, false, false, false)},
        SettingsRow{"ListsAndDownloads", periodic("1", "1", "0"), settings(true, true, false, false)},
        SettingsRow{"DownloadsWithoutLists", periodic("0", "1", "0"), settings(false, true, false, false)},
        // Debian's own file when unattended upgrades are turned on.
        SettingsRow{"UnattendedAsDebianWritesIt", periodic("1", std::nullopt, "1"), settings(true, false, true, false)},
        SettingsRow{"UnattendedWithoutOrigins", periodic("1", "0", "1"), settings(true, false, true, false)},
        SettingsRow{"UnattendedWithSecurityOrigins", periodic("1", "0", "1", debianSecurity),
                    settings(true, false, true, true)},
        SettingsRow{"UnattendedWithAllowedSecurityOrigin",
                    periodic("1", "0", "1", {}, {"${distro_id}:${distro_codename}-security"}),
                    settings(true, false, true, true)},
        SettingsRow{"SecurityOriginsWithoutUnattended", periodic("1", "0", "0", debianSecurity),
                    settings(true, false, false, false)},
        SettingsRow{"JobDisabled", periodic("1", "1", "1", debianSecurity, {}, "0"), allOff},
        SettingsRow{"JobDisabledWithBlanks", periodic("1", "1", "1", debianSecurity, {}, " 0\n"), allOff},
        // The shell's `-eq` fails on a word, and the job goes on.
        SettingsRow{"JobEnabledByAWord", periodic("1", "1", "0", {}, {}, "no"), settings(true, true, false, false)},
        SettingsRow{"ListsUnreadable", periodic("daily", "1", "0"), settings(std::nullopt, true, false, false)},
        SettingsRow{"ListsUnreadableWithoutDownloads", periodic("daily", "0", "0"),
                    settings(std::nullopt, false, false, false)},
        SettingsRow{"UnattendedUnreadable", periodic("1", "0", "weekly", debianSecurity),
                    settings(true, false, std::nullopt, std::nullopt)},
        SettingsRow{"UnattendedUnreadableButDownloading", periodic("1", "1", "weekly"),
                    settings(true, true, std::nullopt, false)}),
    rowName<SettingsRow>);

// ---- simulated machines ----

fs::path aptFixture(const std::string& name) {
    return testing::sourceDirectory() / "tests" / "fixtures" / "linux" / "apt" / name;
}

// A Debian machine in a scratch directory (an archive offering alpha, bravo, charlie, delta,
// echo and golf; see the base fixture's status and lists), open to every user for reading.
class AptMachine {
public:
    AptMachine() {
        // root() already exists, so the recursive copy puts the fixture's contents straight into
        // it and not into a subdirectory. The mode set afterwards on the root itself lets the
        // tests that read as nobody pass through it.
        fs::copy(aptFixture("base"), root(), fs::copy_options::recursive);
        ::chmod(root().c_str(), 0755);
    }

    const fs::path& root() const { return scratch_.path(); }
    fs::path status() const { return root() / "var/lib/dpkg/status"; }
    fs::path lists() const { return root() / "var/lib/apt/lists"; }
    // apt names a list file after its source's URI, with underscores for slashes, so this name has
    // to agree with the source in the base fixture's sources.list.
    fs::path packages() const { return lists() / "deb.example.org_debian_._Packages"; }

    // Lays a fixture tree over the machine.
    void overlay(const std::string& fixture) const {
        // Files of the same name are replaced and the others stay. Without overwrite_existing the
        // copy would throw at the first file the base already has.
        fs::copy(aptFixture(fixture), root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    void addConfiguration(const std::string& name) const {
        fs::create_directories(root() / "etc/apt/apt.conf.d");
        // The file keeps its name because apt reads this directory in name order, so a "99" file
        // is read after a "10" one. Adding the same file twice throws, as copy_file does not
        // overwrite by default.
        fs::copy_file(aptFixture("conf") / name, root() / "etc/apt/apt.conf.d" / name);
    }
    void addPreferences(const std::string& name) const {
        fs::create_directories(root() / "etc/apt/preferences.d");
        fs::copy_file(aptFixture("conf") / name, root() / "etc/apt/preferences.d" / name);
    }

    // Builds a new reader for each call, so no answer is carried over from an earlier one. A test
    // of the kept answer must hold its own AptUpdatesReader.
    std::optional<Updates> read() const { return AptUpdatesReader(root()).read(); }

private:
    TemporaryDirectory scratch_;
};

// Changes the first occurrence only, so `from` often spans two lines to pin one package, as in
// "Package: alpha\nVersion: 2.0". A failed ASSERT here leaves just this function; it marks the
// test as failed but does not stop the caller.
void replaceIn(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = readFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    writeFile(path, text);
}

// Rewrites a file through a new one renamed over it, as apt and dpkg do.
void replaceByRename(const fs::path& path, const std::string& from, const std::string& to) {
    std::string text = readFile(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    // The new file lies beside the old one, so the rename stays on one file system and swaps the
    // whole file in a single step, giving the path a new inode.
    writeFile(path.string() + ".new", text);
    fs::rename(path.string() + ".new", path);
}

// Returns the full timespec, because rewriteKeepingSizeAndTime() must put back the nanoseconds too
// and snapshot() has to notice a write within the same second.
struct timespec modificationTime(const fs::path& path) {
    struct stat status {};
    ::stat(path.c_str(), &status);
    return status.st_mtim;
}

// The same number of bytes with one text changed, and the old modification time put back:
// a change that only the file's change time shows.
void rewriteKeepingSizeAndTime(const fs::path& path, const std::string& from, const std::string& to) {
    ASSERT_EQ(from.size(), to.size());
    // Has to be read before the rewrite, which sets a new time.
    struct timespec before = modificationTime(path);
    replaceIn(path, from, to);
    // utimensat wants the access time and then the modification time; both get the old
    // modification time here. The change time cannot be set this way: the kernel moves it on with
    // this very call, which leaves the trace the reader must notice.
    struct timespec times[2] = {before, before};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(AptUpdatesReader, ListsInstalledPackagesWithANewerCandidate) {
    // bravo is offered at its installed version, charlie older than installed, delta is not
    // installed, foxtrot offered nowhere and golf only configured.
    AptMachine machine;
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, basePending)));
}

// The first title is exactly 80 characters long, so the cut falls inside the name and no version
// is left to show. "lib-extra" precedes "lib" because the names are compared with the architecture
// attached, and '-' sorts before ':'. Two of the twelve packages fall off the end.
TEST(AptUpdatesReader, ShowsTheFirstTenInAptsOrderCutLikeTheMacsTitles) {
    AptMachine machine;
    machine.overlay("many");
    // apt sorts by name and architecture ("lib-extra:amd64" before "lib:amd64"); twelve are
    // upgradable.
    std::vector<std::string> expected{
        "a-package-whose-name-runs-on-and-on-well-past-what-the-eighty-characters-of-a-ti",
        "kilo 2.0", "lib-extra 2.0", "lib 2.0", "lima 2.0", "mike 2.0", "november 2.0", "oscar 2.0", "papa 2.0",
        "quebec 2.0"};
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, expected)));
}

// Without the pin the same machine gives alpha and echo, so alpha is missing here because of the
// preferences file alone.
TEST(AptUpdatesReader, FollowsThePinsAptFollows) {
    AptMachine machine;
    machine.addPreferences("hold-alpha.pref");
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, std::vector<std::string>{"echo 1:2.0"})));
}

TEST(AptUpdatesReader, NothingUpgradableIsAnEmptyList) {
    AptMachine machine;
    // The description line is part of the search text so that the right package is raised, and not
    // simply the first one that happens to be at version 1.0. After both edits alpha and echo
    // stand at the versions offered.
    replaceIn(machine.status(), "Version: 1.0\nDescription: installed at 1.0",
              "Version: 2.0\nDescription: installed at 1.0");
    replaceIn(machine.status(), "Version: 1:1.0", "Version: 1:2.0");
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, std::vector<std::string>{})));
}

// Covers a root with nothing in it and a full apt tree that lacks only dpkg's status file; both
// give no record, not a record with everything off.
TEST(AptUpdatesReader, NoRecordWhereAptIsNotThePackageManager) {
    TemporaryDirectory empty;
    EXPECT_EQ(describe(AptUpdatesReader(empty.path()).read()), "no record");
    AptMachine withoutStatus;
    fs::remove(withoutStatus.status());
    EXPECT_EQ(describe(withoutStatus.read()), "no record");
}

TEST(AptUpdatesReader, NothingOfTheHostsConfigurationComesIn) {
    // apt itself would read the file APT_CONFIG names; the machine under the root has none.
    testing::ScopedEnvironment environment;
    TemporaryDirectory scratch;
    // Were this file read, 20auto-upgrades would turn check and install on, and the two added
    // lines would lead apt to the host's own packages. The unchanged base answer shows that
    // neither happened.
    writeFile(scratch / "apt.conf", readFile(aptFixture("conf") / "20auto-upgrades") +
                                        "Dir::State::status \"/var/lib/dpkg/status\";\nRootDir \"/\";\n");
    environment.set("APT_CONFIG", (scratch / "apt.conf").c_str());
    AptMachine machine;
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, basePending)));
}

TEST(AptUpdatesReader, StartsNoProgram) {
    AptMachine machine;
    machine.addConfiguration("phase-policy");
    // A percentage on alpha and a machine id give apt's phased updates something to decide, which
    // is where ischroot could be called. The script standing in for it creates `ran` if it is
    // started, so the missing file is the proof. Alpha is expected in the list even at 10 percent.
    replaceIn(machine.packages(), "Package: alpha\nVersion: 2.0\n",
              "Package: alpha\nVersion: 2.0\nPhased-Update-Percentage: 10\n");
    writeFile(machine.root() / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    testing::writeScript(machine.root() / "usr/bin/ischroot",
                         "touch \"" + (machine.root() / "ran").string() + "\"\nexit 1\n");
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, basePending)));
    EXPECT_FALSE(fs::exists(machine.root() / "ran"));
}

struct ConfigurationRow {
    std::string name;
    std::vector<std::string> files;  // from the conf fixtures, into apt.conf.d
    Updates expected;
};

class AptConfiguration : public ::testing::TestWithParam<ConfigurationRow> {};

TEST_P(AptConfiguration, GivesTheSettingsBesideThePendingPackages) {
    AptMachine machine;
    for (const std::string& file : GetParam().files) machine.addConfiguration(file);
    EXPECT_EQ(describe(machine.read()), describe(withPending(GetParam().expected, basePending)));
}

// In each row the pending packages must stay the same, as configuration alone changes here.
// Origins listed without an interval that runs unattended upgrades turn nothing on, and the "99"
// file switches off what the three files before it enable.
INSTANTIATE_TEST_SUITE_P(
    Machines, AptConfiguration,
    ::testing::Values(
        ConfigurationRow{"NothingSet", {}, allOff},
        ConfigurationRow{"ListsAndDownloads", {"10periodic"}, settings(true, true, false, false)},
        ConfigurationRow{"EverythingOff", {"10periodic-off"}, allOff},
        ConfigurationRow{"ListsUnreadable", {"10periodic-unreadable"}, settings(std::nullopt, false, false, false)},
        ConfigurationRow{"DebianUnattendedUpgrades",
                         {"20auto-upgrades", "50unattended-upgrades-debian"},
                         settings(true, false, true, true)},
        ConfigurationRow{"UbuntuUnattendedUpgrades",
                         {"20auto-upgrades", "50unattended-upgrades-ubuntu"},
                         settings(true, false, true, true)},
        ConfigurationRow{"UnattendedUpgradesFromAnotherArchive",
                         {"20auto-upgrades", "50unattended-upgrades-third-party"},
                         settings(true, false, true, false)},
        ConfigurationRow{"OriginsWithoutUnattendedUpgrades", {"50unattended-upgrades-debian"}, allOff},
        ConfigurationRow{"JobDisabled",
                         {"10periodic", "20auto-upgrades", "50unattended-upgrades-debian", "99periodic-disabled"},
                         allOff}),
    rowName<ConfigurationRow>);

// ---- hostile or damaged machines ----

std::string randomBytes(size_t count, unsigned seed) {
    // A fixed seed makes the same bytes on every run, since the standard fixes what mt19937
    // produces; a failure can therefore be repeated.
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// Growing a file with truncate leaves a hole that reads as zero bytes and takes up almost no disk
// space. The file must already exist.
void makeSparse(const fs::path& path, off_t size) {
    ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

struct DamageRow {
    std::string name;
    std::function<void(const AptMachine&)> damage;
    // Held as text, not as an Updates, because a row may expect "no record", which no Updates
    // value can express.
    std::string expected;
};

class DamagedAptMachine : public ::testing::TestWithParam<DamageRow> {};

TEST_P(DamagedAptMachine, GivesWhatCanStillBeKnown) {
    AptMachine machine;
    GetParam().damage(machine);
    // Taken after the damage is done, so that only the read is measured. Processor time of this
    // thread leaves out waiting on a busy machine, and slowBuildFactor stretches the two seconds
    // for slow builds.
    std::chrono::nanoseconds start = testing::threadProcessorTime();
    EXPECT_EQ(describe(machine.read()), GetParam().expected);
    EXPECT_LT(testing::threadProcessorTime() - start, std::chrono::seconds(2 * testing::slowBuildFactor));
}

// The settings come from the configuration files, so damage to the status or the lists must cost
// the pending list and nothing else. It has to stand after allOff, since objects in one source
// file are initialised in the order they are defined.
const std::string settingsWithoutPending = describe(allOff);

// Unusable package data makes pending absent, never an empty list, which would claim that the
// machine is up to date. The off_t in the large sizes is needed for the shift: 3 GiB, or
// 3221225472 bytes, does not fit in an int.
INSTANTIATE_TEST_SUITE_P(
    Damage, DamagedAptMachine,
    ::testing::Values(
        DamageRow{"GarbageStatus",
                  [](const AptMachine& machine) { writeFile(machine.status(), randomBytes(256 << 10, 1)); },
                  settingsWithoutPending},
        DamageRow{"GarbagePackages",
                  [](const AptMachine& machine) { writeFile(machine.packages(), randomBytes(4 << 20, 2)); },
                  settingsWithoutPending},
        // What is left says bravo is installed at version 1, and nothing after it is.
        DamageRow{"StatusCutMidParagraph",
                  [](const AptMachine& machine) {
                      // "Version: 1" is ten characters long, so the text ends right there inside
                      // "Version: 1.5". Bravo then counts as older than the 1.5 on offer and joins
                      // the list, while echo's paragraph is cut away and echo drops out.
                      std::string text = readFile(machine.status());
                      writeFile(machine.status(), text.substr(0, text.find("Version: 1.5") + 10));
                  },
                  describe(withPending(allOff, std::vector<std::string>{"alpha 2.0", "bravo 1.5"}))},
        DamageRow{"HugeStatus", [](const AptMachine& machine) { makeSparse(machine.status(), off_t{512} << 20); },
                  settingsWithoutPending},
        DamageRow{"HugeLists", [](const AptMachine& machine) { makeSparse(machine.packages(), off_t{3} << 30); },
                  settingsWithoutPending},
        DamageRow{"HugeConfigurationFile",
                  [](const AptMachine& machine) {
                      writeFile(machine.root() / "etc/apt/apt.conf.d/90huge", "");
                      // Damaged configuration costs the whole record, unlike damaged package data,
                      // because then not even the settings can be known. The empty file written
                      // first gives makeSparse() something to extend.
                      makeSparse(machine.root() / "etc/apt/apt.conf.d/90huge", 4 << 20);
                  },
                  "no record"},
        DamageRow{"PackagesNamingNothing",
                  [](const AptMachine& machine) {
                      // The middle paragraph is well formed and would offer alpha 2.0, yet pending
                      // is expected to be absent: a list that is damaged elsewhere is not used in
                      // part.
                      writeFile(machine.packages(), "Package:\nVersion:\n\nPackage: alpha\nVersion: 2.0\n\n::::\n");
                  },
                  settingsWithoutPending}),
    rowName<DamageRow>);

// An ordinary user cannot see into the lists: apt would take them for never fetched and find
// nothing to upgrade.
TEST(AptUpdatesReader, ListsAnOrdinaryUserCannotSeeLeavePendingAbsent) {
    AptMachine machine;
    ::chmod(machine.lists().c_str(), 0700);
    // Root is not held back by the 0700 mode set above, so this read must run as nobody to meet
    // the closed directory. The description comes back as text and is compared here in the test.
    std::optional<std::string> answer = testing::answerAsNobody([&] { return describe(machine.read()); });
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, settingsWithoutPending);
}

// ---- the kept answer ----

TEST(AptUpdatesReader, SecondReadWithNothingChangedIsTheSameAndCheap) {
    AptMachine machine;
    // Both reads must go through this one object, which holds the kept answer. The first result is
    // also compared with the expected text, since two equal but wrong answers would otherwise
    // pass.
    AptUpdatesReader reader(machine.root());
    std::string first = describe(reader.read());
    std::chrono::nanoseconds start = testing::threadProcessorTime();
    std::string second = describe(reader.read());
    EXPECT_LT(testing::threadProcessorTime() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(second, first);
    EXPECT_EQ(first, describe(withPending(allOff, basePending)));
}

struct ChangeRow {
    std::string name;
    std::function<void(const AptMachine&)> change;
    Updates expected;
};

class AptMachineChange : public ::testing::TestWithParam<ChangeRow> {};

TEST_P(AptMachineChange, GivesAFreshAnswer) {
    AptMachine machine;
    AptUpdatesReader reader(machine.root());
    // This first read fills the kept answer and proves the starting point. Without it the second
    // read would be fresh in any case and the test would show nothing.
    ASSERT_EQ(describe(reader.read()), describe(withPending(allOff, basePending)));
    GetParam().change(machine);
    EXPECT_EQ(describe(reader.read()), describe(GetParam().expected));
}

// The rows differ in the trace they leave: a new modification time, a new inode, only a new change
// time, or a file that was not there before. All the version edits keep the file's length, so size
// alone would not reveal them.
INSTANTIATE_TEST_SUITE_P(
    Changes, AptMachineChange,
    ::testing::Values(
        ChangeRow{"StatusRewrittenInPlace",
                  [](const AptMachine& machine) { replaceIn(machine.status(), "Version: 1:1.0", "Version: 1:2.0"); },
                  withPending(allOff, std::vector<std::string>{"alpha 2.0"})},
        ChangeRow{"StatusRenamedIn",
                  [](const AptMachine& machine) {
                      replaceByRename(machine.status(), "Version: 1:1.0", "Version: 1:2.0");
                  },
                  withPending(allOff, std::vector<std::string>{"alpha 2.0"})},
        ChangeRow{"ListRenamedIn",
                  [](const AptMachine& machine) {
                      replaceByRename(machine.packages(), "Package: alpha\nVersion: 2.0",
                                      "Package: alpha\nVersion: 3.0");
                  },
                  withPending(allOff, std::vector<std::string>{"alpha 3.0", "echo 1:2.0"})},
        ChangeRow{"ListRewrittenKeepingSizeAndTime",
                  [](const AptMachine& machine) {
                      rewriteKeepingSizeAndTime(machine.packages(), "Package: alpha\nVersion: 2.0",
                                                "Package: alpha\nVersion: 3.0");
                  },
                  withPending(allOff, std::vector<std::string>{"alpha 3.0", "echo 1:2.0"})},
        ChangeRow{"PinAdded", [](const AptMachine& machine) { machine.addPreferences("hold-alpha.pref"); },
                  withPending(allOff, std::vector<std::string>{"echo 1:2.0"})},
        ChangeRow{"SourceRemoved",
                  [](const AptMachine& machine) { writeFile(machine.root() / "etc/apt/sources.list", ""); },
                  withPending(allOff, std::vector<std::string>{})},
        ChangeRow{"ConfigurationAdded", [](const AptMachine& machine) { machine.addConfiguration("20auto-upgrades"); },
                  withPending(settings(true, false, true, false), basePending)}),
    rowName<ChangeRow>);

// A file brought in by `#include` is not among those watched: such a configuration is read afresh.
TEST(AptUpdatesReader, ASettingInAnIncludedFileIsNeverAnsweredFromTheKeptReading) {
    AptMachine machine;
    fs::path extra = machine.root() / "extra.conf";
    writeFile(extra, "APT::Periodic::Update-Package-Lists \"0\";\n");
    fs::create_directories(machine.root() / "etc/apt/apt.conf.d");
    writeFile(machine.root() / "etc/apt/apt.conf.d/99include", "#include \"" + extra.string() + "\";\n");
    AptUpdatesReader reader(machine.root());
    std::optional<Updates> before = reader.read();
    ASSERT_TRUE(before);
    ASSERT_EQ(before->automaticCheck, false);
    // Only the included file changes, and by one digit, so its size stays the same. The files
    // under etc/apt are as they were, and a reader relying on them alone would answer false again.
    writeFile(extra, "APT::Periodic::Update-Package-Lists \"1\";\n");
    std::optional<Updates> after = reader.read();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->automaticCheck, true);
}

// ---- apt's own cache on disk ----

// apt-cache builds its cache for the machine into var/cache/apt, as apt does after a change.
bool buildCacheOnDisk(const AptMachine& machine) {
    // RootDir makes apt-cache work on the scratch machine, and the fixed architecture keeps the
    // result independent of the host's. The file becomes part of the tree, so callers take their
    // snapshot after this function has run.
    writeFile(machine.root() / "apt-cache.conf",
              "RootDir \"" + machine.root().string() + "/\";\nAPT::Architectures { \"amd64\"; };\n");
    fs::create_directories(machine.root() / "var/cache/apt");
    testing::CommandResult built =
        testing::runCommand("/usr/bin/apt-cache", {"gencaches"},
                            {"PATH=/usr/bin:/bin", "LC_ALL=C",
                             "APT_CONFIG=" + (machine.root() / "apt-cache.conf").string()});
    // Exit status zero is not taken as enough: without a cache file on disk, the tests that follow
    // would have nothing to ignore or to use.
    return built.exitStatus == 0 && fs::is_regular_file(machine.root() / "var/cache/apt/pkgcache.bin");
}

struct FileSnapshot {
    std::string bytes;
    int64_t modified = 0;
    // The defaulted comparison covers bytes and time, so rewriting a file with the same contents
    // still counts as a change.
    bool operator==(const FileSnapshot&) const = default;
};

// Every file and directory of a tree, with the files' bytes and modification times.
std::map<std::string, FileSnapshot> snapshot(const fs::path& directory) {
    std::map<std::string, FileSnapshot> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(directory)) {
        struct timespec modified = modificationTime(entry.path());
        int64_t nanoseconds = modified.tv_sec * 1000000000 + modified.tv_nsec;
        // Directories are recorded with no bytes and time 0, so only their coming or going shows.
        // A directory's own time moves whenever an entry is added or removed, even if the tree
        // ends up the same. Keys are relative paths, which keeps the scratch directory's name out
        // of failure messages.
        files[fs::relative(entry.path(), directory)] = {entry.is_regular_file() ? readFile(entry.path()) : "",
                                                         entry.is_regular_file() ? nanoseconds : 0};
    }
    return files;
}

// The paths that are new, gone or changed.
std::vector<std::string> changedPaths(const std::map<std::string, FileSnapshot>& before,
                                      const std::map<std::string, FileSnapshot>& after) {
    std::vector<std::string> changed;
    // Finds the paths that are new or differ; the second loop adds those that are gone. An empty
    // result therefore means the two snapshots are the same.
    for (const auto& [path, file] : after) {
        auto old = before.find(path);
        if (old == before.end() || !(old->second == file)) changed.push_back(path);
    }
    for (const auto& [path, file] : before) {
        if (!after.contains(path)) changed.push_back(path);
    }
    return changed;
}

TEST(AptUpdatesReader, AStaleCacheOnDiskIsNeitherUsedNorWritten) {
    if (!fs::exists("/usr/bin/apt-cache")) GTEST_SKIP() << "apt-cache is not installed";
    AptMachine machine;
    ASSERT_TRUE(buildCacheOnDisk(machine));
    // A new size: apt's test of its cache counts whole seconds and would miss a quick change.
    replaceByRename(machine.packages(), "Package: alpha\nVersion: 2.0", "Package: alpha\nVersion: 2.1-1");
    // Taken after the cache is built and the list replaced, so that any difference later comes
    // from the read. The cache still holds alpha 2.0, so an answer of 2.1-1 shows it was not used.
    // The new version is two characters longer, which gives the list its new size.
    std::map<std::string, FileSnapshot> before = snapshot(machine.root());

    // Run as root, who could write the cache back.
    EXPECT_EQ(describe(machine.read()),
              describe(withPending(allOff, std::vector<std::string>{"alpha 2.1-1", "echo 1:2.0"})));
    EXPECT_EQ(changedPaths(before, snapshot(machine.root())), std::vector<std::string>{});
}

TEST(AptUpdatesReader, WithItsCacheSwitchedOffNothingIsWritten) {
    AptMachine machine;
    machine.addConfiguration("docker-clean");
    // The directory is made so that a cache could be written if the reader tried; without it, a
    // failed attempt would look the same as no attempt.
    fs::create_directories(machine.root() / "var/cache/apt");
    std::map<std::string, FileSnapshot> before = snapshot(machine.root());
    EXPECT_EQ(describe(machine.read()), describe(withPending(allOff, basePending)));
    EXPECT_EQ(changedPaths(before, snapshot(machine.root())), std::vector<std::string>{});
}

TEST(AptUpdatesReader, AValidCacheOnDiskIsReadWhereItCannotBeWritten) {
    if (!fs::exists("/usr/bin/apt-cache")) GTEST_SKIP() << "apt-cache is not installed";
    AptMachine machine;
    ASSERT_TRUE(buildCacheOnDisk(machine));
    // apt's test of its cache looks at sizes and times only, so the cache still holds 2.0.
    rewriteKeepingSizeAndTime(machine.packages(), "Package: alpha\nVersion: 2.0", "Package: alpha\nVersion: 3.0");
    // One snapshot covers both reads below. The list now says 3.0 and the cache 2.0, so the
    // version in each answer tells which of the two was read.
    std::map<std::string, FileSnapshot> before = snapshot(machine.root());

    std::optional<std::string> asNobody = testing::answerAsNobody([&] { return describe(machine.read()); });
    ASSERT_TRUE(asNobody.has_value());
    EXPECT_EQ(*asNobody, describe(withPending(allOff, basePending)));
    // Root could write it, so builds afresh instead.
    EXPECT_EQ(describe(machine.read()),
              describe(withPending(allOff, std::vector<std::string>{"alpha 3.0", "echo 1:2.0"})));
    EXPECT_EQ(changedPaths(before, snapshot(machine.root())), std::vector<std::string>{});
}

// ---- this machine ----

// `apt list --upgradable` as a child: "name/suite version arch [upgradable from: x]" lines,
// cut as the reader cuts them.
std::optional<std::vector<std::string>> aptListUpgradable() {
    // LC_ALL=C keeps the output in English, which the search for "[upgradable from: " below
    // depends on.
    testing::CommandResult listed =
        testing::runCommand("/usr/bin/apt", {"list", "--upgradable"},
                            {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"});
    if (listed.exitStatus != 0) return std::nullopt;
    std::vector<std::string> pending;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        // Skips whatever is not a package, such as the heading apt prints first.
        if (line.find(" [upgradable from: ") == std::string::npos) continue;
        // In "alpha/stable 2.0 amd64 [upgradable from: 1.0]" the slash is at 5, the version's
        // blanks are at 12 and 16, and the three characters from 13 on are "2.0". A search that
        // fails gives npos, and the check after all three rejects the line.
        size_t slash = line.find('/');
        size_t versionStart = line.find(' ', slash);
        size_t versionEnd = line.find(' ', versionStart + 1);
        if (slash == std::string::npos || versionStart == std::string::npos || versionEnd == std::string::npos) {
            return std::nullopt;
        }
        // Stops adding at ten but keeps reading, so a malformed line further down still makes the
        // whole answer unusable.
        if (pending.size() < 10) {
            // Builds titles with the function under test's own header, so the comparison covers
            // which packages are listed and their order. That long titles are cut correctly is
            // shown by the test on the "many" fixture.
            pending.push_back(aptPendingTitle(line.substr(0, slash),
                                              line.substr(versionStart + 1, versionEnd - versionStart - 1)));
        }
    }
    return pending;
}

TEST(AptUpdatesReader, ThisMachinesPendingListIsAptListsFirstTen) {
    if (!fs::exists("/usr/bin/apt")) GTEST_SKIP() << "apt is not installed";
    // dpkg may change the machine between the two reads; once more then.
    std::optional<std::vector<std::string>> expected;
    std::optional<Updates> read;
    // Ends at the first pair of readings that agree. If both attempts differ, the last pair goes
    // on to the comparison below and fails there with both lists shown.
    for (int attempt = 0; attempt < 2; ++attempt) {
        expected = aptListUpgradable();
        ASSERT_TRUE(expected.has_value());
        read = AptUpdatesReader("/").read();
        ASSERT_TRUE(read.has_value());
        if (read->pending == expected) break;
    }
    ASSERT_TRUE(read->pending.has_value());
    EXPECT_EQ(*read->pending, *expected);
}

TEST(AptUpdatesReader, AnOrdinaryUserConfinedToItsTemporaryDirectoryReadsThisMachine) {
    if (!fs::exists("/var/lib/dpkg/status")) GTEST_SKIP() << "not a dpkg machine";
    std::string asRoot = describe(AptUpdatesReader("/").read());
    // Equality with nobody's answer would also hold if neither could read the packages, so root's
    // answer must contain a real list, even an empty one.
    ASSERT_NE(asRoot.find("pending=["), std::string::npos) << asRoot;
    TemporaryDirectory scratch;
    // The scratch directory belongs to the user running the test; nobody must own it to write
    // there. Changing the owner needs root.
    ASSERT_EQ(::chown(scratch.path().c_str(), testing::nobodyId, testing::nobodyId), 0);
    // libapt-pkg unpacks signed Release files into its temporary directory; nothing else may
    // be written.
    std::optional<std::string> asNobody = testing::answerAsNobody([&] {
        ::setenv("TMPDIR", scratch.path().c_str(), 1);
        // Comes before the reader is built, so that everything the reader opens happens under
        // confinement. It stays inside the callback with the TMPDIR setting, as both are meant for
        // nobody's reading alone.
        confineProcess({scratch.path(), "/dev/null"});
        return describe(AptUpdatesReader("/").read());
    });
    ASSERT_TRUE(asNobody.has_value());
    EXPECT_EQ(*asNobody, asRoot);
    // Whatever was unpacked there during the read must be gone again once it has finished.
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace halvorine
