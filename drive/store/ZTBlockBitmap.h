#pragma once
// The block bitmap file of one cached document: exactly blockCount ASCII
// characters, no separator and no line end; character i is "1" when block i of
// the backing file holds the document's bytes and "0" when it does not.
//
// Reading never fails hard: a missing or unreadable file, a file of the wrong
// length and characters other than "0"/"1" all read as "0" (the block is
// fetched again) and are reported through the status, so the caller can tell
// a missing bitmap beside an existing backing file from a fresh one.

#include "drive/store/ZTBlockGeometry.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>

namespace zt {

class ZTBlockBitmap {
public:
    enum class Status {
        Ok,
        Missing,     // no file at the path
        Unreadable,  // there is something, but it cannot be read
        Corrupt,     // wrong length or characters other than "0"/"1"
    };

    // Bitmaps of more blocks are refused (a 4 TiB document; a 64 MiB file).
    static constexpr qint64 kMaxBlockCount = qint64(1) << 26;

    ZTBlockBitmap(QString path, qint64 blockCount);

    const QString& path() const { return path_; }
    qint64 blockCount() const { return blockCount_; }

    // The characters of blocks.first..blocks.last (clamped to the bitmap).
    Status read(const ZTBlockSpan& blocks, QByteArray* bits, QString* detail = nullptr) const;
    Status readAll(QByteArray* bits, QString* detail = nullptr) const;
    // True when the file is well-formed and holds no "0".
    bool isComplete() const;

    // Writes blockCount copies of value ('0' or '1') as the whole file.
    Error writeInitial(char value) const;
    // Sets blocks.first..blocks.last (clamped) to "1". A well-formed file is
    // changed in place, only the characters of the span being written, so a
    // small read of a large document does not rewrite its whole bitmap; any
    // other file is rebuilt from what it holds and replaced atomically.
    Error markPresent(const ZTBlockSpan& blocks) const;

    static const char* statusName(Status status);

private:
    ZTBlockSpan clamp(const ZTBlockSpan& blocks) const;
    Error rebuildWith(const ZTBlockSpan& present) const;

    QString path_;
    qint64 blockCount_ = 0;
};

}  // namespace zt
