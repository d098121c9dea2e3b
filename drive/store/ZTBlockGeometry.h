#pragma once
// Block geometry of the content cache: a document is cut into blocks of
// 65,536 bytes; block i covers bytes [i * 65,536, (i + 1) * 65,536), the last
// block ends at the document's last byte.

#include <QtGlobal>

namespace zt {

// A byte range [offset, offset + length); empty when length is 0.
struct ZTByteSpan {
    qint64 offset = 0;
    qint64 length = 0;

    bool isEmpty() const { return length <= 0; }
    qint64 end() const { return offset + length; }  // one past the last byte
    qint64 last() const { return offset + length - 1; }
    bool operator==(const ZTByteSpan&) const = default;
};

// Blocks [first, last], both included; empty when last < first.
struct ZTBlockSpan {
    qint64 first = 0;
    qint64 last = -1;

    bool isEmpty() const { return last < first; }
    qint64 count() const { return isEmpty() ? 0 : last - first + 1; }
    bool operator==(const ZTBlockSpan&) const = default;
};

class ZTBlockGeometry {
public:
    static constexpr qint64 kBlockSize = 65536;

    // ceiling(size / 65,536); 0 for an empty (or negative) size.
    static qint64 blockCount(qint64 documentSize);
    // The block holding byte offset (offset >= 0).
    static qint64 blockOf(qint64 offset) { return offset / kBlockSize; }
    static qint64 blockStart(qint64 block) { return block * kBlockSize; }
    // The bytes of block within a document of documentSize bytes; empty for a
    // block at or past the document's end.
    static ZTByteSpan bytesOfBlock(qint64 block, qint64 documentSize);
    // The bytes of blocks first..last within the document.
    static ZTByteSpan bytesOfBlocks(const ZTBlockSpan& blocks, qint64 documentSize);
    // The blocks that bytes [offset, offset + size) touch, limited to blocks
    // 0..blockCount-1; empty for size < 1, a negative offset or a range that
    // lies wholly past the last block.
    static ZTBlockSpan blocksTouched(qint64 offset, qint64 size, qint64 blockCount);
};

}  // namespace zt
