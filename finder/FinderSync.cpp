/*
 * Connects the file manager's badges and context menus to the drive service over a local socket.
 * Requests go out as JSON lines; replies come back through unixSocketClientDidReceiveData(), which
 * sets badges directly and hands a menu reply to the waiting query. That query looks synchronous
 * to its caller because the condition lock joins the two threads: condition 1 means a reply is
 * awaited, 0 that none is. Menu commands leave either as socket requests or as notifications whose
 * path travels through the shared defaults.
 */
#include "finder/FinderSync.h"

#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <pwd.h>
#include <unistd.h>

using namespace zt;
using zt::findersync::Menu;
using zt::findersync::MenuItem;
using zt::findersync::MenuKind;

namespace {

const QString kIcon = QStringLiteral("Icon");
const QString kMenu = QStringLiteral("Menu");
const QString kCheck = QStringLiteral("check");
const QString kDisplayPathKey = QStringLiteral("ocdispalyPath");
const QString kMountPathKey = QStringLiteral("ZTMountPath");
const QString kItemImage = QStringLiteral("StatuBarIcon");

// Empty parts do not count, so "/a/b" and "/a/b/" both give 2.
int componentCount(const QString& path) { return int(path.split(QLatin1Char('/'), Qt::SkipEmptyParts).size()); }

// Asks the user database first, so a HOME variable that points elsewhere does not change the
// result.
QString realHome() {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return QDir::cleanPath(QFile::decodeName(pw->pw_dir));
    return QDir::homePath();
}

// Text that UTF-8 carries unchanged: no lone surrogates, no replaced bytes.
bool isCleanUtf8(const QString& text) {
    // A lone surrogate does not survive the round trip and so fails the comparison; a replacement
    // character marks bytes that were already lost when the name was decoded.
    return !text.contains(QChar::ReplacementCharacter) && QString::fromUtf8(text.toUtf8()) == text;
}

}  // namespace

QString FinderSync::defaultSocketPath() {
    return ZTPathIndicator::pathForApplicationSupport() + QStringLiteral("/test_socket");
}

QString FinderSync::configuredMountPath() {
    const QString configured = Defaults::shared().string(kMountPathKey);
    // cleanPath() drops a trailing slash, which the prefix tests and the "OK" suffix of the
    // connection check rely on.
    return QDir::cleanPath(configured.isEmpty() ? ZTPathIndicator::pathForZentroveVolume() : configured);
}

QList<findersync::BadgeRegistration> FinderSync::badges() {
    return {{QStringLiteral("syncing"), QStringLiteral("syncing"), QStringLiteral("syncing")},
            {QStringLiteral("cloud"), QStringLiteral("cloud"), QStringLiteral("cloud")},
            {QStringLiteral("local"), QStringLiteral("local"), QStringLiteral("synchronized")},
            {QStringLiteral("locked"), QStringLiteral("locked"), QStringLiteral("locked")},
            {QStringLiteral("failed"), QStringLiteral("failed"), QStringLiteral("failed")},
            {QStringLiteral("conflict"), QStringLiteral("conflict"), QStringLiteral("conflict")}};
}

FinderSync::FinderSync(findersync::FinderSyncController& controller) : FinderSync(controller, Options{}) {}

FinderSync::FinderSync(findersync::FinderSyncController& controller, Options options)
    : controller_(controller), options_(std::move(options)), conditionLock_(0) {
    mountPath_ = options_.mountPath.isEmpty() ? configuredMountPath() : QDir::cleanPath(options_.mountPath);
    homePath_ = options_.homePath.isEmpty() ? realHome() : QDir::cleanPath(options_.homePath);
    if (options_.socketPath.isEmpty()) options_.socketPath = defaultSocketPath();
    // Both directories are watched because the menus differ: items below the mount get the drive
    // commands, others the upload.
    controller_.setDirectoryPaths({mountPath_, homePath_});
    log::line(QStringLiteral("%1Current Extension Version%2")
                  .arg(homePath_, QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                               : QStringLiteral("(no application)")));
    for (const findersync::BadgeRegistration& b : badges()) controller_.setBadgeImage(b.imageName, b.label, b.identifier);
    // Comes last, since the check inside needs the mount path, socket path and time limit, and
    // replies may reach the controller as soon as the client is connected. The constructor blocks
    // until the check is answered or given up.
    launchClientConnection();
}

FinderSync::~FinderSync() {
    std::unique_ptr<ipc::SocketClient> client;
    {
        std::lock_guard l(clientMutex_);
        // Only the pointer is moved under the mutex; the join happens after its release, so it
        // does not hold up other users of the mutex.
        client = std::move(clientConnection_);
    }
    client.reset();  // joins the reader thread
}

