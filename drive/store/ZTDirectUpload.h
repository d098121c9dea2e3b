/*
 * Gives typed access to values that a managed object holds under string keys; the class has no
 * fields of its own. Getter and setter of a property must use the same key, or a written value is
 * never read back. Text goes through str() and setStr(), which translate between a null string and
 * a missing value, while numbers and the flag are stored directly.
 */
#pragma once
// Record of one direct upload of a local file or folder.

#include "platform/objectstore/ManagedObject.h"

namespace zt {

class ZTDirectUpload : public objectstore::ManagedObject {
public:
    QString backupPath() const { return str(QStringLiteral("backupPath")); }
    void setBackupPath(const QString& v) { setStr(QStringLiteral("backupPath"), v); }
    QString parentIdentifier() const { return str(QStringLiteral("parentIdentifier")); }
    void setParentIdentifier(const QString& v) { setStr(QStringLiteral("parentIdentifier"), v); }
    qint64 size() const { return integerOrZero(QStringLiteral("size")); }
    void setSize(qint64 v) { setValue(QStringLiteral("size"), v); }
    // A plain number: neither getter nor setter checks its range or the change from one status to
    // another.
    qint64 status() const { return integerOrZero(QStringLiteral("status")); }
    void setStatus(qint64 v) { setValue(QStringLiteral("status"), v); }
    QString identifier() const { return str(QStringLiteral("identifier")); }
    void setIdentifier(const QString& v) { setStr(QStringLiteral("identifier"), v); }
    QString rev() const { return str(QStringLiteral("rev")); }
    void setRev(const QString& v) { setStr(QStringLiteral("rev"), v); }
    QString uploadid() const { return str(QStringLiteral("uploadid")); }
    void setUploadid(const QString& v) { setStr(QStringLiteral("uploadid"), v); }
    qint64 uploadPartIndex() const { return integerOrZero(QStringLiteral("uploadPartIndex")); }
    void setUploadPartIndex(qint64 v) { setValue(QStringLiteral("uploadPartIndex"), v); }
    qint64 totalPartIndex() const { return integerOrZero(QStringLiteral("totalPartIndex")); }
    void setTotalPartIndex(qint64 v) { setValue(QStringLiteral("totalPartIndex"), v); }
    // Held as one string; nothing in this class parses or checks its form.
    QString partMessageDic() const { return str(QStringLiteral("partMessageDic")); }
    void setPartMessageDic(const QString& v) { setStr(QStringLiteral("partMessageDic"), v); }
    QString suggestName() const { return str(QStringLiteral("suggestName")); }
    void setSuggestName(const QString& v) { setStr(QStringLiteral("suggestName"), v); }
    bool cover() const { return booleanOrNo(QStringLiteral("cover")); }
    void setCover(bool v) { setValue(QStringLiteral("cover"), v); }

private:
    // A missing value comes back as a null string, so callers need no optional.
    QString str(const QString& k) const { return text(k).value_or(QString()); }
    // A null string is stored as an invalid QVariant, an empty but non-null one as text; setStr(k,
    // {}) therefore clears the value.
    void setStr(const QString& k, const QString& v) { setValue(k, v.isNull() ? QVariant() : QVariant(v)); }
};

}  // namespace zt
