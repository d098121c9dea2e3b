/*
 * Answers the volume's callbacks by asking the coordinator about items and by making system calls
 * on the backing files. An open or a create puts a ZTFileHandle into the layer's user data, and
 * the later read, write, sync, preallocate and release calls take it back from there. A content
 * change runs in a fixed order: the coordinator prepares the range, the bytes change, the handle
 * is marked written, and the coordinator is told which range changed. Successful opens and creates
 * are also listed as weak references under openMutex_, so that an exchange of two documents can
 * correct the handles still open on them.
 */
#include "drive/volume/FileSystemClient.h"

#include "drive/store/ZTItem.h"

#include "drive/volume/ZTFileHandle.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "platform/fs/FileAttributes.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Context.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace zt;

namespace {

// The cast is unchecked: the user data must be null or the handle that openFileAtPath or
// createFileAtPath stored. Null stays null, so a caller that uses the handle must test it first.
std::shared_ptr<ZTFileHandle> handleOf(const fs::UserData& data) {
    return std::static_pointer_cast<ZTFileHandle>(data);
}

QString describe(const std::shared_ptr<ZTFileHandle>& handle) {
    return handle ? QStringLiteral("<ZTFileHandle %1>").arg(handle->dstPath()) : QStringLiteral("(null)");
}

// The backing path of a display path for the extended-attribute calls.
bool backingPath(ZTFileSystemCoordinator& c, const QString& path, QByteArray* out, Error* error) {
    // The calls need the path of the real file, not the one shown in the volume. An empty answer
    // means there is no such file: the caller gets ENOENT and *out keeps its old value.
    const QString backup = c.backupPathWithDisplayPath(path);
    if (backup.isEmpty()) {
        setError(error, Error::posix(ENOENT));
        return false;
    }
    *out = backup.toUtf8();
    return true;
}

}  // namespace

FileSystemClient* FileSystemClient::defaultClient() {
    static std::once_flag once;
    static FileSystemClient* shared = nullptr;
    // The lambda returns normally even without a coordinator, which uses up the once flag; that is
    // why a failed first call is never retried. The object is not deleted anywhere here, so
    // callers may keep the pointer.
    std::call_once(once, [] {
        ZTFileSystemCoordinator* coordinator = ZTFileSystemCoordinator::defaultCoordinator();
        if (!coordinator) {
            log::line(QStringLiteral("ERROR: FileSystemClient init failed!"));
            return;
        }
        shared = new FileSystemClient(*coordinator);
    });
    return shared;
}

quint64 FileSystemClient::behaviorForOpenMode(int mode) {
    // The whole value is compared, not just the access bits: 1 (O_WRONLY) gives write-only, while
    // 0 (O_RDONLY), 2 (O_RDWR) and O_WRONLY joined with another flag such as O_APPEND give update.
    return mode == O_WRONLY ? ZTFileHandle::BehaviorWriteOnly : ZTFileHandle::BehaviorUpdate;
}

void FileSystemClient::willMount() { log::line(QStringLiteral("WillMount")); }

void FileSystemClient::willUnmount() { log::line(QStringLiteral("WillUnmount")); }

std::optional<QStringList> FileSystemClient::contentsOfDirectoryAtPath(const QString& path, Error* error) {
    return coordinator_.listDirectoryAtPath(path, error);
}

std::optional<QList<fs::DirectoryEntry>> FileSystemClient::contentsOfDirectoryWithAttributesAtPath(const QString& path,
                                                                                                  Error* error) {
    return coordinator_.listDirectoryWithAttributesAtPath(path, error);
}

std::optional<QVariantMap> FileSystemClient::attributesOfItemAtPath(const QString& path, const fs::UserData&,
                                                                    Error* error) {
    // The lookup goes by path alone; the user data of an open file is not consulted.
    return coordinator_.attributesOfItemAtPath(path, error);
}

std::optional<QVariantMap> FileSystemClient::attributesOfFileSystemForPath(const QString&, Error*) {
    // Without attributes from the coordinator the map starts empty, so the answer holds at least
    // the two flags below. They are inserted last and replace values the coordinator gave for the
    // same keys. This call does not fail and leaves the error alone.
    QVariantMap attributes = coordinator_.fileSystemAttribute().value_or(QVariantMap());
    attributes.insert(fs::kVolumeSupportsExtendedDatesKey, true);
    attributes.insert(fs::kVolumeSupportsCaseSensitiveNamesKey, true);
    return attributes;
}