// ---------------------------------------------------------------- connection

void FinderSync::launchClientConnection() {
    // Each round makes a new client and sends it the check. A reply with "param" marks the
    // connection as usable; silence leads to another round. A connectAttempts of 0 or less repeats
    // this without limit.
    for (int attempt = 1;; ++attempt) {
        auto client = std::make_unique<ipc::SocketClient>(options_.socketPath, *this);
        const bool ok = client->connect();
        std::unique_ptr<ipc::SocketClient> previous;
        {
            std::lock_guard l(clientMutex_);
            previous = std::move(clientConnection_);
            // The client must be in place before the check, because sendRequest() writes to this
            // member. It does not look at connected_, which is still false at that point.
            clientConnection_ = std::move(client);
            connected_ = false;
        }
        // Destroys the client of the round before outside the mutex, as the destructor does.
        previous.reset();
        if (!ok) return;  // no retry: unconnected until restarted
        const auto reply = sendMessageQueryTheFileMenu(kCheck);
        if (reply && reply->contains(QStringLiteral("param"))) {
            std::lock_guard l(clientMutex_);
            connected_ = true;
            return;
        }
        if (options_.connectAttempts > 0 && attempt >= options_.connectAttempts) {
            log::line(QStringLiteral("extension: the drive service did not answer the connection check"));
            return;
        }
    }
}

bool FinderSync::connected() const {
    std::lock_guard l(clientMutex_);
    return connected_ && clientConnection_ && clientConnection_->isConnected();
}

bool FinderSync::sendRequest(const QVariantMap& message) {
    const QByteArray json = FinderSyncMessage::convertToJSONData(message);
    if (json.isEmpty()) {
        log::line(QStringLiteral("Got an error: %1").arg(QStringLiteral("the request cannot be serialised")));
        return false;
    }
    // Held during the write as well, so requests from two threads cannot mix on the socket and the
    // client cannot be replaced meanwhile.
    std::lock_guard l(clientMutex_);
    if (!clientConnection_) return false;
    return clientConnection_->send(json + "\r\n");  // write errors are not reported
}

// Sends one menu request and waits for its reply, at most queryTimeout; nullopt means that none
// came in time. There is one awaitedPath_ and one menuDic_, so queryMutex_ lets a single query run
// at a time. The time spent waiting for that mutex is not part of the timeout.
std::optional<QVariantMap> FinderSync::sendMessageQueryTheFileMenu(const QString& path) {
    std::lock_guard query(queryMutex_);
    const auto deadline = ConditionLock::Clock::now() + options_.queryTimeout;
    // Held across the send: a very fast reply has to wait in executeMethod() until the condition
    // is 1, otherwise it would be dropped as unexpected. With the mount at "/mnt/drive" the check
    // awaits "/mnt/driveOK".
    conditionLock_.lock();
    // The service answers with the mount point followed by the path below it.
    awaitedPath_ = path == kCheck ? mountPath_ + QStringLiteral("OK") : path;
    menuDic_.reset();
    // The result is not used; a request that did not go out ends like an unanswered one, at the
    // deadline.
    sendRequest({{QStringLiteral("method"), kMenu}, {QStringLiteral("path"), path}});
    conditionLock_.unlockWithCondition(1);
    // Condition 0 is set by executeMethod() once it has stored the matching reply.
    if (conditionLock_.lockWhenCondition(0, deadline)) {
        const std::optional<QVariantMap> result = menuDic_;
        conditionLock_.unlock();
        return result;
    }
    // Too late from now on: a reply still coming finds nobody waiting.
    conditionLock_.lock();
    // A reply may have slipped in between the deadline and this lock. It is then in menuDic_, but
    // the caller still gets nullopt, and the next query clears it before sending.
    awaitedPath_.clear();
    conditionLock_.unlockWithCondition(0);
    return std::nullopt;
}

void FinderSync::unixSocketClientDidReceiveData(const QByteArray& fragment) {
    // One fragment can yield several messages or none. Those that do not parse or lack a "method"
    // are skipped without ending the loop.
    for (const QByteArray& part : data_.feed(fragment)) {
        const auto message = FinderSyncMessage::dictionaryWithJsonString(part);
        if (!message || !message->contains(QStringLiteral("method"))) continue;
        executeMethod(message->value(QStringLiteral("method")).toString(), *message);
    }
}

