// Documents open on the volume against the cache sweeps and the listing
// merge, and a revision that changes under an open document: the hooks the
// coordinator installs, on a real mount.
#include "drive/store/ZTFileCache.h"
#include "drive/store/ZTOpenFileProbe.h"
#include "drive/store/ZTSyncItemParser.h"
#include "drive/volume/ZTFileHandle.h"
#include "platform/log/Log.h"
#include "tests/drive/volume/create/VolumeFixture.h"

#include <QDateTime>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace zt;
using namespace zt::test;

namespace {

// The tests count in blocks of this size. Each character of a bitmap file stands for one block, so
// a document of 2 * kBlock bytes has the bitmap "00" before a fetch and "11" when it is whole.
constexpr qint64 kBlock = 65536;

// 131 * i repeats every 256 bytes, and kBlock is a multiple of 256, so without the i / 977 term
// every block would hold the same bytes. With it, block 0 starts at seed and block 1 at seed + 67,
// and a block stored at the wrong offset shows. Two seeds that differ by 1 give arrays that differ
// in every byte.
QByteArray pattern(qint64 size, char seed) {
    QByteArray out(int(size), Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) out[int(i)] = char((i * 131 + seed + i / 977) & 0xFF);
    return out;
}

class OpenDocumentCacheTest : public VolumeFixture {
protected:
    void SetUp() override {
        VolumeFixture::SetUp();
        ZTBackupFolder::setItemStore(&items_->itemStore());
        // Block downloads ask for their authorization in the process's session.
        ZTGlobeInformation& globe = ZTGlobeInformation::defaultGlobeInformation();
        globe.setServer(globeNet_->server());
        globe.setAccount(globeNet_->account());
    }
    void TearDown() override {
        // Descriptors go first: one left open on the volume would keep the mount busy when the
        // base fixture takes it down.
        for (const int fd : fds_) ::close(fd);
        // This is static state that points into the fixture's own store, so it is taken back
        // before the base teardown.
        ZTBackupFolder::setItemStore(nullptr);
        VolumeFixture::TearDown();
    }

    int openOnVolume(const QString& displayPath) {
        const int fd = ::open(m(displayPath).toUtf8().constData(), O_RDONLY);
        // Remembered for TearDown, so that an ASSERT that leaves the test early does not leave the
        // document open.
        if (fd >= 0) fds_ << fd;
        return fd;
    }
    void closeOnVolume(int fd) {
        // Taken off the list before the close; otherwise TearDown would close the same number
        // again, when it may belong to another file.
        fds_.removeAll(fd);
        ::close(fd);
    }

    // Every backing file 40 days old by the folder's clock.
    void ageBackingFiles() {
        const ZTBackupFolderPtr folder = backups_->persistentFolder();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // 40 days are 3456000 seconds, beyond the 2592000 of the sweep, so files stamped with the
        // present time count as expired.
        const qint64 later = now + 40 * 24 * 3600;
        // The clock stays at this fixed moment, so a second sweep in the same test needs no new
        // ageing.
        folder->setClock([later] { return later; });
        for (const QString& name : QDir(folder->path()).entryList(QDir::Files)) {
            const struct timespec t[2] = {{now, 0}, {now, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(folder->path() + "/" + name).constData(), t, 0), 0);
        }
    }

    // What the coordinator's sweep timer runs: the 30-day duration set, and swept.
    void hourlySweep() { backups_->persistentFolder()->setCacheExpireDuration(2592000); }

    // A server document not fetched yet: SyncStateRemote, empty backing file.
    ZTItemPtr addRemoteFile(const QString& name, const QByteArray& bytes) {
        QString docid, rev;
        server_.withState([&](docserver::DocState& s) {
            docid = s.addFile(space_, name, bytes);
            // The server entry and the item get the same rights, and listEntry repeats them in
            // decimal: 0x440 is 1088. Merges in these tests therefore differ from the item in
            // revision alone.
            s.entry(docid)->attr = 0x440;
            rev = s.entry(docid)->rev;
        });
        const ZTItemPtr file = newItem(item(kEntry), name, "syncFile", false);
        file->setIdentifier(docid);
        file->setRev(rev);
        file->setSize(bytes.size());
        file->setAttrbute(0x440);
        file->setSyncState(SyncStateRemote);
        commit();
        return file;
    }

    // Feeds a listing with one file straight into the merge, without a request to the server. The
    // result tells that the merge ran, not that the revision was taken: it is true as well when
    // the open document keeps its old one.
    bool listEntry(const ZTItemPtr& file, const QString& rev, qint64 size) {
        const QByteArray json = QStringLiteral(R"({"dirs": [], "files": [{"docid": "%1", "name": "%2", "rev": "%3", "size": %4, "attr": 1088}]})")
                                    .arg(file->identifier(), file->name(), rev)
                                    .arg(size)
                                    .toUtf8();
        return items_->updateSyncItem1(item(kEntry), ZTSyncItemParser::parserDirectoryContentsWithData(json));
    }

