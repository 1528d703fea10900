/*
 * Checks UserDefaults, which keeps booleans under string keys in a property list file, mostly by
 * writing through it and then reading the file back separately. The tests require that reading
 * changes nothing on disk, that a write keeps the other keys, that unusable contents are replaced,
 * and that a failed write leaves the folder as it was. They also require that values and the
 * choice of the standard file are looked up at each call, so nothing may be cached between calls.
 * Each test has its own temporary folder, and those that depend on XDG_CONFIG_HOME or HOME set
 * them through ScopedEnvironment.
 */
#include "platform/property_list.h"
#include "platform/user_defaults.h"
#include "tests/support/plist_bytes.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_support.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

namespace halvorine {
namespace {

using testing::ScopedEnvironment;
using testing::TemporaryDirectory;
using testing::binaryOf;
using testing::xmlOf;

constexpr const char* defaultsFileName = "lab.orvik.halvorine.helper.plist";

// A dictionary with a value of every common type, as other parts of a program store them.
PropertyList richDictionary() {
    // The dictionary takes over each item set into it, so only the root is freed. `list` and
    // `nested` are plain handles and would leak if they were not attached before the return.
    PropertyList root(plist_new_dict());
    // Contains a non-ASCII letter and characters that XML must escape, so that a faulty rewrite
    // would show.
    plist_dict_set_item(root.get(), "Name", plist_new_string("caf\xC3\xA9 <&>"));
    plist_dict_set_item(root.get(), "Count", plist_new_uint(42));
    plist_dict_set_item(root.get(), "Ratio", plist_new_real(0.25));
    // The length is passed because the data begins with a zero byte.
    plist_dict_set_item(root.get(), "Blob", plist_new_data("\x00\x01\xFF", 3));
    // False on purpose: the rows for an existing key set it to true, which must be a visible
    // change.
    plist_dict_set_item(root.get(), "Flag", plist_new_bool(0));
    plist_t list = plist_new_array();
    plist_array_append_item(list, plist_new_string("one"));
    plist_array_append_item(list, plist_new_uint(2));
    plist_dict_set_item(root.get(), "List", list);
    plist_t nested = plist_new_dict();
    plist_dict_set_item(nested, "Inner", plist_new_bool(1));
    plist_dict_set_item(root.get(), "Nested", nested);
    return root;
}

// A set, because directory_iterator gives entries in no particular order. Subfolders and dot files
// are included, so leftovers of either kind would be seen.
std::set<std::string> namesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

class UserDefaultsFile : public ::testing::Test {
protected:
    TemporaryDirectory dir;
    // Must stay below `dir`, since members are initialized in order of declaration. This is just a
    // path; the file does not exist until a test makes it.
    std::filesystem::path file = dir / "prefs.plist";
};

TEST_F(UserDefaultsFile, MissingFileReadsFalseAndIsNotCreatedByReading) {
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.boolForKey("Enabled"));
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(UserDefaultsFile, StoresPropertyListBooleans) {
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.setBool(true, "Enabled"));
    EXPECT_TRUE(defaults.boolForKey("Enabled"));
    // Keys are case-sensitive.
    EXPECT_FALSE(defaults.boolForKey("enabled"));
    PropertyList stored = readPropertyListFile(file);
    ASSERT_TRUE(plistIsDictionary(stored.get()));
    EXPECT_EQ(plistBool(plistDictValue(stored.get(), "Enabled")), true);

