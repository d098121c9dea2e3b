/*
 * Implements a context as a layer of pending changes over its parent context or, at the root, over
 * the rows of the store. Reads look in pending_ first and then go up the chain; writes stay in
 * pending_ until a save hands them to the parent or writes them in one SQLite transaction. Fetches
 * ask the file by SQL and then correct its answer for the objects the chain has touched. Functions
 * ending in Locked expect the store's data_ mutex to be held by the caller, and block_ is taken
 * before data_ where both are needed.
 */
#include "platform/objectstore/Context.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Store.h"
#include "platform/objectstore/ValueUtil.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace zt::objectstore {

using Kind = Model::Property::Kind;

namespace detail {

// A predicate node with its key already resolved to a column number. Nodes that read no column of
// their own keep column at -1, and fetchIdsLocked relies on that when it collects the columns a
// request reads. prop is set for the two Derived kinds and points into the model, so it is not
// owned here.
struct CompiledNode {
    enum class K { True, Eq, Ne, DerivedNil, DerivedNotNil, And, Or };
    K k = K::True;
    int column = -1;
    QVariant value;  // normalized; null compares with nil
    const Model::Property* prop = nullptr;
    std::vector<CompiledNode> kids;
};

// A request resolved against the model, which both the SQL and the evaluation in the view work
// from. A limit of 0 means no limit. derived repeats the inverse relationships found in the
// predicate, so that fetchIdsLocked can look for affected objects without walking the tree again.
struct Compiled {
    int table = -1;
    std::vector<int> entities;
    CompiledNode root;
    std::vector<std::pair<int, bool>> sort;  // column, ascending
    int limit = 0;
    std::vector<const Model::Property*> derived;
};

}  // namespace detail

Context::Context(Store* store, Context* parent, ContextKind kind, QString name)
    : store_(store), parent_(parent), kind_(kind), name_(std::move(name)) {}

const Model::Property* Context::propertyLocked(const ManagedObject* o, const QString& key) const {
    return store_->model().property(o->entity_, key);
}

// ---- view reads

int Context::entityOfLocked(const ObjectId& id) const {
    auto it = pending_.find(id);
    if (it != pending_.end()) {
        // -1 stands for "does not exist in this view". The mark hides the object even while the
        // parent or the file still has it.
        if (it->second.deleted) return -1;
        // An entry that only holds changes does not answer here: the object must still exist
        // further up, and if it was deleted there the lookup gives -1 in spite of the local
        // changes.
        if (it->second.inserted) return it->second.entity;
    }
    if (parent_) return parent_->entityOfLocked(id);
    const Store::Row* r = store_->dbRowLocked(id);
    return r ? r->entity : -1;
}

// The two empty answers differ: nullopt means the object does not exist in this view, a null
// QVariant means it exists and the value is nil. Callers that need no distinction fold them
// together with value_or.
std::optional<QVariant> Context::valueLocked(const ObjectId& id, int column) const {
    auto it = pending_.find(id);
    if (it != pending_.end()) {
        if (it->second.deleted) return std::nullopt;
        auto c = it->second.changes.find(column);
        if (c != it->second.changes.end()) return *c;
        // An inserted object has no row further up, so a column nobody has set is nil rather than
        // something to look up.
        if (it->second.inserted) return QVariant();
    }
    if (parent_) return parent_->valueLocked(id, column);
    const Store::Row* r = store_->dbRowLocked(id);
    if (!r) return std::nullopt;
    return r->cols[column];
}

// The value as it would be without this context's own changes, which setValueLocked compares
// against to see whether a write changes anything.
std::optional<QVariant> Context::upstreamValueLocked(const ObjectId& id, int column) const {
    if (parent_) return parent_->valueLocked(id, column);
    const Store::Row* r = store_->dbRowLocked(id);
    if (!r) return std::nullopt;
    return r->cols[column];
}

void Context::setValueLocked(const ObjectId& id, int column, const QVariant& value) {
    int e = entityOfLocked(id);
    if (e < 0) {
        log::line(QStringLiteral("object store: change to deleted object %1 dropped").arg(id.toString()));
        return;
    }
    auto it = pending_.find(id);
    // An inserted object has no upstream value to compare with. It is also left out of changed_,
    // because fetches already find it through inserted_.
    if (it != pending_.end() && it->second.inserted) {
        it->second.changes.insert(column, value);
        return;
    }
    // A value the parent already sees is no change: recorded, it would be
    // saved over a newer value another context commits meanwhile.
    if (std::optional<QVariant> up = upstreamValueLocked(id, column); up && detail::sameValue(*up, value)) {
        if (it == pending_.end()) return;
        it->second.changes.remove(column);
        // An entry without changes must go, or hasChanges would stay true. Setting a value from A
        // to B and back to A leaves nothing pending.
        if (it->second.changes.isEmpty()) pending_.erase(it);
        return;
    }
    if (it == pending_.end()) {
        Pending p;
        p.entity = e;
        it = pending_.emplace(id, std::move(p)).first;
    }
    it->second.changes.insert(column, value);
    // changed_ may hold more ids than have changes: going back to the old value or a refresh
    // leaves the id here. That only gives a fetch one more candidate to judge in the view and does
    // not alter the result. A missing id would be wrong, since the fetch would then trust the old
    // value in the file.
    changed_[{id.table, column}].insert(id);
}

