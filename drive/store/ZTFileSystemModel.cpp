/*
 * Builds the object store's schema for the drive in memory and hands the same read-only model to
 * each caller. The item entity comes first, then the four entities that name it as parent, then
 * the cache and upload records tied to an item one to one, and last the direct uploads and log
 * entries, which have no relationships. A named fetch is added before finalize checks the whole
 * definition, and a definition it rejects ends the process.
 */
#include "drive/store/ZTFileSystemModel.h"

#include "drive/store/ZTCategory.h"
#include "drive/store/ZTDirectUpload.h"
#include "drive/store/ZTDirectory.h"
#include "drive/store/ZTFile.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItem.h"
#include "drive/store/ZTLog.h"
#include "drive/store/ZTRoot.h"
#include "platform/log/Log.h"

namespace zt {

using namespace objectstore;

namespace {

AttributeDesc text(const char* name, bool indexed = false) {
    return {QString::fromLatin1(name), AttributeType::Text, indexed, {}};
}
// The default is cast to qint64 because a plain 0 would make a QVariant holding an int. Text
// attributes, in contrast, get an invalid QVariant, so an unset text has no default value.
AttributeDesc number(const char* name, bool indexed = false) {
    return {QString::fromLatin1(name), AttributeType::Integer, indexed, QVariant(qint64(0))};
}
AttributeDesc boolean(const char* name, bool indexed = false) {
    return {QString::fromLatin1(name), AttributeType::Boolean, indexed, QVariant(false)};
}
// inverse is the name of the relationship on dest that points back, so a pair has to be renamed on
// both sides: "child" names "parent" and "parent" names "child". These are plain strings, which
// the compiler can't check.
RelationshipDesc rel(const char* name, const char* dest, const char* inverse, bool toMany, DeleteRule rule, bool indexed = false) {
    return {QString::fromLatin1(name), QString::fromLatin1(dest), QString::fromLatin1(inverse), toMany, rule, indexed};
}
// Yields a factory, so that the store can create the right C++ class for an entity while handling
// only ManagedObject pointers.
template <class T>
std::function<std::shared_ptr<ManagedObject>()> make() {
    return [] { return std::make_shared<T>(); };
}

std::shared_ptr<const Model> build() {
    auto m = std::make_shared<Model>(ZTFileSystemModel::kVersion);
    EntityDesc item{QStringLiteral("ZTItem"), {}, {}, {}, make<ZTItem>()};
    item.attributes = {text("name", true),       text("flag"),          text("identifier"),   text("rev"),
                       text("otag"),             text("docname"),       number("attrbute"),   number("size"),
                       boolean("isDir", true),   boolean("temp"),       boolean("selected"),  number("syncState", true),
                       boolean("hasConflict", true), number("clientTime"), number("modifiedTime"), boolean("timeStamp"),
                       text("path"),             text("backupPath", true)};
    // Deletion runs downwards only: deleting a folder with two cached documents also deletes both
    // documents and their two cache records, while deleting a cache or upload record merely clears
    // the item's link.
    item.relationships = {rel("child", "ZTItem", "parent", true, DeleteRule::Cascade),
                          rel("parent", "ZTItem", "child", false, DeleteRule::Nullify, true),
                          rel("ztFileCache", "ZTFileCache", "ztItem", false, DeleteRule::Cascade),
                          rel("ztFileUpload", "ZTFileUpload", "ztItem", false, DeleteRule::Cascade)};
    // ZTFileCache and ZTFileUpload are named above but added further down, so relationship targets
    // can't be resolved before finalize.
    m->addEntity(item);
    // A child by its exact name, without reading its siblings.
    m->addIndex(QStringLiteral("ZTItem"), {QStringLiteral("parent"), QStringLiteral("name")});
    EntityDesc root{QStringLiteral("ZTRoot"), QStringLiteral("ZTItem"), {text("accountID", true)}, {}, make<ZTRoot>()};
    m->addEntity(root);
    EntityDesc category{QStringLiteral("ZTCategory"), QStringLiteral("ZTItem"), {number("docType"), text("typename")}, {},
                        make<ZTCategory>()};
    m->addEntity(category);
    m->addEntity(EntityDesc{QStringLiteral("ZTFile"), QStringLiteral("ZTItem"), {}, {}, make<ZTFile>()});
    m->addEntity(EntityDesc{QStringLiteral("ZTDirectory"), QStringLiteral("ZTItem"), {}, {}, make<ZTDirectory>()});

    EntityDesc cache{QStringLiteral("ZTFileCache"), {}, {}, {}, make<ZTFileCache>()};
    cache.attributes = {text("bitmap"), number("blockNumber"), text("cRev"), number("truncateStatus")};
    cache.relationships = {rel("ztItem", "ZTItem", "ztFileCache", false, DeleteRule::Nullify, true)};
    m->addEntity(cache);

    EntityDesc upload{QStringLiteral("ZTFileUpload"), {}, {}, {}, make<ZTFileUpload>()};
    upload.attributes = {text("identifier"),     text("parentDocID"),   text("docName"),       number("size"),
                         text("backupPath"),     number("attrbute"),    text("rev"),           number("status", true),
                         boolean("needUpload"),  text("uploadid"),      number("uploadPartIndex"), number("totalPartIndex"),
                         text("partsMessageDic")};
    upload.relationships = {rel("ztItem", "ZTItem", "ztFileUpload", false, DeleteRule::Nullify, true)};
    m->addEntity(upload);

    // Without a relationship to ZTItem, these records are not removed when an item is deleted.
    // Some keys also differ from ZTFileUpload's, such as partMessageDic against partsMessageDic.
    EntityDesc direct{QStringLiteral("ZTDirectUpload"), {}, {}, {}, make<ZTDirectUpload>()};
    direct.attributes = {text("backupPath"),  text("parentIdentifier"), number("size"),     number("status", true),
                         text("identifier"),  text("rev"),              text("uploadid"),   number("uploadPartIndex"),
                         number("totalPartIndex"), text("partMessageDic"), text("suggestName"), boolean("cover")};
    m->addEntity(direct);

    // An entry keeps the path as text instead of linking to the item, so it outlives the item's
    // deletion.
    EntityDesc log{QStringLiteral("ZTLog"), {}, {}, {}, make<ZTLog>()};
    log.attributes = {text("path", true),  text("fileName"),    text("fileExtension"), number("opType"),
                      text("timeSamp", true), number("size"),   boolean("isDir"),      text("error", true)};
    m->addEntity(log);

    // Upload records that may wait to be sent, oldest first.
    FetchRequest wait(QStringLiteral("ZTFileUpload"),
                      Predicate::equal(QStringLiteral("status"), qint64(TransferStatusActive)) &&
                          Predicate::notNil(QStringLiteral("ztItem")));
    // A record whose item link is nil never matches, whatever its status; needUpload is not part
    // of the condition.
    m->addFetchTemplate(ZTFileSystemModel::kFetchWaitUploadFile, wait);

    QString error;
    if (!m->finalize(&error)) {
        // Logged first because qFatal does not return.
        log::line(QStringLiteral("item model: %1").arg(error));
        qFatal("item model definition is invalid: %s", qPrintable(error));
    }
    return m;
}

}  // namespace

std::shared_ptr<const Model> ZTFileSystemModel::model() {
    // A function-local static is initialized once even when several threads make the first call
    // together; the others wait for build to finish.
    static const std::shared_ptr<const Model> m = build();
    return m;
}

}  // namespace zt
