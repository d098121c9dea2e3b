#pragma once
// One object of one context. Reads go through the context's view (its own
// unsaved changes, then its ancestors', then the store), so an instance never
// holds a stale snapshot. Reading a deleted or vanished object is safe and
// answers nil; writing one is dropped with a log line. Transient values live
// on the instance only: never saved, separate per context, kept across refresh.

#include "platform/objectstore/ObjectId.h"

#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <memory>
#include <optional>

namespace zt::objectstore {

class Context;
class ManagedObject;
using ObjectPtr = std::shared_ptr<ManagedObject>;

class ManagedObject : public std::enable_shared_from_this<ManagedObject> {
public:
    ManagedObject() = default;
    virtual ~ManagedObject() = default;
    ManagedObject(const ManagedObject&) = delete;
    ManagedObject& operator=(const ManagedObject&) = delete;

    ObjectId objectID() const { return id_; }
    // The exact entity of the object.
    QString entityName() const;
    // True for the entity and its sub-entities.
    bool isKindOf(const QString& entity) const;
    Context* managedObjectContext() const { return context_; }

    // Inserted in this context and not yet saved from it.
    bool isInserted() const;
    // Deleted in this context, or no longer in its view.
    bool isDeleted() const;
    // Has unsaved changes in this context.
    bool hasChanges() const;

    // Attribute values: nil (null QVariant) when never written or deleted;
    // else QString, qint64 or bool by the attribute's type. An unsigned value
    // above INT64_MAX is stored as -1.
    QVariant value(const QString& key) const;
    void setValue(const QString& key, const QVariant& value);
    std::optional<QString> text(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    qint64 integerOrZero(const QString& key) const { return integer(key).value_or(0); }
    bool booleanOrNo(const QString& key) const { return boolean(key).value_or(false); }

    // Relationships, with inverses kept by the context.
    ObjectPtr toOne(const QString& key) const;
    void setToOne(const QString& key, const ObjectPtr& object);
    // Members of a to-many relationship in insertion order.
    QList<ObjectPtr> toMany(const QString& key) const;
    void addToMany(const QString& key, const ObjectPtr& object);
    void removeFromMany(const QString& key, const ObjectPtr& object);

    QVariant transientValue(const QString& key) const;
    void setTransientValue(const QString& key, const QVariant& value);

private:
    friend class Context;
    Context* context_ = nullptr;
    ObjectId id_;
    int entity_ = -1;
    QVariantMap transients_;  // guarded by the store's data lock
};

}  // namespace zt::objectstore
