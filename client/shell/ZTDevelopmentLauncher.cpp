/*
 * Runs setup as a straight sequence (arguments, settings, sign-in, bus name) and then supervises
 * the drive service as a child process from the event loop. Bad arguments return 2 and a failed
 * setup step returns 1; once the loop runs, the child's end decides the result. Signals enter the
 * loop through a pipe, and a stop request goes from a notification to terminate and finally to
 * kill if the child keeps running.
 */
#include "client/shell/ZTDevelopmentLauncher.h"

#include "foundation/MOXRSA.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTGlobeServer.h"
#include "foundation/ZTNetworking.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/workspace/SessionClientApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <string>
#include <unistd.h>

namespace {

const QString kStopNotification = QStringLiteral("NotificationStopZentroveTarnhold");
const QString kMountPathKey = QStringLiteral("ZTMountPath");  // the mount controller's setting
constexpr int kStopWaitMs = 60000;                            // then SIGTERM, then SIGKILL

// The handler writes to [1] and the notifier in run() reads from [0]. It is global because a
// signal handler gets no context argument.
int gSignalPipe[2] = {-1, -1};

// Does nothing but write(), which is allowed inside a signal handler, whereas Qt calls and printf
// are not. The pipe does not block, so a full one drops the byte; the bytes already waiting wake
// the loop anyway.
void onSignal(int signo) {
    const char byte = char(signo);
    [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
}

int usage() {
    std::fprintf(stderr,
                 "usage: Zentrove --server HOST --port PORT --account NAME [--https] [--certificate DER]\n"
                 "                [--mount-point DIR] [--tarnhold PATH]\n"
                 "       password from ZT_LAUNCHER_PASSWORD or the first line of standard input\n");
    return 2;
}

void say(const QString& text) {
    std::printf("Zentrove (development): %s\n", qPrintable(text));
    // When standard output is a pipe or a file it is buffered in blocks, and a reader would see
    // these lines late without the flush.
    std::fflush(stdout);
}

}  // namespace

// Works on the raw arguments, so it can be asked before any application object exists. Only the
// exact word counts: "--server=host" does not match.
bool ZTDevelopmentLauncher::wanted(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--server") == 0) return true;
    return false;
}

int ZTDevelopmentLauncher::run(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString server, port, account, certificate, mountPoint, tarnhold;
    bool https = false;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        // An option that needs a value but stands last fails its test and ends in usage(). Where a
        // value exists, ++i steps over it so that it is not parsed as an option.
        const bool hasValue = i + 1 < args.size();
        if (a == QLatin1String("--https")) https = true;
        else if (a == QLatin1String("--server") && hasValue) server = args[++i];
        else if (a == QLatin1String("--port") && hasValue) port = args[++i];
        else if (a == QLatin1String("--account") && hasValue) account = args[++i];
        else if (a == QLatin1String("--certificate") && hasValue) certificate = args[++i];
        else if (a == QLatin1String("--mount-point") && hasValue) mountPoint = args[++i];
        else if (a == QLatin1String("--tarnhold") && hasValue) tarnhold = args[++i];
        else return usage();
    }
    if (server.isEmpty() || port.isEmpty() || account.isEmpty()) return usage();
    QString password = qEnvironmentVariable("ZT_LAUNCHER_PASSWORD");
    qunsetenv("ZT_LAUNCHER_PASSWORD");  // Tarnhold does not inherit it
    if (password.isEmpty()) {
        std::string line;
        std::getline(std::cin, line);
        password = QString::fromStdString(line);
    }
    if (tarnhold.isEmpty()) tarnhold = QCoreApplication::applicationDirPath() + QStringLiteral("/Tarnhold");
    // Checked before the settings and the session record are written, so a wrong path changes
    // nothing.
    if (!QFileInfo(tarnhold).isExecutable()) {
        say(QStringLiteral("no drive service at %1").arg(tarnhold));
        return 1;
    }

