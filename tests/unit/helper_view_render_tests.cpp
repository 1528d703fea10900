// The window's widgets rendered offscreen, one picture per state kept in the build folder.
#include "tests/support/scripted_agent.h"
#include "tests/support/test_support.h"
#include "ui/window/helper_app_delegate.h"
#include "ui/window/helper_view.h"
#include "ui/status_summary.h"

#include <QApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextEdit>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string_view>

namespace halvorine {
namespace {

// The build must define HALVORINE_RENDER_DIR. The folder need not exist beforehand, because the
// tests create it before they save into it.
std::filesystem::path renderFolder() { return std::filesystem::path(HALVORINE_RENDER_DIR); }

const std::string summaryLine =
    "Now: Firewall on \u00B7 FileVault on \u00B7 SIP on \u00B7 apps open to the network: 3 \u00B7 MAC addresses: 12";

// Searches the whole tree below root by object name, hidden widgets included. A widget of another
// type counts as missing. A miss is recorded as a failure but doesn't stop the test, and the
// caller gets null.
template <typename Widget>
Widget* child(QWidget* root, const char* name) {
    auto* found = root->findChild<Widget*>(name);
    if (found == nullptr) ADD_FAILURE() << "no widget " << name;
    return found;
}

// A label's text, or the whole text of one shown verbatim (the summary, an error).
std::string textOf(QWidget* root, const char* name) {
    // Looked up as a plain QWidget because the caller doesn't say which kind it is. qobject_cast
    // passes null through, so a missing widget ends as an empty string after child() has recorded
    // the failure.
    auto* widget = child<QWidget>(root, name);
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text().toStdString();
    if (auto* text = qobject_cast<QTextEdit*>(widget)) return text->toPlainText().toStdString();
    return {};
}

// isVisible() needs every ancestor to be visible too, so this is false for everything until the
// window itself is shown.
bool shown(QWidget* root, const char* name) {
    auto* widget = child<QWidget>(root, name);
    return widget != nullptr && widget->isVisible();
}

// Every text is shown whole: each gets the height it needs for its width (the error at most its
// few lines, scrolled beyond), none reaches past the margin, and the window is as tall as its
// content: no line cut off at the bottom, no empty gap, the buttons last.
// Only on a screen too small for everything may the summary scroll as well.
void expectShownWhole(QWidget* window, bool wholeSummary = true) {
    auto* view = child<HelperView>(window, "helperView");
    // A fatal assertion leaves only this helper; the test that called it runs on.
    ASSERT_NE(view, nullptr);
    for (const char* name : {"statusTitle", "statusDetail", "summary", "error", "statement"}) {
        auto* text = child<QWidget>(view, name);
        if (text == nullptr || !text->isVisible()) continue;
        // This is just the lower bound. Surplus height is caught further down, where the view is
        // compared with what its layout asks for.
        EXPECT_GE(text->height(), text->heightForWidth(text->width())) << name;
        // The right edge is mapped into the view's coordinates, so the check also holds for a text
        // nested in a box. It must stop at least 20 pixels before the view's right side.
        EXPECT_LE(text->mapTo(view, QPoint(text->width(), 0)).x(), HelperView::width - 20) << name;
        if (auto* verbatim = qobject_cast<QTextEdit*>(text)) {
            // A scroll bar's maximum is 0 when nothing lies beyond the visible part, so this says
            // that every line wraps within the widget.
            EXPECT_EQ(verbatim->horizontalScrollBar()->maximum(), 0) << name << " is wider than its place";
            // The error is left out because its height is capped and it may scroll in any window.
            // The summary may do so only when the caller passes false.
            if (wholeSummary && std::string_view(name) == "summary") {
                EXPECT_EQ(verbatim->verticalScrollBar()->maximum(), 0) << "the summary must show all its lines";
            }
        }
    }
    // The layout's own answer for this width catches both faults at once: a smaller view would cut
    // a line off, and a larger one would leave a gap.
    EXPECT_EQ(view->height(), view->layout()->totalHeightForWidth(HelperView::width)) << "a line cut off or a gap";
    EXPECT_EQ(window->height(), view->height());
    // Stays 0 when neither button is visible, as in a state with no action and no main
    // application, and the check of the bottom margin is then skipped.
    int buttonsBottom = 0;
    for (const char* name : {"openHalvorine", "action"}) {
        auto* button = child<QWidget>(view, name);
        if (button != nullptr && button->isVisible()) {
            // The lower edge of the lowest visible button counts, so the result doesn't depend on
            // which of the two is shown or on their heights being equal.
            buttonsBottom = std::max(buttonsBottom, button->mapTo(view, QPoint(0, button->height())).y());
        }
    }
    if (buttonsBottom > 0) {
        EXPECT_EQ(buttonsBottom + 20, view->height()) << "the buttons are not last, 20 above the bottom";
    }
}

// The colour drawn at the centre of the status dot, and the box's background beside it.
struct DotPixels {
    QColor centre, background;
};

// Both colours come from one grab of the window, so they belong to the same moment. Without a dot
// the result is two invalid colours, and child() has already recorded the failure.
DotPixels dotPixels(QWidget* window) {
    auto* dot = child<QWidget>(window, "dot");
    if (dot == nullptr) return {};
    QImage picture = window->grab().toImage();
    // Positions in the window are used directly as pixel positions in the picture, which agree
    // while the device pixel ratio is 1.
    QPoint centre = dot->mapTo(window, QPoint(5, 9));
    // Below the dot, within the box's bottom padding.
    QPoint below = dot->mapTo(window, QPoint(5, dot->height() + 4));
    return {picture.pixelColor(centre), picture.pixelColor(below)};
}

enum class Dot { green, orange, secondary };

// The named colours of a light desktop; the secondary style is the text colour at half strength
// over the box.
QColor expectedDot(Dot dot, const QColor& background) {
    switch (dot) {
    case Dot::green:
        return QColor(52, 199, 89);
    case Dot::orange:
        return QColor(255, 149, 0);
    case Dot::secondary:
        // Leaves the switch because this colour isn't fixed: it has to be worked out from the
        // palette and the background found in the picture.
        break;
    }
    QColor text = QApplication::palette().color(QPalette::WindowText);
    // An even mix of text and background, channel by channel. Black text on a background of 239
    // gives (0 + 239) / 2 = 119, rounded down.
    return QColor((text.red() + background.red()) / 2, (text.green() + background.green()) / 2,
                  (text.blue() + background.blue()) / 2);
}

// The expected colour is built from the background actually drawn, so the secondary dot can be
// checked without knowing the box's colour beforehand.
void expectDot(QWidget* window, Dot dot) {
    DotPixels drawn = dotPixels(window);
    QColor expected = expectedDot(dot, drawn.background);
    // The tolerance of 3 per channel takes up the rounding of the half-strength blend and small
    // differences in drawing. On failure the message gives the drawn colour as a hex name.
    EXPECT_NEAR(drawn.centre.red(), expected.red(), 3) << drawn.centre.name().toStdString();
    EXPECT_NEAR(drawn.centre.green(), expected.green(), 3) << drawn.centre.name().toStdString();
    EXPECT_NEAR(drawn.centre.blue(), expected.blue(), 3) << drawn.centre.name().toStdString();
}

// Title, action and dot are stated by hand. The detail, summary and error are compared with what
// helperViewContent() returns for the state, so these rows check that the view shows its content,
// not what the content says.
struct RenderCase {
    const char* name;
    HelperViewState state;
    const char* title;
    const char* action;  // nullptr: none
    bool actionIsDefault;
    Dot dot;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class Rendered : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Rendered, ShowsTheStatesTextsAndButtons) {
    const RenderCase& c = GetParam();
    // Without a model nothing updates the view by itself; what it shows is the content handed to
    // render() below.
    std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
    auto* view = child<HelperView>(window.get(), "helperView");
    ASSERT_NE(view, nullptr);
    HelperViewContent content = helperViewContent(c.state);
    view->render(content);
    // The window must be shown and its pending events handled before anything is measured, since
    // visibility needs a shown window and layout changes may still be waiting in the event queue.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();

    EXPECT_EQ(window->windowTitle().toStdString(), "Halvorine Helper");
    EXPECT_EQ(window->width(), HelperView::width);
    // Equal minimum and maximum sizes fix the window at that size. The flags below then keep the
    // close and minimize buttons and leave out maximize.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "the window must not be resizable";
    EXPECT_TRUE(window->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);

    EXPECT_EQ(textOf(view, "heading"), "Halvorine Helper");
    EXPECT_EQ(textOf(view, "subheading"), "What Halvorine can't see from its sandbox");
    EXPECT_EQ(textOf(view, "statusTitle"), c.title);
    EXPECT_EQ(textOf(view, "statusDetail"), content.detail);
    EXPECT_EQ(textOf(view, "statement"), view_text::statement);
    EXPECT_EQ(shown(view, "summary"), content.summary.has_value());
    if (content.summary) {
        EXPECT_EQ(textOf(view, "summary"), *content.summary);
    }
    EXPECT_EQ(shown(view, "error"), content.error.has_value());
    if (content.error) {
        EXPECT_EQ(textOf(view, "error"), *content.error);
    }
    // The open button depends on whether the main application was found, and on nothing else in
    // the state: it stays even where there is no action.
    EXPECT_EQ(shown(view, "openHalvorine"), c.state.hasMainApplication);

    auto* action = child<QPushButton>(view, "action");
    ASSERT_NE(action, nullptr);
    // The action button exists in every state and is merely hidden when there is nothing to do, so
    // it is found first and its visibility compared afterwards.
    EXPECT_EQ(action->isVisible(), c.action != nullptr);
    if (c.action) {
        EXPECT_EQ(action->text().toStdString(), c.action);
    }
    EXPECT_EQ(action->isDefault(), c.actionIsDefault);
    // Buttons sit on one row, the action at the trailing edge.
    if (c.action) {
        // QRect's right() is the last column inside the rectangle, x + width - 1, hence the extra
        // 1. A button that ends exactly at the 20 pixel margin has its last column at width - 21.
        EXPECT_EQ(action->geometry().right(), HelperView::width - 20 - 1);
    }
    expectShownWhole(window.get());
    expectDot(window.get(), c.dot);

    // Saving a picture doesn't create missing folders, so this comes first. The row's name becomes
    // the file name, which means two rows with one name would overwrite each other's picture.
    std::filesystem::create_directories(renderFolder());
    EXPECT_TRUE(window->grab().save(QString::fromStdString((renderFolder() / (std::string(c.name) + ".png")).string())));
}

// The last row strains the wrapping: a summary of three joined lines, and an error that starts
// with a word of 40 letters. Row names also become test names, so they may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, Rendered,
    ::testing::Values(
        RenderCase{"off", {0, {}, {}, false, true}, "Off", "Turn On", true, Dot::secondary},
        RenderCase{"notFound", {3, {}, {}, false, false}, "Off", "Turn On", true, Dot::secondary},
        RenderCase{"onWithSummary", {1, summaryLine, {}, false, true}, "On", "Turn Off", false, Dot::green},
        RenderCase{"onBeforeTheRead", {1, {}, {}, false, true}, "On", "Turn Off", false, Dot::green},
        RenderCase{"approval", {2, summaryLine, {}, false, true}, "Waiting for your approval", "Open Login Items", true,
                   Dot::orange},
        RenderCase{"outsideApplications", {1, summaryLine, {}, true, true}, "Move Halvorine Helper to Applications first",
                   nullptr, false, Dot::orange},
        RenderCase{"failedTurnOn",
                   {0, {}, "Failed to enable unit: Unit file lab.orvik.halvorine.helper.agent.socket does not exist.",
                    false, false},
                   "Off", "Turn On", true, Dot::secondary},
        RenderCase{"longTextsWrap",
                   {1, summaryLine + " " + summaryLine + " " + summaryLine, std::string(40, 'x') + " " + summaryLine,
                    false, true},
                   "On", "Turn Off", false, Dot::green}),
    [](const auto& info) { return info.param.name; });

TEST(RenderedInADarkTheme, TextsFollowThePalette) {
    // The palette is shared by the whole application, and expectDot() compares with the colours of
    // a light desktop, so the original is kept for setting it again at the end.
    QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Button, QColor(60, 60, 60));
    dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    QApplication::setPalette(dark);
    {
        // The inner scope destroys the window before the palette changes back, so it never sees
        // the light colours.
        std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
        auto* view = child<HelperView>(window.get(), "helperView");
        view->render(helperViewContent({1, summaryLine, "Unit failed.", false, true}));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        auto* detail = child<QLabel>(view, "statusDetail");
        // Light text on the dark window, half strength for the secondary style.
        EXPECT_GT(detail->palette().color(QPalette::WindowText).lightness(), 128);
        // The secondary style is the text colour at half opacity, not a separate grey. That is
        // what lets it follow a dark palette, and it is the same half that expectedDot() blends by
        // hand.
        EXPECT_NEAR(detail->palette().color(QPalette::WindowText).alphaF(), 0.5, 0.01);
        std::filesystem::create_directories(renderFolder());
        window->grab().save(QString::fromStdString((renderFolder() / "onWithSummaryDark.png").string()));
    }
    QApplication::setPalette(original);
}

