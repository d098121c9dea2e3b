#pragma once
// What the upload request layer tells its driver: a part stored (with its
// ETag), the bytes of the current part sent so far, and an upload that ended
// in an edit conflict. Every method has a do-nothing default.

#include "drive/store/ZTItem.h"

#include <QVariantMap>

namespace zt {

class ZTFileObjectUploaderDelegate {
public:
    virtual ~ZTFileObjectUploaderDelegate() = default;
    // {"Etag": value} of the part just stored; runs as its own task on the
    // request's continuation queue, after the storage request returned.
    virtual void sendEtagAndSendNextPart(const QVariantMap& etagDic) { (void)etagDic; }
    // Bytes of the current part sent; on the sending thread, while it waits.
    virtual void caculateTheProgress(qint64 bytesSent) { (void)bytesSent; }
    // The upload of item ended in an edit conflict (badge and folder roll-up).
    virtual void refreshParentDirctory(const ZTItemPtr& item) { (void)item; }
};

}  // namespace zt
