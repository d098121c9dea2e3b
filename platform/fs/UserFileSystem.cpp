// Serves a volume through libfuse3: kernel requests arrive on one dedicated thread, become calls
// on a UserFileSystemDelegate, and its results go back as counts or negative errno values. mount()
// starts that thread, and run() prepares the mount point, loops in serve() and then takes the
// mount down again. detach() ends the loop from outside, through the kernel or an eventfd. Open
// files and listings belong to the serving thread and have no lock, while fuse_, path_ and
// stopRequested_ are shared under mutex_. Cache drops during a request go to a second thread, as
// the serving thread must stay free to answer the kernel.
#define FUSE_USE_VERSION 35
#include "platform/fs/UserFileSystem.h"

#include "platform/fs/DeadMountGuard.h"
#include "platform/fs/FileAttributes.h"
#include "platform/fs/Mounts.h"
#include "platform/log/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace zt::fs {

namespace {

// The kernel's O_LARGEFILE (asm-generic value). Userspace headers define
// O_LARGEFILE as 0 on 64-bit targets, so masking with it would do nothing.
constexpr int kKernelLargeFile = 0100000;

// Linux allows 16 bytes with the terminating NUL; pthread_setname_np() refuses a longer name and
// the thread keeps its old one.
constexpr char kThreadName[] = "zentrove.fs";  // at most 15 characters
// Passed as the subtype= mount option, so the mount table lists the type as "fuse.zt".
constexpr char kSubtype[] = "zt";

// Set at the start of run() and not cleared, since the thread ends with it. invalidate() uses it
// to refuse calls that would make this thread wait for itself.
thread_local bool tOnFileSystemThread = false;
// True while the body of a callback runs. currentContext() needs it because libfuse's context
// describes a requester only during a request.
thread_local bool tInRequest = false;
thread_local bool tDropPageCache = false;  // set by the delegate during an open
thread_local UserFileSystem* tServing = nullptr;  // the mount this file-system thread serves

// Guards gIdentities: the table is replaced and read through free functions that different threads
// may call.
std::mutex gIdentitiesMutex;
QHash<QString, QString> gIdentities;

// Text beyond 1023 bytes is cut by vsnprintf(); trimmed() removes the newline libfuse ends its
// messages with, as the log writes whole lines.
void logFromFuse(enum fuse_log_level, const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    log::line(QStringLiteral("fuse: ") + QString::fromLocal8Bit(buf).trimmed());
}

// With hard_remove set, libfuse passes a null path for a file that was unlinked while open. It
// becomes an empty string, which checkAccess() and the delegate have to expect.
QString pathArg(const char* p) { return p ? QString::fromUtf8(p) : QString(); }

// The bare prefix "user." is no name, so "user.a" passes and "user." doesn't. Reading name[5] is
// within the string because the first five characters have already matched.
bool isUserAttributeName(const char* name) {
    return name && std::strncmp(name, "user.", 5) == 0 && name[5] != '\0';
}

// The two dot entries are added by the readdir functions themselves. A slash would make the kernel
// fail the whole listing, and a NUL would cut the name short when it is passed as a C string.
bool isListableName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

// Escapes the option-list separators in an option value.
QString escapeOptionValue(const QString& value) {
    QString out;
    for (const QChar c : value) {
        // A value a,b\c becomes a\,b\\c. Without the backslashes libfuse would end the value at
        // the comma and read the rest as a further option.
        if (c == QLatin1Char(',') || c == QLatin1Char('\\')) out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

// The destructor clears the flag on an exception too. It is a flag and not a counter, so guarded
// callbacks must not nest: the end of an inner one would clear it for the outer one.
struct RequestScope {
    RequestScope() { tInRequest = true; }
    ~RequestScope() { tInRequest = false; }
};

}  // namespace

// ---- delegate defaults: everything not offered fails with its default ----

std::optional<QStringList> UserFileSystemDelegate::contentsOfDirectoryAtPath(const QString&, Error*) {
    // Leaves the error unset, as several defaults below do. errnoForError() then returns the
    // default of the calling operation, for example EIO for a read and EPERM for a removal.
    return std::nullopt;
}
// Builds the richer listing from the plain one, so a delegate that offers just names still gets a
// snapshot in opendir(). The empty attribute maps tell readdir() to send bare names.
std::optional<QList<DirectoryEntry>> UserFileSystemDelegate::contentsOfDirectoryWithAttributesAtPath(
    const QString& path, Error* error) {
    const std::optional<QStringList> names = contentsOfDirectoryAtPath(path, error);
    if (!names) return std::nullopt;
    QList<DirectoryEntry> out;
    out.reserve(names->size());
    for (const QString& n : *names) out.append(DirectoryEntry{n, {}});
    return out;
}
// Until a delegate overrides this, getattr() answers ENOENT, so no path appears to exist.
std::optional<QVariantMap> UserFileSystemDelegate::attributesOfItemAtPath(const QString&,
                                                                          const UserData&, Error*) {
    return std::nullopt;
}
// Ignores the path and reports the figures of the file system mounted at "/".
std::optional<QVariantMap> UserFileSystemDelegate::attributesOfFileSystemForPath(const QString&,
                                                                                 Error* error) {
    return attributesOfFileSystem(QStringLiteral("/"), error);
}
bool UserFileSystemDelegate::setAttributes(const QVariantMap&, const QString&, const UserData&,
                                           Error*) {
    return false;
}
bool UserFileSystemDelegate::openFileAtPath(const QString&, int, UserData*, Error*) { return false; }
bool UserFileSystemDelegate::createFileAtPath(const QString&, const QVariantMap&, UserData*, Error*) {
    return false;
}
void UserFileSystemDelegate::releaseFileAtPath(const QString&, const UserData&) {}
qint64 UserFileSystemDelegate::readFileAtPath(const QString&, const UserData&, char*, size_t, off_t,
                                              Error*) {
    return -1;
}
qint64 UserFileSystemDelegate::writeFileAtPath(const QString&, const UserData&, const char*, size_t,
                                               off_t, Error*) {
    return -1;
}
// Succeeds, unlike its neighbours, so programs that call fsync() on a delegate without its own
// flush don't see an error.
bool UserFileSystemDelegate::synchronizeFileAtPath(const QString&, const UserData&, bool, Error*) {
    return true;
}
// The error is set here because EOPNOTSUPP has a meaning for callers: glibc's posix_fallocate()
// then falls back to writing the blocks itself.
bool UserFileSystemDelegate::preallocateFileAtPath(const QString&, const UserData&, int, off_t,
                                                   off_t, Error* error) {
    setError(error, Error::posix(EOPNOTSUPP));
    return false;
}
bool UserFileSystemDelegate::createDirectoryAtPath(const QString&, const QVariantMap&, Error*) {
    return false;
}
bool UserFileSystemDelegate::removeDirectoryAtPath(const QString&, Error*) { return false; }
bool UserFileSystemDelegate::removeItemAtPath(const QString&, Error*) { return false; }
bool UserFileSystemDelegate::moveItemAtPath(const QString&, const QString&, Error*) { return false; }
bool UserFileSystemDelegate::linkItemAtPath(const QString&, const QString&, Error*) { return false; }
bool UserFileSystemDelegate::createSymbolicLinkAtPath(const QString&, const QString&, Error*) {
    return false;
}
bool UserFileSystemDelegate::exchangeDataOfItemAtPath(const QString&, const QString&, Error*) {
    return false;
}
// An empty list and not nullopt: listxattr() then reports zero names, where nullopt would turn
// into EPERM.
std::optional<QStringList> UserFileSystemDelegate::extendedAttributesOfItemAtPath(const QString&,
                                                                                  Error*) {
    return QStringList();
}
std::optional<QByteArray> UserFileSystemDelegate::valueOfExtendedAttribute(const QString&,
                                                                           const QString&,
                                                                           Error* error) {
    setError(error, Error::posix(ENODATA));
    return std::nullopt;
}
// Set explicitly, since setxattr() would otherwise report EPERM and callers could not tell a
// missing feature from a refusal.
bool UserFileSystemDelegate::setExtendedAttribute(const QString&, const QString&, const QByteArray&,
                                                  int, Error* error) {
    setError(error, Error::posix(ENOTSUP));
    return false;
}
bool UserFileSystemDelegate::removeExtendedAttribute(const QString&, const QString&, Error* error) {
    setError(error, Error::posix(ENODATA));
    return false;
}

// ---- the libfuse operations: one delegate call each, errno made in one place ----

struct FuseOps {
    // private_data is the object run() passed to fuse_new(). It can be reached only from within a
    // callback, where libfuse has set up its context.
    static UserFileSystem& self() {
        return *static_cast<UserFileSystem*>(fuse_get_context()->private_data);
    }
    static UserFileSystemDelegate& delegate() { return self().delegate_; }

    // Runs one callback; no exception leaves it.
    template <class F>
    static int guarded(const char* op, F&& body) {
        // libfuse is C code that an exception must not cross. The scope stands outside the try
        // block, so the flag stays set during the handlers and is cleared on every return.
        RequestScope scope;
        try {
            return body();
        } catch (const std::bad_alloc&) {
            log::line(QStringLiteral("fs: %1: out of memory").arg(QLatin1String(op)));
            return -ENOMEM;
        } catch (const std::exception& e) {
            log::line(QStringLiteral("fs: %1: exception: %2")
                          .arg(QLatin1String(op), QString::fromLocal8Bit(e.what())));
            return -EIO;
        } catch (...) {
            log::line(QStringLiteral("fs: %1: unknown exception").arg(QLatin1String(op)));
            return -EIO;
        }
    }

    // Makes the negative value libfuse expects. whenAbsent is used when the delegate failed
    // without giving an error, notErrno when its error can't be expressed as an errno.
    static int fail(const Error& e, int whenAbsent, int notErrno = EPERM) {
        return -UserFileSystem::errnoForError(e, whenAbsent, notErrno);
    }

    // libfuse passes no fi when a call comes by path alone. The delegate then gets an empty
    // UserData, as it also does for an unknown handle.
    static UserData dataOf(const struct fuse_file_info* fi) {
        return fi ? self().handle(fi->fh) : UserData();
    }

    // The rights the volume shows are the ones it enforces, for root too (no
    // default_permissions: root would pass the kernel's mode check). The mode
    // is the owner's, the mounting user being the only one let in. 0 when the
    // access is allowed, else -EACCES (or the attributes' failure).
    static int checkAccess(const QString& path, const UserData& data, int wanted) {
        if (path.isEmpty()) return 0;  // unlinked but open: it was checked at its open
        Error e;
        const auto attrs = delegate().attributesOfItemAtPath(path, data, &e);
        if (!attrs) return fail(e, ENOENT);
        // Uses the same conversion as getattr(), so an entry without a permissions key is judged
        // by the default mode it is shown with.
        const mode_t mode = statFromAttributes(*attrs).st_mode;
        // For R_OK | W_OK on mode 0444 the read test passes and the write test returns -EACCES.
        // F_OK is 0, so it passes all three and asks only whether the attributes could be had.
        if ((wanted & R_OK) && !(mode & S_IRUSR)) return -EACCES;
        if ((wanted & W_OK) && !(mode & S_IWUSR)) return -EACCES;
        if ((wanted & X_OK) && !(mode & S_IXUSR)) return -EACCES;
        return 0;
    }

    static int access(const char* path, int mask) {
        return guarded("access", [&] { return checkAccess(pathArg(path), UserData(), mask); });
    }

    // libfuse calls this while it handles the kernel's first request, so within serve() and not
    // during fuse_mount(). Settings in config_ that are copied here stay fixed for the life of the
    // mount.
    static void* init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
        UserFileSystem& fs = self();
        // Unlinked open files stay nameless instead of being renamed to
        // ".fuse_hidden…", which the delegate would take for a real rename.
        cfg->hard_remove = 1;
        // Kernel caching of names and attributes; non-zero keeps cached reads fast.
        cfg->entry_timeout = fs.config_.entryTimeout;
        cfg->attr_timeout = fs.config_.attrTimeout;
        cfg->negative_timeout = fs.config_.negativeTimeout;
        // Page-cache keeping is decided per open (keep_cache), not globally.
        cfg->kernel_cache = 0;
        // libfuse numbers the inodes itself and ignores st_ino, so the delegate's file numbers
        // need not be unique.
        cfg->use_ino = 0;
        // A truncating open must reach the delegate as a separate size change.
        conn->want &= ~FUSE_CAP_ATOMIC_O_TRUNC;
        // Listings always hand each entry's attributes over: no lookup per
        // entry (the automatic mode would switch back to plain listings).
        if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
        conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
        // Large requests: the kernel derives its largest read from max_write.
        if (fs.config_.maxRequestSize > conn->max_write) conn->max_write = fs.config_.maxRequestSize;
        // The returned pointer becomes private_data from here on; any other value would break
        // self() in the callbacks that follow.
        return &fs;
    }

    // Passes both path and handle data, because for an unlinked open file the path is empty and
    // the data alone tells the delegate which file is meant.
    static int getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
        return guarded("getattr", [&] {
            Error e;
            const auto attrs = delegate().attributesOfItemAtPath(pathArg(path), dataOf(fi), &e);
            if (!attrs) return fail(e, ENOENT);
            *st = statFromAttributes(*attrs);
            return 0;
        });
    }

