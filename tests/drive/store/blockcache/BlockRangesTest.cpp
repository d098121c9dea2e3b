// Block geometry, missing-range computation and the blocks a local write
// must fetch first, over real bitmap files.

#include "drive/store/ZTBlockCacheItem.h"
#include "drive/store/ZTBlockGeometry.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt;

namespace {

constexpr qint64 B = ZTBlockGeometry::kBlockSize;

TEST(BlockGeometry, BlockCount) {
    const struct {
        qint64 size, blocks;
    } cases[] = {{0, 0}, {-1, 0}, {1, 1}, {B - 1, 1}, {B, 1}, {B + 1, 2}, {100000, 2}, {2 * B, 2}, {10 * B + 5, 11}};
    for (const auto& c : cases) EXPECT_EQ(ZTBlockGeometry::blockCount(c.size), c.blocks) << c.size;
}

TEST(BlockGeometry, BlocksTouchedAreClampedToTheDocument) {
    const struct {
        qint64 offset, size, blockCount;
        ZTBlockSpan expected;
    } cases[] = {
        {0, 1, 1, {0, 0}},
        {B, B, 2, {1, 1}},          // ends exactly on a block boundary
        {B - 1, 2, 2, {0, 1}},      // crosses one boundary
        {70000, 4096, 2, {1, 1}},
        {0, 10 * B, 3, {0, 2}},     // reaches past the last block
        {3 * B, 10, 3, {}},         // wholly past the end
        {0, 0, 3, {}},              // nothing to read
        {-5, 10, 3, {}},            // bad offset
        {1, std::numeric_limits<qint64>::max(), 3, {0, 2}},  // no overflow
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZTBlockGeometry::blocksTouched(c.offset, c.size, c.blockCount), c.expected)
            << c.offset << "+" << c.size;
}

class BlockRanges : public ::testing::Test {
protected:
    // An item over a bitmap file holding bits, for a document of size bytes.
    ZTBlockCacheItem item(const QByteArray& bits, qint64 size) {
        const QString bitmap = dir.filePath(QStringLiteral("bitmap%1").arg(++n));
        QFile f(bitmap);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bits);
        f.close();
        return ZTBlockCacheItem(dir.filePath(QStringLiteral("backing")), bitmap, ZTBlockGeometry::blockCount(size), size);
    }
    QTemporaryDir dir;
    int n = 0;
};

TEST_F(BlockRanges, MissingSpanOfARead) {
    const struct {
        const char* bits;
        qint64 size, offset, length;
        ZTByteSpan expected;
    } cases[] = {
        {"0", 1, 0, 1, {0, 1}},                              // a 1-byte document: bytes 0-0
        {"00", 131072, 131062, 10, {65536, 65536}},          // the last 10 bytes: 65536-131071
        {"00", 100000, 70000, 4096, {65536, 100000 - 65536}},  // 65536-99999
        {"00", 100000, 0, 4096, {0, 65536}},                 // 0-65535
        {"000", 3 * B, B, B, {B, B}},                         // block 1 only
        {"0110", 4 * B, 0, 4 * B, {0, 4 * B}},               // one span, present blocks included
        {"1001", 4 * B, 0, 4 * B, {B, 2 * B}},
        {"1111", 4 * B, 0, 4 * B, {}},                        // nothing missing
        {"1110", 4 * B - 7, B, 10 * B, {3 * B, B - 7}},      // clamped to the document's end
        {"10", 2 * B, 5 * B, 100, {}},                        // wholly past the end (a local append)
        {"01", 2 * B, 0, 0, {}},                              // empty read
    };
    for (const auto& c : cases) {
        const ZTBlockCacheItem it = item(c.bits, c.size);
        EXPECT_EQ(it.findMissing(c.offset, c.length), c.expected) << c.bits << " " << c.offset << "+" << c.length;
        EXPECT_EQ(it.hasRange(c.offset, c.length), c.expected.isEmpty());
    }
}