void Context::pruneInstancesLocked() {
    for (auto it = instances_.begin(); it != instances_.end();) {
        // A count of 1 means that the map is the last holder. An instance with entries in
        // transients_ stays even then, as erasing it would lose them.
        if (it->second.use_count() == 1 && it->second->transients_.isEmpty())
            it = instances_.erase(it);
        else
            ++it;
    }
    // The next pruning waits until the map has doubled, so its cost is spread over many new
    // instances. With 3000 survivors the threshold becomes 6000, unless the floor is higher.
    pruneAt_ = std::max(kInstancePruneFloor, instances_.size() * 2);
}

size_t Context::instanceCount() const {
    std::lock_guard l(store_->data_);
    return instances_.size();
}

ObjectPtr Context::instanceLocked(const ObjectId& id, int entity) {
    auto it = instances_.find(id);
    // One id has one instance per context while the map keeps it, so repeated lookups return the
    // same pointer. The entity argument matters only when the instance is created.
    if (it != instances_.end()) return it->second;
    if (instances_.size() >= pruneAt_) pruneInstancesLocked();
    ObjectPtr o = store_->model().entities()[entity].factory();
    o->context_ = this;
    o->id_ = id;
    o->entity_ = entity;
    instances_.emplace(id, o);
    return o;
}

ObjectPtr Context::objectLocked(const ObjectId& id) {
    if (id.isNull()) return {};
    int e = entityOfLocked(id);
    if (e < 0) return {};
    return instanceLocked(id, e);
}

// ---- public object operations

ObjectPtr Context::insertObject(const QString& entityName) {
    std::lock_guard l(store_->data_);
    const Model& m = store_->model();
    int e = m.entityIndex(entityName);
    if (e < 0) {
        log::line(QStringLiteral("object store: no entity %1").arg(entityName));
        return {};
    }
    const Model::Entity& ent = m.entities()[e];
    // The key is allocated now and not at save, so the id is usable at once and other objects can
    // link to this one before anything is written.
    ObjectId id{ent.table, store_->allocatePk(ent.table)};
    Pending p;
    p.entity = e;
    p.inserted = true;
    // Defaults are stored as ordinary pending changes. A column without a default stays absent,
    // reads as nil and is written as NULL.
    for (const auto& prop : ent.properties)
        if (prop.kind == Kind::Attribute && prop.defaultValue.isValid())
            p.changes.insert(prop.column, detail::normalize(prop.defaultValue, prop.type));
    pending_.emplace(id, std::move(p));
    inserted_.insert(id);
    return instanceLocked(id, e);
}

ObjectPtr Context::object(const ObjectId& id) {
    std::lock_guard l(store_->data_);
    if (id.isNull() || id.table >= int(store_->model().tables().size())) return {};
    return objectLocked(id);
}

void Context::deleteObject(const ObjectPtr& object) {
    if (!object) return;
    std::lock_guard l(store_->data_);
    deleteLocked(object->id_);
}

// Deletes the object in this view and applies the delete rules of its relationships. Objects to
// cascade to are gathered in a list and deleted last, once this object is marked and the links to
// it have been dealt with.
void Context::deleteLocked(const ObjectId& id) {
    int e = entityOfLocked(id);
    if (e < 0) return;
    const Model::Entity& ent = store_->model().entities()[e];
    std::vector<ObjectId> cascade;
    for (const auto& p : ent.properties) {
        if (p.kind != Kind::StoredToOne || p.deleteRule != DeleteRule::Cascade) continue;
        // The links have to be read before the object is marked, because valueLocked has no values
        // for a deleted object.
        QVariant v = valueLocked(id, p.column).value_or(QVariant());
        if (!v.isNull()) cascade.push_back(ObjectId{p.targetTable, v.toLongLong()});
    }
    // Mark first, so a cycle of delete rules ends here.
    auto it = pending_.find(id);
    // An object inserted in this context is unknown further up, so dropping its entry is the whole
    // deletion and no mark is needed.
    if (it != pending_.end() && it->second.inserted) {
        pending_.erase(it);
        inserted_.erase(id);
    } else {
        // deleted_ tells fetches that rows from the file may be gone in this view. It counts marks
        // only, which is why the branch above does not touch it.
        ++deleted_;
        Pending& pd = pending_[id];
        pd.entity = e;
        pd.deleted = true;
        pd.inserted = false;
        pd.changes.clear();
    }
    for (const auto& p : ent.properties) {
        if (p.kind != Kind::InverseToOne && p.kind != Kind::InverseToMany) continue;
        // The referrers come as a finished list, so setValueLocked can change pending_ during the
        // loop. The object itself is already out of the view and is not found through a link to
        // itself.
        for (const ObjectId& r : referrersLocked(id, p)) {
            // For a rule other than Cascade the referrer is kept and its link column set to nil.
            if (p.deleteRule == DeleteRule::Cascade)
                cascade.push_back(r);
            else
                setValueLocked(r, p.targetColumn, QVariant());
        }
    }
    // An id can be listed twice, or be deleted by an earlier round of this loop; the entity check
    // at the top then returns at once.
    for (const ObjectId& c : cascade) deleteLocked(c);
}

