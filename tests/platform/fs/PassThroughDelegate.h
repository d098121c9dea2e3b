/*
 * Each callback opens with an Enter object, which records the call, tracks how many callbacks run
 * at once and gives the test's hook a chance to fail it; the work is then done with plain system
 * calls under the root folder. Open files travel through the file system as shared UserData
 * holding an OpenFile, and the descriptor closes when the last reference goes. Extended attributes
 * live in memory and do not touch the backing folder. The records are written during callbacks and
 * read by the test thread, so the accessors lock and return copies.
 */
#pragma once
// A delegate that serves a backing folder and records what it was asked.

#include "platform/fs/FileAttributes.h"
#include "platform/fs/UserFileSystem.h"

#include <QDir>
#include <QMap>
#include <QStringList>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zt::fs::test {

// Owns one descriptor. Copying is disabled because two owners would close the same number twice,
// and by then it might belong to another file.
struct OpenFile {
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd = -1;
};

class PassThroughDelegate : public UserFileSystemDelegate {
public:
    // Joined directly with volume paths, which start with a slash, so it is set without a trailing
    // one and before mounting.
    QString root;
    // Called on entry of every callback with (op, path); may throw, set an
    // error and return true to make the callback fail with it, or slow down.
    std::function<bool(const QString& op, const QString& path, Error* error)> hook;
    // Names added to the listing of "/".
    QStringList extraRootNames;

