// docserver: the fake document server as a program, for the demo.
//   docserver [--demo] [--port N] [--password-key PEM | --new-password-key DIR]
// Serves on 127.0.0.1 until SIGINT or SIGTERM. The password key is the RSA
// private key whose certificate the clients encrypt sign-in passwords with;
// --new-password-key makes a fresh pair as DIR/password.der and
// DIR/password.key (the demo's).
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"
#include "tools/docserver/app/DemoTree.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <csignal>
#include <cstdio>
#include <pthread.h>

using zt::docserver::DocServer;
using zt::docserver::DocState;

namespace {

int usage() {
    std::fprintf(stderr, "usage: docserver [--demo] [--port N] [--password-key PEM | --new-password-key DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    bool demo = false;
    QString passwordKeyPath;
    DocServer::Options options;
    for (int i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--demo")) {
            demo = true;
        } else if (args[i] == QLatin1String("--port") && i + 1 < args.size()) {
            bool ok = false;
            options.port = args[++i].toInt(&ok);
            if (!ok || options.port < 0 || options.port > 65535) return usage();
        } else if (args[i] == QLatin1String("--password-key") && i + 1 < args.size()) {
            passwordKeyPath = args[++i];
        } else if (args[i] == QLatin1String("--new-password-key") && i + 1 < args.size()) {
            const zt::docserver::PasswordKey made = zt::docserver::PasswordKey::create(args[++i], 2048);
            if (!made.ok()) {
                std::fprintf(stderr, "docserver: %s\n", qPrintable(made.error));
                return 1;
            }
            passwordKeyPath = made.keyPath;
        } else {
            return usage();
        }
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    DocServer server;
    if (demo)
        server.withState([](DocState& s) {
            s.seedDemo();
            zt::docserver::seedDemoTree(s);
        });
    if (!passwordKeyPath.isEmpty()) {
        QFile keyFile(passwordKeyPath);
        bool keyOk = keyFile.open(QIODevice::ReadOnly);
        const QByteArray pem = keyOk ? keyFile.readAll() : QByteArray();
        server.withState([&](DocState& s) { keyOk = keyOk && s.setPasswordKey(pem); });
        if (!keyOk) {
            std::fprintf(stderr, "docserver: %s is no RSA private key in PEM form\n", qPrintable(passwordKeyPath));
            return 1;
        }
    }
    if (!server.start(options)) {
        std::fprintf(stderr, "%s\n", qPrintable(server.lastError()));
        return 1;
    }
    std::printf("docserver: serving on %s%s\n", qPrintable(server.baseUrl()),
                demo ? " with the demo users alice and bob" : "");
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    server.stop();
    std::printf("docserver: stopped\n");
    return 0;
}