// A translation table that shouts: every key of the view comes back in capitals.
class ShoutingTranslator : public QTranslator {
public:
    // A null string means "not found here", upon which Qt goes on to the next translator and in
    // the end to the source text. Other contexts, such as Qt's own dialogs, are therefore left as
    // they are.
    QString translate(const char* context, const char* source, const char*, int) const override {
        return std::string_view(context) == "HelperView" ? QString::fromUtf8(source).toUpper() : QString();
    }
    // No translation file is loaded, so the base class would report this translator as empty.
    bool isEmpty() const override { return false; }
};

TEST(Localization, FixedLabelsAreTranslatedAndStatusTextsShownVerbatim) {
    ShoutingTranslator translator;
    // Installed before the window is made, so its labels can be translated from the start, and
    // removed after the inner scope has destroyed the window.
    QApplication::installTranslator(&translator);
    {
        std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
        auto* view = child<HelperView>(window.get(), "helperView");
        view->render(helperViewContent({0, {}, "Unit failed.", false, true}));
        EXPECT_EQ(textOf(view, "heading"), "HALVORINE HELPER");
        EXPECT_EQ(textOf(view, "subheading"), "WHAT HALVORINE CAN'T SEE FROM ITS SANDBOX");
        // The first 28 characters are exactly "Halvorine Helper only reads:" in capitals; the rest
        // of the statement isn't compared here.
        EXPECT_EQ(textOf(view, "statement").substr(0, 28), "HALVORINE HELPER ONLY READS:");
        EXPECT_EQ(child<QPushButton>(view, "openHalvorine")->text().toStdString(), "OPEN HALVORINE");
        EXPECT_EQ(child<QPushButton>(view, "action")->text().toStdString(), "TURN ON");
        // Had the status title gone through the translator it would read "OFF". The error likewise
        // keeps its small letters, because it is text from the system and not a key.
        EXPECT_EQ(textOf(view, "statusTitle"), "Off");
        EXPECT_EQ(textOf(view, "error"), "Unit failed.");
    }
    QApplication::removeTranslator(&translator);
}

