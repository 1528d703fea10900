// The window's widgets rendered offscreen, one picture per state kept in the build folder.
#include "tests/support/scripted_agent.h"
#include "tests/support/test_support.h"
#include "ui/window/helper_app_delegate.h"
#include "ui/window/helper_view.h"

#include <QApplication>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>

namespace halvorine {
namespace {

std::filesystem::path renderFolder() { return std::filesystem::path(HALVORINE_RENDER_DIR); }

const std::string summaryLine =
    "Now: Firewall on \u00B7 FileVault on \u00B7 SIP on \u00B7 apps open to the network: 3 \u00B7 MAC addresses: 12";

template <typename Widget>
Widget* child(QWidget* root, const char* name) {
    auto* found = root->findChild<Widget*>(name);
    if (found == nullptr) ADD_FAILURE() << "no widget " << name;
    return found;
}

std::string textOf(QWidget* root, const char* name) {
    if (auto* label = child<QLabel>(root, name)) return label->text().toStdString();
    return {};
}

bool shown(QWidget* root, const char* name) {
    auto* widget = child<QWidget>(root, name);
    return widget != nullptr && widget->isVisible();
}

// Every wrapped text gets the height it needs for its width: nothing is cut off.
void expectTextsWhole(QWidget* root) {
    for (const char* name : {"statusDetail", "summary", "error", "statement"}) {
        auto* label = child<QLabel>(root, name);
        if (label == nullptr || !label->isVisible()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
        EXPECT_LE(label->geometry().right(), HelperView::width - 20) << name;
    }
}

struct RenderCase {
    const char* name;
    HelperViewState state;
    const char* title;
    const char* action;  // nullptr: none
    bool actionIsDefault;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class Rendered : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Rendered, ShowsTheStatesTextsAndButtons) {
    const RenderCase& c = GetParam();
    std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
    auto* view = child<HelperView>(window.get(), "helperView");
    ASSERT_NE(view, nullptr);
    HelperViewContent content = helperViewContent(c.state);
    view->render(content);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    EXPECT_EQ(window->windowTitle().toStdString(), "Halvorine Helper");
    EXPECT_EQ(window->width(), HelperView::width);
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
    EXPECT_EQ(shown(view, "openHalvorine"), c.state.hasMainApplication);

    auto* action = child<QPushButton>(view, "action");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->isVisible(), c.action != nullptr);
    if (c.action) {
        EXPECT_EQ(action->text().toStdString(), c.action);
    }
    EXPECT_EQ(action->isDefault(), c.actionIsDefault);
    // Buttons sit on one row, the action at the trailing edge.
    if (c.action) {
        EXPECT_EQ(action->geometry().right(), HelperView::width - 20 - 1);
    }
    expectTextsWhole(view);

    std::filesystem::create_directories(renderFolder());
    EXPECT_TRUE(window->grab().save(QString::fromStdString((renderFolder() / (std::string(c.name) + ".png")).string())));
}

INSTANTIATE_TEST_SUITE_P(
    States, Rendered,
    ::testing::Values(
        RenderCase{"off", {0, {}, {}, false, true}, "Off", "Turn On", true},
        RenderCase{"notFound", {3, {}, {}, false, false}, "Off", "Turn On", true},
        RenderCase{"onWithSummary", {1, summaryLine, {}, false, true}, "On", "Turn Off", false},
        RenderCase{"onBeforeTheRead", {1, {}, {}, false, true}, "On", "Turn Off", false},
        RenderCase{"approval", {2, summaryLine, {}, false, true}, "Waiting for your approval", "Open Login Items", true},
        RenderCase{"outsideApplications", {1, summaryLine, {}, true, true}, "Move Halvorine Helper to Applications first",
                   nullptr, false},
        RenderCase{"failedTurnOn",
                   {0, {}, "Failed to enable unit: Unit file lab.orvik.halvorine.helper.agent.socket does not exist.",
                    false, false},
                   "Off", "Turn On", true},
        RenderCase{"longTextsWrap",
                   {1, summaryLine + " " + summaryLine + " " + summaryLine, std::string(40, 'x') + " " + summaryLine,
                    false, true},
                   "On", "Turn Off", false}),
    [](const auto& info) { return info.param.name; });

TEST(RenderedInADarkTheme, TextsFollowThePalette) {
    QPalette original = QApplication::palette();
    QPalette dark = original;
    dark.setColor(QPalette::Window, QColor(30, 30, 30));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Button, QColor(60, 60, 60));
    dark.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    QApplication::setPalette(dark);
    {
        std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
        auto* view = child<HelperView>(window.get(), "helperView");
        view->render(helperViewContent({1, summaryLine, "Unit failed.", false, true}));
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        auto* detail = child<QLabel>(view, "statusDetail");
        // Light text on the dark window, half strength for the secondary style.
        EXPECT_GT(detail->palette().color(QPalette::WindowText).lightness(), 128);
        EXPECT_NEAR(detail->palette().color(QPalette::WindowText).alphaF(), 0.5, 0.01);
        std::filesystem::create_directories(renderFolder());
        window->grab().save(QString::fromStdString((renderFolder() / "onWithSummaryDark.png").string()));
    }
    QApplication::setPalette(original);
}

// A translation table that shouts: every key of the view comes back in capitals.
class ShoutingTranslator : public QTranslator {
public:
    QString translate(const char* context, const char* source, const char*, int) const override {
        return std::string_view(context) == "HelperView" ? QString::fromUtf8(source).toUpper() : QString();
    }
    bool isEmpty() const override { return false; }
};

TEST(Localization, FixedLabelsAreTranslatedAndStatusTextsShownVerbatim) {
    ShoutingTranslator translator;
    QApplication::installTranslator(&translator);
    {
        std::unique_ptr<QWidget> window = makeHelperWindow(nullptr);
        auto* view = child<HelperView>(window.get(), "helperView");
        view->render(helperViewContent({0, {}, "Unit failed.", false, true}));
        EXPECT_EQ(textOf(view, "heading"), "HALVORINE HELPER");
        EXPECT_EQ(textOf(view, "subheading"), "WHAT HALVORINE CAN'T SEE FROM ITS SANDBOX");
        EXPECT_EQ(textOf(view, "statement").substr(0, 28), "HALVORINE HELPER ONLY READS:");
        EXPECT_EQ(child<QPushButton>(view, "openHalvorine")->text().toStdString(), "OPEN HALVORINE");
        EXPECT_EQ(child<QPushButton>(view, "action")->text().toStdString(), "TURN ON");
        EXPECT_EQ(textOf(view, "statusTitle"), "Off");
        EXPECT_EQ(textOf(view, "error"), "Unit failed.");
    }
    QApplication::removeTranslator(&translator);
}

// The view driven by a real model: pressing its buttons and Return goes to the registration,
// and what the model publishes shows in the same update.
class DrivenView : public ::testing::Test {
protected:
    std::shared_ptr<HelperModel> makeModel() {
        HelperModelEnvironment environment;
        environment.agent = std::make_unique<testing::ScriptedAgent>(agent);
        environment.bundlePath = "/Applications/HalvorineHelper.app";
        environment.applicationWithBundleIdentifier = [](const std::string&) -> std::optional<std::filesystem::path> {
            return std::nullopt;
        };
        environment.openApplication = [](const std::filesystem::path&) {};
        environment.boolForKey = [](const std::string&) { return true; };
        environment.setBool = [](bool, const std::string&) {};
        environment.readMacState = [] { return HelperMacState{}; };
        environment.runAsLaunchdJob = [](const std::string&, const std::vector<std::string>&) {
            return std::optional<std::string>();
        };
        environment.runOnMainThread = [](std::function<void()> task) {
            QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
        };
        return HelperModel::create(std::move(environment));
    }

