/*
 * Checks the folder matching, the local host that stands in for the file manager, and the switch
 * that enables or stops the extension process. In the host tests an extension registers its folder
 * and badges on construction, the host asks it about shown items and menus, and its answers come
 * back through the host's setters. An extension must be attached with setExtension() before the
 * host can offer a menu. The control tests use real child processes and a flag file in a temporary
 * folder.
 */
#include "platform/findersync/FinderSyncControl.h"
#include "platform/findersync/LocalFinderSyncHost.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <atomic>
#include <csignal>
#include <thread>

using namespace zt;
using namespace zt::findersync;

namespace {

// A small extension: watches one folder, answers badges from a worker thread
// (as a socket reader would), and offers an item menu built from the
// selection.
class SampleExtension : public FinderSyncExtension {
public:
    // Uses the host at once, before setExtension() is called, so registering must work without an
    // attached extension. The host is only referenced and has to outlive this object.
    explicit SampleExtension(FinderSyncController& host) : host_(host) {
        host_.setDirectoryPaths({QStringLiteral("/mnt/zt")});
        host_.setBadgeImage(QStringLiteral("cloud"), QStringLiteral("cloud"), QStringLiteral("cloud"));
        host_.setBadgeImage(QStringLiteral("local"), QStringLiteral("synchronized"), QStringLiteral("local"));
    }
    // Joins the worker before returning, so the badge is already set when showItem() returns to
    // the test. The host must accept setBadgeIdentifier() from another thread while this request
    // is still running; holding a lock that both need would hang here.
    void requestBadgeIdentifierForPath(const QString& path) override {
        ++requests;
        std::thread([this, path] { host_.setBadgeIdentifier(QStringLiteral("cloud"), path); }).join();
    }
    // Offers a menu for exactly one selected item. The action keeps its own copy of the selection,
    // so it acts on what was selected when the menu was built.
    std::optional<Menu> menuForMenuKind(MenuKind kind) override {
        if (kind != MenuKind::ContextualMenuForItems) return std::nullopt;
        const QStringList selected = host_.selectedItemPaths();
        if (selected.size() != 1) return std::nullopt;
        Menu menu;
        menu.items.append({QStringLiteral("预览"), QStringLiteral("StatuBarIcon"), [this, selected] { chosen = selected; }});
        return menu;
    }
    std::atomic<int> requests{0};
    QStringList chosen;

private:
    FinderSyncController& host_;
};

}  // namespace

TEST(InsideFolder, WholeComponentsOnly) {
    // A folder counts as inside itself, and a trailing slash makes no difference.
    EXPECT_TRUE(isInsideFolder(QStringLiteral("/mnt/zt"), QStringLiteral("/mnt/zt/")));
    EXPECT_TRUE(isInsideFolder(QStringLiteral("/mnt/zt/a/b"), QStringLiteral("/mnt/zt")));
    // "/mnt/zt2/a" starts with the text "/mnt/zt" but not with that whole component, so a plain
    // prefix test would be wrong.
    EXPECT_FALSE(isInsideFolder(QStringLiteral("/mnt/zt2/a"), QStringLiteral("/mnt/zt")));
    // The ".." is resolved before comparing: the path really means "/mnt/other".
    EXPECT_FALSE(isInsideFolder(QStringLiteral("/mnt/zt/../other"), QStringLiteral("/mnt/zt")));
    // The root already ends in a slash, so it needs care where a separator is added to the folder
    // before comparing.
    EXPECT_TRUE(isInsideFolder(QStringLiteral("/x"), QStringLiteral("/")));
}

TEST(LocalHost, BadgesOnlyForMonitoredItemsAndRegisteredIdentifiers) {
    LocalFinderSyncHost host;
    SampleExtension extension(host);
    host.setExtension(&extension);
    // Stops the test on a wrong size, because the next line reads index 1.
    ASSERT_EQ(host.badgeRegistrations().size(), 2);
    EXPECT_EQ(host.badgeRegistrations()[1].label, QStringLiteral("synchronized"));

    QStringList changes;
    host.setBadgeObserver([&](const QString& path, const QString& id) { changes.append(path + QLatin1Char('=') + id); });

    EXPECT_TRUE(host.showItem(QStringLiteral("/mnt/zt/MyDocuments.localized/a.txt")));
    EXPECT_FALSE(host.showItem(QStringLiteral("/mnt/zt2/a.txt")));
    // Still one request: the item outside the monitored folder was turned down without asking the
    // extension.
    EXPECT_EQ(extension.requests, 1);
    EXPECT_EQ(host.badgeOf(QStringLiteral("/mnt/zt/MyDocuments.localized/a.txt")), QStringLiteral("cloud"));

    // An identifier that was not registered is refused. It leaves no badge and, as the list of
    // changes below shows, does not reach the observer.
    EXPECT_FALSE(host.setBadgeIdentifier(QStringLiteral("bogus"), QStringLiteral("/mnt/zt/a")));
    EXPECT_EQ(host.badgeOf(QStringLiteral("/mnt/zt/a")), QString());
    // A null identifier removes the badge, and the observer hears of it as a change like any
    // other.
    ASSERT_TRUE(host.setBadgeIdentifier(QString(), QStringLiteral("/mnt/zt/MyDocuments.localized/a.txt")));
    EXPECT_EQ(host.badgeOf(QStringLiteral("/mnt/zt/MyDocuments.localized/a.txt")), QString());
    EXPECT_EQ(changes, QStringList({QStringLiteral("/mnt/zt/MyDocuments.localized/a.txt=cloud"),
                                    QStringLiteral("/mnt/zt/MyDocuments.localized/a.txt=")}));
}

