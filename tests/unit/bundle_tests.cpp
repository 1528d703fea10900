/*
 * Tests how the helper finds its bundle and version, how property lists are read within limits,
 * and how a private directory is chosen. The parsing tests feed bytes to parsePropertyList and
 * look at whether a tree comes back; the bytes come from literals, from nestedBinaryPlist below or
 * from the shared test writers. Two tables drive most of that work: one moves a small limit or an
 * input by a single step around its edge, the other uses the default limits and also bounds the
 * processor time a refusal may take. The remaining tests read files from the built bundle and the
 * fixtures, or make real directories in a scratch area.
 */
#include "model/helper_version.h"
#include "platform/bundle.h"
#include "platform/code_identity.h"
#include "platform/property_list.h"
#include "platform/temporary_directory.h"
#include "tests/support/plist_bytes.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace halvorine {
namespace {

// Only an executable in Contents/MacOS is taken as part of a bundle, and then the bundle is the
// directory above Contents. Any other path yields the executable's own directory: /x/MacOS/tool
// has no Contents above MacOS, so the answer is /x/MacOS and not something higher up.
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
    // The two versions change with the build, so the test asks only that each is present as text.
    EXPECT_TRUE(plistString(plistDictValue(info.get(), "CFBundleShortVersionString")));
    EXPECT_TRUE(plistString(plistDictValue(info.get(), "CFBundleVersion")));

    PropertyList agent = readPropertyListFile(testing::bundleDirectory() / "Contents" / "Library" / "LaunchAgents" /
                                              "lab.orvik.halvorine.helper.agent.plist");
    plist_t arguments = plistDictValue(agent.get(), "ProgramArguments");
    ASSERT_TRUE(plistIsArray(arguments));
    // The size is asserted before item 1 is fetched, so that the index below is known to exist. A
    // change to the launch arguments has to keep --agent second or change this test.
    ASSERT_EQ(plist_array_get_size(arguments), 2u);
    EXPECT_EQ(plistString(plist_array_get_item(arguments, 1)), "--agent");
    plist_t services = plistDictValue(agent.get(), "MachServices");
    ASSERT_TRUE(plistIsDictionary(services));
    EXPECT_EQ(plist_dict_get_size(services), 2u);
}

// Eight threads race to make the first call. Comparing addresses rather than values shows that
// each of them received the same object, not merely an equal one.
TEST(HelperVersion, AbsentOutsideABundleAndStableAcrossThreads) {
    // The test program is a bare tool with no information dictionary.
    std::vector<const std::optional<std::string>*> seen(8);
    // The vector of slots already has its final size, so its elements don't move while the threads
    // hold references to them. Each thread writes only its own slot.
    std::vector<std::thread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &currentHelperVersion(); });
    // Joining comes before any slot is read; it makes the threads' writes visible here without a
    // lock.
    for (auto& thread : threads) thread.join();
    for (auto* version : seen) {
        EXPECT_EQ(version, seen.front());
        EXPECT_FALSE(version->has_value());
    }
}