    // Settings the client app would own.
    if (!certificate.isEmpty())
        zt::Defaults::standard().setValue(MOXRSA::kCertificatePathKey, QFileInfo(certificate).absoluteFilePath());
    if (!mountPoint.isEmpty()) {
        // Stored as an absolute path because another process may have a different working
        // directory: "../m" given in /home/u/w becomes /home/u/m.
        const QString absolute = QDir::cleanPath(QFileInfo(mountPoint).absoluteFilePath());
        QDir().mkpath(absolute);
        zt::Defaults::shared().setValue(kMountPathKey, absolute);
    }

    // The server, then the sign-in, which writes the session record.
    ZTGlobeInformation& globe = ZTGlobeInformation::defaultGlobeInformation();
    ZTGlobeServer record;
    record.setAddress(server);
    record.setAuthPort(port);
    record.setUseHttps(https);
    globe.setServer(record);
    zt::Error error;
    if (!globe.update(&error)) {
        say(QStringLiteral("session record not written: %1").arg(error.toString()));
        return 1;
    }
    bool signedIn = false;
    ZTNetworking::sharedNetworking().loginWithAccountName(
        account, password, {}, {}, [&](const zt::Error& e, const std::optional<QVariantMap>&) {
            signedIn = e.isNull();
            error = e;
        });
    password.fill(QLatin1Char(' '));
    if (!signedIn || !globe.isLogin()) {
        say(QStringLiteral("sign-in of %1 failed: %2").arg(account, error.toString()));
        return 1;
    }
    say(QStringLiteral("signed in as %1").arg(account));

    // The drive service serves the client app of its session: the owner of this name.
    if (!zt::workspace::claimClientAppName(&error)) {
        say(QStringLiteral("client app name not claimed: %1").arg(error.toString()));
        return 1;
    }

    // Opened before the handlers are installed, since they write to it at once. O_NONBLOCK lets
    // the draining loop below end when the pipe is empty, and O_CLOEXEC keeps both ends out of the
    // drive service.
    if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // From here on a signal no longer ends the process but waits in the pipe. One that arrives
    // while the service is starting is handled as soon as app.exec() runs.
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    QProcess service;
    service.setProcessChannelMode(QProcess::ForwardedChannels);
    service.setProgram(tarnhold);
    service.setArguments({QString::number(QCoreApplication::applicationPid())});
    int exitCode = 0;
    QObject::connect(&service, &QProcess::finished, &app, [&](int code, QProcess::ExitStatus status) {
        // An exit status of 3 makes run() return 3; an end by a signal has no exit status and
        // counts as 1.
        exitCode = status == QProcess::NormalExit ? code : 1;
        say(QStringLiteral("drive service ended (%1)").arg(status == QProcess::NormalExit
                                                             ? QStringLiteral("exit status %1").arg(code)
                                                             : QStringLiteral("crashed")));
        app.exit(exitCode);
    });

    bool stopping = false;
    QTimer escalate;
    escalate.setSingleShot(true);
    // Reached when the service is still running 60 s after the stop request. It then has another
    // 10 s before kill, about 70 s in total.
    QObject::connect(&escalate, &QTimer::timeout, &app, [&] {
        say(QStringLiteral("drive service still running; terminating it"));
        service.terminate();
        QTimer::singleShot(10000, &service, [&] { service.kill(); });
    });
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char bytes[16];
        // Empties the pipe, or the notifier would fire again for the bytes left over.
        while (::read(gSignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        // Further signals change nothing: the notification is not repeated and the running timer
        // is not restarted.
        if (stopping) return;
        stopping = true;
        say(QStringLiteral("stopping the drive service"));
        zt::Error e;
        if (!zt::notify::DistributedCenter::defaultCenter().post(kStopNotification, &e)) {
            say(QStringLiteral("stop notification not sent (%1)").arg(e.toString()));
            // Without the notification the service would not learn of the stop, so it is
            // terminated at once. The timer below still starts, and kill remains the last resort.
            service.terminate();
        }
        escalate.start(kStopWaitMs);
    });

    service.start();
    // A process that cannot be started does not emit finished, so without this check app.exec()
    // would wait for an end that is not reported.
    if (!service.waitForStarted()) {
        say(QStringLiteral("drive service not started: %1").arg(service.errorString()));
        return 1;
    }
    say(QStringLiteral("drive service started (pid %1)").arg(service.processId()));
    return app.exec();
}
