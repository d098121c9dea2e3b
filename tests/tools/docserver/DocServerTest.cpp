/*
 * Drives a DocServer over real HTTP and checks its answers, request log, scripted faults and
 * object storage. Each fixture test starts its own server on fresh state with one user, one space,
 * a folder and a 20-byte file, and sends its requests through net::send or a data task. State is
 * set up and inspected directly through withState(), without a request. The HTTPS test stands
 * apart, because it needs certificates before the server can start.
 */
#include "platform/net/Http.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace zt::docserver;
using namespace std::chrono_literals;
namespace net = zt::net;

namespace {

class DocServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start()) << server.lastError().toStdString();
        // The ids build on each other: the user owns the space, and the space id is the parent of
        // both the folder and the file.
        server.withState([this](DocState& s) {
            userId = s.addUser("alice", "pw").id;
            token = s.issueToken(userId);
            space = s.addSpace(userId, 1, "Alice");
            folder = s.addFolder(space, "Reports");
            file = s.addFile(space, "a.txt", content);
            // The storage key lets a test fetch the bytes under /oss/ without asking for a
            // download address first.
            objectKey = s.entry(file)->objectKey;
        });
    }

    // The query is joined as plain text, so the arguments must already be fit for a URL. The token
    // is a parameter so that a test can send a wrong one.
    net::Result call(const QString& service, const QString& method, const QJsonObject& body, const QString& tok) {
        net::Request r;
        r.method = "POST";
        r.url = server.baseUrl() + "/api/v1/" + service + "?method=" + method + "&tokenid=" + tok;
        r.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
        return net::send(r);
    }
    net::Result call(const QString& service, const QString& method, const QJsonObject& body = {}) {
        return call(service, method, body, token);
    }
    // A body that is not a JSON object gives an empty object, so a missing errcode then reads as 0
    // and does not fail here.
    static QJsonObject json(const net::Result& r) { return QJsonDocument::fromJson(r.response.body).object(); }

    DocServer server;
    QString userId, token, space, folder, file, objectKey;
    const QByteArray content = QByteArray("0123456789abcdefghij");
};

}  // namespace

TEST_F(DocServerTest, ListsEntriesAndFolders) {
    const auto entries = call("entrydoc2", "get", {{"doctype", 0}});
    ASSERT_TRUE(entries.ok());
    const QJsonArray infos = json(entries)["docinfos"].toArray();
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0]["docid"].toString(), space);
    EXPECT_EQ(space.size(), 38);
    EXPECT_EQ(infos[0]["doctype"].toInt(), 1);

    const QJsonObject listing = json(call("dir", "list", {{"docid", space}}));
    ASSERT_EQ(listing["dirs"].toArray().size(), 1);
    ASSERT_EQ(listing["files"].toArray().size(), 1);
    EXPECT_EQ(listing["dirs"][0]["name"].toString(), "Reports");
    // A folder is listed with size -1, a file with its byte count, here 20.
    EXPECT_EQ(listing["dirs"][0]["size"].toInteger(), -1);
    EXPECT_EQ(listing["files"][0]["size"].toInteger(), content.size());

    const QJsonObject created = json(call("dir", "create", {{"docid", folder}, {"name", "New"}, {"ondup", 1}}));
    EXPECT_TRUE(created["docid"].toString().startsWith(folder + "/"));
    // With ondup 1 a name that is already taken is refused, so the same call fails the second
    // time.
    const auto taken = call("dir", "create", {{"docid", folder}, {"name", "New"}, {"ondup", 1}});
    EXPECT_TRUE(json(taken).contains("errcode"));
    EXPECT_EQ(taken.response.status, 403);
}

