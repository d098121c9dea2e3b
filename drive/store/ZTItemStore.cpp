/*
 * Opens one user's SQLite-backed object store and moves every commit through a chain of saves: the
 * writer's context, then the main context, then the root context, which writes the file.
 * Construction installs the observers, opens the file and registers a remover with ZTItem, so
 * removals started by items come back here and end in the same commit. The outcome of opening
 * stays in openError_ and replaced_. Failed saves are logged and not reported to the caller.
 */
#include "drive/store/ZTItemStore.h"

#include "drive/store/ZTFileSystemModel.h"
#include "drive/store/ZTItem.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

#include <QDir>
#include <QThread>
#include <atomic>
#include <mutex>

namespace zt {

using namespace objectstore;

namespace {
// Guards g_presenter, which all stores of the process share; a presenter set after a store failed
// to open is not told of that failure.
std::mutex g_presenterMutex;
ZTItemStore::ErrorPresenter g_presenter;
}  // namespace

// State the main-queue merge may still touch after the store is gone.
struct ZTItemStore::Shared {
    std::atomic<int> merged{0};
};

ZTItemStore::ZTItemStore(const QString& name, const QString& coreDataFolder)
    : name_(name),
      path_(QDir(coreDataFolder).filePath(name + QStringLiteral(".sqlite"))),
      store_(std::make_unique<Store>(ZTFileSystemModel::model())),
      shared_(std::make_shared<Shared>()) {
    store_->addWillSaveObserver([this](Context& c) { contextWillSave(c); });
    store_->addDidSaveObserver([this](Context& root, const SaveNotification& n) { rootContextDidSave(root, n); });
    openStore();
    // The store's address is the key, and the callback holds a bare this, so the registration must
    // not outlive this object.
    ZTItem::setRemover(store_.get(), [this](const QList<std::shared_ptr<ZTItem>>& items) { removeItems(items); });
}

// Runs while store_ still exists, since its address is needed to find the registration.
ZTItemStore::~ZTItemStore() { ZTItem::setRemover(store_.get(), {}); }

void ZTItemStore::openStore() {
    Error error = store_->open(path_);
    if (!error) return;
    if (Store::isCorruptOrIncompatible(error)) {
        QString copy;
        Error copyError;
        if (Store::keepBrokenCopy(path_, &copy, &copyError))
            log::line(QStringLiteral("item store: kept the unreadable store as %1").arg(copy));
        else
            log::line(QStringLiteral("item store: could not keep a copy of the unreadable store: %1").arg(copyError.toString()));
        Error removeError;
        if (!removeSQLiteFilesAtStoreURL(path_, &removeError)) {
            log::line(QStringLiteral("could not remove has changed sqilte"));
            error = removeError;
        } else {
            // Tried once only: if the second open fails too, its error replaces the first one,
            // replaced_ stays false and the reporting below runs.
            error = store_->open(path_);
            replaced_ = !error;
        }
    }
    if (!error) return;
    // Transient failures keep the user's files: a locked or unreadable store
    // still holds upload records and local-only items.
    Error wrapped = Error::withTexts(kZTItemStoreErrorDomain, kZTItemStoreOpenErrorCode,
                                     QStringLiteral("Failed to initialize the application's saved data"));
    // The presenter sees the general error; the real cause stays reachable under
    // kUnderlyingErrorKey.
    wrapped.userInfo().insert(kUnderlyingErrorKey, QVariant::fromValue(error));
    openError_ = wrapped;
    log::line(QStringLiteral("item store: %1 (%2)").arg(wrapped.toString(), error.toString()));
    ErrorPresenter presenter;
    {
        // Copied under the lock and called without it, so a presenter may itself call
        // setErrorPresenter(). The queued block holds its own copies and does not need this store.
        std::lock_guard l(g_presenterMutex);
        presenter = g_presenter;
    }
    if (presenter) dispatch::mainQueue().async([presenter, wrapped] { presenter(wrapped); });
}

void ZTItemStore::setErrorPresenter(ErrorPresenter presenter) {
    std::lock_guard l(g_presenterMutex);
    g_presenter = std::move(presenter);
}

Context* ZTItemStore::submanagedObjectContext() { return &store_->contextForCurrentThread(); }
Context* ZTItemStore::managedObjectContext() { return &store_->mainContext(); }
Context* ZTItemStore::backgroundObjectContext() { return &store_->rootContext(); }
std::shared_ptr<const Model> ZTItemStore::managedObjectModel() const { return ZTFileSystemModel::model(); }

bool ZTItemStore::removeSQLiteFilesAtStoreURL(const QString& storePath, Error* error) {
    return Store::removeStoreFiles(storePath, error);
}

void ZTItemStore::saveChanges(Error*) {
    Context& main = store_->mainContext();
    if (main.hasChanges()) {
        Error e;
        if (!main.save(&e)) log::line(QStringLiteral("主线程保存失败%1").arg(e.toString()));
    }
    // Looked at after the main save, because that save hands its changes up to the root. The root
    // is tried even when the main save failed, as it may hold changes of its own.
    Context& root = store_->rootContext();
    if (root.hasChanges()) {
        Error e;
        if (!root.save(&e)) {
            log::line(QStringLiteral("线程%1").arg(dispatch::currentThreadId()));
            log::line(QStringLiteral("后台线程保存失败%1").arg(e.toString()));
        }
    }
}

void ZTItemStore::commit(Context* context) {
    Error e;
    // A null context is allowed and just skips this step. A failed save here does not stop
    // saveChanges(), so changes already in the main or root context still get written.
    if (context && context->hasChanges() && !context->save(&e))
        log::line(QStringLiteral("后台线程保存失败%1").arg(e.toString()));
    saveChanges();
}

void ZTItemStore::removeItem(const std::shared_ptr<ZTItem>& item) {
    if (item) removeItems({item});
}

void ZTItemStore::removeItems(const QList<std::shared_ptr<ZTItem>>& items) {
    if (items.isEmpty()) return;
    Context* ctx = submanagedObjectContext();
    ctx->performAndWait([&] {
        // The items may belong to another thread's context, so they are looked up again by id in
        // this one; null items and ids without an object are skipped.
        for (const std::shared_ptr<ZTItem>& item : items)
            if (ObjectPtr mine = item ? ctx->object(item->objectID()) : nullptr) ctx->deleteObject(mine);
        ctx->processPendingChanges();
        commit(ctx);
    });
}

void ZTItemStore::contextWillSave(Context&) {
    // Ids are permanent from insert on; nothing to obtain before a save.
}

void ZTItemStore::rootContextDidSave(Context& root, const SaveNotification&) {
    if (&root != &store_->rootContext()) return;
    // Contexts read through to their parents, so the main context needs no
    // merge; count on the main queue for diagnostics.
    std::weak_ptr<Shared> weak = shared_;
    // The block may run after the store is destroyed; lock() then gives null and the save goes
    // uncounted.
    auto count = [weak] {
        if (auto s = weak.lock()) ++s->merged;
    };
    if (dispatch::isMainThread())
        count();
    else
        dispatch::mainQueue().async(count);
}

int ZTItemStore::rootSavesMerged() const { return shared_->merged; }

}  // namespace zt
