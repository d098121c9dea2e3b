/*
 * Takes the client from start-up through sign-in to a running drive service, and from there to
 * logout or quit. Start-up sends a stop to any leftover service, checks for FUSE, registers the
 * observers, builds the tray menu and then picks the first window from the stored server settings.
 * The windows ask for each other through notifications, and a successful sign-in leads, perhaps by
 * way of the user agreement, to the service being launched as a child process. A timer then
 * watches that process, and its end, whatever the cause, is treated as a logout. Most decisions
 * rest on serviceRunning(), and the service is stopped by a broadcast that it answers by quitting.
 */
#include "client/shell/AppDelegate.h"

#include "client/shell/SearchWindowsController.h"
#include "client/shell/ZTVolumeOperations.h"
#include "client/signin/LoginVerifyWindowController.h"
#include "client/signin/LoginWindowController.h"
#include "client/signin/ResetPWWindowController.h"
#include "client/signin/UserProtocolWindowController.h"
#include "client/signin/ZTChangePasswordController.h"
#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTClientVolume.h"
#include "client/signin/ZTLoginSettings.h"
#include "client/signin/ZTQuitRequest.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/ipc/SocketClient.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/workspace/DesktopOpen.h"
#include "platform/workspace/RunningPrograms.h"
#include "platform/workspace/SidebarBookmarks.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <csignal>

namespace {

using zt::notify::Notification;
using zt::notify::NotificationCenter;

// Upper bound, roughly, on how long the service can be gone before the sign-in window comes back:
// the watch polls at this interval.
constexpr int kWatchIntervalMs = 2000;
constexpr int kLinkRetryMs = 5000;
constexpr int kServiceStopWaitMs = 60000;  // then SIGTERM
// Result of the force-quit question. The other answer is reported as kForceQuit + 1, so callers
// compare for equality and do not test for non-zero.
constexpr int kForceQuit = 1000;
// Positions in the menu as initialMenu() builds it, where 6 is the separator, 7 is 注销 and 8 is 退出.
// The password item goes in first, before 退出; the favorites item then goes before 注销. Adding or
// removing an entry in initialMenu() shifts both numbers.
constexpr int kPasswordMenuIndex = 8;
constexpr int kFavoritesMenuIndex = 7;
const QString kRegisterServerSucess = QStringLiteral("NotificationRegisterServerSucess");

QString t(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key)); }
zt::Defaults& defaults() { return zt::Defaults::standard(); }
// Per-user state the app keeps about itself (the install tree is not the user's).
zt::Defaults& appState() { return zt::Defaults::suite(QStringLiteral("com.zentrove.client.state")); }

// A failed post is only logged, so callers cannot tell whether the notification went out.
void postDistributed(const QString& name) {
    zt::Error e;
    if (!zt::notify::DistributedCenter::defaultCenter().post(name, &e))
        zt::log::line(QStringLiteral("%1 not sent (%2)").arg(name, e.toString()));
}

// Signals go out asynchronously: a round trip to the bus daemon after them
// means they have left this process.
void flushSessionBus() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent) : QObject(parent) {
    // The handler captures a bare this, which is why the destructor has to clear it before
    // anything else goes.
    ZTQuitRequest::setHandler([this] { requestTerminate(); });
}

AppDelegate::~AppDelegate() {
    ZTQuitRequest::setHandler({});
    // The windows and the menu are created without a parent, so nothing else deletes them. A
    // QPointer whose window is already gone reads as null, and deleting null does nothing. The
    // tray icon, the watch timer and the process are children of this object and go with it.
    for (QWidget* w : std::initializer_list<QWidget*>{loginWC_, serverSettingWC_, loginVerifyWC_, resetWCC_, userProtocolWC_,
                                                      searchWC_, settingWC_, changePasswordController_})
        delete w;
    delete menu_;
}

template <class T>
void AppDelegate::replace(QPointer<T>& field, T* controller) {
    // The old window is hidden at once but lives until control returns to the event loop, so a
    // callback of that window may still be on the stack here. The field points to the new window
    // as soon as this returns; code that needs the old one must copy the pointer first.
    if (field) {
        field->hide();
        field->deleteLater();
    }
    field = controller;
}

