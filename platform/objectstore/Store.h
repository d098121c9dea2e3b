#pragma once
// The object store: one SQLite file (WAL, synchronous=FULL) opened through
// one connection that only the root context uses, and the context tree over
// it. Schema versions live in PRAGMA user_version; a store of an older
// version whose tables the model only extends (new attributes, entities or
// indexes) is migrated in place inside one transaction. A newer version, an
// unknown schema or a file that is not a database fails to open as
// incompatible or corrupt; any other failure (permissions, locks, I/O, disk
// full) is transient and the files are kept.
//
// Contexts and their objects belong to the store: use no object after its
// store is destroyed.

#include "platform/core/Error.h"
#include "platform/objectstore/Context.h"
#include "platform/objectstore/Model.h"

#include <QHash>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zt::objectstore {

inline const QString kObjectStoreErrorDomain = QStringLiteral("ZTObjectStoreErrorDomain");

enum StoreErrorCode {
    kStoreErrorIncompatible = 1,  // schema or model the store cannot migrate
    kStoreErrorCorrupt = 2,       // SQLITE_CORRUPT, SQLITE_NOTADB
    kStoreErrorTransient = 3,     // anything else SQLite or the file system said
    kStoreErrorInvalidRequest = 4,
    kStoreErrorNotOpen = 5,
};
// User-info key holding SQLite's extended result code, when there is one.
inline const QString kSQLiteCodeKey = QStringLiteral("sqliteCode");

struct StoreOptions {
    int busyTimeoutMs = 5000;
};

struct SaveNotification {
    std::vector<ObjectId> inserted, updated, deleted;
};

class Store {
public:
    explicit Store(std::shared_ptr<const Model> model);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Opens (creating folders and file as needed) and migrates. Null Error on
    // success. May be called again after a failure.
    Error open(const QString& path, const StoreOptions& options = {});
    void close();
    bool isOpen() const;
    QString path() const { return path_; }
    const Model& model() const { return *model_; }

    static bool isCorruptOrIncompatible(const Error& e) {
        return e.domain() == kObjectStoreErrorDomain &&
               (e.code() == kStoreErrorIncompatible || e.code() == kStoreErrorCorrupt);
    }
    // Deletes every entry below the store's folder (recursively) named the
    // store file's base name or beginning with the store's file name (the
    // file and its -wal, -shm and -journal companions); stops at the first
    // failure.
    static bool removeStoreFiles(const QString& storePath, Error* error);
    // Copies the store file and its companions to "broken-<base>-<time>.sqlite…"
    // in the same folder (a name the removal above never matches).
    static bool keepBrokenCopy(const QString& storePath, QString* copyPath, Error* error);

    Context& rootContext() { return *root_; }
    Context& mainContext() { return *main_; }
    // The main thread gets the main context; every other thread its own
    // context, made on first call and kept for the life of the store. Keyed by
    // the dispatch layer's thread id, which is never reused.
    Context& contextForCurrentThread();
    int threadContextCount() const;

    using WillSaveObserver = std::function<void(Context&)>;
    using DidSaveObserver = std::function<void(Context& root, const SaveNotification&)>;
    // Called before every context's save, outside any lock.
    void addWillSaveObserver(WillSaveObserver observer);
    // Called after each successful root save, outside any lock.
    void addDidSaveObserver(DidSaveObserver observer);

    // sqlite3_total_changes of the connection (0 when closed).
    qint64 totalChanges() const;
    // Runs after a root save wrote its rows and before COMMIT (tests, diagnostics).
    void setBeforeCommitHook(std::function<void()> hook);

private:
    friend class Context;
    friend class ManagedObject;
    struct Row {
        int entity = -1;
        std::vector<QVariant> cols;
    };

    Error openLocked(const QString& path, const StoreOptions& options);
    Error migrateLocked();
    Error sqliteError(int rc, const QString& what) const;
    sqlite3_stmt* statementLocked(const QString& sql, Error* error);
    const Row* dbRowLocked(const ObjectId& id);
    Row readRow(sqlite3_stmt* st, int table, int firstCol);
    qint64 allocatePk(int table);
    void fireWillSave(Context& c);
    void fireDidSave(const SaveNotification& n);

    std::shared_ptr<const Model> model_;
    QString path_;
    sqlite3* db_ = nullptr;
    mutable std::recursive_mutex data_;  // the data lock: a leaf, taken per call
    QHash<QString, sqlite3_stmt*> statements_;
    std::vector<std::unordered_map<qint64, Row>> rowCache_;  // per table: rows as in the file
    // A table's cached rows beyond this are dropped after a save: the cache
    // serves runs of reads, the file holds the rest.
    static constexpr size_t kRowCacheLimit = 8192;
    std::function<void()> beforeCommit_;

    std::mutex idMutex_;  // leaf
    std::vector<qint64> nextPk_;

    std::unique_ptr<Context> root_;
    std::unique_ptr<Context> main_;
    mutable std::mutex threadMutex_;  // leaf
    std::unordered_map<quint64, std::unique_ptr<Context>> threadContexts_;

    std::mutex observerMutex_;  // leaf
    std::vector<WillSaveObserver> willSave_;
    std::vector<DidSaveObserver> didSave_;
};

}  // namespace zt::objectstore
