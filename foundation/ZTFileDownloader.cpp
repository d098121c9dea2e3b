/*
 * Turns a storage authorization into an HTTP request, downloads into a temporary file and then
 * copies the bytes over the backing file. downloadWithInfomation stores the completion and the
 * task under the mutex; when the transfer ends, its callback posts finish to the main queue.
 * finish settles the error, removes the temporary file, clears the stored state and calls the
 * completion last. The callbacks hold a shared pointer to the downloader, which keeps it alive
 * until then.
 */
#include "foundation/ZTFileDownloader.h"

#include "foundation/NSDictionary+AuthRequest.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"

#include <QFile>
#include <QFileInfo>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

using zt::Error;

namespace {

// One MiB per read keeps memory use bounded whatever the size of the item.
constexpr qint64 kCopyChunk = 1 << 20;

Error downloadError(const QString& description = {}) {
    return description.isEmpty() ? Error(kZTFileDownloaderErrorDomain, kZTFileDownloaderErrorCode)
                                 : Error::withTexts(kZTFileDownloaderErrorDomain, kZTFileDownloaderErrorCode, description);
}

Error posixError(int code, const QString& what) {
    return Error::withTexts(zt::kPOSIXErrorDomain, code, what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(code)));
}

}  // namespace

std::shared_ptr<ZTFileDownloader> ZTFileDownloader::downloaderWithFile(const QString& backupPath) {
    return std::shared_ptr<ZTFileDownloader>(new ZTFileDownloader(backupPath));
}

std::shared_ptr<zt::net::Task> ZTFileDownloader::urlConnection() const {
    std::lock_guard lock(mutex_);
    return urlConnection_;
}

ZTFileDownloader::Completion ZTFileDownloader::completeHandle() const {
    std::lock_guard lock(mutex_);
    return completeHandle_;
}

void ZTFileDownloader::downloadWithInfomation(const QVariantMap& authorization, Completion complete) {
    zt::net::Request request;
    request.method = AuthRequest::method(authorization).toUtf8();
    if (request.method.isEmpty()) request.method = "GET";
    request.url = AuthRequest::url(authorization);
    for (auto it = authorization.constBegin(); it != authorization.constEnd(); ++it) {
        // These two entries describe the request itself; sent on as headers they would be wrong.
        if (it.key() == kAuthRequestMethodKey || it.key() == kAuthRequestURLKey) continue;
        request.headers.append({it.key().toUtf8(), it.value().toString().toUtf8()});
    }
    // For "/a/doc.bin" this gives "/a/.doc.bin.download-" and 32 hex digits. The random part keeps
    // two downloads of the same item from writing to one temporary file.
    const QFileInfo backing(file_);
    const QString temporary = backing.absolutePath() + QStringLiteral("/.") + backing.fileName() +
                              QStringLiteral(".download-") + QUuid::createUuid().toString(QUuid::Id128);

    // The lock is held across the start of the task. finish takes the same mutex, so even a very
    // quick transfer cannot clear urlConnection_ before it has been assigned.
    std::lock_guard lock(mutex_);
    completeHandle_ = std::move(complete);
    std::shared_ptr<ZTFileDownloader> self = shared_from_this();
    urlConnection_ = zt::net::startDownloadTask(request, temporary, {}, [self, temporary](const zt::net::Result& result) {
        // The result is captured by value because finish runs later, when the reference may no
        // longer be valid.
        zt::dispatch::mainQueue().async([self, temporary, result] { self->finish(result, temporary); });
    });
}

Error ZTFileDownloader::writeBackingFile(const QString& temporaryPath) const {
    // There is no O_CREAT, so a missing backing file is an error, and no O_TRUNC, so the old bytes
    // stay until they are overwritten.
    const int out = ::open(QFile::encodeName(file_).constData(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        // errno is saved first because logging may change it.
        const int code = errno;
        zt::log::line(QStringLiteral("ERROR: fileHandleForUpdatingAtPath %1").arg(file_));
        return posixError(code, QStringLiteral("cannot open the backing file"));
    }
    QFile in(temporaryPath);
    Error error;
    qint64 offset = 0;
    if (!in.open(QIODevice::ReadOnly)) {
        error = Error::withTexts(zt::kPOSIXErrorDomain, EIO, QStringLiteral("cannot read the downloaded bytes"));
    }
    // After a failed open the loop is skipped, and the error still passes through the close below.
    while (error.isNull()) {
        const QByteArray chunk = in.read(kCopyChunk);
        if (chunk.isEmpty()) break;
        qint64 done = 0;
        while (done < chunk.size()) {
            // pwrite may take fewer bytes than asked. If it accepts 1000000 of a 1048576-byte
            // chunk, the next round writes the remaining 48576 at offset + 1000000. A call
            // interrupted by a signal is simply repeated.
            const ssize_t n = ::pwrite(out, chunk.constData() + done, size_t(chunk.size() - done), off_t(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = posixError(errno, QStringLiteral("cannot write the backing file"));
                break;
            }
            done += n;
        }
        // After the last chunk, offset is the number of bytes copied, which is the length the file
        // is cut to.
        offset += done;
    }
    // Bytes beyond the new length belong to the old content.
    if (error.isNull() && ::ftruncate(out, off_t(offset)) != 0)
        error = posixError(errno, QStringLiteral("cannot cut the backing file"));
    // The descriptor is closed on each path that opened it. A close error can be a delayed write
    // failure, so it counts, but it does not replace an earlier error.
    if (::close(out) != 0 && error.isNull()) error = posixError(errno, QStringLiteral("cannot close the backing file"));
    return error;
}

void ZTFileDownloader::finish(const zt::net::Result& result, const QString& temporaryPath) {
    Error error;
    if (!result.ok()) {
        error = downloadError();
    } else if (result.response.status < 200 || result.response.status > 299) {
        // An error page of the storage is no content of the document.
        error = downloadError(QStringLiteral("The storage answered with HTTP status %1.").arg(result.response.status));
    } else {
        error = writeBackingFile(temporaryPath);
    }
    // The temporary file goes on success as well, since its bytes were copied and not moved.
    QFile::remove(temporaryPath);
    Completion complete;
    {
        std::lock_guard lock(mutex_);
        // The completion is moved out and called after the lock is released; it may call
        // completeHandle() or start another download, which would deadlock on this non-recursive
        // mutex otherwise.
        complete = std::move(completeHandle_);
        // A moved-from std::function has an unspecified state, so it is cleared explicitly.
        completeHandle_ = nullptr;
        urlConnection_.reset();
    }
    if (complete) complete(error);
}
