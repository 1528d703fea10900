/*
 * Checks how a program's identity is worked out from the bundle around it, and how a running peer
 * is admitted or refused on that identity. A fixture lays out a fresh bundle in a temporary
 * directory, and the parameter tables hold entries that alter this layout and state the answer
 * they expect. The anchor flag turns on who owns the files and who may write them, so some tests
 * need root, and two of these also put the question from a child that has become an ordinary user.
 * Tests of running programs first swap the bundle's script for a real binary. Within a test the
 * order is layout, changes, spawn if there is one, then the question.
 */
#include "platform/code_identity.h"
#include "platform/code_requirement.h"
#include "tests/support/plist_bytes.h"
#include "tests/support/as_nobody.h"
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

// SleepingChild hands this to posix_spawn as the child's environment. POSIX leaves the declaration
// to the program that uses it.
extern char** environ;

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::writeFile;

// Serves as both user id and group id in the ownership changes below.
constexpr uid_t nobody = testing::nobodyId;

// The body goes in as it stands, without escaping, so it has to be one well-formed property-list
// element.
std::string plistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// CFBundleExecutable matches the file name that executable() gives, and the identifier is the one
// most expected identities below repeat; change them together.
const std::string infoPlist =
    plistXml("<dict><key>CFBundleIdentifier</key><string>lab.orvik.Kestrova</string>"
             "<key>CFBundleExecutable</key><string>prog</string></dict>");
// The two extensions stand in the order in which the expected identities and bothExtensions list
// them.
const std::string signingRecord =
    plistXml("<dict><key>TeamIdentifier</key><string>K7QX3M9P2A</string>"
             "<key>CertificateExtensions</key><array><string>1.2.840.113635.100.6.1.9</string>"
             "<string>2.5.29.15</string></array></dict>");

// The effective id is the one that counts, because it decides who owns newly made files.
bool runningAsRoot() { return ::geteuid() == 0; }

// `check` as `nobody`: the agent runs as an ordinary user, for whom "owned by root" and "owned
// by me" differ. Nothing when the child could not drop its privileges or report.
std::optional<uint8_t> asNobody(const std::function<uint8_t()>& check) {
    // The answer travels as a string of exactly one byte. Building it with a length keeps an
    // answer of 0, which a C string would turn into an empty one.
    std::optional<std::string> answer =
        testing::answerAsNobody([&check] { return std::string(1, static_cast<char>(check())); });
    // An empty or longer string cannot be one of our answers, so it is treated like a child that
    // reported nothing.
    if (!answer || answer->size() != 1) return std::nullopt;
    // Back through unsigned, so that a byte of 128 or more does not come out negative on the way.
    return static_cast<uint8_t>((*answer)[0]);
}

// A signed bundle laid out as an administrator would install it: everything root's (when the
// tests run as root), directories 0755, files 0644 and the executable 0755. The bundle sits in
// `apps`, itself in a fresh private temporary directory.
class BundleOnDisk : public ::testing::Test {
public:
    // Writes the files first and sets the directory modes afterwards, because the directories come
    // into being along with the files.
    void SetUp() override {
        writeFile(contents() / "Info.plist", infoPlist, 0644);
        writeFile(executable(), "#!/bin/sh\n", 0755);
        writeFile(record(), signingRecord, 0644);
        // Modes are set explicitly so that the umask has no say: with a umask of 002 a directory
        // could end up 0775, which the Anchor table expects to cost the anchor.
        // record().parent_path() is the _CodeSignature directory.
        for (const fs::path& directory : {apps(), bundle(), contents(), contents() / "MacOS", record().parent_path()}) {
            ::chmod(directory.c_str(), 0755);
        }
    }

    // These accessors are public because the table entries are free lambdas, not members of the
    // fixture, and because withMode and ownedByNobody take them as member pointers.
    fs::path apps() const { return dir_ / "apps"; }
    fs::path bundle() const { return apps() / "Kestrova.app"; }
    fs::path contents() const { return bundle() / "Contents"; }
    fs::path executable() const { return contents() / "MacOS" / "prog"; }
    fs::path record() const { return contents() / "_CodeSignature" / "identity.plist"; }

protected:
    // googletest builds a new fixture for each test, so what one case does to its bundle does not
    // reach the next.
    TemporaryDirectory dir_;
};

TEST_F(BundleOnDisk, GivesIdentifierTeamAndExtensions) {
    // The last field is the anchor. Run as an ordinary user, the same layout belongs to that user,
    // and the expected value becomes false.
    CodeIdentity expected{"lab.orvik.Kestrova", "K7QX3M9P2A", {"1.2.840.113635.100.6.1.9", "2.5.29.15"}, runningAsRoot()};
    EXPECT_EQ(codeIdentityOfExecutable(executable()), expected);
}

TEST_F(BundleOnDisk, BinaryInfoPlistIsRead) {
    plist_t root = plist_new_dict();
    // The dictionary takes over the string node, so freeing the root below frees both.
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("lab.orvik.binary"));
    char* bytes = nullptr;
    uint32_t length = 0;
    // The library allocates the buffer and reports its length. Binary property lists contain zero
    // bytes, so the length has to be carried along rather than found from the data.
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    // Stops here on a failed conversion, before a string is built from a null pointer.
    ASSERT_NE(bytes, nullptr);
    writeFile(contents() / "Info.plist", std::string(bytes, length), 0644);
    // The buffer belongs to the library and goes back through its own function, once the file
    // holds a copy of the bytes.
    plist_to_bin_free(bytes);
    std::optional<CodeIdentity> identity = codeIdentityOfExecutable(executable());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->identifier, "lab.orvik.binary");
}

