#pragma once
// The file-manager extension's view of its host, and the host's view of the
// extension. The host (the file manager side) shows folders; the extension
// says which folders it watches, registers its badges, puts badges on items
// and answers context menus for the current selection.
//
//  - FinderSyncController: what the extension calls on the host. Badges and
//    directories may be set from any thread.
//  - FinderSyncExtension: what the host calls on the extension: a badge
//    request for each item it shows inside a monitored folder, and the menu
//    of a kind when the user opens one.
//
// Paths are absolute local paths; an item is inside a monitored folder when it
// is that folder or lies below it (whole path components).

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace zt::findersync {

enum class MenuKind {
    ContextualMenuForItems = 0,      // the selected items
    ContextualMenuForContainer = 1,  // a folder window's background
    ContextualMenuForSidebar = 2,
    ToolbarItemMenu = 3,
};

struct MenuItem {
    QString title;
    QString imageName;             // a resource image name; may be empty
    std::function<void()> action;  // run on the thread that chose the item
};

struct Menu {
    QString title;
    QList<MenuItem> items;
};

struct BadgeRegistration {
    QString identifier;
    QString imageName;
    QString label;
};

class FinderSyncController {
public:
    virtual ~FinderSyncController() = default;

    // The folders whose items the extension is consulted for (replaces the set).
    virtual void setDirectoryPaths(const QStringList& absolutePaths) = 0;
    virtual QStringList directoryPaths() const = 0;

    // Registers (or re-registers) a badge the extension may set later.
    virtual void setBadgeImage(const QString& imageName, const QString& label, const QString& identifier) = 0;

    // Shows the registered badge on the item; the empty identifier removes the
    // item's badge. false (and nothing changes) for an unregistered identifier.
    virtual bool setBadgeIdentifier(const QString& identifier, const QString& absolutePath) = 0;

    // The items selected in the file manager now, in its order.
    virtual QStringList selectedItemPaths() const = 0;
};

class FinderSyncExtension {
public:
    virtual ~FinderSyncExtension() = default;

    // The host shows this item; the extension may answer with
    // setBadgeIdentifier, now or later, from any thread.
    virtual void requestBadgeIdentifierForPath(const QString& absolutePath) = 0;

    // The menu of that kind for the current selection; none for no menu.
    virtual std::optional<Menu> menuForMenuKind(MenuKind kind) = 0;
};

// True when path is folder or lies below it.
bool isInsideFolder(const QString& absolutePath, const QString& folder);

}  // namespace zt::findersync
