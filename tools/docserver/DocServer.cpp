/*
 * Runs an HTTP or HTTPS server inside the process that answers API calls, object storage requests
 * and sign-in pages from one in-memory state. start() binds the port and leaves accepting to a
 * thread, and the library then calls the handlers in Impl. API and storage requests share one
 * path: read the stall generation, log the request, apply a matching fault, else work out the real
 * answer. Sign-in pages go straight to the state. The public methods may be called meanwhile,
 * because tables, state, log and stalls each have a mutex.
 */
#include "tools/docserver/DocServer.h"
#include "tools/docserver/OutsideSignIn.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonDocument>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <httplib.h>
#include <mutex>
#include <strings.h>
#include <thread>

namespace zt::docserver {
namespace {

constexpr int kStalledStatus = 503;  // what a released stall answers

// The newline keeps the parts apart, so "ab" with "c" and "a" with "bc" give different keys. An
// empty method gives the key of the entry for the whole service.
QString key(const QString& service, const QString& method) { return service + QLatin1Char('\n') + method; }

// The HTTP status is the leading part of the code: 404027 / 1000 is 404. A result outside 400 to
// 599 becomes 500, so an error is never sent with a success status.
int statusForErrcode(qint64 errcode) {
    const qint64 s = errcode / 1000;
    return s >= 400 && s <= 599 ? int(s) : 500;
}

// Where a multipart request's own Content-Type is kept (see start()).
const char* const kHiddenContentType = "X-Docserver-Multipart-Type";

// Copies by size and not up to a zero byte, so binary bodies stay whole.
QByteArray toBytes(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }
QString toQString(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

struct HandlerEntry {
    Handler handler;
    bool needsToken = true;
};

// A fault with its running counters, which takeFault() counts down. skip is the number of matching
// requests to let through first; remaining is how often the fault still applies, and zero or less
// means it never runs out.
struct FaultEntry {
    Fault fault;
    int remaining = -1;
    int skip = 0;
};

}  // namespace

// Searches from the back, so the last of several equal headers wins. A missing header and an empty
// one both give an empty result.
QByteArray LoggedRequest::header(const QByteArray& name) const {
    for (auto it = headers.crbegin(); it != headers.crend(); ++it)
        if (it->first.compare(name, Qt::CaseInsensitive) == 0) return it->second;
    return {};
}

Fault Fault::httpStatus(int status, QByteArray body) {
    Fault f;
    f.kind = Kind::Status;
    f.status = status;
    f.body = std::move(body);
    return f;
}

// Only the code and text are set here. Unless the caller also sets a status, applyFault() derives
// it from the code.
Fault Fault::error(qint64 errcode, QString errmsg) {
    Fault f;
    f.kind = Kind::ErrorAnswer;
    f.errcode = errcode;
    f.errmsg = std::move(errmsg);
    return f;
}

Fault Fault::malformed(QByteArray body, int status) {
    Fault f;
    f.kind = Kind::MalformedBody;
    f.body = std::move(body);
    f.status = status;
    return f;
}

// Carries no duration: the request waits until releaseStalls() or stop().
Fault Fault::stall() {
    Fault f;
    f.kind = Kind::Stall;
    return f;
}

Fault Fault::drop() {
    Fault f;
    f.kind = Kind::DropConnection;
    return f;
}

Fault Fault::redirect(QString location) {
    Fault f;
    f.kind = Kind::Redirect;
    f.location = std::move(location);
    return f;
}

Reply Reply::json(const QJsonObject& object) { return Reply{200, QJsonDocument(object).toJson(QJsonDocument::Compact)}; }

Reply Reply::jsonArray(const QJsonArray& array) {
    return Reply{200, QJsonDocument(array).toJson(QJsonDocument::Compact)};
}

// Optional fields are left out when not given, not sent as null. json() fills in status 200, so
// the status from the code has to be set after it.
Reply Reply::error(qint64 errcode, const QString& errmsg, const std::optional<QString>& causemsg,
                   const std::optional<QJsonObject>& detail) {
    QJsonObject o{{QStringLiteral("errcode"), errcode}, {QStringLiteral("errmsg"), errmsg}};
    if (causemsg) o.insert(QStringLiteral("causemsg"), *causemsg);
    if (detail) o.insert(QStringLiteral("detail"), *detail);
    Reply r = json(o);
    r.status = statusForErrcode(errcode);
    return r;
}

// Everything the request handlers share. They hold a plain pointer to it, so it must outlive the
// server thread; the destructor of DocServer sees to that by calling stop() first.
struct DocServer::Impl {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    // Set by the server thread when its accept loop returns, so that stop() does not wait for a
    // loop that has already ended.
    std::atomic<bool> listenEnded{false};
    Options options;
    int port = 0;
    QString lastError;