// ---- start-up

void AppDelegate::applicationDidFinishLaunching() {
    // A drive service left from an earlier run of this session quits on the
    // stop notification; the session bus bounds it to this login session.
    closeZentroveVolume();
    firstRunRegistration();
    // The theme font is registered in-process by the application object: no wait.
    if (!checkFuseInstalled()) return;
    // Observers and menu come before comfirmLogin(), because the windows it opens report through
    // these notifications and a sign-in adds items to the menu.
    addObservers();
    initialMenu();
    comfirmLogin();
}

// Any stored value under "first" marks the first run as done; its content is not looked at.
void AppDelegate::firstRunRegistration() {
    if (appState().value(QStringLiteral("first")).isValid()) return;
    // No extension registry to call: the file-manager extension comes with the package.
    zt::log::line(QStringLiteral("first start: nothing to register"));
    appState().setValue(QStringLiteral("first"), QStringLiteral("yes"));
}

// Returns false when a FUSE part is missing, and the caller then ends start-up with no observers,
// menu or sign-in window in place.
bool AppDelegate::checkFuseInstalled() {
    const QString missing = ZTVolumeOperations::missingFuseParts();
    if (missing.isEmpty()) return true;
    zt::log::line(QStringLiteral("FUSE missing: %1").arg(missing));
    ZTAlert alert;
    alert.setMessageText(QString());
    alert.setInformativeText(zt::bundle::format(t("请安装云盘所需依赖库FUSE %@"), {QStringLiteral("3")}));
    alert.runModal();
    // Quitting is left to the event loop: QCoreApplication::quit() has no effect if the loop has
    // not started yet, which may be the case during start-up.
    QTimer::singleShot(0, this, [this] { requestTerminate(); });
    return false;
}

void AppDelegate::addObservers() {
    NotificationCenter& c = NotificationCenter::defaultCenter();
    c.addObserver(zt::client::kLoginSuccess, this, [this](const Notification&) { handleLoginStatusDidChanged(); });
    c.addObserver(zt::client::kWantServerSettingWindow, this, [this](const Notification&) { flipToServerSettingWindow(); });
    c.addObserver(zt::client::kWantLoginVerifyWindow, this, [this](const Notification&) { flipToLoginVerifyWindow(); });
    c.addObserver(zt::client::kLoginVerifyWantLoginWindow, this, [this](const Notification&) { verifyWCBackToLoginWindow(); });
    // The sender's object serves only as a flag: a valid one means the request comes from the
    // password reset page.
    c.addObserver(zt::client::kWantLoginWindow, this,
                  [this](const Notification& n) { backToLoginWindow(n.object.isValid()); });
    // The id is kept because this observer is taken off while the reset page is open and put back
    // on return. Zero means not registered.
    forgetObserver_ =
        c.addObserver(zt::client::kWantForgetPWDWindow, this, [this](const Notification&) { flipToForgetPWDWindow(); });
    zt::Error e;
    if (!zt::notify::DistributedCenter::defaultCenter().observe(kRegisterServerSucess, [this] { registerClient(); }, &e))
        zt::log::line(QStringLiteral("search socket notification not observed: %1").arg(e.toString()));
    c.addObserver(zt::client::kCloseThirdLoginWindowShowLoginWindow, this,
                  [this](const Notification&) { closeThirdWindowShowLoginWindow(); });
    c.addObserver(zt::client::kUserProtocolShowVolume, this, [this](const Notification&) { userProtocolShowVolume(); });
}

// ---- routing

