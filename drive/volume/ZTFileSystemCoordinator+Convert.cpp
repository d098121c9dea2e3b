// Local items entering synced folders: files become synced records waiting
// for their first upload, folders are made on the server with their trees.
// Also the office-save list of revisions noted for paths.
#include "drive/volume/ZTFileSystemCoordinator.h"

#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTFileUpload.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/ZTFileSystemGuard.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/log/Log.h"

#include <QFile>

#include <cstdio>

using namespace zt;

namespace {

// Turns records that exist only on this machine into records the server knows, handing over their
// backing files where a plain rename allows it. A file gets a new synced record from
// insertSyncFile, then its old record is detached, the store is saved and the upload is started. A
// folder is first made on the server, then recorded by insertServerFolder, and
// updateContentsOfDirectory does the same for its children before the old folder is detached. The
// noted office saves are a shared list under officeMutex_, from which a new file at the same path
// can take over the earlier revision.
constexpr qint64 kNewFileAttribute = 1024;

QString lastOf(const QString& path) { return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1); }

// Avoids a doubled slash when the folder is the volume root: "/" and "a" give "/a", while "/x" and
// "a" give "/x/a".
QString childPath(const ZTItemPtr& folder, const QString& name) {
    const QString base = folder->displayPath();
    return base.endsWith(QLatin1Char('/')) ? base + name : base + QLatin1Char('/') + name;
}

// The exact entity name decides, so a synced "ZTItem" record is neither a local file nor a local
// folder, and the callers' branches pass it by.
bool isLocalFile(const ZTItemPtr& item) { return item && item->entityName() == QLatin1String("ZTFile"); }
bool isLocalFolder(const ZTItemPtr& item) { return item && item->entityName() == QLatin1String("ZTDirectory"); }

// The local record leaves the volume; its backing entry now belongs to
// another record, so only the record goes.
void detach(ZTItemManager* items, const ZTItemPtr& item) {
    if (const ZTItemPtr parent = item->parent()) parent->removeChildObject(item);
    // Cleared before the removal, so that the leaving record no longer names a backing entry that
    // insertSyncFile has given to the synced record.
    item->setBackupPath(QString());
    items->removeItem(item);
}

}  // namespace

// Remembers which revision of which document stood at a path, keyed by path and requesting
// program, so that claimOfficeSave can hand it to the file that appears there next.
void ZTFileSystemCoordinator::noteOfficeSave(const ZTItemPtr& item, const QString& requester) {
    QString rev = item->rev();
    // A running upload knows a newer revision than the record does: with "A" on the record and "B"
    // on an active upload, "B" is noted. An upload that is not active or has no revision leaves
    // "A".
    if (const std::shared_ptr<ZTFileUpload> upload = item->ztFileUpload();
        upload && upload->status() == TransferStatusActive && !upload->rev().isEmpty())
        rev = upload->rev();
    std::lock_guard l(officeMutex_);
    QVariantMap entry{{QStringLiteral("path"), item->displayPath()},
                      {QStringLiteral("bundleIdentifer"), requester},
                      {QStringLiteral("rev"), rev}};
    // Only a file the server already knows can pass on its identity. Without these two keys a
    // later claim takes over the revision alone.
    if (!item->identifier().isEmpty() && !item->isDir()) {
        entry.insert(QStringLiteral("docid"), item->identifier());
        entry.insert(QStringLiteral("attrbute"), item->attrbute());
    }
    syncFileBecameNosync_.append(entry);
}

// Hands out an entry at most once, since it leaves the list on being claimed. Both path and
// requester must match, so another program writing to the same path gets nothing. If a pair was
// noted twice, the older entry goes first and the newer one waits for the next claim.
// addFileVersionAtPreAlloc draws from the same list, so whichever comes first gets the entry.
std::optional<QVariantMap> ZTFileSystemCoordinator::claimOfficeSave(const QString& path) {
    const std::optional<QString> requester = currentPidBundleIdentifier();
    if (!requester) return std::nullopt;
    std::lock_guard l(officeMutex_);
    for (qsizetype i = 0; i < syncFileBecameNosync_.size(); ++i) {
        const QVariantMap& entry = syncFileBecameNosync_.at(i);
        if (entry.value(QStringLiteral("path")).toString() != path ||
            entry.value(QStringLiteral("bundleIdentifer")).toString() != *requester)
            continue;
        // The copy must come before removeAt, because entry refers to the element inside the list
        // and would dangle afterwards.
        QVariantMap taken = entry;
        syncFileBecameNosync_.removeAt(i);
        return taken;
    }
    return std::nullopt;
}