// The window as Linux shows it: its labels through the Linux words' translator, its status texts
// and summary built in those words.
class LinuxWordsInstalled {
public:
    // Qt keeps the address of the installed translator, so the member must stay where it is until
    // the destructor removes it. Declared before a window, this object is destroyed after it, and
    // the words stay in place for the window's whole life.
    explicit LinuxWordsInstalled(QTranslator* locale = nullptr) : translator_(locale) {
        QApplication::installTranslator(&translator_);
    }
    ~LinuxWordsInstalled() { QApplication::removeTranslator(&translator_); }
    // A copy would hold a translator at another address that was never installed, and its
    // destructor would try to remove that one.
    LinuxWordsInstalled(const LinuxWordsInstalled&) = delete;
    LinuxWordsInstalled& operator=(const LinuxWordsInstalled&) = delete;

private:
    LinuxWordingTranslator translator_;
};

const char* const linuxStatement =
    "Halvorine Helper only reads: the firewall, disk encryption and update settings, what this computer listens on, "
    "and the MAC addresses Linux already knows. It changes nothing and sends nothing anywhere. To remove it, turn it "
    "off and delete it.";

// Only the start of the detail is given, enough to tell which text was chosen; the Mac names are
// searched for in the whole of it.
struct LinuxRenderCase {
    const char* name;
    HelperViewState state;
    const char* title;
    const char* detailStart;
    const char* action;  // nullptr: none
};