void AppDelegate::comfirmLogin() {
    defaults().synchronize();
    const QString server = defaults().string(ZTLoginSettings::kServerID);
    const QString port = defaults().string(ZTLoginSettings::kAuthPort);
    if (server.isEmpty() || port.isEmpty()) {
        showServerSettingWindowWithCode(0);
        return;
    }
    QPointer<AppDelegate> self(this);
    // The callback makes the version request itself but touches no window. Window work is queued
    // to qApp, so it runs on the application's thread whichever thread the answer arrives on, and
    // self is tested there because this object may have gone in the meantime.
    ZTNetworking::sharedNetworking().serverConfigWithServer(server, port, QString(), [self](int code) {
        if (code != kServerCheckAnswered) {
            QMetaObject::invokeMethod(qApp, [self, code] {
                if (self) self->showServerSettingWindowWithCode(code);
            }, Qt::QueuedConnection);
            return;
        }
        ZTNetworking& net = ZTNetworking::sharedNetworking();
        zt::Error error;
        const std::optional<QVariantMap> answer = net.requestCheckClientVersion(&error);
        net.setDicUpdateVersion(answer.value_or(QVariantMap()));
        QMetaObject::invokeMethod(qApp, [self, error, answer] {
            if (!self) return;
            // Error 400003 does not block sign-in. With that code and no answer, result is an
            // empty map without a "result" key, so the next test opens the sign-in window with
            // automatic sign-in allowed.
            if (!error.isNull() && error.code() != 400003) {
                self->showServerSettingWindowWithErrorLocalizedDescription(error.localizedDescription());
                return;
            }
            const QVariantMap result = answer.value_or(QVariantMap());
            // A missing "result" counts the same as "ok". Any other text, even an empty one, leads
            // to the update window.
            if (!result.contains(QStringLiteral("result")) || result.value(QStringLiteral("result")).toString() == QLatin1String("ok"))
                self->showLoginWindowAllowAutoLogin(true);
            else
                self->showUpdateVersionWindow(false);
        }, Qt::QueuedConnection);
    });
}

void AppDelegate::showLoginWindowAllowAutoLogin(bool autoLogin) {
    QPointer<AppDelegate> self(this);
    // Deferred to the next turn of the event loop, so the caller finishes before the current
    // sign-in window is replaced. loginWC_ therefore still holds the old window, or null, right
    // after this method returns.
    QTimer::singleShot(0, this, [self, autoLogin] {
        if (!self) return;
        self->replace(self->loginWC_, new LoginWindowController());
        self->loginWC_->showLoginWindowAutoLoginIfNeeded(autoLogin);
        zt::log::line(QStringLiteral("sign-in window shown (automatic sign-in %1)").arg(autoLogin ? "allowed" : "not allowed"));
    });
}

// Shows the existing sign-in window again if there is one, where the other ways back to sign-in
// build a new one.
void AppDelegate::closeThirdWindowShowLoginWindow() {
    if (!loginWC_) loginWC_ = new LoginWindowController();
    loginWC_->show();
}

// Code 0 is passed when no server or port is stored; other values come from a failed server check.
// An existing settings window is reused.
void AppDelegate::showServerSettingWindowWithCode(int code) {
    if (!serverSettingWC_) serverSettingWC_ = new ServerSettingWindowController();
    serverSettingWC_->setShowUpdateVersionDelegate(this);
    serverSettingWC_->setNecessary(true);
    serverSettingWC_->showServerSettingWindowWithCode(code);
    zt::log::line(QStringLiteral("server settings shown (code %1)").arg(code));
}

void AppDelegate::showServerSettingWindowWithErrorLocalizedDescription(const QString& text) {
    if (!serverSettingWC_) serverSettingWC_ = new ServerSettingWindowController();
    serverSettingWC_->setShowUpdateVersionDelegate(this);
    serverSettingWC_->setNecessary(true);
    serverSettingWC_->show();
    serverSettingWC_->showMessageWithErrorLocalizedDescription(text);
}

void AppDelegate::flipToServerSettingWindow() {
    // Taken before the flip so the animator has the window to turn away from. The sign-in window
    // is not replaced here, so it stays valid during the animation.
    QWidget* from = loginWC_;
    replace(serverSettingWC_, new ServerSettingWindowController());
    serverSettingWC_->setShowUpdateVersionDelegate(this);
    // Direction convention of all the routes here: true when leaving the sign-in window, false
    // when returning to it.
    windowAnimator_.setFlipRight(true);
    windowAnimator_.flip(from, serverSettingWC_);
}

void AppDelegate::flipToLoginVerifyWindow() {
    QWidget* from = loginWC_;
    replace(loginVerifyWC_, new LoginVerifyWindowController());
    windowAnimator_.setFlipRight(true);
    windowAnimator_.flip(from, loginVerifyWC_);
}