void FinderSync::executeMethod(const QString& method, const QVariantMap& message) {
    if (method == kIcon) {
        const QString path = message.value(QStringLiteral("path")).toString();
        // Also drops a message without a path, whose value reads as an empty string.
        if (!path.startsWith(QLatin1Char('/'))) return;
        controller_.setBadgeIdentifier(message.value(QStringLiteral("param")).toString(), path);
        return;
    }
    if (method != kMenu) return;
    conditionLock_.lock();
    // The path alone is not enough: awaitedPath_ is empty between queries and would equal the
    // missing path of a malformed reply. Once a reply is accepted the condition is 0, so a
    // duplicate is dropped too.
    if (conditionLock_.condition() == 1 && message.value(QStringLiteral("path")).toString() == awaitedPath_) {
        menuDic_ = message;
        awaitedPath_.clear();
        conditionLock_.unlockWithCondition(0);
        return;
    }
    conditionLock_.unlock();
    log::line(QStringLiteral("extension: a menu reply for %1 that no query waits for dropped")
                  .arg(message.value(QStringLiteral("path")).toString()));
}

std::optional<QVariantMap> FinderSync::menuDic() const {
    conditionLock_.lock();
    const auto copy = menuDic_;
    conditionLock_.unlock();
    return copy;
}

// ---------------------------------------------------------------- paths

bool FinderSync::ifItemInsideCloudDisk(const QString& path) const { return path.startsWith(mountPath_); }

// Depth below the mount: with the mount at "/mnt/drive", the mount itself gives 0, "/mnt/drive/C"
// 1 and "/mnt/drive/C/E" 2. It is a plain difference of counts, so callers test the prefix first.
int FinderSync::componentsBelowMount(const QString& path) const {
    return componentCount(path) - componentCount(mountPath_);
}

void FinderSync::requestBadgeIdentifierForPath(const QString& absolutePath) {
    // The mount point itself, at depth 0, gets no badge request.
    if (!ifItemInsideCloudDisk(absolutePath) || componentsBelowMount(absolutePath) < 1) return;
    sendRequest({{QStringLiteral("method"), kIcon}, {QStringLiteral("path"), absolutePath}});
}

// ---------------------------------------------------------------- menus

MenuItem FinderSync::item(const QString& title, void (FinderSync::*action)()) {
    MenuItem m;
    m.title = bundle::localizedString(title);
    m.imageName = kItemImage;
    // The action holds a bare pointer to this object, so a menu must not be used after the
    // FinderSync is gone.
    m.action = [this, action] { (this->*action)(); };
    return m;
}

std::optional<Menu> FinderSync::menuForMenuKind(MenuKind kind) {
    switch (kind) {
    case MenuKind::ContextualMenuForContainer:
        return containerMenu();
    case MenuKind::ContextualMenuForItems:
        return fileMenu();
    default:
        return std::nullopt;
    }
}

std::optional<Menu> FinderSync::containerMenu() {
    const QString first = firstSelected();
    // Refresh is offered from depth 2 on, not for the mount or the folders directly in it. An
    // empty selection gives an empty path, which fails the prefix test.
    if (!ifItemInsideCloudDisk(first) || componentsBelowMount(first) < 2) return std::nullopt;
    return Menu{QString(), {item(QStringLiteral("刷新"), &FinderSync::refreshFloder)}};
}

// Chooses by the first selected item: outside the mount the upload is offered for any number of
// items, while inside it exactly one item at depth 2 or more is needed. The service then decides
// which state-dependent entries appear.
std::optional<Menu> FinderSync::fileMenu() {
    const QStringList selection = controller_.selectedItemPaths();
    if (selection.isEmpty()) return std::nullopt;
    if (!ifItemInsideCloudDisk(selection.first()))
        return Menu{QString(), {item(QStringLiteral("发送到云盘"), &FinderSync::sendDirectUploadMission)}};
    if (selection.size() != 1 || componentsBelowMount(selection.first()) < 2) return std::nullopt;

    // Blocks the menu until the reply or the timeout.
    const auto reply = sendMessageQueryTheFileMenu(selection.first());
    conditionLock_.lock();
    menuDic_.reset();  // the reply is used once
    conditionLock_.unlock();
    const QString param = reply ? reply->value(QStringLiteral("param")).toString() : QString();
    // Covers a timeout, a reply without "param" and an empty one alike: no menu, not even the
    // fixed entries.
    if (param.isEmpty()) return std::nullopt;

    static const struct {
        const char* key;
        const char* title;
        void (FinderSync::*action)();
    } keyed[] = {
        {"favorite", "收藏", &FinderSync::addFavorite},       {"favorited", "取消收藏", &FinderSync::revokeFavorite},
        {"preview", "预览", &FinderSync::showPreviewWebview}, {"download", "下载", &FinderSync::downloadFile},
        {"lock", "锁定", &FinderSync::lockFile},              {"unlock", "解锁", &FinderSync::unlockFile},
        {"grabLock", "抢锁", &FinderSync::grabFilelock},
    };
    Menu menu;
    // Entries follow the order of the reply and match whole keys, so "unlock" does not also bring
    // "lock"; unknown keys add nothing. "favorite,lock" gives those two and then the five fixed
    // entries, seven in all.
    for (const QString& key : param.split(QLatin1Char(','))) {
        for (const auto& k : keyed)
            if (key == QLatin1String(k.key)) menu.items << item(QString::fromUtf8(k.title), k.action);
    }
    menu.items << item(QStringLiteral("复制SharedLink"), &FinderSync::copySharedLink)
               << item(QStringLiteral("共享"), &FinderSync::shareInternalLink)
               << item(QStringLiteral("HTTP共享"), &FinderSync::shareInboundLink)
               << item(QStringLiteral("查看文件详细信息"), &FinderSync::checkFileDetails)
               << item(QStringLiteral("文件锁管理"), &FinderSync::showFileLockWindow);
    return menu;
}

