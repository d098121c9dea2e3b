#pragma once
// One server entry (an entry document, a folder or a file) as the item tree
// reads it: every key of the server's JSON object, unchanged, plus the
// "type" of the list it came from, with typed accessors computed on each call.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QtGlobal>

namespace zt {

enum DescriptorType : qint64 {
    DescriptorTypeEntry = 1,      // an entry document ("docinfos")
    DescriptorTypeDirectory = 2,  // a folder ("dirs", or a whole answer describing one)
    DescriptorTypeFile = 3,       // a file ("files")
};

class ItemDescriptor {
public:
    ItemDescriptor() = default;
    explicit ItemDescriptor(QVariantMap values) : values_(std::move(values)) {}

    // A copy of the dictionary with "type" set to the given type.
    static ItemDescriptor descriptorWithItemDic(const QVariantMap& dic, qint64 type);

    const QVariantMap& values() const { return values_; }
    QVariant value(const QString& key) const { return values_.value(key); }
    void setValue(const QString& key, const QVariant& value) { values_.insert(key, value); }
    bool contains(const QString& key) const { return values_.contains(key); }
    bool isEmpty() const { return values_.isEmpty(); }

    // "type": the parser's descriptor type; 0 when missing.
    qint64 type() const;
    // "name", "rev", "docid", "otag": the stored text; absent (null) when
    // missing or not a text.
    QString name() const;
    QString rev() const;
    QString identifier() const;
    QString otag() const;
    // "doctype": 1, 2, 3, 4, 5 unchanged, 6 shown as 2, anything else 0.
    unsigned docType() const;
    // "attr": the server's attribute bits; 0 when missing.
    qint64 attrbute() const;
    // "size": bytes, -1 for folders; 0 when missing.
    qint64 size() const;
    // "modified" and "client_mtime": microseconds since 1970; 0 when missing.
    qint64 modifiedTime() const;
    qint64 clientTime() const;
    // "docname" with every "\" turned into "/"; absent when missing or empty.
    QString docname() const;

    // Absent for an absent or empty text, else a copy with "\" replaced by "/".
    static QString formatDocName(const QString& text);
    // The integer reading of a stored value: a number gives itself (truncated
    // toward zero, clamped to 64 bits), a boolean 1 or 0, a text its leading
    // optionally signed digits after white space ("12" -> 12, "7x" -> 7,
    // "abc" -> 0; out of range clamps), anything else 0.
    static qint64 integerValue(const QVariant& value);

    bool operator==(const ItemDescriptor& o) const { return values_ == o.values_; }

private:
    QString text(const QString& key) const;
    QVariantMap values_;
};

}  // namespace zt
