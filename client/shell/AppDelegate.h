#pragma once
// The client app: start-up, the routing between the sign-in windows, the
// drive service's launch and watch, logout and quit, the tray menu and the
// link hand-over. One object for the life of the process, on the main thread.
//
// Quit: every request (menu, a sign-in window's close, SIGTERM, the session
// manager) goes through requestTerminate(). Replaced window controllers are
// released with deleteLater(): many replacements happen inside a callback of
// the controller being replaced.

#include "client/signin/ServerSettingWindowController.h"
#include "client/shell/WindowAnimator.h"
#include "client/shell/ZTUpdatePrompt.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <memory>

#include "client/shell/SearchWindowsController.h"
#include "client/shell/SettingWindowsController.h"
#include "client/signin/LoginVerifyWindowController.h"
#include "client/signin/LoginWindowController.h"
#include "client/signin/ResetPWWindowController.h"
#include "client/signin/UserProtocolWindowController.h"
#include "client/signin/ZTChangePasswordController.h"

class QAction;
class QMenu;
class QSystemTrayIcon;
class QTimer;
namespace zt::ipc {
class SocketClient;
}

class AppDelegate : public QObject, public showUpdateVersionWindowDelegate {
    Q_OBJECT
public:
    explicit AppDelegate(QObject* parent = nullptr);
    ~AppDelegate() override;

    // Start-up, once.
    void applicationDidFinishLaunching();

    // Routing.
    void comfirmLogin();
    void showLoginWindowAllowAutoLogin(bool autoLogin);
    void closeThirdWindowShowLoginWindow();
    void showServerSettingWindowWithCode(int code);
    void showServerSettingWindowWithErrorLocalizedDescription(const QString& text);
    void flipToServerSettingWindow();
    void flipToLoginVerifyWindow();
    void flipToForgetPWDWindow();
    void backToLoginWindow(bool fromResetPage);
    void verifyWCBackToLoginWindow();
    void handleLoginStatusDidChanged();
    void userProtocolShowVolume();
    void showUpdateVersionWindow(bool fromServerSetting) override;

    // The drive service.
    void showZentroveVolume();
    bool serviceRunning() const;
    void checkServiceRunning();
    void handleServiceDidStop();
    void closeZentroveVolume();
    void performLogout();
    bool checkIfUserWannaUmount();
    int showIfForceQuitZentroveTip();
    void removeSidebarVolume(const QString& name);

    // Quit: the one path. ask: with files open on the volume, the user chooses
    // (menu, window close); a signal's quit does not ask (nobody may be there
    // to answer), the drive service closes the open files in its own quit.
    void requestTerminate(bool ask = true);

    // Links.
    void registerClient();
    void sendDicDataForKey(const QString& key, const QString& text);
    void handleURL(const QString& url);

    // Menu.
    QMenu* menu() const { return menu_; }
    void addChangePasswordMenuItem();
    void addFavoritesMenuItem();
    void validateMenu();
    void showSearchWindow();
    void showPreferenceWindow();

    // The update prompt (installed by the updates work); null = none yet.
    void setUpdatePrompt(std::unique_ptr<ZTUpdatePrompt> prompt);

    // For tests and the tray: the windows shown now.
    LoginWindowController* loginWC() const { return loginWC_; }
    ServerSettingWindowController* serverSettingWC() const { return serverSettingWC_; }
    SearchWindowsController* searchWC() const { return searchWC_; }
    SettingWindowsController* settingWC() const { return settingWC_; }
    ZTChangePasswordController* changePasswordController() const { return changePasswordController_; }

    static inline const QString kSidebarName = QStringLiteral("Zentrove");

signals:
    void terminated();

private:
    void addObservers();
    void initialMenu();
    bool checkFuseInstalled();
    void firstRunRegistration();
    void applicationWillTerminate();
    void logoutOnManager();
    template <class T>
    void replace(QPointer<T>& field, T* controller);
    QString tarnholdPath() const;

    QPointer<LoginWindowController> loginWC_;
    QPointer<ServerSettingWindowController> serverSettingWC_;
    QPointer<LoginVerifyWindowController> loginVerifyWC_;
    QPointer<ResetPWWindowController> resetWCC_;
    QPointer<UserProtocolWindowController> userProtocolWC_;
    QPointer<SearchWindowsController> searchWC_;
    QPointer<SettingWindowsController> settingWC_;
    QPointer<ZTChangePasswordController> changePasswordController_;
    WindowAnimator windowAnimator_;
    QTimer* watch_ = nullptr;
    QProcess* serviceTask_ = nullptr;
    std::unique_ptr<zt::ipc::SocketClient> serviceClient_;
    QSystemTrayIcon* tray_ = nullptr;
    QMenu* menu_ = nullptr;
    QAction* quitAction_ = nullptr;
    std::unique_ptr<ZTUpdatePrompt> updatePrompt_;
    quint64 forgetObserver_ = 0;
    bool terminating_ = false;
};
