#pragma once
// A managed object context: a view of the store plus its own unsaved
// inserts, deletes and per-property changes. The root context owns the
// store's connection and writes one transaction per save; the main context
// sits under it; each worker thread gets its own context under main.
//
// Locking: every call takes the store's data lock for its own duration (a
// leaf lock). performAndWait() takes the context's block lock, recursive, so
// nested blocks on one context run inline. Block locks are taken child before
// parent only (thread -> main -> root); save() follows that order too. Never
// enter a child context's block from inside a parent's block.

#include "platform/core/Error.h"
#include "platform/objectstore/ManagedObject.h"
#include "platform/objectstore/Model.h"
#include "platform/objectstore/Predicate.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

namespace zt::objectstore {

class Store;
namespace detail {
struct CompiledNode;
struct Compiled;
}  // namespace detail

enum class ContextKind { Root, Main, Thread };

class Context {
public:
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    ContextKind kind() const { return kind_; }
    Context* parent() const { return parent_; }
    Store& store() const { return *store_; }
    QString name() const { return name_; }

    // New object of the entity with a permanent id; null for an unknown entity.
    ObjectPtr insertObject(const QString& entity);
    // This context's instance, or null when the object is not in its view
    // (inserted elsewhere and not saved into a shared ancestor, or deleted).
    ObjectPtr object(const ObjectId& id);
    // Deletes the object and applies delete rules at once (cascade, nullify).
    void deleteObject(const ObjectPtr& object);
    // Delete rules are applied by deleteObject(); kept for callers that ask.
    void processPendingChanges() {}

    // Objects matching the request, in this context's view: the store plus
    // every ancestor's unsaved changes plus this context's own.
    QList<ObjectPtr> fetch(const FetchRequest& request, Error* error = nullptr);
    qint64 count(const FetchRequest& request, Error* error = nullptr);

    bool hasChanges() const;
    // Pushes the changes into the parent (the root: writes them to the file).
    // Changes to objects that no longer exist upstream are dropped with a log
    // line; a link to such an object becomes nil. On failure the changes stay
    // here and the error is returned.
    bool save(Error* error = nullptr);
    // With merge, keeps this context's changes to the object; without,
    // discards them. Unchanged properties always read the current upstream
    // value, and transient values are kept either way.
    void refresh(const ObjectPtr& object, bool mergeChanges = true);

    // Objects of this context that have an instance now (diagnostics).
    size_t instanceCount() const;

    void performAndWait(const std::function<void()>& block);
    // Runs the block later on another thread, serialized with this context's blocks.
    void perform(std::function<void()> block);

private:
    friend class Store;
    friend class ManagedObject;
    Context(Store* store, Context* parent, ContextKind kind, QString name);

    struct Pending {
        int entity = -1;
        bool inserted = false;
        bool deleted = false;
        QHash<int, QVariant> changes;  // column -> value
    };
    using CompiledNode = detail::CompiledNode;
    using Compiled = detail::Compiled;

    // All *Locked members need the store's data lock.
    int entityOfLocked(const ObjectId& id) const;
    std::optional<QVariant> valueLocked(const ObjectId& id, int column) const;
    // What the parent context sees (the file, for the root).
    std::optional<QVariant> upstreamValueLocked(const ObjectId& id, int column) const;
    void clearIndexesLocked();
    void setValueLocked(const ObjectId& id, int column, const QVariant& value);
    void deleteLocked(const ObjectId& id);
    ObjectPtr instanceLocked(const ObjectId& id, int entity);
    ObjectPtr objectLocked(const ObjectId& id);
    std::vector<ObjectId> referrersLocked(const ObjectId& id, const Model::Property& p);
    bool compileLocked(const FetchRequest& r, Compiled* out, Error* error) const;
    std::vector<ObjectId> fetchIdsLocked(const Compiled& c, bool countOnly, qint64* count, Error* error);
    bool evalLocked(const CompiledNode& n, const ObjectId& id);
    bool pushToParentLocked();
    bool writeToStoreLocked(Error* error);

    const Model::Property* propertyLocked(const ManagedObject* o, const QString& key) const;

    Store* store_;
    Context* parent_;
    ContextKind kind_;
    QString name_;
    std::recursive_mutex block_;
    std::map<ObjectId, Pending> pending_;  // ordered: insertion order within a table
    // Instances nobody else holds and that carry no transient value are
    // dropped when the map reaches pruneAt_; reads go through to the view, so
    // a new instance is the same object.
    std::unordered_map<ObjectId, ObjectPtr> instances_;
    static constexpr size_t kInstancePruneFloor = 4096;
    size_t pruneAt_ = kInstancePruneFloor;
    void pruneInstancesLocked();
    // Indexes over pending_ for fetches; emptied with it. changed_ may keep
    // ids whose change was since dropped, which a fetch only judges again.
    std::set<ObjectId> inserted_;                         // inserted here, not yet pushed
    std::map<std::pair<int, int>, std::set<ObjectId>> changed_;  // (table, column) -> ids changed here
    qint64 deleted_ = 0;                                  // objects of the file deleted here
};

}  // namespace zt::objectstore
