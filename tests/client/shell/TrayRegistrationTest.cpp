// Under a real X server (Xvfb) the tray icon registers with the session's
// StatusNotifierWatcher; a stand-in watcher on a private bus records it.
#include "tests/client/shell/WatcherStandIn.h"
#include "tests/support/TestSupport.h"

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <csignal>
#include <sys/prctl.h>


// Starts things in the order they depend on each other: the bus, the watcher on it, the X server,
// then the client, which has to find the watcher and the display when it creates its icon.
TEST(TrayRegistration, TheTrayIconRegistersWithTheWatcher) {
    if (!QFileInfo("/usr/bin/Xvfb").isExecutable()) GTEST_SKIP() << "no Xvfb";
    QTemporaryDir tmp;
    const QString home = tmp.filePath("home");
    for (const char* d : {"config", "data", "cache", "run"}) QDir().mkpath(home + "/" + d);
    QFile::setPermissions(home + "/run", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    // On a bus of its own the test can claim the watcher's name even where a desktop session
    // already has one.
    QProcess bus;
    bus.start("/usr/bin/dbus-daemon", {"--session", "--nofork", "--print-address=1"});
    ASSERT_TRUE(bus.waitForStarted());
    ASSERT_TRUE(zt::test::waitFor([&] { return bus.canReadLine(); }, 20000));
    const QString address = QString::fromUtf8(bus.readLine()).trimmed();
    QDBusConnection conn = QDBusConnection::connectToBus(address, "tray-watcher");
    ASSERT_TRUE(conn.isConnected());
    WatcherStandIn watcher;
    // The object is registered before the service name, so whoever sees the name can already call
    // the object.
    ASSERT_TRUE(conn.registerObject("/StatusNotifierWatcher", &watcher,
                                    QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAllProperties));
    ASSERT_TRUE(conn.registerService("org.kde.StatusNotifierWatcher"));

    QProcess xvfb;
    xvfb.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    // With -displayfd the X server picks a free display itself and writes its number to the given
    // descriptor, here standard output, once it is ready. "99" becomes ":99" below.
    xvfb.start("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    ASSERT_TRUE(xvfb.waitForStarted());
    ASSERT_TRUE(zt::test::waitFor([&] { return xvfb.canReadLine(); }, 30000));
    const QString display = ":" + QString::fromUtf8(xvfb.readLine()).trimmed();

    QProcess client;
    // The private folders go to the client's environment alone; this process keeps its own.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.insert("XDG_RUNTIME_DIR", home + "/run");
    env.insert("DBUS_SESSION_BUS_ADDRESS", address);
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    // Keeps the developer's desktop theme setting from reaching the client.
    env.remove("QT_QPA_PLATFORMTHEME");
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    client.start(qEnvironmentVariable("ZT_BUILD_DIR") + "/bin/Zentrove", {});
    ASSERT_TRUE(client.waitForStarted());
    // EXPECT and not ASSERT, so that a missing registration still leads to the orderly stop below.
    EXPECT_TRUE(zt::test::waitFor([&] { return !watcher.registered.isEmpty(); }, 60000)) << "no tray registration";
    ::kill(client.processId(), SIGTERM);
    EXPECT_TRUE(client.waitForFinished(60000));
    // A client that ignored SIGTERM is killed first, while its display and bus are still there.
    for (QProcess* p : {&client, &xvfb, &bus})
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished();
        }
}

