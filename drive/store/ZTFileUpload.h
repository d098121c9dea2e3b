/*
 * Gives typed access to one stored upload record. Getters and setters pass an attribute key to the
 * managed object underneath, so the class keeps no data members of its own. Text goes through the
 * two private helpers, numbers and the flag through the base accessors, and the link to the edited
 * item through a to-one relationship.
 */
#pragma once
// Resumable upload record of one edited drive file.

#include "drive/store/ZTItem.h"
#include "platform/objectstore/Predicate.h"

namespace zt {

class ZTFileUpload : public objectstore::ManagedObject {
public:
    // The request names the entity and nothing more, so callers add the predicate that narrows it
    // to the record they want.
    static objectstore::FetchRequest fetchRequest() { return objectstore::FetchRequest(QStringLiteral("ZTFileUpload")); }

    QString identifier() const { return str(QStringLiteral("identifier")); }
    void setIdentifier(const QString& v) { setStr(QStringLiteral("identifier"), v); }
    QString parentDocID() const { return str(QStringLiteral("parentDocID")); }
    void setParentDocID(const QString& v) { setStr(QStringLiteral("parentDocID"), v); }
    QString docName() const { return str(QStringLiteral("docName")); }
    void setDocName(const QString& v) { setStr(QStringLiteral("docName"), v); }
    // An unset number reads as 0, so this getter alone cannot tell a missing size from an empty
    // file.
    qint64 size() const { return integerOrZero(QStringLiteral("size")); }
    void setSize(qint64 v) { setValue(QStringLiteral("size"), v); }
    QString backupPath() const { return str(QStringLiteral("backupPath")); }
    void setBackupPath(const QString& v) { setStr(QStringLiteral("backupPath"), v); }
    qint64 attrbute() const { return integerOrZero(QStringLiteral("attrbute")); }
    void setAttrbute(qint64 v) { setValue(QStringLiteral("attrbute"), v); }
    QString rev() const { return str(QStringLiteral("rev")); }
    void setRev(const QString& v) { setStr(QStringLiteral("rev"), v); }
    qint64 status() const { return integerOrZero(QStringLiteral("status")); }
    void setStatus(qint64 v) { setValue(QStringLiteral("status"), v); }
    bool needUpload() const { return booleanOrNo(QStringLiteral("needUpload")); }
    void setNeedUpload(bool v) { setValue(QStringLiteral("needUpload"), v); }
    QString uploadid() const { return str(QStringLiteral("uploadid")); }
    void setUploadid(const QString& v) { setStr(QStringLiteral("uploadid"), v); }
    qint64 uploadPartIndex() const { return integerOrZero(QStringLiteral("uploadPartIndex")); }
    void setUploadPartIndex(qint64 v) { setValue(QStringLiteral("uploadPartIndex"), v); }
    qint64 totalPartIndex() const { return integerOrZero(QStringLiteral("totalPartIndex")); }
    void setTotalPartIndex(qint64 v) { setValue(QStringLiteral("totalPartIndex"), v); }
    QString partsMessageDic() const { return str(QStringLiteral("partsMessageDic")); }
    void setPartsMessageDic(const QString& v) { setStr(QStringLiteral("partsMessageDic"), v); }
    // The cast is dynamic: an empty relationship gives a null pointer, so test the result before
    // use.
    ZTItemPtr ztItem() const { return std::dynamic_pointer_cast<ZTItem>(toOne(QStringLiteral("ztItem"))); }
    void setZtItem(const ZTItemPtr& i) { setToOne(QStringLiteral("ztItem"), i); }

private:
    QString str(const QString& k) const { return text(k).value_or(QString()); }
    // A null QString is stored as nil, an empty but non-null one as text. str() turns nil back
    // into a null QString.
    void setStr(const QString& k, const QString& v) { setValue(k, v.isNull() ? QVariant() : QVariant(v)); }
};

}  // namespace zt
