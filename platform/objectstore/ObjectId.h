#pragma once
// Identity of a stored object: the table of its entity hierarchy and its row
// key. Ids are assigned at insert, never reused, and the same in every context.

#include <QHashFunctions>
#include <QString>
#include <compare>
#include <cstddef>
#include <functional>

namespace zt::objectstore {

struct ObjectId {
    int table = -1;
    qint64 pk = 0;

    bool isNull() const { return table < 0; }
    // "t<table>/p<pk>", for log lines.
    QString toString() const {
        return isNull() ? QStringLiteral("(null)")
                        : QStringLiteral("t%1/p%2").arg(table).arg(pk);
    }
    auto operator<=>(const ObjectId&) const = default;
    bool operator==(const ObjectId&) const = default;
};

inline size_t qHash(const ObjectId& id, size_t seed = 0) {
    return ::qHash(id.pk, seed) ^ (static_cast<size_t>(id.table) << 1);
}

}  // namespace zt::objectstore

template <>
struct std::hash<zt::objectstore::ObjectId> {
    size_t operator()(const zt::objectstore::ObjectId& id) const noexcept {
        return std::hash<qint64>()(id.pk) ^ (static_cast<size_t>(id.table) << 48);
    }
};