    // False is stored as a value, not by removing the key.
    ASSERT_TRUE(defaults.setBool(false, "Enabled"));
    EXPECT_FALSE(defaults.boolForKey("Enabled"));
    stored = readPropertyListFile(file);
    EXPECT_EQ(plistBool(plistDictValue(stored.get(), "Enabled")), false);
}

TEST_F(UserDefaultsFile, EveryCallGoesToTheFile) {
    UserDefaults writer(file);
    UserDefaults reader(file);
    ASSERT_TRUE(writer.setBool(true, "Enabled"));
    EXPECT_TRUE(reader.boolForKey("Enabled"));

    // Another process rewrites the file; both objects see its new contents at once.
    PropertyList replaced(plist_new_dict());
    plist_dict_set_item(replaced.get(), "Other", plist_new_bool(1));
    testing::writeFile(file, xmlOf(replaced.get()));
    // The new contents have no Enabled key, so a reader that remembered the earlier true would
    // fail here.
    EXPECT_FALSE(reader.boolForKey("Enabled"));
    // The writer has to read the file again before it writes. Working from its earlier contents
    // would lose Other, which it never saw.
    ASSERT_TRUE(writer.setBool(true, "Enabled"));
    PropertyList stored = readPropertyListFile(file);
    EXPECT_EQ(plistBool(plistDictValue(stored.get(), "Other")), true);
    EXPECT_EQ(plistBool(plistDictValue(stored.get(), "Enabled")), true);
}

struct KeptFileCase {
    const char* name;
    bool binary;  // the existing file's form
    // Either absent from richDictionary() or its existing Flag, so that both adding and replacing
    // are covered.
    const char* key;
};

void PrintTo(const KeptFileCase& c, std::ostream* os) { *os << c.name; }

class KeepsOtherKeys : public ::testing::TestWithParam<KeptFileCase> {};

TEST_P(KeepsOtherKeys, OnlyTheWrittenKeyChanges) {
    TemporaryDirectory dir;
    std::filesystem::path file = dir / "prefs.plist";
    PropertyList original = richDictionary();
    // The same dictionary is stored in either form, so the rows differ only in how the file must
    // be parsed.
    testing::writeFile(file, GetParam().binary ? binaryOf(original.get()) : xmlOf(original.get()));

    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.setBool(true, GetParam().key));
    EXPECT_TRUE(defaults.boolForKey(GetParam().key));

    PropertyList expected = richDictionary();
    // Adds the key or replaces Flag's false, just as the write should have done.
    plist_dict_set_item(expected.get(), GetParam().key, plist_new_bool(1));
    PropertyList stored = readPropertyListFile(file);
    ASSERT_TRUE(stored);
    // Comparing whole documents catches a change in a nested value or a type as well as a lost
    // key. Both are turned into XML first, so the form of the stored file does not matter.
    EXPECT_EQ(xmlOf(stored.get()), xmlOf(expected.get()));
}

INSTANTIATE_TEST_SUITE_P(Table, KeepsOtherKeys,
                         ::testing::Values(KeptFileCase{"newKeyInXml", false, "Enabled"},
                                           KeptFileCase{"newKeyInBinary", true, "Enabled"},
                                           KeptFileCase{"existingKeyInXml", false, "Flag"},
                                           KeptFileCase{"existingKeyInBinary", true, "Flag"}),
                         [](const auto& info) { return info.param.name; });

struct DamagedCase {
    const char* name;
    // A std::string and not a pointer, because some contents include zero bytes.
    std::string contents;
    bool goodDictionary;  // only the value under the key is wrong; the rest must survive
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n" +
           body + "\n</plist>\n";
}

// Cuts three characters into the value's tag, so the text ends in "<tr": the key is complete, but
// its value and the closing tags are not.
std::string truncatedXml() {
    std::string whole = xmlPlist("<dict><key>Enabled</key><true/></dict>");
    return whole.substr(0, whole.find("<true/>") + 3);
}

// Takes the length from the array, so zero bytes inside the literal are kept, and leaves out the
// terminator. "bplist00\xD1\x01\x02" is an array of 12 and gives 11 bytes. The "garbage" row
// starts with a zero byte and would come out empty if made from a pointer.
template <size_t size>
std::string bytes(const char (&literal)[size]) {
    return std::string(literal, size - 1);
}

// A good dictionary with `value` under Enabled and a string under Other.
std::string withOtherKey(const std::string& value) {
    return xmlPlist("<dict><key>Enabled</key>" + value + "<key>Other</key><string>kept</string></dict>");
}

