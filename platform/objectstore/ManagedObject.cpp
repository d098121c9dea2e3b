/*
 * Turns property names into column reads and writes on the owning context; the object itself
 * carries just its id, entity index and transients. Attribute and relationship calls hold the
 * store's data lock while they resolve the name, check that the property is of the kind they
 * handle and go through the context's *Locked members. A relationship is stored as one key column
 * on one side, so calls on the other side search for, or write to, the other object's key. A wrong
 * name or kind is logged and answered with null, an empty list or no write.
 */
#include "platform/objectstore/ManagedObject.h"

#include "platform/log/Log.h"
#include "platform/objectstore/Context.h"
#include "platform/objectstore/Store.h"
#include "platform/objectstore/ValueUtil.h"

namespace zt::objectstore {

using Kind = Model::Property::Kind;

namespace {
// Runs while the caller holds the data lock, so keep to calls that don't take it; entityName()
// reads the model without locking.
void logBadKey(const ManagedObject& o, const QString& key, const char* what) {
    log::line(QStringLiteral("object store: %1 has no %2 \"%3\"").arg(o.entityName(), QLatin1String(what), key));
}
}  // namespace

QString ManagedObject::entityName() const {
    if (!context_) return {};
    return context_->store().model().entities()[entity_].name;
}

bool ManagedObject::isKindOf(const QString& entity) const {
    if (!context_) return false;
    const Model& m = context_->store().model();
    // An unknown name gives a negative index, which must answer false before the model walks the
    // parents.
    int kind = m.entityIndex(entity);
    return kind >= 0 && m.isKindOf(entity_, kind);
}

bool ManagedObject::isInserted() const {
    if (!context_) return false;
    std::lock_guard l(context_->store().data_);
    auto it = context_->pending_.find(id_);
    // An entry alone proves nothing, since edited and deleted objects have one too; the flag
    // decides.
    return it != context_->pending_.end() && it->second.inserted;
}

bool ManagedObject::isDeleted() const {
    if (!context_) return true;
    std::lock_guard l(context_->store().data_);
    return context_->entityOfLocked(id_) < 0;
}

bool ManagedObject::hasChanges() const {
    if (!context_) return false;
    std::lock_guard l(context_->store().data_);
    return context_->pending_.count(id_) > 0;
}

QVariant ManagedObject::value(const QString& key) const {
    if (!context_) return {};
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || p->kind != Kind::Attribute) {
        logBadKey(*this, key, "attribute");
        return {};
    }
    // The name is checked first, so a bad key is logged even when the object is gone.
    if (context_->entityOfLocked(id_) < 0) return {};
    return context_->valueLocked(id_, p->column).value_or(QVariant());
}

void ManagedObject::setValue(const QString& key, const QVariant& value) {
    if (!context_) return;
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || p->kind != Kind::Attribute) {
        logBadKey(*this, key, "attribute");
        return;
    }
    context_->setValueLocked(id_, p->column, detail::normalize(value, p->type));
}

std::optional<QString> ManagedObject::text(const QString& key) const {
    QVariant v = value(key);
    if (v.isNull()) return std::nullopt;
    return v.toString();
}

// The lock is taken and released inside value(). A stored 0 comes back as 0, and nullopt is left
// for null.
std::optional<qint64> ManagedObject::integer(const QString& key) const {
    QVariant v = value(key);
    if (v.isNull()) return std::nullopt;
    return v.toLongLong();
}

std::optional<bool> ManagedObject::boolean(const QString& key) const {
    QVariant v = value(key);
    if (v.isNull()) return std::nullopt;
    return v.toBool();
}

ObjectPtr ManagedObject::toOne(const QString& key) const {
    if (!context_) return {};
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || (p->kind != Kind::StoredToOne && p->kind != Kind::InverseToOne)) {
        logBadKey(*this, key, "to-one relationship");
        return {};
    }
    if (context_->entityOfLocked(id_) < 0) return {};
    if (p->kind == Kind::StoredToOne) {
        QVariant v = context_->valueLocked(id_, p->column).value_or(QVariant());
        if (v.isNull()) return {};
        // The column holds a bare key, and the table comes from the model: key 7 with target table
        // 2 gives the id (2, 7).
        return context_->objectLocked(ObjectId{p->targetTable, v.toLongLong()});
    }
    // The key sits in the other object, so take the first referrer that still resolves to an
    // object in this view.
    for (const ObjectId& r : context_->referrersLocked(id_, *p))
        if (ObjectPtr o = context_->objectLocked(r)) return o;
    return {};
}