    // Lock order: stateMutex is taken after tableMutex and never while
    // logMutex is held.
    mutable std::mutex tableMutex;  // handlers and faults
    QHash<QString, HandlerEntry> handlers;
    QHash<QString, FaultEntry> faults;

    mutable std::mutex stateMutex;
    // Neither start() nor stop() clears this, and the same goes for the handlers, faults and log,
    // so all of them survive a restart.
    DocState state;

    mutable std::mutex logMutex;
    std::condition_variable logChanged;
    QList<LoggedRequest> log;

    std::mutex stallMutex;
    std::condition_variable stallReleased;
    quint64 stallGeneration = 0;  // bumped by releaseStalls()
    bool stopping = false;

    QString baseUrl() const {
        return QStringLiteral("%1://%2:%3")
            .arg(options.https ? QStringLiteral("https") : QStringLiteral("http"), options.host)
            .arg(port);
    }

    // Adds the request to the log and returns a copy, so the handler can go on without the log
    // lock. An API call takes its method from the query; a storage request uses the HTTP verb, so
    // a fault for storage reads is set under "oss" and "GET".
    LoggedRequest record(const httplib::Request& req, const QString& service, bool api) {
        LoggedRequest l;
        l.httpMethod = toBytes(req.method);
        l.path = toQString(req.path);
        l.target = toBytes(req.target);
        l.service = service;
        if (api) {
            l.method = toQString(req.get_param_value("method"));
            // Kept apart from the token itself, because a missing parameter and an empty one both
            // read as an empty string.
            l.hasToken = req.has_param("tokenid");
            l.token = toQString(req.get_param_value("tokenid"));
        } else {
            l.method = l.httpMethod;
        }
        l.rawBody = toBytes(req.body);
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(l.rawBody, &err);
        // A body that is not JSON leaves the parsed field at its default; the bytes can still be
        // read from rawBody.
        if (err.error == QJsonParseError::NoError)
            l.body = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
        for (const auto& [name, value] : req.headers) {
            if (strcasecmp(name.c_str(), kHiddenContentType) == 0) continue;
            // Undoes the header swap made in start(): the log shows the Content-Type the client
            // sent, and the helper header does not appear.
            const bool hidden = strcasecmp(name.c_str(), "Content-Type") == 0 && req.has_header(kHiddenContentType);
            l.headers.append({toBytes(name), toBytes(hidden ? req.get_header_value(kHiddenContentType) : value)});
        }
        {
            std::lock_guard lock(logMutex);
            log.append(l);
        }
        logChanged.notify_all();
        return l;
    }

