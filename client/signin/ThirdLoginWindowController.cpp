/*
 * Shows the outside sign-in page and turns certain request addresses into a sign-in call.
 * loadThirdWebView fetches the match address before it loads the page; the watcher then passes
 * each request to requestSeen from the event loop. A match is parsed, the user name is read from
 * the page, and ZTNetworking gets both together with authID_. finish ends the attempt: success
 * posts a notification and hides the window, failure shows an alert and closes it, which leads
 * back to the login window through closeEvent.
 */
#include "client/signin/ThirdLoginWindowController.h"

#include "client/signin/ZTClientNotifications.h"
#include "foundation/ZTNetworking.h"
#include "foundation/ui/ZTAlert.h"
#include "platform/bundle/Bundle.h"
#include "platform/log/Log.h"
#include "platform/notify/NotificationCenter.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineView>

// Hands every request address to the window; never changes a request.
class ThirdLoginRequestWatcher : public QWebEngineUrlRequestInterceptor {
public:
    // The window is also the QObject parent, so it owns the watcher and window_ needs no separate
    // release.
    explicit ThirdLoginRequestWatcher(ThirdLoginWindowController* window)
        : QWebEngineUrlRequestInterceptor(window), window_(window) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        const QUrl url = info.requestUrl();
        // Not from inside the interceptor: the sign-in may show alerts.
        QPointer<ThirdLoginWindowController> w(window_);
        // The address is captured by value because the request info belongs to the interceptor
        // call. With the window as context, Qt drops the pending call when the window is
        // destroyed.
        QTimer::singleShot(0, window_, [w, url] {
            if (w) w->requestSeen(url);
        });
    }

private:
    ThirdLoginWindowController* window_;
};

ThirdLoginWindowController::ThirdLoginWindowController(const QUrl& authURL, const QString& authID, QWidget* parent)
    : QWidget(parent, Qt::Window), authURL_(authURL), authID_(authID) {
    setObjectName(QStringLiteral("ThirdLoginWindowController"));
    resize(900, 640);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    titleView_ = new QLabel(zt::bundle::localizedString(QStringLiteral("登录")), this);
    titleView_->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleView_);
    webView_ = new QWebEngineView(this);
    layout->addWidget(webView_, 1);
    watcher_ = new ThirdLoginRequestWatcher(this);
    // Installed before any load, so the first request of the page is seen as well.
    webView_->page()->setUrlRequestInterceptor(watcher_);
    connect(webView_, &QWebEngineView::loadFinished, this, [this](bool ok) {
        // Logs the host alone, which keeps path, query and fragment out of the log.
        if (!ok) zt::log::line(QStringLiteral("ticket sign-in: a page of %1 failed to load").arg(webView_->url().host()));
    });
    connect(webView_->page(), &QWebEnginePage::renderProcessTerminated, this,
            [](QWebEnginePage::RenderProcessTerminationStatus status, int code) {
                zt::log::line(QStringLiteral("ticket sign-in: page process ended (status %1, code %2)").arg(int(status)).arg(code));
            });
}

ThirdLoginWindowController::~ThirdLoginWindowController() {
    // Detached while the window is still whole: the page and the watcher are children and are
    // deleted later, and no request should reach a half-destroyed window in between.
    if (webView_) webView_->page()->setUrlRequestInterceptor(nullptr);
}

// Missing levels in the configuration turn into empty maps. Without a "matchUrl" entry matchUrl_
// keeps its value, empty at first, and then only the ticket form can sign in.
void ThirdLoginWindowController::loadThirdWebView() {
    const std::optional<QVariantMap> config = ZTNetworking::sharedNetworking().getServerConfig();
    if (config) {
        const QVariantMap thirdConfig =
            config->value(QStringLiteral("thirdauth")).toMap().value(QStringLiteral("config")).toMap();
        if (thirdConfig.contains(QStringLiteral("matchUrl"))) matchUrl_ = thirdConfig.value(QStringLiteral("matchUrl")).toString();
    }
    webView_->load(authURL_);
}

std::optional<QString> ThirdLoginWindowController::ticketOf(const QUrl& url) {
    const QString text = url.toString(QUrl::FullyEncoded);
    const qsizetype at = text.indexOf(QLatin1String("?ticket="));
    if (at < 0 || url.hasQuery()) return std::nullopt;
    return text.mid(at + 8);
}

