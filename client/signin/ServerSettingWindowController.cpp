/*
 * Lets the user enter a server address and port, and stores them once that server has answered a
 * probe. Edits run the light inputsValid rule to set the Confirm button; Confirm runs the stricter
 * checkAddress, then sends the probe, whose result reaches afterProbe through the event loop.
 * afterProbe stores the pair, runs the version check and hands over by notification or delegate.
 * Cancel and closing disregard the typed text: they ping the stored server, go to sign-in if it
 * answers and otherwise ask to quit. probing_ and necessary_ carry the state between these steps.
 */
#include "client/signin/ServerSettingWindowController.h"

#include "client/signin/InputDetectFormatter.h"
#include "client/signin/ZTCancelButton.h"
#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTConfirmButton.h"
#include "client/signin/ZTLoginSettings.h"
#include "client/signin/ZTQuitRequest.h"
#include "client/signin/ZTServerSettingTextField.h"
#include "client/signin/ZTThemeColors.h"
#include "client/signin/ZTWindowShake.h"
#include "foundation/ZTNetworking.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/net/Http.h"
#include "platform/notify/NotificationCenter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <thread>

namespace {
const QString kTable = QStringLiteral("ServerSettingWindowController");
const QString kMessages = QStringLiteral("Messages");
zt::Defaults& defaults() { return zt::Defaults::standard(); }
QString msg(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key), kMessages); }
constexpr int kPingTimeoutMs = 8000;
}  // namespace

ServerSettingWindowController::ServerSettingWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("ServerSettingWindowController"));
    setFixedSize(290, 330);
    setAutoFillBackground(true);
    QPalette pal = palette();
    // A black share of 0.0196 gives a grey just below white, about 250 of 255 in each channel.
    pal.setColor(QPalette::Window, QColor::fromCmykF(0, 0, 0, 0.0196f));
    setPalette(pal);
    auto* addressTip = new QLabel(zt::bundle::localizedString(QStringLiteral("ServerAddressTitle"), kTable), this);
    addressTip->setGeometry(30, 40, 230, 20);
    boxServerAddress = new QFrame(this);
    boxServerAddress->setObjectName(QStringLiteral("boxServerAddress"));
    boxServerAddress->setGeometry(30, 62, 230, 32);
    txtServerAddress = new ZTServerSettingTextField(1, boxServerAddress);
    txtServerAddress->setObjectName(QStringLiteral("txtServerAddress"));
    // The field sits one pixel inside its 230 by 32 box on each side, which leaves room for the
    // border that setBoxBorder draws.
    txtServerAddress->setGeometry(1, 1, 228, 30);
    auto* portTip = new QLabel(zt::bundle::localizedString(QStringLiteral("AppPortTitle"), kTable), this);
    portTip->setGeometry(30, 104, 230, 20);
    boxAuthPort = new QFrame(this);
    boxAuthPort->setObjectName(QStringLiteral("boxAuthPort"));
    boxAuthPort->setGeometry(30, 126, 230, 32);
    txtAuthPort = new ZTServerSettingTextField(2, boxAuthPort);
    txtAuthPort->setObjectName(QStringLiteral("txtAuthPort"));
    txtAuthPort->setGeometry(1, 1, 228, 30);
    new InputDetectFormatter(txtAuthPort);
    boxFilePort = new QFrame(this);
    boxFilePort->setObjectName(QStringLiteral("boxFilePort"));
    // This box gets no text field and stays hidden, but style() still sets its border, so the
    // pointer must be valid.
    boxFilePort->hide();
    txtMessage = new QLabel(this);
    txtMessage->setTextFormat(Qt::PlainText);
    txtMessage->setWordWrap(true);
    txtMessage->setGeometry(30, 166, 230, 40);
    btnConfirm = new ZTConfirmButton(this);
    btnConfirm->setGeometry(32, 220, 226, 31);
    btnCancel = new ZTCancelButton(this);
    btnCancel->setGeometry(32, 262, 226, 31);
    connect(btnConfirm, &ZTColorButton::action, this, [this] {
        if (btnConfirm->bEnabled()) performConfirm();
    });
    connect(btnCancel, &ZTImageButton::action, this, &ServerSettingWindowController::performCancel);
    for (ZTServerSettingTextField* f : {txtServerAddress, txtAuthPort}) {
        // setText fires this too, so the fill() at the end of the constructor already runs both
        // calls; txtMessage and btnConfirm must exist by then.
        connect(f, &QLineEdit::textChanged, this, [this] {
            hideMessage();
            refreshConfirmButton();
        });
        connect(f, &QLineEdit::returnPressed, this, [this] {
            // Return does not go through the button, so the input rule is tested again here.
            if (inputsValid(txtServerAddress->text(), txtAuthPort->text())) performConfirm();
        });
    }
    auto& centre = zt::notify::NotificationCenter::defaultCenter();
    // The tags "1" and "2" correspond to the numbers the two fields were constructed with; a
    // notification with another tag changes no border.
    centre.addObserver(zt::client::kServerSettingFieldActive, this, [this](const zt::notify::Notification& n) {
        const QString tag = n.userInfo.value(QStringLiteral("Active")).toString();
        if (tag == QLatin1String("1")) setBoxBorder(boxServerAddress, txtServerAddress->color_Active);
        else if (tag == QLatin1String("2")) setBoxBorder(boxAuthPort, txtAuthPort->color_Active);
    });
    centre.addObserver(zt::client::kServerSettingFieldDeactive, this, [this](const zt::notify::Notification& n) {
        const QString tag = n.userInfo.value(QStringLiteral("Deactive")).toString();
        if (tag == QLatin1String("1")) setBoxBorder(boxServerAddress, txtServerAddress->color_Deactive);
        else if (tag == QLatin1String("2")) setBoxBorder(boxAuthPort, txtAuthPort->color_Deactive);
    });
    style();
    fill();
    refreshConfirmButton();
    hideMessage();
}

