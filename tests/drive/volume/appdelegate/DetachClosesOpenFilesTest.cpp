// A forced detach ends the FUSE connection, so the kernel never sends the
// releases of files still open. The file-system layer delivers them itself
// when its loop ends, so that the close path (upload records) runs for each.
#include "platform/fs/Mounts.h"
#include "platform/fs/UserFileSystem.h"
#include "tests/platform/fs/PassThroughDelegate.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace zt::fs;

namespace {

class DetachClosesOpenFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown still runs after a skip, with mnt_ empty and fs_ null, so it has to cope with
        // both.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_TRUE(tmp_.isValid());
        mnt_ = tmp_.filePath("mnt");
        back_ = tmp_.filePath("back");
        QDir().mkpath(mnt_);
        QDir().mkpath(back_ + "/dir");
        // Written to the backing folder before the mount, so these opens and closes never reach
        // the delegate's call list.
        for (const char* name : {"/a.txt", "/dir/b.txt"}) {
            QFile f(back_ + name);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("content");
        }
        delegate_.root = back_;
        fs_ = std::make_unique<UserFileSystem>(delegate_);
        // Connected before mount() so that neither signal can be missed.
        QObject::connect(fs_.get(), &UserFileSystem::didMount, [this](const QString&) { mounted_ = true; });
        QObject::connect(fs_.get(), &UserFileSystem::didUnmount, [this](const QString&) { unmounted_ = true; });
        ASSERT_TRUE(fs_->mount(mnt_, {"volname=ZtDetach"}));
        ASSERT_TRUE(zt::test::waitFor([&] { return mounted_; }, 15000));
    }
    void TearDown() override {
        // Held files are closed first, then the file system goes. The lazy unmount is a fallback
        // for a test that failed midway, so no mount point is left behind.
        for (int fd : fds_) ::close(fd);
        fs_.reset();
        if (!mnt_.isEmpty() && isMounted(mnt_)) umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        EXPECT_FALSE(!mnt_.isEmpty() && isMounted(mnt_));
    }
    // Opens through the mount, so the file system sees it, and keeps the descriptor open until
    // TearDown. A failed open returns -1 and isn't stored.
    int openHeld(const QString& rel, int flags) {
        const int fd = ::open((mnt_ + rel).toUtf8().constData(), flags);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    QTemporaryDir tmp_;
    QString mnt_, back_;
    zt::fs::test::PassThroughDelegate delegate_;
    // Declared after delegate_, which it refers to, so it is destroyed first.
    std::unique_ptr<UserFileSystem> fs_;
    bool mounted_ = false, unmounted_ = false;
    std::vector<int> fds_;
};

TEST_F(DetachClosesOpenFilesTest, OpenFilesGetTheirReleaseBeforeTheUnmountIsTold) {
    ASSERT_GE(openHeld("/a.txt", O_RDWR), 0);
    ASSERT_GE(openHeld("/dir/b.txt", O_RDONLY), 0);
    ASSERT_EQ(::write(fds_[0], "x", 1), 1);
    // A rename while open: the release carries the new path.
    ASSERT_EQ(::rename((mnt_ + "/dir").toUtf8().constData(), (mnt_ + "/moved").toUtf8().constData()), 0);
    // No release so far, so those counted below can only come from the detach.
    ASSERT_EQ(delegate_.count("release"), 0);

    zt::Error e;
    ASSERT_TRUE(fs_->detach(&e)) << e.toString().toStdString();
    ASSERT_TRUE(zt::test::waitFor([&] { return unmounted_; }, 15000));
    // Read only after the unmount signal, because by then both releases must already be recorded.
    const QStringList calls = delegate_.calls();
    EXPECT_TRUE(calls.contains("release /a.txt")) << calls.join(", ").toStdString();
    // Opened as /dir/b.txt, so the layer has to follow the rename for a file that is still open.
    EXPECT_TRUE(calls.contains("release /moved/b.txt")) << calls.join(", ").toStdString();
    EXPECT_EQ(delegate_.count("release"), 2);
    EXPECT_FALSE(isMounted(mnt_));
}

TEST_F(DetachClosesOpenFilesTest, FilesClosedBeforeTheDetachAreReleasedOnce) {
    const int fd = openHeld("/a.txt", O_RDONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // Keeps TearDown from closing the same number again, which may belong to another file by then.
    fds_.clear();
    // The kernel sends the release after close() without making the caller wait for it, so it has
    // to be polled for.
    ASSERT_TRUE(zt::test::waitFor([&] { return delegate_.count("release") == 1; }));
    ASSERT_TRUE(fs_->detach());
    ASSERT_TRUE(zt::test::waitFor([&] { return unmounted_; }, 15000));
    // Still one: the detach delivers releases only for files that are open at that moment.
    EXPECT_EQ(delegate_.count("release"), 1);
}

}  // namespace
