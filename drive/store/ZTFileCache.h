/*
 * Typed access to the stored facts about a document's held blocks: where the bitmap file is, how
 * many blocks it describes and which revision they belong to.
 */
#pragma once
// Block-cache record of one item.

#include "drive/store/ZTItem.h"

namespace zt {

class ZTFileCache : public objectstore::ManagedObject {
public:
    QString bitmap() const { return text(QStringLiteral("bitmap")).value_or(QString()); }
    void setBitmap(const QString& v) { setValue(QStringLiteral("bitmap"), v.isNull() ? QVariant() : QVariant(v)); }
    qint64 blockNumber() const { return integerOrZero(QStringLiteral("blockNumber")); }
    void setBlockNumber(qint64 v) { setValue(QStringLiteral("blockNumber"), v); }
    // Compared with the item's rev before a fetch, so blocks of two revisions are not mixed.
    QString cRev() const { return text(QStringLiteral("cRev")).value_or(QString()); }
    void setCRev(const QString& v) { setValue(QStringLiteral("cRev"), v.isNull() ? QVariant() : QVariant(v)); }
    qint64 truncateStatus() const { return integerOrZero(QStringLiteral("truncateStatus")); }
    void setTruncateStatus(qint64 v) { setValue(QStringLiteral("truncateStatus"), v); }
    // Null when the relation is unset or its object is not a ZTItem.
    ZTItemPtr ztItem() const { return std::dynamic_pointer_cast<ZTItem>(toOne(QStringLiteral("ztItem"))); }
    void setZtItem(const ZTItemPtr& i) { setToOne(QStringLiteral("ztItem"), i); }
};

}  // namespace zt