TEST_F(DocServerTest, LogsWhatItReceived) {
    call("dir", "list", {{"docid", space}, {"attr", true}});
    const auto logged = server.requests("dir", "list");
    ASSERT_EQ(logged.size(), 1);
    EXPECT_EQ(logged[0].token, token);
    EXPECT_TRUE(logged[0].hasToken);
    EXPECT_EQ(logged[0].body["docid"].toString(), space);
    EXPECT_TRUE(logged[0].body["attr"].toBool());
    EXPECT_EQ(logged[0].httpMethod, "POST");
    // Without a method the count covers the whole service.
    EXPECT_EQ(server.requestCount("dir"), 1);
    server.clearLog();
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DocServerTest, RefusesUnknownTokensAndCalls) {
    const auto bad = call("dir", "list", {{"docid", space}}, "nope");
    EXPECT_EQ(json(bad)["errcode"].toInteger(), kInvalidTokenErrcode);
    EXPECT_EQ(bad.response.status, 401);
    // The token is good here, so the error comes from the failed handler lookup.
    const auto unknown = call("nosuch", "thing");
    EXPECT_TRUE(json(unknown).contains("errcode"));
    // The ping needs no token and takes any verb.
    net::Request ping;
    ping.method = "POST";
    ping.url = server.baseUrl() + "/api/v1/ping";
    EXPECT_EQ(net::send(ping).response.status, 200);
    // The ping address has no method parameter, so the request is logged under its service name
    // alone.
    EXPECT_EQ(server.requestCount("ping"), 1);
}

TEST_F(DocServerTest, ScriptedFaults) {
    struct Case {
        const char* name;
        Fault fault;
        int status;                  // expected HTTP status (0 = no answer)
        qint64 errcode;              // expected "errcode" (0 = none)
        bool jsonBody;
    };
    // The status is not given, so it comes from the code: 403031 / 1000 is 403.
    Fault lock = Fault::error(403031, "locked");
    lock.causemsg = "locked by bob (x)";
    const Case cases[] = {
        {"status", Fault::httpStatus(500, "{}"), 500, 0, true},
        {"error", Fault::error(404027, "gone"), 404, 404027, true},
        {"lock", lock, 403, 403031, true},
        {"malformed", Fault::malformed(), 200, 0, false},
        {"malformed 502", Fault::malformed("<html/>", 502), 502, 0, false},
        {"drop", Fault::drop(), 0, 0, false},
    };
    for (const Case& c : cases) {
        // Setting a fault under the same key replaces the one of the previous round, so the cases
        // need no clearing in between.
        server.setFault("dir", "list", c.fault);
        const auto r = call("dir", "list", {{"docid", space}});
        // A dropped connection ends in a transport error, so there is no status or body to
        // compare.
        if (c.status == 0) {
            EXPECT_EQ(r.error.code(), net::kErrorNetworkConnectionLost) << c.name;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r.response.status, c.status) << c.name;
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(r.response.body, &err);
        EXPECT_EQ(err.error == QJsonParseError::NoError, c.jsonBody) << c.name;
        // For an unreadable body the document is empty and errcode reads as 0, which is what the
        // table expects.
        EXPECT_EQ(doc.object()["errcode"].toInteger(), c.errcode) << c.name;
        if (c.fault.causemsg) {
            EXPECT_EQ(doc.object()["causemsg"].toString(), *c.fault.causemsg);
        }
    }
    // Other calls are not touched; a fault with a count wears off.
    EXPECT_TRUE(json(call("entrydoc2", "get")).contains("docinfos"));
    // An exact dir/list entry left from the loop would be found before the service-wide one set
    // below, so it has to go first.
    server.clearFaults();
    Fault once = Fault::error(401033, "kicked");
    once.times = 1;
    // The empty method makes the fault match every dir call. With times at 1 the first call uses
    // it up and the second gets the real listing.
    server.setFault("dir", "", once);
    EXPECT_EQ(json(call("dir", "list", {{"docid", space}}))["errcode"].toInteger(), 401033);
    EXPECT_TRUE(json(call("dir", "list", {{"docid", space}})).contains("dirs"));
}

TEST_F(DocServerTest, StallHoldsTheAnswerUntilReleased) {
    server.setFault("dir", "list", Fault::stall());
    net::Request r;
    r.method = "POST";
    r.url = server.baseUrl() + "/api/v1/dir?method=list&tokenid=" + token;
    auto task = net::startDataTask(r);
    // The release must come after the request has arrived; one sent earlier would not free it.
    ASSERT_TRUE(server.waitForRequest("dir", "list", 10000));
    EXPECT_FALSE(task->isFinished());
    server.releaseStalls();
    ASSERT_TRUE(task->wait(10s));
    // A released stall does not go on to the real handler; it answers 503.
    EXPECT_EQ(task->result().response.status, 503);
}

