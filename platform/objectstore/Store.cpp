/*
 * Runs one SQLite connection and the tree of contexts above it. Opening a path sets up the
 * connection, brings the tables in line with the model and then works out the next free key of
 * each table; the key scan comes last because it needs the tables to exist. Rows are read through
 * prepared statements cached by their SQL text and a row cache per table. Connection, statements
 * and rows share the recursive data lock, while key counters, thread contexts and observers have
 * mutexes of their own. Closing drops statements and cached rows but keeps the contexts and
 * counters.
 */
#include "platform/objectstore/Store.h"

#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace zt::objectstore {

namespace {

// Quoting lets a name that is also an SQL keyword, such as order, serve as a table or column.
QString quoted(const QString& name) { return QLatin1Char('"') + name + QLatin1Char('"'); }

// Booleans and relationship keys share INTEGER; readRow tells them apart again by the column type
// in the model.
const char* sqlType(AttributeType t) { return t == AttributeType::Text ? "TEXT" : "INTEGER"; }

Error fsError(const std::error_code& ec, const QString& what) {
    Error e = Error::withTexts(kPOSIXErrorDomain, ec.value(),
                               QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(ec.message().c_str())));
    return e;
}

}  // namespace

Store::Store(std::shared_ptr<const Model> model) : model_(std::move(model)) {
    // A table's index in the model also indexes rowCache_ and nextPk_. Both are sized just once,
    // here, so the model must already be finalized.
    rowCache_.resize(model_->tables().size());
    nextPk_.assign(model_->tables().size(), 1);
    // The root context has no parent, main is its child, and the thread contexts made later are
    // children of main.
    root_.reset(new Context(this, nullptr, ContextKind::Root, QStringLiteral("root")));
    main_.reset(new Context(this, root_.get(), ContextKind::Main, QStringLiteral("main")));
}

// The contexts go after this body has run, in reverse order of declaration: thread contexts, then
// main, then root, so a child is gone before its parent.
Store::~Store() { close(); }

// Statements are finalized before the connection, since sqlite3_close_v2 would otherwise keep it
// alive until the last one is gone. The row cache is emptied because the next open may name
// another file. Calling this on a closed store does no harm.
void Store::close() {
    std::lock_guard l(data_);
    for (sqlite3_stmt* st : std::as_const(statements_)) sqlite3_finalize(st);
    statements_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    for (auto& c : rowCache_) c.clear();
}

bool Store::isOpen() const {
    std::lock_guard l(data_);
    return db_ != nullptr;
}

// The low byte of an extended result code is its primary code: 779 (SQLITE_CORRUPT_INDEX) & 0xff
// is 11, SQLITE_CORRUPT, so it counts as corrupt, while 266 (SQLITE_IOERR_READ) gives 10 and
// counts as transient. The full code goes into the user info. The message is the connection's
// latest one, so call this before any other SQLite call on it.
Error Store::sqliteError(int rc, const QString& what) const {
    int primary = rc & 0xff;
    int code = (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) ? kStoreErrorCorrupt : kStoreErrorTransient;
    QString msg = db_ ? QString::fromUtf8(sqlite3_errmsg(db_)) : QString::fromUtf8(sqlite3_errstr(rc));
    Error e = Error::withTexts(kObjectStoreErrorDomain, code, QStringLiteral("%1: %2").arg(what, msg));
    e.userInfo().insert(kSQLiteCodeKey, rc);
    return e;
}

Error Store::open(const QString& path, const StoreOptions& options) {
    std::lock_guard l(data_);
    // close() takes the data lock again, which works because the mutex is recursive.
    close();
    Error e = openLocked(path, options);
    if (e) {
        for (sqlite3_stmt* st : std::as_const(statements_)) sqlite3_finalize(st);
        statements_.clear();
        // SQLite usually hands back a connection even when opening fails, so it has to be closed
        // here too. With db_ null again, isOpen() is false and open() can be retried.
        if (db_) sqlite3_close_v2(db_);
        db_ = nullptr;
        log::line(QStringLiteral("object store: cannot open %1: %2").arg(path, e.toString()));
    }
    return e;
}

