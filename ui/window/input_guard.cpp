#include "ui/window/input_guard.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>

namespace halvorine {
namespace {

class InputDropper : public QObject {
protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::ShortcutOverride:
            // Accepted here, a key never reaches the shortcuts; its press is dropped below.
            event->accept();
            return true;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        default:
            return false;
        }
    }
};

}  // namespace

void runDroppingInputMeanwhile(const std::function<void()>& action) {
    action();
    InputDropper dropper;
    QCoreApplication::instance()->installEventFilter(&dropper);
    // After a round trip to the display, whatever it sent before now is with us; then everything
    // waiting is handled, the input dropped.
    QGuiApplication::sync();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    QCoreApplication::instance()->removeEventFilter(&dropper);
}

}  // namespace halvorine