// Expects a record that already has its new-file defaults, because it overwrites them with the
// noted values. It does not save; that is left to the caller. claimOfficeSave locks officeMutex_
// itself, so the lock must not be held on entry.
void ZTFileSystemCoordinator::takeOverOfficeSave(const ZTItemPtr& item, const QString& path) {
    const std::optional<QVariantMap> entry = claimOfficeSave(path);
    if (!entry) return;
    log::line(QStringLiteral("用上了对应的rev"));
    item->setRev(entry->value(QStringLiteral("rev")).toString());
    const QString docid = entry->value(QStringLiteral("docid")).toString();
    if (docid.isEmpty()) return;
    // The new content is the next revision of the same document.
    item->setIdentifier(docid);
    // Replaces the "local" marker of a new file with a null path, now that the record carries a
    // server identifier.
    item->setPath(QString());
    const qint64 attrbute = entry->value(QStringLiteral("attrbute")).toLongLong();
    // A noted value of 0 carries no rights, so the default kNewFileAttribute set by the caller
    // stays.
    if (attrbute != 0) item->setAttrbute(attrbute);
}

// Builds the synced record for a file that so far was local and moves its backing file under it.
// The record is not saved here, and the old record still names the old backing path, so the caller
// has to detach that one and save. An empty claimPath means that no office save is looked up.
// Returns null if the record could not be inserted.
ZTItemPtr ZTFileSystemCoordinator::insertSyncFile(const ZTItemPtr& parent, const QString& name,
                                                  const QString& backing, const QString& claimPath) {
    objectstore::Context* context = managedObjectContext();
    ZTItemPtr item;
    context->performAndWait([&] {
        item = std::dynamic_pointer_cast<ZTItem>(itemManager_->insertNewItemWithDisplayName1(
            name, QStringLiteral("ZTItem"), QStringLiteral("syncFile"), context));
        if (!item) return;
        item->setIsDir(false);
        item->setTemp(false);
        item->setPath(QStringLiteral("local"));
        item->setSyncState(SyncStatePendingUpload);
        // 1024 is 0x400, the bit exchangeDataAtPath asks for, so a file not yet uploaded can take
        // part in an exchange.
        item->setAttrbute(kNewFileAttribute);
        // Has to follow setPath and setAttrbute above: a claimed entry replaces both, and the
        // defaults would otherwise wipe out the document's values.
        if (!claimPath.isEmpty()) takeOverOfficeSave(item, claimPath);
        parent->addChildObject(item);
        // A local file's backing entry lives in the temporary cache folder,
        // which is swept; the synced record's belongs in the persistent one.
        QString kept = backing;
        const std::shared_ptr<ZTBackupManager> folders = ZTBackupManager::sharedManager();
        const QString made = folders ? ZTBackupManager::renderFileWithKey(childPath(parent, name),
                                                                          folders->persistentFolder())
                                     : QString();
        // The rename replaces the entry made under the new key, so no bytes are copied. If it
        // fails, for instance across file systems, the record keeps the old path and the unused
        // new file is removed.
        if (!made.isEmpty() && !backing.isEmpty() &&
            std::rename(backing.toUtf8().constData(), made.toUtf8().constData()) == 0)
            kept = made;
        else if (!made.isEmpty())
            QFile::remove(made);
        item->setBackupPath(kept);
    });
    return item;
}

// Brings a local item to a destination in a synced folder. A true result together with an error
// means that a folder was only partly taken over: the new folder exists, and the source record
// stays for what could not follow.
bool ZTFileSystemCoordinator::moveNoSyncItem(const ZTItemPtr& source, const ZTItemPtr& parent,
                                             const QString& destination, Error* error) {
    setError(error, Error());
    if (!itemManager_ || !source || !parent) return false;
    const ZTItemPtr existing = itemManager_->itemWithDisplayPath(destination);
    const QString name = lastOf(destination);
    if (!existing) {
        switch (ZTFileSystemGuard::nameType(name)) {
        case ZTFileSystemGuard::NoSync: {
            // Stays local, file or folder, with everything in it.
            if (const ZTItemPtr old = source->parent()) old->removeChildObject(source);
            source->setName(name);
            parent->addChildObject(source);
            Error e;
            saveAndCommit(source->managedObjectContext());
            itemManager_->saveChanges(&e);
            setError(error, e);
            return true;
        }
        case ZTFileSystemGuard::Forbidden:
            return false;
        default:
            break;
        }
        if (isLocalFile(source)) {
            // The destination doubles as the claim path, so a document saved by way of a local
            // temporary file becomes the next revision of the one noted there.
            const ZTItemPtr item = insertSyncFile(parent, name, source->backupPath(), destination);
            if (!item) return false;
            detach(itemManager_, source);
            saveAndCommit(item->managedObjectContext());
            // Done also for an empty file, which is queued once it has content.
            uploadFile1(item);
            return true;
        }
        if (isLocalFolder(source)) {
            Error serverError;
            const std::optional<QByteArray> answer =
                networking_->requestCreateDirWithParentDocID(parent->identifier(), source->name(), &serverError);
            if (!answer || serverError) {
                // A missing answer may come without an error; the fallback gives the alert, the
                // log entry and the caller something to show.
                if (!serverError) serverError = ErrorMessage::errorForForbiden();
                presentAlert(AlertRequest::systemAlert(ErrorMessage::errorForErrorList(serverError)));
                itemManager_->createFailedZTLog(parent->displayPath(), LogOpTypeUpload, source->name(), true,
                                                serverError);
                setError(error, serverError);
                return false;
            }
            Error e;
            const ZTItemPtr folder = insertServerFolder(parent, source->name(), *answer, &e);
            if (!folder) {
                setError(error, e);
                return false;
            }
            Error copyError;
            updateContentsOfDirectory(source, folder, &copyError);
            if (copyError) {
                setError(error, copyError);
                return true;
            }
            detach(itemManager_, source);
            return true;
        }
        return false;
    }
    // The synced folder is already there, so no server request is made for it and the children are
    // merged into it.
    if (existing->flag() == QLatin1String("syncDirectory")) {
        Error copyError;
        updateContentsOfDirectory(source, existing, &copyError);
        if (copyError) {
            setError(error, copyError);
            return true;
        }
        detach(itemManager_, source);
        return true;
    }
    return true;
}