Error Store::openLocked(const QString& path, const StoreOptions& options) {
    path_ = path;
    QString folder = QFileInfo(path).absolutePath();
    std::error_code ec;
    std::filesystem::create_directories(folder.toStdString(), ec);
    if (ec) return fsError(ec, QStringLiteral("creating %1").arg(folder));

    // NOMUTEX turns off SQLite's own locking of the connection, so every use of db_ has to happen
    // under the data lock.
    int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return sqliteError(rc, QStringLiteral("open"));
    sqlite3_extended_result_codes(db_, 1);
    // Set before the first statement, so that the journal mode change and the migration already
    // wait for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db_, options.busyTimeoutMs);

    auto execSimple = [&](const char* sql, const QString& what) -> Error {
        char* msg = nullptr;
        int r = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
        sqlite3_free(msg);
        return r == SQLITE_OK ? Error() : sqliteError(r, what);
    };
    // Reading the journal mode is the first read of the file: garbage fails here.
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    QString mode = rc == SQLITE_ROW ? QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) : QString();
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return sqliteError(rc, QStringLiteral("journal mode"));
    if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
        return Error::withTexts(kObjectStoreErrorDomain, kStoreErrorTransient,
                                QStringLiteral("journal mode stays %1").arg(mode));
    if (Error e = execSimple("PRAGMA synchronous=FULL", QStringLiteral("synchronous"))) return e;
    // 32 MiB of pages (the default is 2 MiB): the tables and indexes of a
    // tree of 100,000 items stay in memory, lookups do not read the file.
    if (Error e = execSimple("PRAGMA cache_size=-32768", QStringLiteral("cache size"))) return e;
    if (Error e = migrateLocked()) return e;

    for (size_t t = 0; t < model_->tables().size(); ++t) {
        // Two sources give the next key, and the larger wins. MAX(Z_PK) is NULL for an empty
        // table, which reads as 0 and gives 1. sqlite_sequence remembers the highest key ever
        // stored: if rows 8 and 9 were deleted and 7 is the highest left, MAX gives 8 but the
        // sequence gives 10, so deleted keys are not handed out again.
        qint64 next = 1;
        QString sql = QStringLiteral("SELECT MAX(\"Z_PK\") FROM %1").arg(quoted(model_->tables()[t].name));
        if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            next = sqlite3_column_int64(st, 0) + 1;
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(db_, "SELECT seq FROM sqlite_sequence WHERE name = ?", -1, &st, nullptr) == SQLITE_OK) {
            QByteArray n = model_->tables()[t].name.toUtf8();
            sqlite3_bind_text(st, 1, n.constData(), int(n.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) next = std::max(next, sqlite3_column_int64(st, 0) + 1);
        }
        sqlite3_finalize(st);
        std::lock_guard il(idMutex_);
        // The counter never moves back on a reopen, so keys already handed out by this Store stay
        // taken even if their rows were not written.
        nextPk_[t] = std::max(nextPk_[t], next);
    }
    return {};
}