bool FileSystemClient::setAttributes(const QVariantMap& attributes, const QString& path, const fs::UserData& userData,
                                     Error* error) {
    return coordinator_.setAttributesOfItemAtPath(attributes, path, error, handleOf(userData));
}

bool FileSystemClient::openFileAtPath(const QString& path, int mode, fs::UserData* userData, Error* error) {
    const quint64 behavior = behaviorForOpenMode(mode);
    std::shared_ptr<ZTFileHandle> handle;
    Error e;
    // With a context the open runs inside performAndWait, which returns only after the lambda has
    // ended; the captures by reference rely on that. The behaviour was chosen from the full mode,
    // but the coordinator gets the access bits only.
    const auto open = [&] { handle = coordinator_.openFileAtPath1(path, behavior, &e, mode & O_ACCMODE); };
    if (objectstore::Context* context = coordinator_.managedObjectContext())
        context->performAndWait(open);
    else
        open();
    // An open succeeds only with a handle, a descriptor in it and no error. An error the
    // coordinator gave is kept; otherwise a handle without a descriptor reports its own errno, for
    // example EACCES, or EIO when that is 0.
    if (!handle) {
        log::line(QStringLiteral("open ERROR path: %1, fileHandle is nil").arg(path));
        // An open without a handle never succeeds, whatever errno holds now.
        if (e.isNull()) e = Error::posix(ENOENT);
    } else if (!handle->hasFileHandle() && e.isNull()) {
        // Every read and write would fail with EBADF: the open fails instead.
        e = Error::posix(handle->openErrno() ? handle->openErrno() : EIO);
    }
    setError(error, e);
    *userData = handle;  // also on failure: the layer drops it at once
    // Failed opens are not listed, although their handle is handed out too. The list holds weak
    // references, so it does not keep a file open after the layer has dropped the handle.
    if (e.isNull() && handle) {
        std::lock_guard l(openMutex_);
        open_.push_back(handle);
    }
    return e.isNull();
}

void FileSystemClient::forgetHandle(const std::shared_ptr<ZTFileHandle>& handle) {
    std::lock_guard l(openMutex_);
    // Entries whose handle has already gone are removed along with the one asked for, so the list
    // also sheds opens that ended without a release. With live A, expired B and live C, forgetting
    // A leaves just C.
    std::erase_if(open_, [&](const std::weak_ptr<ZTFileHandle>& w) {
        const std::shared_ptr<ZTFileHandle> h = w.lock();
        return !h || h == handle;
    });
}

bool FileSystemClient::createFileAtPath(const QString& path, const QVariantMap& attributes, fs::UserData* userData,
                                        Error* error) {
    // Noted before the coordinator is asked to act, so a create that then fails has been noted as
    // well. The directory, remove, move and exchange calls keep the same order.
    coordinator_.noteLocalChange();
    Error e;
    const std::shared_ptr<ZTFileHandle> handle = coordinator_.createFileAtPath(path, attributes, &e);
    *userData = handle;
    if (!handle) log::line(QStringLiteral("fileHandle is nil"));
    if (handle) {
        // The new handle gets the ID of the item now found under the path. An exchange finds
        // handles by this ID, so without it the handle would keep its old backing path. The lookup
        // is done before openMutex_ is taken, because no coordinator call may run under that lock.
        if (const ZTItemPtr item = coordinator_.itemOfRequest(path, nullptr)) handle->setObjectID(item->objectID());
        std::lock_guard l(openMutex_);
        open_.push_back(handle);
    }
    log::line(QStringLiteral("create file %1 %2").arg(describe(handle), path));
    setError(error, e);
    // Success depends on the handle alone, unlike an open, which also requires the error to be
    // null.
    return handle != nullptr;
}

void FileSystemClient::releaseFileAtPath(const QString& path, const fs::UserData& userData) {
    const std::shared_ptr<ZTFileHandle> handle = handleOf(userData);
    if (!handle) log::line(QStringLiteral("release ERROR path: %1, fileHandle is nil").arg(path));
    // The handle leaves the list before the coordinator closes it, so an exchange no longer finds
    // a handle that is being closed. The close call is made even when the handle is null.
    if (handle) forgetHandle(handle);
    coordinator_.closeFileAtPath(path, handle);
}

