#pragma once
// Downloads a whole item from the object storage into its backing file,
// driven by a storage authorization: the dictionary of
// AuthRequest::dictionaryWithAuthRequestArray ("Method", "URL", one entry per
// header).
//
// The answer goes to a temporary file beside the backing file first. Only a
// complete 2xx answer replaces the backing file's content, written in place
// from offset 0 and cut to the downloaded length; anything else leaves the
// backing file as it was and reports an error. The completion runs once, on
// the main thread.

#include "platform/core/Error.h"

#include <QString>
#include <QVariantMap>
#include <functional>
#include <memory>
#include <mutex>

namespace zt::net {
class Task;
struct Result;
}

inline const QString kZTFileDownloaderErrorDomain = QStringLiteral("ZTFileDownloaderErrorDomain");
constexpr qint64 kZTFileDownloaderErrorCode = 404444;  // the transfer failed or storage refused

class ZTFileDownloader : public std::enable_shared_from_this<ZTFileDownloader> {
public:
    using Completion = std::function<void(const zt::Error& error)>;  // null error = success

    // backupPath: the item's backing file, which must exist.
    static std::shared_ptr<ZTFileDownloader> downloaderWithFile(const QString& backupPath);

    // Starts the download; returns at once. The downloader keeps itself
    // alive until the completion has run.
    void downloadWithInfomation(const QVariantMap& authorization, Completion complete);

    QString file() const { return file_; }
    std::shared_ptr<zt::net::Task> urlConnection() const;
    Completion completeHandle() const;

private:
    explicit ZTFileDownloader(QString backupPath) : file_(std::move(backupPath)) {}
    // On the main thread, once the transfer ended.
    void finish(const zt::net::Result& result, const QString& temporaryPath);
    // Copies the downloaded bytes over the backing file and cuts it; the error when it cannot.
    zt::Error writeBackingFile(const QString& temporaryPath) const;

    const QString file_;
    mutable std::mutex mutex_;  // guards the two below
    std::shared_ptr<zt::net::Task> urlConnection_;
    Completion completeHandle_;
};
