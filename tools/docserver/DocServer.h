#pragma once
// The fake document server, for tests (in-process, 127.0.0.1, ephemeral port)
// and for the demo (tools/docserver/app).
//
// Protocol: "POST /api/v1/<service>?method=<m>&tokenid=<t>" with a JSON body,
// answered with JSON; a failure is {"errcode", "errmsg"[, "causemsg",
// "detail"]} with an HTTP status of the code's first three digits. The ping is
// "/api/v1/ping" (any verb, no method). Each call is one handler in a table
// keyed by service and method (Handlers*.cpp); handlers work on the one model
// of DocState. Object storage lives under "/oss/<key>": ranged GET, PUT of a
// whole object or of a multipart part ("?uploadId=&partNumber=").
//
// Tests script faults per service and method (status, failure answer,
// malformed body, stall until released, dropped connection, redirect) and
// read the log of the requests received.

#include "tools/docserver/DocState.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace zt::docserver {

// One request as received, for tests to assert on.
struct LoggedRequest {
    QByteArray httpMethod;  // "POST", "GET", ...
    QString path;           // without the query
    QByteArray target;      // the request target as sent, query included
    QString service;        // API calls: the service ("ping" for the ping)
    QString method;         // API calls: the "method" query value
    QString token;          // API calls: the "tokenid" query value
    bool hasToken = false;  // whether "tokenid" was present at all
    QByteArray rawBody;
    QJsonValue body;        // the body parsed as JSON; undefined when it is not JSON
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray header(const QByteArray& name) const;  // case-insensitive
};

// A scripted misbehaviour of one call.
struct Fault {
    enum class Kind {
        Status,          // answer `status` with `body` (default: empty)
        ErrorAnswer,     // a failure answer with `errcode` etc., status from the code
        MalformedBody,   // `body` as given (default: not JSON), `status` (default 200)
        Stall,           // hold the request until releaseStalls() or stop()
        DropConnection,  // promise a body, then close the connection without it
        Redirect,        // 302 to `location` (a path on this server or a URL)
    };
    Kind kind = Kind::Status;
    int status = 0;
    QByteArray body;
    qint64 errcode = 0;
    QString errmsg;
    std::optional<QString> causemsg;
    std::optional<QJsonObject> detail;
    QString location;
    int times = -1;  // how many requests it hits; -1 = until cleared
    int after = 0;   // requests let through untouched before it hits

    static Fault httpStatus(int status, QByteArray body = {});
    static Fault error(qint64 errcode, QString errmsg = {});
    static Fault malformed(QByteArray body = "<html>502 Bad Gateway</html>", int status = 200);
    static Fault stall();
    static Fault drop();
    static Fault redirect(QString location);
};

// What a handler sees.
struct CallContext {
    DocState& state;
    const LoggedRequest& request;
    QJsonObject body;         // the body when it is a JSON object, else empty
    const User* user = nullptr;  // the token's user, for calls that need one
    QString baseUrl;             // "http://127.0.0.1:<port>", for URLs in answers
};

// What a handler answers.
struct Reply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";

    static Reply json(const QJsonObject& object);
    static Reply jsonArray(const QJsonArray& array);
    static Reply error(qint64 errcode, const QString& errmsg, const std::optional<QString>& causemsg = {},
                       const std::optional<QJsonObject>& detail = {});
    static Reply empty() { return Reply{200, "{}"}; }
};

using Handler = std::function<Reply(CallContext&)>;

// The error answered when a call that needs a token gets an unknown one.
constexpr qint64 kInvalidTokenErrcode = 401001;

class DocServer {
public:
    struct Options {
        bool https = false;
        QString certPath;  // PEM, for https
        QString keyPath;   // PEM, for https
        QString host = QStringLiteral("127.0.0.1");
        int port = 0;      // 0 = ephemeral
    };

    DocServer();
    ~DocServer();  // stops
    DocServer(const DocServer&) = delete;
    DocServer& operator=(const DocServer&) = delete;

    // Binds and starts serving on a thread of its own; false on failure (see
    // lastError()). The port is listening when this returns.
    bool start(const Options& options);
    bool start() { return start(Options{}); }
    void stop();
    bool isRunning() const;
    QString lastError() const;

    int port() const;
    QString host() const;
    // "http://127.0.0.1:<port>" (or https).
    QString baseUrl() const;

    // Registers (or replaces) the handler of one call. needsToken: the call
    // answers kInvalidTokenErrcode unless "tokenid" names a live token.
    void setHandler(const QString& service, const QString& method, Handler handler, bool needsToken = true);

    // Runs fn with the model locked.
    void withState(const std::function<void(DocState&)>& fn);

    // Faults, per service and method ("" method = every method of the service).
    void setFault(const QString& service, const QString& method, const Fault& fault);
    void clearFaults();
    // Lets every stalled request go on (they answer 503).
    void releaseStalls();

    // The log of requests received, oldest first.
    QList<LoggedRequest> requests() const;
    QList<LoggedRequest> requests(const QString& service, const QString& method = {}) const;
    int requestCount(const QString& service, const QString& method = {}) const;
    void clearLog();
    // Blocks until a request of service (and method) is received or the timeout passes.
    bool waitForRequest(const QString& service, const QString& method, int timeoutMs);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Registers the built-in calls on server (done by the constructor).
void registerStandardHandlers(DocServer& server);

}  // namespace zt::docserver
