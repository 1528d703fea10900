#pragma once

#include "ui/linux_wording.h"

#include <optional>
#include <string>

namespace halvorine {

// What the window shows, derived from the model alone; the widget code only renders it.
enum class DotColour { orange, green, secondary };
enum class ActionButton { none, turnOn, turnOff, openLoginItems };

struct HelperViewState {
    int status = 0;
    std::optional<std::string> summary;
    std::optional<std::string> lastError;
    bool isOutsideApplications = false;
    bool hasMainApplication = false;
};

struct HelperViewContent {
    DotColour dot = DotColour::secondary;
    std::string title;
    std::string detail;
    std::optional<std::string> summary;  // the summary line, when it shows
    std::optional<std::string> error;
    bool showsOpenHalvorine = false;
    ActionButton action = ActionButton::none;
    bool actionIsDefault = false;  // Return presses it

    bool operator==(const HelperViewContent&) const = default;
};

// Title and detail in `wording`; the Mac's unless the window chose another.
HelperViewContent helperViewContent(const HelperViewState& state, Wording wording = windowWording());

// Fixed texts. Those under "localizable" are translation keys whose English text is the key.
namespace view_text {
inline constexpr const char* heading = "Halvorine Helper";
inline constexpr const char* subheading = "What Halvorine can't see from its sandbox";
inline constexpr const char* statement =
    "Halvorine Helper only reads: the firewall, FileVault and update settings, what this Mac listens on, and the "
    "MAC addresses macOS already knows. It changes nothing and sends nothing anywhere. To remove it, turn it off and "
    "move it to the Trash.";
inline constexpr const char* openHalvorine = "Open Halvorine";
inline constexpr const char* openLoginItems = "Open Login Items";
inline constexpr const char* turnOn = "Turn On";
inline constexpr const char* turnOff = "Turn Off";

// Status titles and details, shown verbatim.
inline constexpr const char* outsideTitle = "Move Halvorine Helper to Applications first";
inline constexpr const char* outsideDetail = "Drag it to the Applications folder, then open it from there.";
inline constexpr const char* approvalTitle = "Waiting for your approval";
inline constexpr const char* approvalDetail =
    "Allow Halvorine Helper in System Settings \u203A General \u203A Login Items & Extensions.";
inline constexpr const char* onTitle = "On";
inline constexpr const char* onDetail =
    "Aegiscope reads the firewall, FileVault and updates, and Meshlook gets MAC addresses. It runs in the background "
    "only while Halvorine asks.";
inline constexpr const char* offTitle = "Off";
inline constexpr const char* offDetail =
    "Halvorine can't see the firewall, FileVault, updates or MAC addresses while this is off.";
}  // namespace view_text

// The action button's localizable title; empty for none.
const char* actionButtonTitle(ActionButton action);

}  // namespace halvorine