    QList<int> fds_;
};

TEST_F(OpenDocumentCacheTest, HourlySweepKeepsTheBackingFileOfAnOpenDocument) {
    const QString path = kEntry + "/open.docx";
    const QString backing = addServerFile("open.docx", "held content")->backupPath();
    mount();
    const int fd = openOnVolume(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(waitFor([&] { return ZTOpenFileProbe::isOpenHere(backing); }, 10000));

    ageBackingFiles();
    hourlySweep();
    EXPECT_EQ(fileBytes(backing), "held content");
    EXPECT_EQ(item(path)->syncState(), SyncStateLocal);

    // Closed, the same sweep takes the expired content.
    closeOnVolume(fd);
    // FUSE sends the release after close() has returned, so the backing file can stay open for a
    // moment. A sweep before that would still spare it.
    ASSERT_TRUE(waitFor([&] { return !ZTOpenFileProbe::isOpenHere(backing); }, 10000));
    hourlySweep();
    EXPECT_FALSE(QFile::exists(backing));
    EXPECT_EQ(item(path)->syncState(), SyncStateRemote);
}

TEST_F(OpenDocumentCacheTest, ListingKeepsTheRevisionOfAnOpenDocumentUntilItIsClosed) {
    const QString path = kEntry + "/merge.docx";
    const ZTItemPtr file = addServerFile("merge.docx", "revision one");
    const QString first = file->rev();
    mount();
    const int fd = openOnVolume(path);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(waitFor([&] { return ZTOpenFileProbe::isOpenHere(file->backupPath()); }, 10000));

    QString second;
    server_.withState([&](docserver::DocState& s) { second = s.updateFile(file->identifier(), "revision two"); });
    ASSERT_NE(second, first);
    // Both texts are 12 bytes long, so the revision is what tells the listing from the item.
    ASSERT_TRUE(listEntry(file, second, 12));
    EXPECT_EQ(item(path)->rev(), first);
    EXPECT_EQ(item(path)->syncState(), SyncStateLocal);

    closeOnVolume(fd);
    ASSERT_TRUE(waitFor([&] { return !ZTOpenFileProbe::isOpenHere(file->backupPath()); }, 10000));
    // The listing is the same as before. The new revision was put off while the document was open,
    // and must still be taken now.
    ASSERT_TRUE(listEntry(file, second, 12));
    EXPECT_EQ(item(path)->rev(), second);
    EXPECT_EQ(item(path)->syncState(), SyncStateRemote);
    EXPECT_EQ(fileBytes(m(path)), "revision two");
}

// A revision recorded while the document is open (a listing that did not
// see the open) never puts its blocks beside those of the opened revision:
// the missing block is refused, and the next open reads the new revision.
TEST_F(OpenDocumentCacheTest, BlocksOfTwoRevisionsNeverMeetInOneBackingFile) {
    const QString path = kEntry + "/two.bin";
    const QByteArray one = pattern(2 * kBlock, 1), two = pattern(2 * kBlock, 2);
    const ZTItemPtr file = addRemoteFile("two.bin", one);
    Error e;
    std::shared_ptr<ZTFileHandle> h = coordinator_->openFileAtPath1(path, ZTFileHandle::BehaviorUpdate, &e);
    ASSERT_TRUE(h);
    // Ten bytes at offset 0 bring in the whole of block 0, hence "10".
    ASSERT_TRUE(coordinator_->readFileAtPath(path, h, 10, 0, &e)) << e.toString().toStdString();
    const QString bitmap = item(path)->ztFileCache()->bitmap();
    EXPECT_EQ(fileBytes(bitmap), "10");

    QString second;
    server_.withState([&](docserver::DocState& s) { second = s.updateFile(file->identifier(), two); });
    const ZTItemPtr changed = item(path);
    // Set on the item directly, past the merge that would have kept the old revision for an open
    // document.
    changed->setRev(second);
    commit();

    // Offset kBlock + 5 lies in block 1, which is not held. Fetching it would bring bytes of the
    // second revision, so the read fails with ESTALE and the bitmap stays as it was.
    EXPECT_FALSE(coordinator_->readFileAtPath(path, h, 10, kBlock + 5, &e));
    EXPECT_EQ(e.code(), ESTALE);
    EXPECT_EQ(fileBytes(bitmap), "10");
    const QByteArray held = fileBytes(item(path)->backupPath());
    EXPECT_EQ(held.left(int(kBlock)), one.left(int(kBlock)));
    // The open gave the backing file its full length, so the block that was not fetched reads as
    // zeros.
    EXPECT_EQ(held.mid(int(kBlock)), QByteArray(int(kBlock), '\0'));
    EXPECT_NE(item(path)->syncState(), SyncStateLocal);

    // The old handle is let go first; the open through the mount then starts over with the new
    // revision and fetches both blocks.
    h.reset();
    mount();
    EXPECT_EQ(fileBytes(m(path)), two);
    EXPECT_EQ(fileBytes(item(path)->ztFileCache()->bitmap()), "11");
}

}  // namespace