    // Returns a copy, because callbacks may append to the list while the test is still looking at
    // it.
    QStringList calls() const {
        std::lock_guard l(mutex_);
        return calls_;
    }
    // Matches the start of an entry only. "attr /f" leaves out "setattr /f size=0" but does
    // include "attr /few", so end a folder prefix with a slash to count just its entries.
    int count(const QString& prefix) const {
        std::lock_guard l(mutex_);
        int n = 0;
        for (const QString& c : calls_) n += c.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // The highest number of callbacks that were ever running together; 1 means they were strictly
    // serial.
    int maxInFlight() const { return maxInFlight_.load(); }
    std::set<std::thread::id> threads() const {
        std::lock_guard l(mutex_);
        return threads_;
    }
    QStringList threadNames() const {
        std::lock_guard l(mutex_);
        return threadNames_;
    }
    // The caller's context as seen inside the latest open callback, or nothing if no file has been
    // opened yet.
    std::optional<RequestContext> lastOpenContext() const {
        std::lock_guard l(mutex_);
        return lastOpenContext_;
    }
    // Weak on purpose: it expires as soon as the file system lets go of the data from a refused
    // open, and does not keep that data alive itself.
    std::weak_ptr<void> lastRefusedData;

    // Recorded through note() and not Enter, so mounting and unmounting affect neither the thread
    // list nor the overlap count, and the hook cannot fail them.
    void willMount() override { note(QStringLiteral("willMount")); }
    void willUnmount() override { note(QStringLiteral("willUnmount")); }

    std::optional<QStringList> contentsOfDirectoryAtPath(const QString& path, Error* error) override {
        Enter e(*this, QStringLiteral("list"), path);
        if (e.failed(error)) return std::nullopt;
        QDir dir(backing(path));
        // A missing folder would otherwise look like an empty one, since entryList() returns an
        // empty list for both.
        if (!dir.exists()) {
            setError(error, Error::posix(ENOENT));
            return std::nullopt;
        }
        QStringList names =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        // These names have no file behind them. They let a test put entries into a listing that no
        // real folder could hold.
        if (path == QLatin1String("/")) names += extraRootNames;
        return names;
    }

    // Listings hand each entry's attributes over when set.
    bool listWithAttributes = false;
    std::optional<QList<DirectoryEntry>> contentsOfDirectoryWithAttributesAtPath(const QString& path,
                                                                                  Error* error) override {
        // With the flag off, the base class decides what a listing with attributes means.
        if (!listWithAttributes) return UserFileSystemDelegate::contentsOfDirectoryWithAttributesAtPath(path, error);
        // This call does the recording and consults the hook. An Enter of its own here would make
        // the nested call count as a second callback in flight.
        const std::optional<QStringList> names = contentsOfDirectoryAtPath(path, error);
        if (!names) return std::nullopt;
        QList<DirectoryEntry> out;
        // Reads the attributes directly, so no "attr" entry is recorded per name. An entry that
        // cannot be read, such as an extra name, gets an empty map.
        for (const QString& n : *names)
            out.append(DirectoryEntry{n, attributesOfPath(backing(path) + QLatin1Char('/') + n).value_or(QVariantMap())});
        return out;
    }

    std::optional<QVariantMap> attributesOfItemAtPath(const QString& path, const UserData& data,
                                                      Error* error) override {
        Enter e(*this, QStringLiteral("attr"), path);
        if (e.failed(error)) return std::nullopt;
        // An open file that has been unlinked has no path left, so its attributes can only come
        // from the descriptor.
        if (path.isEmpty() && data) {
            struct stat st {};
            if (fstat(file(data)->fd, &st) != 0) {
                setError(error, Error::posix(errno));
                return std::nullopt;
            }
            return attributesFromStat(st);
        }
        return attributesOfPath(backing(path), error);
    }

    // Handles one kind of change per call, looking for a size first, then permissions, then dates.
    // Attributes of no known kind succeed without doing anything. A size change is recorded with
    // its value, as in "setattr /dir/b.txt size=5"; other changes list their keys joined by "+".
    bool setAttributes(const QVariantMap& attrs, const QString& path, const UserData& data,
                       Error* error) override {
        QStringList keys = attrs.keys();
        Enter e(*this, QStringLiteral("setattr"), path,
                attrs.contains(kFileSize) ? QStringLiteral("size=%1").arg(attrs.value(kFileSize).toLongLong())
                                          : keys.join(QLatin1Char('+')));
        if (e.failed(error)) return false;
        const QByteArray p = backing(path).toUtf8();
        int r = 0;
        if (attrs.contains(kFileSize)) {
            const off_t size = attrs.value(kFileSize).toLongLong();
            // Goes through the descriptor when there is one, which still works after the name is
            // gone.
            r = data ? ftruncate(file(data)->fd, size) : ::truncate(p.constData(), size);
        } else if (attrs.contains(kFilePosixPermissions)) {
            r = ::chmod(p.constData(), mode_t(attrs.value(kFilePosixPermissions).toInt()));
        } else if (attrs.contains(kFileModificationDate) || attrs.contains(kFileAccessDate)) {
            // Both times start as "leave unchanged", and only a date that was passed in replaces
            // its slot. For 1700000000123 ms the slot becomes 1700000000 s and 123000000 ns.
            struct timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
            const auto set = [](struct timespec& t, const QVariant& v) {
                if (!v.isValid()) return;
                const qint64 ms = v.toDateTime().toMSecsSinceEpoch();
                t.tv_sec = ms / 1000;
                t.tv_nsec = (ms % 1000) * 1000000;
            };
            set(ts[0], attrs.value(kFileAccessDate));
            set(ts[1], attrs.value(kFileModificationDate));
            r = utimensat(AT_FDCWD, p.constData(), ts, 0);
        }
        if (r != 0) setError(error, Error::posix(errno));
        return r == 0;
    }

    // The mode is recorded in decimal, so opening "/f" with O_RDWR gives "open /f 2" on Linux.
    bool openFileAtPath(const QString& path, int mode, UserData* data, Error* error) override {
        Enter e(*this, QStringLiteral("open"), path, QString::number(mode));
        {
            std::lock_guard l(mutex_);
            // Taken inside the callback, because the context exists only on the file system's
            // thread while a request is being served.
            lastOpenContext_ = UserFileSystem::currentContext();
        }
        // Decided before the hook is asked, so this path is refused in every test.
        if (path == QLatin1String("/refused")) {
            // Data set together with a refusal, as for view-only documents.
            *data = std::make_shared<int>(1);
            lastRefusedData = *data;
            setError(error, Error::posix(EACCES));
            return false;
        }
        if (e.failed(error)) return false;
        // Creation has its own callback. O_CREAT would also need a permission argument, which this
        // call does not pass.
        const int fd = ::open(backing(path).toUtf8().constData(), mode & ~(O_CREAT | O_EXCL));
        if (fd < 0) {
            setError(error, Error::posix(errno));
            return false;
        }
        *data = std::make_shared<OpenFile>(fd);
        return true;
    }

    // O_EXCL makes an existing file fail with EEXIST instead of being opened. The new descriptor
    // is readable and writable, and the process umask still applies to the permissions.
    bool createFileAtPath(const QString& path, const QVariantMap& attrs, UserData* data,
                          Error* error) override {
        Enter e(*this, QStringLiteral("create"), path);
        if (e.failed(error)) return false;
        const int fd = ::open(backing(path).toUtf8().constData(), O_CREAT | O_EXCL | O_RDWR,
                              mode_t(attrs.value(kFilePosixPermissions, 0644).toInt()));
        if (fd < 0) {
            setError(error, Error::posix(errno));
            return false;
        }
        *data = std::make_shared<OpenFile>(fd);
        return true;
    }

    // Only records the call; the descriptor closes when the last reference to the data is dropped.
    // A file without a name leaves the entry "release " with nothing after the space, and a
    // missing handle adds "nodata".
    void releaseFileAtPath(const QString& path, const UserData& data) override {
        Enter e(*this, QStringLiteral("release"), path, data ? QString() : QStringLiteral("nodata"));
    }

    qint64 readFileAtPath(const QString& path, const UserData& data, char* buffer, size_t size,
                          off_t offset, Error* error) override {
        Enter e(*this, QStringLiteral("read"), path);
        if (e.failed(error)) return -1;
        if (!data) return -1;
        // Reads at the given offset without moving a shared position. Fewer bytes than asked for,
        // or 0 at the end of the file, is a normal result and is passed on.
        const ssize_t n = pread(file(data)->fd, buffer, size, offset);
        if (n < 0) setError(error, Error::posix(errno));
        return n;
    }

    qint64 writeFileAtPath(const QString& path, const UserData& data, const char* buffer,
                           size_t size, off_t offset, Error* error) override {
        Enter e(*this, QStringLiteral("write"), path);
        if (e.failed(error)) return -1;
        if (!data) return -1;
        // Returns the number of bytes actually written, which can be less than size.
        const ssize_t n = pwrite(file(data)->fd, buffer, size, offset);
        if (n < 0) setError(error, Error::posix(errno));
        return n;
    }

    bool createDirectoryAtPath(const QString& path, const QVariantMap& attrs, Error* error) override {
        Enter e(*this, QStringLiteral("mkdir"), path);
        if (e.failed(error)) return false;
        // The permissions default to 0755 when none are given, and the process umask still takes
        // bits away.
        return posixResult(::mkdir(backing(path).toUtf8().constData(),
                                   mode_t(attrs.value(kFilePosixPermissions, 0755).toInt())),
                           error);
    }
    bool removeDirectoryAtPath(const QString& path, Error* error) override {
        Enter e(*this, QStringLiteral("rmdir"), path);
        if (e.failed(error)) return false;
        return posixResult(::rmdir(backing(path).toUtf8().constData()), error);
    }
    bool removeItemAtPath(const QString& path, Error* error) override {
        Enter e(*this, QStringLiteral("unlink"), path);
        if (e.failed(error)) return false;
        return posixResult(::unlink(backing(path).toUtf8().constData()), error);
    }
    bool moveItemAtPath(const QString& from, const QString& to, Error* error) override {
        Enter e(*this, QStringLiteral("move"), from, to);
        if (e.failed(error)) return false;
        // rename() silently replaces an existing target, so a caller that must not replace has to
        // rule that out before it gets here.
        return posixResult(::rename(backing(from).toUtf8().constData(), backing(to).toUtf8().constData()),
                           error);
    }
    bool exchangeDataOfItemAtPath(const QString& a, const QString& b, Error* error) override {
        Enter e(*this, QStringLiteral("exchange"), a, b);
        if (e.failed(error)) return false;
        // Swaps the two names in one step, so neither is missing at any moment. Both must exist.
        return posixResult(renameat2(AT_FDCWD, backing(a).toUtf8().constData(), AT_FDCWD,
                                     backing(b).toUtf8().constData(), RENAME_EXCHANGE),
                           error);
    }

    // Like the other extended attribute callbacks, this records the call but does not consult the
    // hook.
    std::optional<QStringList> extendedAttributesOfItemAtPath(const QString& path, Error*) override {
        Enter e(*this, QStringLiteral("listxattr"), path);
        std::lock_guard l(xattrMutex_);
        QStringList names = xattrs_.value(path).keys();
        names << QStringLiteral("trusted.hidden");  // must not be listed
        return names;
    }
    std::optional<QByteArray> valueOfExtendedAttribute(const QString& name, const QString& path,
                                                       Error* error) override {
        Enter e(*this, QStringLiteral("getxattr"), path, name);
        std::lock_guard l(xattrMutex_);
        const auto values = xattrs_.value(path);
        if (!values.contains(name)) {
            setError(error, Error::posix(ENODATA));
            return std::nullopt;
        }
        return values.value(name);
    }
    bool setExtendedAttribute(const QString& name, const QString& path, const QByteArray& value,
                              int, Error*) override {
        Enter e(*this, QStringLiteral("setxattr"), path, name);
        std::lock_guard l(xattrMutex_);
        // Creates the path's map on first use and overwrites an earlier value of the same name.
        xattrs_[path][name] = value;
        return true;
    }
    bool removeExtendedAttribute(const QString& name, const QString& path, Error* error) override {
        Enter e(*this, QStringLiteral("removexattr"), path, name);
        std::lock_guard l(xattrMutex_);
        // remove() returns how many entries it took out; 0 means the attribute was not there.
        if (xattrs_[path].remove(name) == 0) {
            setError(error, Error::posix(ENODATA));
            return false;
        }
        return true;
    }

private:
    // Marks one callback: records it and checks that none overlaps another.
    struct Enter {
        // Runs before the callback does any work. The hook is not called here: if a constructor
        // throws, its destructor does not run, and the in-flight count would stay too high.
        Enter(PassThroughDelegate& d, const QString& op, const QString& path, const QString& extra = {})
            : d(d), op(op), path(path) {
            const int now = ++d.inFlight_;
            int seen = d.maxInFlight_.load();
            // Raises the maximum without a lock. When the exchange fails, seen is reloaded, so a
            // thread with 2 stops as soon as another has stored 3.
            while (now > seen && !d.maxInFlight_.compare_exchange_weak(seen, now)) {
            }
            // Linux limits a thread name to 16 bytes including the final zero.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            // Held only to the end of this constructor, so the callback itself can lock the same
            // mutex again.
            std::lock_guard l(d.mutex_);
            d.threads_.insert(std::this_thread::get_id());
            if (!d.threadNames_.contains(QString::fromLatin1(name)))
                d.threadNames_ << QString::fromLatin1(name);
            // The entry is the operation, the path and an optional extra, separated by spaces.
            // Tests compare this text literally.
            d.calls_ << (op + QLatin1Char(' ') + path + (extra.isEmpty() ? QString() : QLatin1Char(' ') + extra));
        }
        // Runs on every way out of a callback, including an exception thrown by the hook.
        ~Enter() { --d.inFlight_; }
        bool failed(Error* error) { return d.hook && d.hook(op, path, error); }
        PassThroughDelegate& d;
        QString op, path;
    };

    void note(const QString& s) {
        std::lock_guard l(mutex_);
        calls_ << s;
    }
    QString backing(const QString& path) const { return root + path; }
    // Valid only for data set by a successful open or create. The data of "/refused" is an int and
    // must not come through here.
    static OpenFile* file(const UserData& d) { return static_cast<OpenFile*>(d.get()); }
    // Reads errno straight away, before another call can change it.
    static bool posixResult(int r, Error* error) {
        if (r != 0) setError(error, Error::posix(errno));
        return r == 0;
    }

    // Guards the lists, the thread set and the last context below it. Mutable so that the const
    // accessors can lock it.
    mutable std::mutex mutex_;
    QStringList calls_;
    std::set<std::thread::id> threads_;
    QStringList threadNames_;
    std::optional<RequestContext> lastOpenContext_;
    std::atomic<int> inFlight_{0};
    std::atomic<int> maxInFlight_{0};
    // Separate from the record lock, which Enter has already released by the time this one is
    // taken.
    std::mutex xattrMutex_;
    // Volume path first, then attribute name.
    QMap<QString, QMap<QString, QByteArray>> xattrs_;
};

}  // namespace zt::fs::test