TEST_F(DocServerTest, ObjectStorageRanges) {
    struct Case {
        std::optional<net::ByteRange> range;
        int status;
        QByteArray body;
    };
    // A range is an offset and a length, and length -1 means up to the end. With 20 bytes, {15,
    // 100} is cut to the last 5, {19, -1} gives the last byte, and an offset of 20 is already past
    // the end and gives 416.
    const Case cases[] = {
        {std::nullopt, 200, content},
        {net::ByteRange{0, 5}, 206, "01234"},
        {net::ByteRange{15, 100}, 206, "fghij"},
        {net::ByteRange{19, -1}, 206, "j"},
        {net::ByteRange{20, 10}, 416, ""},
        {net::ByteRange{1000, -1}, 416, ""},
    };
    for (const Case& c : cases) {
        net::Request r;
        r.url = server.baseUrl() + "/oss/" + objectKey;
        r.range = c.range;
        const auto res = net::send(r);
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res.response.status, c.status) << (c.range ? c.range->offset : -1);
        if (c.status == 416) {
            // A refused range still tells the client the full size, with a star in place of the
            // positions.
            EXPECT_EQ(res.response.header("Content-Range"), "bytes */20");
        } else {
            EXPECT_EQ(res.response.body, c.body);
            if (c.status == 206) {
                // The last position is inclusive: offset 15 with 5 bytes gives 15 + 5 - 1 = 19, so
                // the header reads "bytes 15-19/20".
                const qint64 first = c.range->offset, last = first + c.body.size() - 1;
                EXPECT_EQ(res.response.header("Content-Range"), QStringLiteral("bytes %1-%2/20").arg(first).arg(last).toLatin1());
            }
        }
    }
    net::Request missing;
    missing.url = server.baseUrl() + "/oss/nosuchkey";
    EXPECT_EQ(net::send(missing).response.status, 404);
}

TEST_F(DocServerTest, DownloadAuthPointsAtStorageAndPartsJoin) {
    const QJsonObject auth = json(call("file", "osdownload", {{"docid", file}}));
    const QJsonArray req = auth["authrequest"].toArray();
    // The first element is the HTTP verb and the second the address; both are used below, so fewer
    // than two must end the test here.
    ASSERT_GE(req.size(), 2);
    net::Request get;
    get.method = req[0].toString().toLatin1();
    get.url = req[1].toString();
    EXPECT_EQ(net::send(get).response.body, content);

    QString uploadId;
    server.withState([&](DocState& s) { uploadId = s.startMultipart("newobject"); });
    // Part 2 is sent first to show that the parts are joined by number and not in order of
    // arrival.
    for (int part : {2, 1}) {
        net::Request put;
        put.method = "PUT";
        put.url = server.baseUrl() + "/oss/newobject?uploadId=" + uploadId + "&partNumber=" + QString::number(part);
        put.body = part == 1 ? QByteArray("first-") : QByteArray("second");
        const auto res = net::send(put);
        EXPECT_EQ(res.response.status, 200);
        EXPECT_FALSE(res.response.header("ETag").isEmpty());
    }
    std::optional<QByteArray> joined;
    server.withState([&](DocState& s) {
        // Completes the upload directly on the state, so the XML completion request is not part of
        // this test.
        EXPECT_TRUE(s.completeMultipart(uploadId));
        joined = s.object("newobject");
    });
    EXPECT_EQ(joined.value_or(QByteArray()), "first-second");
}

TEST(DocServerTls, ServesHttpsWithATestCA) {
    QTemporaryDir dir;
    const auto certs = TestCertificates::create(dir.path());
    ASSERT_TRUE(certs.ok());
    DocServer server;
    DocServer::Options options;
    options.https = true;
    options.certPath = certs.certPath;
    options.keyPath = certs.keyPath;
    ASSERT_TRUE(server.start(options));
    EXPECT_TRUE(server.baseUrl().startsWith("https://127.0.0.1:"));
    // The CA path is set through a free function and not on the request, so it is emptied again
    // below to keep it from reaching later tests.
    net::setCABundlePath(certs.caPath);
    net::Request ping;
    ping.method = "POST";
    ping.url = server.baseUrl() + "/api/v1/ping";
    EXPECT_EQ(net::send(ping).response.status, 200);
    net::setCABundlePath({});

    DocServer broken;
    // The certificate path is still good, so the missing key alone must make start() fail and
    // leave an error text.
    options.keyPath = dir.filePath("missing.key");
    EXPECT_FALSE(broken.start(options));
    EXPECT_FALSE(broken.lastError().isEmpty());
}
