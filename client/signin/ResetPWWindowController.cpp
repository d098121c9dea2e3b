/*
 * Runs the password-reset window from the server check to the hand-back to sign-in. The
 * constructor either builds the web page or, when the server has both code channels switched off,
 * schedules an alert instead. Each successful load of the bundled page leads to the start script,
 * built from the system language, the stored server and its port. Messages come back through the
 * web channel to didReceiveScriptMessage. Page success, a dismissed alert and closing the window
 * all end in postLeave.
 */
#include "client/signin/ResetPWWindowController.h"

#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTLoginSettings.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/notify/UserNotificationCenter.h"

#include <QCloseEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

namespace {
QString t(const char* key) { return zt::bundle::localizedString(QString::fromUtf8(key)); }

// Wraps the text in a one-element array because a JSON document needs an array or object at the
// top, then cuts off the two brackets. The text a"b becomes ["a\"b"] and finally "a\"b", with
// quotes and escapes already in place for the script.
QString jsString(const QString& text) {
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The bridge the page expects, over the web channel's object "showMessage".
QString bridgeScript() {
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString source;
    if (file.open(QIODevice::ReadOnly)) source = QString::fromUtf8(file.readAll());
    // The shim is appended after the library because it constructs QWebChannel. The channel
    // connects asynchronously, so bodies posted earlier wait in pending and are forwarded in order
    // once the handler arrives.
    source += QStringLiteral(
        "\n(function(){\n"
        "  var pending = [], handler = null;\n"
        "  window.webkit = window.webkit || {};\n"
        "  window.webkit.messageHandlers = window.webkit.messageHandlers || {};\n"
        "  window.webkit.messageHandlers.showMessage = { postMessage: function(body) {\n"
        "    if (handler) handler.postMessage(body); else pending.push(body); } };\n"
        "  new QWebChannel(qt.webChannelTransport, function(channel) {\n"
        "    handler = channel.objects.showMessage;\n"
        "    pending.forEach(function(b) { handler.postMessage(b); }); pending = [];\n"
        "  });\n"
        "})();\n");
    return source;
}
}  // namespace

// A body that is not a string is passed on as empty text, which didReceiveScriptMessage ignores.
void ResetPWMessageHandler::postMessage(const QVariant& body) {
    emit received(body.typeId() == QMetaType::QString ? body.toString() : QString());
}

// Underscores are turned into hyphens first, so zh_TW matches zh-TW and gives zh-tw. The
// comparisons are case-sensitive, and whatever matches neither Chinese group, a bare "zh"
// included, falls back to en-us.
QString ResetPWWindowController::languageCode(const QString& uiLanguage) {
    QString l = uiLanguage;
    l.replace(QLatin1Char('_'), QLatin1Char('-'));
    if (l.startsWith(QLatin1String("zh-Hans")) || l == QLatin1String("zh-CN") || l == QLatin1String("zh-SG"))
        return QStringLiteral("zh-cn");
    if (l.startsWith(QLatin1String("zh-Hant")) || l == QLatin1String("zh-TW") || l == QLatin1String("zh-HK") ||
        l == QLatin1String("zh-MO"))
        return QStringLiteral("zh-tw");
    return QStringLiteral("en-us");
}

// The port goes into the script without quotes, so it is parsed and range-checked, and the parsed
// number is inserted rather than the stored text. " 8443 " yields 8443, while "0", "70000" and
// "84a" yield no script.
std::optional<QString> ResetPWWindowController::startScript(const QString& language, const QString& baseAddress,
                                                            const QString& port) {
    bool ok = false;
    const int number = port.trimmed().toInt(&ok);
    if (!ok || number < 1 || number > 65535) return std::nullopt;
    return QStringLiteral("initZT(%1,%2,%3);").arg(jsString(language), jsString(baseAddress)).arg(number);
}

ResetPWWindowController::ResetPWWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName(QStringLiteral("ResetPWWindowController"));
    resize(520, 520);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(t("重置密码"), this);
    title->setAlignment(Qt::AlignCenter);
    title->setFixedHeight(22);
    layout->addWidget(title);
    const std::optional<QVariantMap> config = ZTNetworking::sharedNetworking().getServerConfig();
    if (config && config->contains(QStringLiteral("vcode_server_status"))) {
        const QVariantMap status = config->value(QStringLiteral("vcode_server_status")).toMap();
        // A missing flag reads as false and so counts as switched off. Without a server
        // configuration or this section, the page is built.
        if (!status.value(QStringLiteral("send_vcode_by_email")).toBool() &&
            !status.value(QStringLiteral("send_vcode_by_sms")).toBool()) {
            // The constructor runs before the window can be shown, so the sheet is put off by a
            // second. Passing this as context drops the timer if the window is destroyed first.
            // webView_ stays null on this path.
            QTimer::singleShot(1000, this, &ResetPWWindowController::showAlert);
            return;
        }
    }
    makePage();
}

