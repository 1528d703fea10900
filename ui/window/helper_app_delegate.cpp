#include "ui/window/helper_app_delegate.h"

#include "ui/window/helper_view.h"
#include "ui/window/input_guard.h"

#include <QApplication>
#include <QBoxLayout>
#include <QElapsedTimer>
#include <QScreen>
#include <QWindow>

namespace halvorine {

std::unique_ptr<QWidget> makeHelperWindow(const std::shared_ptr<HelperModel>& model) {
    auto window = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                                         Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);
    window->setObjectName("helperWindow");
    window->setWindowTitle("Halvorine Helper");
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    auto* content = new QVBoxLayout(window.get());
    content->setContentsMargins(0, 0, 0, 0);
    // The window takes the view's size, whatever it shows; the person cannot resize it.
    content->setSizeConstraint(QLayout::SetFixedSize);
    content->addWidget(new HelperView(model, window.get()));
    return window;
}

namespace {

// Waits, briefly and without taking user input, for the display to show the window, then draws
// it. A window that never shows (a display without a compositor may not answer) costs at most
// the bound.
void paintOnceShown(QWidget& window) {
    QWindow* handle = window.windowHandle();
    QElapsedTimer waited;
    waited.start();
    while (handle != nullptr && !handle->isExposed() && waited.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    window.repaint();
}

}  // namespace

HelperAppDelegate::HelperAppDelegate(std::shared_ptr<HelperModel> model) : model_(std::move(model)) {
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) applicationDidBecomeActive();
    });
}

HelperAppDelegate::~HelperAppDelegate() = default;

void HelperAppDelegate::applicationDidFinishLaunching() {
    std::unique_ptr<QWidget> window = makeHelperWindow(model_);
    window->adjustSize();
    if (QScreen* screen = window->screen()) {
        QRect frame = window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    window->show();
    window_ = std::move(window);
    window_->raise();
    window_->activateWindow();
    // The first-launch registration holds the main thread; the window is drawn before it.
    paintOnceShown(*window_);
    runDroppingInputMeanwhile([this] { model_->turnOnAtFirstLaunch(); });
    // Closed while the registration ran: the application was not running yet to end with it.
    if (!window_->isVisible()) QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    model_->refreshSummary();
}

void HelperAppDelegate::applicationDidBecomeActive() { model_->refreshStatus(); }

}  // namespace halvorine
