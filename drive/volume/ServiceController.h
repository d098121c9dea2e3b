#pragma once
// The drive service's controller of the volume: mounting and detaching it,
// the notifications of mount and unmount, the sidebar entry, enabling the
// file-manager extension with its 5 s check, and the extension-socket side:
// the "test_socket" server that the file-manager extension talks to.
//
// Mount: at mountPath() (the shared setting "ZTMountPath", default
// ~/Zentrove) with the volume named by "appName" of the branding
// list "ZTOEM.plist" (default "Zentrove"); the file-system layer creates the
// mount point and clears a dead mount left by a crashed run first, and the
// mount cleans itself up when the process dies. `mounted` is set when a
// mount is started and cleared by stopService(), a failed mount or an
// unmount; it is atomic, since the notifications and the callers run on
// different threads. A mount that fails is told to the delegate; a mount
// report that arrives after stopService() is not acted on.
//
// Protocol (both ends): one JSON object in UTF-8 followed by CR LF per
// message (FinderSyncMessage).
//   requests   {"method", "path"}: "path" is the item's full path below the
//              mount point ("check" for the connection check; for "Upload"
//              an array of local paths)
//   replies    {"method": "Icon" | "Menu", "path": mount point + display
//   and pushes  path, "param": badge | comma-joined menu keys | "OK"}
// Methods: "Icon", "Menu", "Upload", "viewInfo", "lock", "unlock",
// "grabLock", "copyLink", "refresh"; others are ignored without a log.
// "Menu" with path "check" is answered here with param "OK" and path
// mount point + "OK". The display path of a request is its path without the
// first mountPath().size() characters; a path shorter than that is ignored,
// as is a "path" of the wrong type.
//
// Routing: a reply made while a request is handled goes to the connection
// that sent the request; a push made elsewhere goes to the client that sent
// data last (clientID). Before any client has sent data pushes are dropped.
//
// Socket place: the shared data folder both ends agree on,
// $XDG_DATA_HOME/Zentrove/test_socket (default ~/.local/share/Zentrove),
// made mode 0700; only processes of our own uid are served.
//
// Threads: each connection is read on its own thread; its messages are
// handled there, one after another in arrival order. Sends are queued per
// connection and may be made from any thread.
//
// Badges ("cloud", "syncing", "local", "locked", "failed", "" for none shown)
// and menus (keys "preview", "download", "favorite"/"favorited", "lock",
// "unlock", "grabLock", joined by ",") are computed from the item store of
// the file-system delegate's coordinator, read through the calling thread's
// store context; the menu also asks the mounted volume (a stat) and the
// server. The commands "Upload", "viewInfo", "lock", "unlock", "grabLock",
// "copyLink" and "refresh" run on the reading thread and answer nothing on
// the socket: their results are windows, alerts, user notifications, the
// pasteboard and badge pushes.

#include "drive/store/ZTItem.h"
#include "platform/core/Error.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/ipc/SocketServer.h"

#include <QHash>
#include <QMetaObject>
#include <QString>
#include <QVariantMap>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

class FileSystemClient;
class FinderSyncMessage;

namespace zt::fs {
class UserFileSystem;
}

// Told of mount and unmount, on the main thread.
class ServiceControllerDelegate {
public:
    virtual ~ServiceControllerDelegate() = default;
    virtual void serviceDidStart() {}  // the volume is mounted at the mount path
    virtual void serviceDidStop() {}   // the volume was unmounted
    // The mount did not come about (no mount point, something mounted there,
    // options or mount refused); error says which.
    virtual void serviceDidFailToStart(const QString& /*mountPath*/, const zt::Error& /*error*/) {}
};

