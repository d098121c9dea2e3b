#pragma once
// The password-reset page: the bundle's page "reset/index.html" in a web
// view, started with the language, the server's base address and the port
// ("initZT(<language>, <base address>, <port>);", the texts as JSON string
// literals and the port as a checked integer). The page reports through the
// handler "showMessage" (window.webkit.messageHandlers.showMessage.postMessage,
// a shim over a web channel that only this page gets); the body "resetDone"
// ends the dialogue. Leaving posts "NotificationWantLoginWindow" with
// {"from": "resetWC"}.

#include <QObject>
#include <QWidget>
#include <optional>

class QWebEngineView;
class QWebChannel;

// The object behind the page's "showMessage" handler.
class ResetPWMessageHandler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    Q_INVOKABLE void postMessage(const QVariant& body);
signals:
    void received(const QString& body);
};

class ResetPWWindowController : public QWidget {
    Q_OBJECT
public:
    explicit ResetPWWindowController(QWidget* parent = nullptr);

    // "zh-cn", "zh-tw" or "en-us" for a UI language such as "zh-Hans-CN".
    static QString languageCode(const QString& uiLanguage);
    // The start script, none when the port is no number from 1 to 65535.
    static std::optional<QString> startScript(const QString& language, const QString& baseAddress, const QString& port);

    QWebEngineView* webView() const { return webView_; }
    bool hasPage() const { return webView_ != nullptr; }
    int startScriptsRun() const { return startScriptsRun_; }
    void showAlert();
    // One message of the page.
    void didReceiveScriptMessage(const QString& body);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void makePage();
    void didFinishNavigation();
    void postLeave();

    QWebEngineView* webView_ = nullptr;
    QWebChannel* channel_ = nullptr;
    int startScriptsRun_ = 0;
    bool left_ = false;
};
