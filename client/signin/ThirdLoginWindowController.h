#pragma once
// Ticket sign-in: the outside authentication server's page in a web view.
// Every request the page makes is watched (main frame and sub-resources):
// a "?ticket=" after a "#" (the address has no query) signs in with that
// ticket; an address holding the configured matchUrl signs in with the
// parameters after it. The user name is the page's element "username",
// read asynchronously (Qt's script calls answer later), so the sign-in
// starts from that answer. Neither the ticket nor its address is logged.

#include <QPointer>
#include <QUrl>
#include <QVariantMap>
#include <QWidget>
#include <functional>
#include <optional>

#include "platform/core/Error.h"

class QLabel;
class QWebEngineView;
class ThirdLoginRequestWatcher;

class ThirdLoginWindowController : public QWidget {
    Q_OBJECT
public:
    ThirdLoginWindowController(const QUrl& authURL, const QString& authID, QWidget* parent = nullptr);
    ~ThirdLoginWindowController() override;

    void loadThirdWebView();
    // One request address seen by the watcher.
    void requestSeen(const QUrl& url);

    // The parsing rules on their own. ticketOf: the ticket, or none when the
    // address carries none in its fragment.
    static std::optional<QString> ticketOf(const QUrl& url);
    // The parameters after matchUrl (without its first following character).
    static QVariantMap parametersAfter(const QString& address, const QString& matchUrl);

    QUrl authURL() const { return authURL_; }
    QString strAuthID() const { return authID_; }
    QString matchUrl() const { return matchUrl_; }
    QWebEngineView* webView() const { return webView_; }
    int signInsStarted() const { return signInsStarted_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void withUserName(const std::function<void(const QString&)>& then);
    void finish(const zt::Error& error);

    QUrl authURL_;
    QString authID_;
    QString matchUrl_;
    QWebEngineView* webView_ = nullptr;
    QLabel* titleView_ = nullptr;
    ThirdLoginRequestWatcher* watcher_ = nullptr;
    int signInsStarted_ = 0;
};