TEST(PropertyLists, MalformedInputIsNullNotACrash) {
    // The inputs fail at different stages: nothing at all, text of no known format, a binary
    // header with no trailer, the same header followed by junk, XML cut off before its closing
    // tags, and a long run of tag openings.
    for (std::string bytes : {std::string(), std::string("not a plist"), std::string("bplist00"),
                              std::string("bplist00\xFF\xFF\xFF\xFF", 12), std::string("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
                              std::string(100000, '<')}) {
        // A null list and a list with some other root both pass; what may not come out is a
        // dictionary.
        PropertyList list = parsePropertyList(bytes);
        EXPECT_FALSE(plistIsDictionary(list.get()));
    }
}

TEST(PropertyLists, TextHoldingANulCharacterDoesNotAbort) {
    // The NUL is appended as a separate character because a string built from a plain literal
    // would end at it, and the closing tags would be lost.
    std::string xml = std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string>a") + '\0' +
                      "b</string></dict></plist>";
    PropertyList list = parsePropertyList(xml);
    ASSERT_TRUE(plistIsDictionary(list.get()));
    std::optional<std::string> text = plistString(plistDictValue(list.get(), "k"));
    ASSERT_TRUE(text);
    // Both readings of the text pass, cut at the NUL or kept whole, as each begins with "a".
    EXPECT_TRUE(text->starts_with("a"));
}

// A binary property list of `depth` arrays, each holding the next.
std::string nestedBinaryPlist(uint32_t depth) {
    // Appends the lowest `width` bytes of the value, highest byte first: 258 with width 4 becomes
    // 00 00 01 02.
    auto bigEndian = [](std::string& out, uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    std::string out = "bplist00";
    std::vector<uint32_t> offsets;
    // Object i is a one-element array whose four-byte reference names object i + 1; the last one
    // is an empty array. With five bytes per object after the eight-byte header, object i starts
    // at 8 + 5 * i. The depth must be at least 1, since the trailer names object 0 as the root.
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(static_cast<uint32_t>(out.size()));
        if (i + 1 < depth) {
            out += static_cast<char>(0xA1);
            bigEndian(out, i + 1, 4);
        } else {
            out += static_cast<char>(0xA0);
        }
    }
    // The offset table starts right after the last object. For depth 2 that is 8 + 5 + 1 = 14.
    uint64_t table = out.size();
    for (uint32_t offset : offsets) bigEndian(out, offset, 4);
    // From here on comes the 32-byte trailer: six zero bytes, the widths of an offset and of a
    // reference (both 4), then the object count, the root's index and the table's position in
    // eight bytes each. The widths must agree with the four bytes written per offset and reference
    // above.
    out += std::string(6, '\0');
    out += '\4';
    out += '\4';
    bigEndian(out, depth, 8);
    bigEndian(out, 0, 8);
    bigEndian(out, table, 8);
    return out;
}

TEST(PropertyLists, DeeplyNestedBinaryIsRefusedInsteadOfExhaustingTheStack) {
    // The shallow list shows that the generator's output is accepted, so the refusals below are
    // due to depth or the cycle and not to a malformed file.
    EXPECT_TRUE(plistIsArray(parsePropertyList(nestedBinaryPlist(50)).get()));
    EXPECT_EQ(parsePropertyList(nestedBinaryPlist(100000)), nullptr);
    // Object 0 starts at byte 8 with its marker, and its reference fills bytes 9 to 12 with the
    // value 1. Clearing byte 12 turns the reference into 0, a cycle that a reader following
    // references would never leave.
    std::string selfContaining = nestedBinaryPlist(2);
    selfContaining[9 + 3] = 0;  // the first array now holds itself
    EXPECT_EQ(parsePropertyList(selfContaining), nullptr);
}

// Limits small enough to show each edge with a few bytes.
PropertyListLimits smallLimits(size_t depth, size_t nodes, size_t payload = 1000) {
    // The byte limit is fixed and the payload limit has a roomy default, so a case about depth or
    // nodes normally meets just the limit it names.
    return PropertyListLimits{.maximumBytes = 100000, .maximumDepth = depth, .maximumNodes = nodes, .maximumPayloadBytes = payload};
}

// A dictionary of two entries, XML or binary: five nodes, the keys counting.
std::string twoEntryDictionary(bool binary) {
    if (!binary) return testing::xmlPlist("<dict><key>a</key><true/><key>b</key><string>c</string></dict>");
    testing::BinaryPlistWriter writer;
    // The text "c" is stored once and referenced by both entries. It still counts twice: one
    // dictionary, two keys and two values make five nodes out of four stored objects.
    size_t a = writer.string("a");
    size_t b = writer.string("b");
    size_t c = writer.string("c");
    return writer.bytes(writer.dictionary({{a, c}, {b, c}}));
}

// The input is held as a function, so a document is built when its own test runs and not while the
// table is being registered.
struct LimitCase {
    const char* name;
    std::function<std::string()> bytes;
    PropertyListLimits limits;
    bool accepted;
};

// Found by the test framework through the argument's type; without it a failure would print the
// raw bytes of the structure.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class PropertyListLimit : public ::testing::TestWithParam<LimitCase> {};

// Each limit holds at its edge, for XML and binary alike: the tree at the limit is built, one
// more level, node or byte is refused.
TEST_P(PropertyListLimit, HoldsAtItsEdge) {
    PropertyList list = parsePropertyList(GetParam().bytes(), GetParam().limits);
    // Comparing two booleans lets one body serve both the accepted and the refused cases.
    EXPECT_EQ(list != nullptr, GetParam().accepted);
}

// Cases mostly come in pairs around an edge. Either the limit stays and the input grows by one, as
// with 4 and 5 nested arrays at depth 4, or the input stays and the limit drops by one:
// referenceBomb(2, 3) expands to 1 + 3 + 9 = 13 nodes, which passes at 13 and fails at 12. Four
// references to a 100-byte text likewise need a payload of 400. The lambda at the end turns each
// name into part of the test's name, so names must be unique and contain no spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, PropertyListLimit,
    ::testing::Values(
        LimitCase{"xmlAtDepthLimit", [] { return testing::nestedXmlArrays(4); }, smallLimits(4, 100), true},
        LimitCase{"xmlPastDepthLimit", [] { return testing::nestedXmlArrays(5); }, smallLimits(4, 100), false},
        LimitCase{"binaryAtDepthLimit", [] { return nestedBinaryPlist(4); }, smallLimits(4, 100), true},
        LimitCase{"binaryPastDepthLimit", [] { return nestedBinaryPlist(5); }, smallLimits(4, 100), false},
        LimitCase{"leafCountsAsALevel", [] { return testing::xmlPlist("<array><array><true/></array></array>"); },
                  smallLimits(2, 100), false},
        LimitCase{"xmlNodesAtLimit",
                  [] {
                      std::string items;
                      // Nine items and the array around them make exactly ten nodes.
                      for (int i = 0; i < 9; ++i) items += "<true/>";
                      return testing::xmlPlist("<array>" + items + "</array>");
                  },
                  smallLimits(4, 10), true},
        LimitCase{"xmlNodesPastLimit",
                  [] {
                      std::string items;
                      // Ten items and the array make eleven nodes, one over the limit.
                      for (int i = 0; i < 10; ++i) items += "<true/>";
                      return testing::xmlPlist("<array>" + items + "</array>");
                  },
                  smallLimits(4, 10), false},
        // Three objects, thirteen nodes once each reference is a copy.
        LimitCase{"sharedObjectsAtNodeLimit", [] { return testing::referenceBomb(2, 3); }, smallLimits(4, 13), true},
        LimitCase{"sharedObjectsPastNodeLimit", [] { return testing::referenceBomb(2, 3); }, smallLimits(4, 12), false},
        LimitCase{"xmlKeysAreNodes", [] { return twoEntryDictionary(false); }, smallLimits(4, 5), true},
        LimitCase{"xmlKeysPastNodeLimit", [] { return twoEntryDictionary(false); }, smallLimits(4, 4), false},
        LimitCase{"binaryKeysAreNodes", [] { return twoEntryDictionary(true); }, smallLimits(4, 5), true},
        LimitCase{"binaryKeysPastNodeLimit", [] { return twoEntryDictionary(true); }, smallLimits(4, 4), false},
        LimitCase{"sharedTextAtPayloadLimit", [] { return testing::referenceBomb(1, 4, std::string(100, 't')); },
                  smallLimits(4, 100, 400), true},
        LimitCase{"sharedTextPastPayloadLimit", [] { return testing::referenceBomb(1, 4, std::string(100, 't')); },
                  smallLimits(4, 100, 399), false},
        LimitCase{"bytesPastSizeLimit", [] { return testing::flatXmlDictionary(100001); }, smallLimits(4, 100000), false},
        LimitCase{"commentsAndTextAddNothing",
                  [] {
                      // The real tree is an array holding a string: two levels and two nodes,
                      // exactly the limits given. Counting the tags inside the comment or the
                      // CDATA section would push it over both.
                      return testing::xmlPlist("<!-- <array><array><array> --><array><string><![CDATA[<array><array>]]>"
                                               "</string></array>");
                  },
                  smallLimits(2, 2), true},
        LimitCase{"quotesThatCouldHideAClosingTag",
                  [] { return testing::xmlPlist("<array a=\"> </array> \"><true/></array>"); }, smallLimits(4, 100), false},
        LimitCase{"singleQuotesInATag", [] { return testing::xmlPlist("<array a='x'><true/></array>"); },
                  smallLimits(4, 100), false},
        // This library makes an empty root the parent of what follows: three levels, not two.
        LimitCase{"secondRoot", [] { return testing::xmlPlist("<array/><array><true/></array>"); }, smallLimits(2, 100),
                  false},
        LimitCase{"mismatchedClosingTag", [] { return testing::xmlPlist("<array><dict></array></dict>"); },
                  smallLimits(4, 100), false},
        LimitCase{"documentTypeWithDeclarations",
                  [] {
                      // The declaration defines an entity that the text then uses. The tree itself
                      // would fit the limits easily, so the refusal is about the declaration.
                      return "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaa\">]><plist version=\"1.0\">"
                             "<string>&a;</string></plist>";
                  },
                  smallLimits(4, 100), false}),
    [](const auto& info) { return info.param.name; });