qint64 FileSystemClient::readFileAtPath(const QString& path, const fs::UserData& userData, char* buffer,
                                        size_t size, off_t offset, Error* error) {
    const std::shared_ptr<ZTFileHandle> handle = handleOf(userData);
    if (!handle) {
        log::line(QStringLiteral("read ERROR path: %1, fileHandle is nil").arg(path));
        return -1;
    }
    Error e;
    // The coordinator must accept the range before the backing file is read. A true answer that
    // comes with an error counts as a failure too, and then no byte is read.
    if (!coordinator_.readFileAtPath(path, handle, size, offset, &e) || !e.isNull()) {
        setError(error, e);
        log::line(QStringLiteral("Read error = %1").arg(e.toString()));
        return -1;
    }
    // The count is returned as the handle gave it, so it can be smaller than the size asked for.
    const qint64 n = handle->readAt(buffer, size, offset, &e);
    if (n < 0) {
        setError(error, e);
        log::line(QStringLiteral("read file fail at:%1").arg(path));
    }
    return n;
}

bool FileSystemClient::synchronizeFileAtPath(const QString& path, const fs::UserData& userData, bool dataOnly,
                                             Error* error) {
    const std::shared_ptr<ZTFileHandle> handle = handleOf(userData);
    if (!handle || !handle->hasFileHandle()) return true;  // nothing written through this open
    const int fd = handle->fileDescriptor();
    // fdatasync leaves out metadata that is not needed to read the data back, such as the
    // modification time; fsync writes that too.
    if ((dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0) return true;
    // Copied at once, because building and writing the log line can change errno before the error
    // is set.
    const int err = errno;
    log::line(QStringLiteral("fsync file fail at:%1 (%2)").arg(path, QString::fromLocal8Bit(std::strerror(err))));
    setError(error, Error::posix(err));
    return false;
}

qint64 FileSystemClient::writeFileAtPath(const QString& path, const fs::UserData& userData, const char* buffer,
                                         size_t size, off_t offset, Error* error) {
    const std::shared_ptr<ZTFileHandle> handle = handleOf(userData);
    if (!handle) {
        log::line(QStringLiteral("write ERROR path: %1, fileHandle is nil").arg(path));
        return -1;
    }
    Error e;
    // Unfetched bytes around the write come from the server first, so that
    // the written blocks hold the whole document's bytes.
    if (!coordinator_.prepareWriteFileAtPath(path, handle, size, offset, &e)) {
        setError(error, e);
        log::line(QStringLiteral("write file fail at:%1 (%2)").arg(path, e.toString()));
        return -1;
    }
    const qint64 n = handle->writeAt(buffer, size, offset, &e);
    if (n < 0) {
        setError(error, e);
        log::line(QStringLiteral("write file fail at:%1").arg(path));
        return -1;
    }
    // Reached only after bytes went into the backing file, so a refused or failed write leaves the
    // mark as it was.
    handle->setWritten(true);
    // Reports the bytes really written, not those asked for: if 4096 were asked for and 1000
    // written, only 1000 from the offset are recorded as changed.
    coordinator_.didWriteFileAtPath(path, handle, size_t(n), offset);
    return n;
}

bool FileSystemClient::preallocateFileAtPath(const QString& path, const fs::UserData& userData, int options,
                                             off_t offset, off_t length, Error* error) {
    coordinator_.addFileVersionAtPreAlloc(path);
    const std::shared_ptr<ZTFileHandle> handle = handleOf(userData);
    if (!handle || !handle->hasFileHandle()) {
        setError(error, Error::posix(EBADF));
        return false;
    }
    // fallocate refuses these values as well, but the length is cast to size_t further down, where
    // a negative one would turn into a huge range.
    if (offset < 0 || length <= 0) {
        setError(error, Error::posix(EINVAL));
        return false;
    }
    // Preallocation (mode 0, KEEP_SIZE) keeps the content; a mode 0 that
    // reaches past the end makes the document longer, a change like a write.
    // Punched and zeroed ranges are writes of zeros: the blocks around them
    // are fetched first and the change is recorded. Collapsing, inserting and
    // the rest would move the document's bytes under its block map.
    const int kind = options & ~FALLOC_FL_KEEP_SIZE;
    // KEEP_SIZE is masked out first because Linux demands it together with PUNCH_HOLE: options
    // 0x03 give kind 0x02, a punch. Both zeroing flags at once match neither value and are refused
    // below with EOPNOTSUPP.
    const bool zeroes = kind == FALLOC_FL_PUNCH_HOLE || kind == FALLOC_FL_ZERO_RANGE;
    if (kind != 0 && !zeroes) {
        setError(error, Error::posix(EOPNOTSUPP));
        return false;
    }
    const int fd = handle->fileDescriptor();
    // The size must be taken before fallocate runs, since the old end of the file is what shows
    // afterwards whether it grew.
    struct stat before {};
    if (::fstat(fd, &before) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    Error e;
    // Only the zeroing kinds need the surrounding bytes. A failure here returns before the file
    // has been touched.
    if (zeroes && !coordinator_.prepareWriteFileAtPath(path, handle, size_t(length), offset, &e)) {
        setError(error, e);
        log::line(QStringLiteral("fallocate of %1 refused: %2").arg(path, e.toString()));
        return false;
    }
    if (::fallocate(fd, options, offset, length) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    // With an old size of 1000, offset 1000 and length 200 end at 1200, so the file grew. Offset
    // 500 and length 500 end at 1000 and change nothing, and with KEEP_SIZE the size stays
    // whatever the range is.
    const bool grew = (options & FALLOC_FL_KEEP_SIZE) == 0 && offset + length > before.st_size;
    if (zeroes || grew) {
        handle->setWritten(true);
        coordinator_.didWriteFileAtPath(path, handle, size_t(length), offset);
    }
    log::line(QStringLiteral("preallocateFileAtPath:%1,%2").arg(path, describe(handle)));
    return true;
}

bool FileSystemClient::createDirectoryAtPath(const QString& path, const QVariantMap& attributes, Error* error) {
    coordinator_.noteLocalChange();
    log::line(QStringLiteral("CREATE DIRECTORY \n\t%1").arg(path));
    return coordinator_.createDirectoryAtPath(path, attributes, error);
}

bool FileSystemClient::removeDirectoryAtPath(const QString& path, Error* error) {
    coordinator_.noteLocalChange();
    log::line(QStringLiteral("REMOVE \n\t%1").arg(path));
    return coordinator_.removeDirectoryAtPath(path, error);
}

bool FileSystemClient::removeItemAtPath(const QString& path, Error* error) {
    coordinator_.noteLocalChange();
    log::line(QStringLiteral("REMOVE \n\t%1").arg(path));
    return coordinator_.removeItemAtPath(path, error);
}

bool FileSystemClient::moveItemAtPath(const QString& source, const QString& destination, Error* error) {
    coordinator_.noteLocalChange();
    log::line(QStringLiteral("MOVE ITEM\n\t%1\n TO ITEM\n\t%2").arg(source, destination));
    Error e;
    // The answer below follows the error and not this flag, so a move reported as done but with an
    // error also counts as failed.
    const bool moved = coordinator_.moveItemAtPath(source, destination, &e);
    // A refusal without an error value is still a refusal, never a done move.
    if (!moved && e.isNull()) e = Error::posix(EPERM);
    setError(error, e);
    return e.isNull();
}

// Links are refused for every pair of paths, and the error is left untouched.
bool FileSystemClient::linkItemAtPath(const QString&, const QString&, Error*) { return false; }

bool FileSystemClient::exchangeDataOfItemAtPath(const QString& path1, const QString& path2, Error* error) {
    coordinator_.noteLocalChange();
    log::line(QStringLiteral("exchange data:%1->%2").arg(path1, path2));
    // renameat2(new, document, RENAME_EXCHANGE) is how a program puts new
    // content in place of a document: the target is the document.
    const ZTItemPtr first = coordinator_.itemOfRequest(path1, nullptr);
    // Both items are looked up before the exchange, because afterwards the same paths may lead to
    // the other item. If either is not found the exchange still goes ahead, but no open handle is
    // corrected.
    const ZTItemPtr second = coordinator_.itemOfRequest(path2, nullptr);
    if (!coordinator_.exchangeDataAtPath(path2, path1, error)) return false;
    // An open of either now holds the other's backing file under the other
    // name: it belongs to the other item.
    if (first && second) {
        // The IDs and paths are copied before the lock is taken, so that the loop works only on
        // handles and local values while openMutex_ is held.
        const objectstore::ObjectId a = first->objectID(), b = second->objectID();
        const QString backingA = first->backupPath(), backingB = second->backupPath();
        std::lock_guard l(openMutex_);
        for (const std::weak_ptr<ZTFileHandle>& w : open_) {
            // The strong reference keeps the handle alive while it is changed; an entry whose
            // handle has gone is skipped and left for forgetHandle to remove.
            const std::shared_ptr<ZTFileHandle> h = w.lock();
            if (!h) continue;
            // The two tests must exclude each other. A handle of item a gets the ID of b here, and
            // a separate second test would match that new ID and turn it straight back.
            if (h->objectID() == a) {
                h->setObjectID(b);
                h->setDstPath(backingB);
            } else if (h->objectID() == b) {
                h->setObjectID(a);
                h->setDstPath(backingA);
            }
        }
    }
    return true;
}

std::optional<QStringList> FileSystemClient::extendedAttributesOfItemAtPath(const QString& path, Error* error) {
    QByteArray backing;
    if (!backingPath(coordinator_, path, &backing, error)) return std::nullopt;
    for (int attempt = 0; attempt < 3; ++attempt) {  // the list may grow between the two calls
        // A null buffer asks only for the size needed. The "l" calls work on a symbolic link
        // itself instead of following it to its target.
        const ssize_t size = ::llistxattr(backing.constData(), nullptr, 0);
        if (size < 0) break;
        // No attributes is a valid answer, an empty list and not an error. It has to be caught
        // here, since a second call with size 0 would again only ask for the size.
        if (size == 0) return QStringList();
        std::vector<char> names(static_cast<size_t>(size));
        const ssize_t got = ::llistxattr(backing.constData(), names.data(), names.size());
        if (got < 0) {
            // ERANGE means the list outgrew the buffer after it was measured, so it is measured
            // again. Any other error ends the loop at once.
            if (errno == ERANGE) continue;
            break;
        }
        QStringList out;
        // The kernel ends each name with a NUL byte: "user.a\0user.b\0" splits into "user.a",
        // "user.b" and an empty piece, which is dropped.
        for (const QByteArray& n : QByteArray(names.data(), int(got)).split('\0'))
            if (!n.isEmpty()) out << QString::fromUtf8(n);
        return out;
    }
    // Reached through a break or after the third ERANGE. errno is read here, so no call that could
    // change it may be put between the failed call and this line.
    setError(error, Error::posix(errno));
    return std::nullopt;
}

std::optional<QByteArray> FileSystemClient::valueOfExtendedAttribute(const QString& name, const QString& path,
                                                                     Error* error) {
    QByteArray backing;
    if (!backingPath(coordinator_, path, &backing, error)) return std::nullopt;
    const QByteArray key = name.toUtf8();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Measures the value first, as the list call above does for names. A missing attribute
        // already fails here, and its ENODATA goes to the caller.
        const ssize_t size = ::lgetxattr(backing.constData(), key.constData(), nullptr, 0);
        if (size < 0) break;
        QByteArray value(int(size), Qt::Uninitialized);
        const ssize_t got = ::lgetxattr(backing.constData(), key.constData(), value.data(), size_t(size));
        if (got < 0) {
            if (errno == ERANGE) continue;
            break;
        }
        // The value may have shrunk since it was measured: with 20 bytes reserved and 12 read, the
        // last 8 were never filled and must be cut off.
        value.truncate(int(got));
        return value;
    }
    setError(error, Error::posix(errno));
    return std::nullopt;
}

bool FileSystemClient::setExtendedAttribute(const QString& name, const QString& path, const QByteArray& value,
                                            int options, Error* error) {
    QByteArray backing;
    if (!backingPath(coordinator_, path, &backing, error)) return false;
    // Only Linux's own create/replace bits have a meaning here; no-follow is
    // the call itself (lsetxattr), never a flag.
    const int flags = options & (XATTR_CREATE | XATTR_REPLACE);
    // With no flag left the value is created or replaced. XATTR_CREATE fails with EEXIST if the
    // name exists, XATTR_REPLACE with ENODATA if it does not. Other bits in the options have been
    // dropped and cause no error.
    if (::lsetxattr(backing.constData(), name.toUtf8().constData(), value.constData(), size_t(value.size()),
                    flags) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    return true;
}

bool FileSystemClient::removeExtendedAttribute(const QString& name, const QString& path, Error* error) {
    QByteArray backing;
    if (!backingPath(coordinator_, path, &backing, error)) return false;
    // Removing an attribute that is not there is a failure and reports ENODATA.
    if (::lremovexattr(backing.constData(), name.toUtf8().constData()) != 0) {
        setError(error, Error::posix(errno));
        return false;
    }
    return true;
}
