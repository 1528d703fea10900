#include "model/helper_version.h"
#include "platform/bundle.h"
#include "platform/property_list.h"
#include "platform/temporary_directory.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>
#include <vector>

namespace halvorine {
namespace {

TEST(Bundle, MainBundleIsThreeLevelsAboveContentsMacOS) {
    EXPECT_EQ(bundlePathForExecutable("/Applications/H.app/Contents/MacOS/halvorine-helper"), "/Applications/H.app");
    EXPECT_EQ(bundlePathForExecutable("/usr/local/bin/halvorine-helper"), "/usr/local/bin");
    EXPECT_EQ(bundlePathForExecutable("/x/MacOS/tool"), "/x/MacOS");
}

TEST(Bundle, BuiltBundleCarriesIdentityAndVersions) {
    PropertyList info = readPropertyListFile(infoPlistPath(testing::bundleDirectory()));
    ASSERT_TRUE(plistIsDictionary(info.get()));
    EXPECT_EQ(plistString(plistDictValue(info.get(), "CFBundleIdentifier")), "lab.orvik.halvorine.helper");
    EXPECT_EQ(plistString(plistDictValue(info.get(), "CFBundleExecutable")), "halvorine-helper");
    EXPECT_TRUE(plistString(plistDictValue(info.get(), "CFBundleShortVersionString")));
    EXPECT_TRUE(plistString(plistDictValue(info.get(), "CFBundleVersion")));

    PropertyList agent = readPropertyListFile(testing::bundleDirectory() / "Contents" / "Library" / "LaunchAgents" /
                                              "lab.orvik.halvorine.helper.agent.plist");
    plist_t arguments = plistDictValue(agent.get(), "ProgramArguments");
    ASSERT_TRUE(plistIsArray(arguments));
    ASSERT_EQ(plist_array_get_size(arguments), 2u);
    EXPECT_EQ(plistString(plist_array_get_item(arguments, 1)), "--agent");
    plist_t services = plistDictValue(agent.get(), "MachServices");
    ASSERT_TRUE(plistIsDictionary(services));
    EXPECT_EQ(plist_dict_get_size(services), 2u);
}

TEST(HelperVersion, AbsentOutsideABundleAndStableAcrossThreads) {
    // The test program is a bare tool with no information dictionary.
    std::vector<const std::optional<std::string>*> seen(8);
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &currentHelperVersion(); });
    for (auto& thread : threads) thread.join();
    for (auto* version : seen) {
        EXPECT_EQ(version, seen.front());
        EXPECT_FALSE(version->has_value());
    }
}

TEST(PropertyLists, MalformedInputIsNullNotACrash) {
    for (std::string bytes : {std::string(), std::string("not a plist"), std::string("bplist00"),
                              std::string("bplist00\xFF\xFF\xFF\xFF", 12), std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                              std::string(100000, '<')}) {
        PropertyList list = parsePropertyList(bytes);
        EXPECT_FALSE(plistIsDictionary(list.get()));
    }
}

TEST(PropertyLists, TextHoldingANulCharacterDoesNotAbort) {
    std::string xml = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>a") + '\0' +
                      "b</string></dict></plist>";
    PropertyList list = parsePropertyList(xml);
    ASSERT_TRUE(plistIsDictionary(list.get()));
    std::optional<std::string> text = plistString(plistDictValue(list.get(), "k"));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("a"));
}

// A binary property list of `depth` arrays, each holding the next.
std::string nestedBinaryPlist(uint32_t depth) {
    auto bigEndian = [](std::string& out, uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        if (i + 1 < depth) {
            out += static_cast<char>(0xA1);
            bigEndian(out, i + 1, 4);
        } else {
            out += static_cast<char>(0xA0);
        }
    }
    uint64_t table = out.size();
    for (uint32_t offset : offsets) bigEndian(out, offset, 4);
    out += std::string(6, '\0');
    out += '\4';
    out += '\4';
    bigEndian(out, depth, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

TEST(PropertyLists, DeeplyNestedBinaryIsRefusedInsteadOfExhaustingTheStack) {
    EXPECT_TRUE(plistIsArray(parsePropertyList(nestedBinaryPlist(50)).get()));
    EXPECT_EQ(parsePropertyList(nestedBinaryPlist(100000)), nullptr);
    std::string selfContaining = nestedBinaryPlist(2);
    selfContaining[9 + 3] = 0;  // the first array now holds itself
    EXPECT_EQ(parsePropertyList(selfContaining), nullptr);
}

TEST(PrivateTemporaryDirectory, RefusesUnsafeDirectories) {
    testing::TemporaryDirectory scratch;
    uid_t me = ::getuid();
    std::filesystem::path good = scratch / "good";
    std::filesystem::path fallback = scratch / "fallback";
    ::mkdir(good.c_str(), 0700);
    EXPECT_EQ(choosePrivateDirectory(good.c_str(), fallback, me), good);

    // An open runtime directory is passed over for the fallback, which is created 0700.
    std::filesystem::path open = scratch / "open";
    ::mkdir(open.c_str(), 0777);
    ::chmod(open.c_str(), 0777);
    EXPECT_EQ(choosePrivateDirectory(open.c_str(), fallback, me), fallback);
    EXPECT_TRUE(isPrivateDirectory(fallback, me));

    EXPECT_EQ(choosePrivateDirectory("relative/dir", fallback, me), fallback);

    // A fallback that is a link, too open, or someone else's is refused, not repaired.
    std::filesystem::path link = scratch / "link";
    std::filesystem::create_directory_symlink(good, link);
    EXPECT_EQ(choosePrivateDirectory(nullptr, link, me), std::nullopt);
    EXPECT_EQ(choosePrivateDirectory(nullptr, open, me), std::nullopt);
    EXPECT_EQ(choosePrivateDirectory(nullptr, good, me + 1), std::nullopt);
    EXPECT_EQ((std::filesystem::status(open).permissions() & std::filesystem::perms::others_write),
              std::filesystem::perms::others_write);
}

}  // namespace
}  // namespace halvorine
