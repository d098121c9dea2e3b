/*
 * Drives the HTTP client end to end, mostly against httplib servers that run inside the test
 * process on 127.0.0.1. A test fills in a Request, gives it to the blocking send() or to a data or
 * download task, and checks the Result, which holds a response or an error. The /echo endpoint
 * answers with what reached the server, which echoOf() parses back, while /stall parks its
 * handlers until the server object is destroyed. The CA bundle path and the network probe are set
 * through free functions and outlast a single request, so tests that change them end by resetting
 * them.
 */
#include "platform/net/Http.h"
#include "tools/docserver/TestCertificates.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QUrl>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <httplib.h>
#include <mutex>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <QDir>

using namespace zt::net;
using namespace std::chrono_literals;

namespace {

// The & and = would split a query or form body, and percent-decoding would turn %41 into A, so a
// token that is decoded or split on the way no longer compares equal.
const QByteArray kToken = "tok&en=%41!";

// A loopback server with echo, range, redirect and stall endpoints.
class LoopbackServer {
public:
    // Takes the server by pointer so that the TLS tests can pass an SSLServer and get the same
    // endpoints. The handlers and the thread capture this and use members declared after server_;
    // those are initialised by the time the body adds the routes and starts the thread.
    explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : server_(std::move(server)) {
        server_->set_tcp_nodelay(true);
        server_->set_keep_alive_timeout(1);  // stop() waits for idle keep-alive connections
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on server threads while the test thread reads the count, hence the
            // atomic. A count that stays at 0 proves that no request got through to this server.
            ++echoes_;
            QJsonObject headers;
            // insert() replaces an existing key, so a header sent twice shows up with one of its
            // values.
            for (const auto& [k, v] : req.headers) headers.insert(QString::fromStdString(k), QString::fromStdString(v));
            // bodySize counts the raw bytes, before the body is decoded as UTF-8 for the JSON
            // string. remotePort tells the client's connections apart.
            QJsonObject o{{"method", QString::fromStdString(req.method)},
                          {"body", QString::fromStdString(req.body)},
                          {"bodySize", qint64(req.body.size())},
                          {"headers", headers},
                          {"remotePort", req.remote_port}};
            res.set_content(QJsonDocument(o).toJson().toStdString(), "application/json");
        };
        server_->Get("/echo", echo);
        server_->Post("/echo", echo);
        server_->Put("/echo", echo);
        server_->Delete("/echo", echo);
        server_->Patch("/echo", echo);
        // The handler supplies the whole payload even for a range request; httplib cuts out the
        // part and answers 206.
        server_->Get("/data", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload_, "application/octet-stream");
        });
        // Without a status httplib redirects with 302. /echo takes GET as well as POST, so the
        // followed request succeeds whichever method the client goes on with.
        server_->Post("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
        // 307 to the URL in "to": the method and body go along.
        server_->Post("/to", [](const httplib::Request& req, httplib::Response& res) {
            res.set_redirect(req.get_param_value("to"), 307);
        });
        server_->Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("ftp://127.0.0.1/file");
        });
        // Counts the request before it sleeps, so waitForStalled() knows that it has reached the
        // handler. The wait gives up the mutex, which lets several requests stall side by side.
        // released_ is not reset, so a request that comes in after release() is answered at once.
        auto stall = [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(mutex_);
            ++stalled_;
            cv_.notify_all();
            cv_.wait(lock, [this] { return released_; });
            res.set_content("late", "text/plain");
        };
        server_->Get("/stall", stall);
        server_->Post("/stall", stall);
        payload_.resize(1 << 20);
        // Gives a pattern that repeats after 251 bytes: byte 0 is 0, byte 1 is 7 and byte 36 is
        // 252 % 251 = 1. Since 251 is prime, blocks of a power-of-two size do not line up with it,
        // and a shifted or swapped block is noticed.
        for (size_t i = 0; i < payload_.size(); ++i) payload_[i] = char(i * 7 % 251);
        // Binding comes before the thread starts, so the port is known and url() is usable as soon
        // as the constructor returns. A client that connects before the accept loop runs waits in
        // the listen queue.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] {
            server_->listen_after_bind();
            // Without this flag the destructor would spin for good if listening ended before
            // is_running() was ever seen as true.
            ended_ = true;
        });
    }
    ~LoopbackServer() {
        // Must come before stop() and join(): the listening thread waits for its workers, and a
        // handler still parked in /stall would keep it from ending.
        release();
        // A stop() before the accept loop runs would be ignored.
        while (!server_->is_running() && !ended_) std::this_thread::yield();
        server_->stop();
        thread_.join();
    }
    QString url(const char* path, bool https = false) const {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(https ? "https" : "http").arg(port_).arg(path);
    }
    const std::string& payload() const { return payload_; }
    int echoes() const { return echoes_; }
    void release() {
        // The flag changes under the mutex, so a handler that has just tested it and is about to
        // sleep cannot miss the wake-up.
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // Waits for the number of /stall requests since construction, not for those parked right now,
    // as stalled_ never goes down. Answers false after ten seconds.
    bool waitForStalled(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return stalled_ >= n; });
    }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::atomic<int> echoes_{0};
    int port_ = 0;
    std::string payload_;
    std::mutex mutex_;
    std::condition_variable cv_;
    int stalled_ = 0;
    bool released_ = false;
};

