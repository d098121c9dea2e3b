#pragma once
// The delegate of the volume: every file-system callback arrives here, one at
// a time on the file-system thread. Namespace and metadata work goes to the
// coordinator; byte-level work on the backing files (reads and writes through
// the open's ZTFileHandle, preallocation, extended attributes) is done here.
// Every error made here is a POSIX-domain error with the errno of the failed
// call; coordinator errors are handed on unchanged.

#include "platform/fs/UserFileSystem.h"

#include <memory>
#include <mutex>
#include <vector>

class ZTFileSystemCoordinator;
class ZTFileHandle;

class FileSystemClient : public zt::fs::UserFileSystemDelegate {
public:
    // The process-wide delegate on ZTFileSystemCoordinator::defaultCoordinator();
    // null (logged "ERROR: FileSystemClient init failed!") for the life of the
    // process when there is no coordinator.
    static FileSystemClient* defaultClient();

    explicit FileSystemClient(ZTFileSystemCoordinator& coordinator) : coordinator_(coordinator) {}

    ZTFileSystemCoordinator& fileSystemCoordinator() const { return coordinator_; }

    // Behaviour of an open: 1 for write-only exactly, else 2. The mode comes
    // without the kernel's O_LARGEFILE bit.
    static quint64 behaviorForOpenMode(int mode);

    void willMount() override;
    void willUnmount() override;

    std::optional<QStringList> contentsOfDirectoryAtPath(const QString& path, zt::Error* error) override;
    std::optional<QList<zt::fs::DirectoryEntry>> contentsOfDirectoryWithAttributesAtPath(const QString& path,
                                                                                          zt::Error* error) override;
    std::optional<QVariantMap> attributesOfItemAtPath(const QString& path, const zt::fs::UserData& userData,
                                                      zt::Error* error) override;
    std::optional<QVariantMap> attributesOfFileSystemForPath(const QString& path, zt::Error* error) override;
    bool setAttributes(const QVariantMap& attributes, const QString& path, const zt::fs::UserData& userData,
                       zt::Error* error) override;

    bool openFileAtPath(const QString& path, int mode, zt::fs::UserData* userData, zt::Error* error) override;
    bool createFileAtPath(const QString& path, const QVariantMap& attributes, zt::fs::UserData* userData,
                          zt::Error* error) override;
    void releaseFileAtPath(const QString& path, const zt::fs::UserData& userData) override;
    qint64 readFileAtPath(const QString& path, const zt::fs::UserData& userData, char* buffer, size_t size,
                          off_t offset, zt::Error* error) override;
    qint64 writeFileAtPath(const QString& path, const zt::fs::UserData& userData, const char* buffer, size_t size,
                           off_t offset, zt::Error* error) override;
    bool synchronizeFileAtPath(const QString& path, const zt::fs::UserData& userData, bool dataOnly,
                               zt::Error* error) override;
    bool preallocateFileAtPath(const QString& path, const zt::fs::UserData& userData, int options, off_t offset,
                               off_t length, zt::Error* error) override;

    bool createDirectoryAtPath(const QString& path, const QVariantMap& attributes, zt::Error* error) override;
    bool removeDirectoryAtPath(const QString& path, zt::Error* error) override;
    bool removeItemAtPath(const QString& path, zt::Error* error) override;
    bool moveItemAtPath(const QString& source, const QString& destination, zt::Error* error) override;
    bool linkItemAtPath(const QString& source, const QString& destination, zt::Error* error) override;
    bool exchangeDataOfItemAtPath(const QString& path1, const QString& path2, zt::Error* error) override;

    std::optional<QStringList> extendedAttributesOfItemAtPath(const QString& path, zt::Error* error) override;
    std::optional<QByteArray> valueOfExtendedAttribute(const QString& name, const QString& path,
                                                       zt::Error* error) override;
    bool setExtendedAttribute(const QString& name, const QString& path, const QByteArray& value, int options,
                              zt::Error* error) override;
    bool removeExtendedAttribute(const QString& name, const QString& path, zt::Error* error) override;

private:
    void forgetHandle(const std::shared_ptr<ZTFileHandle>& handle);

    ZTFileSystemCoordinator& coordinator_;
    // The open handles, so that an exchange can hand each to the item whose
    // backing file it now holds.
    std::mutex openMutex_;  // leaf: guards open_
    std::vector<std::weak_ptr<ZTFileHandle>> open_;
};
