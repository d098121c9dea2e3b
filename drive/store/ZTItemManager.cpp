/*
 * Keeps one account's item tree in an object store: it finds or creates the root, resolves display
 * paths to items, and inserts directories, files, categories, log rows and upload records. The
 * root id and the type image map are shared under mutex_, while the backing folder maker is global
 * to every manager. Work runs on submanagedObjectContext() or on a context the caller passes, and
 * items that may come from elsewhere are looked up again by object id. Setup must store a root id
 * first, because path lookups, and the creators built on them, answer null without one. Some
 * inserts commit themselves; others leave that to the caller.
 */
#include "drive/store/ZTItemManager.h"

#include "foundation/NSString+PathUtils.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/Bundle.h"
#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"

#include <QDateTime>
#include <algorithm>
#include <limits>

namespace zt {

using objectstore::Context;
using objectstore::FetchRequest;
using objectstore::ObjectPtr;
using objectstore::Predicate;

namespace {

// Guards g_maker, which belongs to the process and not to one manager.
std::mutex g_makerMutex;
ZTItemManager::BackingFolderMaker g_maker;

// Warnings carry the operation and its source position.
void warn(const char* variant, const char* func, int line) {
    log::line(QStringLiteral("WARRING:%1/n/tfunc:%2/n/t%3\n\t%4")
                  .arg(QLatin1String(variant), QLatin1String(func), QLatin1String(__FILE__))
                  .arg(line));
}
// A macro, so that __func__ and __LINE__ are those of the place that warns and not of warn()
// itself.
#define ZT_WARN(variant) warn(variant, __func__, __LINE__)

// Local time at fixed width with the largest unit first, so sorting the text also sorts by time
// while the clock runs forward.
QString nowStamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy/MM/dd HH:mm:ss")); }

// "/a/b/" -> "b", "a" -> "a", "/" -> "/". Trailing slashes are dropped first, otherwise "/a/b/"
// would give an empty name.
QString lastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    // Without this case the root would be cut after its only slash and come out empty.
    if (p == QLatin1String("/")) return p;
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? p : p.mid(slash + 1);
}

// "/a/b" -> "/a", "/a" -> "/", "a" -> "".
QString deletingLastComponent(const QString& path) {
    QString p = path;
    while (p.size() > 1 && p.endsWith(QLatin1Char('/'))) p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0) return QString(QLatin1String(""));
    if (slash == 0) return QStringLiteral("/");
    return p.left(slash);
}

// Gives null both for a null object and for one of another class, so callers need a single check
// after an insert or a lookup.
template <class T>
std::shared_ptr<T> as(const ObjectPtr& o) {
    return std::dynamic_pointer_cast<T>(o);
}

const QString kZTItem = QStringLiteral("ZTItem");
const QString kZTRoot = QStringLiteral("ZTRoot");
const QString kZTCategory = QStringLiteral("ZTCategory");
const QString kZTFile = QStringLiteral("ZTFile");
const QString kZTDirectory = QStringLiteral("ZTDirectory");
// renderLocalizedDirectoryWithDocType() relies on exactly three entries, and on their order: the
// table at index i gets the resource of the language at index i.
const QString kLocalizedTables[] = {QStringLiteral("en"), QStringLiteral("zh-Hans"), QStringLiteral("zh-Hant")};

}  // namespace

// ---------------------------------------------------------------- construction

ZTItemManager* ZTItemManager::managerWithName(const QString& name) {
    // The name counts on the first call only; later calls get the same manager whatever name they
    // pass. If the first call yields null, that null is kept and setup is not tried again. The
    // manager is released from its unique_ptr and lives until the process ends.
    static std::once_flag once;
    static ZTItemManager* shared = nullptr;
    std::call_once(once, [&] { shared = initWithName(name).release(); });
    return shared;
}

std::unique_ptr<ZTItemManager> ZTItemManager::initWithName(const QString& name) {
    return initWithName(name, ZTPathIndicator::pathForCoreDataStorage());
}