    // Takes the whole listing once and keeps it until releasedir(). The kernel reads a large
    // folder in several calls, and the offsets it resumes from stay valid even if the folder
    // changes in between.
    static int opendir(const char* path, struct fuse_file_info* fi) {
        return guarded("opendir", [&] {
            Error e;
            const auto entries = delegate().contentsOfDirectoryWithAttributesAtPath(pathArg(path), &e);
            // No snapshot: the reads of this open ask the delegate as they come.
            if (!entries) return 0;
            auto listing = std::make_shared<UserFileSystem::Listing>();
            listing->names.reserve(size_t(entries->size()));
            listing->attributes.reserve(size_t(entries->size()));
            for (const DirectoryEntry& entry : *entries) {
                if (!isListableName(entry.name)) {
                    log::line(QStringLiteral("fs: listing of %1 skips the name \"%2\"").arg(pathArg(path), entry.name));
                    continue;
                }
                // Both vectors grow together and a skipped name is left out of both, so index i
                // means the same entry in each. readdir() relies on it.
                listing->names.push_back(entry.name.toUtf8());
                listing->attributes.push_back(entry.attributes);
            }
            UserFileSystem& fs = self();
            // Listing numbers and file handle numbers come from separate counters and may
            // coincide. Folder operations must look in listings_ and file operations in handles_.
            fi->fh = fs.nextListing_++;
            fs.listings_.emplace(fi->fh, std::move(listing));
            return 0;
        });
    }