// Compares the file with the model first and changes nothing until all checks have passed. Steps
// are collected for whatever is absent, whether or not the version differs, so a new index or
// column is also added to a store that already has the current version.
Error Store::migrateLocked() {
    auto incompatible = [](const QString& text) {
        return Error::withTexts(kObjectStoreErrorDomain, kStoreErrorIncompatible, text);
    };
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &st, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) return sqliteError(rc, QStringLiteral("schema version"));

    // Existing tables and their columns.
    QHash<QString, QStringList> existing;
    // The sqlite_ tables are left out because AUTOINCREMENT makes SQLite create sqlite_sequence,
    // which the check below would report as a table the model lacks.
    rc = sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1,
                            &st, nullptr);
    if (rc != SQLITE_OK) return sqliteError(rc, QStringLiteral("schema"));
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        existing.insert(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), {});
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return sqliteError(rc, QStringLiteral("schema"));
    for (auto it = existing.begin(); it != existing.end(); ++it) {
        QString sql = QStringLiteral("PRAGMA table_info(%1)").arg(quoted(it.key()));
        if (sqlite3_prepare_v2(db_, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
            return sqliteError(sqlite3_errcode(db_), QStringLiteral("schema"));
        while (sqlite3_step(st) == SQLITE_ROW)
            it->append(QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))));
        sqlite3_finalize(st);
    }

    const int target = model_->version();
    if (version > target) return incompatible(QStringLiteral("store version %1 is newer than %2").arg(version).arg(target));
    // Version 0 is what SQLite reports for a new file. With no tables it means a store to create;
    // with tables, the file was not set up by this code.
    if (version == 0 && !existing.isEmpty()) return incompatible(QStringLiteral("store has an unknown schema"));
    QHash<QString, const Model::Table*> ours;
    for (const auto& t : model_->tables()) ours.insert(t.name, &t);
    // Only additions can be migrated, so a table or column the model no longer has makes the store
    // incompatible, even at the same version. Z_PK and Z_ENT are exempt because they belong to the
    // layout and are not listed among the model's columns.
    for (auto it = existing.constBegin(); it != existing.constEnd(); ++it) {
        const Model::Table* t = ours.value(it.key());
        if (!t) return incompatible(QStringLiteral("store has a table %1 the model lacks").arg(it.key()));
        for (const QString& col : *it)
            if (col != QLatin1String("Z_PK") && col != QLatin1String("Z_ENT") && !t->columnByName.contains(col))
                return incompatible(QStringLiteral("store has a column %1.%2 the model lacks").arg(it.key(), col));
    }

    // Additive migration (or creation) in one transaction.
    QStringList steps;
    for (const auto& t : model_->tables()) {
        if (!existing.contains(t.name)) {
            // AUTOINCREMENT makes SQLite record the highest key in sqlite_sequence, which
            // openLocked relies on to avoid reusing keys of deleted rows.
            QString sql = QStringLiteral("CREATE TABLE %1 (\"Z_PK\" INTEGER PRIMARY KEY AUTOINCREMENT, \"Z_ENT\" TEXT NOT NULL")
                              .arg(quoted(t.name));
            for (const auto& c : t.columns) sql += QStringLiteral(", %1 %2").arg(quoted(c.name), QLatin1String(sqlType(c.type)));
            steps << sql + QLatin1Char(')');
        } else {
            // Rows that already exist read as NULL, that is nil, in an added column; the model's
            // default value is not filled in here.
            for (const auto& c : t.columns)
                if (!existing.value(t.name).contains(c.name))
                    steps << QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3")
                                 .arg(quoted(t.name), quoted(c.name), QLatin1String(sqlType(c.type)));
        }
        steps << QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (\"Z_ENT\")")
                     .arg(quoted(QStringLiteral("Z_%1_Z_ENT").arg(t.name)), quoted(t.name));
        for (const auto& c : t.columns)
            if (c.indexed)
                steps << QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                             .arg(quoted(QStringLiteral("Z_%1_%2").arg(t.name, c.name)), quoted(t.name), quoted(c.name));
        // The column order is kept, as it decides which lookups the index can serve. An index over
        // columns a and b of table T is named Z_T_a_b.
        for (const std::vector<int>& index : t.indexes) {
            QStringList names, columns;
            for (int col : index) {
                names << t.columns[col].name;
                columns << quoted(t.columns[col].name);
            }
            steps << QStringLiteral("CREATE INDEX IF NOT EXISTS %1 ON %2 (%3)")
                         .arg(quoted(QStringLiteral("Z_%1_%2").arg(t.name, names.join(QLatin1Char('_')))), quoted(t.name),
                              columns.join(QStringLiteral(", ")));
        }
    }
    // The version is written inside the same transaction as the tables, so a failed migration
    // leaves both as they were.
    if (version != target) steps << QStringLiteral("PRAGMA user_version = %1").arg(target);

    char* msg = nullptr;
    // IMMEDIATE takes the write lock at the start, so a competing writer is met here and not
    // halfway through the steps. This runs on every open, even when the steps change nothing.
    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) return sqliteError(rc, QStringLiteral("migration"));
    for (const QString& sql : steps) {
        rc = sqlite3_exec(db_, sql.toUtf8().constData(), nullptr, nullptr, &msg);
        sqlite3_free(msg);
        if (rc != SQLITE_OK) {
            // The error is built before ROLLBACK, which would replace the connection's message
            // with its own.
            Error e = sqliteError(rc, QStringLiteral("migration"));
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return e;
        }
    }
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, &msg);
    sqlite3_free(msg);
    if (rc != SQLITE_OK) {
        Error e = sqliteError(rc, QStringLiteral("migration"));
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return e;
    }
    if (version != 0 && version != target)
        log::line(QStringLiteral("object store: migrated %1 from version %2 to %3").arg(path_).arg(version).arg(target));
    return {};
}