// Answers null for an empty name or when the root cannot be set up, so a manager that is returned
// has had its root found or created.
std::unique_ptr<ZTItemManager> ZTItemManager::initWithName(const QString& name, const QString& coreDataFolder) {
    if (name.isEmpty()) {
        log::line(QStringLiteral("ERROR: accounID is invalid!"));
        return nullptr;
    }
    std::unique_ptr<ZTItemManager> m(new ZTItemManager(name, coreDataFolder));
    // Must follow construction: creating a root commits through store_, which the constructor
    // makes.
    if (!m->setupRootWithAccounID(name)) return nullptr;
    return m;
}

// A missing or unreadable plist is not fatal; the image map then simply stays unfilled. No lock is
// taken, since no other thread can know the object yet.
ZTItemManager::ZTItemManager(const QString& name, const QString& coreDataFolder) : name_(name) {
    const QString plistPath = bundle::pathForResource(QStringLiteral("fileTypeImg"), QStringLiteral("plist"));
    if (!plistPath.isEmpty()) {
        Error e;
        if (auto v = plist::readFile(plistPath, &e))
            fileTypeImage_ = v->toMap();
        else
            log::line(QStringLiteral("item manager: fileTypeImg.plist unreadable: %1").arg(e.toString()));
    }
    // Removals by the listing sweep go through the store's removeItem() and commit.
    store_ = std::make_unique<ZTItemStore>(name, coreDataFolder);
}

ZTItemManager::~ZTItemManager() = default;

// Replaces the maker for all managers at once. Folders rendered earlier keep the paths already
// stored in their items.
void ZTItemManager::setBackingFolderMaker(BackingFolderMaker maker) {
    std::lock_guard l(g_makerMutex);
    g_maker = std::move(maker);
}

QString ZTItemManager::renderBackingFolder(const QString& key) const {
    // The maker is copied under the lock and called after it is released, so a slow maker blocks
    // nobody and one that calls setBackingFolderMaker() does not deadlock. With no maker set the
    // answer is a null string.
    BackingFolderMaker maker;
    {
        std::lock_guard l(g_makerMutex);
        maker = g_maker;
    }
    return maker ? maker(key) : QString();
}

QVariantMap ZTItemManager::fileTypeImage() const {
    std::lock_guard l(mutex_);
    return fileTypeImage_;
}

void ZTItemManager::setFileTypeImage(const QVariantMap& map) {
    std::lock_guard l(mutex_);
    fileTypeImage_ = map;
}

void ZTItemManager::commit(Context* context) { store_->commit(context); }

// ---------------------------------------------------------------- root

bool ZTItemManager::setupRootWithAccounID(const QString& accountID) {
    if (accountID.isEmpty()) {
        log::line(QStringLiteral("ERROR: accounID is invalid!"));
        return false;
    }
    // Three outcomes: one stored root is reused, none leads to a new one, and several make setup
    // fail instead of picking one. A failed fetch also ends here, so that it is not mistaken for
    // an empty store and answered with a second root.
    Context* ctx = submanagedObjectContext();
    bool ok = false;
    ctx->performAndWait([&] {
        FetchRequest request(kZTRoot, Predicate::equal(QStringLiteral("accountID"), accountID));
        request.includesSubentities = false;
        Error fetchError;
        const QList<ObjectPtr> roots = ctx->fetch(request, &fetchError);
        if (fetchError) {
            log::line(QStringLiteral("ERROR: fetch [Root] failed: %1").arg(fetchError.toString()));
            return;
        }
        if (roots.size() == 1) {
            setRootItem(as<ZTRoot>(roots.first()));
            ok = true;
            return;
        }
        if (roots.size() > 1) {
            log::line(QStringLiteral("ERROR: mutiple [Root]"));
            return;
        }
        auto root = as<ZTRoot>(ctx->insertObject(kZTRoot));
        if (!root) {
            log::line(QStringLiteral("ERROR: create [Root] failed!"));
            return;
        }
        // The name is set before displayPath() is read, because the backing folder is rendered
        // from that path.
        root->setName(QStringLiteral("/"));
        root->setItemFlag(QStringLiteral("Root"), true, false);
        root->setBackupPath(renderBackingFolder(root->displayPath()));
        if (auto trash = as<ZTDirectory>(ctx->insertObject(kZTDirectory))) {
            trash->setName(QStringLiteral(".Trashes"));
            // The trash joins the root before its own display path is read, since the path depends
            // on the parent.
            root->addChildObject(trash);
            trash->setBackupPath(renderBackingFolder(trash->displayPath()));
        }
        // This is the value the fetch above searches for; it is what lets the next start find this
        // root again.
        root->setAccountID(accountID);
        setRootItem(root);
        commit(ctx);
        ok = true;
    });
    return ok;
}

