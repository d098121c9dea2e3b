/*
 * Plays the file manager in memory: one side sets folders, selection and the extension, the other
 * registers and sets badges. showItem() passes an item in a monitored folder to the extension,
 * which may answer through setBadgeIdentifier(), and that call stores the badge and tells the
 * observer. All state sits behind one non-recursive mutex, so the extension, menu actions and the
 * observer are called only after it is released and may call back into the host.
 */
#include "platform/findersync/LocalFinderSyncHost.h"

#include "platform/log/Log.h"

#include <QDir>
#include <algorithm>

namespace zt::findersync {

void LocalFinderSyncHost::setExtension(FinderSyncExtension* extension) {
    std::lock_guard lock(mutex_);
    extension_ = extension;
}

void LocalFinderSyncHost::setDirectoryPaths(const QStringList& absolutePaths) {
    QStringList cleaned;
    // Relative paths are dropped silently. Duplicates are removed after cleaning, so "/a/" and
    // "/a" count as one folder.
    for (const QString& p : absolutePaths)
        if (QDir::isAbsolutePath(p)) cleaned.append(QDir::cleanPath(p));
    cleaned.removeDuplicates();
    std::lock_guard lock(mutex_);
    directories_ = cleaned;
}

QStringList LocalFinderSyncHost::directoryPaths() const {
    std::lock_guard lock(mutex_);
    return directories_;
}

void LocalFinderSyncHost::setBadgeImage(const QString& imageName, const QString& label, const QString& identifier) {
    std::lock_guard lock(mutex_);
    // An identifier appears at most once: registering it again replaces the entry in place and
    // keeps its position.
    for (BadgeRegistration& r : registrations_) {
        if (r.identifier == identifier) {
            r = {identifier, imageName, label};
            return;
        }
    }
    registrations_.append({identifier, imageName, label});
}

bool LocalFinderSyncHost::setBadgeIdentifier(const QString& identifier, const QString& absolutePath) {
    // badgeOf() cleans its argument the same way, so different spellings of a path reach the same
    // entry.
    const QString path = QDir::cleanPath(absolutePath);
    BadgeObserver observer;
    {
        std::lock_guard lock(mutex_);
        if (!identifier.isEmpty()) {
            const bool known = std::any_of(registrations_.cbegin(), registrations_.cend(),
                                           [&](const BadgeRegistration& r) { return r.identifier == identifier; });
            if (!known) {
                log::line(QStringLiteral("findersync: unregistered badge \"%1\" for %2").arg(identifier, path));
                return false;
            }
            badges_.insert(path, identifier);
        } else {
            badges_.remove(path);
        }
        // Copied under the lock and called after it, since an observer that calls badgeOf() would
        // otherwise deadlock.
        observer = observer_;
    }
    if (observer) observer(path, identifier);
    return true;
}

QStringList LocalFinderSyncHost::selectedItemPaths() const {
    std::lock_guard lock(mutex_);
    return selection_;
}

void LocalFinderSyncHost::setSelection(const QStringList& absolutePaths) {
    std::lock_guard lock(mutex_);
    selection_ = absolutePaths;
}

bool LocalFinderSyncHost::showItem(const QString& absolutePath) {
    // Only the pointer is copied under the lock. The extension must therefore outlive this call,
    // even if setExtension() replaces it meanwhile.
    FinderSyncExtension* extension = nullptr;
    bool monitored = false;
    {
        std::lock_guard lock(mutex_);
        extension = extension_;
        for (const QString& folder : directories_)
            if (isInsideFolder(absolutePath, folder)) monitored = true;
    }
    if (!extension || !monitored) return false;
    extension->requestBadgeIdentifierForPath(QDir::cleanPath(absolutePath));
    return true;
}

std::optional<Menu> LocalFinderSyncHost::menu(MenuKind kind) {
    FinderSyncExtension* extension = nullptr;
    {
        std::lock_guard lock(mutex_);
        extension = extension_;
    }
    if (!extension) return std::nullopt;
    return extension->menuForMenuKind(kind);
}

// Asks the extension for a fresh menu and runs the first item whose title matches, on the calling
// thread. A matching item without an action still answers true.
bool LocalFinderSyncHost::chooseMenuItem(MenuKind kind, const QString& title) {
    const std::optional<Menu> m = menu(kind);
    if (!m) return false;
    for (const MenuItem& item : m->items) {
        if (item.title != title) continue;
        if (item.action) item.action();
        return true;
    }
    return false;
}

QList<BadgeRegistration> LocalFinderSyncHost::badgeRegistrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

QString LocalFinderSyncHost::badgeOf(const QString& absolutePath) const {
    std::lock_guard lock(mutex_);
    // value() gives an empty string for a path with no entry, which is how "no badge" is reported.
    return badges_.value(QDir::cleanPath(absolutePath));
}

void LocalFinderSyncHost::setBadgeObserver(BadgeObserver observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

}  // namespace zt::findersync
