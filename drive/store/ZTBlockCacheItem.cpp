/*
 * Ties a backing file to its bitmap so that fetched and locally written bytes can share it. A
 * fetch asks findMissing what to request and hands the answer to writeAtWithoutOverwriting. A
 * local write goes through missingBeforeWrite, a fetch of those spans, the write itself by the
 * caller, and then markWritten. In both paths a block is marked only after its bytes are in the
 * file, as a marked block is not fetched again.
 */
#include "drive/store/ZTBlockCacheItem.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace zt {

namespace {

// Owns a descriptor of the backing file.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes and reports the error of close (a late write error on some file systems).
    int close() {
        // The descriptor is given up even when close fails, so the destructor cannot close a
        // number that may since belong to another file.
        const int r = ::close(fd_);
        fd_ = -1;
        return r == 0 ? 0 : errno;
    }

private:
    int fd_;
};

Error backingError(int code, const QString& path) {
    return Error::withTexts(kPOSIXErrorDomain, code,
                            QStringLiteral("block cache: writing backing file %1: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(code))));
}

// pwrite may accept fewer bytes than given, so the loop advances until all are written. It returns
// 0 or an errno value; a write of zero bytes becomes EIO, since repeating it might never end.
int writeAll(int fd, const char* data, qint64 length, qint64 offset) {
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, data, size_t(length), off_t(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        length -= n;
        offset += n;
    }
    return 0;
}

}  // namespace

ZTBlockCacheItem::ZTBlockCacheItem(QString backingPath, QString bitmapPath, qint64 recordBlockCount,
                                   qint64 documentSize)
    : backingPath_(std::move(backingPath)),
      documentSize_(std::max<qint64>(documentSize, 0)),
      bitmap_(std::move(bitmapPath), std::min(recordBlockCount, ZTBlockGeometry::blockCount(documentSize))) {}

ZTByteSpan ZTBlockCacheItem::findMissing(qint64 offset, qint64 size, ZTBlockBitmap::Status* status,
                                         QString* detail) const {
    const ZTBlockSpan touched = ZTBlockGeometry::blocksTouched(offset, size, blockCount());
    QByteArray bits;
    const ZTBlockBitmap::Status st = bitmap_.read(touched, &bits, detail);
    if (status) *status = st;
    // The first and last "0" bound the result. For blocks 4..9 with bits "101101", s is 1 and e is
    // 4, giving blocks 5..8 although 6 and 7 are present.
    const qsizetype s = bits.indexOf('0');
    if (touched.isEmpty() || s < 0) return {};
    const qsizetype e = bits.lastIndexOf('0');
    return ZTBlockGeometry::bytesOfBlocks(ZTBlockSpan{touched.first + s, touched.first + e}, documentSize_);
}

bool ZTBlockCacheItem::hasRange(qint64 offset, qint64 size) const {
    return findMissing(offset, size).isEmpty();
}

Error ZTBlockCacheItem::writeAtWithoutOverwriting(qint64 offset, const QByteArray& bytes, bool* complete) {
    if (complete) *complete = false;
    const ZTBlockSpan touched = ZTBlockGeometry::blocksTouched(offset, bytes.size(), blockCount());
    if (touched.isEmpty()) return {};
    QByteArray bits;
    // The status is not needed: an unreadable bitmap reads as all "0", and the blocks are then
    // written as missing.
    bitmap_.read(touched, &bits);

    // Runs of consecutive blocks to write: missing and wholly inside bytes.
    const qint64 end = offset + bytes.size();
    QList<ZTBlockSpan> runs;
    for (qint64 b = touched.first; b <= touched.last; ++b) {
        const ZTByteSpan blockBytes = ZTBlockGeometry::bytesOfBlock(b, documentSize_);
        // A present block may hold a local edit, and a partly covered one would be marked while
        // some of its bytes are absent, so both are passed over.
        const bool take = bits[b - touched.first] == '0' && blockBytes.offset >= offset && blockBytes.end() <= end;
        if (!take) continue;
        // Neighbouring blocks are merged to save writes and bitmap updates: missing blocks 3, 4
        // and 6 become the runs 3..4 and 6..6.
        if (!runs.isEmpty() && runs.last().last == b - 1)
            runs.last().last = b;
        else
            runs.append(ZTBlockSpan{b, b});
    }
    if (runs.isEmpty()) {
        if (complete) *complete = bitmap_.isComplete();
        return {};
    }

    // Without O_CREAT a missing backing file is an error here, rather than a new file with holes.
    Descriptor fd(::open(QFile::encodeName(backingPath_).constData(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return backingError(errno, backingPath_);
    for (const ZTBlockSpan& run : runs) {
        const ZTByteSpan span = ZTBlockGeometry::bytesOfBlocks(run, documentSize_);
        // span.offset counts from the start of the document, while bytes starts at offset, hence
        // the subtraction. After a failure no run has been marked, so these blocks still count as
        // missing.
        if (const int err = writeAll(fd.get(), bytes.constData() + (span.offset - offset), span.length, span.offset))
            return backingError(err, backingPath_);
    }
    // Durable before marked: a crash must not leave blocks marked whose
    // bytes never reached the disk.
    if (::fdatasync(fd.get()) != 0) return backingError(errno, backingPath_);
    if (const int err = fd.close()) return backingError(err, backingPath_);

    // Only now that the bytes are in the file do their blocks count as present.
    for (const ZTBlockSpan& run : runs)
        if (Error e = bitmap_.markPresent(run)) return e;
    if (complete) *complete = bitmap_.isComplete();
    return {};
}

QList<ZTByteSpan> ZTBlockCacheItem::missingBeforeWrite(qint64 offset, qint64 size) const {
    const ZTBlockSpan touched = ZTBlockGeometry::blocksTouched(offset, size, blockCount());
    if (touched.isEmpty()) return {};
    const qint64 end = offset + size;
    auto partlyCovered = [&](qint64 b) {
        const ZTByteSpan bytes = ZTBlockGeometry::bytesOfBlock(b, documentSize_);
        return bytes.offset < offset || bytes.end() > end;
    };
    // One byte at the start of a block is enough to ask about that block alone.
    auto missing = [&](qint64 b) { return !findMissing(ZTBlockGeometry::blockStart(b), 1).isEmpty(); };
    const bool firstNeeded = partlyCovered(touched.first) && missing(touched.first);
    // When the write touches a single block, the first test already covers it, and this condition
    // keeps it from being listed twice.
    const bool lastNeeded = touched.last != touched.first && partlyCovered(touched.last) && missing(touched.last);
    // A write from the middle of block 2 into block 3 needs one request for both. From the middle
    // of block 2 into the middle of block 5, blocks 2 and 5 are fetched separately if missing.
    if (firstNeeded && lastNeeded && touched.last == touched.first + 1)
        return {ZTBlockGeometry::bytesOfBlocks(touched, documentSize_)};
    QList<ZTByteSpan> out;
    if (firstNeeded) out << ZTBlockGeometry::bytesOfBlock(touched.first, documentSize_);
    if (lastNeeded) out << ZTBlockGeometry::bytesOfBlock(touched.last, documentSize_);
    return out;
}

Error ZTBlockCacheItem::markWritten(qint64 offset, qint64 size, bool* complete) {
    if (complete) *complete = false;
    const ZTBlockSpan touched = ZTBlockGeometry::blocksTouched(offset, size, blockCount());
    if (Error e = bitmap_.markPresent(touched)) return e;
    if (complete) *complete = bitmap_.isComplete();
    return {};
}

}  // namespace zt