// Only the id is kept, and each call resolves it in the current context, so no root object is
// carried from one context to another. The lock covers just the copy of the id and is free again
// before the context is asked.
std::shared_ptr<ZTRoot> ZTItemManager::rootItem() {
    objectstore::ObjectId id;
    {
        std::lock_guard l(mutex_);
        id = rootId_;
    }
    if (id.isNull()) return nullptr;
    return as<ZTRoot>(submanagedObjectContext()->object(id));
}

void ZTItemManager::setRootItem(const std::shared_ptr<ZTRoot>& root) {
    std::lock_guard l(mutex_);
    rootId_ = root ? root->objectID() : objectstore::ObjectId{};
}

// ---------------------------------------------------------------- creation

template <class T>
static std::shared_ptr<T> createLocal(ZTItemManager* m, const QString& displayPath, const QString& entity,
                                      const QString& flag, bool isDir, const char* func) {
    // For "/a/b.txt" the parent is "/a" and the name "b.txt". The parent must exist and be a
    // directory kind other than None. No check for an existing child of that name is made here,
    // and nothing is committed: both are left to the caller.
    const QString parentPath = deletingLastComponent(displayPath);
    const QString name = lastComponent(displayPath);
    if (m->typeOfDirectoryDispalyPath(parentPath) == DirectoryKindNone) {
        warn("", func, __LINE__);
        return nullptr;
    }
    Context* ctx = m->submanagedObjectContext();
    ZTItemPtr found = m->itemWithDisplayPath(parentPath);
    // The parent is resolved again by id in ctx, so that parent and child are linked within one
    // context.
    ZTItemPtr parent = found ? as<ZTItem>(ctx->object(found->objectID())) : nullptr;
    if (!parent) {
        warn(" parentItem is nil!", func, __LINE__);
        return nullptr;
    }
    std::shared_ptr<T> item;
    ctx->performAndWait([&] {
        item = as<T>(ctx->insertObject(entity));
        if (!item) return;
        item->setName(name);
        item->setItemFlag(flag, isDir, true);
        parent->addChildObject(item);
    });
    if (!item) warn("", func, __LINE__);
    return item;
}

std::shared_ptr<ZTDirectory> ZTItemManager::createDirectoryWithDisplayPath(const QString& displayPath) {
    // Passing __func__ makes warnings raised in the shared helper name this method.
    return createLocal<ZTDirectory>(this, displayPath, kZTDirectory, QStringLiteral("Directory"), true, __func__);
}

std::shared_ptr<ZTFile> ZTItemManager::createFileWithDisplayPath(const QString& displayPath) {
    return createLocal<ZTFile>(this, displayPath, kZTFile, QStringLiteral("File"), false, __func__);
}