struct HostileCase {
    const char* name;
    std::function<std::string()> bytes;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostilePropertyList : public ::testing::TestWithParam<HostileCase> {};

// Each of these would crash the library or keep it copying for minutes; with the default
// limits, as every caller reads, each is refused before the library sees it.
TEST_P(HostilePropertyList, IsRefusedQuickly) {
    // The input is built before the clock starts, as generating megabytes of text must not count
    // against the parser.
    std::string bytes = GetParam().bytes();
    // Processor time of this thread is measured instead of elapsed time, so other load on the
    // machine doesn't make the test fail.
    auto started = testing::threadProcessorTime();
    EXPECT_EQ(parsePropertyList(bytes), nullptr);
    EXPECT_LT(testing::threadProcessorTime() - started, std::chrono::seconds(1) * testing::slowBuildFactor);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostilePropertyList,
    ::testing::Values(
        // A few MB of nesting: the library frees (and builds) trees recursively.
        HostileCase{"deeplyNestedXml", [] { return testing::nestedXmlArrays(400000); }},
        HostileCase{"deeplyNestedBinary", [] { return nestedBinaryPlist(100000); }},
        // Under 500 bytes standing for 4^32 nodes.
        HostileCase{"referenceBomb", [] { return testing::referenceBomb(32, 4); }},
        // About 1 KiB standing for 117,649 copies of a 1 KiB text: 115 MiB.
        HostileCase{"sharedTextBomb", [] { return testing::referenceBomb(6, 7, std::string(1024, 't')); }},
        HostileCase{"flatXmlOfAMillionNodes",
                    [] {
                        // Seven bytes per item make about 7 MB, only two levels deep, so nesting
                        // plays no part in this refusal.
                        std::string items;
                        for (int i = 0; i < 1000000; ++i) items += "<true/>";
                        return testing::xmlPlist("<array>" + items + "</array>");
                    }}),
    [](const auto& info) { return info.param.name; });

// Every real property list we read keeps the limits, the identity records' tighter ones too.
TEST(PropertyLists, RealListsKeepTheLimits) {
    std::vector<std::filesystem::path> files{
        infoPlistPath(testing::bundleDirectory()),
        testing::bundleDirectory() / "Contents" / "Library" / "LaunchAgents" / "lab.orvik.halvorine.helper.agent.plist"};
    for (const char* version : {"macos14", "macos15", "macos26"}) {
        files.push_back(testing::sourceDirectory() / "tests" / "fixtures" / version / "com.apple.SoftwareUpdate.plist");
    }
    auto expectWithinLimits = [](const std::filesystem::path& file) {
        SCOPED_TRACE(file.string());
        EXPECT_TRUE(plistIsDictionary(readPropertyListFile(file).get()));
        // The same file is read a second time under the tighter limits, so a list that outgrows
        // only those is noticed too.
        EXPECT_TRUE(plistIsDictionary(readPropertyListFile(file, identityRecordLimits).get()));
    };
    for (const std::filesystem::path& file : files) expectWithinLimits(file);
    const std::filesystem::path captures = testing::macosCaptures() / "softwareupdate-plist";
    // The files listed above have been checked by this point, so they are covered whether or not
    // the captures are present.
    HALVORINE_NEED_OUTSIDE_FIXTURE(captures);
    for (const auto& entry : std::filesystem::directory_iterator(captures)) expectWithinLimits(entry.path());
}

TEST(PrivateTemporaryDirectory, RefusesUnsafeDirectories) {
    testing::TemporaryDirectory scratch;
    uid_t me = ::getuid();
    std::filesystem::path good = scratch / "good";
    std::filesystem::path fallback = scratch / "fallback";
    ::mkdir(good.c_str(), 0700);
    // A candidate that is already private is returned as it stands, in preference to the fallback.
    EXPECT_EQ(choosePrivateDirectory(good.c_str(), fallback, me), good);

    // An open runtime directory is passed over for the fallback, which is created 0700.
    std::filesystem::path open = scratch / "open";
    ::mkdir(open.c_str(), 0777);
    ::chmod(open.c_str(), 0777);
    // The chmod above is needed because mkdir's mode is reduced by the process's umask, so asking
    // for 0777 there may not give an open directory.
    EXPECT_EQ(choosePrivateDirectory(open.c_str(), fallback, me), fallback);
    EXPECT_TRUE(isPrivateDirectory(fallback, me));

    // A relative path would depend on the working directory; it is passed over as well. The
    // fallback exists by now and is accepted again.
    EXPECT_EQ(choosePrivateDirectory("relative/dir", fallback, me), fallback);

    // A fallback that is a link, too open, or someone else's is refused, not repaired.
    std::filesystem::path link = scratch / "link";
    std::filesystem::create_directory_symlink(good, link);
    // The link's target is itself acceptable, so the refusal is due to the link alone. A null
    // candidate stands for no runtime directory being set.
    EXPECT_EQ(choosePrivateDirectory(nullptr, link, me), std::nullopt);
    EXPECT_EQ(choosePrivateDirectory(nullptr, open, me), std::nullopt);
    // The directory is private but belongs to this user, so asking on behalf of another user id
    // must fail.
    EXPECT_EQ(choosePrivateDirectory(nullptr, good, me + 1), std::nullopt);
    // Shows that the refusal left the open directory's permissions as they were.
    EXPECT_EQ((std::filesystem::status(open).permissions() & std::filesystem::perms::others_write),
              std::filesystem::perms::others_write);
}

}  // namespace
}  // namespace halvorine