TEST_F(BlockRanges, UnreadableBitmapCountsAsMissing) {
    const struct {
        const char* bits;
        ZTBlockBitmap::Status status;
        ZTByteSpan expected;
    } cases[] = {
        {"1x1", ZTBlockBitmap::Status::Corrupt, {B, B}},       // bad character reads as "0"
        {"11", ZTBlockBitmap::Status::Corrupt, {2 * B, B}},    // too short: the rest is missing
        {"1111", ZTBlockBitmap::Status::Corrupt, {}},          // too long: the extra is ignored
    };
    for (const auto& c : cases) {
        ZTBlockBitmap::Status status{};
        EXPECT_EQ(item(c.bits, 3 * B).findMissing(0, 3 * B, &status), c.expected) << c.bits;
        EXPECT_EQ(status, c.status) << c.bits;
    }
    // No bitmap beside the backing file: detected, and everything is missing.
    const ZTBlockCacheItem none(dir.filePath(QStringLiteral("backing")), dir.filePath(QStringLiteral("absent")), 3, 3 * B);
    ZTBlockBitmap::Status status{};
    EXPECT_EQ(none.findMissing(0, 3 * B, &status), (ZTByteSpan{0, 3 * B}));
    EXPECT_EQ(status, ZTBlockBitmap::Status::Missing);
    EXPECT_FALSE(none.isComplete());
}

TEST_F(BlockRanges, StaleRecordNeverIndexesPastTheDocument) {
    // The record counts 4 blocks, the document now has 2.
    const ZTBlockCacheItem it(dir.filePath(QStringLiteral("backing")), dir.filePath(QStringLiteral("b")), 4, 2 * B);
    EXPECT_EQ(it.blockCount(), 2);
    EXPECT_EQ(it.findMissing(0, 4 * B), (ZTByteSpan{0, 2 * B}));
}

TEST_F(BlockRanges, BlocksAWriteMustFetchFirst) {
    const struct {
        const char* bits;
        qint64 offset, length;
        qint64 size;
        QList<ZTByteSpan> expected;
    } cases[] = {
        {"000", 10, 5, 3 * B, {{0, B}}},                        // inside one missing block
        {"000", B, B, 3 * B, {}},                               // covers block 1 exactly: nothing to fetch
        {"000", B - 1, B + 2, 3 * B, {{0, B}, {2 * B, B}}},     // both edges partial: block 1 is overwritten whole
        {"000", B - 1, 2, 3 * B, {{0, 2 * B}}},                 // neighbouring edges: one request
        {"100", B - 1, B + 2, 3 * B, {{2 * B, B}}},             // first edge present
        {"001", B - 1, B + 2, 3 * B, {{0, B}}},                 // last edge present
        {"000", 3 * B - 5, 100, 3 * B, {{2 * B, B}}},           // append from inside the last block
        {"000", 3 * B, 100, 3 * B, {}},                         // append after the end
        {"111", 5, 5, 3 * B, {}},
        {"0000", 5, 4 * B - 10, 4 * B - 3, {{0, B}, {3 * B, B - 3}}},  // short last block
    };
    for (const auto& c : cases)
        EXPECT_EQ(item(c.bits, c.size).missingBeforeWrite(c.offset, c.length), c.expected)
            << c.bits << " " << c.offset << "+" << c.length;
}

TEST_F(BlockRanges, MarkWrittenCompletesTheDocument) {
    ZTBlockCacheItem it = item("010", 3 * B);
    bool complete = true;
    ASSERT_TRUE(it.markWritten(0, 1, &complete).isNull());
    EXPECT_FALSE(complete);
    ASSERT_TRUE(it.markWritten(2 * B + 3, 10 * B, &complete).isNull());
    EXPECT_TRUE(complete);
    QFile f(it.bitmap().path());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("111"));
}

}  // namespace
