#pragma once
// One batch of the download-information store: the file entries handed to
// ZTDownloadFileInformationManager::addFiles, and a weak link to the manager
// whose list it steps through. The entries' layout is the caller's.

#include <QVariantList>
#include <memory>
#include <mutex>

class ZTDownloadFileInformationManager;

class ZTDownloadFileInformation {
public:
    static std::shared_ptr<ZTDownloadFileInformation> informationWithArray(const QVariantList& array);
    explicit ZTDownloadFileInformation(const QVariantList& array);

    // The batch's entries (read and replaced as a whole).
    QVariantList array() const;
    void setArray(const QVariantList& array);
    QVariantList files() const { return array(); }

    // Position of the batch in the manager's list; -1 without a manager or
    // when the list no longer holds it.
    qsizetype index() const;
    // The batch before and after this one in the manager's list; none at the ends.
    std::shared_ptr<ZTDownloadFileInformation> last() const;
    std::shared_ptr<ZTDownloadFileInformation> next() const;

    std::shared_ptr<ZTDownloadFileInformationManager> manager() const { return manager_.lock(); }
    void setManager(const std::weak_ptr<ZTDownloadFileInformationManager>& manager) { manager_ = manager; }

private:
    mutable std::mutex mutex_;  // makes array reads and writes atomic
    QVariantList array_;
    std::weak_ptr<ZTDownloadFileInformationManager> manager_;
};