    // Looks for a fault on the exact call first, then for one on the whole service, and counts it
    // down. With after at 2 and times at 1, two requests pass, the third gets the fault, and the
    // entry is gone before the fourth.
    std::optional<Fault> takeFault(const QString& service, const QString& method) {
        std::lock_guard lock(tableMutex);
        for (const QString& k : {key(service, method), key(service, QString())}) {
            auto it = faults.find(k);
            if (it == faults.end()) continue;
            if (it->skip > 0) {
                --it->skip;
                // An exact entry that is still skipping ends the search, so the service-wide entry
                // is neither applied nor counted for this request.
                return std::nullopt;
            }
            // Copied before the erase below, which makes the iterator invalid.
            Fault f = it->fault;
            if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    quint64 currentStallGeneration() {
        std::lock_guard lock(stallMutex);
        return stallGeneration;
    }

    // Waits for a releaseStalls() made after the request arrived (generation
    // taken before the request was logged, so a release that follows the log
    // entry is never missed).
    void stallUntilReleased(quint64 generation) {
        std::unique_lock lock(stallMutex);
        // Testing stopping as well lets stop() free the waiting handlers. The condition is checked
        // again after each wake-up, so a wake-up without a release changes nothing.
        stallReleased.wait(lock, [&] { return stopping || stallGeneration != generation; });
    }

    // Applies a fault; true when it produced the answer.
    bool applyFault(const Fault& f, httplib::Response& res, quint64 stallGeneration) {
        switch (f.kind) {
        case Fault::Kind::Status:
            res.status = f.status;
            res.set_content(f.body.toStdString(), "application/json");
            return true;
        case Fault::Kind::ErrorAnswer: {
            const Reply r = Reply::error(f.errcode, f.errmsg, f.causemsg, f.detail);
            // A status set on the fault wins over the one derived from the code, so the two can be
            // made to disagree.
            res.status = f.status ? f.status : r.status;
            res.set_content(r.body.toStdString(), "application/json");
            return true;
        }
        case Fault::Kind::MalformedBody:
            res.status = f.status ? f.status : 200;
            res.set_content(f.body.toStdString(), "text/html");
            return true;
        case Fault::Kind::Stall:
            // Holds up this request's thread, but no table, state or log lock is held here, so
            // other threads can go on answering.
            stallUntilReleased(stallGeneration);
            res.status = kStalledStatus;
            return true;
        case Fault::Kind::DropConnection:
            // Promise a body, then fail to produce it: the connection closes.
            res.set_content_provider(1024, "application/json",
                                     [](size_t, size_t, httplib::DataSink&) { return false; });
            return true;
        case Fault::Kind::Redirect:
            res.set_redirect(f.location.toStdString());
            return true;
        }
        return false;
    }

    void handleApi(const httplib::Request& req, httplib::Response& res) {
        const QString service = toQString(req.matches[1]);
        const quint64 generation = currentStallGeneration();
        const LoggedRequest l = record(req, service, true);
        // Faults come before the handler and token checks, so they also work for unknown calls and
        // bad tokens, and a faulted call leaves the state as it was.
        if (std::optional<Fault> f = takeFault(service, l.method); f && applyFault(*f, res, generation)) return;

        HandlerEntry entry;
        {
            std::lock_guard lock(tableMutex);
            auto it = handlers.constFind(key(service, l.method));
            // The exact call wins; a handler registered without a method takes whatever else
            // arrives for its service.
            if (it == handlers.constEnd()) it = handlers.constFind(key(service, QString()));
            if (it == handlers.constEnd()) {
                const Reply r = Reply::error(404000, QStringLiteral("unknown call"));
                res.status = r.status;
                res.set_content(r.body.toStdString(), "application/json");
                return;
            }
            // Copied so that the handler can run after tableMutex is released, even if
            // setHandler() replaces the entry in the meantime.
            entry = *it;
        }
        Reply reply;
        {
            // Held for the whole call, so API calls run one at a time against the state. A handler
            // must therefore not call withState(), which would lock the same mutex again and hang.
            std::lock_guard lock(stateMutex);
            CallContext ctx{state, l, l.body.toObject(), nullptr, baseUrl()};
            // Looked up for each call, so a handler that needs no token may find a null user.
            ctx.user = state.userForToken(l.token);
            if (entry.needsToken && !ctx.user)
                reply = Reply::error(kInvalidTokenErrcode, QStringLiteral("invalid token"));
            else
                reply = entry.handler(ctx);
        }
        res.status = reply.status;
        res.set_content(reply.body.toStdString(), reply.contentType.toStdString());
    }

    void handleObjectGet(const httplib::Request& req, httplib::Response& res) {
        const QString objectKey = toQString(req.matches[1]);
        const quint64 generation = currentStallGeneration();
        const LoggedRequest l = record(req, QStringLiteral("oss"), false);
        if (std::optional<Fault> f = takeFault(l.service, l.method); f && applyFault(*f, res, generation)) return;
        std::optional<QByteArray> data;
        {
            std::lock_guard lock(stateMutex);
            // The answer keeps its own handle on the bytes, so replacing the object while it is
            // being sent does not change what this client gets.
            data = state.object(objectKey);
        }
        if (!data) {
            res.status = 404;
            return;
        }
        const qint64 size = data->size();
        // cpp-httplib cuts the range out of what the provider gives; an
        // unsatisfiable range is answered here.
        for (const auto& [first, last] : req.ranges) {
            // The library marks a missing side with -1: "15-" arrives as (15, -1), and the suffix
            // "-5", meaning the last five bytes, as (-1, 5).
            const bool suffix = first < 0;
            // For 20 bytes, "20-" fails because it starts past the end, "10-5" because it runs
            // backwards, and "-0" because it asks for nothing. One such range refuses the whole
            // request.
            const bool satisfiable = suffix ? (last > 0 && size > 0) : (first < size && (last < 0 || last >= first));
            if (!satisfiable) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(size));
                return;
            }
        }
        // An empty object has no bytes for a provider to give, so it is answered directly.
        // Requests with a range do not get here, as no range fits an empty object.
        if (size == 0) {
            res.set_content(std::string(), "application/octet-stream");
            return;
        }
        // cpp-httplib 0.11 takes a provider's ranges as given: an end past the
        // object (or a suffix longer than it) is cut to the object here.
        for (auto& [first, last] : const_cast<httplib::Request&>(req).ranges) {
            // For 20 bytes, the suffix "-50" becomes the last 20, while "15-114" and the open
            // "15-" both become 15 to 19.
            if (first < 0) last = std::min<ssize_t>(last, size);
            else if (last < 0 || last >= size) last = size - 1;
        }
        // Served from the stored bytes (shared, not copied): a ranged GET of
        // a large object costs only the bytes it returns.
        res.set_content_provider(size_t(size), "application/octet-stream",
                                 [bytes = *data](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= size_t(bytes.size())) return false;
                                     // The library may ask in several pieces, so each piece is cut
                                     // to what is left after its offset.
                                     length = std::min(length, size_t(bytes.size()) - offset);
                                     return sink.write(bytes.constData() + offset, length);
                                 });
    }