class DamagedFile : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFile, ReadsFalseAndIsReplacedByTheNextWrite) {
    TemporaryDirectory dir;
    std::filesystem::path file = dir / "prefs.plist";
    testing::writeFile(file, GetParam().contents);
    UserDefaults defaults(file);
    // A value of another type reads as false too, even the string YES or the integer 1.
    EXPECT_FALSE(defaults.boolForKey("Enabled"));

    ASSERT_TRUE(defaults.setBool(true, "Enabled"));
    EXPECT_TRUE(defaults.boolForKey("Enabled"));
    PropertyList stored = readPropertyListFile(file);
    ASSERT_TRUE(plistIsDictionary(stored.get()));
    EXPECT_EQ(plistBool(plistDictValue(stored.get(), "Enabled")), true);
    // Two keys mean that Enabled was replaced in place beside Other; one means that the old
    // contents were discarded whole.
    EXPECT_EQ(plist_dict_get_size(stored.get()), GetParam().goodDictionary ? 2u : 1u);
    if (GetParam().goodDictionary) {
        EXPECT_EQ(plistString(plistDictValue(stored.get(), "Other")), "kept");
    }
}

// The first six rows have no dictionary that can be used as the root, so nothing of them is kept.
// The last three have one with a wrong type under Enabled. In the final row the nested Enabled is
// true, and the lookup must not descend to it.
INSTANTIATE_TEST_SUITE_P(
    Table, DamagedFile,
    ::testing::Values(
        DamagedCase{"garbage", bytes("\x00\xFF\x13garbage<dict>\x80"), false},
        DamagedCase{"empty", "", false},
        DamagedCase{"truncatedXml", truncatedXml(), false},
        DamagedCase{"truncatedBinary", bytes("bplist00\xD1\x01\x02"), false},
        DamagedCase{"arrayRoot", xmlPlist("<array><true/></array>"), false},
        DamagedCase{"stringRoot", xmlPlist("<string>Enabled</string>"), false},
        DamagedCase{"stringValue", withOtherKey("<string>YES</string>"), true},
        DamagedCase{"integerValue", withOtherKey("<integer>1</integer>"), true},
        DamagedCase{"dictionaryValue", withOtherKey("<dict><key>Enabled</key><true/></dict>"), true}),
    [](const auto& info) { return info.param.name; });

TEST_F(UserDefaultsFile, CreatesMissingFoldersPrivateToTheUser) {
    // Two levels are missing, so that the folder between is checked as well as the innermost one.
    std::filesystem::path nested = dir / "config" / "deeper" / "prefs.plist";
    UserDefaults defaults(nested);
    ASSERT_TRUE(defaults.setBool(true, "Enabled"));
    EXPECT_TRUE(defaults.boolForKey("Enabled"));
    for (const std::filesystem::path& folder : {dir / "config", dir / "config" / "deeper"}) {
        struct stat info {};
        // Asserted, because the checks below would otherwise look at a zeroed structure.
        ASSERT_EQ(::stat(folder.c_str(), &info), 0) << folder;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << folder;
        // The mask keeps the set-id and sticky bits along with the permissions, so the mode must
        // be exactly 0700.
        EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(UserDefaultsFile, LeavesNoTemporaryFilesBehind) {
    UserDefaults defaults(file);
    // Writes Key0, Key1, Key2, Key0 and Key1, with true and false in turn, so that new and
    // existing keys are both written to the same file.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(defaults.setBool(i % 2 == 0, "Key" + std::to_string(i % 3)));
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"prefs.plist"});
}

TEST_F(UserDefaultsFile, AFileThatCannotBeWrittenFailsCleanly) {
    // A folder where the file should be: it cannot be read, and a rename cannot replace it.
    std::filesystem::create_directory(file);
    UserDefaults inPlaceOfFolder(file);
    EXPECT_FALSE(inPlaceOfFolder.boolForKey("Enabled"));
    EXPECT_FALSE(inPlaceOfFolder.setBool(true, "Enabled"));
    EXPECT_TRUE(std::filesystem::is_directory(file));
    // The failed write must also have removed what it may have put beside the target.
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{"prefs.plist"});

    // A file where the containing folder should be.
    testing::writeFile(dir / "plain", "not a folder");
    // The parent is a regular file, so the folder can neither be created nor used.
    UserDefaults underFile(dir / "plain" / "prefs.plist");
    EXPECT_FALSE(underFile.setBool(true, "Enabled"));
    EXPECT_EQ(testing::readFile(dir / "plain"), "not a folder");
}

