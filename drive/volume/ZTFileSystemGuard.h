#pragma once
// Name rules: which new names the volume refuses (forbidden) and which stay
// local-only items that are never uploaded (no-sync). The rules come from the
// bundle resource "ZTFileSystemGuard.plist", read once:
//   { "forbidden": [rule...], "noSync": [rule...] }
//   rule: { "label": text (missing or empty: ignored),
//           "type": 0 prefix, 1 suffix, 2 contains, 3 equals (missing: 0) }
// Callers pass the last component of a new path.

#include "drive/volume/ZTFileSystemPredicate.h"

#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <memory>
#include <optional>

class ZTFileSystemGuard {
public:
    enum NameType { Ordinary = 0, Forbidden = 1, NoSync = 2 };

    // The process-wide guard from the bundle's "ZTFileSystemGuard.plist", made
    // once; null when the bundle has no such file.
    static ZTFileSystemGuard* defaultGuard();
    // defaultGuard()'s answer for name; Ordinary when there is no guard.
    static int nameType(const QString& name);

    // A guard from the file at path; null unless a regular file is there.
    static std::unique_ptr<ZTFileSystemGuard> initWithPath(const QString& path);

    // Reads the file: a missing or malformed list is empty.
    void perser();
    static QList<ZTFileSystemPredicate> predicatesWithArray(const QVariantList& array);
    static std::optional<ZTFileSystemPredicate> predicateWithDic(const QVariantMap& dic);

    // Forbidden when any forbidden rule matches, else NoSync when any no-sync
    // rule matches, else Ordinary.
    int analyseNameType(const QString& name) const;

    const QList<ZTFileSystemPredicate>& noSyncLabels() const { return arrNoSyncPredicates_; }
    const QList<ZTFileSystemPredicate>& forbiddenLabels() const { return arrForbiddenPredicates_; }
    const QString& path() const { return path_; }

private:
    explicit ZTFileSystemGuard(QString path) : path_(std::move(path)) {}

    QList<ZTFileSystemPredicate> arrNoSyncPredicates_;
    QList<ZTFileSystemPredicate> arrForbiddenPredicates_;
    QString path_;
};
