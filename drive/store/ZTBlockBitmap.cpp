/*
 * Keeps the record of which blocks of a document are present as a text file, one character per
 * block. No state is cached between calls: each read opens the file again, and each change goes
 * either straight into the file or through a whole replacement. Reads and marks first clamp the
 * requested span, then treat whatever they cannot confirm as absent, so the worst outcome of a
 * damaged file is a repeated fetch.
 */
#include "drive/store/ZTBlockBitmap.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <algorithm>

namespace zt {

namespace {

Error bitmapError(int code, const QString& what, const QString& path, const QString& reason) {
    return Error::withTexts(kPOSIXErrorDomain, code,
                            QStringLiteral("block cache: %1 bitmap %2: %3").arg(what, path, reason));
}

bool wellFormed(const QByteArray& text) {
    return std::all_of(text.cbegin(), text.cend(), [](char c) { return c == '0' || c == '1'; });
}

}  // namespace

ZTBlockBitmap::ZTBlockBitmap(QString path, qint64 blockCount)
    : path_(std::move(path)), blockCount_(std::max<qint64>(blockCount, 0)) {}

const char* ZTBlockBitmap::statusName(Status status) {
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Missing: return "missing";
    case Status::Unreadable: return "unreadable";
    case Status::Corrupt: return "corrupt";
    }
    return "?";
}

ZTBlockSpan ZTBlockBitmap::clamp(const ZTBlockSpan& blocks) const {
    if (blocks.isEmpty() || blockCount_ == 0) return {};
    const ZTBlockSpan span{std::max<qint64>(blocks.first, 0), std::min(blocks.last, blockCount_ - 1)};
    return span.isEmpty() ? ZTBlockSpan{} : span;
}

ZTBlockBitmap::Status ZTBlockBitmap::read(const ZTBlockSpan& blocks, QByteArray* bits, QString* detail) const {
    const ZTBlockSpan span = clamp(blocks);
    // Filled before anything can fail, so on every return the caller has one character per clamped
    // block and may index bits without looking at the status.
    bits->fill('0', span.count());
    auto fail = [&](Status s, const QString& why) {
        if (detail) *detail = why;
        return s;
    };
    if (path_.isEmpty()) return fail(Status::Missing, QStringLiteral("no bitmap path"));
    const QFileInfo info(path_);
    if (!info.exists()) return fail(Status::Missing, QStringLiteral("no such file"));
    if (!info.isFile()) return fail(Status::Unreadable, QStringLiteral("not a regular file"));
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return fail(Status::Unreadable, file.errorString());

    const qint64 fileSize = file.size();
    Status status = Status::Ok;
    QString why;
    // A wrong length is reported but does not stop the read: the characters that are there still
    // count.
    if (fileSize != blockCount_) {
        status = Status::Corrupt;
        why = QStringLiteral("%1 characters for %2 blocks").arg(fileSize).arg(blockCount_);
    }
    if (span.isEmpty() || span.first >= fileSize) {
        if (detail) *detail = why;
        return status;
    }
    // A short file supplies only its own part. With 10 blocks, a file of 6 characters and a span
    // of 4..9, two characters are read and blocks 6..9 stay "0".
    const qint64 want = std::min(span.count(), fileSize - span.first);
    if (!file.seek(span.first)) return fail(Status::Unreadable, file.errorString());
    const QByteArray got = file.read(want);
    if (got.size() != want) return fail(Status::Unreadable, file.errorString());
    for (qsizetype i = 0; i < got.size(); ++i) {
        if (got[i] == '1') {
            (*bits)[i] = '1';
        } else if (got[i] != '0') {
            status = Status::Corrupt;
            why = QStringLiteral("character %1 of block %2").arg(int(uchar(got[i]))).arg(span.first + i);
        }
    }
    if (detail) *detail = why;
    return status;
}

ZTBlockBitmap::Status ZTBlockBitmap::readAll(QByteArray* bits, QString* detail) const {
    return read(ZTBlockSpan{0, blockCount_ - 1}, bits, detail);
}

// The status must be Ok as well, because a file that is too long could otherwise pass with no "0"
// among the blocks read. With zero blocks an existing empty file is complete, a missing one is
// not.
bool ZTBlockBitmap::isComplete() const {
    QByteArray bits;
    return readAll(&bits) == Status::Ok && !bits.contains('0');
}

Error ZTBlockBitmap::writeInitial(char value) const {
    if (value != '0' && value != '1')
        return bitmapError(EINVAL, QStringLiteral("writing"), path_, QStringLiteral("bad value"));
    if (path_.isEmpty())
        return bitmapError(EINVAL, QStringLiteral("writing"), path_, QStringLiteral("no bitmap path"));
    if (blockCount_ > kMaxBlockCount)
        return bitmapError(EFBIG, QStringLiteral("writing"), path_, QStringLiteral("too many blocks"));
    // QSaveFile writes to a temporary file and renames it on commit, so a failure part way leaves
    // an earlier bitmap untouched.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly))
        return bitmapError(EIO, QStringLiteral("writing"), path_, file.errorString());
    const QByteArray text(blockCount_, value);
    if (file.write(text) != text.size() || !file.commit())
        return bitmapError(EIO, QStringLiteral("writing"), path_, file.errorString());
    return {};
}

Error ZTBlockBitmap::markPresent(const ZTBlockSpan& blocks) const {
    const ZTBlockSpan span = clamp(blocks);
    if (span.isEmpty()) return {};
    if (QFileInfo(path_).isFile()) {
        QFile file(path_);
        // Changing the file in place needs the exact length, otherwise positions could not be
        // relied on. If any check here fails, control falls through to rebuildWith.
        if (file.open(QIODevice::ReadWrite) && file.size() == blockCount_ && file.seek(span.first)) {
            const QByteArray current = file.read(span.count());
            if (current.size() == span.count() && wellFormed(current)) {
                // Marking blocks that are already present costs a read and no write.
                if (!current.contains('0')) return {};
                const QByteArray ones(span.count(), '1');
                // The read above moved the file position past the span, so it has to be set back
                // before writing.
                if (!file.seek(span.first) || file.write(ones) != ones.size() || !file.flush())
                    return bitmapError(EIO, QStringLiteral("marking"), path_, file.errorString());
                return {};
            }
        }
    }
    return rebuildWith(span);
}

Error ZTBlockBitmap::rebuildWith(const ZTBlockSpan& present) const {
    if (blockCount_ > kMaxBlockCount)
        return bitmapError(EFBIG, QStringLiteral("marking"), path_, QStringLiteral("too many blocks"));
    QByteArray bits;
    // A missing file gives all "0" and a corrupt one keeps the "1" characters it holds, so both
    // can be rebuilt. An unreadable one is refused, since replacing it would forget blocks that
    // may be present.
    if (readAll(&bits) == Status::Unreadable)
        return bitmapError(EIO, QStringLiteral("marking"), path_, QStringLiteral("unreadable"));
    // The second iterator is exclusive, hence the + 1. The span was clamped by markPresent and
    // bits holds blockCount_ characters, so both ends are in range.
    std::fill(bits.begin() + present.first, bits.begin() + present.last + 1, '1');
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly) || file.write(bits) != bits.size() || !file.commit())
        return bitmapError(EIO, QStringLiteral("marking"), path_, file.errorString());
    return {};
}

}  // namespace zt
