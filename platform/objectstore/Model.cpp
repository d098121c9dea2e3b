/*
 * Compiles entity descriptions into the lookup form the rest of the store uses: tables, columns,
 * and properties with resolved indexes. finalize() does the work in passes that depend on each
 * other: names, parents, tables, own properties, key columns of inverse sides, inherited
 * properties, and last the indexes. An entity family shares the table of its root, so a column
 * index holds for the whole family. The small lookups above it read the finished result.
 */
#include "platform/objectstore/Model.h"

#include "platform/objectstore/ManagedObject.h"

namespace zt::objectstore {

// Returns a copy, so a caller can adjust the request without changing the template.
std::optional<FetchRequest> Model::fetchRequestTemplate(const QString& name) const {
    auto it = templates_.find(name);
    if (it == templates_.end()) return std::nullopt;
    return *it;
}

const Model::Entity* Model::entity(const QString& name) const {
    int i = entityIndex(name);
    // The pointer leads into entities_, so running finalize() again invalidates it.
    return i < 0 ? nullptr : &entities_[i];
}

const Model::Property* Model::property(int entity, const QString& key) const {
    // The range check lets callers pass the -1 of a failed name lookup straight in.
    if (entity < 0 || entity >= int(entities_.size())) return nullptr;
    auto it = entities_[entity].properties.find(key);
    return it == entities_[entity].properties.end() ? nullptr : &*it;
}

bool Model::isKindOf(int entity, int kind) const {
    // The walk starts at the entity itself, so an entity is a kind of itself. A negative kind
    // matches nothing, because the loop ends before e goes below 0.
    for (int e = entity; e >= 0; e = entities_[e].parent)
        if (e == kind) return true;
    return false;
}

namespace {

// Searches the descriptions, not the built properties, because finalize() calls it while later
// entities have none yet. The nearest definition up the parent chain wins.
const RelationshipDesc* findRel(const std::vector<EntityDesc>& descs, const QHash<QString, int>& byName,
                                const QString& entity, const QString& rel) {
    for (int e = byName.value(entity, -1); e >= 0; e = byName.value(descs[e].parent, -1)) {
        for (const auto& r : descs[e].relationships)
            if (r.name == rel) return &r;
    }
    return nullptr;
}

// Which side of a relationship pair holds the key column. A to-one whose
// inverse is to-many stores it; of two to-ones, the side that is nullified
// while its inverse cascades (the owned record points at its owner), else the
// side whose entity name sorts first.
bool storesKey(const QString& entity, const RelationshipDesc& r, const RelationshipDesc& inv,
               const QString& invEntity) {
    if (r.toMany) return false;
    if (inv.toMany) return true;
    if (r.deleteRule == DeleteRule::Nullify && inv.deleteRule == DeleteRule::Cascade) return true;
    if (r.deleteRule == DeleteRule::Cascade && inv.deleteRule == DeleteRule::Nullify) return false;
    // Swapping the sides flips the answer: with Nullify on both, "Chat" sorts before "Draft", so
    // the key goes to Chat. Within one entity the relationship names decide. A to-one that is its
    // own inverse gets false, which finalize() later reports as storing no key.
    return entity < invEntity || (entity == invEntity && r.name < inv.name);
}

}  // namespace

bool Model::finalize(QString* error) {
    auto fail = [&](const QString& text) {
        if (error) *error = text;
        return false;
    };
    // Everything is rebuilt from descs_, so a repeated call starts clean. A false return can leave
    // these partly filled.
    tables_.clear();
    entities_.clear();
    entityByName_.clear();
    // All names are registered first, so that a parent or destination may be defined later than
    // the entity that names it. An entity keeps the same index in descs_ and entities_.
    for (int i = 0; i < int(descs_.size()); ++i) {
        if (entityByName_.contains(descs_[i].name)) return fail(QStringLiteral("duplicate entity %1").arg(descs_[i].name));
        entityByName_.insert(descs_[i].name, i);
    }
    entities_.resize(descs_.size());
    for (int i = 0; i < int(descs_.size()); ++i) {
        Entity& e = entities_[i];
        e.name = descs_[i].name;
        e.index = i;
        if (!descs_[i].parent.isEmpty()) {
            e.parent = entityByName_.value(descs_[i].parent, -1);
            if (e.parent < 0) return fail(QStringLiteral("unknown parent entity %1").arg(descs_[i].parent));
        }
    }
    // Root of each entity, tables in definition order of the roots.
    auto rootOf = [&](int i) {
        int guard = 0;
        while (entities_[i].parent >= 0 && guard++ < 1000) i = entities_[i].parent;
        return i;
    };
    // Roots get their tables before anyone else, because a sub-entity may be defined ahead of its
    // root; the next loop hands the root's table down.
    for (int i = 0; i < int(entities_.size()); ++i) {
        if (entities_[i].parent >= 0) continue;
        entities_[i].table = int(tables_.size());
        tables_.push_back(Table{entities_[i].name, {}, {}, {}});
    }
    for (int i = 0; i < int(entities_.size()); ++i) {
        entities_[i].table = entities_[rootOf(i)].table;
        // Each entity adds itself to its own list and to those of its ancestors. With 1 under 0
        // and 2 under 1, entity 0 ends with {0, 1, 2}, 1 with {1, 2} and 2 with {2}.
        for (int a = i; a >= 0; a = entities_[a].parent) entities_[a].selfAndDescendants.push_back(i);
    }
    // Returns the column's index in the table, or -2 when the name is refused. Two entities of a
    // family may define the same name and then share one column, provided type and target table
    // agree; it is indexed if either asks for it.
    auto addColumn = [&](int table, Column c) -> int {
        Table& t = tables_[table];
        if (c.name.startsWith(QLatin1String("Z_"))) return -2;
        auto it = t.columnByName.find(c.name);
        if (it != t.columnByName.end()) {
            const Column& old = t.columns[*it];
            if (old.type != c.type || old.targetTable != c.targetTable) return -2;
            t.columns[*it].indexed = old.indexed || c.indexed;
            return *it;
        }
        t.columns.push_back(c);
        t.columnByName.insert(c.name, int(t.columns.size()) - 1);
        return int(t.columns.size()) - 1;
    };
    // Own properties, then inherited ones copied down (parents come first in
    // any chain, so resolve by walking up).
    for (int i = 0; i < int(entities_.size()); ++i) {
        const EntityDesc& d = descs_[i];
        Entity& e = entities_[i];
        for (const auto& a : d.attributes) {
            Property p;
            p.name = a.name;
            p.kind = Property::Kind::Attribute;
            p.type = a.type;
            p.defaultValue = a.defaultValue;
            // The target table of -1 marks a plain attribute, so an integer attribute and a key
            // column of the same name clash instead of being merged.
            p.column = addColumn(e.table, Column{a.name, a.type, a.indexed, -1});
            if (p.column < 0) return fail(QStringLiteral("column clash %1.%2").arg(d.name, a.name));
            e.properties.insert(p.name, p);
        }
        for (const auto& r : d.relationships) {
            int target = entityByName_.value(r.destination, -1);
            if (target < 0) return fail(QStringLiteral("unknown destination %1.%2").arg(d.name, r.name));
            const RelationshipDesc* inv = findRel(descs_, entityByName_, r.destination, r.inverse);
            if (!inv) return fail(QStringLiteral("missing inverse of %1.%2").arg(d.name, r.name));
            // A link is one key in one row, which can't express many on both sides.
            if (r.toMany && inv->toMany) return fail(QStringLiteral("many-to-many %1.%2").arg(d.name, r.name));
            Property p;
            p.name = r.name;
            p.targetEntity = target;
            p.targetTable = entities_[target].table;
            p.inverse = r.inverse;
            p.deleteRule = r.deleteRule;
            p.type = AttributeType::Integer;
            if (storesKey(d.name, r, *inv, r.destination)) {
                p.kind = Property::Kind::StoredToOne;
                // The key column takes the relationship's name and holds the target's primary key.
                p.column = addColumn(e.table, Column{r.name, AttributeType::Integer, r.indexed, p.targetTable});
                if (p.column < 0) return fail(QStringLiteral("column clash %1.%2").arg(d.name, r.name));
            } else {
                p.kind = r.toMany ? Property::Kind::InverseToMany : Property::Kind::InverseToOne;
            }
            e.properties.insert(p.name, p);
        }
        e.factory = d.factory;
    }
    // Key columns of the inverse sides are known only now.
    for (auto& e : entities_) {
        for (auto& p : e.properties) {
            if (p.kind != Property::Kind::InverseToOne && p.kind != Property::Kind::InverseToMany) continue;
            const Property* other = nullptr;
            // Inherited properties are not copied down yet, so an inverse defined on a parent of
            // the target has to be found by walking up.
            for (int t = p.targetEntity; t >= 0 && !other; t = entities_[t].parent) {
                auto it = entities_[t].properties.find(p.inverse);
                if (it != entities_[t].properties.end()) other = &*it;
            }
            if (!other || other->kind != Property::Kind::StoredToOne)
                return fail(QStringLiteral("inverse of %1.%2 stores no key").arg(e.name, p.name));
            p.targetColumn = other->column;
        }
    }
    // Inherit: walk each entity's ancestors and copy what it does not define.
    for (int i = 0; i < int(entities_.size()); ++i) {
        // Nearest ancestor first, and existing names are kept, so the closest definition overrides
        // those above it. The copied column index stays valid because the family shares a table.
        // The factory follows the same rule, with a plain ManagedObject as the last resort.
        for (int a = entities_[i].parent; a >= 0; a = entities_[a].parent) {
            for (auto it = entities_[a].properties.begin(); it != entities_[a].properties.end(); ++it)
                if (!entities_[i].properties.contains(it.key())) entities_[i].properties.insert(it.key(), *it);
            if (!entities_[i].factory) entities_[i].factory = entities_[a].factory;
        }
        if (!entities_[i].factory) entities_[i].factory = [] { return std::make_shared<ManagedObject>(); };
    }
    // Runs after inheritance, so an index may name an inherited property.
    for (const auto& [entityName, keys] : indexDescs_) {
        const Entity* e = entity(entityName);
        if (!e) return fail(QStringLiteral("index on unknown entity %1").arg(entityName));
        if (keys.isEmpty()) return fail(QStringLiteral("index on %1 without properties").arg(entityName));
        std::vector<int> columns;
        for (const QString& key : keys) {
            auto it = e->properties.find(key);
            // The two inverse kinds have no column in this table and can't be indexed here.
            if (it == e->properties.end() ||
                (it->kind != Property::Kind::Attribute && it->kind != Property::Kind::StoredToOne))
                return fail(QStringLiteral("index on %1.%2, which is not stored in its table").arg(entityName, key));
            // Columns keep the order of the keys as given.
            columns.push_back(it->column);
        }
        tables_[e->table].indexes.push_back(std::move(columns));
    }
    return true;
}

}  // namespace zt::objectstore