void AppDelegate::flipToForgetPWDWindow() {
    // Taken off so that a repeated request cannot replace the reset page while it is open.
    // backToLoginWindow(true) registers it again.
    NotificationCenter::defaultCenter().removeObserver(forgetObserver_);
    forgetObserver_ = 0;
    QWidget* from = loginWC_;
    replace(resetWCC_, new ResetPWWindowController());
    windowAnimator_.setFlipRight(true);
    windowAnimator_.flip(from, resetWCC_);
}

void AppDelegate::backToLoginWindow(bool fromResetPage) {
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self, fromResetPage] {
        if (!self) return;
        self->replace(self->loginWC_, new LoginWindowController());
        self->windowAnimator_.setFlipRight(false);
        if (fromResetPage) {
            // Registers only when the id is zero; a second registration would make one request
            // open the reset page twice.
            if (!self->forgetObserver_)
                self->forgetObserver_ = NotificationCenter::defaultCenter().addObserver(
                    zt::client::kWantForgetPWDWindow, self, [s = self.data()](const Notification&) { s->flipToForgetPWDWindow(); });
            self->windowAnimator_.flip(self->resetWCC_, self->loginWC_);
            return;
        }
        // With an automatic CAS redirect there is no flip: the settings window is hidden and the
        // sign-in window shown directly. Automatic sign-in is refused here.
        if (ZTNetworking::sharedNetworking().autoCasRedirect()) {
            if (self->serverSettingWC_) self->serverSettingWC_->hide();
            self->loginWC_->showLoginWindowAutoLoginIfNeeded(false);
            return;
        }
        self->windowAnimator_.flip(self->serverSettingWC_, self->loginWC_);
    });
}

void AppDelegate::verifyWCBackToLoginWindow() {
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self] {
        if (!self) return;
        self->replace(self->loginWC_, new LoginWindowController());
        self->windowAnimator_.setFlipRight(false);
        self->windowAnimator_.flip(self->loginVerifyWC_, self->loginWC_);
    });
}

// Decides between the user agreement and the drive. The agreement appears only if the OEM
// configuration asks for it and no acceptance is on record. If the configuration cannot be read,
// the drive opens straight away; if only the acceptance state cannot be read, the agreement is
// shown.
void AppDelegate::handleLoginStatusDidChanged() {
    // Two sign-ins in a row (several ticket requests of one page) open the drive once.
    if (serviceRunning()) return;
    if (loginWC_) loginWC_->hide();
    if (loginVerifyWC_) loginVerifyWC_->hide();
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    zt::Error configError, agreeError;
    const std::optional<QVariantMap> oem = net.getOEMConfigBySection(&configError);
    if (!configError.isNull()) zt::log::line(QStringLiteral("errConfig is %1").arg(configError.toString()));
    const std::optional<QVariantMap> agreed = net.getAgreedToTermsOfUseState(&agreeError);
    if (!agreeError.isNull()) zt::log::line(QStringLiteral("errGetAgree is %1").arg(agreeError.toString()));
    const bool autoPop = oem && oem->value(QStringLiteral("autoPopUserAgreement")).toBool();
    const bool hasAgreed = agreed && agreed->value(QStringLiteral("agreedtotermsofuse")).toBool();
    if (!autoPop || hasAgreed) {
        userProtocolShowVolume();
        return;
    }
    replace(userProtocolWC_, new UserProtocolWindowController());
    userProtocolWC_->show();
    // oem has a value at this point, since autoPop could not be true without it.
    userProtocolWC_->loadUserProtocol(oem->value(QStringLiteral("agreementText")).toString());
    if (QScreen* screen = QGuiApplication::primaryScreen())
        userProtocolWC_->move(screen->availableGeometry().center() - userProtocolWC_->rect().center());
}

// Reached both when no agreement is needed and from the agreement window's notification. The menu
// methods look for their own title first, so running this twice adds no second entry.
void AppDelegate::userProtocolShowVolume() {
    if (userProtocolWC_) userProtocolWC_->hide();
    showZentroveVolume();
    addChangePasswordMenuItem();
    addFavoritesMenuItem();
}

