/*
 * Makes empty files and folders in layers: the public methods test what is at the path and remove
 * it if asked, then makeDirectories() and createEmptyFile() do the creation and log failures.
 * PathUtils answers the existence tests and follows symbolic links, while the removals act on the
 * link itself. Test and action are separate system calls, so the result also depends on nothing
 * else changing the path meanwhile.
 */
#include "foundation/NSFileManager+Create.h"

#include "foundation/NSString+PathUtils.h"
#include "platform/log/Log.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace zt {

namespace {

// Uses the same name encoding as the open() call, so both address the same file.
std::filesystem::path fsPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

// Makes an empty file at path, truncating a file that is there.
bool createEmptyFile(const QString& path) {
    if (path.isEmpty()) {
        log::line(QStringLiteral("create file failed: empty path"));
        return false;
    }
    // Mode 0644 is further reduced by the process umask; O_CLOEXEC keeps the descriptor out of
    // programs started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        // Saved at once, since building the log text may overwrite errno.
        const int e = errno;
        log::line(QStringLiteral("create file failed: %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(e))));
        return false;
    }
    ::close(fd);
    return true;
}

bool makeDirectories(const QString& path) {
    std::error_code ec;
    if (path.isEmpty()) {
        log::line(QStringLiteral("create directory failed: empty path"));
        return false;
    }
    std::filesystem::create_directories(fsPath(path), ec);
    // create_directories reports no error when a folder is already there;
    // anything else at the path (a file) is a failure.
    if (ec || !PathUtils::existDirectory(path)) {
        log::line(QStringLiteral("create directory failed: %1: %2")
                      .arg(path, QString::fromStdString(ec ? ec.message() : std::string("not a directory"))));
        return false;
    }
    return true;
}

// Works on the text alone: "/a/b.txt" gives "/a" and a bare "b.txt" gives ".".
QString parentOf(const QString& path) {
    return QFileInfo(path).path();
}

}  // namespace

bool FileManagerCreate::createDirectoryIfNotExist(const QString& path) {
    if (PathUtils::existDirectory(path)) return true;
    return makeDirectories(path);
}

bool FileManagerCreate::createFileIfNotExist(const QString& path) {
    if (PathUtils::existFile(path)) return true;
    if (!createDirectoryIfNotExist(parentOf(path))) return false;
    return createEmptyFile(path);
}

bool FileManagerCreate::createFileAlwaysReplace(const QString& path) {
    if (PathUtils::existFile(path)) {
        std::error_code ec;
        // For a link to a file this removes the link; its target keeps its contents and a regular
        // file takes the link's place.
        if (!std::filesystem::remove(fsPath(path), ec) || ec) {
            log::line(QStringLiteral("remove file failed: %1: %2").arg(path, QString::fromStdString(ec.message())));
            return false;
        }
    } else if (!PathUtils::existDirectory(path)) {
        if (!createDirectoryIfNotExist(parentOf(path))) return false;
    }
    // With a folder at the path neither branch ran, and open() for writing fails on it.
    return createEmptyFile(path);
}

bool FileManagerCreate::createDirectoryAlwaysReplace(const QString& path) {
    if (PathUtils::existDirectory(path)) {
        std::error_code ec;
        // remove_all removes a symbolic link itself, never the folder behind it.
        std::filesystem::remove_all(fsPath(path), ec);
        // Stops before recreating; part of the contents may already be gone by then.
        if (ec) {
            log::line(QStringLiteral("remove directory failed: %1: %2").arg(path, QString::fromStdString(ec.message())));
            return false;
        }
    }
    return makeDirectories(path);
}

}  // namespace zt
