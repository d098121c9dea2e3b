#pragma once
// ZTFinderSync, the file-manager extension: it asks the drive service over
// the extension socket for the badge of every item the file manager shows on
// the volume and for the context menu of a selected item there, and forwards
// the menu's commands. It owns no data.
//
// Paths are the host's absolute paths. "Inside the drive" is a plain text
// prefix test with the mount point; the rules that count path components
// count them below the mount point: a badge is asked for the volume's
// top-level folders and everything below them, an item menu needs one item
// below a top-level folder, the folder-background menu a folder there.
//
// Socket: "test_socket" in the shared data folder (the same place the drive
// service listens), messages framed as FinderSyncMessage. Construction
// connects and sends the connection check ("Menu" with path "check"); without
// an answer holding "param" within the query timeout it connects again, until
// a connect fails (then it stays unconnected) or connectAttempts are used up.
// A menu query waits for the "Menu" reply whose "path" is the query's own
// (mount point + "OK" for the check), so a reply that comes too late for its
// query never answers the next one.
//
// Commands: requests on the socket ("copyLink", "refresh", "viewInfo",
// "lock", "unlock", "grabLock", "Upload"), or distributed notifications after
// the selected item's path was stored in the shared defaults under
// "ocdispalyPath" and written to disk ("NotificationFileLock" without it).
//
// Threads: the host may call from any thread; a menu blocks its caller for
// at most the query timeout. Received fragments are handled on the socket's
// reader thread, where badges are set on the host. Requests are written
// whole, one at a time, in the order they are sent.

#include "finder/ConditionLock.h"
#include "foundation/FinderSyncMessage.h"
#include "platform/findersync/FinderSyncController.h"
#include "platform/ipc/SocketClient.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zt {
class Defaults;
}

class FinderSync : public zt::findersync::FinderSyncExtension, public zt::ipc::SocketClientDelegate {
public:
    struct Options {
        QString socketPath;  // empty = defaultSocketPath()
        QString mountPath;   // empty = configuredMountPath()
        QString homePath;    // empty = the user's real home folder
        std::chrono::milliseconds queryTimeout{2000};
        int connectAttempts = 0;  // connection checks before giving up; 0 = no bound
        // Posts a distributed notification; null = the session bus.
        std::function<bool(const QString& name)> postNotification;
        zt::Defaults* sharedDefaults = nullptr;  // null = the app group's suite
    };

    static QString defaultSocketPath();
    // The mount-point setting "ZTMountPath" of the shared suite, else the default mount point.
    static QString configuredMountPath();
    // Badge identifiers with their image and label, in registration order.
    static QList<zt::findersync::BadgeRegistration> badges();

    explicit FinderSync(zt::findersync::FinderSyncController& controller);
    FinderSync(zt::findersync::FinderSyncController& controller, Options options);
    ~FinderSync() override;
    FinderSync(const FinderSync&) = delete;
    FinderSync& operator=(const FinderSync&) = delete;

    // ---- the host's calls
    void requestBadgeIdentifierForPath(const QString& absolutePath) override;
    std::optional<zt::findersync::Menu> menuForMenuKind(zt::findersync::MenuKind kind) override;

    // ---- connection and messages
    bool connected() const;
    QString mountPath() const { return mountPath_; }
    QString homePath() const { return homePath_; }
    // Sends a "Menu" request and waits for its reply; none without one in time.
    std::optional<QVariantMap> sendMessageQueryTheFileMenu(const QString& path);
    // The receive entry: one fragment of at most 256 bytes, on the reader thread.
    void unixSocketClientDidReceiveData(const QByteArray& fragment);
    void executeMethod(const QString& method, const QVariantMap& message);
    bool ifItemInsideCloudDisk(const QString& path) const;
    // Path components below the mount point; negative above it.
    int componentsBelowMount(const QString& path) const;
    // The last "Menu" reply taken by a query, until a menu was built from it.
    std::optional<QVariantMap> menuDic() const;

    // ---- menus
    std::optional<zt::findersync::Menu> containerMenu();
    std::optional<zt::findersync::Menu> fileMenu();

    // ---- commands, on the host's selection
    void addFavorite();
    void revokeFavorite();
    void showPreviewWebview();
    void downloadFile();
    void shareInternalLink();
    void shareInboundLink();
    void showFileLockWindow();
    void copySharedLink();
    void refreshFloder();
    void checkFileDetails();
    void lockFile();
    void unlockFile();
    void grabFilelock();
    void sendDirectUploadMission();

    // SocketClientDelegate
    void clientDidReceive(const QByteArray& fragment) override { unixSocketClientDidReceiveData(fragment); }

private:
    void launchClientConnection();
    // Writes one message whole; false (logged) for one that cannot be
    // serialised, which is never sent as a bare terminator.
    bool sendRequest(const QVariantMap& message);
    void sendPathRequest(const QString& method);
    void postWithPath(const QString& notification, bool storePath);
    QString firstSelected() const;
    zt::findersync::MenuItem item(const QString& title, void (FinderSync::*action)());

    zt::findersync::FinderSyncController& controller_;
    Options options_;
    QString mountPath_;
    QString homePath_;

    mutable std::mutex clientMutex_;  // guards clientConnection_ and connected_
    std::unique_ptr<zt::ipc::SocketClient> clientConnection_;
    bool connected_ = false;

    FinderSyncMessage data_;  // receive framing; reader thread only

    std::mutex queryMutex_;  // one menu query at a time; taken before conditionLock_
    // Condition 1: a query waits for the reply to awaitedPath_; 0: none waits
    // or its reply was stored in menuDic_. Guards menuDic_ and awaitedPath_.
    mutable ConditionLock conditionLock_;
    std::optional<QVariantMap> menuDic_;
    QString awaitedPath_;
};