QVariantMap ThirdLoginWindowController::parametersAfter(const QString& address, const QString& matchUrl) {
    QVariantMap params;
    const qsizetype at = address.indexOf(matchUrl);
    if (matchUrl.isEmpty() || at < 0) return params;
    const QString rest = address.mid(at + matchUrl.size() + 1);
    if (rest.isEmpty()) return params;
    for (const QString& piece : rest.split(QLatin1Char('&'))) {
        const qsizetype eq = piece.indexOf(QLatin1Char('='));
        if (eq < 0) continue;  // a piece without "=" is skipped
        QString key = piece.left(eq), value = piece.mid(eq + 1);
        key.remove(QLatin1Char('#'));
        value.remove(QLatin1Char('#'));
        params.insert(key, value);
    }
    return params;
}

// A page without the element yields an empty name, and then still runs. It is not called once the
// window is gone, which is why the callers' callbacks can use this directly.
void ThirdLoginWindowController::withUserName(const std::function<void(const QString&)>& then) {
    QPointer<ThirdLoginWindowController> self(this);
    webView_->page()->runJavaScript(
        QStringLiteral("(function(){var e=document.getElementById('username');return e&&e.value!==undefined?String(e.value):'';})()"),
        [self, then](const QVariant& value) {
            if (self) then(value.toString());
        });
}

void ThirdLoginWindowController::requestSeen(const QUrl& url) {
    const QString text = url.toString(QUrl::FullyEncoded);
    if (text.contains(QLatin1String("?ticket="))) {
        const std::optional<QString> ticket = ticketOf(url);
        // An address with the ticket in a real query ends here and is not tried against matchUrl_.
        if (!ticket) return;
        ++signInsStarted_;
        const QString t = *ticket;
        withUserName([this, t](const QString& userName) {
            ZTNetworking::sharedNetworking().loginWithTicket(t, userName, authID_, [this](const zt::Error& e) { finish(e); });
        });
        return;
    }
    // The empty test is essential: every text contains the empty string, so without it any request
    // would start a sign-in.
    if (matchUrl_.isEmpty() || !text.contains(matchUrl_)) return;
    ++signInsStarted_;
    const QVariantMap params = parametersAfter(text, matchUrl_);
    withUserName([this, params](const QString& userName) {
        ZTNetworking::sharedNetworking().loginWithTicketDic(params, userName, authID_, [this](const zt::Error& e) { finish(e); });
    });
}

void ThirdLoginWindowController::finish(const zt::Error& error) {
    if (error.isNull()) {
        zt::notify::NotificationCenter::defaultCenter().post(zt::client::kLoginSuccess);
        // Hidden, not closed, so closeEvent does not ask for the login window after a success.
        hide();
        return;
    }
    QPointer<ThirdLoginWindowController> self(this);
    QTimer::singleShot(0, this, [self, error] {
        if (!self) return;
        self->hide();
        const QString key = QString::number(error.code());
        const QString text = zt::bundle::localizedString(key, QStringLiteral("Messages"));
        std::unique_ptr<ZTAlert> alert;
        // A lookup that returns the key itself, such as "401" for code 401, counts as having no
        // text, and the alert is built from the error instead.
        if (text == key) {
            alert = ZTAlert::alertWithError(error);
        } else {
            alert = std::make_unique<ZTAlert>();
            alert->setInformativeText(text);
            alert->addButtonWithTitle(zt::bundle::localizedString(QStringLiteral("OK"), QStringLiteral("Messages")));
        }
        alert->runModal();
        // The modal alert runs its own event loop, in which the window can be destroyed. close()
        // sends its event to a hidden window too, so closeEvent still posts.
        if (self) self->close();
    });
}

void ThirdLoginWindowController::closeEvent(QCloseEvent* event) {
    event->accept();
    zt::notify::NotificationCenter::defaultCenter().post(zt::client::kCloseThirdLoginWindowShowLoginWindow);
}

// Reacts to state changes such as maximise and restore; an ordinary resize does not arrive here.
void ThirdLoginWindowController::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange) titleView_->setFixedWidth(width());
}