void PrintTo(const LinuxRenderCase& c, std::ostream* os) { *os << c.name; }

class RenderedInLinuxWords : public ::testing::TestWithParam<LinuxRenderCase> {};

TEST_P(RenderedInLinuxWords, NameNoMacFeatureAndShowEveryTextWhole) {
    const LinuxRenderCase& c = GetParam();
    // Must come before the window: the labels are looked up through the installed translator,
    // whereas the status texts get their Linux words from the Wording argument to
    // helperViewContent().
    LinuxWordsInstalled linuxWords;
    std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
    auto* view = child<HelperView>(window.get(), "helperView");
    ASSERT_NE(view, nullptr);
    view->render(helperViewContent(c.state, Wording::linuxSystem));
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();

    EXPECT_EQ(textOf(view, "heading"), "Halvorine Helper");
    EXPECT_EQ(textOf(view, "statement"), linuxStatement);
    EXPECT_EQ(textOf(view, "statusTitle"), c.title);
    EXPECT_TRUE(textOf(view, "statusDetail").starts_with(c.detailStart)) << textOf(view, "statusDetail");
    // The summary is compared only where it is shown, that is when the agent is enabled and the
    // helper isn't outside Applications. In other states the content drops it.
    if (c.state.summary && c.state.status == agent_status::enabled && !c.state.isOutsideApplications) {
        EXPECT_EQ(textOf(view, "summary"), *c.state.summary);
    }
    auto* action = child<QPushButton>(view, "action");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->isVisible(), c.action != nullptr);
    if (c.action) {
        EXPECT_EQ(action->text().toStdString(), c.action);
    }
    EXPECT_EQ(child<QPushButton>(view, "openHalvorine")->text().toStdString(), "Open Halvorine");
    for (const char* name : {"statusTitle", "statusDetail", "summary", "statement"}) {
        // The search respects case, so "MAC addresses" doesn't count as "Mac", and "macOS" needs
        // an entry of its own. A hidden summary is read as well, since textOf() doesn't ask for
        // visibility.
        for (const char* macName : {"FileVault", "SIP", "macOS", "Mac", "Trash", "Login Items", "System Settings"}) {
            EXPECT_EQ(textOf(view, name).find(macName), std::string::npos) << name << ": " << textOf(view, name);
        }
    }
    expectShownWhole(window.get());

    std::filesystem::create_directories(renderFolder());
    // The prefix keeps these pictures apart from those of the Rendered suite, which uses the same
    // row names: without it this "off.png" would replace the other.
    EXPECT_TRUE(
        window->grab().save(QString::fromStdString((renderFolder() / ("linux-" + std::string(c.name) + ".png")).string())));
}

// System integrity protection is set on purpose although the words are for Linux: it gives the
// summary something to leave out, and the search for "SIP" something to catch.
HelperMacState linuxMachine() {
    HelperMacState state;
    state.firewall = Firewall{true, true, std::nullopt};
    state.fileVault = false;
    state.systemIntegrityProtection = true;
    return state;
}

// The summary comes from the real buildSummary() in Linux words, with 12 as its count, so the
// search for Mac names covers that function too and not just the fixed texts.
INSTANTIATE_TEST_SUITE_P(
    States, RenderedInLinuxWords,
    ::testing::Values(
        LinuxRenderCase{"off", {0, {}, {}, false, true}, "Off", "Halvorine can't see the firewall, disk encryption,",
                        "Turn On"},
        LinuxRenderCase{"onWithSummary",
                        {1, buildSummary(linuxMachine(), 12, Wording::linuxSystem), {}, false, true},
                        "On",
                        "Aegiscope reads the firewall, disk encryption and updates,",
                        "Turn Off"},
        LinuxRenderCase{"approval", {2, {}, {}, false, true}, "Waiting for your approval",
                        "Allow Halvorine Helper to start with your session", "Open Startup Settings"},
        LinuxRenderCase{"outsideApplications", {1, {}, {}, true, true}, "Move Halvorine Helper to this computer first",
                        "Copy it to a folder on this computer", nullptr}),
    [](const auto& info) { return info.param.name; });

