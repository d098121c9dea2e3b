#pragma once
// One cached document: its backing file and its block bitmap. This is what a
// downloader needs of the cache: find the missing part of a range, tell
// whether a range is present, and write fetched bytes without overwriting
// blocks that already hold data (fetched earlier or written by the user).
//
// Blocks are those of the server document (documentSize); bytes past its last
// block, such as a local append, are local data and count as present.

#include "drive/store/ZTBlockBitmap.h"
#include "drive/store/ZTBlockGeometry.h"
#include "platform/core/Error.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace zt {

class ZTBlockCacheItem {
public:
    // bitmapPath and recordBlockCount come from the cache record; documentSize
    // is the item's size. The item covers the smaller of the record's count
    // and the count of documentSize, so a stale record never indexes past the
    // document.
    ZTBlockCacheItem(QString backingPath, QString bitmapPath, qint64 recordBlockCount, qint64 documentSize);

    const QString& backingPath() const { return backingPath_; }
    qint64 documentSize() const { return documentSize_; }
    qint64 blockCount() const { return bitmap_.blockCount(); }
    const ZTBlockBitmap& bitmap() const { return bitmap_; }

    // The bytes from the first to the last missing block that
    // [offset, offset + size) touches (present blocks between them included,
    // so one request covers the range); empty when none is missing. A bitmap
    // that cannot be read counts as all missing; status tells which case.
    ZTByteSpan findMissing(qint64 offset, qint64 size, ZTBlockBitmap::Status* status = nullptr,
                           QString* detail = nullptr) const;
    // True when no block that [offset, offset + size) touches is missing.
    bool hasRange(qint64 offset, qint64 size) const;
    bool isComplete() const { return bitmap_.isComplete(); }

    // Writes bytes, the document's content from document offset offset, into
    // the backing file, and then marks what was written. Only blocks that are
    // missing and that bytes cover entirely are written; present blocks and
    // partly covered blocks are left as they are. complete: whether the
    // bitmap holds no "0" afterwards.
    Error writeAtWithoutOverwriting(qint64 offset, const QByteArray& bytes, bool* complete = nullptr);

    // For a local write of [offset, offset + size): the missing blocks it
    // covers only partly (its first and last block), one span each, or one
    // for both when they are neighbours; the blocks between them are
    // overwritten whole and never fetched. They must be fetched before the
    // write, or the bytes of the block the write does not touch would be lost.
    QList<ZTByteSpan> missingBeforeWrite(qint64 offset, qint64 size) const;
    // After a local write of [offset, offset + size) (whose partly covered
    // blocks were fetched first): its blocks now hold the document's bytes.
    Error markWritten(qint64 offset, qint64 size, bool* complete = nullptr);

private:
    QString backingPath_;
    qint64 documentSize_ = 0;
    ZTBlockBitmap bitmap_;
};

}  // namespace zt