// A body that is not JSON gives an empty object, in which lookups read as empty strings or 0, so
// ok() should be checked first where that matters.
QJsonObject echoOf(const Result& r) { return QJsonDocument::fromJson(r.response.body).object(); }

}  // namespace

// Checks what is sent and also what must not be added. Left to itself, libcurl labels a POST body
// as a form and may ask for a 100-continue before a large one.
TEST(NetRequest, SendsExactlyWhatIsAsked) {
    LoopbackServer server;
    struct Case {
        QByteArray method;
        std::optional<QByteArray> body;
        HeaderList headers;
        QString expectContentType;  // null = the header must be absent
    };
    // At 2097152 bytes this is large enough for libcurl to send an Expect header by default, which
    // the check in the loop rules out.
    const QByteArray big(2 * 1024 * 1024, 'x');
    const Case cases[] = {
        {"POST", QByteArray("{\"a\":1}"), {}, QString()},
        {"POST", QByteArray("{}"), {{"Content-Type", "application/x-www-form-urlencoded charset=utf-8"}},
         "application/x-www-form-urlencoded charset=utf-8"},
        {"POST", std::nullopt, {}, QString()},
        {"PUT", big, {{"Content-Type", "application/octet-stream"}}, "application/octet-stream"},
        {"DELETE", std::nullopt, {{"X-One", "1"}}, QString()},
        {"PATCH", QByteArray("p"), {}, QString()},
        {"GET", std::nullopt, {{"Accept", "text/plain"}}, QString()},
    };
    for (const Case& c : cases) {
        Request r;
        r.method = c.method;
        r.url = server.url("/echo");
        r.body = c.body;
        r.headers = c.headers;
        const Result res = send(r);
        ASSERT_TRUE(res.ok()) << c.method.constData() << " " << res.error.toString().toStdString();
        EXPECT_EQ(res.response.status, 200);
        const QJsonObject echo = echoOf(res);
        const QJsonObject headers = echo["headers"].toObject();
        EXPECT_EQ(echo["method"].toString(), QString::fromLatin1(c.method));
        EXPECT_EQ(echo["bodySize"].toInteger(), c.body ? c.body->size() : 0) << c.method.constData();
        EXPECT_EQ(headers.contains("Content-Type"), !c.expectContentType.isNull()) << c.method.constData();
        if (!c.expectContentType.isNull()) {
            EXPECT_EQ(headers["Content-Type"].toString(), c.expectContentType);
        }
        EXPECT_FALSE(headers.contains("Expect")) << "no 100-continue round trip";
        for (const auto& h : c.headers) {
            ASSERT_TRUE(headers.contains(QString::fromLatin1(h.first))) << h.first.constData();
            EXPECT_EQ(headers[QString::fromLatin1(h.first)].toString(), QString::fromLatin1(h.second));
        }
    }
}

