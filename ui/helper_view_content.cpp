/*
 * Turns the model's state into the window's content by picking the first of four cases that fits.
 * A wrong location outranks every status, then come approval and enabled, and whatever status is
 * left counts as off. The error and the button for the main application are set after the choice,
 * so they appear in all four cases.
 */
#include "ui/helper_view_content.h"

#include "platform/agent_service.h"

namespace halvorine {

HelperViewContent helperViewContent(const HelperViewState& state, Wording wording) {
    HelperViewContent content;
    auto say = [&content, wording](const char* title, const char* detail) {
        content.title = worded(title, wording);
        content.detail = worded(detail, wording);
    };
    if (state.isOutsideApplications) {
        content.dot = DotColour::orange;
        // The action stays at none here, which hides the button even when the status is enabled.
        say(view_text::outsideTitle, view_text::outsideDetail);
    } else if (state.status == agent_status::requiresApproval) {
        content.dot = DotColour::orange;
        say(view_text::approvalTitle, view_text::approvalDetail);
        content.action = ActionButton::openLoginItems;
        content.actionIsDefault = true;
    } else if (state.status == agent_status::enabled) {
        content.dot = DotColour::green;
        say(view_text::onTitle, view_text::onDetail);
        content.action = ActionButton::turnOff;
        // The other cases leave the summary empty, so a line already read stays hidden until the
        // status is enabled.
        content.summary = state.summary;
    } else {
        content.dot = DotColour::secondary;
        say(view_text::offTitle, view_text::offDetail);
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
        // Listing none instead of a default label lets the compiler warn when a new action has no
        // title.
        break;
    }
    return "";
}

}  // namespace halvorine