    static int releasedir(const char*, struct fuse_file_info* fi) {
        return guarded("releasedir", [&] {
            // Erasing an unknown number does nothing, so a folder opened without a snapshot needs
            // no special case.
            self().listings_.erase(fi->fh);
            return 0;
        });
    }

    // Offsets: "." is 1, ".." 2, entry i is i + 3; each names the next one.
    static int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                       struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
        // Looked up by number because opendir() also succeeds without a snapshot; such a folder
        // takes the unopened path, which enters its own guard.
        const auto it = fi ? self().listings_.find(fi->fh) : self().listings_.end();
        if (it == self().listings_.end()) return readdirUnopened(path, buf, filler);
        return guarded("readdir", [&] {
            const UserFileSystem::Listing& listing = *it->second;
            const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
            // A non-zero result from filler means the buffer is full. That is a normal end of this
            // call, hence 0: the kernel comes back with the offset of the last entry it took.
            if (offset < 1 && filler(buf, ".", nullptr, 1, fuse_fill_dir_flags(0)) != 0) return 0;
            if (offset < 2 && filler(buf, "..", nullptr, 2, fuse_fill_dir_flags(0)) != 0) return 0;
            // Entry 1 was handed out with offset 1 + 3 = 4. When the kernel resumes with 4, the
            // loop starts at 4 - 2 = 2, the next entry. Offsets 0 to 2 start at entry 0.
            for (size_t i = offset < 3 ? 0 : size_t(offset - 2); i < listing.names.size(); ++i) {
                const QVariantMap& attributes = listing.attributes[i];
                struct stat st {};
                // An entry with an empty map goes out as a bare name even in a plus listing. The
                // kernel then looks it up when needed and doesn't cache attributes nobody
                // supplied.
                const bool withAttributes = plus && !attributes.isEmpty();
                if (withAttributes) st = statFromAttributes(attributes);
                if (filler(buf, listing.names[i].constData(), withAttributes ? &st : nullptr, off_t(i + 3),
                           withAttributes ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags(0)) != 0)
                    return 0;  // the kernel's buffer is full; it asks again from here
            }
            return 0;
        });
    }

    // A listing without an open of the folder (not sent by the kernel).
    static int readdirUnopened(const char* path, void* buf, fuse_fill_dir_t filler) {
        return guarded("readdir", [&] {
            Error e;
            const auto names = delegate().contentsOfDirectoryAtPath(pathArg(path), &e);
            if (!names) return fail(e, ENOENT);
            filler(buf, ".", nullptr, 0, fuse_fill_dir_flags(0));
            filler(buf, "..", nullptr, 0, fuse_fill_dir_flags(0));
            for (const QString& name : *names) {
                if (!isListableName(name)) {
                    log::line(QStringLiteral("fs: listing of %1 skips the name \"%2\"")
                                  .arg(pathArg(path), name));
                    continue;
                }
                // With offset 0 libfuse collects the entire listing and divides it up itself. A
                // refusal here therefore means that it ran out of memory, not that a kernel buffer
                // is full.
                if (filler(buf, name.toUtf8().constData(), nullptr, 0, fuse_fill_dir_flags(0)) != 0)
                    return -ENOMEM;
            }
            return 0;
        });
    }

    static int statfs(const char* path, struct statvfs* sv) {
        return guarded("statfs", [&] {
            Error e;
            const auto attrs = delegate().attributesOfFileSystemForPath(pathArg(path), &e);
            // EIO in both cases: a failure to get the figures says nothing about whether the path
            // exists.
            if (!attrs) return fail(e, EIO, EIO);
            *sv = statvfsFromAttributes(*attrs);
            return 0;
        });
    }

    static int open(const char* path, struct fuse_file_info* fi) {
        return guarded("open", [&] {
            UserData data;
            Error e;
            // The kernel adds this bit to opens by 64-bit programs, so it is removed before the
            // delegate interprets the flags.
            const int mode = fi->flags & ~kKernelLargeFile;
            // An O_RDWR open of a 0444 item ends here with -EACCES, before the delegate has set up
            // anything that would need a release.
            if ((mode & O_ACCMODE) != O_RDONLY)
                if (const int denied = checkAccess(pathArg(path), UserData(), W_OK)) return denied;
            tDropPageCache = false;
            if (!delegate().openFileAtPath(pathArg(path), mode, &data, &e))
                return fail(e, ENOENT);  // no release follows: data is dropped here
            // From here on the handle owns the entry until release() or, at the end of the mount,
            // releaseLeftoverHandles(). The path is kept for the latter.
            fi->fh = self().addHandle(std::move(data), pathArg(path));
            // With 1 the kernel keeps pages cached by earlier opens of the file; with 0 it drops
            // them at this open. The delegate asks for 0 when the content may have changed since.
            fi->keep_cache = self().config_.keepCache && !tDropPageCache ? 1 : 0;
            return 0;
        });
    }

    static int create(const char* path, mode_t mode, struct fuse_file_info* fi) {
        return guarded("create", [&] {
            UserData data;
            Error e;
            // The mode arrives with the file type in it: 0100644 & 07777 leaves 0644, the form
            // kFilePosixPermissions has.
            const QVariantMap attrs{{kFilePosixPermissions, int(mode & 07777)}};
            if (!delegate().createFileAtPath(pathArg(path), attrs, &data, &e)) return fail(e, EPERM);
            fi->fh = self().addHandle(std::move(data), pathArg(path));
            fi->keep_cache = self().config_.keepCache ? 1 : 0;
            return 0;
        });
    }

    static int read(const char* path, char* buf, size_t size, off_t off, struct fuse_file_info* fi) {
        return guarded("read", [&] {
            Error e;
            const qint64 n = delegate().readFileAtPath(pathArg(path), dataOf(fi), buf, size, off, &e);
            if (n < 0) return fail(e, EIO, EIO);
            // The clamp keeps libfuse from sending bytes beyond buf if a delegate reports more
            // than it was asked for. A count below size, 0 included, is taken as the end of the
            // file.
            return int(qMin<qint64>(n, qint64(size)));
        });
    }

    static int write(const char* path, const char* buf, size_t size, off_t off,
                     struct fuse_file_info* fi) {
        return guarded("write", [&] {
            Error e;
            const qint64 n = delegate().writeFileAtPath(pathArg(path), dataOf(fi), buf, size, off, &e);
            if (n < 0) return fail(e, EIO, EIO);
            // A count below size reaches the program as a short write. The clamp keeps the kernel
            // from being told of more bytes than it sent.
            return int(qMin<qint64>(n, qint64(size)));
        });
    }

    static int release(const char* path, struct fuse_file_info* fi) {
        return guarded("release", [&] {
            // The entry leaves the table before the delegate is called. If the delegate throws,
            // releaseLeftoverHandles() won't release the same handle a second time.
            const UserData data = self().takeHandle(fi->fh);
            delegate().releaseFileAtPath(pathArg(path), data);
            return 0;
        });
    }

    // The kernel sends this at every close() of a descriptor, so several times for one open after
    // dup() or fork(). Work that must happen once belongs in release().
    static int flush(const char*, struct fuse_file_info*) { return 0; }
    static int fsync(const char* path, int datasync, struct fuse_file_info* fi) {
        return guarded("fsync", [&] {
            Error e;
            if (!delegate().synchronizeFileAtPath(pathArg(path), dataOf(fi), datasync != 0, &e))
                return fail(e, EIO, EIO);
            return 0;
        });
    }

    // The mode bits go to the delegate unchanged, so it has to accept or refuse hole punching and
    // size keeping itself.
    static int fallocate(const char* path, int mode, off_t off, off_t len,
                         struct fuse_file_info* fi) {
        return guarded("fallocate", [&] {
            Error e;
            if (!delegate().preallocateFileAtPath(pathArg(path), dataOf(fi), mode, off, len, &e))
                return fail(e, EOPNOTSUPP);
            return 0;
        });
    }

    static int mkdir(const char* path, mode_t mode) {
        return guarded("mkdir", [&] {
            Error e;
            const QVariantMap attrs{{kFilePosixPermissions, int(mode & 07777)}};
            return delegate().createDirectoryAtPath(pathArg(path), attrs, &e) ? 0 : fail(e, EPERM);
        });
    }

    static int rmdir(const char* path) {
        return guarded("rmdir", [&] {
            Error e;
            return delegate().removeDirectoryAtPath(pathArg(path), &e) ? 0 : fail(e, EPERM);
        });
    }

    // Handles of the removed file stay in the table. Reads and writes through them go on with an
    // empty path until release().
    static int unlink(const char* path) {
        return guarded("unlink", [&] {
            Error e;
            return delegate().removeItemAtPath(pathArg(path), &e) ? 0 : fail(e, EPERM);
        });
    }

    static int rename(const char* from, const char* to, unsigned int flags) {
        return guarded("rename", [&] {
            Error e;
            const QString src = pathArg(from), dst = pathArg(to);
            // An exchange needs both names to exist and replaces nothing, so it has its own
            // delegate call and its own update of the stored paths.
            if (flags == RENAME_EXCHANGE) {
                if (!delegate().exchangeDataOfItemAtPath(src, dst, &e)) return fail(e, EPERM);
                self().exchangeHandles(src, dst);
                return 0;
            }
            // Refuses other flags, such as RENAME_WHITEOUT, and combinations, since ignoring one
            // would do something the caller didn't ask for.
            if (flags != 0 && flags != RENAME_NOREPLACE) return -EINVAL;
            if (flags == RENAME_NOREPLACE) {
                // A plain move would let the delegate remove the existing target.
                Error ignored;
                // Attributes for dst mean that it exists. Requests are served one at a time, so no
                // other request through this mount can create dst between this test and the move.
                if (delegate().attributesOfItemAtPath(dst, UserData(), &ignored)) return -EEXIST;
            }
            if (!delegate().moveItemAtPath(src, dst, &e)) return fail(e, EPERM);
            // Done after the delegate's success only; a failed move must leave the stored paths at
            // the old name.
            self().renameHandles(src, dst);
            return 0;
        });
    }

    static int link(const char* from, const char* to) {
        return guarded("link", [&] {
            Error e;
            return delegate().linkItemAtPath(pathArg(from), pathArg(to), &e) ? 0 : fail(e, EPERM);
        });
    }

    // libfuse gives the target first, the delegate takes the path of the new link first. The
    // target is passed on as text and is neither resolved nor checked.
    static int symlink(const char* target, const char* path) {
        return guarded("symlink", [&] {
            Error e;
            return delegate().createSymbolicLinkAtPath(pathArg(path), QString::fromUtf8(target), &e)
                       ? 0
                       : fail(e, EPERM);
        });
    }

    // Common end of truncate(), chmod(), chown() and utimens(). Each builds a map holding just
    // what is to change, so a key that is absent means "leave as it is".
    static int setAttributes(const char* op, const char* path, const QVariantMap& attrs,
                             struct fuse_file_info* fi) {
        return guarded(op, [&] {
            // Happens for a chown() with both ids -1 or a utimens() with both times omitted. There
            // is nothing to change, so it succeeds without asking the delegate.
            if (attrs.isEmpty()) return 0;
            // Size, mode and times of a read-only item stay as they are; a
            // change of owner is for the kernel's and the delegate's rules.
            if (!attrs.contains(kFileOwnerAccountID) && !attrs.contains(kFileGroupOwnerAccountID))
                if (const int denied = checkAccess(pathArg(path), dataOf(fi), W_OK)) return denied;
            Error e;
            return delegate().setAttributes(attrs, pathArg(path), dataOf(fi), &e) ? 0
                                                                                  : fail(e, EPERM);
        });
    }

    static int truncate(const char* path, off_t size, struct fuse_file_info* fi) {
        return setAttributes("truncate", path, {{kFileSize, qint64(size)}}, fi);
    }

    static int chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
        return setAttributes("chmod", path, {{kFilePosixPermissions, int(mode & 07777)}}, fi);
    }

    static int chown(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
        QVariantMap attrs;
        // An id of -1 means "unchanged": chown(path, 1000, -1) yields a map with the owner alone,
        // and the group stays out of it.
        if (uid != uid_t(-1)) attrs.insert(kFileOwnerAccountID, uint(uid));
        if (gid != gid_t(-1)) attrs.insert(kFileGroupOwnerAccountID, uint(gid));
        return setAttributes("chown", path, attrs, fi);
    }

    static int utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
        QVariantMap attrs;
        const auto add = [&](const QString& key, const struct timespec& ts) {
            // For UTIME_OMIT and UTIME_NOW the seconds carry no meaning, so both are tested before
            // a date is computed.
            if (ts.tv_nsec == UTIME_OMIT) return;
            // A QDateTime holds whole milliseconds: 5 s and 250700000 ns give 5000 + 250 = 5250
            // ms, and the remaining 700000 ns are dropped.
            const QDateTime when = ts.tv_nsec == UTIME_NOW
                                       ? QDateTime::currentDateTimeUtc()
                                       : QDateTime::fromMSecsSinceEpoch(
                                             qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000, Qt::UTC);
            attrs.insert(key, when);
        };
        // A null tv means that both times are set to now, as in utimensat().
        if (tv) {
            add(kFileAccessDate, tv[0]);
            add(kFileModificationDate, tv[1]);
        } else {
            attrs.insert(kFileAccessDate, QDateTime::currentDateTimeUtc());
            attrs.insert(kFileModificationDate, QDateTime::currentDateTimeUtc());
        }
        return setAttributes("utimens", path, attrs, fi);
    }

    static int listxattr(const char* path, char* list, size_t size) {
        return guarded("listxattr", [&] {
            Error e;
            const auto names = delegate().extendedAttributesOfItemAtPath(pathArg(path), &e);
            if (!names) return fail(e, EPERM);
            QByteArray all;
            for (const QString& n : *names) {
                const QByteArray b = n.toUtf8();
                // Names that getxattr() would refuse are not listed. One with a NUL inside would
                // read as two names, because NUL separates the entries of the result.
                if (!isUserAttributeName(b.constData()) || b.contains('\0')) continue;
                all += b;
                all += '\0';
            }
            // Size 0 asks for the needed length. "user.a" and "user.b" take 7 bytes each with
            // their NUL, so the answer is 14; a buffer of 10 gets -ERANGE and no partial list.
            if (size == 0) return int(all.size());
            if (size_t(all.size()) > size) return -ERANGE;
            std::memcpy(list, all.constData(), all.size());
            return int(all.size());
        });
    }

    static int getxattr(const char* path, const char* name, char* value, size_t size) {
        // Security labels and access lists are not kept: "not supported" makes
        // the kernel and ls stop asking for each file, where "no data" has them
        // ask again for every entry and every write ("security.capability").
        if (name && (std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.posix_acl_", 17) == 0))
            return -EOPNOTSUPP;
        if (!isUserAttributeName(name)) return -ENODATA;
        return guarded("getxattr", [&] {
            Error e;
            const auto v = delegate().valueOfExtendedAttribute(QString::fromUtf8(name), pathArg(path), &e);
            if (!v) return fail(e, ENODATA);
            // Same protocol as listxattr(), though a value is counted without a terminator: size 0
            // asks for the length, and too small a buffer is an error rather than a cut value.
            if (size == 0) return int(v->size());
            if (size_t(v->size()) > size) return -ERANGE;
            std::memcpy(value, v->constData(), v->size());
            return int(v->size());
        });
    }

    static int setxattr(const char* path, const char* name, const char* value, size_t size,
                        int flags) {
        // Only "user." attributes: the daemon may run as root, and trusted.* or
        // security.* set on backing files would act with its rights.
        if (!isUserAttributeName(name)) return -ENOTSUP;
        // XATTR_CREATE and XATTR_REPLACE are passed on in flags. Telling a new attribute from an
        // existing one is up to the delegate.
        return guarded("setxattr", [&] {
            Error e;
            return delegate().setExtendedAttribute(QString::fromUtf8(name), pathArg(path),
                                                   QByteArray(value, qsizetype(size)), flags, &e)
                       ? 0
                       : fail(e, EPERM);
        });
    }

    static int removexattr(const char* path, const char* name) {
        // Answers as getxattr() does for such names: what can't be read here isn't there to be
        // removed.
        if (!isUserAttributeName(name)) return -ENODATA;
        return guarded("removexattr", [&] {
            Error e;
            return delegate().removeExtendedAttribute(QString::fromUtf8(name), pathArg(path), &e)
                       ? 0
                       : fail(e, ENODATA);
        });
    }

    static struct fuse_operations make() {
        // Starts zeroed because libfuse takes a null member as "not offered" and answers for it;
        // an uninitialised one would be called.
        struct fuse_operations ops {};
        ops.init = init;
        ops.getattr = getattr;
        ops.opendir = opendir;
        ops.readdir = readdir;
        ops.releasedir = releasedir;
        ops.statfs = statfs;
        ops.open = open;
        ops.create = create;
        ops.read = read;
        ops.write = write;
        ops.release = release;
        ops.flush = flush;
        ops.fsync = fsync;
        ops.fallocate = fallocate;
        ops.mkdir = mkdir;
        ops.rmdir = rmdir;
        ops.unlink = unlink;
        ops.rename = rename;
        ops.link = link;
        ops.symlink = symlink;
        ops.truncate = truncate;
        ops.chmod = chmod;
        ops.chown = chown;
        ops.utimens = utimens;
        ops.listxattr = listxattr;
        ops.getxattr = getxattr;
        ops.setxattr = setxattr;
        ops.removexattr = removexattr;
        ops.access = access;
        // readlink and mknod are not offered (ENOSYS).
        return ops;
    }
};

// ---- UserFileSystem ----

UserFileSystem::UserFileSystem(UserFileSystemDelegate& delegate, bool threadSafe, QObject* parent)
    : QObject(parent), delegate_(delegate), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    Q_UNUSED(threadSafe);
    if (wakeFd_ < 0) log::line(QStringLiteral("fs: no wake-up descriptor (errno %1); a detach waits for the kernel").arg(errno));
    // The log function and the signal setting hold for the whole process, so the first object made
    // sets them and later ones leave them alone.
    static std::once_flag once;
    std::call_once(once, [] {
        fuse_set_log_func(logFromFuse);
        // A write to a closed socket or pipe must fail, not end the process.
        std::signal(SIGPIPE, SIG_IGN);
        // Needed before an Error can travel as the argument of a queued signal to a receiver in
        // another thread.
        qRegisterMetaType<zt::Error>("zt::Error");
    });
}