    void handleObjectPut(const httplib::Request& req, httplib::Response& res) {
        const QString objectKey = toQString(req.matches[1]);
        const quint64 generation = currentStallGeneration();
        const LoggedRequest l = record(req, QStringLiteral("oss"), false);
        if (std::optional<Fault> f = takeFault(l.service, l.method); f && applyFault(*f, res, generation)) return;
        bool ok = true;
        // The quotes are part of the tag, both in the header and in the stored part, so a
        // completion request must list the tag with them.
        const QByteArray etag = "\"" + QCryptographicHash::hash(l.rawBody, QCryptographicHash::Md5).toHex() + "\"";
        {
            std::lock_guard lock(stateMutex);
            // With an uploadId the body is a part and the key in the path is not used, because the
            // id alone names the upload.
            if (req.has_param("uploadId")) {
                bool isNumber = false;
                const int part = toQString(req.get_param_value("partNumber")).toInt(&isNumber);
                // A part number that does not parse stops here, before anything is stored, and
                // gives 404 just as a refused putPart() does.
                ok = isNumber && state.putPart(toQString(req.get_param_value("uploadId")), part, l.rawBody, etag);
            } else {
                state.putObject(objectKey, l.rawBody);
            }
        }
        if (!ok) {
            res.status = 404;
            return;
        }
        res.set_header("ETag", etag.toStdString());
        res.status = 200;
    }