ServerSettingWindowController::~ServerSettingWindowController() = default;

// The selector names the box by its object name, so a box without one would not match, and frames
// inside the box do not inherit the border. HexArgb keeps the alpha: the idle colour from style()
// becomes "#6b000000".
void ServerSettingWindowController::setBoxBorder(QFrame* box, const QColor& colour) {
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: white; border: 1px solid %2; border-radius: 3px; }")
                           .arg(box->objectName(), colour.name(QColor::HexArgb)));
}

void ServerSettingWindowController::style() {
    for (QFrame* box : {boxServerAddress, boxAuthPort, boxFilePort}) setBoxBorder(box, QColor::fromRgbF(0, 0, 0, 0.42f));
}

// A stored string is taken over even when empty. The proposed address is used just when nothing is
// stored under the key, and a stored value of another type leaves the field as it is. An empty
// port also leaves the field untouched, so text typed earlier can remain.
void ServerSettingWindowController::fill() {
    defaults().synchronize();
    const QVariant server = defaults().value(ZTLoginSettings::kServerID);
    if (server.typeId() == QMetaType::QString) {
        txtServerAddress->setText(server.toString());
    } else if (!server.isValid()) {
        const QString proposed = ZTThemeColors::oemString(QStringLiteral("IPAddress"));
        if (!proposed.isEmpty()) txtServerAddress->setText(proposed);
    }
    const QString port = defaults().string(ZTLoginSettings::kAuthPort);
    if (!port.isEmpty()) txtAuthPort->setText(port);
}

// Reads digits up to the first other character: "8080x" gives 8080, "x80" and an empty text give
// 0. Stopping once the value passes 1000000 keeps a long digit string from overflowing: "12345678"
// returns 1234567.
qint64 ServerSettingWindowController::leadingInteger(const QString& text) {
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) break;
        value = value * 10 + (c.unicode() - u'0');
        if (value > 1000000) break;
    }
    return value;
}

// Form only, cheap enough for each keystroke: 3 to 100 UTF-16 units of address and a port with a
// non-zero leading number. "0443" passes as 443, while "0" and "" fail.
bool ServerSettingWindowController::inputsValid(const QString& address, const QString& port) {
    return address.size() >= 3 && address.size() <= 100 && leadingInteger(port) != 0;
}