// Destroying a joinable std::thread would end the process, so the mount is detached and its thread
// awaited. The descriptor is closed last because serve() polls it until then. Must not run on the
// file-system thread, which can't join itself.
UserFileSystem::~UserFileSystem() {
    if (thread_.joinable()) {
        detach();
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool UserFileSystem::detach(Error* error) {
    QString path;
    {
        // Only the path is copied under the lock. forceDetach() can take a while, and run() needs
        // mutex_ to finish the unmount in the meantime.
        std::lock_guard lock(mutex_);
        stopRequested_ = true;  // a mount still being made is detached once made
        if (fuse_) path = path_;
    }
    // An empty path means that no mount has been published yet, which counts as success: run()
    // finds stopRequested_ set and detaches the mount itself.
    const bool detached = path.isEmpty() || forceDetach(path, error);
    // Files held open keep a lazily detached connection alive; the loop ends
    // here all the same and delivers their releases itself.
    if (running_.load() && wakeFd_ >= 0) {
        // The eventfd stays readable until mount() drains it, so a wake-up written before serve()
        // reaches poll() isn't lost.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    return detached;
}

// Copied without a lock, while callbacks read config_ on the file-system thread, so call it before
// mount().
void UserFileSystem::setConfig(const FileSystemConfig& config) { config_ = config; }

// True means that the thread was started, not that the volume is mounted; the outcome follows as
// didMount() or mountFailed(). False means that a mount is still running.
bool UserFileSystem::mount(const QString& path, const QStringList& options) {
    if (running_.load()) return false;
    if (thread_.joinable()) thread_.join();  // the previous mount's thread is ending
    {
        std::lock_guard lock(mutex_);
        stopRequested_ = false;
    }
    if (wakeFd_ >= 0) {
        // A wake-up left from the last detach would end the new loop at once. The descriptor is
        // non-blocking, so the read returns immediately when there is none.
        uint64_t pending = 0;
        [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &pending, sizeof pending);  // an old wake-up
    }
    // Set before the thread exists, so a second mount() is refused even if run() hasn't started
    // yet.
    running_ = true;
    thread_ = std::thread(&UserFileSystem::run, this, QDir::cleanPath(QDir(path).absolutePath()),
                          translateOptions(options));
    return true;
}

// Empty until run() has published the mount and again once it begins to take it down.
QString UserFileSystem::mountPath() const {
    std::lock_guard lock(mutex_);
    return fuse_ ? path_ : QString();
}

// Body of the file-system thread, one call per mount. It ends in one of two signals: mountFailed()
// from a step up to and including fuse_mount(), or didUnmount() after that, which also follows a
// mount that was detached before didMount() could be announced.
void UserFileSystem::run(QString path, QStringList options) {
    tOnFileSystemThread = true;
    tServing = this;
    pthread_setname_np(pthread_self(), kThreadName);

    const auto failed = [&](const Error& e, const QString& what) {
        log::line(QStringLiteral("fs: mount at %1 failed: %2 (%3)").arg(path, what, e.toString()));
        // Cleared before the signal is queued, so a slot of mountFailed() can call mount() again
        // right away; that call joins this thread first.
        running_ = false;
        const Error copy = e;
        QMetaObject::invokeMethod(this, [this, path, copy] { emit mountFailed(path, copy); },
                                  Qt::QueuedConnection);
    };

    Error e;
    // Has to come first: a dead mount is still in the mount table, so isMounted() would report it
    // as busy, and the folder itself would answer ENOTCONN.
    if (!clearDeadMount(path, &e)) return failed(e, QStringLiteral("dead mount not cleared"));
    if (isMounted(path)) return failed(Error::posix(EBUSY), QStringLiteral("already mounted"));
    if (!QDir().mkpath(path)) {
        // mkpath keeps no errno: ask once more for the reason.
        const bool taken = QFileInfo::exists(path);
        // A path that exists but is no usable folder gives ENOTDIR. Otherwise mkdir() is tried:
        // its errno is the reason reported, and if it succeeds this time the mount goes on.
        const int err = taken ? ENOTDIR : ::mkdir(path.toUtf8().constData(), 0755) == 0 ? 0 : errno;
        if (err) return failed(Error::posix(err), QStringLiteral("no mount point"));
    }

    try {
        // Runs outside any request, so currentContext() is empty in it. An exception leaving this
        // thread's function would end the process, hence the catch.
        delegate_.willMount();
    } catch (...) {
        log::line(QStringLiteral("fs: willMount threw"));
    }

    // Owns the bytes argv points to and must outlive fuse_new(). The options "ro" and
    // "auto_unmount" give three strings: "zentrove", "-o" and "ro,auto_unmount".
    std::vector<QByteArray> storage{QByteArrayLiteral("zentrove")};
    if (!options.isEmpty()) {
        storage.push_back(QByteArrayLiteral("-o"));
        storage.push_back(options.join(QLatin1Char(',')).toUtf8());
    }
    std::vector<char*> argv;
    // data() rather than constData(), because argv wants writable memory. The final null pointer
    // isn't counted in the argument number below.
    for (QByteArray& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    struct fuse_args args = FUSE_ARGS_INIT(int(storage.size()), argv.data());

    static const struct fuse_operations ops = FuseOps::make();
    struct fuse* f = fuse_new(&args, &ops, sizeof ops, this);
    fuse_opt_free_args(&args);
    if (!f) return failed(Error::posix(EINVAL), QStringLiteral("options refused"));
    // Lives until after the unmount below; removes the mount if this process dies first.
    const DeadMountGuard guard(path);
    if (fuse_mount(f, path.toUtf8().constData()) != 0) {
        fuse_destroy(f);
        return failed(Error::posix(EIO), QStringLiteral("mount refused"));
    }
    // The device descriptor fusermount3 hands over is inheritable: a program
    // started later would keep the connection alive after this process died,
    // and the mount neither dead nor served.
    {
        const int dev = fuse_session_fd(fuse_get_session(f));
        const int flags = ::fcntl(dev, F_GETFD);
        if (flags >= 0) ::fcntl(dev, F_SETFD, flags | FD_CLOEXEC);
    }

    bool stop = false;
    {
        // Publishing fuse_ and reading the stop flag under one lock closes the gap with detach():
        // it either set the flag earlier and is seen here, or it finds fuse_ set and detaches the
        // mount itself.
        std::lock_guard lock(mutex_);
        fuse_ = f;
        path_ = path;
        stop = stopRequested_;
    }
    if (stop) {
        forceDetach(path);
    } else {
        // Started after fuse_ is set, which invalidate() needs, and before serve(), so the first
        // request can already ask for a cache drop.
        startInvalidator();
        QMetaObject::invokeMethod(this, [this, path] { emit didMount(path); },
                                  Qt::QueuedConnection);
        serve(f);
        // Joins the second thread while fuse_ still exists, since its remaining jobs use it.
        stopInvalidator();
    }
    // Comes before willUnmount(), so the delegate has had the releases of its files when it is
    // told that the volume goes away.
    releaseLeftoverHandles(path);

    try {
        delegate_.willUnmount();
    } catch (...) {
        log::line(QStringLiteral("fs: willUnmount threw"));
    }
    {
        // invalidate() holds the same lock for its whole call. Once fuse_ is null here, no other
        // thread can still be using the object destroyed below.
        std::lock_guard lock(mutex_);
        fuse_ = nullptr;
        path_.clear();
    }
    fuse_unmount(f);
    fuse_destroy(f);
    // Set after the last use of f, since mount() accepts a new request as soon as it reads false.
    running_ = false;
    QMetaObject::invokeMethod(this, [this, path] { emit didUnmount(path); }, Qt::QueuedConnection);
}

void UserFileSystem::serve(struct fuse* f) {
    // fuse_loop's single-threaded loop, which also ends on the wake-up.
    struct fuse_session* se = fuse_get_session(f);
    const int fd = fuse_session_fd(se);
    struct fuse_buf buf = {};
    while (!fuse_session_exited(se)) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        // Without a wake-up descriptor just the first entry is polled; fds[1].revents then stays 0
        // and the test below is never true.
        if (::poll(fds, wakeFd_ >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            log::line(QStringLiteral("fs: poll failed (errno %1)").arg(errno));
            break;
        }
        // Looked at before the device, so a detach ends the loop even when further requests are
        // waiting.
        if (fds[1].revents & POLLIN) {
            log::line(QStringLiteral("fs: detached; the loop ends"));
            break;
        }
        // Any event leads to the read, an error condition included: after an abort it is the read
        // that tells the connection has ended.
        if (!fds[0].revents) continue;
        const int res = fuse_session_receive_buf(se, &buf);
        if (res == -EINTR || res == -EAGAIN) continue;
        if (res <= 0) break;  // 0: the connection ended (unmounted or aborted)
        // Calls the matching FuseOps function on this thread and returns when it is done. This
        // one-at-a-time order is what lets the callbacks use the handle and listing tables without
        // a lock.
        fuse_session_process_buf(se, &buf);
    }
    // libfuse allocates the memory at the first receive and reuses it for later ones; it is still
    // null if no request came.
    std::free(buf.mem);
    fuse_session_reset(se);
}

// Sets a flag of the calling thread, so it has an effect only from within openFileAtPath(): open()
// clears it before that call and reads it right after.
void UserFileSystem::dropPageCacheOfCurrentOpen() { tDropPageCache = true; }

// For delegate code running in a request. The reply waits until the paths are dropped or the time
// limit passes, so the requester normally finds no old cache content afterwards.
void UserFileSystem::invalidateBeforeReply(const QStringList& paths) {
    if (paths.isEmpty()) return;
    if (tOnFileSystemThread) {
        if (tServing) tServing->invalidateWaiting(paths);
        return;
    }
    // Off the file-system thread there is no mount to name: callers use
    // invalidate() on their object.
    log::line(QStringLiteral("fs: invalidateBeforeReply off the file-system thread ignored"));
}

void UserFileSystem::startInvalidator() {
    {
        std::lock_guard lock(invalidationMutex_);
        invalidatorStop_ = false;
    }
    invalidator_ = std::thread(&UserFileSystem::runInvalidator, this);
}

// The flag is set under the lock, so the thread can't miss it between testing its condition and
// going to sleep.
void UserFileSystem::stopInvalidator() {
    {
        std::lock_guard lock(invalidationMutex_);
        invalidatorStop_ = true;
    }
    invalidationCv_.notify_all();
    if (invalidator_.joinable()) invalidator_.join();
}

void UserFileSystem::runInvalidator() {
    pthread_setname_np(pthread_self(), "zentrove.inval");
    std::unique_lock lock(invalidationMutex_);
    for (;;) {
        invalidationCv_.wait(lock, [this] { return invalidatorStop_ || !invalidations_.empty(); });
        // The queue is tested before the stop flag, so jobs already queued are still carried out
        // and their waiters woken before the thread ends.
        if (invalidations_.empty()) {
            if (invalidatorStop_) return;
            continue;
        }
        // Shared with the waiter, which may give up at its time limit; the job must then live on
        // until it is finished here.
        const std::shared_ptr<Invalidation> job = invalidations_.front();
        invalidations_.pop_front();
        // The kernel call can block for long. Holding the lock would keep waiters from timing out
        // and new jobs from being queued.
        lock.unlock();
        for (const QString& p : job->paths) invalidate(p);  // unknown paths: ENOENT, nothing cached
        lock.lock();
        job->done = true;
        invalidationCv_.notify_all();
    }
}

void UserFileSystem::invalidateWaiting(const QStringList& paths) {
    const auto job = std::make_shared<Invalidation>();
    job->paths = paths;
    std::unique_lock lock(invalidationMutex_);
    // Without a running invalidator nobody would mark the job done, and the request would wait out
    // the full time limit.
    if (!invalidator_.joinable() || invalidatorStop_) return;
    invalidations_.push_back(job);
    invalidationCv_.notify_all();
    // The kernel drops pages only once nobody waits on them; a read queued
    // behind this request could hold one, so the wait is bounded.
    if (!invalidationCv_.wait_for(lock, kInvalidateWait, [&] { return job->done; }))
        log::line(QStringLiteral("fs: cache drop of %1 still running after %2 ms")
                      .arg(paths.join(QStringLiteral(", ")))
                      .arg(kInvalidateWait.count()));
}

bool UserFileSystem::invalidate(const QString& path, Error* error) {
    // The kernel may wait for a page whose read only this thread can answer, so the call could
    // hang for good. Delegate code uses invalidateBeforeReply() instead.
    if (isFileSystemThread()) {
        log::line(QStringLiteral("fs: invalidate(%1) refused on the file-system thread").arg(path));
        setError(error, Error::posix(EDEADLK));
        return false;
    }
    // Held during the kernel call as well, which keeps run() from destroying fuse_ under it.
    std::lock_guard lock(mutex_);
    if (!fuse_) {
        setError(error, Error::posix(ENOTCONN));
        return false;
    }
    // Returns a negative errno, -ENOENT for a path libfuse doesn't know, which therefore has
    // nothing cached; the sign is turned for the Error.
    const int r = fuse_invalidate_path(fuse_, path.toUtf8().constData());
    if (r != 0) {
        setError(error, Error::posix(-r));
        return false;
    }
    return true;
}

std::optional<RequestContext> UserFileSystem::currentContext() {
    // Both are needed: other threads have no request, and on the serving thread willMount() or a
    // release at unmount runs outside of one.
    if (!tOnFileSystemThread || !tInRequest) return std::nullopt;
    const struct fuse_context* c = fuse_get_context();
    if (!c) return std::nullopt;
    RequestContext ctx;
    // The kernel's "pid" names the requesting thread; the process it belongs to is looked up in
    // /proc. It is 0 for requests without a visible process, and then pid stays 0 too.
    ctx.tid = c->pid;
    ctx.pid = c->pid > 0 ? process::processOfThread(c->pid) : 0;
    ctx.uid = c->uid;
    ctx.gid = c->gid;
    return ctx;
}

bool UserFileSystem::isFileSystemThread() { return tOnFileSystemThread; }

QStringList UserFileSystem::translateOptions(const QStringList& options) {
    QStringList out;
    bool autoUnmount = false;
    for (const QString& o : options) {
        if (o.startsWith(QLatin1String("volname="))) {
            // Skips the 8 characters of "volname=". A name My,Disk gives the options
            // fsname=My\,Disk and subtype=zt.
            const QString name = o.mid(8);
            out << QStringLiteral("fsname=") + escapeOptionValue(name.isEmpty() ? QStringLiteral("zentrove") : name)
                << QStringLiteral("subtype=") + QLatin1String(kSubtype);
        } else if (o.startsWith(QLatin1String("volicon=")) ||
                   o.startsWith(QLatin1String("daemon_timeout="))) {
            continue;  // refused by libfuse3; no Linux counterpart
        } else if (o.isEmpty()) {
            continue;
        } else {
            if (o == QLatin1String("auto_unmount")) autoUnmount = true;
            out << o;
        }
    }
    // Makes libfuse leave a helper behind that unmounts when this process dies. Added once, since
    // the caller may have asked for it already.
    if (!autoUnmount) out << QStringLiteral("auto_unmount");
    return out;
}

int UserFileSystem::errnoForError(const Error& error, int whenAbsent, int notErrno) {
    // No error gives whenAbsent. A POSIX error ENOSPC gives ENOSPC. Another domain, a code of 0 or
    // below, or a number without a name, such as 41 on Linux, gives notErrno; 0 must not pass, as
    // the kernel would take it for success.
    if (error.isNull()) return whenAbsent;
    const qint64 code = error.code();
    // libfuse rejects values of 1000 and more ("bad error value" -> ERANGE).
    if (error.domain() == kPOSIXErrorDomain && code > 0 && code < 1000 &&
        strerrorname_np(int(code)) != nullptr)
        return int(code);
    return notErrno;
}

// Numbers count upwards and aren't handed out twice, so their order is the order of opening.
uint64_t UserFileSystem::addHandle(UserData data, const QString& path) {
    const uint64_t id = nextHandle_++;
    handles_.emplace(id, OpenHandle{std::move(data), path});
    return id;
}

// An unknown number gives an empty UserData instead of an error, so the delegate has to cope with
// one.
UserData UserFileSystem::handle(uint64_t fh) const {
    const auto it = handles_.find(fh);
    return it == handles_.end() ? UserData() : it->second.data;
}

UserData UserFileSystem::takeHandle(uint64_t fh) {
    const auto it = handles_.find(fh);
    if (it == handles_.end()) return {};
    UserData d = std::move(it->second.data);
    handles_.erase(it);
    return d;
}

// Callbacks get their path from libfuse; the stored one is for releaseLeftoverHandles(). Moving a
// folder changes the files below it too.
void UserFileSystem::renameHandles(const QString& from, const QString& to) {
    // The slash keeps a rename of "/a" from touching "/ab". With "/a" moved to "/x", "/a/b"
    // becomes "/x" plus "/b", the part after the first two characters.
    const QString below = from + QLatin1Char('/');
    for (auto& [id, open] : handles_) {
        if (open.path == from) open.path = to;
        else if (open.path.startsWith(below)) open.path = to + open.path.mid(from.size());
    }
}

// One pass with exclusive branches moves each handle at most once. Two calls of renameHandles()
// would move the files of a onto b and then all of them back to a.
void UserFileSystem::exchangeHandles(const QString& a, const QString& b) {
    const QString belowA = a + QLatin1Char('/'), belowB = b + QLatin1Char('/');
    for (auto& [id, open] : handles_) {
        if (open.path == a) open.path = b;
        else if (open.path == b) open.path = a;
        else if (open.path.startsWith(belowA)) open.path = b + open.path.mid(a.size());
        else if (open.path.startsWith(belowB)) open.path = a + open.path.mid(b.size());
    }
}

// When the loop ends on a wake-up the kernel may still hold files open, and their releases won't
// be read any more. They are delivered here so the delegate can write back and free what it keeps
// per file.
void UserFileSystem::releaseLeftoverHandles(const QString& mountPath) {
    if (handles_.empty()) return;
    // Numbers are collected first because entries are erased in the loop below, which would
    // disturb an iteration over the table.
    std::vector<uint64_t> ids;
    ids.reserve(handles_.size());
    for (const auto& [id, open] : handles_) ids.push_back(id);
    std::sort(ids.begin(), ids.end());  // in the order they were opened
    log::line(QStringLiteral("fs: closing %1 files still open at unmount of %2").arg(ids.size()).arg(mountPath));
    for (uint64_t id : ids) {
        const auto it = handles_.find(id);
        if (it == handles_.end()) continue;
        OpenHandle open = std::move(it->second);
        handles_.erase(it);
        // One try per file, so a release that throws doesn't keep the remaining files from theirs.
        try {
            delegate_.releaseFileAtPath(open.path, open.data);
        } catch (...) {
            log::line(QStringLiteral("fs: release of %1 threw at unmount").arg(open.path));
        }
    }
}

// ---- process identity ----

namespace process {

// Reads the thread's Tgid line: "Tgid:\t1234" is cut after 5 characters and trimmed to 1234. Gives
// 0 if the thread has already ended.
pid_t processOfThread(pid_t tid) {
    if (tid <= 0) return 0;
    QFile f(QStringLiteral("/proc/%1/status").arg(tid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // /proc files report size 0: read them whole, not up to atEnd().
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray& line : lines)
        if (line.startsWith("Tgid:")) return pid_t(line.mid(5).trimmed().toInt());
    return 0;
}

QString executablePath(pid_t pid) {
    if (pid <= 0) return {};
    char buf[4096];
    const QByteArray link = QStringLiteral("/proc/%1/exe").arg(pid).toUtf8();
    // readlink() writes no terminating NUL, so the length n is used below. For a program whose
    // file was deleted, Linux appends " (deleted)" to the path, which then matches no entry of the
    // identity table.
    const ssize_t n = readlink(link.constData(), buf, sizeof buf - 1);
    if (n <= 0) return {};
    return QString::fromUtf8(buf, n);
}

// Replaces the whole table; entries missing from the new one are gone.
void setApplicationIdentities(const QHash<QString, QString>& byExecutable) {
    std::lock_guard lock(gIdentitiesMutex);
    gIdentities = byExecutable;
}

QString applicationIdentity(pid_t pid) {
    const QString exe = executablePath(pid);
    if (exe.isEmpty()) return {};
    // Taken after the /proc lookup, so the lock isn't held during file access. An executable not
    // in the table gives an empty string, the same as a process that can't be read.
    std::lock_guard lock(gIdentitiesMutex);
    return gIdentities.value(exe);
}

}  // namespace process

}  // namespace zt::fs
