#include "ui/window/helper_app_delegate.h"

#include "ui/window/helper_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QScreen>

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
    model_->turnOnAtFirstLaunch();
    model_->refreshSummary();
}

void HelperAppDelegate::applicationDidBecomeActive() { model_->refreshStatus(); }

}  // namespace halvorine