// Builds an item from a descriptor in the caller's context and does not commit it. It has no
// parent yet unless the descriptor's values bring one.
ZTItemPtr ZTItemManager::newSyncItemWithDescriptor1(const ItemDescriptor& d, Context* context) {
    if (!context) return nullptr;
    ZTItemPtr item;
    context->performAndWait([&] {
        item = as<ZTItem>(context->insertObject(kZTItem));
        if (!item) return;
        // The flags "syncEntry" and "syncDirectory" are the ones typeOfDirectoryDispalyPath()
        // later tests. Another descriptor type leaves the flag unset here.
        switch (d.type()) {
        case DescriptorTypeEntry: item->setFlag(QStringLiteral("syncEntry")); break;
        case DescriptorTypeDirectory: item->setFlag(QStringLiteral("syncDirectory")); break;
        case DescriptorTypeFile: item->setFlag(QStringLiteral("syncFile")); break;
        default: break;
        }
        const qint64 size = d.size();
        // The sign of the size tells the kind: -1 makes a directory, 120 a file. Zero decides
        // nothing, so isDir is left as it was.
        if (size != 0) item->setIsDir(size < 0);
        item->setTemp(false);
        // Comes last, so values in the descriptor win over those set above.
        item->updateByDescriptor(d.values());
    });
    return item;
}

ObjectPtr ZTItemManager::insertNewItemWithDisplayName(const QString& name, const QString& entityName,
                                                      Context* context) {
    if (name.isEmpty() || entityName.isEmpty() || !context) {
        ZT_WARN(" param error!");
        return nullptr;
    }
    ObjectPtr o;
    context->performAndWait([&] {
        o = context->insertObject(entityName);
        // Written by key because the entity is only known at run time; the entity named must have
        // a "name" attribute.
        if (o) o->setValue(QStringLiteral("name"), name);
    });
    if (!o) ZT_WARN("");
    return o;
}

ObjectPtr ZTItemManager::insertNewItemWithDisplayName1(const QString& name, const QString& entityName,
                                                       const QString& flag, Context* context) {
    ObjectPtr o = insertNewItemWithDisplayName(name, entityName, context);
    // A null flag is stored as no value, while an empty but non-null flag is stored as an empty
    // text.
    if (o) context->performAndWait([&] { o->setValue(QStringLiteral("flag"), flag.isNull() ? QVariant() : QVariant(flag)); });
    return o;
}

// The new row is blank and uncommitted; filling and committing it is up to the caller.
std::shared_ptr<ZTFileCache> ZTItemManager::creatCacheItemContext(Context* context) {
    if (!context) return nullptr;
    std::shared_ptr<ZTFileCache> cache;
    context->performAndWait([&] { cache = as<ZTFileCache>(context->insertObject(QStringLiteral("ZTFileCache"))); });
    if (!cache) ZT_WARN("");
    return cache;
}

// Keeps one category per type under the root: an existing one is selected and returned, otherwise
// one is built, attached and committed. Type 0 and types without a name give null.
std::shared_ptr<ZTCategory> ZTItemManager::categoryWithType(unsigned type) {
    if (type == 0) return nullptr;
    const QString categoryName = ZTPathIndicator::categoryNameWithType(type);
    if (categoryName.isEmpty()) {
        log::line(QStringLiteral("ERROR: unknown category type %1").arg(type));
        return nullptr;
    }
    Context* ctx = submanagedObjectContext();
    std::shared_ptr<ZTCategory> answer;
    ctx->performAndWait([&] {
        std::shared_ptr<ZTRoot> root = rootItem();
        if (!root) {
            ZT_WARN(" item is nil!");
            return;
        }
        for (const ZTItemPtr& c : root->child()) {
            auto cat = as<ZTCategory>(c);
            // The entity name is compared as well as the class, so an object that merely casts to
            // ZTCategory is not taken for one.
            if (cat && cat->entityName() == kZTCategory && cat->docType() == qint64(type)) {
                // This path returns without a commit, so the mark waits for the next commit of the
                // context; the creating path below commits its own.
                cat->setSelected(true);
                answer = cat;
                return;
            }
        }
        auto cat = as<ZTCategory>(ctx->insertObject(kZTCategory));
        if (!cat) {
            ZT_WARN("");
            return;
        }
        cat->setName(categoryName);
        cat->setSelected(true);
        cat->setItemFlag(QStringLiteral("Category"), true, false);
        cat->setDocType(type);
        // A null folder is tolerated: the category is then created without its localized names.
        if (auto localized = renderLocalizedDirectoryWithDocType(type)) cat->addChildObject(localized);
        root->addChildObject(cat);
        // Only after the category hangs under the root is its display path complete enough to
        // render the backing folder.
        cat->setBackupPath(renderBackingFolder(cat->displayPath()));
        commit(ctx);
        answer = cat;
    });
    return answer;
}