// A locale's table that knows the Mac's words only, as one made before Linux had its own.
class MacOnlyTranslator : public QTranslator {
public:
    // Comparing through string_view compares the characters, not the pointers. Two keys are known
    // and everything else returns null, including the Linux wording of the statement.
    QString translate(const char* context, const char* source, const char*, int) const override {
        if (std::string_view(context) != "HelperView") return {};
        if (std::string_view(source) == view_text::statement) return "Liest nur: FileVault, dieser Mac.";
        if (std::string_view(source) == view_text::heading) return "Halvorine-Helfer";
        return {};
    }
    bool isEmpty() const override { return false; }
};

TEST(Localization, OnLinuxTheLocaleTranslatesTheLinuxWordsAndNeverBringsBackTheMacs) {
    {
        // The Linux words are chosen first and the locale's translator is then asked about those.
        // The statement therefore comes out as the Linux sentence in capitals, not as the Mac one.
        LinuxWordsInstalled linuxWords(new ShoutingTranslator);
        std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
        auto* view = child<HelperView>(window.get(), "helperView");
        view->render(helperViewContent({2, {}, {}, false, true}, Wording::linuxSystem));
        EXPECT_EQ(textOf(view, "heading"), "HALVORINE HELPER");
        EXPECT_EQ(textOf(view, "statement"), QString(linuxStatement).toUpper().toStdString());
        EXPECT_EQ(child<QPushButton>(view, "action")->text().toStdString(), "OPEN STARTUP SETTINGS");
        EXPECT_EQ(textOf(view, "statusTitle"), "Waiting for your approval");
    }
    {
        // The locale still supplies the heading, which names nothing of the Mac's. For the
        // statement it knows only the Mac key, so the Linux sentence stays untranslated rather
        // than turning into a German one about FileVault. Nothing is rendered here because fixed
        // labels are filled when the window is made.
        LinuxWordsInstalled linuxWords(new MacOnlyTranslator);
        std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
        auto* view = child<HelperView>(window.get(), "helperView");
        EXPECT_EQ(textOf(view, "heading"), "Halvorine-Helfer");
        EXPECT_EQ(textOf(view, "statement"), linuxStatement);
    }
    // Without a locale, what names nothing of the Mac's is left to the key itself.
    LinuxWordingTranslator alone;
    // Null rather than merely empty: Qt takes null as "no translation" and falls back to the
    // source text. The next line shows that the same key in another context is left alone too.
    EXPECT_TRUE(alone.translate("HelperView", view_text::heading).isNull());
    EXPECT_TRUE(alone.translate("QShortcut", view_text::statement).isNull());
    EXPECT_EQ(alone.translate("HelperView", view_text::openLoginItems).toStdString(), "Open Startup Settings");
}

// The view driven by a real model: pressing its buttons and Return goes to the registration,
// and what the model publishes shows in the same update.
class DrivenView : public ::testing::Test {
protected:
    // Builds a real HelperModel whose outside world is replaced: the agent follows a script, no
    // main application is found, nothing is stored, and the readings are empty. The summary built
    // from those readings therefore counts 0 and 0.
    std::shared_ptr<HelperModel> makeModel() {
        HelperModelEnvironment environment;
        // The scripted agent shares its script with the fixture, so a test can still change the
        // status or read the recorded calls after the model has taken over the environment.
        environment.agent = std::make_unique<testing::ScriptedAgent>(agent);
        environment.bundlePath = "/Applications/HalvorineHelper.app";
        environment.applicationWithBundleIdentifier = [](const std::string&) -> std::optional<std::filesystem::path> {
            return std::nullopt;
        };
        environment.openApplication = [](const std::filesystem::path&) {};
        // Reads firstLaunch when asked, not when the model is made, and captures the fixture,
        // which must outlive the model. With the default of false every key reads as true.
        environment.boolForKey = [this](const std::string&) { return !firstLaunch; };
        environment.setBool = [](bool, const std::string&) { return true; };
        environment.readMacState = [] { return HelperMacState{}; };
        environment.readNeighbors = [] { return std::vector<HelperNeighbor>{}; };
        // A queued call runs only once the main thread's event loop turns, whichever thread asked
        // for it. Tests that wait for a reading must therefore process events; blocking the main
        // thread would keep it from ever arriving.
        environment.runOnMainThread = [](std::function<void()> task) {
            QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
        };
        return HelperModel::create(std::move(environment));
    }

    std::shared_ptr<testing::AgentScript> agent = std::make_shared<testing::AgentScript>();
    bool firstLaunch = false;  // the defaults say the agent was never turned on by itself
};

