/*
 * Checks that a lock lasts exactly as long as its object and that a failed attempt reports a POSIX
 * error code. The state is probed from outside by opening the same path again, and a lock file and
 * a folder go through the same steps.
 */
#include "platform/core/FileLock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

using zt::FileLock;

namespace {

// Whether another open file description could take the lock right now.
bool lockIsFree(const QString& path, int flags) {
    // flock locks belong to the open file, not to the process, so this second open competes with
    // the lock just as another process would. Without O_CREAT a missing path is never created by
    // the probe and counts as not free.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once instead of blocking the test. If the probe does get
    // the lock, closing the descriptor gives it up again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

}  // namespace

TEST(FileLock, HoldsTheLockUntilDestroyed) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        FileLock::Target target;
        QString path;
        int probeFlags;
    };
    const Case cases[] = {
        {"lock file", FileLock::Target::LockFile, dir.filePath(QStringLiteral("flags.plist.lock")), O_RDONLY},
        {"folder", FileLock::Target::Folder, dir.path(), O_RDONLY | O_DIRECTORY},
    };
    for (const Case& c : cases) {
        {
            // The inner block ends the lock's life before the last probe.
            FileLock lock(c.path, c.target);
            ASSERT_TRUE(lock.isLocked()) << c.name << ": " << lock.error().toString().toStdString();
            EXPECT_TRUE(lock.error().isNull()) << c.name;
            EXPECT_TRUE(QFile::exists(c.path)) << c.name;
            EXPECT_FALSE(lockIsFree(c.path, c.probeFlags)) << c.name;
        }
        EXPECT_TRUE(lockIsFree(c.path, c.probeFlags)) << c.name;
    }
}

TEST(FileLock, FailureIsReportedNotHeld) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        FileLock::Target target;
        QString path;
        int code;
    };
    const Case cases[] = {
        {"lock file in a missing folder", FileLock::Target::LockFile, dir.filePath(QStringLiteral("no/such.lock")),
         ENOENT},
        {"missing folder", FileLock::Target::Folder, dir.filePath(QStringLiteral("none")), ENOENT},
        {"folder lock on a file", FileLock::Target::Folder, dir.filePath(QStringLiteral("file")), ENOTDIR},
    };
    // Has to exist before the loop, so that the third case meets a regular file and gets ENOTDIR,
    // not ENOENT.
    QFile file(dir.filePath(QStringLiteral("file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    for (const Case& c : cases) {
        FileLock lock(c.path, c.target);
        EXPECT_FALSE(lock.isLocked()) << c.name;
        EXPECT_EQ(lock.error().domain(), zt::kPOSIXErrorDomain) << c.name;
        EXPECT_EQ(lock.error().code(), c.code) << c.name;
    }
    // The failed attempt must not have created the missing parent folder.
    EXPECT_FALSE(QDir(dir.filePath(QStringLiteral("no"))).exists());
}
