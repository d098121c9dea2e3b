#pragma once
// Value helpers shared by the object-store sources.

#include "platform/objectstore/Model.h"

#include <QVariant>

namespace zt::objectstore::detail {

// The stored form of a value for an attribute type: QString, qint64 or bool;
// a null QVariant stays nil.
inline QVariant normalize(const QVariant& v, AttributeType type) {
    if (!v.isValid() || v.isNull()) return QVariant();
    switch (type) {
    case AttributeType::Text: return QVariant(v.toString());
    case AttributeType::Integer: return QVariant(static_cast<qint64>(v.toLongLong()));
    case AttributeType::Boolean: return QVariant(v.toBool());
    }
    return QVariant();
}

inline bool sameValue(const QVariant& a, const QVariant& b) {
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
    return a == b;
}

}  // namespace zt::objectstore::detail