void AppDelegate::setUpdatePrompt(std::unique_ptr<ZTUpdatePrompt> prompt) { updatePrompt_ = std::move(prompt); }

void AppDelegate::showUpdateVersionWindow(bool fromServerSetting) {
    QPointer<AppDelegate> self(this);
    // The step after the prompt, handed over as a callback so the prompt can run it later. From
    // the server settings it closes that window; if that window no longer exists, or the check
    // came from start-up, it opens the sign-in window.
    auto goOn = [self, fromServerSetting] {
        if (!self) return;
        if (fromServerSetting && self->serverSettingWC_) self->serverSettingWC_->performDisappear();
        else self->showLoginWindowAllowAutoLogin(true);
    };
    if (updatePrompt_) {
        updatePrompt_->showUpdateZTVersionWindow(fromServerSetting, fromServerSetting ? serverSettingWC_.data() : nullptr, goOn);
        return;
    }
    zt::log::line(QStringLiteral("an update is offered; no update prompt in this build"));
    goOn();
}

// ---- the drive service

QString AppDelegate::tarnholdPath() const {
    // An empty ZT_TARNHOLD counts as unset, and the program next to the application's own
    // executable is used.
    const QString overridden = qEnvironmentVariable("ZT_TARNHOLD");
    return overridden.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/Tarnhold") : overridden;
}

// A process that is still starting counts as running, which keeps a second launch from slipping
// in.
bool AppDelegate::serviceRunning() const { return serviceTask_ && serviceTask_->state() != QProcess::NotRunning; }

// With the service running this only reveals the mount in the file manager. Otherwise it launches
// the service, offers the quick start page if the server asks for it, and starts the watch.
void AppDelegate::showZentroveVolume() {
    if (serviceRunning()) {
        zt::Error e;
        if (!zt::workspace::revealInFileManager({ZTClientVolume::mountPath()}, &e))
            zt::log::line(QStringLiteral("reveal of the volume failed: %1").arg(e.toString()));
        return;
    }
    const QString path = tarnholdPath();
    if (!QFileInfo(path).isExecutable()) {
        zt::log::line(QStringLiteral("ERROR: can't find Tarnhold!"));
        return;
    }
    // The previous process object has ended by now, as serviceRunning() was false. A new one is
    // made for each launch.
    if (serviceTask_) serviceTask_->deleteLater();
    serviceTask_ = new QProcess(this);
    serviceTask_->setProcessChannelMode(QProcess::ForwardedChannels);
    // The service gets this process's id as its only argument.
    serviceTask_->start(path, {QString::number(QCoreApplication::applicationPid())});
    if (!serviceTask_->waitForStarted()) {
        zt::log::line(QStringLiteral("drive service not started: %1").arg(serviceTask_->errorString()));
        return;
    }
    zt::log::line(QStringLiteral("drive service started (pid %1)").arg(serviceTask_->processId()));
    zt::Error ignored;
    const std::optional<QVariantMap> config = ZTNetworking::sharedNetworking().getConfig(&ignored);
    const QString quickStart = zt::bundle::localizedString(QStringLiteral("QuickStartURL"));
    // A lookup that gives back the key itself, or nothing, means there is no page to open.
    if (config && config->value(QStringLiteral("needquickstart")).toBool() && quickStart != QLatin1String("QuickStartURL") &&
        !quickStart.isEmpty()) {
        const QStringList parts = ZTNetworking::clientShortVersion().split(QLatin1Char('.'));
        const QString version = parts.mid(0, 3).join(QLatin1Char('.'));
        QDesktopServices::openUrl(QUrl(quickStart + QStringLiteral("&version=") + version));
        ZTNetworking::sharedNetworking().setquickstartstatus(&ignored);
    }
    if (serviceRunning()) checkServiceRunning();
}

