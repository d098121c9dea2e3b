#pragma once
// The item store of the drive service: one per process, for the signed-in
// user. It owns the user's store and its contexts (ZTItemStore), the root of
// the item tree, and the operations that make, find and remove items and
// records.
//
// Contexts: every operation works in the calling thread's context
// (submanagedObjectContext) unless it takes one. The root is kept by object
// id only, and rootItem() answers the calling thread's instance of it, so a
// lookup never runs inside another thread's context and sees the caller's own
// unsaved inserts.
//
// Creation operations do not save: the caller saves its context and commits
// with saveChanges(). Record and removal operations save and commit
// themselves.

#include "drive/store/NSMutableDictionary+Descriptor.h"
#include "drive/store/ZTCategory.h"
#include "drive/store/ZTDirectUpload.h"
#include "drive/store/ZTDirectory.h"
#include "drive/store/ZTFile.h"
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTItem.h"
#include "drive/store/ZTItemStore.h"
#include "drive/store/ZTItemTypes.h"
#include "drive/store/ZTLog.h"
#include "drive/store/ZTRoot.h"
#include "platform/core/Error.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zt {

class ZTItemManager {
public:
    // The process-wide manager. The first call makes it for the name (the
    // session identifier) in the COREDATA folder; every later call answers
    // that same manager whatever it is given. When that construction failed,
    // every call answers nullptr for the life of the process.
    static ZTItemManager* managerWithName(const QString& name = {});

    // Construction outside the process-wide slot (tests, tools): opens
    // "<coreDataFolder>/<name>.sqlite" and sets up the root; nullptr when the
    // root cannot be set up (empty name, several roots in the store).
    static std::unique_ptr<ZTItemManager> initWithName(const QString& name, const QString& coreDataFolder);
    // The same in ZTPathIndicator::pathForCoreDataStorage().
    static std::unique_ptr<ZTItemManager> initWithName(const QString& name);

    ~ZTItemManager();
    ZTItemManager(const ZTItemManager&) = delete;
    ZTItemManager& operator=(const ZTItemManager&) = delete;

    // Makes an empty backing folder for a key (a display path, or
    // ".localized_<type>") in the persistent cache folder and answers its
    // path, empty on failure. The cache-folder layer installs it; without one
    // items are made without a backing folder.
    using BackingFolderMaker = std::function<QString(const QString& key)>;
    static void setBackingFolderMaker(BackingFolderMaker maker);

    QString name() const { return name_; }
    // Icon names by lower-case file extension, "other" for the rest.
    QVariantMap fileTypeImage() const;
    void setFileTypeImage(const QVariantMap& map);

    // ---- store (ZTItemStore)
    objectstore::Context* submanagedObjectContext() { return store_->submanagedObjectContext(); }
    objectstore::Context* managedObjectContext() { return store_->managedObjectContext(); }
    objectstore::Context* backgroundObjectContext() { return store_->backgroundObjectContext(); }
    std::shared_ptr<const objectstore::Model> managedObjectModel() const { return store_->managedObjectModel(); }
    // Commits the main and root contexts; failures are logged only.
    void saveChanges(Error* error = nullptr) { store_->saveChanges(error); }
    ZTItemStore& itemStore() { return *store_; }

    // ---- root
    // Finds the root of the account, or makes it ("/" with ".Trashes") and
    // commits. NO for an empty account id or a store holding several roots.
    bool setupRootWithAccounID(const QString& accountID);
    // The calling thread's instance of the root; nullptr when there is none.
    std::shared_ptr<ZTRoot> rootItem();
    void setRootItem(const std::shared_ptr<ZTRoot>& root);

    // ---- creation (nothing is saved)
    // A local folder or file below a folder that accepts new items
    // (typeOfDirectoryDispalyPath not None); nullptr after a logged warning.
    std::shared_ptr<ZTDirectory> createDirectoryWithDisplayPath(const QString& displayPath);
    std::shared_ptr<ZTFile> createFileWithDisplayPath(const QString& displayPath);
    // A server item (entity ZTItem, flag by the descriptor's type), not attached.
    ZTItemPtr newSyncItemWithDescriptor1(const ItemDescriptor& descriptor, objectstore::Context* context);
    // An object of the entity, named (and flagged); nullptr for an empty
    // name or entity, or an entity the store refuses.
    objectstore::ObjectPtr insertNewItemWithDisplayName(const QString& name, const QString& entityName,
                                                        objectstore::Context* context);
    objectstore::ObjectPtr insertNewItemWithDisplayName1(const QString& name, const QString& entityName,
                                                         const QString& flag, objectstore::Context* context);
    // An empty block-cache record.
    std::shared_ptr<ZTFileCache> creatCacheItemContext(objectstore::Context* context);
    // The category folder of a document-space type 1..7: found and marked
    // selected (nothing saved), or made with its ".localized" folder and
    // committed. nullptr for type 0 or an unknown type.
    std::shared_ptr<ZTCategory> categoryWithType(unsigned type);
    // A ".localized" folder holding the three name tables, not attached;
    // nullptr (and nothing left inserted) when a table resource is missing.
    std::shared_ptr<ZTDirectory> renderLocalizedDirectoryWithDocType(unsigned type);

