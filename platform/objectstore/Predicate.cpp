/*
 * Builds predicates as trees of shared, immutable nodes: the static functions make the leaves, and
 * both operators go through combine, which joins two trees under a new node.
 */
#include "platform/objectstore/Predicate.h"

namespace zt::objectstore {

Predicate Predicate::equal(const QString& key, const QVariant& value) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::Equal;
    n->key = key;
    n->value = value;
    return Predicate(std::move(n));
}

Predicate Predicate::notEqual(const QString& key, const QVariant& value) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::NotEqual;
    n->key = key;
    n->value = value;
    return Predicate(std::move(n));
}

Predicate Predicate::equalObject(const QString& key, const ObjectId& id) {
    auto n = std::make_shared<Node>();
    n->kind = Kind::EqualObject;
    n->key = key;
    n->object = id;
    return Predicate(std::move(n));
}

Predicate Predicate::combine(Kind kind, const Predicate& a, const Predicate& b) {
    // The true predicate has no node, so it is folded away here and a child pointer is never null:
    // true && p gives p back, and true && true stays true.
    if (a.isTrue() && kind == Kind::And) return b;
    if (b.isTrue() && kind == Kind::And) return a;
    if (a.isTrue() || b.isTrue()) return Predicate();  // true || x
    auto n = std::make_shared<Node>();
    n->kind = kind;
    // Both operand trees are shared, not copied.
    n->children = {a.node_, b.node_};
    return Predicate(std::move(n));
}

Predicate operator&&(const Predicate& a, const Predicate& b) { return Predicate::combine(Predicate::Kind::And, a, b); }
Predicate operator||(const Predicate& a, const Predicate& b) { return Predicate::combine(Predicate::Kind::Or, a, b); }

}  // namespace zt::objectstore
