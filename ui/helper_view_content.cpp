#include "ui/helper_view_content.h"

#include "platform/agent_service.h"

namespace halvorine {

HelperViewContent helperViewContent(const HelperViewState& state) {
    HelperViewContent content;
    if (state.isOutsideApplications) {
        content.dot = DotColour::orange;
        content.title = "Move Halvorine Helper to Applications first";
        content.detail = "Drag it to the Applications folder, then open it from there.";
    } else if (state.status == agent_status::requiresApproval) {
        content.dot = DotColour::orange;
        content.title = "Waiting for your approval";
        content.detail = "Allow Halvorine Helper in System Settings \u203A General \u203A Login Items & Extensions.";
        content.action = ActionButton::openLoginItems;
        content.actionIsDefault = true;
    } else if (state.status == agent_status::enabled) {
        content.dot = DotColour::green;
        content.title = "On";
        content.detail =
            "Aegiscope reads the firewall, FileVault and updates, and Meshlook gets MAC addresses. It runs in the "
            "background only while Halvorine asks.";
        content.action = ActionButton::turnOff;
        content.summary = state.summary;
    } else {
        content.dot = DotColour::secondary;
        content.title = "Off";
        content.detail = "Halvorine can't see the firewall, FileVault, updates or MAC addresses while this is off.";
        content.action = ActionButton::turnOn;
        content.actionIsDefault = true;
    }
    content.error = state.lastError;
    content.showsOpenHalvorine = state.hasMainApplication;
    return content;
}

const char* actionButtonTitle(ActionButton action) {
    switch (action) {
    case ActionButton::turnOn:
        return view_text::turnOn;
    case ActionButton::turnOff:
        return view_text::turnOff;
    case ActionButton::openLoginItems:
        return view_text::openLoginItems;
    case ActionButton::none:
        break;
    }
    return "";
}

}  // namespace halvorine