    // Completion of a multipart upload: POST "?uploadId=" with the XML list of
    // parts; each listed ETag must be that of the stored part.
    void handleObjectPost(const httplib::Request& req, httplib::Response& res) {
        const quint64 generation = currentStallGeneration();
        const LoggedRequest l = record(req, QStringLiteral("oss"), false);
        if (std::optional<Fault> f = takeFault(l.service, l.method); f && applyFault(*f, res, generation)) return;
        if (!req.has_param("uploadId")) {
            res.status = 400;
            return;
        }
        const QString uploadId = toQString(req.get_param_value("uploadId"));
        // Matches one exact layout, number before tag and no spaces between the elements. A list
        // written otherwise yields no parts.
        static const QRegularExpression part(
            QStringLiteral("<Part><PartNumber>(\\d+)</PartNumber><ETag>([^<]*)</ETag></Part>"));
        QList<int> numbers;
        QStringList etags;
        for (auto it = part.globalMatch(QString::fromUtf8(l.rawBody)); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            numbers.append(m.captured(1).toInt());
            etags.append(m.captured(2));
        }
        // An empty list must be spelled out. Otherwise a body the pattern cannot read would pass
        // as a list without parts.
        bool ok = !numbers.isEmpty() || l.rawBody.contains("<CompleteMultipartUpload></CompleteMultipartUpload>");
        {
            std::lock_guard lock(stateMutex);
            // Points into the state, so it is used only under the lock and before
            // completeMultipart() changes the uploads.
            const MultipartUpload* upload = state.multipart(uploadId);
            ok = ok && upload;
            // Stops at the first part that is missing or has another tag. The test of ok also
            // keeps the body from running when there is no such upload.
            for (qsizetype i = 0; ok && i < numbers.size(); ++i) {
                auto stored = upload->etags.constFind(numbers[i]);
                ok = stored != upload->etags.constEnd() && etags[i] == QString::fromLatin1(*stored);
            }
            // Called only when each listed part matched, so a mismatch leaves the upload open for
            // another try.
            ok = ok && state.completeMultipart(uploadId, numbers);
        }
        if (!ok) {
            res.status = 400;
            res.set_content("<Error><Code>InvalidPart</Code></Error>", "application/xml");
            return;
        }
        res.status = 200;
        res.set_content("<CompleteMultipartUploadResult/>", "application/xml");
    }
};

// The standard handlers go in first, so a later setHandler() for the same call replaces one.
DocServer::DocServer() : d(std::make_unique<Impl>()) { registerStandardHandlers(*this); }

DocServer::~DocServer() { stop(); }

// Stops a running server first, so it can be called again to restart with other options. On
// failure it returns false, leaves no server behind and puts the reason in lastError.
bool DocServer::start(const Options& options) {
    stop();
    d->options = options;
    if (options.https) {
        d->server = std::make_unique<httplib::SSLServer>(options.certPath.toLocal8Bit().constData(),
                                                         options.keyPath.toLocal8Bit().constData());
    } else {
        d->server = std::make_unique<httplib::Server>();
    }
    if (!d->server->is_valid()) {
        d->lastError = QStringLiteral("docserver: the certificate or key could not be loaded");
        d->server.reset();
        return false;
    }
    {
        std::lock_guard lock(d->stallMutex);
        // stop() leaves this flag set; without the reset, stalls after a restart would end at
        // once.
        d->stopping = false;
    }
    httplib::Server& s = *d->server;
    s.set_tcp_nodelay(true);  // else every small answer waits ~40 ms for a delayed ACK
    s.set_payload_max_length(512 * 1024 * 1024);
    s.set_keep_alive_max_count(100000);  // block downloads reuse one connection
    s.set_keep_alive_timeout(1);         // stop() waits this long for idle connections
    // The library parses (and refuses) multipart/form-data bodies before any
    // handler runs; the calls that take one read it raw. The request object
    // is the library's own non-const one.
    s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.is_multipart_form_data()) {
            auto& r = const_cast<httplib::Request&>(req);
            const std::string type = r.get_header_value("Content-Type");
            // The headers allow repeated names, so the old entry has to be erased or the request
            // would carry two types. The value is copied out first.
            r.headers.erase("Content-Type");
            r.headers.emplace("Content-Type", "application/octet-stream");
            r.headers.emplace(kHiddenContentType, type);
        }
        // Tells the library to go on with its normal routing.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    Impl* impl = d.get();
    // The captured group is the service name. It cannot contain a slash, so the path must end
    // after that one segment.
    const char* api = R"(/api/v1/([^/?]+))";
    auto apiHandler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handleApi(req, res); };
    // The four verbs share one handler, because the call is chosen by service and method parameter
    // and not by the verb.
    s.Post(api, apiHandler);
    s.Get(api, apiHandler);
    s.Put(api, apiHandler);
    s.Delete(api, apiHandler);
    const char* oss = R"(/oss/([A-Za-z0-9._-]+))";
    s.Get(oss, [impl](const httplib::Request& req, httplib::Response& res) { impl->handleObjectGet(req, res); });
    s.Put(oss, [impl](const httplib::Request& req, httplib::Response& res) { impl->handleObjectPut(req, res); });
    s.Post(oss, [impl](const httplib::Request& req, httplib::Response& res) { impl->handleObjectPost(req, res); });

    // These requests are neither logged nor matched against faults. The page function works on the
    // state directly, hence the lock.
    auto outside = [impl](const httplib::Request& req, httplib::Response& res) {
        OutsidePage page;
        {
            std::lock_guard lock(impl->stateMutex);
            page = outsideSignIn(QByteArray::fromStdString(req.method), QString::fromStdString(req.path),
                                 QByteArray::fromStdString(req.body), impl->state);
        }
        res.status = page.status;
        res.set_content(page.body.toStdString(), page.contentType.toStdString());
    };
    s.Get(R"(/cas/.*)", outside);
    s.Post(R"(/cas/.*)", outside);

    const std::string host = options.host.toStdString();
    // Port 0 lets the system pick a free one. A fixed port that cannot be bound is turned into -1,
    // so one test covers both ways of failing.
    d->port = options.port == 0 ? s.bind_to_any_port(host) : (s.bind_to_port(host, options.port) ? options.port : -1);
    if (d->port <= 0) {
        d->lastError = QStringLiteral("docserver: cannot listen on %1:%2").arg(options.host).arg(options.port);
        d->server.reset();
        d->port = 0;
        return false;
    }
    // The socket is listening already; the thread only accepts.
    d->listenEnded = false;
    d->thread = std::thread([impl] {
        impl->server->listen_after_bind();
        // Reached only when the loop has returned, whether through stop() or because it failed.
        impl->listenEnded = true;
    });
    return true;
}

