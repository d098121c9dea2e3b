/*
 * Tests an item's sync state, path, conflict flag and upload record, and repeats that test below
 * it until one item matches.
 */
#include "drive/store/ZTUnsentContent.h"

#include "drive/store/ZTFileUpload.h"

namespace zt {

bool ZTUnsentContent::holds(const ZTItemPtr& item) {
    if (!item) return false;
    const qint64 s = item->syncState();
    if (s == SyncStateUploading || s == SyncStatePendingUpload || s == SyncStateUnsynchronized) return true;
    if (!item->path().isNull() || item->hasConflict()) return true;
    // A record in any status but done counts, so failed and paused uploads keep their content too.
    if (auto upload = item->ztFileUpload()) return upload->status() != TransferStatusDone;
    return false;
}

bool ZTUnsentContent::inSubtree(const ZTItemPtr& item) {
    if (!item) return false;
    if (holds(item)) return true;
    // Iterative walk: deep trees must not exhaust the stack.
    QList<ZTItemPtr> pending = item->child();
    while (!pending.isEmpty()) {
        const ZTItemPtr next = pending.takeLast();
        if (holds(next)) return true;
        pending += next->child();
    }
    return false;
}

}  // namespace zt
