#pragma once
// The smallest read-only file system on our platform/fs layer: a local folder
// served as it is. It measures what the FUSE round trip alone costs, with the
// same layer, configuration and options as the drive's volume.

#include "platform/fs/UserFileSystem.h"

class PassThroughFileSystem : public zt::fs::UserFileSystemDelegate {
public:
    explicit PassThroughFileSystem(QString root) : root_(std::move(root)) {}

    std::optional<QStringList> contentsOfDirectoryAtPath(const QString& path, zt::Error* error) override;
    std::optional<QVariantMap> attributesOfItemAtPath(const QString& path, const zt::fs::UserData& userData,
                                                      zt::Error* error) override;
    bool openFileAtPath(const QString& path, int mode, zt::fs::UserData* userData, zt::Error* error) override;
    qint64 readFileAtPath(const QString& path, const zt::fs::UserData& userData, char* buffer, size_t size,
                          off_t offset, zt::Error* error) override;

private:
    QString root_;
};