TEST(NetRequest, RangeAnswersThePart) {
    LoopbackServer server;
    Request r;
    r.url = server.url("/data");
    // The second number is a length, not an end position: the last byte is 1000 + 65536 - 1 =
    // 66535, as the content-range below confirms.
    r.range = ByteRange{1000, 65536};
    const Result res = send(r);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.response.status, 206);
    EXPECT_EQ(res.response.body.toStdString(), server.payload().substr(1000, 65536));
    EXPECT_EQ(res.response.header("content-range"), QByteArray("bytes 1000-66535/1048576"));

    // A length of -1 reads to the end, here 1048576 - 1048000 = 576 bytes.
    r.range = ByteRange{1048000, -1};
    const Result tail = send(r);
    EXPECT_EQ(tail.response.body.toStdString(), server.payload().substr(1048000));
}

TEST(NetRequest, ReusesTheConnectionOnOneThread) {
    LoopbackServer server;
    Request r;
    r.url = server.url("/echo");
    // The port the server sees belongs to one TCP connection, so equal ports mean that the second
    // request travelled over the first one's. The two must follow within the one-second keep-alive
    // time of the server.
    const int first = echoOf(send(r))["remotePort"].toInt();
    const int second = echoOf(send(r))["remotePort"].toInt();
    EXPECT_EQ(first, second);
}

TEST(NetRequest, FollowsRedirects) {
    LoopbackServer server;
    Request r;
    r.method = "POST";
    r.url = server.url("/redirect");
    const Result res = send(r);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.url, server.url("/echo"));
    EXPECT_EQ(res.response.redirectCount, 1);

    // With following off, the 302 is itself the response, not an error, and the url stays the one
    // asked for.
    r.followRedirects = false;
    const Result held = send(r);
    EXPECT_EQ(held.response.status, 302);
    EXPECT_EQ(held.response.url, r.url);
}

TEST(NetRequest, OnlyHttpAndHttps) {
    LoopbackServer server;
    Request r;
    r.url = QStringLiteral("ftp://127.0.0.1/x");
    EXPECT_EQ(send(r).error.code(), kErrorUnsupportedURL);
    r.url = QStringLiteral("file:///etc/passwd");
    EXPECT_EQ(send(r).error.code(), kErrorUnsupportedURL);
    // The first URL is plain http here, so the scheme rule has to be applied to redirect targets
    // as well.
    r.url = server.url("/to-ftp");
    EXPECT_EQ(send(r).error.code(), kErrorUnsupportedURL);
}

TEST(NetRequest, HeaderInjectionIsRefused) {
    LoopbackServer server;
    Request r;
    r.url = server.url("/echo");
    // The line break would end this header and start a second one of the caller's choosing. The
    // space and colon in the name further down break the header line in a similar way, and both
    // are reported as a bad URL.
    r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
    const Result res = send(r);
    EXPECT_EQ(res.error.code(), kErrorBadURL);
    r.headers = {{"Bad Name:", "1"}};
    EXPECT_EQ(send(r).error.code(), kErrorBadURL);
}

TEST(NetError, ConnectionFailuresKeepTheUrlOutOfTheirTexts) {
    // A port that nothing listens on: bind one, then close it.
    int port = 0;
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // The bind used port 0, which makes the kernel pick a free one; getsockname() reads back
        // which.
        ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port = ntohs(addr.sin_port);
        ::close(fd);
    }
    Request r;
    r.method = "POST";
    // The token has to go in with the last arg(), because a later one would take its %41 for a
    // place marker.
    r.url = QStringLiteral("http://127.0.0.1:%1/api/v1/dir?method=list&tokenid=%2").arg(port).arg(QString::fromLatin1(kToken));

    struct Case { bool online; qint64 code; };
    // The refused connection is curl code 7 both times. The probe's answer alone decides whether
    // it is reported as an unreachable host or as a missing network.
    for (const Case c : {Case{true, kErrorCannotConnectToHost}, Case{false, kErrorNotConnectedToInternet}}) {
        setNetworkAvailableProbe([c] { return c.online; });
        const Result res = send(r);
        EXPECT_EQ(res.error.domain(), kNetErrorDomain);
        EXPECT_EQ(res.error.code(), c.code);
        EXPECT_EQ(curlCodeOf(res.error), 7);
        // Joins the texts an error can show or log, so one search covers them for the token, its
        // parameter name and the port.
        const QString text = res.error.toString() + res.error.localizedRecoverySuggestion() +
                             QJsonDocument(QJsonObject::fromVariantMap(res.error.userInfo())).toJson();
        EXPECT_FALSE(text.contains(QString::fromLatin1(kToken)));
        EXPECT_FALSE(text.contains(QStringLiteral("tokenid")));
        EXPECT_FALSE(text.contains(QString::number(port)));
    }
    setNetworkAvailableProbe({});
}

