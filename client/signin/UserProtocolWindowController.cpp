/*
 * Shows the terms and opens the way to the drive through notifications. Ticking and unticking
 * arrive as two notifications that enable or disable the open button, and the first tick also
 * reports the agreement to the server. The button itself just posts a further notification, so
 * whoever observes that one has to take this window away.
 */
#include "client/signin/UserProtocolWindowController.h"

#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTReadProcotolButton.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"
#include "platform/notify/NotificationCenter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

namespace {
QString t(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key)); }
}  // namespace

UserProtocolWindowController::UserProtocolWindowController(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("UserProtocolWindowController"));
    auto& centre = zt::notify::NotificationCenter::defaultCenter();
    centre.addObserver(zt::client::kAlreadyReadUserProcotol, this,
                       [this](const zt::notify::Notification&) { showBtnShowVolumeNormal(); });
    centre.addObserver(zt::client::kNotReadUserProcotol, this,
                       [this](const zt::notify::Notification&) { showBtnShowVolumeDisable(); });
    setWindowTitle(t("用户协议"));
    setFixedSize(520, 420);
    txtViewUserProtocol = new QPlainTextEdit(this);
    txtViewUserProtocol->setGeometry(20, 20, 480, 320);
    txtViewUserProtocol->setReadOnly(true);
    btnReadUserProtocol = new ZTReadProcotolButton(this);
    btnReadUserProtocol->setText(t("已阅读并同意用户协议"));
    btnReadUserProtocol->move(20, 360);
    btnReadUserProtocol->adjustSize();
    btnShowVolume = new QPushButton(t("打开云盘"), this);
    btnShowVolume->setEnabled(false);
    btnShowVolume->adjustSize();
    // adjustSize has to run first, because the width places the right edge at 500, level with the
    // text view (20 + 480); a width of 90 gives x = 410.
    btnShowVolume->move(500 - btnShowVolume->width(), 355);
    connect(btnShowVolume, &QPushButton::clicked, this, &UserProtocolWindowController::showVolume);
}

// Appends at the end without a line break, so a second call adds to the text instead of replacing
// it.
void UserProtocolWindowController::loadUserProtocol(const QString& text) {
    txtViewUserProtocol->moveCursor(QTextCursor::End);
    txtViewUserProtocol->insertPlainText(text);
}

void UserProtocolWindowController::showVolume() {
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kUserProtocolShowVolume);
}

void UserProtocolWindowController::showBtnShowVolumeNormal() {
    btnShowVolume->setEnabled(true);
    if (bFirstClickReadProtocol_) return;
    // Set before the server call, so later ticks only enable the button; it stays enabled even if
    // the call fails.
    bFirstClickReadProtocol_ = true;
    zt::Error error;
    ZTNetworking::sharedNetworking().agreedToTermsOfUse(&error);
    if (error.isNull()) return;
    raise();
    activateWindow();
    // Deferred so that the notification handler returns before the modal alert starts. It captures
    // only the error and does not depend on this window.
    QTimer::singleShot(0, qApp, [error] {
        auto alert = ZTAlert::alertWithError(error);
        alert->runModal();
    });
}

void UserProtocolWindowController::showBtnShowVolumeDisable() { btnShowVolume->setEnabled(false); }

void UserProtocolWindowController::closeEvent(QCloseEvent* event) {
    // Only the open button leads away (a window manager still offers Alt+F4).
    event->ignore();
}