// These three describe the contents of pending_ and must be reset whenever it is emptied as a
// whole. Otherwise later fetches would check objects that have no pending changes left.
void Context::clearIndexesLocked() {
    inserted_.clear();
    changed_.clear();
    deleted_ = 0;
}

bool Context::hasChanges() const {
    std::lock_guard l(store_->data_);
    return !pending_.empty();
}

void Context::refresh(const ObjectPtr& object, bool mergeChanges) {
    if (!object || mergeChanges) return;  // unchanged properties are read through
    std::lock_guard l(store_->data_);
    auto it = pending_.find(object->id_);
    // Only plain changes are discarded. The entry of an inserted object is the sole record of it,
    // and a deletion is not undone by a refresh.
    if (it != pending_.end() && !it->second.inserted && !it->second.deleted) pending_.erase(it);
}

void Context::performAndWait(const std::function<void()>& block) {
    // block_ is recursive, so the block may call performAndWait or save on the same context.
    std::lock_guard l(block_);
    block();
}

void Context::perform(std::function<void()> block) {
    // Only the pointer to the context is captured, so the context must still exist when the queue
    // gets to the block.
    dispatch::globalQueue().async([this, block = std::move(block)] { performAndWait(block); });
}

// ---- fetch

bool Context::compileLocked(const FetchRequest& r, Compiled* out, Error* error) const {
    // Resolves every name in the request to a table, column or property and refuses what cannot be
    // answered, so the later steps index the model without checking again. A refusal is logged and
    // set in error.
    const Model& m = store_->model();
    auto bad = [&](const QString& text) {
        setError(error, Error::withTexts(kObjectStoreErrorDomain, kStoreErrorInvalidRequest, text));
        log::line(QStringLiteral("object store: %1").arg(text));
        return false;
    };
    const Model::Entity* ent = m.entity(r.entityName);
    if (!ent) return bad(QStringLiteral("fetch of unknown entity %1").arg(r.entityName));
    out->table = ent->table;
    // Subentities live in the same table as the entity and are told apart by Z_ENT, so a request
    // is one table plus a list of entities.
    out->entities = r.includesSubentities ? ent->selfAndDescendants : std::vector<int>{ent->index};
    out->limit = std::max(0, r.fetchLimit);
    std::function<bool(const Predicate::Node*, CompiledNode&)> build = [&](const Predicate::Node* n, CompiledNode& c) {
        if (!n || n->kind == Predicate::Kind::True) {
            c.k = CompiledNode::K::True;
            return true;
        }
        if (n->kind == Predicate::Kind::And || n->kind == Predicate::Kind::Or) {
            c.k = n->kind == Predicate::Kind::And ? CompiledNode::K::And : CompiledNode::K::Or;
            // Sized once before the recursion, which fills each child in place through a reference
            // that a later resize would invalidate.
            c.kids.resize(n->children.size());
            for (size_t i = 0; i < n->children.size(); ++i)
                if (!build(n->children[i].get(), c.kids[i])) return false;
            return true;
        }
        auto pit = ent->properties.find(n->key);
        if (pit == ent->properties.end()) return bad(QStringLiteral("%1 has no key %2").arg(ent->name, n->key));
        const Model::Property& p = *pit;
        bool eq = n->kind != Predicate::Kind::NotEqual;
        if (n->kind == Predicate::Kind::EqualObject) {
            // Only the key is compared from here on, so the tables have to match: without this
            // check, object 7 of an unrelated table would match a link to row 7.
            if (p.kind != Kind::StoredToOne || n->object.table != p.targetTable)
                return bad(QStringLiteral("cannot compare %1.%2 with an object").arg(ent->name, n->key));
            c.k = CompiledNode::K::Eq;
            c.column = p.column;
            c.value = QVariant(n->object.pk);
            return true;
        }
        bool isNil = !n->value.isValid() || n->value.isNull();
        if (p.kind == Kind::Attribute || p.kind == Kind::StoredToOne) {
            if (p.kind == Kind::StoredToOne && !isNil)
                return bad(QStringLiteral("relationship %1.%2 compares only with nil").arg(ent->name, n->key));
            c.k = eq ? CompiledNode::K::Eq : CompiledNode::K::Ne;
            c.column = p.column;
            // Brought to the property's type, as defaults are on insert, so that the SQL binding
            // and sameValue both compare like with like.
            c.value = detail::normalize(n->value, p.type);
            return true;
        }
        if (!isNil) return bad(QStringLiteral("relationship %1.%2 compares only with nil").arg(ent->name, n->key));
        // An inverse relationship has no column in this table. It is nil when no object of the
        // target entity links here, which is tested by a subquery in the file and by
        // referrersLocked in the view.
        c.k = eq ? CompiledNode::K::DerivedNil : CompiledNode::K::DerivedNotNil;
        c.prop = &p;
        out->derived.push_back(&p);
        return true;
    };
    if (!build(r.predicate.node(), out->root)) return false;
    for (const auto& s : r.sortDescriptors) {
        const Model::Property* p = m.property(ent->index, s.key);
        // Sorting needs a value stored in the row itself, which an inverse relationship does not
        // have.
        if (!p || (p->kind != Kind::Attribute && p->kind != Kind::StoredToOne))
            return bad(QStringLiteral("cannot sort %1 by %2").arg(ent->name, s.key));
        out->sort.emplace_back(p->column, s.ascending);
    }
    return true;
}