// Returns a statement that the cache owns until close(): callers must not finalize it, but must
// reset it after use, because the next caller with the same SQL gets the same statement. Values
// belong in bound parameters; text that differs per value would add an entry for each one.
sqlite3_stmt* Store::statementLocked(const QString& sql, Error* error) {
    auto it = statements_.find(sql);
    if (it != statements_.end()) return *it;
    sqlite3_stmt* st = nullptr;
    QByteArray u = sql.toUtf8();
    int rc = sqlite3_prepare_v3(db_, u.constData(), int(u.size()), SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    if (rc != SQLITE_OK) {
        Error e = sqliteError(rc, QStringLiteral("prepare"));
        log::line(QStringLiteral("object store: %1").arg(e.toString()));
        setError(error, e);
        return nullptr;
    }
    statements_.insert(sql, st);
    return st;
}

// Expects Z_ENT at firstCol, followed by the table's columns in model order, as dbRowLocked
// selects them. A NULL leaves an invalid QVariant, which stands for nil.
Store::Row Store::readRow(sqlite3_stmt* st, int table, int firstCol) {
    const Model::Table& t = model_->tables()[table];
    Row r;
    const char* ent = reinterpret_cast<const char*>(sqlite3_column_text(st, firstCol));
    r.entity = ent ? model_->entityIndex(QString::fromUtf8(ent)) : -1;
    // An entity name that the model does not know, or that belongs to another table, gives -1,
    // which dbRowLocked treats as no object.
    if (r.entity >= 0 && model_->entities()[r.entity].table != table) r.entity = -1;
    r.cols.resize(t.columns.size());
    for (size_t i = 0; i < t.columns.size(); ++i) {
        int c = firstCol + 1 + int(i);
        if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
        switch (t.columns[i].type) {
        case AttributeType::Text:
            r.cols[i] = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                          sqlite3_column_bytes(st, c));
            break;
        case AttributeType::Integer: r.cols[i] = static_cast<qint64>(sqlite3_column_int64(st, c)); break;
        case AttributeType::Boolean: r.cols[i] = sqlite3_column_int64(st, c) != 0; break;
        }
    }
    return r;
}

// Returns null for a closed store, a table index out of range, a row that does not exist, a failed
// read or a row of unknown entity. The caller must hold the data lock for as long as it uses the
// pointer, which points into the row cache and dies when that entry is dropped. Adding other rows
// does not move it, since unordered_map keeps its elements in place.
const Store::Row* Store::dbRowLocked(const ObjectId& id) {
    if (!db_ || id.table < 0 || id.table >= int(rowCache_.size())) return nullptr;
    auto& cache = rowCache_[id.table];
    auto it = cache.find(id.pk);
    if (it != cache.end()) return it->second.entity >= 0 ? &it->second : nullptr;
    const Model::Table& t = model_->tables()[id.table];
    QString sql = QStringLiteral("SELECT \"Z_ENT\"");
    for (const auto& c : t.columns) sql += QStringLiteral(", ") + quoted(c.name);
    sql += QStringLiteral(" FROM %1 WHERE \"Z_PK\" = ?").arg(quoted(t.name));
    sqlite3_stmt* st = statementLocked(sql, nullptr);
    if (!st) return nullptr;
    sqlite3_bind_int64(st, 1, id.pk);
    const Row* out = nullptr;
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        // A row of unknown entity is cached as well, so it is not read again. A key without a row
        // is not cached and goes to the file each time.
        auto ins = cache.emplace(id.pk, readRow(st, id.table, 0)).first;
        out = ins->second.entity >= 0 ? &ins->second : nullptr;
    } else if (rc != SQLITE_DONE) {
        log::line(QStringLiteral("object store: reading %1: %2").arg(id.toString(), sqliteError(rc, QStringLiteral("read")).toString()));
    }
    // Without the reset the statement would keep its read transaction open. It also makes the
    // cached statement ready for the next key.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return out;
}

// Keys come from memory, without touching the file or the data lock, so an object has its id
// before it is saved. A key drawn but never stored just leaves a gap.
qint64 Store::allocatePk(int table) {
    std::lock_guard l(idMutex_);
    return nextPk_[table]++;
}