// Two limits, one per request: the idle limit ends a transfer in which nothing arrives for a
// second, the total limit ends the whole exchange after 300 ms. Both lead to the same error code.
TEST(NetRequest, TimeoutsEndAStalledAnswer) {
    LoopbackServer server;
    Request idle;
    idle.url = server.url("/stall");
    idle.idleTimeout = 1s;
    EXPECT_EQ(send(idle).error.code(), kErrorTimedOut);

    Request total;
    total.url = server.url("/stall");
    total.totalTimeout = 300ms;
    EXPECT_EQ(send(total).error.code(), kErrorTimedOut);
}

TEST(NetTask, DataTaskReportsProgressAndCompletesOnItsThread) {
    LoopbackServer server;
    Request r;
    r.url = server.url("/data");
    // The completion callback runs off the test thread, as checked below, so what the progress
    // callback writes is guarded in case it does too.
    std::mutex m;
    qint64 lastReceived = 0, expected = 0;
    std::promise<std::thread::id> completedOn;
    auto task = startDataTask(
        r,
        [&](const Progress& p) {
            std::lock_guard lock(m);
            EXPECT_GE(p.received, lastReceived);
            lastReceived = p.received;
            expected = p.expectedToReceive;
        },
        [&](const Result& res) {
            EXPECT_TRUE(res.ok());
            completedOn.set_value(std::this_thread::get_id());
        });
    ASSERT_TRUE(task->wait(30s));
    // get() blocks until the completion callback has run, so the check holds even if wait() should
    // return before that.
    EXPECT_NE(completedOn.get_future().get(), std::this_thread::get_id());
    const Result res = task->result();
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.response.body.size(), qsizetype(server.payload().size()));
    std::lock_guard lock(m);
    EXPECT_EQ(lastReceived, qint64(server.payload().size()));
    EXPECT_EQ(expected, qint64(server.payload().size()));
}

TEST(NetTask, DownloadWritesTheFileOnlyWhenComplete) {
    LoopbackServer server;
    QTemporaryDir dir;
    const QString dest = dir.filePath("out.bin");

    Request r;
    r.url = server.url("/data");
    auto task = startDownloadTask(r, dest);
    ASSERT_TRUE(task->wait(30s));
    ASSERT_TRUE(task->result().ok());
    // The bytes went to the file, so the result does not carry them a second time.
    EXPECT_TRUE(task->result().response.body.isEmpty());
    QFile f(dest);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll().toStdString(), server.payload());
    f.close();

    // A failed download leaves the earlier file as it was.
    Request bad;
    bad.url = server.url("/stall");
    bad.totalTimeout = 200ms;
    auto failed = startDownloadTask(bad, dest);
    ASSERT_TRUE(failed->wait(30s));
    EXPECT_EQ(failed->result().error.code(), kErrorTimedOut);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.size(), qint64(server.payload().size()));
    // out.bin being the sole entry shows that neither download left a partial or temporary file
    // behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"out.bin"});

    // An unwritable destination is an error, not a crash.
    auto nowhere = startDownloadTask(r, dir.filePath("missing/folder/out.bin"));
    ASSERT_TRUE(nowhere->wait(30s));
    EXPECT_EQ(nowhere->result().error.code(), kErrorCannotWriteToFile);
}

TEST(NetTask, CancelWakesTheWaiter) {
    LoopbackServer server;
    QTemporaryDir dir;
    Request r;
    r.url = server.url("/stall");
    r.idleTimeout = 100s;  // only the cancel can end it
    auto data = startDataTask(r);
    auto download = startDownloadTask(r, dir.filePath("never.bin"));
    // Both requests must have reached their handlers first; otherwise the cancel could hit a task
    // that has not started its transfer, which is a different path.
    ASSERT_TRUE(server.waitForStalled(2));
    data->cancel();
    download->cancel();
    ASSERT_TRUE(data->wait(10s));
    ASSERT_TRUE(download->wait(10s));
    EXPECT_EQ(data->result().error.code(), kErrorCancelled);
    EXPECT_EQ(download->result().error.code(), kErrorCancelled);
    EXPECT_FALSE(QFile::exists(dir.filePath("never.bin")));
    data->cancel();  // again, after the end: harmless
}