    std::shared_ptr<testing::AgentScript> agent = std::make_shared<testing::AgentScript>();
};

TEST_F(DrivenView, ReturnTurnsOnWhenOffAndDoesNothingWhenOn) {
    auto model = makeModel();
    std::unique_ptr<QWidget> window = makeHelperWindow(model);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    auto* view = child<HelperView>(window.get(), "helperView");
    EXPECT_EQ(textOf(view, "statusTitle"), "Off");

    QTest::keyClick(window.get(), Qt::Key_Return);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "register"), 1);
    EXPECT_EQ(textOf(view, "statusTitle"), "On");
    EXPECT_EQ(child<QPushButton>(view, "action")->text().toStdString(), "Turn Off");

    QTest::keyClick(window.get(), Qt::Key_Return);
    QTest::keyClick(window.get(), Qt::Key_Enter);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "unregister"), 0);

    QTest::mouseClick(child<QPushButton>(view, "action"), Qt::LeftButton);
    EXPECT_EQ(std::count(agent->calls.begin(), agent->calls.end(), "unregister"), 1);
    EXPECT_EQ(textOf(view, "statusTitle"), "Off");
}

TEST_F(DrivenView, AFailureShowsInRedAndTheWindowGrowsToFitIt) {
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
    EXPECT_GT(child<QLabel>(view, "error")->palette().color(QPalette::WindowText).red(), 200);
    EXPECT_GT(window->height(), before);
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
}

TEST_F(DrivenView, TheSummaryAppearsWhenTheReadIsDelivered) {
    agent->status = agent_status::enabled;
    auto model = makeModel();
    std::unique_ptr<QWidget> window = makeHelperWindow(model);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* view = child<HelperView>(window.get(), "helperView");
    EXPECT_FALSE(shown(view, "summary"));
    model->refreshSummary();
    EXPECT_TRUE(QTest::qWaitFor([&] { return model->summary().has_value(); }, 10000));
    QApplication::processEvents();
    EXPECT_TRUE(shown(view, "summary"));
    EXPECT_EQ(textOf(view, "summary"), "Now: apps open to the network: 0 \u00B7 MAC addresses: 0");
}

}  // namespace
}  // namespace halvorine

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does) needs no application.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    // Rendered without a display, the same on every machine.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    QApplication::setWindowIcon(QIcon(QString::fromStdString(
        (halvorine::testing::bundleDirectory() / "Contents" / "Resources" / "halvorine-helper.png").string())));
    return RUN_ALL_TESTS();
}