// Starts the poll that detects the end of the service. The timer is created once and reused for
// later launches; a call while it is active changes nothing.
void AppDelegate::checkServiceRunning() {
    if (!watch_) {
        watch_ = new QTimer(this);
        watch_->setInterval(kWatchIntervalMs);
        watch_->setTimerType(Qt::PreciseTimer);
        connect(watch_, &QTimer::timeout, this, [this] {
            if (!serviceRunning()) handleServiceDidStop();
        });
    }
    if (watch_->isActive()) return;
    watch_->start();
    // An extra check right away, so a service that dies at launch is noticed without waiting for
    // the first interval. The isActive() test keeps the stop from being handled twice.
    QTimer::singleShot(0, this, [this] {
        if (watch_->isActive() && !serviceRunning()) handleServiceDidStop();
    });
}

void AppDelegate::handleServiceDidStop() {
    // Stopped first, otherwise each further tick would find no service and log the user out again.
    if (watch_) watch_->stop();
    zt::log::line(QStringLiteral("the drive service has stopped"));
    logoutOnManager();
    removeSidebarVolume(kSidebarName);
}

// Returns the client to its signed-out state. Cookies go so that web sign-in starts afresh, and
// automatic sign-in is refused because it would undo the logout at once.
void AppDelegate::logoutOnManager() {
    QWebEngineProfile::defaultProfile()->cookieStore()->deleteAllCookies();
    showLoginWindowAllowAutoLogin(false);
    if (searchWC_) {
        searchWC_->close();
        searchWC_->deleteLater();
    }
    if (settingWC_) {
        settingWC_->close();
        settingWC_->deleteLater();
    }
    if (changePasswordController_) {
        changePasswordController_->close();
        changePasswordController_->deleteLater();
    }
    const QStringList titles{t("修改密码"), t("常用")};
    // actions() returns a copy of the list, so removing entries inside the loop does not disturb
    // it. Taking both added items out restores the positions that the index constants rely on for
    // the next sign-in.
    for (QAction* a : menu_ ? menu_->actions() : QList<QAction*>()) {
        if (titles.contains(a->text())) {
            menu_->removeAction(a);
            a->deleteLater();
        }
    }
}

void AppDelegate::removeSidebarVolume(const QString& name) {
    zt::workspace::SidebarBookmarks bookmarks;
    for (const auto& entry : bookmarks.entries()) {
        if (entry.name != name) continue;
        zt::Error e;
        if (!bookmarks.remove(entry.path, &e)) zt::log::line(QStringLiteral("sidebar entry not removed: %1").arg(e.toString()));
        // Leaves after the first match, so the loop never continues over a list that has just been
        // changed. Later entries of the same name stay.
        return;
    }
}

void AppDelegate::closeZentroveVolume() { postDistributed(zt::client::kStopZentroveTarnhold); }

int AppDelegate::showIfForceQuitZentroveTip() {
    ZTAlert alert;
    alert.setMessageText(t("您有在Zentrove中打开的文件未关闭"));
    alert.setInformativeText(t("强制退出可能导致未保存的修改失效"));
    QPushButton* force = alert.addButtonWithTitle(t("强制退出"));
    QPushButton* cancel = alert.addButtonWithTitle(t("取消退出"));
    alert.setEscapeButton(cancel);
    Q_UNUSED(force);
    zt::log::line(QStringLiteral("open files on the volume: asking"));
    // Escape is bound to the cancel button, so dismissing the alert keeps the volume and the
    // service.
    return alert.runModal() == zt::kAlertFirstButtonReturn ? kForceQuit : kForceQuit + 1;
}

// Returns true if the caller may go on. It is not a plain query: it first tries to unmount, and
// asks the user only if the volume is still mounted while the service runs.
bool AppDelegate::checkIfUserWannaUmount() {
    const QString mountPath = ZTClientVolume::mountPath();
    ZTVolumeOperations::unmountVolume(mountPath, false);
    if (ZTVolumeOperations::checkIfVolumeMounted(mountPath) && serviceRunning()) return showIfForceQuitZentroveTip() == kForceQuit;
    return true;
}

// Logout only broadcasts the stop. The windows, cookies and menu are dealt with later, when the
// watch sees that the process has ended, so they stay unchanged if the user cancels.
void AppDelegate::performLogout() {
    QTimer::singleShot(0, this, [this] {
        if (!checkIfUserWannaUmount()) {
            zt::log::line(QStringLiteral("取消注销"));
            return;
        }
        closeZentroveVolume();
    });
}

