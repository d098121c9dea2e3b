// Zentrove, the client app: one instance per user in the tray. With
// --server it runs the development mode instead (ZTDevelopmentLauncher.h).
#include "client/shell/AppDelegate.h"
#include "client/shell/ZTDevelopmentLauncher.h"
#include "client/shell/ZTSingleInstance.h"
#include "foundation/ui/ZTApplication.h"
#include "platform/log/Log.h"

#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// At file scope because a signal handler is given no context pointer. main fills both ends before
// it installs the handler.
int gSignalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write are allowed, so it just
// hands a byte to the event loop. With the pipe full the write fails harmlessly: a wake-up is
// already waiting.
void onSignal(int signo) {
    const char byte = char(signo);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (ZTDevelopmentLauncher::wanted(argc, argv)) return ZTDevelopmentLauncher::run(argc, argv);
    if (qEnvironmentVariable("ZT_LOG_STDERR") == QLatin1String("1")) zt::log::setEchoToStderr(true);

    // Qt needs this attribute set before the application object is constructed.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // the web pages
    ZTApplication app(argc, argv);
    // The client lives in the tray; without this, closing its last window would end the event
    // loop.
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList urls = ZTSingleInstance::urlArguments(app.arguments().mid(1));

    ZTSingleInstance instance;
    if (!instance.acquire()) {
        // Another copy runs: it gets the links, this one shows nothing.
        if (!urls.isEmpty() && !ZTSingleInstance::forwardToRunningInstance(urls))
            zt::log::line(QStringLiteral("Zentrove: the running copy did not take the link"));
        return 0;
    }
    if (!instance.exportOnBus()) zt::log::line(QStringLiteral("Zentrove: the session-bus name is not ours"));

    AppDelegate delegate;
    QObject::connect(&instance, &ZTSingleInstance::urlReceived, &delegate, &AppDelegate::handleURL);

    // Non-blocking at both ends: the handler cannot stall on a full pipe, and the drain loop below
    // stops once the pipe is empty.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &delegate, [&] {
        char bytes[16];
        // Several signals may be queued by the time the notifier fires; reading them all turns
        // them into one terminate request.
        while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        delegate.requestTerminate(false);
    });
    QObject::connect(&app, &QGuiApplication::commitDataRequest, &delegate, [&](QSessionManager&) { delegate.requestTerminate(); });

    // A zero timer fires once exec() is running, so launch code already has an event loop. Links
    // from the command line wait until launching is done.
    QTimer::singleShot(0, &delegate, [&] {
        delegate.applicationDidFinishLaunching();
        for (const QString& url : urls) delegate.handleURL(url);
        zt::log::line(QStringLiteral("Zentrove started"));
    });
    return app.exec();
}