void ResetPWWindowController::makePage() {
    webView_ = new QWebEngineView(this);
    layout()->addWidget(webView_);
    auto* handler = new ResetPWMessageHandler(this);
    connect(handler, &ResetPWMessageHandler::received, this, &ResetPWWindowController::didReceiveScriptMessage);
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("showMessage"), handler);
    QWebEnginePage* page = webView_->page();
    // Channel and bridge script share the main world with the page's own scripts; in an isolated
    // world the page would not see window.webkit.
    page->setWebChannel(channel_, QWebEngineScript::MainWorld);
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("showMessage bridge"));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    bridge.setSourceCode(bridgeScript());
    // The script must be inserted before load(), since it is injected at document creation and has
    // to define the handler before the page's scripts use it.
    page->scripts().insert(bridge);
    connect(webView_, &QWebEngineView::loadFinished, this, [this](bool ok) {
        if (ok) didFinishNavigation();
        else zt::log::line(QStringLiteral("reset page: the page failed to load"));
    });
    const QString path = zt::bundle::pathForResource(QStringLiteral("pages/reset/index"), QStringLiteral("html"));
    if (path.isEmpty()) {
        zt::log::line(QStringLiteral("reset page: no page in the bundle"));
        return;
    }
    webView_->load(QUrl::fromLocalFile(path));
}

void ResetPWWindowController::didFinishNavigation() {
    // The bridge belongs to our page only.
    const QString path = zt::bundle::pathForResource(QStringLiteral("pages/reset/index"), QStringLiteral("html"));
    // Any other address gets no start script. The whole URL is compared, so an added query or
    // fragment also fails the match.
    if (webView_->url() != QUrl::fromLocalFile(path)) return;
    const QStringList languages = QLocale::system().uiLanguages();
    const QString language = languageCode(languages.isEmpty() ? QString() : languages.first());
    zt::Defaults::standard().synchronize();
    const QString server = zt::Defaults::standard().string(ZTLoginSettings::kServerID);
    ZTNetworking& net = ZTNetworking::sharedNetworking();
    const std::optional<QVariantMap> config = net.getServerConfig();
    // Without a stored server or the "https" entry the scheme and address cannot be settled, so
    // the page stays loaded but is not started.
    if (server.isEmpty() || !config || !config->contains(QStringLiteral("https"))) return;
    const QString base = (net.isHttpsServer() ? QStringLiteral("https://") : QStringLiteral("http://")) + server;
    const std::optional<QString> script = startScript(language, base, net.serverAuthPort());
    if (!script) {
        zt::log::line(QStringLiteral("reset page: the stored port is no port number"));
        return;
    }
    // Counts scripts handed to the page, not their success; a reload counts again.
    ++startScriptsRun_;
    webView_->page()->runJavaScript(*script);
}

void ResetPWWindowController::didReceiveScriptMessage(const QString& body) {
    if (body != QLatin1String("resetDone")) return;
    const QString path = zt::bundle::pathForResource(QStringLiteral("pages/reset/index"), QStringLiteral("html"));
    // This method is public and can be called when no page was built, hence the null check before
    // the address is compared.
    if (!webView_ || webView_->url() != QUrl::fromLocalFile(path)) return;
    zt::notify::UserNotification note;
    note.title = t("重置密码");
    note.body = t("密码重置成功，请登录");
    zt::Error ignored;
    // A failed notification does not stop the return to sign-in.
    zt::notify::UserNotificationCenter::defaultCenter().deliver(note, &ignored);
    postLeave();
}

void ResetPWWindowController::showAlert() {
    auto alert = std::make_unique<ZTAlert>();
    alert->setMessageText(t("警告"));
    alert->setInformativeText(t("管理员已关闭忘记密码重置功能"));
    // The sheet's callback may run after the window is gone, so it holds a guarded pointer instead
    // of this.
    QPointer<ResetPWWindowController> self(this);
    ZTAlert::beginSheetModalForWindow(std::move(alert), this, [self](int, ZTAlert&) {
        if (self) self->postLeave();
    });
}

// Only posts the request; the window is neither closed nor hidden here.
void ResetPWWindowController::postLeave() {
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kWantLoginWindow,
                                                         QVariantMap{{QStringLiteral("from"), QStringLiteral("resetWC")}});
}

void ResetPWWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    postLeave();
}
