// The extension's commands: direct upload, file details, the file locks, the
// internal link and the refresh of a folder.
#include "drive/store/ZTItemManager.h"
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/volume/ZTServiceWindows.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/fs/UserFileSystem.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Context.h"
#include "platform/workspace/Pasteboard.h"

#include <QUrl>

using namespace zt;

namespace {

// The commands write the bits that the badge and menu code reads, so both pairs of constants must
// keep the same values.
constexpr qint64 kLockBit = 0x2;
constexpr qint64 kOtherUserBit = 0x1;
constexpr qint64 kNotOwnerCode = 403002;  // the server's "no permission" to a forced lock
constexpr qint64 kClientErrorCode = 9999;

// The display path's components below the document-space folder.
QStringList serverComponents(const QString& displayPath) {
    // "/Docs/a/b.txt" splits into Docs, a and b.txt, and dropping the first leaves a and b.txt.
    // The document-space folder itself gives an empty list, and so does "/".
    QStringList parts = displayPath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!parts.isEmpty()) parts.removeFirst();
    return parts;
}

void errorAlert(const Error& error) { presentAlert(AlertRequest::errorAlert(ErrorMessage::errorForErrorList(error))); }

}  // namespace

// Fills the method table that executeMethod() looks in. The constructor calls it, so the table is
// complete before launchServer() can let a first message in.
void ServiceController::installStandardHandlers() {
    // Wraps a member function that takes only a display path as a general handler. The parameter
    // type also picks the one-argument overload of tellFinderSyncTheFileBadge(), which works out
    // the badge itself.
    const auto display = [](void (ServiceController::*command)(const QString&)) {
        return [command](ServiceController* self) {
            return [self, command](const QVariantMap&, const QString& path, const QString&) { (self->*command)(path); };
        };
    };
    setHandler(QStringLiteral("Icon"), display(&ServiceController::tellFinderSyncTheFileBadge)(this));
    setHandler(QStringLiteral("Menu"), display(&ServiceController::tellFinderSyncTheFileMenu)(this));
    setHandler(QStringLiteral("viewInfo"), display(&ServiceController::viewInfoCommand)(this));
    setHandler(QStringLiteral("lock"), display(&ServiceController::lockCommand)(this));
    setHandler(QStringLiteral("unlock"), display(&ServiceController::unlockCommand)(this));
    setHandler(QStringLiteral("grabLock"), display(&ServiceController::grabLockCommand)(this));
    setHandler(QStringLiteral("copyLink"), display(&ServiceController::copyLinkCommand)(this));
    setHandler(QStringLiteral("refresh"), display(&ServiceController::refreshCommand)(this));
    // Upload reads the whole message, because its "path" is a list of local files and
    // executeMethod() passes no display path for it.
    setHandler(QStringLiteral("Upload"),
               [this](const QVariantMap& message, const QString&, const QString&) { uploadCommand(message); });
}

// Besides the network, this vouches for client_: after true the commands use it without a test, so
// it must stay their first step.
bool ServiceController::reachableOrAlert(bool forUpload) {
    if (client_ && client_->fileSystemCoordinator().networking().reachability()) return true;
    presentAlert(AlertRequest::errorAlert(forUpload ? ErrorMessage::errorForNetDown() : ErrorMessage::errorForNetBreak()));
    return false;
}

// The item's own context is saved first, and the item manager's changes only if that worked. A
// failure is logged and not shown, because the server has already accepted the lock or unlock by
// then. Needs client_ and an item from lookUpItem().
void ServiceController::saveItem(const ZTItemPtr& item) {
    Error error;
    if (objectstore::Context* context = item->managedObjectContext(); context && context->hasChanges())
        context->save(&error);
    if (error.isNull()) client_->fileSystemCoordinator().itemManager()->saveChanges(&error);
    if (!error.isNull()) log::line(QStringLiteral("extension command: saving: %1").arg(error.toString()));
}

// The key is the text itself, which the bundle looks up for the user's language.
void ServiceController::notifyUser(const QString& key) {
    const QString title = bundle::localizedString(key);
    if (environment_.deliverNotification) environment_.deliverNotification(title);
}

void ServiceController::uploadCommand(const QVariantMap& message) {
    // The peer chooses local files for the upload window: only absolute paths pass.
    QStringList paths;
    for (const QVariant& p : message.value(QStringLiteral("path")).toList()) {
        const QString path = p.toString();
        // The type is tested because toString() would also turn a number into text, and a zero
        // character would end the path early in C calls. One bad element refuses the whole
        // request: "/a" together with "b" opens no window.
        if (p.typeId() != QMetaType::QString || !path.startsWith(QLatin1Char('/')) || path.contains(QChar(0))) {
            log::line(QStringLiteral("extension command Upload: refused, an element is no absolute path"));
            return;
        }
        paths << path;
    }
    if (!reachableOrAlert(true)) return;
    ZTServiceWindows::current()->showDirctUploadPanel(paths);
}

void ServiceController::viewInfoCommand(const QString& displayPath) {
    if (!reachableOrAlert(false)) return;
    // The details window gets a server path, without the document-space folder: "/Docs/a/b.txt"
    // becomes "/a/b.txt".
    ZTServiceWindows::current()->showFileDetailsPanel(QLatin1Char('/') + serverComponents(displayPath).join('/'));
}