namespace {

using detail::CompiledNode;

QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// Sorts hits from the file and from the view together, so it has to agree with the ORDER BY that
// decided which rows passed the SQL limit. For nil against 5 the first line gives 0 - 1 = -1,
// which puts nil first.
int compareValues(const QVariant& a, const QVariant& b) {
    // SQLite's order: nil first, numbers by value, text by UTF-8 bytes.
    if (a.isNull() || b.isNull()) return int(!a.isNull()) - int(!b.isNull());
    if (a.typeId() == QMetaType::QString || b.typeId() == QMetaType::QString) {
        QByteArray x = a.toString().toUtf8(), y = b.toString().toUtf8();
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    qint64 x = a.toLongLong(), y = b.toLongLong();
    return x < y ? -1 : (y < x ? 1 : 0);
}

void bindValue(sqlite3_stmt* st, int index, const QVariant& v) {
    if (v.isNull()) {
        sqlite3_bind_null(st, index);
    } else if (v.typeId() == QMetaType::QString) {
        QByteArray u = v.toString().toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because u is gone before
        // the statement is stepped.
        sqlite3_bind_text(st, index, u.constData(), int(u.size()), SQLITE_TRANSIENT);
    } else {
        sqlite3_bind_int64(st, index, v.toLongLong());
    }
}

// Builds SQL text and bound values in step: each question mark appended has its value pushed at
// the same moment, since values are later bound by position. The alias t is the table being
// fetched and s the table inside a subquery.
struct SqlBuilder {
    const Model& m;
    QString sql;
    std::vector<QVariant> binds;

    void entityList(const std::vector<int>& ents, const QString& alias) {
        sql += alias + QStringLiteral(".\"Z_ENT\" IN (");
        for (size_t i = 0; i < ents.size(); ++i) {
            sql += i ? QStringLiteral(",?") : QStringLiteral("?");
            // Z_ENT holds the entity's name, as written by the INSERT in writeToStoreLocked, so
            // the indexes are turned into names here.
            binds.push_back(m.entities()[ents[i]].name);
        }
        sql += QLatin1Char(')');
    }

    void node(const Model::Table& t, const CompiledNode& n) {
        using K = CompiledNode::K;
        switch (n.k) {
        // A constant, so that the text stays valid after the AND that fetchIdsLocked puts in front
        // of the predicate.
        case K::True: sql += QStringLiteral("1"); return;
        case K::And:
        case K::Or:
            sql += QLatin1Char('(');
            for (size_t i = 0; i < n.kids.size(); ++i) {
                if (i) sql += n.k == K::And ? QStringLiteral(" AND ") : QStringLiteral(" OR ");
                node(t, n.kids[i]);
            }
            sql += QLatin1Char(')');
            return;
        case K::Eq:
        case K::Ne: {
            QString col = QStringLiteral("t.") + quoted(t.columns[n.column].name);
            // In SQL a comparison with NULL by = or != is never true, so nil needs its own
            // operators. For the same reason "!= ?" leaves out rows whose column is NULL, and
            // evalLocked has to do likewise.
            if (n.value.isNull()) {
                sql += col + (n.k == K::Eq ? QStringLiteral(" IS NULL") : QStringLiteral(" IS NOT NULL"));
            } else {
                sql += col + (n.k == K::Eq ? QStringLiteral(" = ?") : QStringLiteral(" != ?"));
                binds.push_back(n.value);
            }
            return;
        }
        case K::DerivedNil:
        case K::DerivedNotNil: {
            const Model::Table& target = m.tables()[n.prop->targetTable];
            sql += n.k == K::DerivedNil ? QStringLiteral("NOT EXISTS (") : QStringLiteral("EXISTS (");
            sql += QStringLiteral("SELECT 1 FROM %1 s WHERE s.%2 = t.\"Z_PK\" AND ")
                       .arg(quoted(target.name), quoted(target.columns[n.prop->targetColumn].name));
            // Limits the referring rows to the target entity and its descendants, because other
            // entities can share that table.
            entityList(m.entities()[n.prop->targetEntity].selfAndDescendants, QStringLiteral("s"));
            sql += QLatin1Char(')');
            return;
        }
        }
    }
};

}  // namespace

// Judges one object by its values in the view. It must give the same meaning to each node as
// SqlBuilder::node, or an object would match differently depending on whether it has unsaved
// changes.
bool Context::evalLocked(const CompiledNode& n, const ObjectId& id) {
    using K = CompiledNode::K;
    switch (n.k) {
    case K::True: return true;
    case K::And:
        for (const auto& k : n.kids)
            if (!evalLocked(k, id)) return false;
        return true;
    case K::Or:
        for (const auto& k : n.kids)
            if (evalLocked(k, id)) return true;
        return false;
    case K::Eq:
    case K::Ne: {
        QVariant v = valueLocked(id, n.column).value_or(QVariant());
        // Both sides are truth values: for "not equal to nil" and a stored 5 this is false ==
        // false, so the object matches.
        if (n.value.isNull()) return (n.k == K::Eq) == v.isNull();
        if (v.isNull()) return false;  // nil = x and nil != x are both false
        return (n.k == K::Eq) == detail::sameValue(v, n.value);
    }
    case K::DerivedNil: return referrersLocked(id, *n.prop).empty();
    case K::DerivedNotNil: return !referrersLocked(id, *n.prop).empty();
    }
    return false;
}

// Finds the objects whose link column holds this object's key, as an ordinary fetch, so unsaved
// links in the chain count too. Its predicate is a single Eq node, so evaluating it never leads
// back here and the recursion through evalLocked ends after one level.
std::vector<ObjectId> Context::referrersLocked(const ObjectId& id, const Model::Property& p) {
    Compiled c;
    c.table = p.targetTable;
    c.entities = store_->model().entities()[p.targetEntity].selfAndDescendants;
    c.root.k = CompiledNode::K::Eq;
    c.root.column = p.targetColumn;
    c.root.value = QVariant(id.pk);
    return fetchIdsLocked(c, false, nullptr, nullptr);
}

// The file answers for untouched rows and the view for the candidates. A candidate is skipped in
// the file's answer, so each id comes out once. With countOnly the returned list is empty and the
// number goes to count.
std::vector<ObjectId> Context::fetchIdsLocked(const Compiled& c, bool countOnly, qint64* count, Error* error) {
    const Model& m = store_->model();
    const Model::Table& table = m.tables()[c.table];

    // Objects whose view may differ from the file in what the request reads:
    // objects inserted anywhere in this context's chain and objects with a
    // change to a column the predicate or the order reads; they are judged
    // in the view. Objects deleted in the chain are dropped from the file's
    // answer. Neither costs a pass over every pending change.
    std::vector<int> columns;
    const std::function<void(const CompiledNode&)> collect = [&](const CompiledNode& n) {
        // Derived nodes have no column here; the loop over c.derived covers them.
        if (n.column >= 0) columns.push_back(n.column);
        for (const CompiledNode& k : n.kids) collect(k);
    };
    collect(c.root);
    for (const auto& [col, asc] : c.sort) columns.push_back(col);
    QSet<qint64> candidates;
    bool anyDeleted = false;
    // The parents' unsaved changes are missing from the file just as this context's are, so the
    // whole chain is walked.
    for (const Context* x = this; x; x = x->parent_) {
        anyDeleted = anyDeleted || x->deleted_ > 0;
        // The smallest possible key makes lower_bound land on the first inserted object of this
        // table.
        for (auto it = x->inserted_.lower_bound(ObjectId{c.table, std::numeric_limits<qint64>::min()});
             it != x->inserted_.end() && it->table == c.table; ++it)
            candidates.insert(it->pk);
        for (int col : columns)
            if (auto ch = x->changed_.find({c.table, col}); ch != x->changed_.end())
                for (const ObjectId& id : ch->second) candidates.insert(id.pk);
    }
    // pending_ is ordered by table first: only the table's own range is read.
    const auto tableRange = [](const Context* x, int table) {
        const auto from = x->pending_.lower_bound(ObjectId{table, std::numeric_limits<qint64>::min()});
        const auto to = x->pending_.lower_bound(ObjectId{table + 1, std::numeric_limits<qint64>::min()});
        return std::pair{from, to};
    };
    // A change to a referring object can alter the answer for the object it linked to and for the
    // one it links to now. If a link moves from 3 to 8, the view supplies 8 and the row from the
    // file supplies 3, and both become candidates.
    for (const Model::Property* prop : c.derived) {
        for (const Context* x = this; x; x = x->parent_) {
            for (auto [it, end] = tableRange(x, prop->targetTable); it != end; ++it) {
                const auto& [oid, p] = *it;
                QVariant v = valueLocked(oid, prop->targetColumn).value_or(QVariant());
                if (!v.isNull()) candidates.insert(v.toLongLong());
                // An inserted object has no row in the file and so no earlier target.
                if (p.inserted) continue;
                if (const Store::Row* r = store_->dbRowLocked(oid); r && !r->cols[prop->targetColumn].isNull())
                    candidates.insert(r->cols[prop->targetColumn].toLongLong());
            }
        }
    }

    // keys holds one value for each entry of c.sort, in the same order.
    struct Hit {
        qint64 pk;
        std::vector<QVariant> keys;
    };
    std::vector<Hit> hits;

    auto sqlFail = [&](int rc) {
        Error e = store_->sqliteError(rc, QStringLiteral("fetch"));
        log::line(QStringLiteral("object store: %1").arg(e.toString()));
        setError(error, e);
    };

    // Without an open file the answer comes from the candidates alone.
    if (store_->db_) {
        SqlBuilder b{m, {}, {}};
        // SQL may do the counting only when the chain holds nothing that could change the result;
        // otherwise the rows have to be looked at one by one.
        const bool fastCount = countOnly && candidates.isEmpty() && !anyDeleted;
        if (fastCount) {
            b.sql = QStringLiteral("SELECT COUNT(*) FROM %1 t WHERE ").arg(quoted(table.name));
        } else {
            // All columns are read, not just the key, because each row also goes into the row
            // cache. The key is result column 0 and the entity column 1, where readRow starts.
            b.sql = QStringLiteral("SELECT t.\"Z_PK\", t.\"Z_ENT\"");
            for (const auto& col : table.columns) b.sql += QStringLiteral(", t.") + quoted(col.name);
            b.sql += QStringLiteral(" FROM %1 t WHERE ").arg(quoted(table.name));
        }
        b.entityList(c.entities, QStringLiteral("t"));
        b.sql += QStringLiteral(" AND ");
        b.node(table, c.root);
        if (!fastCount) {
            b.sql += QStringLiteral(" ORDER BY ");
            for (const auto& [col, asc] : c.sort)
                b.sql += QStringLiteral("t.%1 %2, ").arg(quoted(table.columns[col].name),
                                                          asc ? QStringLiteral("ASC") : QStringLiteral("DESC"));
            // The key as last criterion makes the order complete, and it is the same tie-break the
            // sort below uses.
            b.sql += QStringLiteral("t.\"Z_PK\" ASC");
            // Each candidate can remove at most one row from the file's answer, so the limit is
            // raised by their number: a limit of 10 with 3 candidates asks for 13 rows, of which
            // at least 10 remain if the file has that many. Deleted rows are not counted per
            // table, so with deletions no limit is sent and the cut happens at the end.
            if (c.limit > 0 && !anyDeleted) {
                b.sql += QStringLiteral(" LIMIT ?");
                b.binds.push_back(QVariant(qint64(c.limit) + candidates.size()));
            }
        }
        Error prepErr;
        sqlite3_stmt* st = store_->statementLocked(b.sql, &prepErr);
        if (!st) {
            setError(error, prepErr);
            return {};
        }
        // SQLite numbers its parameters from 1.
        for (size_t i = 0; i < b.binds.size(); ++i) bindValue(st, int(i) + 1, b.binds[i]);
        int rc;
        if (fastCount) {
            rc = sqlite3_step(st);
            qint64 n = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
            // Reset ends the read; the statement is not finalized here. The count was copied out
            // before, as the column is no longer valid afterwards.
            sqlite3_reset(st);
            sqlite3_clear_bindings(st);
            if (rc != SQLITE_ROW) {
                sqlFail(rc);
                n = 0;
            }
            if (count) *count = n;
            return {};
        }
        auto& cache = store_->rowCache_[c.table];
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            qint64 pk = sqlite3_column_int64(st, 0);
            auto it = cache.find(pk);
            // A row already in the cache is kept and not read again, which is why a save has to
            // update cached rows itself.
            if (it == cache.end()) it = cache.emplace(pk, store_->readRow(st, c.table, 1)).first;
            // Candidates are judged below by their values in the view; taken here as well, they
            // would appear twice or match by their old values.
            if (it->second.entity < 0 || candidates.contains(pk)) continue;
            // Looks through the chain for each row, which is worth doing only if something was
            // deleted.
            if (anyDeleted && entityOfLocked(ObjectId{c.table, pk}) < 0) continue;
            Hit h{pk, {}};
            // The file's values will do for ordering: a row with a pending change to a sort column
            // is a candidate and was skipped.
            for (const auto& [col, asc] : c.sort) h.keys.push_back(it->second.cols[col]);
            hits.push_back(std::move(h));
        }
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE) {
            sqlFail(rc);
            return {};
        }
    }

    for (qint64 pk : candidates) {
        ObjectId id{c.table, pk};
        int e = entityOfLocked(id);
        // A candidate may be deleted in the view or belong to an entity outside the request, which
        // the SQL would have filtered out.
        if (e < 0 || std::find(c.entities.begin(), c.entities.end(), e) == c.entities.end()) continue;
        if (!evalLocked(c.root, id)) continue;
        Hit h{pk, {}};
        for (const auto& [col, asc] : c.sort) h.keys.push_back(valueLocked(id, col).value_or(QVariant()));
        hits.push_back(std::move(h));
    }
    // The file's rows arrive in order but the candidates are appended after them in no particular
    // order, so everything is sorted again.
    std::sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        for (size_t i = 0; i < c.sort.size(); ++i) {
            int r = compareValues(a.keys[i], b.keys[i]);
            if (r != 0) return c.sort[i].second ? r < 0 : r > 0;
        }
        return a.pk < b.pk;
    });
    // The cut comes after merging, since a candidate may sort before rows from the file.
    if (c.limit > 0 && int(hits.size()) > c.limit) hits.resize(c.limit);
    if (count) *count = qint64(hits.size());
    std::vector<ObjectId> out;
    if (!countOnly) {
        out.reserve(hits.size());
        for (const Hit& h : hits) out.push_back(ObjectId{c.table, h.pk});
    }
    return out;
}