void AppDelegate::requestTerminate(bool ask) {
    if (terminating_) return;
    zt::log::line(QStringLiteral("quit requested"));
    const bool mounted = ZTVolumeOperations::checkIfVolumeMounted(ZTClientVolume::mountPath());
    if (ask && mounted && serviceRunning() && !checkIfUserWannaUmount()) {
        zt::log::line(QStringLiteral("quit cancelled"));
        return;
    }
    // Set only after the user has agreed, so a cancelled quit can be requested again. From here
    // on, further requests return at once.
    terminating_ = true;
    // The service is shut down before terminated() is emitted and the event loop is told to quit,
    // so receivers of the signal run after the wait.
    applicationWillTerminate();
    emit terminated();
    QCoreApplication::quit();
}

void AppDelegate::applicationWillTerminate() {
    zt::Defaults::suite(QStringLiteral("com.zentrove.client.AppUpdate")).setValue(QStringLiteral("ShownUpdateWindow"), false);
    // The order matters: the stop is sent and flushed before the blocking wait below, as the
    // service would otherwise be waited for without having been told to quit.
    closeZentroveVolume();
    flushSessionBus();
    removeSidebarVolume(kSidebarName);
    // The service is about to end on purpose; a watch still active could take that for a logout
    // and open a sign-in window during quit.
    if (watch_) watch_->stop();
    if (serviceRunning()) {
        zt::log::line(QStringLiteral("waiting for the drive service to quit"));
        // The drive service quits on the stop notification; a QProcess
        // destroyed with it still running would kill it mid-detach.
        if (!serviceTask_->waitForFinished(kServiceStopWaitMs)) {
            // In the worst case quitting blocks for 70 seconds: 60 for the service's own shutdown
            // and 10 more after SIGTERM.
            serviceTask_->terminate();
            serviceTask_->waitForFinished(10000);
        }
    }
}

// ---- links

void AppDelegate::registerClient() {
    struct Ignore : zt::ipc::SocketClientDelegate {
        void clientDidReceive(const QByteArray&) override {}
    };
    // Incoming data is discarded, as this connection is used for sending. Being static, the
    // delegate outlives each client built with it.
    static Ignore ignore;
    serviceClient_ = std::make_unique<zt::ipc::SocketClient>(SearchWindowsController::socketPath(), ignore);
    zt::Error e;
    if (!serviceClient_->connect(&e)) zt::log::line(QStringLiteral("Zentrove[Fuse] Could not start client error:%1").arg(e.toString()));
}

// Sends one JSON object with a single pair, such as {"AppEvent": "<link>"}. A missing or broken
// connection is opened once more first; if that fails too, the message is dropped.
void AppDelegate::sendDicDataForKey(const QString& key, const QString& text) {
    if (!serviceClient_ || !serviceClient_->isConnected()) registerClient();
    if (!serviceClient_ || !serviceClient_->isConnected()) return;
    const QByteArray message = QJsonDocument(QJsonObject{{key, text}}).toJson(QJsonDocument::Indented);
    zt::Error e;
    if (serviceClient_->send(message, &e)) zt::log::line(QStringLiteral("link handed to the drive service (%1)").arg(key));
}

// Decodes the percent escapes once, so %20 arrives as a space. With no service running, the link
// is held for five seconds and tried one more time; if the service is still not up, it is dropped.
void AppDelegate::handleURL(const QString& url) {
    const QString decoded = QUrl::fromPercentEncoding(url.toUtf8());
    zt::log::line(QStringLiteral("link received"));
    if (serviceRunning()) {
        sendDicDataForKey(QStringLiteral("AppEvent"), decoded);
        return;
    }
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(kLinkRetryMs, this, [self, decoded] {
        if (self && self->serviceRunning()) self->sendDicDataForKey(QStringLiteral("AppEvent"), decoded);
    });
}

// ---- menu

