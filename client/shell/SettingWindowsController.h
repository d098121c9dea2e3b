#pragma once
// The settings window: three tabs (account, about, general). The panes are
// filled once, when the window is made (user record, quota, version); a tab
// switch only swaps the visible pane and resizes the window to it. The
// general pane's check box stores the user's clear-cache choice.

#include "client/signin/ZTChangePasswordButton.h"
#include "client/signin/ZTChangePasswordController.h"

#include <QPointer>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

class QCheckBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class ZTClearCacheInformation;

class SettingWindowsController : public QWidget {
    Q_OBJECT
public:
    struct Sources {
        ZTChangePasswordButton::UserInfoSource userInfo;          // default: requestUserInfo
        std::function<std::optional<QVariantMap>()> quota;        // default: requestQuota
        ZTClearCacheInformation* clearCache = nullptr;             // default: the shared flags file
        // The password window kept by the tray app (reused and closed here);
        // null: the window keeps its own.
        QPointer<ZTChangePasswordController>* passwordController = nullptr;
    };
    SettingWindowsController();
    explicit SettingWindowsController(Sources sources, QWidget* parent = nullptr);

    void buttonClicked(QPushButton* sender);
    void changePassowrds();
    void clickClearCacheBtn();

    // The roles line: known ids by their names, others by their own "name",
    // then "普通用户", joined with ",".
    static QString roleText(const QVariantList& roleinfos);
    // The quota line and the used share (0-100) of a quota answer.
    static QString quotaText(const QVariantMap& answer, double* percent);

    QPushButton* btnAccount = nullptr;
    QPushButton* btnAbout = nullptr;
    QPushButton* btnGeneral = nullptr;
    QWidget* viewCustom = nullptr;
    QLabel* imageViewUser = nullptr;
    QLabel *txtAccountTip = nullptr, *txtNameTip = nullptr, *txtRoletypesTip = nullptr, *txtMailTip = nullptr,
           *txtRoomTip = nullptr, *txtDirectdepinfosTip = nullptr;
    QLabel *txtAccount = nullptr, *txtName = nullptr, *txtRoletypes = nullptr, *txtMail = nullptr, *txtRoom = nullptr,
           *txtDirectdepinfos = nullptr;
    QProgressBar* progressIndicator = nullptr;
    QFrame *boxSeparator = nullptr, *boxContentSeparator = nullptr;
    ZTChangePasswordButton* btnChangePassword = nullptr;
    QLabel *txtAppVersion = nullptr, *txtAppTime = nullptr, *txtCopyright = nullptr;
    QCheckBox* btnCheckClearCache = nullptr;
    QWidget* viewAccount = nullptr;
    QWidget* viewAbout = nullptr;
    QWidget* viewGeneral = nullptr;
    QWidget* underlineView = nullptr;

private:
    void initialAccountView();
    void initialProgressIndicator();
    void initialAboutView();
    void initialGeneralView();
    ZTClearCacheInformation& clearCache() const;
    QPointer<ZTChangePasswordController>& passwordController();

    Sources sources_;
    QPointer<ZTChangePasswordController> ownPasswordController_;
    QPushButton* lastButtonIdentify_ = nullptr;
};
