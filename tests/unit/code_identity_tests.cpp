#include "platform/code_identity.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

extern char** environ;

namespace halvorine {
namespace {

namespace fs = std::filesystem;
using testing::TemporaryDirectory;
using testing::writeFile;

constexpr uid_t nobody = 65534;

std::string plistXml(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

const std::string infoPlist =
    plistXml("<dict><key>CFBundleIdentifier</key><string>lab.orvik.Kestrova</string>"
             "<key>CFBundleExecutable</key><string>prog</string></dict>");
const std::string signingRecord =
    plistXml("<dict><key>TeamIdentifier</key><string>K7QX3M9P2A</string>"
             "<key>CertificateExtensions</key><array><string>1.2.840.113635.100.6.1.9</string>"
             "<string>2.5.29.15</string></array></dict>");

bool runningAsRoot() { return ::geteuid() == 0; }

// A signed bundle laid out as an administrator would install it: everything root's (when the
// tests run as root), directories 0755, files 0644 and the executable 0755. The bundle sits in
// `apps`, itself in a fresh private temporary directory.
class BundleOnDisk : public ::testing::Test {
public:
    void SetUp() override {
        writeFile(contents() / "Info.plist", infoPlist, 0644);
        writeFile(executable(), "#!/bin/sh\n", 0755);
        writeFile(record(), signingRecord, 0644);
        for (const fs::path& directory : {apps(), bundle(), contents(), contents() / "MacOS", record().parent_path()}) {
            ::chmod(directory.c_str(), 0755);
        }
    }

    fs::path apps() const { return dir_ / "apps"; }
    fs::path bundle() const { return apps() / "Kestrova.app"; }
    fs::path contents() const { return bundle() / "Contents"; }
    fs::path executable() const { return contents() / "MacOS" / "prog"; }
    fs::path record() const { return contents() / "_CodeSignature" / "identity.plist"; }

protected:
    TemporaryDirectory dir_;
};

TEST_F(BundleOnDisk, GivesIdentifierTeamAndExtensions) {
    CodeIdentity expected{"lab.orvik.Kestrova", "K7QX3M9P2A", {"1.2.840.113635.100.6.1.9", "2.5.29.15"}, runningAsRoot()};
    EXPECT_EQ(codeIdentityOfExecutable(executable()), expected);
}

TEST_F(BundleOnDisk, BinaryInfoPlistIsRead) {
    plist_t root = plist_new_dict();
    plist_dict_set_item(root, "CFBundleIdentifier", plist_new_string("lab.orvik.binary"));
    char* bytes = nullptr;
    uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    plist_free(root);
    ASSERT_NE(bytes, nullptr);
    writeFile(contents() / "Info.plist", std::string(bytes, length), 0644);
    plist_to_bin_free(bytes);
    std::optional<CodeIdentity> identity = codeIdentityOfExecutable(executable());
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->identifier, "lab.orvik.binary");
}

// Layouts in which the program has no identity at all. Each returns the executable to ask about.
struct NoIdentityCase {
    const char* name;
    std::function<fs::path(const BundleOnDisk&, const fs::path& root)> arrange;
};

void PrintTo(const NoIdentityCase& c, std::ostream* os) { *os << c.name; }

class NoIdentity : public BundleOnDisk, public ::testing::WithParamInterface<NoIdentityCase> {
};

TEST_P(NoIdentity, IsNothing) {
    fs::path asked = GetParam().arrange(*this, dir_.path());
    EXPECT_EQ(codeIdentityOfExecutable(asked), std::nullopt);
}

void makeFifo(const fs::path& path) {
    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoIdentity,
    ::testing::Values(
        NoIdentityCase{"unbundledProgram",
                       [](const BundleOnDisk&, const fs::path& root) {
                           writeFile(root / "bin" / "prog", "#!/bin/sh\n", 0755);
                           return root / "bin" / "prog";
                       }},
        NoIdentityCase{"macosNotUnderContents",
                       [](const BundleOnDisk&, const fs::path& root) {
                           writeFile(root / "Other.app" / "Other" / "Info.plist", infoPlist);
                           writeFile(root / "Other.app" / "Other" / "MacOS" / "prog", "#!/bin/sh\n", 0755);
                           return root / "Other.app" / "Other" / "MacOS" / "prog";
                       }},
        NoIdentityCase{"contentsButNotMacos",
                       [](const BundleOnDisk& b, const fs::path&) {
                           writeFile(b.contents() / "Resources" / "prog", "#!/bin/sh\n", 0755);
                           return b.contents() / "Resources" / "prog";
                       }},
        NoIdentityCase{"executableMissing",
                       [](const BundleOnDisk& b, const fs::path&) { return b.contents() / "MacOS" / "other"; }},
        NoIdentityCase{"executableIsADirectory",
                       [](const BundleOnDisk& b, const fs::path&) {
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
                           writeFile(b.contents() / "Info.plist", plistXml("<array><string>x</string></array>"));
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistNotAPropertyList",
                       [](const BundleOnDisk& b, const fs::path&) {
                           writeFile(b.contents() / "Info.plist", "CFBundleIdentifier = lab.orvik.Kestrova\n");
                           return b.executable();
                       }},
        NoIdentityCase{"infoPlistIsADirectory",
                       [](const BundleOnDisk& b, const fs::path&) {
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
    CodeIdentity expected;
};

void PrintTo(const ReadingCase& c, std::ostream* os) { *os << c.name; }

class Reading : public BundleOnDisk, public ::testing::WithParamInterface<ReadingCase> {
};

TEST_P(Reading, GivesWhatIsThere) {
    GetParam().arrange(*this, dir_.path());
    CodeIdentity expected = GetParam().expected;
    expected.anchorAppleGeneric = expected.anchorAppleGeneric && runningAsRoot();
    EXPECT_EQ(codeIdentityOfExecutable(executable()), expected);
}

const std::vector<std::string> bothExtensions{"1.2.840.113635.100.6.1.9", "2.5.29.15"};

INSTANTIATE_TEST_SUITE_P(
    Table, Reading,
    ::testing::Values(
        ReadingCase{"signingRecordMissing", [](const BundleOnDisk& b, const fs::path&) { fs::remove(b.record()); },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {}, false}},
        ReadingCase{"signingRecordIsAFifo", [](const BundleOnDisk& b, const fs::path&) { makeFifo(b.record()); },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {}, false}},
        ReadingCase{"signingRecordNotADictionary",
                    [](const BundleOnDisk& b, const fs::path&) {
                        writeFile(b.record(), plistXml("<array><string>K7QX3M9P2A</string></array>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {}, false}},
        ReadingCase{"teamOfWrongType",
                    [](const BundleOnDisk& b, const fs::path&) {
                        writeFile(b.record(), plistXml("<dict><key>TeamIdentifier</key><integer>7</integer>"
                                                       "<key>CertificateExtensions</key><array>"
                                                       "<string>1.2.840.113635.100.6.1.9</string></array></dict>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {"1.2.840.113635.100.6.1.9"}, true}},
        ReadingCase{"extensionsOfWrongType",
                    [](const BundleOnDisk& b, const fs::path&) {
                        writeFile(b.record(), plistXml("<dict><key>TeamIdentifier</key><string>K7QX3M9P2A</string>"
                                                       "<key>CertificateExtensions</key>"
                                                       "<string>1.2.840.113635.100.6.1.9</string></dict>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", "K7QX3M9P2A", {}, true}},
        ReadingCase{"extensionsWithAStrayEntry",
                    [](const BundleOnDisk& b, const fs::path&) {
                        writeFile(b.record(), plistXml("<dict><key>CertificateExtensions</key><array>"
                                                       "<integer>1</integer><string>1.2.3</string>"
                                                       "<array><string>4.5.6</string></array></array></dict>"));
                    },
                    CodeIdentity{"lab.orvik.Kestrova", std::nullopt, {"1.2.3"}, true}},
        ReadingCase{"identifierMissing",
                    [](const BundleOnDisk& b, const fs::path&) {
                        writeFile(b.contents() / "Info.plist", plistXml("<dict><key>CFBundleName</key><string>K</string></dict>"));
                    },
                    CodeIdentity{std::nullopt, "K7QX3M9P2A", bothExtensions, true}},
        ReadingCase{"infoPlistThroughASymbolicLink",
                    [](const BundleOnDisk& b, const fs::path& root) {
                        writeFile(root / "real-info.plist", infoPlist, 0644);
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
    bool anchor;
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class Anchor : public BundleOnDisk, public ::testing::WithParamInterface<AnchorCase> {
};

TEST_P(Anchor, HoldsOnlyWhenOnlyRootCouldChangeAnything) {
    if (!runningAsRoot()) GTEST_SKIP() << "needs root to make root-owned and foreign-owned files";
    fs::path asked = GetParam().arrange(*this, dir_.path());
    std::optional<CodeIdentity> identity = codeIdentityOfExecutable(asked);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->identifier, "lab.orvik.Kestrova");
    EXPECT_EQ(identity->anchorAppleGeneric, GetParam().anchor);
}

using Part = fs::path (BundleOnDisk::*)() const;

fs::path partOf(const BundleOnDisk& b, Part which, const char* below) {
    return *below == '\0' ? (b.*which)() : (b.*which)() / below;
}

// Changes the mode of one path and asks about the bundle's executable.
std::function<fs::path(const BundleOnDisk&, const fs::path&)> withMode(Part which, const char* below, mode_t mode) {
    return [=](const BundleOnDisk& b, const fs::path&) {
        EXPECT_EQ(::chmod(partOf(b, which, below).c_str(), mode), 0);
        return b.executable();
    };
}

std::function<fs::path(const BundleOnDisk&, const fs::path&)> ownedByNobody(Part which, const char* below) {
    return [=](const BundleOnDisk& b, const fs::path&) {
        EXPECT_EQ(::lchown(partOf(b, which, below).c_str(), nobody, nobody), 0);
        return b.executable();
    };
}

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
                       EXPECT_EQ(::chown(b.apps().c_str(), nobody, nobody), 0);
                       return b.executable();
                   },
                   false},
        AnchorCase{"underDirectoryOfSomeoneElse", ownedByNobody(&BundleOnDisk::apps, ""), false},
        AnchorCase{"temporaryDirectoryOfSomeoneElse",
                   [](const BundleOnDisk& b, const fs::path& root) {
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
                       fs::remove(b.record());
                       return b.executable();
                   },
                   false},
        AnchorCase{"infoPlistIsASymbolicLink",
                   [](const BundleOnDisk& b, const fs::path&) {
                       fs::rename(b.contents() / "Info.plist", b.contents() / "Real.plist");
                       fs::create_symlink("Real.plist", b.contents() / "Info.plist");
                       return b.executable();
                   },
                   false},
        AnchorCase{"reachedThroughALinkedDirectory",
                   [](const BundleOnDisk& b, const fs::path& root) {
                       // Judged by where the bundle really is, not by the way there.
                       fs::create_directory(root / "open");
                       ::chmod((root / "open").c_str(), 0777);
                       fs::create_directory_symlink(b.bundle(), root / "open" / "Kestrova.app");
                       return root / "open" / "Kestrova.app" / "Contents" / "MacOS" / "prog";
                   },
                   true},
        AnchorCase{"linkedToABundleInAnOpenDirectory",
                   [](const BundleOnDisk& b, const fs::path& root) {
                       ::chmod(b.apps().c_str(), 0777);
                       fs::create_directory_symlink(b.bundle(), root / "Linked.app");
                       return root / "Linked.app" / "Contents" / "MacOS" / "prog";
                   },
                   false}),
    [](const auto& info) { return info.param.name; });

// A child process running a copy of sleep; killed and reaped at the end.
class SleepingChild {
public:
    explicit SleepingChild(const fs::path& program) {
        std::string path = program.string();
        std::string seconds = "60";
        char* arguments[] = {path.data(), seconds.data(), nullptr};
        if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, arguments, environ) != 0) pid_ = -1;
    }
    ~SleepingChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    SleepingChild(const SleepingChild&) = delete;
    SleepingChild& operator=(const SleepingChild&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(CodeIdentityOfProcess, TheTestProgramIsNotInABundle) { EXPECT_EQ(codeIdentityOfProcess(::getpid()), std::nullopt); }

TEST(CodeIdentityOfProcess, AProcessThatDoesNotExistHasNone) {
    std::ifstream limit("/proc/sys/kernel/pid_max");
    pid_t pidMax = 0;
    ASSERT_TRUE(limit >> pidMax);
    // Process ids are always below pid_max.
    EXPECT_EQ(codeIdentityOfProcess(pidMax), std::nullopt);
    EXPECT_EQ(codeIdentityOfProcess(0), std::nullopt);
    EXPECT_EQ(codeIdentityOfProcess(-1), std::nullopt);
}

TEST_F(BundleOnDisk, ARunningProgramIsJudgedByItsBundleUntilItsFileIsGone) {
    fs::remove(executable());
    fs::copy_file(fs::canonical("/bin/sleep"), executable());
    ::chmod(executable().c_str(), 0755);
    SleepingChild child(executable());
    ASSERT_GT(child.pid(), 0);

    CodeIdentity expected{"lab.orvik.Kestrova", "K7QX3M9P2A", {"1.2.840.113635.100.6.1.9", "2.5.29.15"}, runningAsRoot()};
    EXPECT_EQ(codeIdentityOfProcess(child.pid()), expected);

    // Replaced by another file under the same name: the running program is no longer what the
    // bundle holds.
    writeFile(contents() / "MacOS" / "replacement", "#!/bin/sh\n", 0755);
    fs::rename(contents() / "MacOS" / "replacement", executable());
    EXPECT_EQ(codeIdentityOfProcess(child.pid()), std::nullopt);
}

}  // namespace
}  // namespace halvorine
