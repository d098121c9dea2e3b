#pragma once
// The item store of one signed-in user: the SQLite file
// "<COREDATA>/<name>.sqlite" and its contexts. The item manager owns one and
// answers its store operations (submanagedObjectContext, saveChanges:) with it.
//
// Commit convention of every writer: change objects in
// submanagedObjectContext(), save that context, then call saveChanges().
//
// Opening: a store that is corrupt or was written by a model it cannot
// migrate is kept as "broken-<name>-<time>.sqlite", its files are removed and
// an empty store is made once. Any other failure (permissions, locks, I/O,
// disk full) keeps the files untouched. When no store could be opened the
// error 9999 is presented once on the main thread, and the contexts still
// work in memory: fetches find only unsaved objects, the root's saves fail.

#include "platform/core/Error.h"
#include "platform/objectstore/Store.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>

namespace zt {

class ZTItem;

inline const QString kZTItemStoreErrorDomain = QStringLiteral("ZentroveErrorDomain");
constexpr qint64 kZTItemStoreOpenErrorCode = 9999;

class ZTItemStore {
public:
    // Opens the store now; see openError() for the outcome.
    ZTItemStore(const QString& name, const QString& coreDataFolder);
    ~ZTItemStore();
    ZTItemStore(const ZTItemStore&) = delete;
    ZTItemStore& operator=(const ZTItemStore&) = delete;

    // The main thread's context is the main context; every other thread has
    // its own, kept for the life of the process.
    objectstore::Context* submanagedObjectContext();
    objectstore::Context* managedObjectContext();
    // The root context, which writes the file.
    objectstore::Context* backgroundObjectContext();
    std::shared_ptr<const objectstore::Model> managedObjectModel() const;
    objectstore::Store& store() { return *store_; }

    QString storePath() const { return path_; }
    bool hasStore() const { return store_->isOpen(); }
    // Null when the store opened; else the 9999 error that was presented.
    Error openError() const { return openError_; }
    // A corrupt or incompatible store was set aside and an empty one made:
    // backing files that no item owns may hold edits the old store knew.
    bool replaced() const { return replaced_; }

    // Deletes the store's entries in its folder (subfolders included): the
    // file and its companions, see Store::removeStoreFiles; stops at the
    // first failure.
    static bool removeSQLiteFilesAtStoreURL(const QString& storePath, Error* error);

    // Saves the main context when it has changes, then the root context when
    // it has changes, on the calling thread. Failures are logged only; error
    // is never written.
    void saveChanges(Error* error = nullptr);
    // The writers' commit: saves the context when it has changes, then
    // saveChanges(). Failures are logged only.
    void commit(objectstore::Context* context);

    // Deletes the item (re-fetched by id) with its subtree and records in the
    // calling thread's context and commits.
    void removeItem(const std::shared_ptr<ZTItem>& item);
    // The same for several items in one commit; the remover of this store's
    // items in ZTItem::removeSelectedChildren.
    void removeItems(const QList<std::shared_ptr<ZTItem>>& items);

    // How the open error is shown (a message box in the drive service); it
    // runs on the main queue. Without a presenter the error is logged only.
    using ErrorPresenter = std::function<void(const Error&)>;
    static void setErrorPresenter(ErrorPresenter presenter);

    // Root saves seen by the merge observer (diagnostics).
    int rootSavesMerged() const;

private:
    void openStore();
    void contextWillSave(objectstore::Context& context);
    void rootContextDidSave(objectstore::Context& root, const objectstore::SaveNotification& note);

    QString name_;
    QString path_;
    std::unique_ptr<objectstore::Store> store_;
    Error openError_;
    bool replaced_ = false;
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace zt