QString FinderSync::firstSelected() const {
    const QStringList selection = controller_.selectedItemPaths();
    return selection.isEmpty() ? QString() : selection.first();
}

// ---------------------------------------------------------------- commands

void FinderSync::sendPathRequest(const QString& method) {
    // The selection is read when the command runs, not when the menu was built; if it is empty by
    // then, nothing is sent.
    const QString first = firstSelected();
    if (first.isEmpty()) return;
    sendRequest({{QStringLiteral("method"), method}, {QStringLiteral("path"), first}});
}

void FinderSync::copySharedLink() { sendPathRequest(QStringLiteral("copyLink")); }
void FinderSync::refreshFloder() { sendPathRequest(QStringLiteral("refresh")); }
void FinderSync::checkFileDetails() { sendPathRequest(QStringLiteral("viewInfo")); }
void FinderSync::lockFile() { sendPathRequest(QStringLiteral("lock")); }
void FinderSync::unlockFile() { sendPathRequest(QStringLiteral("unlock")); }
void FinderSync::grabFilelock() { sendPathRequest(QStringLiteral("grabLock")); }

// Sends the whole selection in one request, with "path" as a list instead of the single string of
// the other commands.
void FinderSync::sendDirectUploadMission() {
    QVariantList paths;
    for (const QString& p : controller_.selectedItemPaths()) {
        // The request is UTF-8 JSON, where such a name would arrive altered and no longer match
        // the file; the other paths still go.
        if (!isCleanUtf8(p)) {
            log::line(QStringLiteral("extension: a selected path that is not UTF-8 is left out of the upload"));
            continue;
        }
        paths << p;
    }
    if (paths.isEmpty()) return;
    sendRequest({{QStringLiteral("method"), QStringLiteral("Upload")}, {QStringLiteral("path"), paths}});
}

// The notification carries only its name, so the path has to be in the shared defaults before the
// post, or a receiver could read the one of an earlier command.
void FinderSync::postWithPath(const QString& notification, bool storePath) {
    if (storePath) {
        Defaults& shared = options_.sharedDefaults ? *options_.sharedDefaults : Defaults::shared();
        shared.setValue(kDisplayPathKey, firstSelected());  // written to disk before it returns
        shared.synchronize();
    }
    // A hook given in the options replaces the system-wide post; the path is stored in both cases.
    if (options_.postNotification) {
        options_.postNotification(notification);
        return;
    }
    Error e;
    if (!notify::DistributedCenter::defaultCenter().post(notification, &e))
        log::line(QStringLiteral("extension: %1 not posted: %2").arg(notification, e.toString()));
}

void FinderSync::addFavorite() { postWithPath(QStringLiteral("NotificationAddFavorite"), true); }
void FinderSync::revokeFavorite() { postWithPath(QStringLiteral("NotificationRevokeFavorite"), true); }
void FinderSync::showPreviewWebview() { postWithPath(QStringLiteral("NotificationShowPreview"), true); }
void FinderSync::downloadFile() { postWithPath(QStringLiteral("NotificationDownload"), true); }
void FinderSync::shareInternalLink() { postWithPath(QStringLiteral("NotificationInternalShare"), true); }
void FinderSync::shareInboundLink() { postWithPath(QStringLiteral("NotificationExternalShare"), true); }
// Posts without storing a path, so the one saved by an earlier command stays in the defaults.
void FinderSync::showFileLockWindow() { postWithPath(QStringLiteral("NotificationFileLock"), false); }
