// The window mode's Qt side, loaded by the executable only when the window is asked for.
#include "platform/bundle.h"
#include "ui/helper_model.h"
#include "ui/linux_wording.h"
#include "ui/window/helper_app_delegate.h"
#include "ui/window/helper_view.h"
#include "ui/window/main_thread.h"
#include "ui/window_mode.h"

#include <QApplication>
#include <QIcon>
#include <QLocale>
#include <QTranslator>

#include <fontconfig/fontconfig.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace halvorine {
namespace {

// Qt ends the process when no display can be reached. Until the application exists, its
// messages are held back, and a fatal one becomes our one line and a clean exit status.
std::string firstStartupMessage;

void startupMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::string text = message.toStdString();
    if (firstStartupMessage.empty()) {
        firstStartupMessage = text.substr(0, text.find('\n'));
        while (!firstStartupMessage.empty() && firstStartupMessage.back() == ' ') firstStartupMessage.pop_back();
    }
    if (type != QtFatalMsg) return;
    std::string line = "Halvorine Helper: the window cannot open because no display could be reached (" +
                       firstStartupMessage + ").\n";
    [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(windowUnavailableStatus);
}

// The locale's table, when the bundle has one; on Linux the Linux words come first.
void installTranslations(QApplication& application, Wording wording) {
    auto* locale = new QTranslator(&application);
    QString folder = QString::fromStdString((mainBundlePath() / "Contents" / "Resources" / "translations").string());
    if (!locale->load(QLocale(), "halvorine-helper", "_", folder)) {
        delete locale;
        locale = nullptr;
    }
    if (wording == Wording::linuxSystem) {
        QApplication::installTranslator(new LinuxWordingTranslator(locale, &application));
    } else if (locale != nullptr) {
        QApplication::installTranslator(locale);
    }
}

}  // namespace
}  // namespace halvorine

extern "C" __attribute__((visibility("default"))) int halvorineRunWindowMode() {
    using namespace halvorine;
    // Qt keeps pointers into these for the application's life.
    static char name[] = "halvorine-helper";
    static char* arguments[] = {name, nullptr};
    static int count = 1;

    // Reading the font configuration is the slowest step of showing any text; it runs beside
    // the toolkit's own start instead of after it.
    std::thread fonts([] { FcInit(); });
    qInstallMessageHandler(startupMessageHandler);
    QApplication application(count, arguments);
    qInstallMessageHandler(nullptr);
    fonts.join();

    QApplication::setApplicationName("Halvorine Helper");
    QGuiApplication::setDesktopFileName("halvorine-helper");
    QApplication::setQuitOnLastWindowClosed(true);
    if (auto icon = mainBundleIconPath()) QApplication::setWindowIcon(QIcon(QString::fromStdString(icon->string())));
    // Decided once, before anything that builds the window's texts runs.
    Wording wording = wordingOfMachine();
    chooseWindowWording(wording);
    installTranslations(application, wording);

    auto mainThread = std::make_shared<MainThreadQueue>(&application);
    HelperAppDelegate delegate(HelperModel::create(HelperModelEnvironment::real(MainThreadQueue::poster(mainThread))));
    // Launching has finished once the application exists; the window need not wait for the
    // event loop's first turn to be shown.
    delegate.applicationDidFinishLaunching();
    QApplication::exec();
    // The launch-time read may still be running; its result has nowhere to go now.
    mainThread->close();
    return 0;
}
