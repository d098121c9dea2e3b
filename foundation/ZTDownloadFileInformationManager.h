#pragma once
// The download-information store: a list of download batches kept as a
// property list ("download.info" in the data folder) whose root is an array
// with one array of file entries per batch, in the order of addition.
//
// Every manager works on its own copy of the list and writes the whole file
// on each save, so of two managers adding batches the last save wins. A
// manager is not thread-safe; use it from one thread at a time.

#include "platform/core/Error.h"

#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

class ZTDownloadFileInformation;

class ZTDownloadFileInformationManager : public std::enable_shared_from_this<ZTDownloadFileInformationManager> {
public:
    // A new manager on ZTPathIndicator::pathForDownloadFileInformation(); every call makes a new one.
    static std::shared_ptr<ZTDownloadFileInformationManager> defaultManager();
    // A manager on path; runs setup().
    static std::shared_ptr<ZTDownloadFileInformationManager> initWithPath(const QString& path);

    // infos = the file's array when a file exists at the path; otherwise an
    // empty list, written to the path at once (folders created). A file that
    // is no property-list array is logged and left as it is until the next save.
    void setup();
    // Appends the batch and saves.
    bool addFiles(const QVariantList& batch, zt::Error* error = nullptr);
    // Writes infos to the path atomically.
    bool save(zt::Error* error = nullptr);
    // Reads the list from the file again into infos and saves it.
    void cleanAll();
    // The number of batches in the file, read afresh.
    qsizetype count() const;
    // Position of the batch in infos; -1 when absent.
    qsizetype indexOf(const QVariantList& batch) const;
    // The batch at a position below count() (and in infos); none otherwise.
    std::shared_ptr<ZTDownloadFileInformation> infoWithIndex(qsizetype index);
    // The last batch; none for an empty list.
    std::shared_ptr<ZTDownloadFileInformation> latestInformation();

    QString path() const { return path_; }
    QVariantList infos() const { return infos_; }

private:
    explicit ZTDownloadFileInformationManager(QString path) : path_(std::move(path)) {}
    // The file's list; none when it cannot be read as an array.
    std::optional<QVariantList> readList() const;

    QString path_;
    QVariantList infos_;
};
