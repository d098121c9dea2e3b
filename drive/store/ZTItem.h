#pragma once
// A node of the item tree (entity ZTItem; also the class of every
// server-backed item). Typed accessors read and write through the object's
// context; the in-memory values (ifDownload, downloadDic, ...) live on this
// instance only and are never saved.

#include "drive/store/ZTItemTypes.h"
#include "platform/objectstore/Context.h"
#include "platform/objectstore/ManagedObject.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>

namespace zt {

class ZTItem;
class ZTFileCache;
class ZTFileUpload;
using ZTItemPtr = std::shared_ptr<ZTItem>;

class ZTItem : public objectstore::ManagedObject {
public:
    // ---- stored attributes
    virtual QString name() const { return text(QStringLiteral("name")).value_or(QString()); }
    void setName(const QString& v) { setValue(QStringLiteral("name"), nilIfNull(v)); }
    QString flag() const { return textOrNull(QStringLiteral("flag")); }
    void setFlag(const QString& v) { setValue(QStringLiteral("flag"), nilIfNull(v)); }
    QString identifier() const { return textOrNull(QStringLiteral("identifier")); }
    void setIdentifier(const QString& v) { setValue(QStringLiteral("identifier"), nilIfNull(v)); }
    QString rev() const { return textOrNull(QStringLiteral("rev")); }
    void setRev(const QString& v) { setValue(QStringLiteral("rev"), nilIfNull(v)); }
    QString otag() const { return textOrNull(QStringLiteral("otag")); }
    void setOtag(const QString& v) { setValue(QStringLiteral("otag"), nilIfNull(v)); }
    QString docname() const { return textOrNull(QStringLiteral("docname")); }
    void setDocname(const QString& v) { setValue(QStringLiteral("docname"), nilIfNull(v)); }
    qint64 attrbute() const { return integerOrZero(QStringLiteral("attrbute")); }
    void setAttrbute(qint64 v) { setValue(QStringLiteral("attrbute"), v); }
    qint64 size() const { return integerOrZero(QStringLiteral("size")); }
    void setSize(qint64 v) { setValue(QStringLiteral("size"), v); }
    bool isDir() const { return booleanOrNo(QStringLiteral("isDir")); }
    void setIsDir(bool v) { setValue(QStringLiteral("isDir"), v); }
    bool temp() const { return booleanOrNo(QStringLiteral("temp")); }
    void setTemp(bool v) { setValue(QStringLiteral("temp"), v); }
    bool selected() const { return booleanOrNo(QStringLiteral("selected")); }
    void setSelected(bool v) { setValue(QStringLiteral("selected"), v); }
    qint64 syncState() const { return integerOrZero(QStringLiteral("syncState")); }
    void setSyncState(qint64 v) { setValue(QStringLiteral("syncState"), v); }
    bool hasConflict() const { return booleanOrNo(QStringLiteral("hasConflict")); }
    void setHasConflict(bool v) { setValue(QStringLiteral("hasConflict"), v); }
    qint64 clientTime() const { return integerOrZero(QStringLiteral("clientTime")); }
    void setClientTime(qint64 v) { setValue(QStringLiteral("clientTime"), v); }
    qint64 modifiedTime() const { return integerOrZero(QStringLiteral("modifiedTime")); }
    void setModifiedTime(qint64 v) { setValue(QStringLiteral("modifiedTime"), v); }
    bool timeStamp() const { return booleanOrNo(QStringLiteral("timeStamp")); }
    void setTimeStamp(bool v) { setValue(QStringLiteral("timeStamp"), v); }
    QString path() const { return textOrNull(QStringLiteral("path")); }
    void setPath(const QString& v) { setValue(QStringLiteral("path"), nilIfNull(v)); }
    QString backupPath() const { return textOrNull(QStringLiteral("backupPath")); }
    void setBackupPath(const QString& v) { setValue(QStringLiteral("backupPath"), nilIfNull(v)); }

    // ---- relationships
    ZTItemPtr parent() const;
    void setParent(const ZTItemPtr& p) { setToOne(QStringLiteral("parent"), p); }
    // Children in insertion order.
    QList<ZTItemPtr> child() const;
    void addChildObject(const ZTItemPtr& c) { addToMany(QStringLiteral("child"), c); }
    void removeChildObject(const ZTItemPtr& c) { removeFromMany(QStringLiteral("child"), c); }
    std::shared_ptr<ZTFileCache> ztFileCache() const;
    void setZtFileCache(const std::shared_ptr<ZTFileCache>& c);
    std::shared_ptr<ZTFileUpload> ztFileUpload() const;
    void setZtFileUpload(const std::shared_ptr<ZTFileUpload>& u);