    // ---- records (saved and committed)
    // Success row of an item; path defaults to the item's display path.
    void createZTLogBy(const ZTItemPtr& item, LogOpType opType, const QString& path, bool isDir);
    // Success row of a server folder that a direct upload made.
    void createSuccessZTLog(const QString& displayPath);
    // Failed row: with a file name the path is kept as given (the folder's),
    // without one it is split into folder and name. The error text is the
    // description directly followed by the recovery suggestion.
    void createFailedZTLog(const QString& path, LogOpType opType, const QString& fileName, bool isDir,
                           const Error& error);
    // A queued direct upload of a local file; size -1 when nothing is there.
    std::shared_ptr<ZTDirectUpload> createZTDirectUpload(const QString& localPath, const QString& parentDocID);
    // Record of a folder that a direct upload made on the server.
    void createZTDirectDirectory(const QString& localPath, const QString& parentDocID);

    // ---- removal (saved and committed)
    // Deletes the item with its subtree, cache record and upload record.
    void removeItem(const ZTItemPtr& item);
    void removeZTLogItem(const std::shared_ptr<ZTLog>& log);

    // ---- queries
    // The item at a display path, each component matched ignoring case and
    // Unicode normalization; an object of the calling thread's context.
    ZTItemPtr itemWithDisplayPath(const QString& displayPath);
    // The one item with the backing path among plain ZTItem, then ZTFile,
    // then ZTCategory; nullptr when none has exactly one.
    ZTItemPtr itemWithBackupPath(const QString& backupPath, objectstore::Context* context);
    // A fetch as a block on the context; errors give an empty list.
    QList<objectstore::ObjectPtr> itemsWithEntityName(const QString& entityName, const objectstore::Predicate& predicate,
                                                      bool includesSubentities, objectstore::Context* context);
    // The same on the main context (main thread only).
    QList<objectstore::ObjectPtr> itemsWithEntityName(const QString& entityName, const objectstore::Predicate& predicate,
                                                      bool includesSubentities);
    // Every item, kinds included, with isDir YES.
    QList<ZTItemPtr> fetchAllDirWithContext(objectstore::Context* context);
    // What may be created inside the folder at the path.
    DirectoryKind typeOfDirectoryDispalyPath(const QString& displayPath);

    // The lower-case extension of a name ("" when it has none).
    static QString lowerCaseExtension(const QString& name);

    // ---- free names and open files (ZTItemManager+Names.cpp)
    // A display path in the same folder at which no item exists: the name
    // numbered " (1)", " (2)", ... before its extension ("/A/r.docx" ->
    // "/A/r (1).docx"), case variants counting as taken. Always ends.
    QString convertToNewFilename(const QString& displayPath);
    // The candidate when it is free, else the next free one numbered after
    // the bare name (the name without extension).
    QString checkNameUsable(const QString& candidate, const QString& realName);
    // An application holds the document at the display path open (the
    // content cache's open-file list, ZTOpenFileProbe::shared()).
    bool ifFileOpenedWithPath(const QString& displayPath);
    // The text without its last two, or three, path extensions.
    static QString stringByDeleteConflictExtension(const QString& text);
    static QString stringByDeleteAllExtension(const QString& text);
    // The name's last three extensions joined by dots ("a.b.c.d" -> "b.c.d").
    static QString pathExtensionWithConflict(const QString& name);

    // ---- merge of server listings (ZTItemManager+Merge.cpp)
    // Both merges work in the calling thread's context and commit at the
    // end. An answer that did not parse (std::nullopt) changes nothing and
    // answers false; the caller then skips its own sweeps.
    //
    // Entry merge: files the entry documents under their category folders
    // (made when missing) and marks what it saw; a name of several
    // components ("a/b/c") becomes virtual entry folders "a" and "b" with the
    // entry "c" inside. An entry of no known document type is skipped. The
    // caller sweeps the root, the categories and the virtual folders with
    // sweepSelectedChildren().
    bool updateCategoryWithEntryDescriptors(const std::optional<QList<ItemDescriptor>>& entries);
    // Children merge of one server-backed folder: new entries become items
    // on the server only with an empty backing entry, new revisions mark
    // files stale (not while open), lock changes move the lock badge, and
    // server children the listing no longer holds are removed. Files with
    // content not yet on the server, and local-only children, are never
    // overwritten.
    bool updateSyncItem1(const ZTItemPtr& folder, const std::optional<QList<ItemDescriptor>>& children);
    // Removes the folder's children still marked after a listing's flip,
    // except those with "path" set and those whose subtree holds content not
    // yet on the server (their mark is cleared). Commits.
    void sweepSelectedChildren(const ZTItemPtr& folder);

private:
    ZTItemManager(const QString& name, const QString& coreDataFolder);
    QString renderBackingFolder(const QString& key) const;
    void commit(objectstore::Context* context);

    QString name_;
    std::unique_ptr<ZTItemStore> store_;
    mutable std::mutex mutex_;  // leaf: guards rootId_ and fileTypeImage_
    objectstore::ObjectId rootId_;
    QVariantMap fileTypeImage_;
};

}  // namespace zt
