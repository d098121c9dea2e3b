#pragma once
// Per-user clear-cache flags in "clearCache.plist" (XML property list):
//   "ClearCacheSettingWindowFlag": user id -> boolean, clear the cache folders
//       when the drive service quits;
//   "ClearCacheShowAlertFlag": user id -> boolean, the quit reminder is no
//       longer shown to this user.
// A missing entry reads as NO. Every query reads the file anew. Both apps
// change the file: each change is a read of the whole file and an atomic
// replacement, done while holding flock(2) on "<file>.lock" beside it, so
// changes from two processes (or threads) are never lost.

#include <QString>

class ZTClearCacheInformation {
public:
    static const QString kSettingWindowFlagKey;  // "ClearCacheSettingWindowFlag"
    static const QString kShowAlertFlagKey;      // "ClearCacheShowAlertFlag"

    // The instance on ZTPathIndicator::pathForclearCachePlist(), made once.
    static ZTClearCacheInformation& defaultClearCacheInformation();

    // Creates an empty file (and its folders) when none exists.
    explicit ZTClearCacheInformation(const QString& path);

    // For each of the two keys, sets the user's entry to flag unless the user
    // has one already; writes the file back. False when it could not be written.
    bool initialClearCacheSettingWindowFlagAndClearCacheShowAlertFlag(bool flag, const QString& userID);

    bool clearCacheSettingWindowFlag(const QString& userID) const;
    bool clearCacheAlertFlag(const QString& userID) const;

    // Set the user's entry (creating the key's dictionary when missing).
    // False when the file could not be written.
    bool updateClearCacheSettingWindowFlag(bool flag, const QString& userID);
    bool updateClearCacheShowFlag(bool flag, const QString& userID);

    QString path() const { return path_; }

private:
    bool flag(const QString& key, const QString& userID) const;
    bool setFlag(const QString& key, bool flag, const QString& userID);

    const QString path_;
};