// Does nothing without a server, so it can be called repeatedly. The order matters: stalled
// handlers are freed first, because the join would otherwise wait for them without end.
void DocServer::stop() {
    if (!d->server) return;
    {
        std::lock_guard lock(d->stallMutex);
        d->stopping = true;
    }
    d->stallReleased.notify_all();
    // cpp-httplib ignores a stop() that comes before its accept loop has
    // started; that start is a few instructions away once the thread runs.
    while (!d->server->is_running() && !d->listenEnded) std::this_thread::yield();
    d->server->stop();
    // The thread still uses the server object until its loop returns, so it is joined before the
    // object is destroyed.
    if (d->thread.joinable()) d->thread.join();
    d->server.reset();
}

// Tells whether a server object exists, from a successful start() until stop(); it does not look
// at the accept loop.
bool DocServer::isRunning() const { return d->server != nullptr; }
QString DocServer::lastError() const { return d->lastError; }
// The port actually bound, also when the options asked for 0. stop() does not reset it.
int DocServer::port() const { return d->port; }
QString DocServer::host() const { return d->options.host; }

QString DocServer::baseUrl() const { return d->baseUrl(); }

void DocServer::setHandler(const QString& service, const QString& method, Handler handler, bool needsToken) {
    std::lock_guard lock(d->tableMutex);
    d->handlers.insert(key(service, method), HandlerEntry{std::move(handler), needsToken});
}

// Runs the function under the state lock. It must not call withState() again or wait for an API
// answer, as both need that lock, and pointers into the state should not be kept after it returns.
void DocServer::withState(const std::function<void(DocState&)>& fn) {
    std::lock_guard lock(d->stateMutex);
    fn(d->state);
}

// A fault set again under the same key replaces the old one and starts its counters afresh.
void DocServer::setFault(const QString& service, const QString& method, const Fault& fault) {
    std::lock_guard lock(d->tableMutex);
    d->faults.insert(key(service, method), FaultEntry{fault, fault.times, fault.after});
}

void DocServer::clearFaults() {
    std::lock_guard lock(d->tableMutex);
    d->faults.clear();
}

// Frees the requests that are waiting now and leaves the fault in place. One that read generation
// 3 goes on when it becomes 4, while a later request reads 4 and stalls again.
void DocServer::releaseStalls() {
    {
        std::lock_guard lock(d->stallMutex);
        ++d->stallGeneration;
    }
    d->stallReleased.notify_all();
}

// Returns a copy, so the caller can walk through it while new requests are logged.
QList<LoggedRequest> DocServer::requests() const {
    std::lock_guard lock(d->logMutex);
    return d->log;
}

QList<LoggedRequest> DocServer::requests(const QString& service, const QString& method) const {
    QList<LoggedRequest> out;
    std::lock_guard lock(d->logMutex);
    for (const LoggedRequest& l : d->log)
        if (l.service == service && (method.isEmpty() || l.method == method)) out.append(l);
    return out;
}

int DocServer::requestCount(const QString& service, const QString& method) const {
    return int(requests(service, method).size());
}

void DocServer::clearLog() {
    std::lock_guard lock(d->logMutex);
    d->log.clear();
}

// Returns at once if a matching request is already in the log, so call clearLog() first to wait
// for a new one. Gives false when the time runs out without a match.
bool DocServer::waitForRequest(const QString& service, const QString& method, int timeoutMs) {
    std::unique_lock lock(d->logMutex);
    return d->logChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const LoggedRequest& l : d->log)
            if (l.service == service && (method.isEmpty() || l.method == method)) return true;
        return false;
    });
}

}  // namespace zt::docserver
