#pragma once
// Values of the item model's numeric attributes.

#include <QtGlobal>

namespace zt {

// ZTItem.syncState
enum SyncState : qint64 {
    SyncStateNone = 0,
    SyncStateRemote = 1,
    SyncStateUploading = 2,
    SyncStateLocal = 3,
    SyncStatePendingUpload = 4,
    SyncStateUnsynchronized = 5,
};

// Answer of ZTItem::itemType(); bits, so a mask tests a set of kinds.
enum ItemType : quint64 {
    ItemTypeContainer = 1,
    ItemTypeSync = 2,
    ItemTypeDocument = 4,
};

// ZTFileUpload.status and ZTDirectUpload.status
enum TransferStatus : qint64 {
    TransferStatusActive = 0,
    TransferStatusPaused = 1,
    TransferStatusDone = 2,
    TransferStatusFailed = 3,
    TransferStatusFolder = 4,  // direct uploads only: a folder made on the server
};

// ZTLog.opType
enum LogOpType : qint64 {
    LogOpTypeUpload = 0,
    LogOpTypeDelete = 1,
    LogOpTypeRename = 2,
    LogOpTypeInstantUpload = 3,
    LogOpTypeListFailed = 4,
};

// Answer of ZTItemManager::typeOfDirectoryDispalyPath:
enum DirectoryKind : qint64 {
    DirectoryKindNone = 0,
    DirectoryKindVirtualEntry = 2,
    DirectoryKindSynced = 3,
    DirectoryKindLocal = 4,
};

}  // namespace zt
