/*
 * Turns byte ranges into block numbers and back by plain arithmetic, without any state. A request
 * that has no place in the document yields an empty span rather than an error, so callers test
 * isEmpty().
 */
#include "drive/store/ZTBlockGeometry.h"

#include <algorithm>
#include <limits>

namespace zt {

qint64 ZTBlockGeometry::blockCount(qint64 documentSize) {
    if (documentSize <= 0) return 0;
    // Dividing first cannot overflow, as adding kBlockSize - 1 to the size could; 65,537 bytes
    // give 1 + 1 = 2.
    return documentSize / kBlockSize + (documentSize % kBlockSize != 0 ? 1 : 0);
}

ZTByteSpan ZTBlockGeometry::bytesOfBlock(qint64 block, qint64 documentSize) {
    return bytesOfBlocks(ZTBlockSpan{block, block}, documentSize);
}

ZTByteSpan ZTBlockGeometry::bytesOfBlocks(const ZTBlockSpan& blocks, qint64 documentSize) {
    if (blocks.isEmpty() || blocks.first < 0) return {};
    const qint64 start = blockStart(blocks.first);
    // With 70,000 bytes, block 1 ends at 70,000, so its length is 4,464.
    const qint64 end = std::min(blockStart(blocks.last + 1), documentSize);
    if (end <= start) return {};
    return ZTByteSpan{start, end - start};
}

ZTBlockSpan ZTBlockGeometry::blocksTouched(qint64 offset, qint64 size, qint64 blockCount) {
    if (size < 1 || offset < 0 || blockCount < 1) return {};
    const qint64 first = blockOf(offset);
    if (first >= blockCount) return {};
    const qint64 maxSize = std::numeric_limits<qint64>::max() - offset;
    // A range that would run past the largest qint64 is cut there.
    const qint64 lastByte = size > maxSize ? std::numeric_limits<qint64>::max() : offset + size - 1;
    const qint64 last = std::min(blockOf(lastByte), blockCount - 1);
    return ZTBlockSpan{first, last};
}

}  // namespace zt