// The server decides first; badge, stored bit and notification follow only after its success, so a
// refused lock leaves the item as it was.
void ServiceController::lockCommand(const QString& displayPath) {
    if (!reachableOrAlert(false)) return;
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return;
    // A file marked as another user's is refused without asking the server. Taking such a lock
    // over is the job of grabLockCommand().
    if (item->attrbute() & kOtherUserBit) {
        presentAlert(AlertRequest::errorAlert(ErrorMessage::errorForPermissionDeny()));
        return;
    }
    Error error;
    const auto answer =
        client_->fileSystemCoordinator().networking().requestLockFileWithDocID(item->identifier(), false, &error);
    if (!answer) return;  // no answer at all
    if (answer->value(QStringLiteral("issucceed")).toBool()) {
        sendMessage(QStringLiteral("locked"), item->displayPath());
        // From 0x0 to 0x2: fileLockInfo() will now offer "unlock" without asking the server.
        item->setAttrbute(item->attrbute() | kLockBit);
        saveItem(item);
        notifyUser(QStringLiteral("锁定成功"));
        return;
    }
    // An answer with neither success nor error has no text to show, so it is only logged.
    if (error.isNull()) {
        log::line(QStringLiteral("extension command lock: the server reported no success for %1").arg(displayPath));
        return;
    }
    errorAlert(error);
}

void ServiceController::unlockCommand(const QString& displayPath) {
    if (!reachableOrAlert(false)) return;
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return;
    Error error;
    // Success is judged by the error alone; the returned value is not used.
    client_->fileSystemCoordinator().networking().requestUnLockFileWithDocID(item->identifier(), &error);
    if (!error.isNull()) {
        errorAlert(error);
        return;
    }
    // The badge comes from the sync state, so it doesn't matter that the lock bit is cleared only
    // on the next line.
    removeTheLockBadge(item->displayPath());
    // Only the lock bit goes: 0x2 becomes 0x0 and 0x3 becomes 0x1. In both cases the next menu
    // offers "lock".
    item->setAttrbute(item->attrbute() & ~kLockBit);
    saveItem(item);
    notifyUser(QStringLiteral("解锁成功"));
}

// Takes over a lock that someone else holds. It differs from lockCommand() in the true passed to
// the request, which forces the lock, and in skipping the test of the other-user bit, which is
// expected to be set here.
void ServiceController::grabLockCommand(const QString& displayPath) {
    if (!reachableOrAlert(false)) return;
    const ZTItemPtr item = lookUpItem(displayPath);
    if (!item) return;
    Error error;
    const auto answer =
        client_->fileSystemCoordinator().networking().requestLockFileWithDocID(item->identifier(), true, &error);
    if (!answer) return;
    if (answer->value(QStringLiteral("issucceed")).toBool()) {
        sendMessage(QStringLiteral("locked"), item->displayPath());
        // The lock now belongs to this user: 0x3 | 0x2 is 0x3, and without 0x1 that leaves 0x2, so
        // the menu changes from "grabLock" to "unlock".
        item->setAttrbute((item->attrbute() | kLockBit) & ~kOtherUserBit);
        saveItem(item);
        notifyUser(QStringLiteral("抢锁成功"));
        return;
    }
    // A refusal without an error and the server's code 403002 get the same text, that the user is
    // not the owner; other errors keep their own text.
    if (error.isNull() || error.code() == kNotOwnerCode) {
        errorAlert(Error::withTexts(kPOSIXErrorDomain, kClientErrorCode,
                                    bundle::localizedString(QStringLiteral("您不是当前文件的所有者"))));
        return;
    }
    errorAlert(error);
}

// The link as readable text, with names not encoded. "/Docs/a b.txt" gives the prefix followed by
// "a b.txt", and "/Docs" gives the prefix alone.
std::optional<QString> ServiceController::internalLinkOfDisplayPath(const QString& displayPath) const {
    if (!client_) return std::nullopt;
    const QString prefix = client_->fileSystemCoordinator().networking().internalLinkPrefix();
    // Below the mount point at least the document-space folder.
    if (prefix.isEmpty() || displayPath.split(QLatin1Char('/'), Qt::SkipEmptyParts).isEmpty()) return std::nullopt;
    return prefix + serverComponents(displayPath).join('/');
}

void ServiceController::copyLinkCommand(const QString& displayPath) {
    const auto link = internalLinkOfDisplayPath(displayPath);
    if (!link) return;
    // The address percent-encodes the names; the text shows them as they are.
    const QString prefix = client_->fileSystemCoordinator().networking().internalLinkPrefix();
    // "a b.txt" becomes "a%20b.txt" in the address. The slash is exempt from the encoding, so the
    // folder levels stay separate.
    const QString href =
        prefix + QString::fromLatin1(QUrl::toPercentEncoding(serverComponents(displayPath).join('/'), "/"));
    Error error;
    if (!workspace::setPasteboardRichLink(href, *link, &error)) {
        log::line(QStringLiteral("extension command copyLink: pasteboard not written: %1").arg(error.toString()));
        return;
    }
    notifyUser(QStringLiteral("SharedLink已复制"));
}

void ServiceController::refreshCommand(const QString& displayPath) {
    Error ignored;
    // There is a file system object only if the controller was built with a client; otherwise the
    // command does nothing.
    if (userFileSystem_) userFileSystem_->invalidate(displayPath, &ignored);
}
