#pragma once
// The object model: entities with single inheritance, typed nullable
// attributes, relationships with inverses and delete rules, named fetch
// templates and a version number. Defined in code, then finalized into the
// table layout the store uses: one table per entity hierarchy (column Z_ENT
// names the exact entity), one column per attribute of any entity in it, and
// one key column for each to-one relationship that stores the link.

#include "platform/objectstore/Predicate.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace zt::objectstore {

class ManagedObject;

enum class AttributeType { Text, Integer, Boolean };
enum class DeleteRule { Nullify, Cascade };

struct AttributeDesc {
    QString name;
    AttributeType type = AttributeType::Text;
    bool indexed = false;
    // Written at insert when valid; otherwise a new object's attribute is nil.
    QVariant defaultValue;
};

struct RelationshipDesc {
    QString name;
    QString destination;
    QString inverse;
    bool toMany = false;
    DeleteRule deleteRule = DeleteRule::Nullify;
    bool indexed = false;
};

struct EntityDesc {
    QString name;
    QString parent;  // empty for a root entity
    QList<AttributeDesc> attributes;
    QList<RelationshipDesc> relationships;
    // Makes the instance class of this entity; absent: the parent's, else ManagedObject.
    std::function<std::shared_ptr<ManagedObject>()> factory;
};

class Model {
public:
    explicit Model(int version) : version_(version) {}

    int version() const { return version_; }
    void addEntity(EntityDesc entity) { descs_.push_back(std::move(entity)); }
    void addFetchTemplate(const QString& name, FetchRequest request) { templates_.insert(name, std::move(request)); }
    // An index over several stored properties (attributes, to-one keys) of
    // the entity, in that order; made when the store opens, like the others.
    void addIndex(const QString& entity, const QStringList& properties) { indexDescs_.push_back({entity, properties}); }
    // A copy of the named template; callers change it (limit) freely.
    std::optional<FetchRequest> fetchRequestTemplate(const QString& name) const;

    // Checks the definitions and computes the layout; must succeed before use.
    bool finalize(QString* error);

    // ---- layout, valid after finalize()
    struct Column {
        QString name;
        AttributeType type = AttributeType::Text;  // Integer for key columns
        bool indexed = false;
        int targetTable = -1;  // key columns: the table the key points into
    };
    struct Table {
        QString name;  // the root entity's name
        std::vector<Column> columns;
        QHash<QString, int> columnByName;
        std::vector<std::vector<int>> indexes;  // columns of each addIndex() index
    };
    struct Property {
        enum class Kind { Attribute, StoredToOne, InverseToOne, InverseToMany };
        QString name;
        Kind kind = Kind::Attribute;
        AttributeType type = AttributeType::Text;
        QVariant defaultValue;
        int column = -1;        // Attribute, StoredToOne: column in own table
        int targetEntity = -1;  // relationships
        int targetTable = -1;
        int targetColumn = -1;  // Inverse*: the key column in the target table
        QString inverse;
        DeleteRule deleteRule = DeleteRule::Nullify;
        bool isRelationship() const { return kind != Kind::Attribute; }
    };
    struct Entity {
        QString name;
        int index = -1;
        int parent = -1;
        int table = -1;
        std::vector<int> selfAndDescendants;
        QHash<QString, Property> properties;  // inherited ones included
        std::function<std::shared_ptr<ManagedObject>()> factory;
    };

    const std::vector<Table>& tables() const { return tables_; }
    const std::vector<Entity>& entities() const { return entities_; }
    int entityIndex(const QString& name) const { return entityByName_.value(name, -1); }
    const Entity* entity(const QString& name) const;
    const Property* property(int entity, const QString& key) const;
    // True when entity is kind or one of its sub-entities.
    bool isKindOf(int entity, int kind) const;

private:
    int version_;
    std::vector<EntityDesc> descs_;
    QHash<QString, FetchRequest> templates_;
    std::vector<std::pair<QString, QStringList>> indexDescs_;
    std::vector<Table> tables_;
    std::vector<Entity> entities_;
    QHash<QString, int> entityByName_;
};

}  // namespace zt::objectstore