TEST(LocalHost, MenusFollowTheSelectionAndRunTheirActions) {
    LocalFinderSyncHost host;
    EXPECT_FALSE(host.menu(MenuKind::ContextualMenuForItems).has_value());  // no extension yet
    SampleExtension extension(host);
    host.setExtension(&extension);

    host.setSelection({QStringLiteral("/mnt/zt/a"), QStringLiteral("/mnt/zt/b")});
    // Two items are selected, and the extension offers its menu for one only.
    EXPECT_FALSE(host.menu(MenuKind::ContextualMenuForItems).has_value());
    host.setSelection({QStringLiteral("/mnt/zt/a")});
    EXPECT_FALSE(host.menu(MenuKind::ToolbarItemMenu).has_value());
    EXPECT_FALSE(host.chooseMenuItem(MenuKind::ContextualMenuForItems, QStringLiteral("missing")));
    // Choosing by title runs the matching action, which copies the captured selection into chosen.
    ASSERT_TRUE(host.chooseMenuItem(MenuKind::ContextualMenuForItems, QStringLiteral("预览")));
    EXPECT_EQ(extension.chosen, QStringList{QStringLiteral("/mnt/zt/a")});
}

class Control : public ::testing::Test {
protected:
    // A running stand-in for the extension: a copy of sleep with its name.
    QProcess* startNamed(const QString& name) {
        // The file name of the copy becomes the process name that the control looks for. A second
        // start under the same name reuses the file.
        const QString path = dir.filePath(name);
        if (!QFile::exists(path)) {
            EXPECT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), path));
            QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner);
        }
        auto* p = new QProcess;
        p->start(path, {QStringLiteral("60")});
        EXPECT_TRUE(p->waitForStarted());
        // The fixture owns the process; the returned pointer is borrowed and stays valid until the
        // fixture is destroyed.
        processes.emplace_back(p);
        return p;
    }
    // Also runs after a failed assertion, so no sleeping child is left behind. Waiting after the
    // kill lets each process end before its QProcess is destroyed.
    void TearDown() override {
        for (auto& p : processes) {
            p->kill();
            p->waitForFinished();
        }
    }
    // Declared before the processes, so it is destroyed after them and the folder goes away last.
    QTemporaryDir dir;
    std::vector<std::unique_ptr<QProcess>> processes;
};

TEST_F(Control, EnableDisableAndTerminate) {
    FinderSyncControl control(dir.filePath(QStringLiteral("data/Zentrove/ZTFinderSync.enabled")));
    EXPECT_FALSE(control.isEnabled());
    ASSERT_TRUE(control.enable());
    EXPECT_TRUE(control.isEnabled());
    ASSERT_TRUE(control.enable());  // twice is fine

    QProcess* extension = startNamed(QStringLiteral("ZTFinderSync"));
    // Shares the beginning of the name but must survive: the control has to match the whole
    // process name.
    QProcess* lookAlike = startNamed(QStringLiteral("ZTFinderSyncHelper"));
    ASSERT_TRUE(control.disable());
    EXPECT_FALSE(control.isEnabled());
    ASSERT_TRUE(extension->waitForFinished(20000));
    // Qt reports a process ended by a signal as a crash and gives the signal number as its exit
    // code. SIGTERM shows that the extension was asked to end, not killed outright.
    EXPECT_EQ(extension->exitStatus(), QProcess::CrashExit);
    EXPECT_EQ(extension->exitCode(), SIGTERM);
    EXPECT_EQ(lookAlike->state(), QProcess::Running);

    ASSERT_TRUE(control.disable());  // nothing left to do: still fine

    // Terminating alone leaves the flag as it is. (One test case, so that
    // parallel test runs never signal each other's stand-ins.)
    ASSERT_TRUE(control.enable());
    QProcess* first = startNamed(QStringLiteral("ZTFinderSync"));
    QProcess* second = startNamed(QStringLiteral("ZTFinderSync"));
    // The result is the number of processes told to end. Both are waited for before the second
    // call below, which must then find none.
    EXPECT_EQ(control.terminateRunning(), 2);
    EXPECT_TRUE(first->waitForFinished(20000));
    EXPECT_TRUE(second->waitForFinished(20000));
    EXPECT_TRUE(control.isEnabled());
    EXPECT_EQ(control.terminateRunning(), 0);
}

TEST(ControlFlag, LivesInTheSharedDataFolder) {
    QTemporaryDir data;
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    // The default path is worked out from the environment when asked, so the variable has to be
    // set first.
    qputenv("XDG_DATA_HOME", QFile::encodeName(data.path()));
    EXPECT_EQ(FinderSyncControl::defaultFlagPath(), data.path() + QStringLiteral("/Zentrove/ZTFinderSync.enabled"));
    qputenv("XDG_DATA_HOME", old);
}

TEST(ControlFlag, UnwritableFolderIsAnError) {
    // Nobody can create a folder directly under /proc, not even root, so enabling fails whatever
    // user runs the test.
    FinderSyncControl control(QStringLiteral("/proc/zentrove-no/ZTFinderSync.enabled"));
    Error error;
    EXPECT_FALSE(control.enable(&error));
    EXPECT_TRUE(static_cast<bool>(error));
    EXPECT_FALSE(control.isEnabled());
}