TEST_F(DrivenView, ReturnTurnsOnWhenOffAndDoesNothingWhenOn) {
    auto model = makeModel();
    std::unique_ptr<QWidget> window = makeHelperWindow(model);
    window->show();
    // Waits for the window to be active and not merely exposed, because the test goes on to press
    // keys, which depend on focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* view = child<HelperView>(window.get(), "helperView");
    EXPECT_EQ(textOf(view, "statusTitle"), "Off");

    // The key goes to the window and not to the button, so this checks that Return reaches the
    // default action. The registration finishes within the key press: the next lines see the call
    // and the new title without processing events.
    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "register"), 1);
    EXPECT_EQ(textOf(view, "statusTitle"), "On");
    EXPECT_EQ(child<QPushButton>(view, "action")->text().toStdString(), "Turn Off");

    // Return and the keypad's Enter are separate key codes, so both are tried. "Turn Off" isn't
    // the default action and must need a deliberate click, as the one below.
    QTest::keyClick(window.get(), Qt::Key_Return);
    QTest::keyClick(window.get(), Qt::Key_Enter);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "unregister"), 0);

    QTest::mouseClick(child<QPushButton>(view, "action"), Qt::LeftButton);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "unregister"), 1);
    EXPECT_EQ(textOf(view, "statusTitle"), "Off");
}