    // ---- in-memory values of this instance
    bool bDownloadError() const { return transientValue(QStringLiteral("bDownloadError")).toBool(); }
    void setBDownloadError(bool v) { setTransientValue(QStringLiteral("bDownloadError"), v); }
    bool beenListed() const { return transientValue(QStringLiteral("beenListed")).toBool(); }
    void setBeenListed(bool v) { setTransientValue(QStringLiteral("beenListed"), v); }
    bool ifDownload() const { return transientValue(QStringLiteral("ifDownload")).toBool(); }
    void setIfDownload(bool v) { setTransientValue(QStringLiteral("ifDownload"), v); }
    QVariantMap downloadDic() const { return transientValue(QStringLiteral("downloadDic")).toMap(); }
    void setDownloadDic(const QVariantMap& v) { setTransientValue(QStringLiteral("downloadDic"), v); }
    bool bFileOpenedBySelf() const { return transientValue(QStringLiteral("bFileOpenedBySelf")).toBool(); }
    void setBFileOpenedBySelf(bool v) { setTransientValue(QStringLiteral("bFileOpenedBySelf"), v); }

    // ---- operations
    // Path on the volume: the parent's path plus the name; "/" for the root;
    // a null QString for an item without a parent that is not the root.
    virtual QString displayPath() const;
    // The ItemType bit of the item; 0 for a flag that names no kind.
    quint64 itemType() const;
    bool syncIgnore() const { return true; }
    // The child with that name, ignoring case and Unicode normalization.
    ZTItemPtr fetchChildWithName(const QString& name);
    // Equal for two names exactly when fetchChildWithName takes them for the
    // same name: a key for maps of children by name.
    static QString nameKey(const QString& name);
    // The descendant at the display path, each component matched as above.
    ZTItemPtr fetchSubItemWithDisplayPath(const QString& displayPath);
    // Flip "selected" of the children whose item type lies within the mask
    // (0: all), each re-read first keeping unsaved changes.
    void reverseChildrenSelectionByType(quint64 mask);
    // Flip "selected" of the children that are not documents.
    void reverseChildrenSelection();
    // Remove the marked children that have no "path", rolling up the
    // ancestors' state when no sibling is still uploading.
    void removeSelectedChildren();
    // Every ancestor of item below the root becomes SyncStateLocal with the
    // "local" badge pushed for it. Nothing is saved.
    static void changeAllParentDirBackup(const ZTItemPtr& item);
    // YES when no member of children other than item is uploading or pending upload.
    static bool ifTheLastEndSyncing(const ZTItemPtr& item, const QList<ZTItemPtr>& children);
    // Copies a server entry's values (the descriptor's keys: "name", "attr",
    // "docid", "size", "client_mtime", "modified", "docname", "otag", "rev").
    void updateByDescriptor(const QVariantMap& descriptor);
    void setItemFlag(const QString& flag, bool isDir, bool isTemp);
    QString getDirFlag() const { return flag(); }
    void setDirFlag(const QString& v) { setFlag(v); }
    // The whole seconds of a microsecond time (truncated toward zero), UTC.
    static QDateTime timestampToTime(qint64 microseconds);

    // How removeSelectedChildren removes the children it takes, all at once;
    // each item store installs its removeItems() for its own items. Without
    // one the children are deleted in their own context, unsaved.
    using Remover = std::function<void(const QList<ZTItemPtr>&)>;
    static void setRemover(Remover remover);
    // The remover for the items of one store, which wins over the one above;
    // an empty remover takes the store's entry away.
    static void setRemover(const objectstore::Store* store, Remover remover);

    // Path components: "/" for a leading slash, then each non-empty name.
    static QStringList pathComponents(const QString& path);

protected:
    QString textOrNull(const QString& key) const { return text(key).value_or(QString()); }
    static QVariant nilIfNull(const QString& v) { return v.isNull() ? QVariant() : QVariant(v); }
};

}  // namespace zt
