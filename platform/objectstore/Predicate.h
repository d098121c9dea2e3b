#pragma once
// Fetch requests: entity, typed predicate, sort and limit. Predicate values
// are always bound as SQL parameters, never spliced into the statement.

#include "platform/objectstore/ObjectId.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <memory>
#include <vector>

namespace zt::objectstore {

class Predicate {
public:
    enum class Kind { True, Equal, NotEqual, EqualObject, And, Or };

    // The predicate that every object matches.
    Predicate() = default;

    // key = value. A null QVariant compares with nil (IS NULL). Values are
    // text, integers or booleans; a comparison with a nil attribute is false
    // for both = and != (SQL semantics).
    static Predicate equal(const QString& key, const QVariant& value);
    static Predicate notEqual(const QString& key, const QVariant& value);
    // Attribute or relationship is nil / is set.
    static Predicate isNil(const QString& key) { return equal(key, QVariant()); }
    static Predicate notNil(const QString& key) { return notEqual(key, QVariant()); }
    // To-one relationship stored on this side points at the object.
    static Predicate equalObject(const QString& key, const ObjectId& id);

    friend Predicate operator&&(const Predicate& a, const Predicate& b);
    friend Predicate operator||(const Predicate& a, const Predicate& b);

    bool isTrue() const { return node_ == nullptr; }

    struct Node {
        Kind kind = Kind::True;
        QString key;
        QVariant value;
        ObjectId object;
        std::vector<std::shared_ptr<const Node>> children;
    };
    const Node* node() const { return node_.get(); }

private:
    explicit Predicate(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
    static Predicate combine(Kind kind, const Predicate& a, const Predicate& b);
    std::shared_ptr<const Node> node_;
};

struct SortDescriptor {
    QString key;
    bool ascending = true;
};

struct FetchRequest {
    QString entityName;
    bool includesSubentities = true;
    Predicate predicate;
    // Ties, and a request without sort, come in insertion order.
    QList<SortDescriptor> sortDescriptors;
    // 0: no limit.
    int fetchLimit = 0;

    FetchRequest() = default;
    explicit FetchRequest(QString entity, Predicate p = {}) : entityName(std::move(entity)), predicate(std::move(p)) {}
};

}  // namespace zt::objectstore