// All or nothing: it returns a folder with all three tables, or null after deleting what it had
// inserted. It does not commit; categoryWithType() does that once the folder is attached.
std::shared_ptr<ZTDirectory> ZTItemManager::renderLocalizedDirectoryWithDocType(unsigned type) {
    Context* ctx = submanagedObjectContext();
    std::shared_ptr<ZTDirectory> folder;
    ctx->performAndWait([&] {
        // Every object inserted here is recorded, so that discard() can take back a partial set
        // before anyone commits it.
        QList<ObjectPtr> made;
        auto discard = [&] {
            for (const ObjectPtr& o : made) ctx->deleteObject(o);
        };
        auto dir = as<ZTDirectory>(ctx->insertObject(kZTDirectory));
        if (dir) {
            made << dir;
            dir->setName(QStringLiteral(".localized"));
            dir->setItemFlag(QStringLiteral("Directory"), true, false);
        }
        QList<std::shared_ptr<ZTFile>> tables;
        for (const QString& lang : kLocalizedTables) {
            auto table = as<ZTFile>(ctx->insertObject(kZTFile));
            // A failed insert is not handled here; the count check after the loop catches it.
            if (!table) continue;
            made << table;
            table->setName(lang + QStringLiteral(".strings"));
            table->setItemFlag(QStringLiteral("File"), false, false);
            tables << table;
        }
        if (!dir || tables.size() != 3) {
            log::line(QStringLiteral("ERROR: renderLocalizedDirectory (ZTFile) faild!"));
            discard();
            return;
        }
        // The folder has no parent yet, so the key is made from its name and the type: type 2
        // gives ".localized_2". That keeps the folders of different categories apart, although all
        // have the same name.
        dir->setBackupPath(renderBackingFolder(QStringLiteral("%1_%2").arg(dir->name()).arg(type)));
        for (int i = 0; i < 3; ++i) {
            const QString path = bundle::pathForResource(QStringLiteral("localized/") + kLocalizedTables[i],
                                                         QStringLiteral("strings"));
            if (path.isEmpty()) {
                log::line(QStringLiteral("ERROR: renderLocalizedDirectory (backupPath) faild!"));
                discard();
                return;
            }
            // The table points straight at the bundled resource; no copy is made.
            tables[i]->setBackupPath(path);
        }
        // Children are attached only once every resource has been found, so discard() deals with
        // unlinked objects alone.
        for (const auto& t : tables) dir->addChildObject(t);
        folder = dir;
    });
    return folder;
}

// ---------------------------------------------------------------- records

QString ZTItemManager::lowerCaseExtension(const QString& name) {
    // "A.TXT" -> "txt", "a.tar.GZ" -> "gz"; ".profile" and "a." have no extension, because the dot
    // is first or last.
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0 || dot == name.size() - 1) return QString(QLatin1String(""));
    return name.mid(dot + 1).toLower();
}

void ZTItemManager::createZTLogBy(const ZTItemPtr& item, LogOpType opType, const QString& path, bool isDir) {
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        auto row = as<ZTLog>(ctx->insertObject(QStringLiteral("ZTLog")));
        if (!row) return;
        // The item may come from another context, so its twin in ctx is preferred; the object
        // passed in serves when ctx does not know the id.
        ZTItemPtr mine = item ? as<ZTItem>(ctx->object(item->objectID())) : nullptr;
        if (!mine) mine = item;
        row->setTimeSamp(nowStamp());
        // Only a null path falls back to the item's display path; an empty one is stored as given.
        row->setPath(!path.isNull() ? path : (mine ? mine->displayPath() : QString()));
        row->setOpType(opType);
        // -1 stands for a directory. With neither a directory nor an item, size and extension are
        // not set here.
        if (isDir) {
            row->setSize(-1);
        } else if (mine) {
            row->setSize(mine->size());
            row->setFileExtension(lowerCaseExtension(mine->name()));
        }
        commit(ctx);
    });
}