// What the mount half uses of the desktop; tests replace parts of it.
struct ServiceEnvironment {
    // Bundle resource lookup ("logo", "icns"); empty when missing.
    std::function<QString(const QString& name, const QString& ext)> resourcePath;
    // Shows the path selected in a file-manager window.
    std::function<void(const QString& path)> reveal;
    QString bookmarksFile;       // sidebar entries; empty = the user's GTK bookmarks
    QString finderSyncFlagPath;  // extension switch; empty = its default place
    // Run after the user closed the extension notice; none by default: there
    // is no extension registry to refresh, and restarting the user's file
    // manager would close its windows.
    std::function<void()> restartFileManager;
    // Detaches the volume by force; empty = the file system's detach, which
    // also ends its loop while files are held open and stops a mount still
    // being made.
    std::function<bool(const QString& path)> forceDetach;
    // Shows a user notification with that title, replacing the one shown
    // before; empty = the desktop's notification server.
    std::function<void(const QString& title)> deliverNotification;
    zt::dispatch::Duration extensionCheckDelay = std::chrono::seconds(5);
    zt::dispatch::Duration revealAgainDelay = std::chrono::seconds(3);
};

class ServiceController : public zt::ipc::SocketServerDelegate {
public:
    // The process-wide controller, made on the first call: absent for the life
    // of the process when there is no file-system delegate (nobody signed
    // in). Construction starts the extension socket.
    static ServiceController* defaultController();
    // The mount point: the shared setting "ZTMountPath", else ~/Zentrove.
    static QString configuredMountPath();
    // Display name of the sidebar entry (not the branding name).
    static const QString kSidebarName;

    // A method's handler: the whole message, its display path ("" for
    // "Upload", whose "path" is the message's array) and the asking client.
    using MethodHandler =
        std::function<void(const QVariantMap& message, const QString& displayPath, const QString& clientId)>;

    static QString extensionSocketPath();  // $XDG_DATA_HOME/Zentrove/test_socket

    // Without a file-system delegate there is nothing to mount (socket side only).
    explicit ServiceController(QString socketPath = extensionSocketPath(), QString mountPath = {});
    ServiceController(FileSystemClient* client, ServiceEnvironment environment,
                      QString socketPath = extensionSocketPath(), QString mountPath = {});
    ~ServiceController() override;
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    // configuredMountPath() unless given at construction.
    QString mountPath() const { return mountPath_; }

    // ---- mount controller (main thread)
    bool mounted() const { return mounted_.load(); }
    void setDelegate(ServiceControllerDelegate* delegate) { delegate_ = delegate; }
    zt::fs::UserFileSystem* userFileSystem() const { return userFileSystem_.get(); }
    // Starts the mount; true when it was started or is already running. False
    // without a file system or without the logo resource; `mounted` is set
    // in every case.
    bool startService();
    // Detaches by force (open files do not hold it; a mount still being made
    // is stopped) and clears `mounted`, whatever the detach gave.
    void stopService();
    // The did-mount, mount-failed and did-unmount handling.
    void didMount(const QString& mountPath);
    void didFailToMount(const QString& mountPath, const zt::Error& error);
    void didUnmount(const QString& mountPath);
    // Adds the path as the last sidebar entry (an entry for it already there
    // is kept, once); failures are only logged.
    void addVolumeToSidebar(const QString& path, const QString& name);
    // Enables the extension and checks after extensionCheckDelay that one has
    // spoken on the socket; otherwise the notice, then a reveal.
    void useFinderSync();
    // Disables the extension and asks running instances to quit.
    void ignoreFinderSync();
    // Shows the mount path in a file-manager window.
    void revealVolume();
    void registerObservers();
    void resignObservers();

    // Starts the extension socket; a failure is logged "Couldn't start server…".
    bool launchServer();
    zt::ipc::SocketServer* server() const { return server_.get(); }

    // Installs the handler of a request method (replaces an earlier one).
    void setHandler(const QString& method, MethodHandler handler);

    // Runs the handler of method for message, on the calling thread.
    void executeMethod(const QString& method, const QVariantMap& message, const QString& clientId);

    // Sends an "Icon" message with the badge param for displayPath.
    void sendMessage(const QString& param, const QString& displayPath);
    // Sends {method, path: mountPath() + displayPath, param} (param left out
    // when null); nothing for a null displayPath.
    void sendMessage(const QString& param, const QString& displayPath, const QString& method);

    QString clientID() const;
    QString connectionVerification() const;

