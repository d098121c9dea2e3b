/*
 * Keeps two per-user booleans in a property list, stored as a dictionary of users under each flag
 * key. Queries go through flag, which reads the file again, and changes go through modify, which
 * locks, reads, applies a callback and writes. No flag values are cached in the object; its only
 * member is the path.
 */
#include "foundation/ZTClearCacheInformation.h"

#include "foundation/NSFileManager+Create.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/PropertyList.h"
#include "platform/core/FileLock.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <functional>

namespace {

// The whole file as a dictionary; empty for an empty or unreadable file.
QVariantMap readAll(const QString& path) {
    zt::Error error;
    const std::optional<QVariant> root = zt::plist::readFile(path, &error);
    if (!root || root->typeId() != QMetaType::QVariantMap) {
        // A newly created file is empty and counts as having no flags, so only a file with content
        // is worth a log line.
        if (QFileInfo(path).size() > 0) {
            zt::log::line(QStringLiteral("clear-cache flags: %1 holds no dictionary, read as empty %2")
                              .arg(path, error.localizedDescription()));
        }
        return {};
    }
    return root->toMap();
}

bool modify(const QString& path, const std::function<void(QVariantMap&)>& change) {
    // The flags file is replaced by rename, so the lock is on a file beside it.
    const zt::FileLock lock(path + QStringLiteral(".lock"), zt::FileLock::Target::LockFile);
    if (!lock.isLocked())
        zt::log::line(QStringLiteral("clear-cache flags: cannot lock %1: %2").arg(path, lock.error().toString()));
    // Must come after taking the lock: a dictionary read earlier could miss another process's
    // change and then overwrite it.
    QVariantMap dic = readAll(path);
    change(dic);
    zt::Error error;
    if (!zt::plist::writeFile(path, dic, zt::plist::Format::Xml, &error)) {
        zt::log::line(QStringLiteral("clear-cache flags: ") + error.toString());
        return false;
    }
    return true;
}

}  // namespace

const QString ZTClearCacheInformation::kSettingWindowFlagKey = QStringLiteral("ClearCacheSettingWindowFlag");
const QString ZTClearCacheInformation::kShowAlertFlagKey = QStringLiteral("ClearCacheShowAlertFlag");

ZTClearCacheInformation& ZTClearCacheInformation::defaultClearCacheInformation() {
    // The path is looked up on the first call only; C++ makes this initialization thread-safe.
    static ZTClearCacheInformation instance(ZTPathIndicator::pathForclearCachePlist());
    return instance;
}

ZTClearCacheInformation::ZTClearCacheInformation(const QString& path) : path_(path) {
    zt::FileManagerCreate::createFileIfNotExist(path_);
}

bool ZTClearCacheInformation::initialClearCacheSettingWindowFlagAndClearCacheShowAlertFlag(
    bool flag, const QString& userID) {
    return modify(path_, [&](QVariantMap& dic) {
        for (const QString& key : {kSettingWindowFlagKey, kShowAlertFlagKey}) {
            QVariantMap users = dic.value(key).toMap();
            // The keys are handled separately. If a user has only the alert flag, set to true, a
            // call with false adds the window flag as false and leaves the alert flag true.
            if (users.contains(userID)) continue;
            users.insert(userID, flag);
            // toMap() gave a copy, so the changed user map has to be put back under its key.
            dic.insert(key, users);
        }
    });
}

bool ZTClearCacheInformation::clearCacheSettingWindowFlag(const QString& userID) const {
    return flag(kSettingWindowFlagKey, userID);
}

bool ZTClearCacheInformation::clearCacheAlertFlag(const QString& userID) const {
    return flag(kShowAlertFlagKey, userID);
}

bool ZTClearCacheInformation::updateClearCacheSettingWindowFlag(bool flag, const QString& userID) {
    return setFlag(kSettingWindowFlagKey, flag, userID);
}

bool ZTClearCacheInformation::updateClearCacheShowFlag(bool flag, const QString& userID) {
    return setFlag(kShowAlertFlagKey, flag, userID);
}

bool ZTClearCacheInformation::flag(const QString& key, const QString& userID) const {
    // A missing key or user yields an invalid QVariant, which turns into an empty map and finally
    // false. No lock is needed because writers replace the file by rename.
    return readAll(path_).value(key).toMap().value(userID).toBool();
}

// Overwrites an existing entry, unlike the initial setter; other users' entries under the key are
// kept.
bool ZTClearCacheInformation::setFlag(const QString& key, bool flag, const QString& userID) {
    return modify(path_, [&](QVariantMap& dic) {
        QVariantMap users = dic.value(key).toMap();
        users.insert(userID, flag);
        dic.insert(key, users);
    });
}
