#pragma once
// Value helpers shared by the object-store sources.

#include "platform/objectstore/Model.h"

#include <QVariant>
#include <limits>

namespace zt::objectstore::detail {

// The stored form of a value for an attribute type: QString, qint64 or bool;
// a null QVariant stays nil.
inline QVariant normalize(const QVariant& v, AttributeType type) {
    if (!v.isValid() || v.isNull()) return QVariant();
    switch (type) {
    case AttributeType::Text: return QVariant(v.toString());
    case AttributeType::Integer:
        // An unsigned value beyond the signed range is stored as -1, never wrapped.
        if (v.typeId() == QMetaType::ULongLong && v.toULongLong() > quint64(std::numeric_limits<qint64>::max()))
            return QVariant(qint64(-1));
        return QVariant(static_cast<qint64>(v.toLongLong()));
    case AttributeType::Boolean: return QVariant(v.toBool());
    }
    return QVariant();
}

inline bool sameValue(const QVariant& a, const QVariant& b) {
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull();
    return a == b;
}

}  // namespace zt::objectstore::detail