QList<ObjectPtr> Context::fetch(const FetchRequest& request, Error* error) {
    std::lock_guard l(store_->data_);
    Compiled c;
    if (!compileLocked(request, &c, error)) return {};
    QList<ObjectPtr> out;
    for (const ObjectId& id : fetchIdsLocked(c, false, nullptr, error))
        if (ObjectPtr o = objectLocked(id)) out.append(o);
    return out;
}

qint64 Context::count(const FetchRequest& request, Error* error) {
    std::lock_guard l(store_->data_);
    Compiled c;
    if (!compileLocked(request, &c, error)) return 0;
    // Stays 0 if the fetch fails, so a 0 with error set is a failure and a 0 without it means no
    // match.
    qint64 n = 0;
    fetchIdsLocked(c, true, &n, error);
    return n;
}

// ---- saves

bool Context::save(Error* error) {
    if (!hasChanges()) return true;
    // Called before save takes its locks, so a listener can still change objects. Its edits become
    // part of this save, and because the pending changes may also have vanished by the time the
    // locks are held, pending_ is checked again below.
    store_->fireWillSave(*this);
    std::unique_lock<std::recursive_mutex> own(block_);
    std::unique_lock<std::recursive_mutex> up;
    // Taken after the context's own block_, child before parent. Taking them the other way round
    // elsewhere could deadlock.
    if (parent_) up = std::unique_lock<std::recursive_mutex>(parent_->block_);
    SaveNotification note;
    {
        std::lock_guard l(store_->data_);
        if (pending_.empty()) return true;
        // A save into a parent ends here: nothing reaches the file and fireDidSave is not called.
        // The changes are written when the root context saves.
        if (parent_) return pushToParentLocked();
        // The ids are gathered now because writeToStoreLocked empties pending_ when it succeeds.
        for (const auto& [id, p] : pending_) {
            if (p.deleted)
                note.deleted.push_back(id);
            else if (p.inserted)
                note.inserted.push_back(id);
            else
                note.updated.push_back(id);
        }
        if (!writeToStoreLocked(error)) return false;
    }
    // data_ has been released, so receivers can read from the store, but block_ is still held.
    store_->fireDidSave(note);
    return true;
}

