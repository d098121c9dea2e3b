#pragma once
// The per-open record of the volume: the backing file it was opened on, how it
// was opened, the item it belongs to, and whether anything was written through
// it. The descriptor is owned here and closed when the record goes.

#include "platform/core/Error.h"
#include "platform/objectstore/ObjectId.h"

#include <QString>
#include <memory>
#include <sys/types.h>

class ZTFileHandle {
public:
    // How the backing file is opened.
    enum Behavior : quint64 {
        BehaviorWriteOnly = 1,  // an open for writing only
        BehaviorUpdate = 2,     // every other open
        BehaviorCreated = 3,    // a file made on the volume (read and write)
    };

    // Null when path is not an existing file that is not a folder. The
    // backing file is opened with accessMode (O_RDONLY, O_WRONLY or O_RDWR:
    // what the caller of the volume asked for), or as the behavior says when
    // it is -1. When the open itself fails, "ERROR: Can't init fileHandle" is
    // logged and the record has no descriptor; openErrno() says why.
    static std::shared_ptr<ZTFileHandle> fileHandleWithPath(const QString& path, quint64 behavior,
                                                            int accessMode = -1);

    ~ZTFileHandle();
    ZTFileHandle(const ZTFileHandle&) = delete;
    ZTFileHandle& operator=(const ZTFileHandle&) = delete;

    bool written() const { return written_; }
    void setWritten(bool v) { written_ = v; }
    quint64 behavior() const { return behavior_; }
    // The item the open belongs to: a removed but still open document has no
    // path any more, and is found by this id.
    const zt::objectstore::ObjectId& objectID() const { return objectID_; }
    void setObjectID(const zt::objectstore::ObjectId& id) { objectID_ = id; }
    const QString& dstPath() const { return dstPath_; }
    void setDstPath(const QString& path) { dstPath_ = path; }
    bool hasFileHandle() const { return fd_ >= 0; }
    // Fetch window of a read at offset: reads that follow each other double it
    // from kFirstWindow up to kMaxWindow, any other read starts over (the read
    // alone). Then the next read is expected at offset + size.
    static constexpr qint64 kFirstWindow = 1 << 20;
    static constexpr qint64 kMaxWindow = 4 << 20;
    qint64 fetchWindow(off_t offset, size_t size);
    int openErrno() const { return openErrno_; }  // 0 with a descriptor
    bool isWritable() const { return writable_; }
    int fileDescriptor() const { return fd_; }

    // pread/pwrite until done; bytes moved (short only at the end of the
    // file), or -1 with a POSIX error. EBADF without a descriptor.
    qint64 readAt(char* buffer, size_t size, off_t offset, zt::Error* error) const;
    qint64 writeAt(const char* buffer, size_t size, off_t offset, zt::Error* error) const;

private:
    ZTFileHandle(QString path, quint64 behavior, int accessMode);

    bool written_ = false;
    quint64 behavior_;
    zt::objectstore::ObjectId objectID_;
    QString dstPath_;
    int fd_ = -1;
    qint64 nextOffset_ = -1;  // where a sequential reader reads next; none before the first read
    qint64 window_ = 0;
    int openErrno_ = 0;
    bool writable_ = false;
};