void ZTItemManager::createSuccessZTLog(const QString& displayPath) {
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        auto row = as<ZTLog>(ctx->insertObject(QStringLiteral("ZTLog")));
        if (!row) return;
        // For "/a/B.TXT" the row gets the file name "B.TXT", the full path and the extension
        // "txt".
        const QString name = lastComponent(displayPath);
        row->setTimeSamp(nowStamp());
        row->setFileName(name);
        row->setPath(displayPath);
        row->setFileExtension(lowerCaseExtension(name));
        row->setOpType(LogOpTypeUpload);
        row->setSize(-1);
        commit(ctx);
    });
}

void ZTItemManager::createFailedZTLog(const QString& path, LogOpType opType, const QString& fileName, bool isDir,
                                      const Error& error) {
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        auto row = as<ZTLog>(ctx->insertObject(QStringLiteral("ZTLog")));
        if (!row) return;
        row->setTimeSamp(nowStamp());
        QString name;
        // Two ways to call: with a file name, path is already the folder and is stored unchanged.
        // Without one, path is split, so "/a/b.txt" becomes name "b.txt" and path "/a".
        if (!fileName.isEmpty()) {
            name = fileName;
            row->setPath(path);
        } else {
            name = lastComponent(path);
            row->setPath(deletingLastComponent(path));
        }
        row->setFileName(name);
        row->setFileExtension(lowerCaseExtension(name));
        row->setOpType(opType);
        // The two texts are joined without a separator.
        row->setError(error.localizedDescription() + error.localizedRecoverySuggestion());
        if (isDir) row->setSize(-1);
        commit(ctx);
    });
}

// The record is committed as active before it is returned. Null means the insert failed and
// nothing was stored.
std::shared_ptr<ZTDirectUpload> ZTItemManager::createZTDirectUpload(const QString& localPath,
                                                                    const QString& parentDocID) {
    Context* ctx = submanagedObjectContext();
    std::shared_ptr<ZTDirectUpload> record;
    ctx->performAndWait([&] {
        record = as<ZTDirectUpload>(ctx->insertObject(QStringLiteral("ZTDirectUpload")));
        if (!record) return;
        record->setBackupPath(localPath);
        record->setParentIdentifier(parentDocID);
        // Nothing at the path reads as the largest unsigned size, which a
        // signed column cannot hold: stored as -1 (the uploader rewrites it).
        const quint64 size = PathUtils::size(localPath);
        // The comparison is made on the unsigned value, before the cast, since a value over the
        // limit would already have changed in the cast. 4096 stays 4096.
        record->setSize(size > quint64(std::numeric_limits<qint64>::max()) ? -1 : qint64(size));
        record->setStatus(TransferStatusActive);
        commit(ctx);
    });
    return record;
}

// The directory counterpart of createZTDirectUpload(): the status marks it as a folder and no size
// is written.
void ZTItemManager::createZTDirectDirectory(const QString& localPath, const QString& parentDocID) {
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        auto record = as<ZTDirectUpload>(ctx->insertObject(QStringLiteral("ZTDirectUpload")));
        if (!record) return;
        record->setBackupPath(localPath);
        record->setParentIdentifier(parentDocID);
        record->setStatus(TransferStatusFolder);
        commit(ctx);
    });
}

// ---------------------------------------------------------------- removal

void ZTItemManager::removeItem(const ZTItemPtr& item) { store_->removeItem(item); }

void ZTItemManager::removeZTLogItem(const std::shared_ptr<ZTLog>& row) {
    if (!row) return;
    Context* ctx = submanagedObjectContext();
    // The row is looked up by id because it may belong to another context. If it is already gone
    // nothing is deleted, but the commit below still runs.
    if (ObjectPtr mine = ctx->object(row->objectID())) {
        ctx->deleteObject(mine);
        ctx->processPendingChanges();
    }
    commit(ctx);
}