// One letter or mark anywhere makes the address a domain name; without any it must be a dotted
// IPv4 address. So "my_host" fails as a domain because of "_", and "10.0.0" fails as an IP because
// it has three parts. messageKey may be null and is left alone on success.
bool ServerSettingWindowController::checkAddress(const QString& address, QString* messageKey) {
    // Whole code points are tested, because a letter outside the basic plane is two surrogates in
    // a QString and neither half counts as a letter.
    const QList<uint> points = address.toUcs4();
    bool hasLetter = false;
    for (const uint cp : points) {
        if (QChar::isLetter(char32_t(cp)) || QChar::isMark(char32_t(cp))) hasLetter = true;
    }
    if (hasLetter) {
        for (const uint cp : points) {
            const char32_t c = char32_t(cp);
            if (!(QChar::isLetter(c) || QChar::isMark(c) || QChar::isNumber(c) || c == U'-' || c == U'.')) {
                if (messageKey) *messageKey = QStringLiteral("InputDomainError");
                return false;
            }
        }
        return true;
    }
    auto fail = [messageKey] {
        if (messageKey) *messageKey = QStringLiteral("InputIPError");
        return false;
    };
    // isDigit also accepts digits of other scripts, hence the extra limit to ASCII.
    for (const QChar c : address)
        if (!(c.isDigit() && c.unicode() < 128) && c != QLatin1Char('.')) return fail();
    const QStringList parts = address.split(QLatin1Char('.'));
    if (parts.size() != 4) return fail();
    for (const QString& p : parts) {
        bool ok = false;
        const int v = p.toInt(&ok);
        // Splitting keeps empty parts, so "1..2.3" does have four parts and is refused here for
        // the empty one.
        if (p.isEmpty() || !ok || v < 0 || v > 255) return fail();
    }
    return true;
}

void ServerSettingWindowController::refreshConfirmButton() {
    btnConfirm->setBEnabledWithLook(inputsValid(txtServerAddress->text(), txtAuthPort->text()));
}

void ServerSettingWindowController::showServerSettingWindowWithCode(int code) {
    show();
    raise();
    activateWindow();
    style();
    // fill() must come before the message: setText with a changed text fires textChanged, which
    // would hide a message already shown.
    fill();
    refreshConfirmButton();
    showMessageWithCode(code);
}

// An empty text leaves the previous message, its colour and messageIsError_ as they were.
void ServerSettingWindowController::showMessage(const QString& text, bool isError) {
    if (text.isEmpty()) return;
    messageIsError_ = isError;
    txtMessage->setStyleSheet(isError ? QStringLiteral("color: red;") : QStringLiteral("color: blue;"));
    txtMessage->setText(text);
    txtMessage->show();
    if (isError) ZTWindowShake::shake(this);
}

// Only the no-answer code has a message here; other codes leave the label unchanged.
void ServerSettingWindowController::showMessageWithCode(int code) {
    if (code == kServerCheckNoAnswer) showMessage(msg("ServerConfigFailed"), true);
}

void ServerSettingWindowController::hideMessage() { txtMessage->hide(); }
QString ServerSettingWindowController::messageText() const { return txtMessage->text(); }
// isVisibleTo asks about the label relative to this window, so the result is also true while the
// window itself is not on screen. After hideMessage, messageText still returns the last text.
bool ServerSettingWindowController::isMessageShown() const { return txtMessage->isVisibleTo(this); }

// Unlike showMessage, this brings the window forward, does not shake it and shows an empty text
// too.
void ServerSettingWindowController::showMessageWithErrorLocalizedDescription(const QString& text) {
    raise();
    messageIsError_ = true;
    txtMessage->setStyleSheet(QStringLiteral("color: red;"));
    txtMessage->setText(text);
    txtMessage->show();
}

void ServerSettingWindowController::DisplayServerSettingWindow(const QString& text) {
    QPointer<ServerSettingWindowController> self(this);
    // The call is queued to the application object's thread, where the widgets may be touched; the
    // window is looked up again there because it can be gone by then.
    QMetaObject::invokeMethod(qApp, [self, text] {
        if (self) self->showMessageWithErrorLocalizedDescription(text);
    }, Qt::QueuedConnection);
}

// While necessary_ is set this asks to quit, so a caller that has found a working server must
// clear the flag first, as afterProbe does.
void ServerSettingWindowController::performDisappear() {
    if (necessary_) {
        ZTQuitRequest::request();
        return;
    }
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kWantLoginWindow);
}

void ServerSettingWindowController::performConfirm() {
    if (probing_) return;
    const QString address = txtServerAddress->text();
    const QString port = txtAuthPort->text();
    QString key;
    if (!checkAddress(address, &key)) {
        showMessage(msg(key.toUtf8().constData()), true);
        return;
    }
    showMessage(msg("ServerConfigChecking"), false);
    // Set after the address check, so a refused address does not block the next Confirm;
    // afterProbe clears it whatever the code.
    probing_ = true;
    QPointer<ServerSettingWindowController> self(this);
    // The address and port are captured by value: edits made during the probe do not change what
    // gets stored, which is the pair that was probed.
    ZTNetworking::sharedNetworking().serverConfigWithServer(address, port, QString(), [self, address, port](int code) {
        QMetaObject::invokeMethod(qApp, [self, code, address, port] {
            if (self) self->afterProbe(code, address, port);
        }, Qt::QueuedConnection);
    });
}