void AppDelegate::initialMenu() {
    menu_ = new QMenu();
    auto add = [this](const char* title, int tag, std::function<void()> action) {
        QAction* a = menu_->addAction(t(title));
        // The tag only tells validateMenu() whether the entry needs the service: 1 to 7 do, 0 does
        // not. It is not an identifier, and two entries share 2.
        a->setData(tag);
        connect(a, &QAction::triggered, this, std::move(action));
        return a;
    };
    add("打开Zentrove", 1, [this] { showZentroveVolume(); });
    add("传输列表", 2, [] { postDistributed(QStringLiteral("NotificationCallTransferWindow")); });
    add("文件直传", 3, [] { postDistributed(QStringLiteral("NotificationShowDirctUploadPanel")); });
    add("搜索", 5, [] { postDistributed(QStringLiteral("NotificationShowSearchWindow")); });
    add("链接搜索", 6, [this] { showSearchWindow(); });
    add("设置", 2, [this] { showPreferenceWindow(); });
    menu_->addSeparator();
    add("注销", 7, [this] { performLogout(); });
    quitAction_ = add("退出", 0, [this] { requestTerminate(); });
    connect(menu_, &QMenu::aboutToShow, this, &AppDelegate::validateMenu);
    tray_ = new QSystemTrayIcon(this);
    const QString icon = zt::bundle::pathForResource(QStringLiteral("logo"), QStringLiteral("png"));
    tray_->setIcon(QIcon(icon));
    tray_->setToolTip(QStringLiteral("Zentrove"));
    tray_->setContextMenu(menu_);
    tray_->show();
}

void AppDelegate::validateMenu() {
    const bool running = serviceRunning();
    for (QAction* a : menu_->actions()) {
        // The separator and the items added after sign-in carry no data, which reads as 0, so they
        // are left alone like 退出.
        const int tag = a->data().toInt();
        if (tag >= 1 && tag <= 7) a->setEnabled(running);
    }
}

void AppDelegate::addChangePasswordMenuItem() {
    if (!menu_) return;
    const QString title = t("修改密码");
    for (QAction* a : menu_->actions())
        if (a->text() == title) return;
    auto* a = new QAction(title, menu_);
    connect(a, &QAction::triggered, this, [this] {
        if (!changePasswordController_) changePasswordController_ = new ZTChangePasswordController();
        changePasswordController_->showWindow();
    });
    // If the index is past the end, value() gives null and insertAction() appends the item
    // instead.
    menu_->insertAction(menu_->actions().value(kPasswordMenuIndex), a);
}

void AppDelegate::addFavoritesMenuItem() {
    if (!menu_) return;
    const std::optional<QVariantMap> config = ZTNetworking::sharedNetworking().getServerConfig();
    // The item needs server version 6 or later. A missing version reads as 0 and so gives no item.
    if (!config || config->value(QStringLiteral("server_version")).toLongLong() < 6) return;
    const QString title = t("常用");
    for (QAction* a : menu_->actions())
        if (a->text() == title) return;
    auto* a = new QAction(title, menu_);
    connect(a, &QAction::triggered, this, [] { postDistributed(QStringLiteral("NotificationOpenMyFavorites")); });
    menu_->insertAction(menu_->actions().value(kFavoritesMenuIndex), a);
}

void AppDelegate::showPreferenceWindow() {
    if (!serviceRunning()) {
        showLoginWindowAllowAutoLogin(false);
        return;
    }
    if (!settingWC_) {
        SettingWindowsController::Sources sources;
        // The address of the field is passed, not the window, so the settings window and the menu
        // item work with the same password window, including one created later.
        sources.passwordController = &changePasswordController_;
        settingWC_ = new SettingWindowsController(std::move(sources));
    }
    // Selects this button on every opening, so a reused window does not come back on the page last
    // viewed.
    settingWC_->buttonClicked(settingWC_->btnGeneral);
    settingWC_->show();
    if (const QScreen* screen = settingWC_->screen()) {
        QRect frame = settingWC_->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        settingWC_->move(frame.topLeft());
    }
    // Brings forward a settings window that was already open behind others, for which show() alone
    // changes nothing.
    settingWC_->raise();
    settingWC_->activateWindow();
}

void AppDelegate::showSearchWindow() {
    if (!searchWC_) searchWC_ = new SearchWindowsController();
    searchWC_->showBox();
}
