/*
 * Feeds small XML property lists to readUpdateSettings and checks the fields it returns. The XML
 * is built from the inside out: entry makes the dictionary of one update, recommended wraps
 * entries in the array, and read adds the root dictionary, parses the text and calls the reader.
 * Text is inserted without escaping, which lets a case pass wrong types or invalid bytes, but also
 * means that a name must not contain markup. Throughout, an absent field is kept apart from a
 * false value or an empty list.
 */
#include "platform/property_list.h"
#include "readers/update_settings.h"

#include <gtest/gtest.h>

namespace halvorine {
namespace {

PropertyList plist(const std::string& body) {
    return parsePropertyList("<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>");
}

// `name` is plain text but `version` is a whole XML element, so that a case can give an integer or
// an empty string. An empty argument leaves the key out; a key with an empty name has to be
// written by hand, as the "emptyName" row does.
std::string entry(const std::string& name, const std::string& version = "") {
    std::string text = "<dict>";
    if (!name.empty()) text += "<key>Display Name</key><string>" + name + "</string>";
    if (!version.empty()) text += "<key>Display Version</key>" + version;
    return text + "</dict>";
}

Updates read(const std::string& dictBody) {
    PropertyList root = plist("<dict>" + dictBody + "</dict>");
    // Without this check a typing error in a test's XML could pass for a setting that is absent.
    EXPECT_TRUE(plistIsDictionary(root.get()));
    return readUpdateSettings(root.get());
}

// No entries still gives an array, which is read as an empty list, unlike a missing key.
std::string recommended(const std::vector<std::string>& entries) {
    std::string text = "<key>RecommendedUpdates</key><array>";
    for (const auto& e : entries) text += e;
    return text + "</array>";
}

using Titles = std::optional<std::vector<std::string>>;

TEST(UpdateSettings, EmptyDictionaryGivesEveryFieldAbsent) { EXPECT_EQ(read(""), Updates{}); }

TEST(UpdateSettings, BooleansOnlyFromBooleanValues) {
    Updates updates = read("<key>AutomaticCheckEnabled</key><true/><key>AutomaticDownload</key><false/>"
                           "<key>CriticalUpdateInstall</key><string>true</string>"
                           "<key>AutomaticallyInstallMacOSUpdates</key><integer>1</integer>");
    EXPECT_EQ(updates.automaticCheck, true);
    // Comparing the optional with false fails when it is empty, so this tells a stored false from
    // an absent value.
    EXPECT_EQ(updates.automaticDownload, false);
    // The string "true" and the integer 1 are not converted; both count as absent.
    EXPECT_EQ(updates.securityResponses, std::nullopt);
    EXPECT_EQ(updates.macOSAutoInstall, std::nullopt);
    EXPECT_EQ(updates.pending, std::nullopt);
}

struct PendingCase {
    const char* name;
    std::string body;
    Titles expected;
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

class PendingTitles : public ::testing::TestWithParam<PendingCase> {};

TEST_P(PendingTitles, FromTheFirstTenEntries) { EXPECT_EQ(read(GetParam().body).pending, GetParam().expected); }

// numbered(1, 3) gives entries named U1, U2 and U3, without versions.
std::vector<std::string> numbered(int from, int count) {
    std::vector<std::string> entries;
    for (int i = from; i < from + count; ++i) entries.push_back(entry("U" + std::to_string(i)));
    return entries;
}

// Twelve entries, with the one at index 2 having a version but no name.
std::vector<std::string> tenWithThirdUnnamedThenTwoMore() {
    std::vector<std::string> entries = numbered(1, 10);
    entries[2] = entry("", "<string>3.0</string>");
    entries.push_back(entry("U11"));
    entries.push_back(entry("U12"));
    return entries;
}

// The titles expected for numbered() with the same arguments.
Titles titles(int from, int count) {
    std::vector<std::string> result;
    for (int i = from; i < from + count; ++i) result.push_back("U" + std::to_string(i));
    return result;
}

// The limit of ten counts entries before unnamed ones are dropped, so an unnamed third leaves nine
// titles and U11 does not move up. Titles are cut after joining name and version: 78 letters, the
// space and "1" make 80 characters, and the rest of "1.2.3" goes. The last row keeps 80 characters
// in 81 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, PendingTitles,
    ::testing::Values(
        PendingCase{"missing", "", std::nullopt},
        PendingCase{"emptyList", recommended({}), std::vector<std::string>{}},
        PendingCase{"notAList", "<key>RecommendedUpdates</key><string>x</string>", std::nullopt},
        PendingCase{"oneElementNotADictionary", recommended({entry("A"), "<string>B</string>"}), std::nullopt},
        PendingCase{"badElementBeyondTheTenthStillCounts", recommended([] {
                        // Eleven good entries and an integer as the twelfth: the types are checked
                        // over the whole list, past the ten that are used.
                        auto e = numbered(1, 11);
                        e.push_back("<integer>1</integer>");
                        return e;
                    }()), std::nullopt},
        PendingCase{"twelveGiveTen", recommended(numbered(1, 12)), titles(1, 10)},
        PendingCase{"unnamedThirdGivesNine", recommended(tenWithThirdUnnamedThenTwoMore()),
                    std::vector<std::string>{"U1", "U2", "U4", "U5", "U6", "U7", "U8", "U9", "U10"}},
        PendingCase{"nameAlone", recommended({entry("Safari")}), std::vector<std::string>{"Safari"}},
        PendingCase{"bytesThatAreNotUtf8Repaired", recommended({entry("Caf\xE9", "<string>1\xFF</string>")}),
                    std::vector<std::string>{"Caf\xEF\xBF\xBD 1\xEF\xBF\xBD"}},
        PendingCase{"emptyVersionKeepsTheSpace", recommended({entry("Safari", "<string></string>")}),
                    std::vector<std::string>{"Safari "}},
        PendingCase{"numericVersionIgnored", recommended({entry("Safari", "<integer>18</integer>")}),
                    std::vector<std::string>{"Safari"}},
        PendingCase{"versionWithoutName", recommended({entry("", "<string>1.0</string>"), entry("X")}),
                    std::vector<std::string>{"X"}},
        PendingCase{"emptyName", recommended({"<dict><key>Display Name</key><string></string></dict>"}),
                    std::vector<std::string>{}},
        PendingCase{"nameNotText", recommended({"<dict><key>Display Name</key><integer>5</integer></dict>"}),
                    std::vector<std::string>{}},
        PendingCase{"duplicatesKept", recommended({entry("A", "<string>1</string>"), entry("A", "<string>1</string>")}),
                    std::vector<std::string>{"A 1", "A 1"}},
        PendingCase{"cutToEightyCharacters",
                    recommended({entry(std::string(78, 'n'), "<string>1.2.3</string>")}),
                    std::vector<std::string>{std::string(78, 'n') + " 1"}},
        PendingCase{"cutCountsCharactersNotBytes",
                    recommended({entry(std::string(79, 'n') + "\xC3\xA9\xC3\xA9")}),
                    std::vector<std::string>{std::string(79, 'n') + "\xC3\xA9"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace halvorine
