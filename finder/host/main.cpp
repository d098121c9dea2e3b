// ztfinder-host: the file-manager extension in a command-line host, for one
// request against the running drive service.
//
//   ztfinder-host badge PATH                 prints the item's badge
//   ztfinder-host menu [--background] PATH...   prints the menu's item titles
//   ztfinder-host run [--background] PATH... ITEM   runs the menu item titled ITEM
//
// The selection is the given paths in order; --background asks for a folder
// window's background menu (the folder is the selection). The answer to a
// request is complete when the drive service has answered a connection check
// sent after it: it handles one connection's messages in order.
//
// Exit status: 0 done; 1 no badge, no menu or no such item; 2 no connection
// to the drive service; 3 the extension is switched off; 64 bad usage.
#include "finder/FinderSync.h"
#include "platform/findersync/FinderSyncControl.h"
#include "platform/findersync/LocalFinderSyncHost.h"
#include "platform/bundle/Bundle.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileInfo>
#include <atomic>
#include <cstdio>

using zt::findersync::LocalFinderSyncHost;
using zt::findersync::MenuKind;

namespace {

constexpr int kUsage = 64;

void say(const QString& text) { std::fprintf(stdout, "%s\n", text.toUtf8().constData()); }
void complain(const QString& text) { std::fprintf(stderr, "ztfinder-host: %s\n", text.toUtf8().constData()); }

int usage() {
    complain(QStringLiteral("usage: ztfinder-host badge PATH | menu [--background] PATH... | "
                            "run [--background] PATH... ITEM"));
    return kUsage;
}

QString absolute(const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); }

// Every request written before it has been handled once this returns true.
bool settle(FinderSync& extension) { return extension.sendMessageQueryTheFileMenu(QStringLiteral("check")).has_value(); }

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage();
    const QString command = args.takeFirst();
    bool background = false;
    if (!args.isEmpty() && args.first() == QLatin1String("--background")) {
        background = true;
        args.removeFirst();
    }
    QString itemTitle;
    if (command == QLatin1String("run")) {
        if (args.size() < 2) return usage();
        itemTitle = args.takeLast();
    } else if (command == QLatin1String("badge")) {
        if (args.size() != 1 || background) return usage();
    } else if (command != QLatin1String("menu") || args.isEmpty()) {
        return usage();
    }
    QStringList paths;
    for (const QString& a : args) paths << absolute(a);

    if (!zt::findersync::FinderSyncControl().isEnabled()) {
        complain(QStringLiteral("the extension is switched off (is the drive service running?)"));
        return 3;
    }
    LocalFinderSyncHost host;
    std::atomic<bool> badgeCame{false};
    host.setBadgeObserver([&](const QString& path, const QString&) {
        if (path == paths.first()) badgeCame = true;
    });
    FinderSync::Options options;
    options.connectAttempts = 2;  // a drive service that accepts but never answers does not hold us
    options.queryTimeout = std::chrono::seconds(5);
    FinderSync extension(host, options);
    host.setExtension(&extension);
    if (!extension.connected()) {
        complain(QStringLiteral("no connection to the drive service"));
        return 2;
    }

    if (command == QLatin1String("badge")) {
        if (!host.showItem(paths.first()) || !settle(extension) || !badgeCame) {
            complain(QStringLiteral("no badge for %1").arg(paths.first()));
            return 1;
        }
        const QString badge = host.badgeOf(paths.first());
        say(badge.isEmpty() ? QStringLiteral("(none shown)") : badge);
        return 0;
    }

    host.setSelection(paths);
    const MenuKind kind = background ? MenuKind::ContextualMenuForContainer : MenuKind::ContextualMenuForItems;
    if (command == QLatin1String("menu")) {
        const auto menu = host.menu(kind);
        if (!menu) {
            complain(QStringLiteral("no menu"));
            return 1;
        }
        for (const auto& item : menu->items) say(item.title);
        return 0;
    }

    // run: the title as shown, or its untranslated key.
    const auto menu = host.menu(kind);
    std::function<void()> action;
    if (menu)
        for (const auto& item : menu->items)
            if (item.title == itemTitle || item.title == zt::bundle::localizedString(itemTitle)) action = item.action;
    if (!action) {
        complain(QStringLiteral("no menu item \"%1\"").arg(itemTitle));
        return 1;
    }
    action();
    // A notification is on the bus once a call made after it was answered.
    QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
    if (!settle(extension)) {
        complain(QStringLiteral("the drive service did not confirm the command"));
        return 2;
    }
    return 0;
}