TEST(NetTls, VerifiesThePeerAlways) {
    QTemporaryDir dir;
    const auto certs = zt::docserver::TestCertificates::create(dir.path());
    ASSERT_TRUE(certs.ok()) << certs.error.toStdString();
    // The byte arrays behind constData() are temporaries that last until the end of this
    // declaration, by which time the SSLServer has been built.
    LoopbackServer tls(std::make_unique<httplib::SSLServer>(certs.certPath.toLocal8Bit().constData(),
                                                            certs.keyPath.toLocal8Bit().constData()));
    LoopbackServer plain;
    Request r;
    r.url = tls.url("/echo", true);

    // The same URL is sent three times with just the bundle changed. A connection kept from the
    // trusted send must not serve the later ones, or they would succeed without a new check of the
    // certificate.
    setCABundlePath(certs.caPath);
    const Result trusted = send(r);
    EXPECT_TRUE(trusted.ok()) << trusted.error.toString().toStdString();
    EXPECT_EQ(trusted.response.status, 200);

    setCABundlePath(certs.otherCaPath);
    const Result refused = send(r);
    EXPECT_EQ(refused.error.code(), kErrorServerCertificateUntrusted);
    EXPECT_TRUE(isCertificateError(refused.error));

    setCABundlePath({});  // the system store does not know the test CA
    EXPECT_TRUE(isCertificateError(send(r).error));

    Request hello;  // TLS to a plain-HTTP port
    hello.url = plain.url("/echo", true);
    const Result noTls = send(hello);
    // The handshake breaks down before a certificate is received, so this must not be classed as a
    // certificate error.
    EXPECT_EQ(noTls.error.code(), kErrorSecureConnectionFailed);
    EXPECT_FALSE(isCertificateError(noTls.error));
}

TEST(NetTls, RedirectsOfAnHttpsRequestStayOnHttps) {
    QTemporaryDir dir;
    const auto certs = zt::docserver::TestCertificates::create(dir.path());
    ASSERT_TRUE(certs.ok()) << certs.error.toStdString();
    LoopbackServer tls(std::make_unique<httplib::SSLServer>(certs.certPath.toLocal8Bit().constData(),
                                                            certs.keyPath.toLocal8Bit().constData()));
    LoopbackServer plain;
    setCABundlePath(certs.caPath);
    auto via = [&](const QString& target) {
        Request r;
        r.method = "POST";
        // The target is encoded as a whole, which keeps its own ? and = inside the "to" parameter;
        // the server decodes it before redirecting.
        r.url = tls.url("/to?to=", true) + QString::fromLatin1(QUrl::toPercentEncoding(target));
        r.body = "tokenid=" + kToken;
        return send(r);
    };

    const Result down = via(plain.url("/echo?tokenid=secret"));
    EXPECT_EQ(down.error.code(), kErrorUnsupportedURL);
    // The error code alone would not show whether the body had already gone out unencrypted; a
    // count of 0 on the plain server does.
    EXPECT_EQ(plain.echoes(), 0);

    const Result up = via(tls.url("/echo", true));
    ASSERT_TRUE(up.ok()) << up.error.toString().toStdString();
    // A 307 keeps method and body, so the token must arrive byte for byte after the second hop.
    EXPECT_EQ(echoOf(up).value("body").toString().toUtf8(), "tokenid=" + kToken);
    EXPECT_EQ(tls.echoes(), 1);

    // Plain requests still follow redirects to either scheme.
    Request r;
    r.method = "POST";
    r.url = plain.url("/to?to=") + QString::fromLatin1(QUrl::toPercentEncoding(tls.url("/echo", true)));
    EXPECT_TRUE(send(r).ok());
    // One echo from the https redirect above plus one from this request.
    EXPECT_EQ(tls.echoes(), 2);
    setCABundlePath({});
}