void ServerSettingWindowController::afterProbe(int code, const QString& address, const QString& port) {
    probing_ = false;
    btnConfirm->setBackground(btnConfirm->colorNormal());
    if (code != kServerCheckAnswered) {
        showMessageWithCode(code);
        return;
    }
    // Cleared before the version check, since performDisappear below would otherwise quit instead
    // of opening sign-in.
    necessary_ = false;
    hideMessage();
    // A failed probe returns above and keeps the former server. From here on the new pair stays
    // stored, even if the version check reports an error.
    defaults().setValue(ZTLoginSettings::kServerID, address);
    defaults().setValue(ZTLoginSettings::kAuthPort, port);
    defaults().synchronize();
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    zt::Error error;
    const std::optional<QVariantMap> answer = net.requestCheckClientVersion(&error);
    // Without an answer an empty map replaces the version data of an earlier check.
    net.setDicUpdateVersion(answer.value_or(QVariantMap()));
    if (!error.isNull() && error.code() == 400002) {
        showMessage(msg("ServerConfigIllegalParameter"), true);
        return;
    }
    // Code 400003 is let through to the result test. If no answer came with it, the map is empty,
    // has no "result" and leads to performDisappear.
    if (!error.isNull() && error.code() != 400003) {
        activateWindow();
        showMessageWithErrorLocalizedDescription(error.localizedDescription());
        return;
    }
    const QVariantMap result = answer.value_or(QVariantMap());
    // A missing "result" counts like "ok". Any other value goes to the update prompt, or on to
    // sign-in when no delegate is set.
    if (!result.contains(QStringLiteral("result")) || result.value(QStringLiteral("result")).toString() == QLatin1String("ok")) {
        performDisappear();
    } else if (updateDelegate_) {
        updateDelegate_->showUpdateVersionWindow(true);
    } else {
        performDisappear();
    }
}

bool ServerSettingWindowController::pingStored(const QString& path) {
    const QString server = defaults().string(ZTLoginSettings::kServerID);
    const QString port = defaults().string(ZTLoginSettings::kAuthPort);
    const QString url = QStringLiteral("http%1://%2:%3%4")
                            .arg(ZTNetworking::sharedNetworking().isHttpsServer() ? QStringLiteral("s") : QString(), server,
                                 port, path);
    zt::net::Request request;
    request.url = url;
    request.method = "POST";
    request.connectTimeout = std::chrono::milliseconds(kPingTimeoutMs);
    request.totalTimeout = std::chrono::milliseconds(kPingTimeoutMs);
    return zt::net::send(request).ok();
}

// necessary_ plays no part here: a missing address or port quits at once, otherwise the ping
// decides.
void ServerSettingWindowController::performCancel() {
    defaults().synchronize();
    if (defaults().string(ZTLoginSettings::kServerID).isEmpty() || defaults().string(ZTLoginSettings::kAuthPort).isEmpty()) {
        ZTQuitRequest::request();
        return;
    }
    QPointer<ServerSettingWindowController> self(this);
    std::thread([self] {
        const bool answered = pingStored(QStringLiteral("/api/v1/ping"));
        // Queued to the application rather than the window, so the outcome is still acted on if
        // the window has been destroyed meanwhile.
        QMetaObject::invokeMethod(qApp, [answered] {
            if (answered) zt::notify::NotificationCenter::defaultCenter().post(zt::client::kWantLoginWindow);
            else ZTQuitRequest::request();
        }, Qt::QueuedConnection);
    }).detach();
}

// Decides as Cancel does, but pings in place, so the notification or quit request is issued before
// the handler returns.
void ServerSettingWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    if (defaults().string(ZTLoginSettings::kServerID).isEmpty() || defaults().string(ZTLoginSettings::kAuthPort).isEmpty()) {
        ZTQuitRequest::request();
        return;
    }
    if (pingStored(QStringLiteral("/v1/ping"))) zt::notify::NotificationCenter::defaultCenter().post(zt::client::kWantLoginWindow);
    else ZTQuitRequest::request();
}