bool Context::pushToParentLocked() {
    // Changes move up in a fixed order: inserts first, so that updates and links find their
    // objects in the parent, then updates, then the check of links, and deletes last. The deletes
    // go through the parent's deleteLocked, which applies the rules again to referrers that only
    // the parent knows.
    Context* up = parent_;
    std::map<ObjectId, Pending> pend;
    // Emptied first, so that this context reads through to the parent from here on; pend keeps the
    // changes while they are handed over.
    pend.swap(pending_);
    clearIndexesLocked();
    std::vector<ObjectId> pushed;
    for (auto& [id, p] : pend) {
        if (!p.inserted || p.deleted) continue;
        Pending np;
        np.entity = p.entity;
        np.inserted = true;
        np.changes = p.changes;
        // Written directly, because setValueLocked would drop values for an object the parent does
        // not have yet.
        up->pending_[id] = std::move(np);
        up->inserted_.insert(id);
        pushed.push_back(id);
    }
    for (auto& [id, p] : pend) {
        if (p.inserted || p.deleted) continue;
        if (up->entityOfLocked(id) < 0) {
            log::line(QStringLiteral("object store: %1: changes to %2 dropped, it was deleted elsewhere")
                          .arg(name_, id.toString()));
            continue;
        }
        // Going through setValueLocked keeps the parent's changed_ right and records nothing where
        // the parent already has the value.
        for (auto c = p.changes.constBegin(); c != p.changes.constEnd(); ++c) up->setValueLocked(id, c.key(), c.value());
        pushed.push_back(id);
    }
    // A link to an object deleted elsewhere becomes nil; the record itself is kept.
    const Model& m = store_->model();
    for (const ObjectId& id : pushed) {
        const Pending& p = pend[id];
        for (auto c = p.changes.constBegin(); c != p.changes.constEnd(); ++c) {
            int target = m.tables()[id.table].columns[c.key()].targetTable;
            // A negative targetTable marks a column that is not a link, and a nil link has no
            // target to check.
            if (target < 0 || c.value().isNull()) continue;
            ObjectId to{target, c.value().toLongLong()};
            if (up->entityOfLocked(to) >= 0) continue;
            log::line(QStringLiteral("object store: %1: link %2 of %3 to deleted %4 cleared")
                          .arg(name_, m.tables()[id.table].columns[c.key()].name, id.toString(), to.toString()));
            up->setValueLocked(id, c.key(), QVariant());
        }
    }
    for (auto& [id, p] : pend)
        if (p.deleted) up->deleteLocked(id);
    return true;
}

