// The bitmap file: fresh bitmaps, marking in place, and files that are
// missing, corrupt or not files at all.

#include "drive/store/ZTBlockBitmap.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace zt;

namespace {

// The marker keeps a file that cannot be opened apart from an empty one, which is a valid bitmap
// of zero blocks.
QByteArray contents(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

void put(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// The inode number tells writing in place from replacing the file by a new one; 0 means that stat
// failed.
ino_t inodeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

class BlockBitmap : public ::testing::Test {
protected:
    QString path(const char* name = "bitmap") const { return dir.filePath(QString::fromLatin1(name)); }
    QTemporaryDir dir;
};

TEST_F(BlockBitmap, FreshBitmapsHoldOneCharacterPerBlock) {
    const struct {
        qint64 blocks;
        char value;
        QByteArray text;
    } cases[] = {{3, '0', "000"}, {2, '1', "11"}, {0, '0', ""}};
    // The cases share one path, so each fresh bitmap must also replace the longer one before it:
    // "000", then "11", then nothing. With no blocks there is nothing to miss, so the empty bitmap
    // counts as complete.
    for (const auto& c : cases) {
        const ZTBlockBitmap bitmap(path(), c.blocks);
        ASSERT_TRUE(bitmap.writeInitial(c.value).isNull());
        EXPECT_EQ(contents(path()), c.text);
        QByteArray bits;
        EXPECT_EQ(bitmap.readAll(&bits), ZTBlockBitmap::Status::Ok);
        EXPECT_EQ(bits, c.text);
        EXPECT_EQ(bitmap.isComplete(), c.value == '1' || c.blocks == 0);
    }
    EXPECT_EQ(ZTBlockBitmap(path(), 2).writeInitial('x').code(), EINVAL);
    EXPECT_EQ(ZTBlockBitmap(QString(), 2).writeInitial('0').code(), EINVAL);
    // One block above the limit is the smallest count to be refused.
    EXPECT_EQ(ZTBlockBitmap(path(), ZTBlockBitmap::kMaxBlockCount + 1).writeInitial('0').code(), EFBIG);
}

TEST_F(BlockBitmap, MarkingChangesOnlyTheSpanInPlace) {
    const ZTBlockBitmap bitmap(path(), 6);
    ASSERT_TRUE(bitmap.writeInitial('0').isNull());
    const ino_t before = inodeOf(path());
    // A block span names its first and last block, both included: {1, 2} sets blocks 1 and 2, and
    // {5, 40} is cut to block 5, which gives 011001.
    ASSERT_TRUE(bitmap.markPresent(ZTBlockSpan{1, 2}).isNull());
    ASSERT_TRUE(bitmap.markPresent(ZTBlockSpan{5, 40}).isNull());  // clamped
    EXPECT_EQ(contents(path()), QByteArray("011001"));
    EXPECT_EQ(inodeOf(path()), before);
    QByteArray bits;
    EXPECT_EQ(bitmap.read(ZTBlockSpan{2, 3}, &bits), ZTBlockBitmap::Status::Ok);
    EXPECT_EQ(bits, QByteArray("10"));
    EXPECT_FALSE(bitmap.isComplete());
    ASSERT_TRUE(bitmap.markPresent(ZTBlockSpan{0, 5}).isNull());
    EXPECT_TRUE(bitmap.isComplete());
}

TEST_F(BlockBitmap, BadFilesAreDetectedAndRebuiltWhenMarked) {
    // Marking keeps what is usable and fills the rest with 0. In "1?01" the ? becomes 0 and block
    // 1 is then set, giving 1101; "1" is padded to 1000 and becomes 1100; "000011" is cut to four
    // characters first.
    const struct {
        const char* name;
        QByteArray stored;  // null: no file
        ZTBlockBitmap::Status status;
        QByteArray afterMarkingBlock1;
    } cases[] = {
        {"missing", QByteArray(), ZTBlockBitmap::Status::Missing, "0100"},
        {"bad character", "1?01", ZTBlockBitmap::Status::Corrupt, "1101"},
        {"short", "1", ZTBlockBitmap::Status::Corrupt, "1100"},
        {"long", "000011", ZTBlockBitmap::Status::Corrupt, "0100"},
        {"line end", "0010\n", ZTBlockBitmap::Status::Corrupt, "0110"},
    };
    for (const auto& c : cases) {
        QFile::remove(path());
        // A null array means no file at all, which differs from an empty file.
        if (!c.stored.isNull()) put(path(), c.stored);
        const ZTBlockBitmap bitmap(path(), 4);
        QByteArray bits;
        QString detail;
        EXPECT_EQ(bitmap.readAll(&bits, &detail), c.status) << c.name;
        // Even a failed read delivers one character per block, so callers can index the result
        // whatever the status.
        EXPECT_EQ(bits.size(), 4) << c.name;
        EXPECT_FALSE(detail.isEmpty()) << c.name;
        EXPECT_FALSE(bitmap.isComplete()) << c.name;
        ASSERT_TRUE(bitmap.markPresent(ZTBlockSpan{1, 1}).isNull()) << c.name;
        EXPECT_EQ(contents(path()), c.afterMarkingBlock1) << c.name;
        // Marking has also repaired the file, so the next read finds nothing wrong.
        EXPECT_EQ(bitmap.readAll(&bits), ZTBlockBitmap::Status::Ok) << c.name;
    }
}

TEST_F(BlockBitmap, SomethingElseAtThePathIsAnError) {
    // A directory in the file's place fails to open as a file even for root, whom permission bits
    // would not stop.
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("bitmap")));
    const ZTBlockBitmap bitmap(path(), 2);
    QByteArray bits;
    EXPECT_EQ(bitmap.readAll(&bits), ZTBlockBitmap::Status::Unreadable);
    // An unreadable bitmap reads as nothing present.
    EXPECT_EQ(bits, QByteArray("00"));
    const Error e = bitmap.markPresent(ZTBlockSpan{0, 0});
    EXPECT_EQ(e.code(), EIO);
    EXPECT_TRUE(e.localizedDescription().startsWith(QStringLiteral("block cache: marking bitmap"))) << e.toString().toStdString();
    EXPECT_FALSE(bitmap.writeInitial('0').isNull());
}

}  // namespace