// Each variable can be unset (null), empty, relative or absolute, and the row names the folder
// that must result.
struct StandardCase {
    const char* name;
    const char* configHome;  // null: unset; "{dir}" stands for the test's folder
    const char* home;
    const char* expectedFolder;  // "{passwd}" stands for the account's home directory
};

void PrintTo(const StandardCase& c, std::ostream* os) { *os << c.name; }

// Replaces the first occurrence of each placeholder; 5 and 8 are their lengths. With the folder
// /tmp/t, "{dir}/home/.config" becomes /tmp/t/home/.config. An account without a password entry
// falls back to "/".
std::string expand(const std::string& text, const std::string& dir) {
    std::string result = text;
    if (size_t at = result.find("{dir}"); at != std::string::npos) result.replace(at, 5, dir);
    if (size_t at = result.find("{passwd}"); at != std::string::npos) {
        struct passwd* entry = ::getpwuid(::getuid());
        result.replace(at, 8, entry != nullptr ? entry->pw_dir : "/");
    }
    return result;
}

class StandardDefaults : public ::testing::TestWithParam<StandardCase> {};

TEST_P(StandardDefaults, FileFollowsTheEnvironment) {
    TemporaryDirectory dir;
    ScopedEnvironment environment;
    const StandardCase& c = GetParam();
    // Null unsets the variable while "" sets it to nothing, and the table tests both. The
    // temporary string behind c_str() lives until the call to set has returned.
    environment.set("XDG_CONFIG_HOME", c.configHome ? expand(c.configHome, dir.path()).c_str() : nullptr);
    environment.set("HOME", c.home ? expand(c.home, dir.path()).c_str() : nullptr);
    EXPECT_EQ(UserDefaults::standard().file(),
              std::filesystem::path(expand(c.expectedFolder, dir.path())) / defaultsFileName);
}

// An absolute XDG_CONFIG_HOME is used as it stands. Otherwise .config is added to HOME, if that is
// absolute, and failing that to the account's home directory. An empty or relative value counts as
// unset at both steps.
INSTANTIATE_TEST_SUITE_P(
    Table, StandardDefaults,
    ::testing::Values(StandardCase{"configHome", "{dir}/config", "{dir}/home", "{dir}/config"},
                      StandardCase{"homeWhenConfigUnset", nullptr, "{dir}/home", "{dir}/home/.config"},
                      StandardCase{"homeWhenConfigEmpty", "", "{dir}/home", "{dir}/home/.config"},
                      StandardCase{"homeWhenConfigRelative", "relative/config", "{dir}/home", "{dir}/home/.config"},
                      StandardCase{"accountWhenHomeUnset", nullptr, nullptr, "{passwd}/.config"},
                      StandardCase{"accountWhenHomeEmpty", nullptr, "", "{passwd}/.config"},
                      StandardCase{"accountWhenHomeRelative", nullptr, "home", "{passwd}/.config"}),
    [](const auto& info) { return info.param.name; });

TEST(StandardDefaultsFile, IsChosenAtEachCall) {
    TemporaryDirectory dir;
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", nullptr);
    environment.set("HOME", dir.path().c_str());
    ASSERT_TRUE(UserDefaults::standard().setBool(true, "Enabled"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".config" / defaultsFileName));

    environment.set("XDG_CONFIG_HOME", (dir / "elsewhere").c_str());
    // False although the first file holds true: the changed variable leads to another file, which
    // does not exist yet. The write that follows creates it together with its folder.
    EXPECT_FALSE(UserDefaults::standard().boolForKey("Enabled"));
    ASSERT_TRUE(UserDefaults::standard().setBool(true, "Enabled"));
    EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / defaultsFileName));
}

}  // namespace
}  // namespace halvorine