void ManagedObject::setToOne(const QString& key, const ObjectPtr& object) {
    if (!context_) return;
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || (p->kind != Kind::StoredToOne && p->kind != Kind::InverseToOne)) {
        logBadKey(*this, key, "to-one relationship");
        return;
    }
    const Model& m = context_->store().model();
    // Compared by table rather than entity, so that sub-entities, which share their root's table,
    // are accepted.
    if (object && m.entities()[object->entity_].table != p->targetTable) {
        logBadKey(*this, key, "relationship to that entity for");
        return;
    }
    if (p->kind == Kind::StoredToOne) {
        // The inverse tells one-to-one from many-to-one. When it is to-many, other objects may
        // keep pointing at the same target and nothing is cleared.
        const Model::Property* inv = m.property(p->targetEntity, p->inverse);
        if (object && inv && inv->kind == Kind::InverseToOne) {
            // One-to-one: whoever pointed at the object lets go.
            for (const ObjectId& r : context_->referrersLocked(object->id_, *inv))
                if (r != id_) context_->setValueLocked(r, p->column, QVariant());
        }
        context_->setValueLocked(id_, p->column, object ? QVariant(object->id_.pk) : QVariant());
        return;
    }
    // From the inverse side the links are changed in the other objects. If this object has key 3
    // and is referred to by 5, setting 8 clears the column in 5 and then writes 3 into 8. A null
    // object just clears the referrers.
    for (const ObjectId& r : context_->referrersLocked(id_, *p))
        if (!object || r != object->id_) context_->setValueLocked(r, p->targetColumn, QVariant());
    if (object) context_->setValueLocked(object->id_, p->targetColumn, QVariant(id_.pk));
}

QList<ObjectPtr> ManagedObject::toMany(const QString& key) const {
    QList<ObjectPtr> out;
    if (!context_) return out;
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || p->kind != Kind::InverseToMany) {
        logBadKey(*this, key, "to-many relationship");
        return out;
    }
    if (context_->entityOfLocked(id_) < 0) return out;
    for (const ObjectId& r : context_->referrersLocked(id_, *p))
        if (ObjectPtr o = context_->objectLocked(r)) out.append(o);
    return out;
}

void ManagedObject::addToMany(const QString& key, const ObjectPtr& object) {
    if (!context_ || !object) return;
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || p->kind != Kind::InverseToMany ||
        context_->store().model().entities()[object->entity_].table != p->targetTable) {
        logBadKey(*this, key, "to-many relationship");
        return;
    }
    // Without this check the member would be left with a key to an object that is no longer in
    // view.
    if (context_->entityOfLocked(id_) < 0) return;
    // The member has a single key, so this also takes it away from any former owner.
    context_->setValueLocked(object->id_, p->targetColumn, QVariant(id_.pk));
}

void ManagedObject::removeFromMany(const QString& key, const ObjectPtr& object) {
    if (!context_ || !object) return;
    std::lock_guard l(context_->store().data_);
    const Model::Property* p = context_->propertyLocked(this, key);
    if (!p || p->kind != Kind::InverseToMany) {
        logBadKey(*this, key, "to-many relationship");
        return;
    }
    // targetColumn is an index into the target table's columns and means nothing for an object of
    // another table.
    if (object->id_.table != p->targetTable) return;
    QVariant v = context_->valueLocked(object->id_, p->targetColumn).value_or(QVariant());
    // Clear the key just when it points here: removing from owner 3 a member that now belongs to 4
    // must not unlink it from 4.
    if (!v.isNull() && v.toLongLong() == id_.pk) context_->setValueLocked(object->id_, p->targetColumn, QVariant());
}

QVariant ManagedObject::transientValue(const QString& key) const {
    // Without a context there is no store and so no lock to take; transients still work then,
    // unlike stored properties.
    if (!context_) return transients_.value(key);
    std::lock_guard l(context_->store().data_);
    return transients_.value(key);
}

void ManagedObject::setTransientValue(const QString& key, const QVariant& value) {
    if (!context_) {
        transients_.insert(key, value);
        return;
    }
    std::lock_guard l(context_->store().data_);
    transients_.insert(key, value);
}

}  // namespace zt::objectstore
