/*
 * Typed accessors over the attributes of one managed log record. Values are read and written by
 * key in the object itself, so nothing is cached here and a change reaches the file only when its
 * context is saved and committed.
 */
#pragma once
// One row of the transfer log.

#include "platform/objectstore/ManagedObject.h"

namespace zt {

class ZTLog : public objectstore::ManagedObject {
public:
    QString path() const { return str(QStringLiteral("path")); }
    void setPath(const QString& v) { setStr(QStringLiteral("path"), v); }
    QString fileName() const { return str(QStringLiteral("fileName")); }
    void setFileName(const QString& v) { setStr(QStringLiteral("fileName"), v); }
    QString fileExtension() const { return str(QStringLiteral("fileExtension")); }
    void setFileExtension(const QString& v) { setStr(QStringLiteral("fileExtension"), v); }
    // An unset value reads as 0, which equals LogOpTypeUpload, so a row without an opType looks
    // like an upload.
    qint64 opType() const { return integerOrZero(QStringLiteral("opType")); }
    void setOpType(qint64 v) { setValue(QStringLiteral("opType"), v); }
    // Local time "yyyy/MM/dd HH:mm:ss"; sorts chronologically as text.
    QString timeSamp() const { return str(QStringLiteral("timeSamp")); }
    void setTimeSamp(const QString& v) { setStr(QStringLiteral("timeSamp"), v); }
    qint64 size() const { return integerOrZero(QStringLiteral("size")); }
    void setSize(qint64 v) { setValue(QStringLiteral("size"), v); }
    bool isDir() const { return booleanOrNo(QStringLiteral("isDir")); }
    void setIsDir(bool v) { setValue(QStringLiteral("isDir"), v); }
    QString error() const { return str(QStringLiteral("error")); }
    void setError(const QString& v) { setStr(QStringLiteral("error"), v); }

private:
    QString str(const QString& k) const { return text(k).value_or(QString()); }
    // A null string clears the attribute, while an empty non-null string is stored as text; the
    // getters turn a missing value back into a null string.
    void setStr(const QString& k, const QString& v) { setValue(k, v.isNull() ? QVariant() : QVariant(v)); }
};

}  // namespace zt