TEST_F(DrivenView, AFailureShowsInRedAndTheWindowGrowsToFitIt) {
    // The script fails each registration while this is set, so it must be in place before the
    // click.
    agent->registerFailure = "Failed to connect to bus: No medium found";
    auto model = makeModel();
    std::unique_ptr<QWidget> window = makeHelperWindow(model);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    int before = window->height();
    auto* view = child<HelperView>(window.get(), "helperView");
    QTest::mouseClick(child<QPushButton>(view, "action"), Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_TRUE(shown(view, "error"));
    EXPECT_EQ(textOf(view, "error"), "Failed to connect to bus: No medium found");
    // The error is a text edit, which draws with the Text role, whereas the labels elsewhere are
    // checked through WindowText.
    EXPECT_GT(child<QWidget>(view, "error")->palette().color(QPalette::Text).red(), 200);
    EXPECT_GT(window->height(), before);
    // The window is fixed in size, so growing means that both limits were moved together; if one
    // had stayed behind, the window would be resizable.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

TEST_F(DrivenView, TheSummaryAppearsWhenTheReadIsDelivered) {
    // Set before the model is made, so the window opens as "On". The summary is still missing
    // then, because no reading has been delivered.
    agent->status = agent_status::enabled;
    auto model = makeModel();
    std::unique_ptr<QWidget> window = makeHelperWindow(model);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* view = child<HelperView>(window.get(), "helperView");
    EXPECT_FALSE(shown(view, "summary"));
    model->refreshSummary();
    // qWaitFor() runs the event loop while it waits, which is what lets the queued delivery
    // happen; it gives up after 10 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->summary().has_value(); }, 10000));
    QApplication::processEvents();
    EXPECT_TRUE(shown(view, "summary"));
    EXPECT_EQ(textOf(view, "summary"), "Now: apps open to the network: 0 \u00B7 MAC addresses: 0");
}

// The window after each change of state, once the event loop has run, as a person sees it.
struct Step {
    // A step gets both the model and the script, since some changes come from the person and
    // others from the system. Its name is added to any failure through SCOPED_TRACE.
    const char* what;
    std::function<void(HelperModel&, testing::AgentScript&)> change;
    Dot dot;
};

// The steps run in order on one window, so each starts from what the one before left behind,
// including its height and an error still shown.
struct StateChanges {
    const char* name;
    int initialStatus;
    std::vector<Step> steps;
};

void PrintTo(const StateChanges& c, std::ostream* os) { *os << c.name; }

// DrivenView is already a ::testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class ChangingState : public DrivenView, public ::testing::WithParamInterface<StateChanges> {};

TEST_P(ChangingState, ShowsEveryTextWholeAfterEachChange) {
    agent->status = GetParam().initialStatus;
    auto model = makeModel();
    std::unique_ptr<QWidget> window = makeHelperWindow(model);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    QApplication::processEvents();
    // The opening state is checked as well, so a failure after the first step can be put down to
    // that step.
    expectShownWhole(window.get());
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE(step.what);
        step.change(*model, *agent);
        QApplication::processEvents();
        expectShownWhole(window.get());
        expectDot(window.get(), step.dot);
    }
}

void turnOn(HelperModel& model, testing::AgentScript&) { model.turnOn(); }
void turnOff(HelperModel& model, testing::AgentScript&) { model.turnOff(); }
// Stands for a change made outside the program: the script's status moves first, then
// refreshStatus() lets the model notice it.
void approvalAsked(HelperModel& model, testing::AgentScript& agent) {
    agent.status = agent_status::requiresApproval;
    model.refreshStatus();
}
void approvalGiven(HelperModel& model, testing::AgentScript& agent) {
    agent.status = agent_status::enabled;
    model.refreshStatus();
}
void summaryRead(HelperModel& model, testing::AgentScript&) {
    model.refreshSummary();
    EXPECT_TRUE(QTest::qWaitFor([&] { return model.summary().has_value(); }, 10000));
}
// The failure is set for one call and cleared at once, so that a later step can succeed. In
// "withErrors" the failed turn-on leaves the dot secondary, and the plain turnOn that follows
// makes it green.
void registrationFailing(HelperModel& model, testing::AgentScript& agent) {
    agent.registerFailure = "Failed to enable unit: Unit file lab.orvik.halvorine.helper.agent.socket does not exist.";
    model.turnOn();
    agent.registerFailure.reset();
}
void unregistrationFailing(HelperModel& model, testing::AgentScript& agent) {
    agent.unregisterFailure = "Failed to disable unit: Access denied";
    model.turnOff();
    agent.unregisterFailure.reset();
}

// The rows go back and forth because shrinking is as easy to get wrong as growing: a window that
// keeps the height of a removed summary or error would show a gap. A failed turn-off keeps the
// green dot, since the agent is still enabled.
INSTANTIATE_TEST_SUITE_P(
    Table, ChangingState,
    ::testing::Values(
        StateChanges{"offToOnToOff", 0, {{"on", turnOn, Dot::green}, {"off", turnOff, Dot::secondary}}},
        StateChanges{"onToOffToOn", 1, {{"off", turnOff, Dot::secondary}, {"on", turnOn, Dot::green}}},
        StateChanges{"offToApprovalToOn",
                     0,
                     {{"approval", approvalAsked, Dot::orange}, {"on", approvalGiven, Dot::green},
                      {"off", turnOff, Dot::secondary}}},
        StateChanges{"withSummary",
                     1,
                     {{"summary", summaryRead, Dot::green}, {"off", turnOff, Dot::secondary},
                      {"on again", turnOn, Dot::green}, {"off again", turnOff, Dot::secondary}}},
        StateChanges{"withErrors",
                     0,
                     {{"failed turn-on", registrationFailing, Dot::secondary}, {"on", turnOn, Dot::green},
                      {"failed turn-off", unregistrationFailing, Dot::green}, {"off", turnOff, Dot::secondary},
                      {"failed again", registrationFailing, Dot::secondary}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Texts that would not fit: a flood of systemctl output and a word longer than any line.
struct LongText {
    const char* name;
    std::string error;    // empty: none
    std::string summary;  // empty: none
};

void PrintTo(const LongText& c, std::ostream* os) { *os << c.name; }

// The size is checked before each line is added, so the text ends at or just past 32768 bytes,
// always with a whole line: some 480 lines of 67 to 69 bytes. The counter makes each line
// different.
std::string floodOfLines() {
    std::string text;
    for (int line = 0; text.size() < 32 * 1024; ++line) {
        text += "Job for lab.orvik.halvorine.helper.agent.socket failed, attempt " + std::to_string(line) + ".\n";
    }
    return text;
}

class LongTexts : public ::testing::Test, public ::testing::WithParamInterface<LongText> {};

TEST_P(LongTexts, KeepTheWindowOnTheScreenWithItsButtonsAndTheWholeTextReachable) {
    const LongText& c = GetParam();
    std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* view = child<HelperView>(window.get(), "helperView");
    // The table writes "none" as an empty string, while the state needs an absent value: an empty
    // optional hides the widget.
    auto optional = [](const std::string& text) { return text.empty() ? std::nullopt : std::optional(text); };
    // Rendered after the window is shown, so a window already on the screen has to change its size
    // and still stay within it.
    view->render(helperViewContent({agent_status::enabled, optional(c.summary), optional(c.error), false, true}));
    QApplication::processEvents();

    QRect screen = window->screen()->availableGeometry();
    // frameGeometry() includes the title bar, and the available geometry leaves out what the
    // desktop reserves, so the comparison is between what is really taken up and what is really
    // free.
    EXPECT_LE(window->frameGeometry().height(), screen.height());
    auto* action = child<QPushButton>(view, "action");
    ASSERT_NE(action, nullptr);
    EXPECT_TRUE(action->isVisible());
    EXPECT_LE(action->mapTo(window.get(), QPoint(0, action->height())).y(), window->height());
    // Passing false lets the summary scroll, which a word of 2000 letters may need; all other
    // checks still apply.
    expectShownWhole(window.get(), false);

    for (const auto& [name, text] : {std::pair{"error", c.error}, std::pair{"summary", c.summary}}) {
        if (text.empty()) continue;
        SCOPED_TRACE(name);
        auto* shownText = child<QTextEdit>(view, name);
        ASSERT_NE(shownText, nullptr);
        EXPECT_TRUE(shownText->isVisible());
        // All of it is there to scroll to, select and copy, and no line runs past the edge.
        EXPECT_EQ(shownText->toPlainText().toStdString(), text);
        EXPECT_TRUE(shownText->textInteractionFlags() & Qt::TextSelectableByMouse);
        // idealWidth() is the width the laid-out text really uses. For a word of 2000 letters it
        // stays within the viewport only if the word may be broken anywhere, not just at spaces.
        EXPECT_LE(shownText->document()->idealWidth(), shownText->viewport()->width());
        EXPECT_GT(shownText->verticalScrollBar()->maximum(), 0) << "more than fits, yet nothing to scroll to";
        shownText->selectAll();
        // Only the lengths are compared, because selectedText() returns a paragraph separator,
        // U+2029, where the text has a newline. Both are one character, so the counts still agree.
        EXPECT_EQ(shownText->textCursor().selectedText().size(), QString::fromStdString(text).size());
    }
    if (!c.error.empty()) {
        // A few lines of it, not the window's height.
        auto* error = child<QWidget>(view, "error");
        // The limit follows the widget's own font, with 4 pixels on top of the lines, so it holds
        // for whichever font the machine supplies.
        EXPECT_LE(error->height(), HelperView::errorLines * error->fontMetrics().lineSpacing() + 4);
    }
}

// The flood tests many lines, the long words test a single line without a place to break, and the
// last row makes both widgets compete for the height of the screen.
INSTANTIATE_TEST_SUITE_P(
    Table, LongTexts,
    ::testing::Values(LongText{"floodOfErrorLines", floodOfLines(), {}},
                      LongText{"errorOfOneLongWord", std::string(2000, 'w'), {}},
                      LongText{"summaryOfOneLongWord", {}, "Now: " + std::string(2000, 'w')},
                      LongText{"longWordsInBoth", "Failed: " + std::string(2000, 'e'), "Now: " + std::string(2000, 's')}),
    [](const auto& info) { return std::string(info.param.name); });

// A click that reaches the program while a registration holds the main thread was aimed at the
// button shown before it; it must not press the one shown after.
struct ClickMeanwhile {
    const char* name;
    bool atFirstLaunch;  // else the person's own "Turn On"
};

void PrintTo(const ClickMeanwhile& c, std::ostream* os) { *os << c.name; }

class InputDuringRegistration : public DrivenView, public ::testing::WithParamInterface<ClickMeanwhile> {};

TEST_P(InputDuringRegistration, IsDroppedRatherThanPressingWhatReplacedItsTarget) {
    firstLaunch = GetParam().atFirstLaunch;
    // The hook below captures this variable by reference and reads it when the registration runs,
    // so it may be filled in after the hook is set.
    QPushButton* action = nullptr;
    // Input on its way while the registration runs: a click on the action button and a Return.
    agent->beforeRegistering = [&] {
        ASSERT_NE(action, nullptr);
        QPoint middle = action->rect().center();
        QPoint global = action->mapToGlobal(middle);
        // Posted events wait in the queue, unlike those of QTest::mouseClick(), which are
        // delivered at once. They are still waiting when the button has changed to "Turn Off",
        // which is the case under test. Qt takes ownership of posted events, hence the plain new.
        QCoreApplication::postEvent(action, new QMouseEvent(QEvent::MouseButtonPress, middle, global, Qt::LeftButton,
                                                            Qt::LeftButton, Qt::NoModifier));
        QCoreApplication::postEvent(action, new QMouseEvent(QEvent::MouseButtonRelease, middle, global, Qt::LeftButton,
                                                            Qt::NoButton, Qt::NoModifier));
        QCoreApplication::postEvent(action->window(), new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
    };
    auto model = makeModel();
    HelperAppDelegate delegate(model);
    std::unique_ptr<QWidget> ownWindow;
    QWidget* window = nullptr;
    if (GetParam().atFirstLaunch) {
        // The window exists before the registration starts; the click is aimed at it.
        agent->beforeRegistering = [&, post = agent->beforeRegistering] {
            window = delegate.window();
            action = window ? child<QPushButton>(window, "action") : nullptr;
            post();
        };
        // The registration takes place inside this call, so by the time it returns the click and
        // the Return have been posted.
        delegate.applicationDidFinishLaunching();
        window = delegate.window();
    } else {
        ownWindow = makeHelperWindow(model);
        window = ownWindow.get();
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        action = child<QPushButton>(window, "action");
        // This click is delivered directly and starts the registration, during which the hook
        // posts a second click on the same button.
        QTest::mouseClick(action, Qt::LeftButton);
    }
    // Several turns, because handling one event may post others: input that was only delayed and
    // not dropped gets its chance to press "Turn Off" before the counts are read.
    for (int turn = 0; turn < 5; ++turn) QApplication::processEvents();
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "register"), 1);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "unregister"), 0) << "the click meant for Turn On turned it off";
    EXPECT_EQ(model->status(), agent_status::enabled);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(textOf(window, "statusTitle"), "On");

    // Input after the registration acts as usual.
    QTest::mouseClick(child<QPushButton>(window, "action"), Qt::LeftButton);
    // Exactly one, so the dropping ends with the registration and doesn't leave the button dead.
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "unregister"), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, InputDuringRegistration,
                         ::testing::Values(ClickMeanwhile{"turnOnClicked", false}, ClickMeanwhile{"firstLaunch", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvorine

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does) needs no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Rendered without a display, the same on every machine.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt chooses its platform plugin in this constructor, so the variable must be set before it,
    // and the last argument of setenv() replaces a value from the user's environment. Living in
    // main, the application outlasts the widgets the tests make.
    QApplication application(argc, argv);
    // Set once for the whole application, so windows without an icon of their own use it.
    QApplication::setWindowIcon(QIcon(QString::fromStdString(
        (halvorine::testing::bundleDirectory() / "Contents" / "Resources" / "halvorine-helper.png").string())));
    return RUN_ALL_TESTS();
}