// ---------------------------------------------------------------- queries

namespace {

// The folder of the last lookup on this thread that matched every component
// exactly: a run of lookups in one folder (a listing's getattr of each entry)
// resolves the folder once. Used only while the item still has that path.
struct FolderMemo {
    // Compared as an address and never dereferenced; it keeps managers used on the same thread
    // from reading each other's folder.
    const void* owner = nullptr;
    QStringList parts;
    // The folder's display path when it was stored. If the folder or one of its ancestors is
    // renamed or moved, the current path differs and the memo is passed over.
    QString path;
    // An id and not an object, so the folder is fetched afresh from the context in use.
    objectstore::ObjectId id;
};
// One memo per thread, hence no lock. A lookup in another folder overwrites it.
thread_local FolderMemo tFolderMemo;

}  // namespace

ZTItemPtr ZTItemManager::itemWithDisplayPath(const QString& displayPath) {
    std::shared_ptr<ZTRoot> root = rootItem();
    if (!root) return nullptr;
    // A path without a leading slash has no place in the tree and gives null.
    if (!displayPath.startsWith(QLatin1Char('/'))) return nullptr;
    // Each step first asks the name index for an exact match and only then
    // compares every child ignoring case and normalization, so a lookup in a
    // folder of thousands of items does not read them all.
    Context* ctx = root->managedObjectContext();
    const QStringList parts = ZTItem::pathComponents(displayPath);
    ZTItemPtr cur = root;
    ctx->performAndWait([&] {
        // Component 0 stands for the root, where cur already is. For "/a/b/c" the walk covers 1 to
        // 3 and the folder of the last component is at index 2; for "/" the loop does not run and
        // the root is returned.
        qsizetype first = 1;
        const qsizetype folderDepth = parts.size() - 2;  // index of the folder of the last component
        FolderMemo& memo = tFolderMemo;
        // The depth test leaves out items directly under the root, whose folder needs no lookup.
        // On a hit for "/a/b/c" the walk starts at index 3, so only "c" is searched.
        if (folderDepth >= 1 && memo.owner == this && memo.parts.size() == folderDepth + 1 &&
            std::equal(memo.parts.cbegin(), memo.parts.cend(), parts.cbegin())) {
            const ZTItemPtr folder = std::dynamic_pointer_cast<ZTItem>(ctx->object(memo.id));
            if (folder && !folder->isDeleted() && folder->displayPath() == memo.path) {
                cur = folder;
                first = parts.size() - 1;
            }
        }
        // Stays true while each component is found as spelled. A folder reached through another
        // spelling is not memoized: if "A" had matched "a", the memo would go on answering "a"
        // even after a real "A" was created.
        bool exact = true;
        // Captures cur by reference, so each call searches below the folder reached so far.
        const auto named = [&](const QString& name) {
            FetchRequest request(kZTItem, Predicate::equalObject(QStringLiteral("parent"), cur->objectID()) &&
                                              Predicate::equal(QStringLiteral("name"), name));
            const QList<ObjectPtr> hit = ctx->fetch(request);
            return hit.isEmpty() ? nullptr : as<ZTItem>(hit.first());
        };
        for (qsizetype i = first; i < parts.size() && cur; ++i) {
            // The spelling as given, then the composed and the decomposed one
            // are asked of the index; only a name differing in case reads
            // every sibling.
            ZTItemPtr next = named(parts[i]);
            exact = exact && next;
            for (const auto form : {QString::NormalizationForm_C, QString::NormalizationForm_D}) {
                if (next) break;
                if (const QString other = parts[i].normalized(form); other != parts[i]) next = named(other);
            }
            // The costly fallback, reached only when every index query missed. If it finds
            // nothing, cur becomes null, the loop ends and the lookup answers null.
            cur = next ? next : cur->fetchChildWithName(parts[i]);
            // Stores the folder and not the item itself, so the next sibling can profit. When the
            // walk started from the memo this index is skipped and the memo stays as it is.
            if (i == folderDepth && cur && exact)
                memo = FolderMemo{this, parts.mid(0, folderDepth + 1), cur->displayPath(), cur->objectID()};
        }
    });
    return cur;
}