Context& Store::contextForCurrentThread() {
    if (dispatch::isMainThread()) return *main_;
    const quint64 key = dispatch::currentThreadId();
    std::lock_guard l(threadMutex_);
    auto it = threadContexts_.find(key);
    if (it != threadContexts_.end()) return *it->second;
    // The map holds pointers, so the returned reference stays valid when the map grows. Lookup and
    // insertion happen under one lock.
    auto* c = new Context(this, main_.get(), ContextKind::Thread, QStringLiteral("thread %1").arg(key));
    threadContexts_.emplace(key, std::unique_ptr<Context>(c));
    return *c;
}

int Store::threadContextCount() const {
    std::lock_guard l(threadMutex_);
    return int(threadContexts_.size());
}

void Store::addWillSaveObserver(WillSaveObserver observer) {
    std::lock_guard l(observerMutex_);
    willSave_.push_back(std::move(observer));
}

void Store::addDidSaveObserver(DidSaveObserver observer) {
    std::lock_guard l(observerMutex_);
    didSave_.push_back(std::move(observer));
}

void Store::fireWillSave(Context& c) {
    // The list is copied so that observers run without the mutex: one of them may then add another
    // observer without deadlock, and the new one is first called at the next save. fireDidSave
    // works the same way.
    std::vector<WillSaveObserver> obs;
    {
        std::lock_guard l(observerMutex_);
        obs = willSave_;
    }
    for (auto& o : obs) o(c);
}

void Store::fireDidSave(const SaveNotification& n) {
    std::vector<DidSaveObserver> obs;
    {
        std::lock_guard l(observerMutex_);
        obs = didSave_;
    }
    for (auto& o : obs) o(*root_, n);
}

qint64 Store::totalChanges() const {
    std::lock_guard l(data_);
    return db_ ? sqlite3_total_changes64(db_) : 0;
}

void Store::setBeforeCommitHook(std::function<void()> hook) {
    std::lock_guard l(data_);
    beforeCommit_ = std::move(hook);
}

// Lists all matching entries first and deletes them afterwards, so the walk does not run over a
// tree that is changing under it. It knows nothing of open connections, so a store on this path
// should be closed first. A failure part way leaves the earlier entries deleted.
bool Store::removeStoreFiles(const QString& storePath, Error* error) {
    QFileInfo info(storePath);
    const std::string base = info.completeBaseName().toStdString();
    const std::string file = info.fileName().toStdString();
    // The store's own entries: the base name itself, and the file with its
    // companions ("-wal", "-shm", "-journal"). A store whose name merely
    // begins with this one's ("USER2.sqlite" beside "USER.sqlite") belongs to
    // someone else.
    auto isOurs = [&](const std::string& name) { return name == base || name.rfind(file, 0) == 0; };
    const std::filesystem::path folder = info.absolutePath().toStdString();
    std::error_code ec;
    std::vector<std::filesystem::path> doomed;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (isOurs(it->path().filename().string())) {
            doomed.push_back(it->path());
            // A matching folder is deleted whole, so its contents need no listing of their own.
            if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
        }
    }
    // A folder that does not exist holds nothing to delete and counts as success.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        setError(error, fsError(ec, QStringLiteral("listing %1").arg(QString::fromStdString(folder.string()))));
        return false;
    }
    for (const auto& p : doomed) {
        std::filesystem::remove_all(p, ec);
        if (ec) {
            setError(error, fsError(ec, QStringLiteral("removing %1").arg(QString::fromStdString(p.string()))));
            return false;
        }
    }
    return true;
}

// For USER.sqlite the copy is named broken-USER-<stamp>.sqlite, and -wal or -journal is added
// after that full name, so SQLite finds the companions beside the copy. The stamp goes down to
// milliseconds to keep copies apart. On failure copyPath is left alone and files already copied
// remain.
bool Store::keepBrokenCopy(const QString& storePath, QString* copyPath, Error* error) {
    QFileInfo info(storePath);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const QString copy = info.absolutePath() + QStringLiteral("/broken-%1-%2.%3").arg(info.completeBaseName(), stamp, info.suffix());
    // The -shm file is not copied because SQLite rebuilds it from the -wal file.
    for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-journal")}) {
        std::filesystem::path from = (storePath + suffix).toStdString();
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) continue;
        std::filesystem::copy_file(from, (copy + suffix).toStdString(), std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) {
            setError(error, fsError(ec, QStringLiteral("copying %1").arg(storePath + suffix)));
            return false;
        }
    }
    if (copyPath) *copyPath = copy;
    return true;
}

}  // namespace zt::objectstore