    // ---- badges and menus (any thread; display paths begin with "/")
    // The item's badge; none when no badge is to be sent.
    std::optional<QString> whichBadgeToShow(const QString& displayPath);
    // Pushes whichBadgeToShow's badge when there is one (the "Icon" answer).
    void tellFinderSyncTheFileBadge(const QString& displayPath);
    // The badge of the sync state alone; none without an item.
    std::optional<QString> ignoreTheLockBagde(const QString& displayPath);
    // Pushes ignoreTheLockBagde's badge when there is one.
    void removeTheLockBadge(const QString& displayPath);
    // Pushes a chosen badge; "local" only for a known item, as "locked" when
    // the item carries a lock.
    void tellFinderSyncTheFileBadge(const QString& displayPath, const QString& badge);
    // True for a known item outside "/UnSyncCatalogs.localized" that is not
    // local-only and has no upload pending or running.
    bool whetherLocalCanBeSet(const QString& displayPath);
    // Pushes "local" after a folder was listed, when whetherLocalCanBeSet.
    void tellFinderSyncTheFloderOpened(const QString& displayPath);
    // The menu keys joined by "," ("" = no menu); tellFinderSyncTheFileMenu
    // sends them as the "Menu" reply.
    QString fileMenuKeys(const QString& displayPath);
    void tellFinderSyncTheFileMenu(const QString& displayPath);
    // "lock", "unlock", "grabLock" or "".
    QString fileLockInfo(const QString& displayPath);
    // Whether the item is a favourite; none when unknown (a server error goes to *error).
    std::optional<bool> fileInfoAboutFavorites(const QString& displayPath, zt::Error* error);

    // Makes this controller the receiver of the store's badge pushes and of
    // the coordinator's opened-folder pushes (the process-wide one does so
    // when made); its destruction takes them back.
    void connectPushers();

    // ---- commands (the thread of the request)
    void uploadCommand(const QVariantMap& message);
    void viewInfoCommand(const QString& displayPath);
    void lockCommand(const QString& displayPath);
    void unlockCommand(const QString& displayPath);
    void grabLockCommand(const QString& displayPath);
    void copyLinkCommand(const QString& displayPath);
    void refreshCommand(const QString& displayPath);
    // The internal link of an item: the server's link prefix followed by the
    // display path's components from the second on (entry document first);
    // none without a prefix or below the document-space folders.
    std::optional<QString> internalLinkOfDisplayPath(const QString& displayPath) const;

    // SocketServerDelegate
    void serverDidReceive(const QByteArray& fragment, const QString& clientId) override;
    void serverDidDisconnect(const QString& clientId) override;

private:
    void handleMessage(const QVariantMap& message, const QString& clientId);
    void installStandardHandlers();
    // The item at the display path, refreshed in the calling thread's
    // context; null without one (or without an item store).
    zt::ZTItemPtr lookUpItem(const QString& displayPath);
    // Saves the item's context, then the main and root contexts.
    void saveItem(const zt::ZTItemPtr& item);
    // The offline check of the commands: false (and the alert) when the server does not answer.
    bool reachableOrAlert(bool forUpload);
    void notifyUser(const QString& key);

    const QString socketPath_;
    const QString mountPath_;
    FileSystemClient* client_ = nullptr;  // the volume's delegate; null serves no items
    bool pushersConnected_ = false;
    std::unique_ptr<zt::ipc::SocketServer> server_;

    // Mount half; used on the main thread, except mounted_.
    ServiceEnvironment environment_;
    std::unique_ptr<zt::fs::UserFileSystem> userFileSystem_;
    ServiceControllerDelegate* delegate_ = nullptr;
    std::atomic<bool> mounted_{false};
    bool stopping_ = false;  // stopService() ran since the last startService()
    QList<QMetaObject::Connection> observers_;
    // Cleared at destruction; delayed main-queue work checks it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    mutable std::mutex mutex_;  // guards the fields below
    QString clientID_;
    QString connectionVerification_;
    std::map<QString, std::shared_ptr<FinderSyncMessage>> buffers_;  // per connection
    QHash<QString, MethodHandler> handlers_;
};