// Layouts in which the program has no identity at all. Each returns the executable to ask about.
struct NoIdentityCase {
    // Becomes the last part of the googletest name, so it must be unique within its table and made
    // of letters, digits or underscores.
    const char* name;
    // Receives the temporary directory separately, because dir_ is protected and a lambda outside
    // the fixture cannot reach it.
    std::function<fs::path(const BundleOnDisk&, const fs::path& root)> arrange;
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures.
// Without it the struct would appear as a dump of its bytes. The other case types have their own
// for the same reason.
void PrintTo(const NoIdentityCase& c, std::ostream* os) { *os << c.name; }

// Deriving from the fixture means that SetUp has laid out the complete bundle before an entry's
// arrange runs.
class NoIdentity : public BundleOnDisk, public ::testing::WithParamInterface<NoIdentityCase> {
};

TEST_P(NoIdentity, IsNothing) {
    // Arranged in the test body, after SetUp, so an entry may remove or overwrite any part of the
    // layout.
    fs::path asked = GetParam().arrange(*this, dir_.path());
    EXPECT_EQ(codeIdentityOfExecutable(asked), std::nullopt);
}

// Puts a FIFO in place of whatever is at the path. Opening a FIFO for reading normally blocks
// until a writer comes, so a reader that opened it without looking at its type would hang the test
// here.
void makeFifo(const fs::path& path) {
    // mkfifo fails when the name is taken. Removing a path that does not exist is no error, so
    // this also serves for a new name.
    fs::remove(path);
    // The assertion leaves this helper only, which is why the helper returns void; the calling
    // lambda carries on.
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

// An entry breaks one condition and keeps the rest of its layout valid where it can, so that the
// refusal comes from the condition its name gives.
INSTANTIATE_TEST_SUITE_P(
    Table, NoIdentity,
    ::testing::Values(
        NoIdentityCase{"unbundledProgram",
                       [](const BundleOnDisk&, const fs::path& root) {
                           // No directory named MacOS or Contents and no Info.plist anywhere
                           // around the program.
                           writeFile(root / "bin" / "prog", "#!/bin/sh\n", 0755);
                           return root / "bin" / "prog";
                       }},
        NoIdentityCase{"macosNotUnderContents",
                       [](const BundleOnDisk&, const fs::path& root) {
                           // A good Info.plist sits just where it would be relative to MacOS. The
                           // parent directory's name, Other instead of Contents, is what rules the
                           // program out.
                           writeFile(root / "Other.app" / "Other" / "Info.plist", infoPlist);
                           writeFile(root / "Other.app" / "Other" / "MacOS" / "prog", "#!/bin/sh\n", 0755);
                           return root / "Other.app" / "Other" / "MacOS" / "prog";
                       }},
        NoIdentityCase{"contentsButNotMacos",
                       [](const BundleOnDisk& b, const fs::path&) {
                           // Here the surrounding bundle is complete and valid, but the program
                           // lies in Resources rather than in MacOS.
                           writeFile(b.contents() / "Resources" / "prog", "#!/bin/sh\n", 0755);
                           return b.contents() / "Resources" / "prog";
                       }},
        NoIdentityCase{"executableMissing",
                       [](const BundleOnDisk& b, const fs::path&) { return b.contents() / "MacOS" / "other"; }},
        NoIdentityCase{"executableIsADirectory",
                       [](const BundleOnDisk& b, const fs::path&) {
                           // The path exists and lies in the right place; it fails for not being a
                           // regular file.
                           fs::create_directory(b.contents() / "MacOS" / "dir");
                           return b.contents() / "MacOS" / "dir";
                       }},
        NoIdentityCase{"infoPlistMissing",
                       [](const BundleOnDisk& b, const fs::path&) {
                           fs::remove(b.contents() / "Info.plist");
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistNotADictionary",
                       [](const BundleOnDisk& b, const fs::path&) {
                           // Parses well as a property list, but the top element is an array, in
                           // which no key can be looked up.
                           writeFile(b.contents() / "Info.plist", plistXml("<array><string>x</string></array>"));
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistNotAPropertyList",
                       [](const BundleOnDisk& b, const fs::path&) {
                           // Names the identifier in plain text, which must not be enough.
                           writeFile(b.contents() / "Info.plist", "CFBundleIdentifier = lab.orvik.Kestrova\n");
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistIsADirectory",
                       [](const BundleOnDisk& b, const fs::path&) {
                           // A directory can be opened for reading like a file, and fails later,
                           // when it is read.
                           fs::remove(b.contents() / "Info.plist");
                           fs::create_directory(b.contents() / "Info.plist");
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistIsAFifo",
                       [](const BundleOnDisk& b, const fs::path&) {
                           makeFifo(b.contents() / "Info.plist");
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistLinksToAFifo",
                       [](const BundleOnDisk& b, const fs::path& root) {
                           // The type has to be checked on what the link leads to: looked at
                           // without following it, the path is merely a symbolic link.
                           makeFifo(root / "fifo");
                           fs::remove(b.contents() / "Info.plist");
                           fs::create_symlink(root / "fifo", b.contents() / "Info.plist");
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistHuge",
                       [](const BundleOnDisk& b, const fs::path&) {
                           // Sparse, so the test stays cheap; it must be refused by its size, not read.
                           fs::resize_file(b.contents() / "Info.plist", 200 * 1024 * 1024);
                           return b.executable();
                       }}),
    [](const auto& info) { return info.param.name; });

// What is read from the signing record and the Info.plist when parts are missing or odd. The
// anchor is expected only when running as root, which owns the files then.
struct ReadingCase {
    const char* name;
    std::function<void(const BundleOnDisk&, const fs::path& root)> arrange;
    // Written as root would see it. The test body lowers the anchor for other users, so an entry
    // states true whenever root's ownership should count.
    CodeIdentity expected;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class Reading : public BundleOnDisk, public ::testing::WithParamInterface<ReadingCase> {
};

TEST_P(Reading, GivesWhatIsThere) {
    GetParam().arrange(*this, dir_.path());
    // A copy, because the parameter itself is const.
    CodeIdentity expected = GetParam().expected;
    // An expected true turns into false for an ordinary user, while an expected false stays false
    // for everyone.
    expected.anchorAppleGeneric = expected.anchorAppleGeneric && runningAsRoot();
    EXPECT_EQ(codeIdentityOfExecutable(executable()), expected);
}

// Must match the array in signingRecord, for the entries that leave that record as it was laid
// out.
const std::vector<std::string> bothExtensions{"1.2.840.113635.100.6.1.9", "2.5.29.15"};

// Two outcomes recur here. A signing record that is absent or not a dictionary leaves no team, no
// extensions and no anchor, even for root. A record that is a dictionary keeps the anchor, and a
// field of the wrong type is dropped without harming the others.
INSTANTIATE_TEST_SUITE_P(
    Table, Reading,
    ::testing::Values(
        ReadingCase{"signingRecordMissing", [](const BundleOnDisk& b, const fs::path&) { fs::remove(b.record()); },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {}, false}},
        ReadingCase{"signingRecordIsAFifo", [](const BundleOnDisk& b, const fs::path&) { makeFifo(b.record()); },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {}, false}},
        ReadingCase{"signingRecordNotADictionary",
                    [](const BundleOnDisk& b, const fs::path&) {
                        // The team string is in the file but under no key, so it must not be
                        // picked up.
                        writeFile(b.record(), plistXml("<array><string>K7QX3M9P2A</string></array>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {}, false}},
        ReadingCase{"teamOfWrongType",
                    [](const BundleOnDisk& b, const fs::path&) {
                        // An integer is no team, yet the extension beside it still counts.
                        writeFile(b.record(), plistXml("<dict><key>TeamIdentifier</key><integer>7</integer>"
                                                       "<key>CertificateExtensions</key><array>"
                                                       "<string>1.2.840.113635.100.6.1.9</string></array></dict>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {"1.2.840.113635.100.6.1.9"}, true}},
        ReadingCase{"extensionsOfWrongType",
                    [](const BundleOnDisk& b, const fs::path&) {
                        // A bare string in place of the array is not taken as a list of one: the
                        // expected extensions are empty and the team remains.
                        writeFile(b.record(), plistXml("<dict><key>TeamIdentifier</key><string>K7QX3M9P2A</string>"
                                                       "<key>CertificateExtensions</key>"
                                                       "<string>1.2.840.113635.100.6.1.9</string></dict>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", "K7QX3M9P2A", {}, true}},
        ReadingCase{"extensionsWithAStrayEntry",
                    [](const BundleOnDisk& b, const fs::path&) {
                        // Of three entries just the string 1.2.3 survives. The integer is skipped,
                        // and the nested array is not searched, so 4.5.6 does not appear.
                        writeFile(b.record(), plistXml("<dict><key>CertificateExtensions</key><array>"
                                                       "<integer>1</integer><string>1.2.3</string>"
                                                       "<array><string>4.5.6</string></array></array></dict>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {"1.2.3"}, true}},
        ReadingCase{"identifierMissing",
                    [](const BundleOnDisk& b, const fs::path&) {
                        // A dictionary without the identifier still gives an identity, with that
                        // field empty. Compare the NoIdentity table, where an Info.plist that
                        // cannot be read as a dictionary gives none.
                        writeFile(b.contents() / "Info.plist", plistXml("<dict><key>CFBundleName</key><string>K</string></dict>"));
                    },
                    CodeIdentity{std::nullopt, "K7QX3M9P2A", bothExtensions, true}},
        ReadingCase{"infoPlistThroughASymbolicLink",
                    [](const BundleOnDisk& b, const fs::path& root) {
                        // The target has the same contents and mode as the file it replaces, so
                        // its values are still read; going through a link is what costs the
                        // anchor.
                        writeFile(root / "real-info.plist", infoPlist, 0644);
                        // create_symlink fails on a name that exists, so the laid-out file has to
                        // go first.
                        fs::remove(b.contents() / "Info.plist");
                        fs::create_symlink(root / "real-info.plist", b.contents() / "Info.plist");
                    },
                    CodeIdentity{"lab.orvik.Kestrova", "K7QX3M9P2A", bothExtensions, false}}),
    [](const auto& info) { return info.param.name; });

// Who could have put the files in place. Each case changes the laid-out bundle and gives the
// path to ask about; the identifier must be found in every case.
struct AnchorCase {
    const char* name;
    std::function<fs::path(const BundleOnDisk&, const fs::path& root)> arrange;
    // What both root and nobody are expected to see.
    bool anchor;
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class Anchor : public BundleOnDisk, public ::testing::WithParamInterface<AnchorCase> {
};

TEST_P(Anchor, HoldsOnlyWhenOnlyRootCouldChangeAnything) {
    // An ordinary user can neither give files away nor make root-owned ones, so none of the
    // layouts below would mean what it says.
    if (!runningAsRoot()) HALVORINE_SKIP_UNLESS_CI("needs root to make root-owned and foreign-owned files");
    fs::path asked = GetParam().arrange(*this, dir_.path());
    std::optional<CodeIdentity> identity = codeIdentityOfExecutable(asked);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->identifier, "lab.orvik.Kestrova");
    EXPECT_EQ(identity->anchorAppleGeneric, GetParam().anchor);

    // The same judgement by an ordinary user, who must be able to reach the bundle.
    ::chmod(dir_.path().c_str(), 0755);
    // Three answers fit in the byte: 1 for an anchor, 0 for none and 2 for no identity at all. The
    // 2 matches neither expectation, so a bundle the child cannot read is not mistaken for one
    // without an anchor.
    std::optional<uint8_t> seen = asNobody([&asked] {
        std::optional<CodeIdentity> identity = codeIdentityOfExecutable(asked);
        return static_cast<uint8_t>(!identity ? 2 : identity->anchorAppleGeneric ? 1 : 0);
    });
    // An empty result, from a child that could not report, differs from both 0 and 1 and fails the
    // test. For layouts owned by nobody the asker is now the owner, and the answer must still be
    // 0.
    EXPECT_EQ(seen, std::optional<uint8_t>(GetParam().anchor ? 1 : 0));
}

using Part = fs::path (BundleOnDisk::*)() const;

// An empty `below` means the part itself. Joining an empty path would add a trailing slash, as in
// "prog/", and chmod on a regular file fails with such a name.
fs::path partOf(const BundleOnDisk& b, Part which, const char* below) {
    return *below == '\0' ? (b.*which)() : (b.*which)() / below;
}

// Changes the mode of one path and asks about the bundle's executable.
std::function<fs::path(const BundleOnDisk&, const fs::path&)> withMode(Part which, const char* below, mode_t mode) {
    // Everything is captured by value, since the lambda runs long after withMode has returned.
    // `below` is copied as a pointer, so it has to be a string literal or live as long.
    return [=](const BundleOnDisk& b, const fs::path&) {
        EXPECT_EQ(::chmod(partOf(b, which, below).c_str(), mode), 0);
        return b.executable();
    };
}

// Leaves the mode as laid out, so ownership by itself decides the outcome.
std::function<fs::path(const BundleOnDisk&, const fs::path&)> ownedByNobody(Part which, const char* below) {
    return [=](const BundleOnDisk& b, const fs::path&) {
        // lchown changes the named path itself, even when that is a symbolic link.
        EXPECT_EQ(::lchown(partOf(b, which, below).c_str(), nobody, nobody), 0);
        return b.executable();
    };
}

// The sticky cases depend on the level. In a sticky directory an entry can be renamed or removed
// by its owner, the directory's owner or root, so a root-owned bundle stays put in root's `apps`
// at 01777. Inside the bundle the same mode costs the anchor, because anyone could still add files
// there.
INSTANTIATE_TEST_SUITE_P(
    Table, Anchor,
    ::testing::Values(
        AnchorCase{"asLaidOut", [](const BundleOnDisk& b, const fs::path&) { return b.executable(); }, true},
        AnchorCase{"underStickyOpenDirectory", withMode(&BundleOnDisk::apps, "", 01777), true},
        AnchorCase{"underOpenDirectoryWithoutSticky", withMode(&BundleOnDisk::apps, "", 0777), false},
        AnchorCase{"underGroupWritableDirectory", withMode(&BundleOnDisk::apps, "", 0775), false},
        AnchorCase{"underStickyDirectoryOfSomeoneElse",
                   [](const BundleOnDisk& b, const fs::path&) {
                       ::chmod(b.apps().c_str(), 01777);
                       // The sticky bit does not restrain the directory's own owner, who could
                       // move the bundle away and put another in its place.
                       EXPECT_EQ(::chown(b.apps().c_str(), nobody, nobody), 0);
                       return b.executable();
                   },
                   false},
        AnchorCase{"underDirectoryOfSomeoneElse", ownedByNobody(&BundleOnDisk::apps, ""), false},
        AnchorCase{"temporaryDirectoryOfSomeoneElse",
                   [](const BundleOnDisk& b, const fs::path& root) {
                       // This directory lies two levels above the bundle, so the check has to
                       // climb past the immediate parent.
                       EXPECT_EQ(::chown(root.c_str(), nobody, nobody), 0);
                       return b.executable();
                   },
                   false},
        AnchorCase{"bundleGroupWritable", withMode(&BundleOnDisk::bundle, "", 0775), false},
        AnchorCase{"bundleWritableByOthers", withMode(&BundleOnDisk::bundle, "", 0757), false},
        AnchorCase{"bundleStickyAndOpen", withMode(&BundleOnDisk::bundle, "", 01777), false},
        AnchorCase{"bundleOfSomeoneElse", ownedByNobody(&BundleOnDisk::bundle, ""), false},
        AnchorCase{"contentsGroupWritable", withMode(&BundleOnDisk::contents, "", 0775), false},
        AnchorCase{"contentsOfSomeoneElse", ownedByNobody(&BundleOnDisk::contents, ""), false},
        AnchorCase{"macosStickyAndOpen", withMode(&BundleOnDisk::contents, "MacOS", 01777), false},
        AnchorCase{"macosOfSomeoneElse", ownedByNobody(&BundleOnDisk::contents, "MacOS"), false},
        AnchorCase{"signatureDirectoryStickyAndOpen", withMode(&BundleOnDisk::contents, "_CodeSignature", 01777), false},
        AnchorCase{"signatureDirectoryOfSomeoneElse", ownedByNobody(&BundleOnDisk::contents, "_CodeSignature"), false},
        AnchorCase{"executableGroupWritable", withMode(&BundleOnDisk::executable, "", 0775), false},
        AnchorCase{"executableWritableByOthers", withMode(&BundleOnDisk::executable, "", 0757), false},
        AnchorCase{"executableOfSomeoneElse", ownedByNobody(&BundleOnDisk::executable, ""), false},
        AnchorCase{"infoPlistGroupWritable", withMode(&BundleOnDisk::contents, "Info.plist", 0664), false},
        AnchorCase{"infoPlistOfSomeoneElse", ownedByNobody(&BundleOnDisk::contents, "Info.plist"), false},
        AnchorCase{"signingRecordWritableByOthers", withMode(&BundleOnDisk::record, "", 0646), false},
        AnchorCase{"signingRecordOfSomeoneElse", ownedByNobody(&BundleOnDisk::record, ""), false},
        AnchorCase{"signingRecordMissing",
                   [](const BundleOnDisk& b, const fs::path&) {
                       // What remains is root's and closed to others, yet without a signing record
                       // there is no anchor.
                       fs::remove(b.record());
                       return b.executable();
                   },
                   false},
        AnchorCase{"infoPlistIsASymbolicLink",
                   [](const BundleOnDisk& b, const fs::path&) {
                       // Link and target both belong to root and stay in the same closed
                       // directory, so the link itself is the sole difference from the plain
                       // layout.
                       fs::rename(b.contents() / "Info.plist", b.contents() / "Real.plist");
                       // The relative target is resolved from Contents, where the renamed file
                       // lies.
                       fs::create_symlink("Real.plist", b.contents() / "Info.plist");
                       return b.executable();
                   },
                   false},
        AnchorCase{"reachedThroughALinkedDirectory",
                   [](const BundleOnDisk& b, const fs::path& root) {
                       // Judged by where the bundle really is, not by the way there.
                       fs::create_directory(root / "open");
                       ::chmod((root / "open").c_str(), 0777);
                       // Anyone could replace this link in a 0777 directory, but the link resolves
                       // to a bundle in the closed `apps`, so the expected anchor is true.
                       fs::create_directory_symlink(b.bundle(), root / "open" / "Kestrova.app");
                       return root / "open" / "Kestrova.app" / "Contents" / "MacOS" / "prog";
                   },
                   true},
        AnchorCase{"linkedToABundleInAnOpenDirectory",
                   [](const BundleOnDisk& b, const fs::path& root) {
                       ::chmod(b.apps().c_str(), 0777);
                       // The reverse of the case above: the link is in the closed temporary
                       // directory, and the bundle it leads to is in `apps`, now 0777 without the
                       // sticky bit.
                       fs::create_directory_symlink(b.bundle(), root / "Linked.app");
                       return root / "Linked.app" / "Contents" / "MacOS" / "prog";
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

// A child process running a copy of sleep; killed and reaped at the end.
class SleepingChild {
public:
    // Does not throw or fail a test when the start fails, so callers check pid() themselves before
    // they use it.
    explicit SleepingChild(const fs::path& program) {
        // posix_spawn takes arguments as pointers to non-const characters, so path and seconds
        // live in local strings. They need to last just until the call returns.
        std::string path = program.string();
        // Long enough to outlast a test, and it ends the child by itself should the test program
        // die before the destructor runs.
        std::string seconds = "60";
        char* arguments[] = {path.data(), seconds.data(), nullptr};
        // After a failure the value left in pid_ is unspecified, so it is put back to the mark for
        // no child.
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, arguments, environ) != 0) pid_ = -1;
    }
    // Killing is not enough: the wait that follows collects the child, which would otherwise
    // remain as a zombie.
    ~SleepingChild() {
        // This guard matters beyond tidiness: kill with -1 signals every process the caller may
        // signal, and with 0 its own process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    // A copy would kill and wait for the same id a second time, when the system may already have
    // given it to another process.
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Holds as long as the build does not place the test program in a Contents/MacOS directory with an
// Info.plist.
TEST(CodeIdentityOfProcess, TheTestProgramIsNotInABundle) { EXPECT_EQ(codeIdentityOfProcess(::getpid()), std::nullopt); }

TEST(CodeIdentityOfProcess, AProcessThatDoesNotExistHasNone) {
    // Reading the limit gives a number that no process can have, where a fixed large number might
    // be in use on some machine.
    std::ifstream limit("/proc/sys/kernel/pid_max");
    pid_t pidMax = 0;
    ASSERT_TRUE(limit >> pidMax);
    // Process ids are always below pid_max.
    EXPECT_EQ(codeIdentityOfProcess(pidMax), std::nullopt);
    // Neither value names a single process, and in calls such as kill both stand for groups of
    // them.
    EXPECT_EQ(codeIdentityOfProcess(0), std::nullopt);
    EXPECT_EQ(codeIdentityOfProcess(-1), std::nullopt);
}

TEST_F(BundleOnDisk, ARunningProgramIsJudgedByItsBundleUntilItsFileIsGone) {
    // copy_file without an overwrite option fails when the target exists.
    fs::remove(executable());
    // A real binary is needed: for a script the kernel runs the interpreter, and the process's
    // program would be the shell, outside the bundle. canonical resolves any links on the way to
    // sleep.
    fs::copy_file(fs::canonical("/bin/sleep"), executable());
    ::chmod(executable().c_str(), 0755);
    SleepingChild child(executable());
    ASSERT_GT(child.pid(), 0);

    // The same identity that asking by path gives for the untouched layout; swapping the
    // executable's contents has no influence on it.
    CodeIdentity expected{"lab.orvik.Kestrova", "K7QX3M9P2A", {"1.2.840.113635.100.6.1.9", "2.5.29.15"}, runningAsRoot()};
    EXPECT_EQ(codeIdentityOfProcess(child.pid()), expected);

    // Replaced by another file under the same name: the running program is no longer what the
    // bundle holds.
    writeFile(contents() / "MacOS" / "replacement", "#!/bin/sh\n", 0755);
    // A rename moves the name to another file while the child keeps running the old one. Writing
    // over the running program in place would fail instead, because the kernel refuses to open it
    // for writing.
    fs::rename(contents() / "MacOS" / "replacement", executable());
    EXPECT_EQ(codeIdentityOfProcess(child.pid()), std::nullopt);
}

// Records that would crash the property-list library or keep it copying for minutes, and
// records past the size cap. Each is refused quickly; a record that fails leaves the identity
// without what it carries.
struct HostileRecordCase {
    const char* name;
    // Returns no path, unlike the tables above: the question is put about the bundle's own
    // executable in each case.
    std::function<void(const BundleOnDisk&)> arrange;
    // Empty when the program should have no identity at all, which is the outcome for a refused
    // Info.plist.
    std::optional<CodeIdentity> expected;
};

void PrintTo(const HostileRecordCase& c, std::ostream* os) { *os << c.name; }

class HostileRecord : public BundleOnDisk, public ::testing::WithParamInterface<HostileRecordCase> {};

TEST_P(HostileRecord, IsRefusedQuickly) {
    GetParam().arrange(*this);
    std::optional<CodeIdentity> expected = GetParam().expected;
    // Guarded because the expectation may be empty; otherwise it lowers the anchor for ordinary
    // users just as the Reading test does.
    if (expected) expected->anchorAppleGeneric = expected->anchorAppleGeneric && runningAsRoot();
    // Processor time of this thread rather than time on the clock, so waiting for a turn on a busy
    // machine does not use up the limit.
    auto started = testing::threadProcessorTime();
    EXPECT_EQ(codeIdentityOfExecutable(executable()), expected);
    // The limit is one second times slowBuildFactor.
    EXPECT_LT(testing::threadProcessorTime() - started, std::chrono::seconds(1) * testing::slowBuildFactor);
}

// Takes a function rather than the bytes, so that a large input is built when its case runs and
// not when the table is made.
std::function<void(const BundleOnDisk&)> infoPlistHolding(std::function<std::string()> bytes) {
    return [bytes](const BundleOnDisk& b) { writeFile(b.contents() / "Info.plist", bytes(), 0644); };
}

// The counterpart for the signing record; the Info.plist keeps its laid-out contents, so the
// identifier can still be read.
std::function<void(const BundleOnDisk&)> signingRecordHolding(std::function<std::string()> bytes) {
    return [bytes](const BundleOnDisk& b) { writeFile(b.record(), bytes(), 0644); };
}

// A signing record naming the team, padded with entries to at least `size` bytes.
std::string paddedSigningRecord(size_t size) {
    std::string padding;
    for (size_t i = 0; padding.size() < size; ++i) {
        // The number keeps the keys distinct, so that no entry replaces another in the dictionary.
        padding += "<key>Pad" + std::to_string(i) + "</key><string>" + std::string(64, 'p') + "</string>";
    }
    return plistXml("<dict><key>TeamIdentifier</key><string>K7QX3M9P2A</string>" + padding + "</dict>");
}

// A bundle without a readable signing record is not signed, whoever owns it.
const CodeIdentity unsignedButNamed{"lab.orvik.Kestrova", std::nullopt, {}, false};

// The outcome depends on which file is refused: a bad Info.plist leaves no identity, a bad signing
// record an identity without team, extensions and anchor. The sizes 60 KiB and 65 KiB lie on
// either side of the cap. The padded signing record has no extensions key, hence the empty list in
// its accepted case.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileRecord,
    ::testing::Values(
        HostileRecordCase{"infoPlistDeeplyNested", infoPlistHolding([] { return testing::nestedXmlArrays(400000); }),
                          std::nullopt},
        // Small enough for the cap, nested far deeper than any real record.
        HostileRecordCase{"infoPlistDeepWithinTheCap",
                          infoPlistHolding([] {
                              // This gives a whole document, of which just the arrays are wanted
                              // here.
                              std::string nested = testing::nestedXmlArrays(2000);
                              size_t start = nested.find("<array>");
                              // Cuts from the first opening tag to the end of the last closing
                              // one. The 8 is the length of "</array>": with the first tag at 200
                              // and the last closing tag at 900, the piece is 708 characters long.
                              std::string arrays = nested.substr(start, nested.rfind("</array>") + 8 - start);
                              // The arrays sit beside a valid identifier in a proper dictionary,
                              // so the refusal can come from the depth and not from a missing key
                              // or a wrong top element.
                              return plistXml("<dict><key>CFBundleIdentifier</key><string>lab.orvik.Kestrova</string>"
                                              "<key>Deep</key>" + arrays + "</dict>");
                          }),
                          std::nullopt},
        HostileRecordCase{"infoPlistReferenceBomb", infoPlistHolding([] { return testing::referenceBomb(32, 4); }),
                          std::nullopt},
        HostileRecordCase{"infoPlistPastTheCap", infoPlistHolding([] { return testing::flatXmlDictionary(65 * 1024); }),
                          std::nullopt},
        HostileRecordCase{"infoPlistFourMiB", infoPlistHolding([] { return testing::flatXmlDictionary(4 * 1000 * 1000); }),
                          std::nullopt},
        HostileRecordCase{"infoPlistJustUnderTheCap",
                          infoPlistHolding([] { return testing::flatXmlDictionary(60 * 1024); }),
                          CodeIdentity{"lab.orvik.Kestrova", "K7QX3M9P2A", {"1.2.840.113635.100.6.1.9", "2.5.29.15"}, true}},
        HostileRecordCase{"signingRecordDeeplyNested", signingRecordHolding([] { return testing::nestedXmlArrays(400000); }),
                          unsignedButNamed},
        HostileRecordCase{"signingRecordReferenceBomb", signingRecordHolding([] { return testing::referenceBomb(32, 4); }),
                          unsignedButNamed},
        HostileRecordCase{"signingRecordPastTheCap", signingRecordHolding([] { return paddedSigningRecord(65 * 1024); }),
                          unsignedButNamed},
        HostileRecordCase{"signingRecordJustUnderTheCap",
                          signingRecordHolding([] { return paddedSigningRecord(60 * 1024); }),
                          CodeIdentity{"lab.orvik.Kestrova", "K7QX3M9P2A", {}, true}}),
    [](const auto& info) { return info.param.name; });

// Reports whether any of the watched files was opened since the last call.
class OpenWatch {
public:
    // Non-blocking, so that opened() can find the queue empty without waiting, and close-on-exec,
    // so that a spawned program does not inherit it. Each watch is checked, because without one a
    // file that was opened would look untouched. A watch follows the file and not its name, so the
    // files must be in their final form by now.
    explicit OpenWatch(const std::vector<fs::path>& files) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& file : files) EXPECT_GE(::inotify_add_watch(fd_, file.c_str(), IN_OPEN), 0) << file;
    }
    // Closing the descriptor drops its watches as well.
    ~OpenWatch() { ::close(fd_); }
    // Two copies would close the same descriptor twice.
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // Reads until the queue is empty, which is what lets the next call start afresh. An empty
    // queue makes read return -1, and that ends the loop.
    bool opened() {
        // The kernel writes inotify_event records here, so the buffer is aligned for them. Their
        // contents are not looked at: a watch asks for opens, so an arriving event is enough.
        alignas(inotify_event) char events[4096];
        bool any = false;
        while (::read(fd_, events, sizeof events) > 0) any = true;
        return any;
    }

private:
    int fd_;
};

// A peer is judged by the requirement: when every identity it admits needs the anchor, a peer
// whose bundle anyone but root could have changed is refused without its records being opened,
// so nothing it wrote there is ever parsed.
struct PeerCase {
    const char* name;
    // When false, the test gives the bundle directory to nobody if it runs as root. Otherwise the
    // files already belong to the ordinary user running the test.
    bool onlyRootCouldChange;
    const char* requirement;
    bool admitted;
    // Whether an open of either the Info.plist or the signing record is expected; the two are not
    // told apart.
    bool recordsRead;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class Peer : public BundleOnDisk, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(Peer, RecordsAreReadOnlyWhenTheyCanMatter) {
    const PeerCase& c = GetParam();
    // Just the entry with a root-owned bundle needs root; the others work for an ordinary user
    // too.
    if (c.onlyRootCouldChange && !runningAsRoot()) HALVORINE_SKIP_UNLESS_CI("needs root to lay out a root-owned bundle");
    fs::remove(executable());
    fs::copy_file(fs::canonical("/bin/sleep"), executable());
    ::chmod(executable().c_str(), 0755);
    // Run by an ordinary user, the bundle is already one that somebody other than root could
    // change, and the chown would fail.
    if (!c.onlyRootCouldChange && runningAsRoot()) {
        ASSERT_EQ(::chown(bundle().c_str(), nobody, nobody), 0);
    }
    // A small hostile record: within the size cap, so only the order of the checks keeps it unopened.
    if (!c.admitted) writeFile(contents() / "Info.plist", testing::referenceBomb(32, 4), 0644);
    SleepingChild child(executable());
    ASSERT_GT(child.pid(), 0);
    // Parsed in advance and asserted, so that a mistake in a table entry is not taken for a
    // refusal.
    std::optional<CodeRequirement> requirement = CodeRequirement::parse(c.requirement);
    ASSERT_TRUE(requirement);

    // Set up after the last write to either file, since writing opens them too and would be
    // counted.
    OpenWatch watch({contents() / "Info.plist", record()});
    EXPECT_EQ(processSatisfiesRequirement(child.pid(), *requirement), c.admitted);
    // Asked after the judgement: an empty queue now means that the peer was decided without its
    // records.
    EXPECT_EQ(watch.opened(), c.recordsRead);
}

// The anchor stands outside the parentheses and so applies to both alternatives. The laid-out
// bundle fits the first by its identifier and team; without the anchor neither can hold.
constexpr const char* anchoredRequirement =
    "anchor apple generic and (identifier \"lab.orvik.Kestrova\" and certificate leaf[subject.OU] = \"K7QX3M9P2A\" or "
    "identifier \"lab.orvik.other\")";

// The first two entries need the anchor in every branch, in either order, so the foreign-owned
// bundle is refused unread. The next two can be met by the identifier alone, so the records have
// to be opened and the peer is admitted although it has no anchor. The last has the anchor and
// must still be read for its identifier and team.
INSTANTIATE_TEST_SUITE_P(
    Table, Peer,
    ::testing::Values(
        PeerCase{"unsignedAgainstAnchoredRequirement", false, anchoredRequirement, false, false},
        PeerCase{"unsignedAgainstAnchorInEveryBranch", false,
                 "(anchor apple generic and identifier \"lab.orvik.Kestrova\") or (identifier \"x\" and anchor apple generic)",
                 false, false},
        PeerCase{"unsignedAgainstRequirementWithoutAnchor", false, "identifier \"lab.orvik.Kestrova\"", true, true},
        PeerCase{"unsignedAgainstAnchorInOneBranch", false, "anchor apple generic or identifier \"lab.orvik.Kestrova\"",
                 true, true},
        PeerCase{"signedAgainstAnchoredRequirement", true, anchoredRequirement, true, true}),
    [](const auto& info) { return info.param.name; });

// The agent runs as an ordinary user, and so do its clients: a bundle only root could have
// changed is admitted, one the user could have changed is not.
struct UnprivilegedPeerCase {
    const char* name;
    // Runs in the parent, still as root, which may give files away.
    std::function<void(const BundleOnDisk&)> arrange;
    bool admitted;
};

void PrintTo(const UnprivilegedPeerCase& c, std::ostream* os) { *os << c.name; }

class UnprivilegedPeer : public BundleOnDisk, public ::testing::WithParamInterface<UnprivilegedPeerCase> {};

TEST_P(UnprivilegedPeer, IsAdmittedOnlyFromABundleOnlyRootCouldChange) {
    // Root is needed twice: to own the bundle and to be able to become another user.
    if (!runningAsRoot()) HALVORINE_SKIP_UNLESS_CI("needs root to lay out a root-owned bundle and become nobody");
    fs::remove(executable());
    fs::copy_file(fs::canonical("/bin/sleep"), executable());
    ::chmod(executable().c_str(), 0755);
    ::chmod(dir_.path().c_str(), 0755);
    // Comes after the executable has been swapped, so a change of owner lands on the file that
    // will run.
    GetParam().arrange(*this);
    std::optional<CodeRequirement> requirement = CodeRequirement::parse(anchoredRequirement);
    ASSERT_TRUE(requirement);
    fs::path program = executable();
    // The peer is started inside the child, so both it and the one who judges it run as nobody. It
    // is killed and collected when the lambda returns, before the answer is handed back.
    std::optional<uint8_t> admitted = asNobody([&] {
        SleepingChild peer(program);
        return static_cast<uint8_t>(peer.pid() > 0 && processSatisfiesRequirement(peer.pid(), *requirement));
    });
    // A child that could not report gives an empty value, which equals neither outcome.
    EXPECT_EQ(admitted, std::optional<uint8_t>(GetParam().admitted ? 1 : 0));
}

// The modes stay as laid out, and a refused entry hands one single path to the user. That path
// alone is enough to lose the anchor the requirement asks for.
INSTANTIATE_TEST_SUITE_P(
    Table, UnprivilegedPeer,
    ::testing::Values(UnprivilegedPeerCase{"bundleOnlyRootCouldChange", [](const BundleOnDisk&) {}, true},
                      UnprivilegedPeerCase{"bundleOfTheUser",
                                           [](const BundleOnDisk& b) {
                                               // Changes the directory alone; what lies inside
                                               // still belongs to root. Its owner could
                                               // nevertheless swap Contents for another directory.
                                               EXPECT_EQ(::chown(b.bundle().c_str(), nobody, nobody), 0);
                                           },
                                           false},
                      UnprivilegedPeerCase{"executableOfTheUser",
                                           [](const BundleOnDisk& b) {
                                               EXPECT_EQ(::chown(b.executable().c_str(), nobody, nobody), 0);
                                           },
                                           false},
                      UnprivilegedPeerCase{"signingRecordOfTheUser",
                                           [](const BundleOnDisk& b) {
                                               // The program itself is still root's here, but the
                                               // team and the extensions come from this record, and
                                               // its owner could rewrite them.
                                               EXPECT_EQ(::chown(b.record().c_str(), nobody, nobody), 0);
                                           },
                                           false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