// Writes all pending changes in one transaction. pending_ and the row cache are touched only after
// COMMIT has succeeded, so after a failure the view is unchanged and the save can be tried again.
bool Context::writeToStoreLocked(Error* error) {
    if (!store_->db_) {
        Error e = Error::withTexts(kObjectStoreErrorDomain, kStoreErrorNotOpen, QStringLiteral("no store is open"));
        log::line(QStringLiteral("object store: save without a store; changes kept in memory"));
        setError(error, e);
        return false;
    }
    const Model& m = store_->model();
    Error err;
    auto exec = [&](const QString& sql, const std::vector<QVariant>& binds) {
        sqlite3_stmt* st = store_->statementLocked(sql, &err);
        if (!st) return false;
        for (size_t i = 0; i < binds.size(); ++i) bindValue(st, int(i) + 1, binds[i]);
        int rc = sqlite3_step(st);
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            err = store_->sqliteError(rc, QStringLiteral("save"));
            return false;
        }
        return true;
    };
    // IMMEDIATE takes the write lock at the start, so a file locked by another writer fails here
    // and not halfway through the rows.
    if (!exec(QStringLiteral("BEGIN IMMEDIATE"), {})) {
        log::line(QStringLiteral("object store: %1").arg(err.toString()));
        setError(error, err);
        return false;
    }
    bool ok = true;
    for (const auto& [id, p] : pending_) {
        const Model::Table& t = m.tables()[id.table];
        std::vector<QVariant> binds;
        QString sql;
        if (p.deleted) {
            sql = QStringLiteral("DELETE FROM %1 WHERE \"Z_PK\" = ?").arg(quoted(t.name));
            binds.push_back(QVariant(id.pk));
        } else if (p.inserted) {
            sql = QStringLiteral("INSERT INTO %1 (\"Z_PK\", \"Z_ENT\"").arg(quoted(t.name));
            QString values = QStringLiteral("?, ?");
            binds.push_back(QVariant(id.pk));
            binds.push_back(m.entities()[p.entity].name);
            // Every column is named, also those never set: their missing value comes back as an
            // invalid QVariant and is bound as NULL. All inserts into a table thus share one SQL
            // text.
            for (size_t i = 0; i < t.columns.size(); ++i) {
                sql += QStringLiteral(", ") + quoted(t.columns[i].name);
                values += QStringLiteral(", ?");
                binds.push_back(p.changes.value(int(i)));
            }
            sql += QStringLiteral(") VALUES (") + values + QLatin1Char(')');
        } else {
            if (p.changes.isEmpty()) continue;
            QList<int> cols = p.changes.keys();
            // Sorted so that the same set of columns gives the same SQL text each time, whatever
            // order the keys come in.
            std::sort(cols.begin(), cols.end());
            sql = QStringLiteral("UPDATE %1 SET ").arg(quoted(t.name));
            for (int i = 0; i < cols.size(); ++i) {
                sql += (i ? QStringLiteral(", ") : QString()) + quoted(t.columns[cols[i]].name) + QStringLiteral(" = ?");
                binds.push_back(p.changes.value(cols[i]));
            }
            sql += QStringLiteral(" WHERE \"Z_PK\" = ?");
            // The key is bound last to match the WHERE. Changes to columns 2 and 5 bind the value
            // of 2, the value of 5 and then the key.
            binds.push_back(QVariant(id.pk));
        }
        if (!exec(sql, binds)) {
            ok = false;
            break;
        }
    }
    // Runs inside the open transaction with data_ held, after the last row and before the commit.
    if (ok && store_->beforeCommit_) store_->beforeCommit_();
    if (ok) ok = exec(QStringLiteral("COMMIT"), {});
    if (!ok) {
        char* msg = nullptr;
        // A failed COMMIT ends up here too. The rollback's own message is freed and not reported,
        // because err already holds the cause of the failure.
        sqlite3_exec(store_->db_, "ROLLBACK", nullptr, nullptr, &msg);
        sqlite3_free(msg);
        log::line(QStringLiteral("object store: save failed, changes kept: %1").arg(err.toString()));
        setError(error, err);
        return false;
    }
    for (const auto& [id, p] : pending_) {
        auto& cache = store_->rowCache_[id.table];
        if (p.deleted) {
            cache.erase(id.pk);
        } else if (p.inserted) {
            Store::Row r;
            r.entity = p.entity;
            // Sized to all columns, because reads index cols by column number; those not set stay
            // null.
            r.cols.resize(m.tables()[id.table].columns.size());
            for (auto c = p.changes.constBegin(); c != p.changes.constEnd(); ++c) r.cols[c.key()] = c.value();
            cache[id.pk] = std::move(r);
        } else if (auto it = cache.find(id.pk); it != cache.end()) {
            // Only a row already cached is updated. One that is not cached needs nothing, as the
            // file now has the new values.
            for (auto c = p.changes.constBegin(); c != p.changes.constEnd(); ++c) it->second.cols[c.key()] = c.value();
        }
    }
    pending_.clear();
    clearIndexesLocked();
    // No row is referenced between calls, so a save is a safe point to trim.
    for (auto& cache : store_->rowCache_)
        if (cache.size() > Store::kRowCacheLimit) std::unordered_map<qint64, Store::Row>().swap(cache);
    return true;
}

}  // namespace zt::objectstore
