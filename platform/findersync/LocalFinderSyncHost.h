#pragma once
// An in-process host for the extension interface: it plays the file manager
// for tests and tools. It keeps the monitored folders, the badge
// registrations and the badge of every item, lets the caller set the
// selection, show items (which asks the extension for badges) and open and
// choose menu items. Thread-safe.

#include "platform/findersync/FinderSyncController.h"

#include <QHash>
#include <mutex>

namespace zt::findersync {

class LocalFinderSyncHost : public FinderSyncController {
public:
    using BadgeObserver = std::function<void(const QString& path, const QString& identifier)>;

    // The extension the host consults; not owned, may be null.
    void setExtension(FinderSyncExtension* extension);

    // FinderSyncController.
    void setDirectoryPaths(const QStringList& absolutePaths) override;
    QStringList directoryPaths() const override;
    void setBadgeImage(const QString& imageName, const QString& label, const QString& identifier) override;
    bool setBadgeIdentifier(const QString& identifier, const QString& absolutePath) override;
    QStringList selectedItemPaths() const override;

    // File-manager side.
    void setSelection(const QStringList& absolutePaths);
    // Shows an item: asks the extension for its badge when the item is inside
    // a monitored folder. Returns whether it asked.
    bool showItem(const QString& absolutePath);
    std::optional<Menu> menu(MenuKind kind);
    // Opens the menu and runs the item of that title; false when there is none.
    bool chooseMenuItem(MenuKind kind, const QString& title);

    QList<BadgeRegistration> badgeRegistrations() const;
    // The item's badge identifier; empty when it has none.
    QString badgeOf(const QString& absolutePath) const;
    // Called after every badge change, on the thread that made it.
    void setBadgeObserver(BadgeObserver observer);

private:
    // Guards every member below; never held while the extension is called.
    mutable std::mutex mutex_;
    FinderSyncExtension* extension_ = nullptr;
    QStringList directories_;
    QList<BadgeRegistration> registrations_;
    QHash<QString, QString> badges_;
    QStringList selection_;
    BadgeObserver observer_;
};

}  // namespace zt::findersync