// Does the same conversion as moveNoSyncItem for an item that gets a new name, but raises no alert
// and writes no failure log: the error is left to the caller. Here too, true with an error set
// means a partly converted folder whose source record was kept.
bool ZTFileSystemCoordinator::renameNoSyncItemToSync(const ZTItemPtr& source, const ZTItemPtr& parent,
                                                     const QString& name, Error* error) {
    setError(error, Error());
    if (!itemManager_ || !source || !parent) return false;
    if (isLocalFile(source)) {
        const ZTItemPtr item = insertSyncFile(parent, name, source->backupPath(), childPath(parent, name));
        if (!item) return false;
        detach(itemManager_, source);
        Error e;
        saveAndCommit(item->managedObjectContext());
        itemManager_->saveChanges(&e);
        setError(error, e);
        uploadFile1(item);
        return true;
    }
    if (isLocalFolder(source)) {
        Error serverError;
        const std::optional<QByteArray> answer =
            networking_->requestCreateDirWithParentDocID(parent->identifier(), name, &serverError);
        if (!answer || serverError) {
            setError(error, serverError ? serverError : ErrorMessage::errorForForbiden());
            return false;
        }
        Error e;
        const ZTItemPtr folder = insertServerFolder(parent, name, *answer, &e);
        if (!folder) {
            setError(error, e);
            return false;
        }
        Error copyError;
        updateContentsOfDirectory(source, folder, &copyError);
        if (copyError) {
            setError(error, copyError);
            return true;
        }
        detach(itemManager_, source);
        return true;
    }
    // Any other local record keeps being local under its new name.
    source->setName(name);
    saveAndCommit(source->managedObjectContext());
    return true;
}

// Walks the local tree depth first and goes on after a failure, so that one refused folder does
// not hold back its siblings. The first error is the one reported. With a file "a" and a folder
// "b" that the server refuses, "a" is converted, "b" stays under the local folder, and the result
// is false with the error for "b".
bool ZTFileSystemCoordinator::updateContentsOfDirectory(const ZTItemPtr& local, const ZTItemPtr& synced,
                                                        Error* error) {
    setError(error, Error());
    if (!itemManager_ || !local || !synced) return false;
    Error remembered;
    for (const ZTItemPtr& child : local->child()) {
        if (!child) continue;
        const QString name = child->name();
        // Catches forbidden names as well as local-only ones. Neither kind is sent to the server;
        // the record itself changes parents and keeps its backing entry.
        if (ZTFileSystemGuard::nameType(name) != ZTFileSystemGuard::Ordinary) {
            // Local-only names are the only copy: they move over as they are.
            local->removeChildObject(child);
            synced->addChildObject(child);
            saveAndCommit(child->managedObjectContext());
            continue;
        }
        if (isLocalFile(child)) {
            // No claim path is given, so files carried over with their folder start as new
            // documents.
            const ZTItemPtr item = insertSyncFile(synced, name, child->backupPath(), QString());
            if (!item) continue;
            detach(itemManager_, child);
            saveAndCommit(item->managedObjectContext());
            uploadFile1(item);
        } else if (isLocalFolder(child)) {
            Error serverError;
            const std::optional<QByteArray> answer =
                networking_->requestCreateDirWithParentDocID(synced->identifier(), name, &serverError);
            if (!answer || serverError) {
                if (!remembered) remembered = serverError ? serverError : ErrorMessage::errorForForbiden();
                continue;
            }
            Error e;
            const ZTItemPtr folder = insertServerFolder(synced, name, *answer, &e);
            if (!folder) {
                // insertServerFolder can fail without an error when the answer names no folder.
                // The fallback matters because an empty error counts as success, and the callers
                // would then detach the source folder.
                if (!remembered) remembered = e ? e : ErrorMessage::errorForForbiden();
                continue;
            }
            Error below;
            updateContentsOfDirectory(child, folder, &below);
            // The child folder leaves only if nothing below it reported an error. Otherwise its
            // record stays, and the error travels up so that the folders above it stay too.
            if (below) {
                if (!remembered) remembered = below;
            } else {
                detach(itemManager_, child);
            }
        }
    }
    setError(error, remembered);
    return remembered.isNull();
}
