/*
 * Runs a table of states through helperViewContent() and compares the whole content each one must
 * give. A second pass over the same rows derives the Linux expectation by putting the title and
 * detail through worded(), so a row written once checks both wordings. A separate test pins the
 * button titles and the exact bytes of the separators in the approval text.
 */
#include "ui/helper_view_content.h"

#include "platform/agent_service.h"

#include <gtest/gtest.h>
#include <ostream>

namespace halvorine {
namespace {

// These texts are spelled out here instead of being taken from the code under test, so a change of
// wording there fails until it is repeated here.
const char* const offDetail = "Halvorine can't see the firewall, FileVault, updates or MAC addresses while this is off.";
const char* const onDetail =
    "Aegiscope reads the firewall, FileVault and updates, and Meshlook gets MAC addresses. It runs in the background "
    "only while Halvorine asks.";
const char* const approvalDetail =
    "Allow Halvorine Helper in System Settings \u203A General \u203A Login Items & Extensions.";
const char* const moveTitle = "Move Halvorine Helper to Applications first";
const char* const moveDetail = "Drag it to the Applications folder, then open it from there.";

// Rows are filled by position. The state is status, summary, error, outside Applications, has main
// application; the content is dot, title, detail, summary, error, shows the open button, action,
// action is the default.
struct ViewCase {
    const char* name;
    HelperViewState state;
    HelperViewContent content;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in a failure
// instead of the bytes of the struct.
void PrintTo(const ViewCase& c, std::ostream* os) { *os << c.name; }

class ViewContent : public ::testing::TestWithParam<ViewCase> {};

TEST_P(ViewContent, FollowsTheStateAlone) { EXPECT_EQ(helperViewContent(GetParam().state), GetParam().content); }

// Linux words change the title and detail where they name Mac features, and nothing else.
TEST_P(ViewContent, InLinuxWordsDiffersOnlyInTheTitleAndDetail) {
    HelperViewContent expected = GetParam().content;
    expected.title = worded(expected.title, Wording::linuxSystem);
    expected.detail = worded(expected.detail, Wording::linuxSystem);
    EXPECT_EQ(helperViewContent(GetParam().state, Wording::linuxSystem), expected);
    // Naming the Mac wording must give what the call without a wording gives, which pins the
    // default argument.
    EXPECT_EQ(helperViewContent(GetParam().state, Wording::mac), GetParam().content);
}

const std::string summary = "Now: apps open to the network: 0 \u00B7 MAC addresses: 0";

// Statuses 0, 3 and -7 all give the "Off" content. Being outside Applications outranks the status:
// status 1 with that flag gives the orange "move" text, no action and no summary, not the green
// "On". An error passes through whatever the state is, while a summary survives only in the plain
// "On" rows.
INSTANTIATE_TEST_SUITE_P(
    Table, ViewContent,
    ::testing::Values(
        ViewCase{"off", {0, {}, {}, false, false},
                 {DotColour::secondary, "Off", offDetail, {}, {}, false, ActionButton::turnOn, true}},
        ViewCase{"notFoundLooksLikeOff", {3, {}, {}, false, false},
                 {DotColour::secondary, "Off", offDetail, {}, {}, false, ActionButton::turnOn, true}},
        ViewCase{"unknownStatusLooksLikeOff", {-7, {}, {}, false, true},
                 {DotColour::secondary, "Off", offDetail, {}, {}, true, ActionButton::turnOn, true}},
        ViewCase{"offHidesAComputedSummary", {0, summary, {}, false, false},
                 {DotColour::secondary, "Off", offDetail, {}, {}, false, ActionButton::turnOn, true}},
        ViewCase{"onWithSummary", {1, summary, {}, false, true},
                 {DotColour::green, "On", onDetail, summary, {}, true, ActionButton::turnOff, false}},
        ViewCase{"onBeforeTheReadFinishes", {1, {}, {}, false, false},
                 {DotColour::green, "On", onDetail, {}, {}, false, ActionButton::turnOff, false}},
        ViewCase{"approval", {2, summary, {}, false, true},
                 {DotColour::orange, "Waiting for your approval", approvalDetail, {}, {}, true,
                  ActionButton::openLoginItems, true}},
        ViewCase{"outsideApplicationsWhileOn", {1, summary, {}, true, true},
                 {DotColour::orange, moveTitle, moveDetail, {}, {}, true, ActionButton::none, false}},
        ViewCase{"outsideApplicationsWhileWaiting", {2, {}, {}, true, false},
                 {DotColour::orange, moveTitle, moveDetail, {}, {}, false, ActionButton::none, false}},
        ViewCase{"errorShowsInEveryState", {1, {}, "The operation couldn\u2019t be completed.", false, false},
                 {DotColour::green, "On", onDetail, {}, "The operation couldn\u2019t be completed.", false,
                  ActionButton::turnOff, false}},
        ViewCase{"errorShowsOutsideApplicationsToo", {0, {}, "failed", true, false},
                 {DotColour::orange, moveTitle, moveDetail, {}, "failed", false, ActionButton::none, false}}),
    [](const auto& info) { return info.param.name; });

TEST(ViewText, ActionTitlesAndTheApprovalSeparators) {
    EXPECT_STREQ(actionButtonTitle(ActionButton::turnOn), "Turn On");
    EXPECT_STREQ(actionButtonTitle(ActionButton::turnOff), "Turn Off");
    EXPECT_STREQ(actionButtonTitle(ActionButton::openLoginItems), "Open Login Items");
    // An empty string and not a null pointer: EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(actionButtonTitle(ActionButton::none), "");
    // Each separator is U+203A with one space on either side.
    std::string detail = helperViewContent({agent_status::requiresApproval, {}, {}, false, false}).detail;
    // The three escapes are the UTF-8 bytes of U+203A. The space after them also ends the last
    // escape, since a hex escape takes in as many hex digits as follow it.
    EXPECT_NE(detail.find("Settings \xE2\x80\xBA General \xE2\x80\xBA Login"), std::string::npos);
}

}  // namespace
}  // namespace halvorine
