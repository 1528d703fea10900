/*
 * Checks that a window text reads in the Mac's words or in Linux's, from single phrases up to the
 * finished window content and summary. Exact pairs are pinned first, then the pairs from
 * linuxWordingPairs are searched for Mac names, repeated keys and texts that would be translated
 * twice. everyMacText gathers strings in the Mac's words for two tests: one asks that a text
 * naming a Mac feature has a counterpart, the other that its Linux form names none. The last tests
 * cover how a root folder decides the wording, and the window's shared choice, which must be
 * restored after each test that changes it.
 */
#include "ui/linux_wording.h"

#include "platform/agent_service.h"
#include "platform/system_info.h"
#include "tests/support/test_support.h"
#include "ui/helper_view_content.h"
#include "ui/status_summary.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace halvorine {
namespace {

// Each window text that names a Mac feature: the key as the window holds it, the Mac's words as
// they have always read, and Linux's.
struct WordedText {
    const char* name;
    const char* key;
    const char* mac;
    const char* linuxText;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WordedText. Without it a failing case would be shown as raw bytes instead of its name.
void PrintTo(const WordedText& c, std::ostream* os) { *os << c.name; }

class MacFeatureText : public ::testing::TestWithParam<WordedText> {};

TEST_P(MacFeatureText, ReadsAsBeforeOnAMacAndInLinuxWordsElsewhere) {
    const WordedText& c = GetParam();
    // The string_view makes this a comparison of characters; two bare const char* values would be
    // compared by address.
    EXPECT_EQ(std::string_view(c.key), c.mac) << "the Mac's text changed";
    EXPECT_EQ(worded(c.key, Wording::mac), c.mac);
    EXPECT_EQ(worded(c.key, Wording::linuxSystem), c.linuxText);
    // The expected text is wrapped in an optional so that a missing pair fails as an ordinary
    // mismatch, with no dereference of an empty result.
    EXPECT_EQ(linuxCounterpart(c.mac), std::optional<std::string_view>(c.linuxText));
}

// The lambda turns each case's name into part of the test's name, so names must be unique within
// the suite and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, MacFeatureText,
    ::testing::Values(
        WordedText{"statement", view_text::statement,
                   "Halvorine Helper only reads: the firewall, FileVault and update settings, what this Mac listens on, "
                   "and the MAC addresses macOS already knows. It changes nothing and sends nothing anywhere. To remove "
                   "it, turn it off and move it to the Trash.",
                   "Halvorine Helper only reads: the firewall, disk encryption and update settings, what this computer "
                   "listens on, and the MAC addresses Linux already knows. It changes nothing and sends nothing "
                   "anywhere. To remove it, turn it off and delete it."},
        WordedText{"openLoginItemsButton", view_text::openLoginItems, "Open Login Items", "Open Startup Settings"},
        WordedText{"outsideApplicationsTitle", view_text::outsideTitle, "Move Halvorine Helper to Applications first",
                   "Move Halvorine Helper to this computer first"},
        WordedText{"outsideApplicationsDetail", view_text::outsideDetail,
                   "Drag it to the Applications folder, then open it from there.",
                   "Copy it to a folder on this computer, such as /opt, then open it from there."},
        WordedText{"approvalDetail", view_text::approvalDetail,
                   "Allow Halvorine Helper in System Settings \u203A General \u203A Login Items & Extensions.",
                   "Allow Halvorine Helper to start with your session in your desktop's settings."},
        WordedText{"onDetail", view_text::onDetail,
                   "Aegiscope reads the firewall, FileVault and updates, and Meshlook gets MAC addresses. It runs in "
                   "the background only while Halvorine asks.",
                   "Aegiscope reads the firewall, disk encryption and updates, and Meshlook gets MAC addresses. It runs "
                   "in the background only while Halvorine asks."},
        WordedText{"offDetail", view_text::offDetail,
                   "Halvorine can't see the firewall, FileVault, updates or MAC addresses while this is off.",
                   "Halvorine can't see the firewall, disk encryption, updates or MAC addresses while this is off."},
        WordedText{"summaryFileVaultLabel", summary_text::fileVault, "FileVault", "Disk encryption"},
        WordedText{"summarySipLabel", summary_text::systemIntegrityProtection, "SIP", "Secure Boot"}),
    [](const auto& info) { return std::string(info.param.name); });

// What only a Mac has, by the names a Mac gives it. "MAC addresses" are the network's, and stay.
const char* const macFeatureNames[] = {"FileVault", "SIP",       "macOS",           "Mac",    "Trash",
                                       "Login Items", "System Settings", "Finder", "Applications folder"};

// A plain, case-sensitive substring search. "MAC addresses" passes because "Mac" does not match
// "MAC", and "macOS" needs its own entry because its first letter is small. A name also matches
// inside a longer word, so a text containing "Macintosh" would count.
bool namesAMacFeature(std::string_view text) {
    for (const char* name : macFeatureNames) {
        if (text.find(name) != std::string_view::npos) return true;
    }
    return false;
}

TEST(LinuxWording, NoLinuxTextNamesAMacFeature) {
    for (const WordingPair& pair : linuxWordingPairs()) {
        for (const char* name : macFeatureNames) {
            EXPECT_EQ(pair.linuxText.find(name), std::string_view::npos) << pair.linuxText << " names " << name;
        }
    }
}

TEST(LinuxWording, EachMacTextHasOneCounterpartThatIsNoKeyItself) {
    // The set is filled completely before the second loop reads it. Checking both in one pass
    // would miss a Linux text that equals a key further down the table.
    std::set<std::string_view> keys;
    for (const WordingPair& pair : linuxWordingPairs()) {
        // insert reports false in second when the key is already there, which is how a repeated
        // Mac text shows up.
        EXPECT_TRUE(keys.insert(pair.mac).second) << "twice in the table: " << pair.mac;
        EXPECT_NE(pair.linuxText, pair.mac);
        EXPECT_FALSE(pair.linuxText.empty()) << pair.mac;
    }
    // A Linux text that were a key too would be reworded once more by a translator asked twice.
    for (const WordingPair& pair : linuxWordingPairs()) {
        EXPECT_FALSE(keys.contains(pair.linuxText)) << pair.linuxText;
    }
}

// Every text the window and its summary can show, in the Mac's words.
std::vector<std::string> everyMacText() {
    std::vector<std::string> texts = {view_text::heading,       view_text::subheading, view_text::statement,
                                      view_text::openHalvorine, view_text::openLoginItems, view_text::turnOn,
                                      view_text::turnOff};
    // Four statuses times two placements give eight contents, each adding a title and a detail.
    // Together with the seven fixed texts above and the two summary labels below that makes 25
    // strings; repeats are kept, as they do no harm to the checks.
    for (int status : {agent_status::notRegistered, agent_status::enabled, agent_status::requiresApproval,
                       agent_status::notFound}) {
        for (bool outside : {false, true}) {
            // The wording is passed explicitly, so the list stays in the Mac's words whatever the
            // window's current choice is.
            HelperViewContent content = helperViewContent({status, {}, {}, outside, true}, Wording::mac);
            texts.push_back(content.title);
            texts.push_back(content.detail);
        }
    }
    texts.push_back(summary_text::fileVault);
    texts.push_back(summary_text::systemIntegrityProtection);
    return texts;
}

TEST(LinuxWording, EveryMacTextThatNamesAMacFeatureHasACounterpart) {
    for (const std::string& text : everyMacText()) {
        // Only texts that name a Mac feature are held to this. A new window text without such a
        // name needs no entry in the table.
        if (namesAMacFeature(text)) {
            EXPECT_NE(linuxCounterpart(text), std::nullopt) << text;
        }
    }
}

TEST(LinuxWording, NothingTheWindowShowsOnLinuxNamesAMacFeature) {
    std::vector<std::string> linuxTexts;
    // emplace_back builds an owned string for each result, so nothing in linuxTexts depends on the
    // temporary vector, which is gone once the loop ends.
    for (const std::string& text : everyMacText()) linuxTexts.emplace_back(worded(text, Wording::linuxSystem));
    for (int status : {agent_status::notRegistered, agent_status::enabled, agent_status::requiresApproval}) {
        for (bool outside : {false, true}) {
            // Here the content is built in Linux's words directly, a different route from
            // rewording the finished Mac texts above. Both results must be free of Mac names.
            HelperViewContent content = helperViewContent({status, {}, {}, outside, true}, Wording::linuxSystem);
            linuxTexts.push_back(content.title);
            linuxTexts.push_back(content.detail);
        }
    }
    HelperMacState state;
    // The firewall, disk and integrity fields are given values because a field left unset adds no
    // part to the summary, as the expected strings in ChosenWording show. An unset field would
    // leave its label untested.
    state.firewall = Firewall{false, std::nullopt, std::nullopt};
    state.fileVault = false;
    state.systemIntegrityProtection = true;
    linuxTexts.push_back(buildSummary(state, 0, Wording::linuxSystem));
    for (const std::string& text : linuxTexts) EXPECT_FALSE(namesAMacFeature(text)) << text;
}

// A text without a pair comes back from worded unchanged, while linuxCounterpart answers with
// nullopt. "some text of no window" shows that this holds for unknown strings too.
TEST(LinuxWording, TextsThatNameNothingOfTheMacsReadTheSameOnBoth) {
    for (const char* text : {view_text::heading, view_text::subheading, view_text::openHalvorine, view_text::turnOn,
                             view_text::turnOff, view_text::approvalTitle, view_text::onTitle, view_text::offTitle,
                             "Firewall", "some text of no window"}) {
        EXPECT_EQ(worded(text, Wording::linuxSystem), text);
        EXPECT_EQ(linuxCounterpart(text), std::nullopt) << text;
    }
}

// Which machine the window speaks for, from its file system.
struct MachineCase {
    const char* name;
    // Null and "" are different cases: null creates nothing at the path, while "" creates a file
    // with no contents.
    const char* systemVersionFile;  // written at the Mac's path unless null; "/" makes it a folder
    Wording wording;
};

void PrintTo(const MachineCase& c, std::ostream* os) { *os << c.name; }

class MachineWording : public ::testing::TestWithParam<MachineCase> {};

// The presence of a regular file decides, not what it holds: an empty file still gives the Mac's
// wording, and a folder of the same name gives Linux's.
TEST_P(MachineWording, IsTheMacsOnlyWhereTheSystemVersionFileIs) {
    testing::TemporaryDirectory root;
    std::filesystem::path file = root / macSystemVersionFile;
    if (const char* contents = GetParam().systemVersionFile) {
        if (std::string_view(contents) == "/") {
            std::filesystem::create_directories(file);
        } else {
            testing::writeFile(file, contents);
        }
    }
    EXPECT_EQ(wordingOfMachine(root.path()), GetParam().wording);
}

INSTANTIATE_TEST_SUITE_P(Table, MachineWording,
                         ::testing::Values(MachineCase{"mac", "<plist version=\"1.0\"><dict/></plist>", Wording::mac},
                                           MachineCase{"macWithAnEmptyFile", "", Wording::mac},
                                           MachineCase{"linux", nullptr, Wording::linuxSystem},
                                           MachineCase{"folderInItsPlace", "/", Wording::linuxSystem}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's choice, put back as it was whatever the test does.
class ChosenWording : public ::testing::Test {
protected:
    // GoogleTest calls this even when an assertion in the test body has failed, so a failure here
    // doesn't leak Linux wording into later tests.
    void TearDown() override { chooseWindowWording(before_); }

private:
    // Read while the fixture is constructed, which happens afresh for each test and before its
    // body can change the choice.
    Wording before_ = windowWording();
};

TEST_F(ChosenWording, IsTheMacsUntilChosenAndThenWhatTheContentAndSummaryAreBuiltIn) {
    // Holds only if nothing earlier in the process has left another wording chosen. The default is
    // the Mac's on whatever system the tests run.
    EXPECT_EQ(windowWording(), Wording::mac);
    HelperMacState state;
    state.fileVault = true;
    HelperViewState off{agent_status::notRegistered, {}, {}, false, false};
    // Called without a wording, helperViewContent and buildSummary follow the window's choice. The
    // same two inputs are used again after the switch, so a changed result can come only from that
    // choice.
    EXPECT_EQ(helperViewContent(off).detail, view_text::offDetail);
    EXPECT_EQ(buildSummary(state, 0), "Now: FileVault on \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0");

    chooseWindowWording(Wording::linuxSystem);
    EXPECT_EQ(windowWording(), Wording::linuxSystem);
    // A string compared with an optional equals it only when the optional holds that text, so a
    // missing counterpart fails here as well.
    EXPECT_EQ(helperViewContent(off).detail, linuxCounterpart(view_text::offDetail));
    EXPECT_EQ(buildSummary(state, 0), "Now: Disk encryption on \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0");
    // Asked for, the Mac's words still come.
    EXPECT_EQ(buildSummary(state, 0, Wording::mac), "Now: FileVault on \u00B7 apps open to the network: 0 \u00B7 MAC addresses: 0");
}

}  // namespace
}  // namespace halvorine