// Answers an item only when its backing path is unique within an entity; otherwise the next entity
// is tried, and null is the final answer.
ZTItemPtr ZTItemManager::itemWithBackupPath(const QString& backupPath, Context* context) {
    if (!context || backupPath.isNull()) return nullptr;
    ZTItemPtr answer;
    context->performAndWait([&] {
        for (const QString& entity : {kZTItem, kZTFile, kZTCategory}) {
            FetchRequest request(entity, Predicate::equal(QStringLiteral("backupPath"), backupPath));
            // Subentities are left out so each pass counts rows of its own entity; otherwise one
            // ZTFile row could be counted in the ZTItem pass too.
            request.includesSubentities = false;
            // Two rows are enough to tell a unique match from an ambiguous one.
            request.fetchLimit = 2;
            const QList<ObjectPtr> found = context->fetch(request);
            if (found.size() == 1) {
                answer = as<ZTItem>(found.first());
                return;
            }
        }
    });
    return answer;
}

QList<ObjectPtr> ZTItemManager::itemsWithEntityName(const QString& entityName, const Predicate& predicate,
                                                    bool includesSubentities, Context* context) {
    QList<ObjectPtr> out;
    if (!context) return out;
    context->performAndWait([&] {
        FetchRequest request(entityName, predicate);
        request.includesSubentities = includesSubentities;
        Error e;
        out = context->fetch(request, &e);
        // A failed fetch looks the same to the caller as one without matches: an empty list.
        if (e) out.clear();
    });
    return out;
}

QList<ObjectPtr> ZTItemManager::itemsWithEntityName(const QString& entityName, const Predicate& predicate,
                                                    bool includesSubentities) {
    FetchRequest request(entityName, predicate);
    request.includesSubentities = includesSubentities;
    Error e;
    // Uses the manager's managedObjectContext() directly, with no performAndWait around the fetch.
    QList<ObjectPtr> out = managedObjectContext()->fetch(request, &e);
    if (e) out.clear();
    return out;
}

// Selects by the stored isDir value and not by flag or entity. The fetch is not wrapped in
// performAndWait, so call it where the context may be used.
QList<ZTItemPtr> ZTItemManager::fetchAllDirWithContext(Context* context) {
    QList<ZTItemPtr> out;
    if (!context) return out;
    FetchRequest request(kZTItem, Predicate::equal(QStringLiteral("isDir"), true));
    for (const ObjectPtr& o : context->fetch(request))
        if (auto i = as<ZTItem>(o)) out << i;
    return out;
}

// createLocal() uses this as its gate: None means nothing may be created under the path. A missing
// item and one that is not a directory both give None.
DirectoryKind ZTItemManager::typeOfDirectoryDispalyPath(const QString& displayPath) {
    const ZTItemPtr item = itemWithDisplayPath(displayPath);
    if (!item) {
        ZT_WARN(" item is nil!");
        return DirectoryKindNone;
    }
    const QString flag = item->flag();
    // Either a sync flag or the ZTDirectory entity makes it a directory; the item type then
    // decides between synced and local. A ZTDirectory with a type other than these two gives None.
    if (flag == QLatin1String("syncEntry") || flag == QLatin1String("syncDirectory") ||
        item->entityName() == kZTDirectory) {
        switch (item->itemType()) {
        case ItemTypeSync: return DirectoryKindSynced;
        case ItemTypeDocument: return DirectoryKindLocal;
        default: return DirectoryKindNone;
        }
    }
    // Tested after the block above, so a ZTDirectory carrying this flag is still judged by its
    // item type.
    if (flag == QLatin1String("syncEntryVirtual")) return DirectoryKindVirtualEntry;
    log::line(QStringLiteral("WARRING: item is not a directory!\n\tfunc:%1\n\t%2")
                  .arg(QLatin1String(__func__), displayPath));
    return DirectoryKindNone;
}

}  // namespace zt
