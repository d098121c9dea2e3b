/*
 * Runs the networking layer against a local DocServer and checks URLs, error mapping, log
 * redaction, session-ending alerts, the ping test and the server check. A Session supplies the
 * globe record that ZTNetworking reads when it is called, so a test changes the record with set()
 * and then makes the call. DocServer faults script the answers, and its request log shows what
 * really went out. The session-ending tests swap in a recording presenter and a fake drive
 * service, which are process-wide and must be put back. The server check tests reread the record
 * file to tell what was stored from what changed in memory alone.
 */
#include "foundation/NSDictionary+AuthRequest.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/log/Log.h"
#include "platform/net/Http.h"
#include "platform/security/Keychain.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <arpa/inet.h>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <gtest/gtest.h>

using namespace zt::docserver;
using zt::Error;
namespace net = zt::net;

namespace {

// A session record in a temp folder with an in-memory keychain.
struct Session {
    // globe works on a file in dir and holds a pointer to secrets, so it is declared last: members
    // are destroyed in reverse order, and both must outlive it.
    QTemporaryDir dir;
    zt::MemorySecretStore secrets;
    std::unique_ptr<ZTGlobeInformation> globe;

    Session() { globe = std::make_unique<ZTGlobeInformation>(dir.filePath("zentrove.globe"), false, &secrets); }

    // Replaces the server and the account of the record in place, so a ZTNetworking built earlier
    // on the same globe sees the new values. It calls no update() itself; tests that depend on the
    // file's content do that afterwards.
    void set(const QString& server, const QString& port, bool https, const QString& token) {
        ZTGlobeServer s;
        s.setAddress(server);
        s.setAuthPort(port);
        s.setUseHttps(https);
        globe->setServer(s);
        ZTGlobeAccount a;
        a.setName("alice");
        a.setUserID("u-1");
        a.setTokenID(token);
        globe->setAccount(a);
    }
    // The record as the file holds it now.
    std::unique_ptr<ZTGlobeInformation> reread() {
        // A second, read-only instance on the same path. It shares the secret store, because the
        // token is kept there and would not be found with a fresh one.
        return std::make_unique<ZTGlobeInformation>(dir.filePath("zentrove.globe"), true, &secrets);
    }
};

// Stands in for the real service so that ending a session becomes a counter a test can read. The
// members are atomic, so they can be read and changed from different threads.
class FakeDriveService : public ZTDriveServiceControl {
public:
    std::atomic<bool> running{true};
    std::atomic<int> terminations{0};
    bool isDriveServiceRunning() override { return running; }
    void terminateDriveService() override {
        // Checked here because the tests see just the count afterwards; a call from a worker
        // thread would otherwise pass unnoticed.
        EXPECT_TRUE(zt::dispatch::isMainThread());
        ++terminations;
    }
};

class NetworkingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The server must be running before its port is read for the session record below. ASSERT
        // stops the set-up here, so no test body runs against a dead port.
        ASSERT_TRUE(server.start());
        // The user, token and space are made inside the server's own state, so requests with this
        // token and docid get genuine answers when no fault is set.
        server.withState([this](DocState& s) {
            const QString user = s.addUser("alice", "pw").id;
            token = s.issueToken(user);
            space = s.addSpace(user, 1, "Alice");
        });
        session.set("127.0.0.1", QString::number(server.port()), false, token);
    }

    QByteArray body(const QVariantMap& m) { return ZTNetworking::bodyData(m, ZTNetworking::BodyForm::Compact); }

    // Order matters: networking is built from *session.globe, so session has to be constructed
    // before it and destroyed after it.
    DocServer server;
    Session session;
    ZTNetworking networking{*session.globe};
    QString token, space;
};

// Text that is not a JSON object gives an empty object here, not a failure.
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }

}  // namespace

// One ZTNetworking serves all cases while the record changes under it, which shows that URLs are
// built from the current record on each call. Tokens go in as they are: "a&b=c%20 d" keeps its
// ampersand, percent sign and space, and an empty token still leaves "tokenid=" at the end.
TEST(NetworkingURL, BuildsFromTheSessionRecordUnescaped) {
    Session session;
    ZTNetworking n(*session.globe);
    struct Case { bool https; const char* token; const char* url; };
    const Case cases[] = {
        {false, "abc", "http://srv.example:9998/api/v1/dir?method=list&tokenid=abc"},
        {true, "abc", "https://srv.example:9998/api/v1/dir?method=list&tokenid=abc"},
        {false, "a&b=c%20 d", "http://srv.example:9998/api/v1/dir?method=list&tokenid=a&b=c%20 d"},
        {false, "", "http://srv.example:9998/api/v1/dir?method=list&tokenid="},
    };
    for (const Case& c : cases) {
        session.set("srv.example", "9998", c.https, c.token);
        EXPECT_EQ(n.spliceURL("dir", "list"), QString::fromUtf8(c.url));
    }
    session.set("srv.example", "9998", false, "t");
    EXPECT_EQ(n.spliceURLWithoutToken("auth1", "getnew"), "http://srv.example:9998/api/v1/auth1?method=getnew");
    EXPECT_EQ(n.spliceURLWithoutMethod("ping"), "http://srv.example:9998/api/v1/ping");
    // The port argument replaces the stored 9998 for this URL, while scheme and address still come
    // from the record. The next call replaces the address as well.
    EXPECT_EQ(n.spliceURLWithPort("443", "file"), "http://srv.example:443/api/v1/file");
    EXPECT_EQ(n.spliceURLWithServer("other", "1", "x"), "http://other:1/api/v1/x");
    EXPECT_EQ(n.authPort(), "9998");
    EXPECT_EQ(n.userID(), "u-1");
    EXPECT_FALSE(n.validateInstance());
}

// Checks which parts of a failure answer reach the Error. The code may be a number or numeric
// text: "404027" gives 404027. A lock user is taken from causemsg for 403031, 403175 and 403176,
// but not for 403032.
TEST(NetworkingAnswers, FailureAnswersBecomeErrors) {
    struct Case {
        const char* answer;
        // The two forms cut the lock user differently. From "locked by alice (x)" the object form
        // gives "alice " with its trailing space and accepts either kind of bracket. The array
        // form finds nothing there, since it needs the full-width bracket, but it trims the name
        // on both sides, ideographic and no-break spaces included.
        bool arrayForm;
        qint64 code;
        bool modify;
        // An empty optional means the key must be absent from the error, which is not the same as
        // an empty text.
        std::optional<QString> description;
        std::optional<QString> lockTime;
        std::optional<QString> lockUser;
    };
    const Case cases[] = {
        {R"j({"errcode":401013,"errmsg":"change it"})j", false, 401013, true, "change it", {}, {}},
        {R"j({"errcode":401012,"errmsg":"m"})j", false, 401012, true, "m", {}, {}},
        {R"j({"errcode":401014,"errmsg":"m"})j", false, 401014, false, "m", {}, {}},
        {R"j({"errcode":401020,"errmsg":"m","detail":{"remainlockTime":300}})j", false, 401020, false, "m", "300", {}},
        {R"j({"errcode":401020,"errmsg":"m"})j", false, 401020, false, "m", {}, {}},
        {R"j({"errcode":401020,"detail":"not an object"})j", false, 401020, false, {}, {}, {}},
        {R"j({"errcode":404027})j", false, 404027, false, {}, {}, {}},
        {R"j({"errcode":"404027","errmsg":"text code"})j", false, 404027, false, "text code", {}, {}},
        {R"j({"errcode":403031,"errmsg":"m","causemsg":"locked by alice (x)"})j", false, 403031, false, "m", {}, "alice "},
        {"{\"errcode\":403176,\"causemsg\":\"locked by bob\\uff08x\\uff09\"}", false, 403176, false, {}, {}, "bob"},
        {R"j({"errcode":403175,"causemsg":"locked by\nbob\n(x)"})j", false, 403175, false, {}, {}, "bob\n"},
        {R"j({"errcode":403031,"causemsg":"nobody holds it"})j", false, 403031, false, {}, {}, {}},
        {R"j({"errcode":403032,"causemsg":"locked by alice (x)"})j", false, 403032, false, {}, {}, {}},
        {"{\"errcode\":403031,\"causemsg\":\"locked by  carol \\u3000\\u00a0\\uff08x\\uff09\"}", true, 403031, false, {}, {}, "carol"},
        {R"j({"errcode":403031,"causemsg":"locked by alice (x)"})j", true, 403031, false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        const Error e = ZTNetworking::errorForFailureAnswer(obj(c.answer), c.arrayForm);
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(e.domain(), ServerErrorDomain);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(needModifyPassword(e), c.modify);
        // The key itself is tested first, because localizedDescription() might return a text even
        // when the answer had no errmsg.
        EXPECT_EQ(e.userInfo().contains(zt::kLocalizedDescriptionKey), c.description.has_value());
        if (c.description) {
            EXPECT_EQ(e.localizedDescription(), *c.description);
        }
        // remainlockTime is the number 300 in the answer and comes back as the text "300". A
        // missing detail, or one that is not an object, gives no lock time.
        EXPECT_EQ(lockTime(e), c.lockTime);
        EXPECT_EQ(e.userInfo().contains(kLockUserKey), c.lockUser.has_value());
        if (c.lockUser) {
            EXPECT_EQ(e.userInfo().value(kLockUserKey).toString(), *c.lockUser);
        }
    }
}

// The HTTP status plays no part here. A 500 with an HTML page gives no error, while a 200 whose
// object has errcode 403002 does. An errcode inside an array is not seen by this call.
TEST_F(NetworkingTest, ObjectTransportMapsByBodyNotStatus) {
    struct Case { const char* name; std::optional<Fault> fault; qint64 code; };
    const Case cases[] = {
        {"ok", std::nullopt, 0},
        {"500 with errcode", Fault::httpStatus(500, R"j({"errcode":404027,"errmsg":"gone"})j"), 404027},
        {"500 not JSON", Fault::malformed("<html>oops</html>", 500), 0},
        {"200 with errcode", Fault::httpStatus(200, R"j({"errcode":403002})j"), 403002},
        {"array", Fault::httpStatus(200, R"j([{"errcode":403002}])j"), 0},
    };
    for (const Case& c : cases) {
        server.clearFaults();
        // Without a fault the server answers from its real state, which is the success case.
        if (c.fault) server.setFault("dir", "list", *c.fault);
        Error e = Error::posix(5);  // must be overwritten on every path
        const auto answer = networking.postWithURL(networking.spliceURL("dir", "list"), body({{"docid", space}}), &e);
        // An answer is returned even when it reports a failure, so callers have to look at the
        // error and not just at the presence of an answer.
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(e.code(), c.code) << c.name;
        EXPECT_EQ(e.isNull(), c.code == 0) << c.name;
    }
    // clearFaults() leaves the request log alone, so entry 0 is still the request of the first
    // case.
    const auto logged = server.requests("dir", "list");
    ASSERT_FALSE(logged.isEmpty());
    EXPECT_EQ(logged[0].header("Content-Type"), "application/x-www-form-urlencoded charset=utf-8");
    EXPECT_EQ(logged[0].body["docid"].toString(), space);
}

// The array call reads errcode from element 0, or from the answer itself when that is an object.
// An empty array or a first element that is not an object counts as success.
TEST_F(NetworkingTest, ArrayTransportLooksAtElementZero) {
    struct Case { const char* name; QByteArray answer; qint64 code; };
    const Case cases[] = {
        {"element 0 failure", R"j([{"errcode":404006,"errmsg":"x"}])j", 404006},
        {"empty array", "[]", 0},
        {"element 0 a number", "[5, {\"errcode\":1}]", 0},
        {"object failure", R"j({"errcode":401001})j", 401001},
        {"revisions", {}, 0},
    };
    QString file;
    server.withState([&](DocState& s) { file = s.addFile(space, "a.txt", "x"); });
    for (const Case& c : cases) {
        server.clearFaults();
        // A null QByteArray means no fault, so the last case gets the server's own revision list.
        // "[]" is not null and is sent as an answer.
        if (!c.answer.isNull()) server.setFault("file", "revisions", Fault::httpStatus(200, c.answer));
        Error e;
        const auto answer = networking.postWithURL1(networking.spliceURL("file", "revisions"), body({{"docid", file}}), &e);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(e.code(), c.code) << c.name;
    }
    // Unlike the object call, this one sends no Content-Type. The last request belongs to the case
    // without a fault.
    EXPECT_TRUE(server.requests("file", "revisions").last().header("Content-Type").isEmpty());
}

// With the server stopped there is no body to map, so the result is empty and the error comes from
// the network domain. The failed URL contained the token, hence the check on the error text.
TEST_F(NetworkingTest, NoAnswerGivesTheTransportError) {
    server.stop();
    Error e;
    EXPECT_FALSE(networking.postWithURL(networking.spliceURL("dir", "list"), std::nullopt, &e));
    EXPECT_EQ(e.domain(), net::kNetErrorDomain);
    EXPECT_FALSE(e.toString().contains(token));
}

TEST_F(NetworkingTest, TheTokenNeverReachesTheLog) {
    // The token holds separators, an escape and a second "tokenid=". Redaction that stopped at the
    // first ampersand would leave "k=1%2F" and the rest in the log.
    const QString special = "t&k=1%2F&tokenid=x";
    server.withState([&](DocState& s) { s.issueToken(s.userByAccount("alice")->id); });
    session.set("127.0.0.1", QString::number(server.port()), false, special);
    // The sink has to exist before the request is made, so that the lines of that request are
    // captured.
    zt::log::CaptureSink sink;
    server.setFault("dir", "list", Fault::error(403002, "no right"));
    Error e;
    networking.postWithURL(networking.spliceURL("dir", "list"), std::nullopt, &e);
    EXPECT_EQ(e.code(), 403002);
    // Both lines must be in the log first; otherwise the checks below would also pass on an empty
    // log.
    ASSERT_TRUE(sink.contains("error:"));
    ASSERT_TRUE(sink.contains("-->url:http://127.0.0.1"));
    for (const QString& fragment : {QString("t&k"), QString("k=1"), QString("%2F"), QString("tokenid=x")})
        EXPECT_FALSE(sink.contains(fragment)) << fragment.toStdString();
    // The token went out unescaped.
    EXPECT_TRUE(server.requests("dir", "list").last().target.endsWith("tokenid=" + special.toUtf8()));
}

// postForYesNo has no answer to hand back, so a body that is not JSON must count as a failure. The
// 502 page gives "no" with kErrorBadServerResponse, where postWithURL reports no error for such a
// page.
TEST_F(NetworkingTest, YesNoCallsDoNotTakeAnErrorPageForSuccess) {
    struct Case { const char* name; std::optional<Fault> fault; bool yes; qint64 code; };
    const Case cases[] = {
        {"ok", std::nullopt, true, 0},
        {"failure answer", Fault::error(403031, "locked"), false, 403031},
        {"proxy page", Fault::malformed("<html>502</html>", 502), false, net::kErrorBadServerResponse},
        {"dropped", Fault::drop(), false, net::kErrorNetworkConnectionLost},
    };
    for (const Case& c : cases) {
        server.clearFaults();
        if (c.fault) server.setFault("dir", "list", *c.fault);
        Error e;
        EXPECT_EQ(networking.postForYesNo(networking.spliceURL("dir", "list"), body({{"docid", space}}), &e), c.yes) << c.name;
        EXPECT_EQ(e.code(), c.code) << c.name;
    }
}

class SessionEndingTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Both setters return what was installed before. It is kept for TearDown, because the
        // settings are global and would leak into later tests.
        previousPresenter = zt::setAlertPresenter(presenter);
        previousControl = setDriveServiceControl(drive);
    }
    void TearDown() override {
        zt::setAlertPresenter(previousPresenter);
        setDriveServiceControl(previousControl);
    }
    // Lets queued alert completions run.
    void drain() {
        // The marker is queued behind the completions already waiting, so once it has run they
        // have run too. Counts read before a drain can miss terminations.
        bool done = false;
        zt::dispatch::mainQueue().async([&] { done = true; });
        ASSERT_TRUE(zt::test::waitFor([&] { return done; }));
    }

    Session session;
    ZTNetworking networking{*session.globe};
    // Created by member initialisers, so both objects exist when SetUp installs them.
    std::shared_ptr<zt::RecordingAlertPresenter> presenter = std::make_shared<zt::RecordingAlertPresenter>();
    std::shared_ptr<FakeDriveService> drive = std::make_shared<FakeDriveService>();
    std::shared_ptr<zt::AlertPresenter> previousPresenter;
    std::shared_ptr<ZTDriveServiceControl> previousControl;
};

// Whether a code ends the session depends on the call that met it. 401004 is fatal for Entries
// alone, 401051 for both listing calls but not for UserInfo, and 403002 for none.
TEST(SessionCodes, FatalPerCall) {
    struct Case { qint64 code; bool user, entries, dir; };
    const Case cases[] = {
        {401001, true, true, true}, {401033, true, true, true}, {401036, true, true, true},
        {404027, true, true, true}, {401004, false, true, false}, {401051, false, true, true},
        {403002, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isFatalSessionErrcode(c.code, SessionCall::UserInfo), c.user) << c.code;
        EXPECT_EQ(isFatalSessionErrcode(c.code, SessionCall::Entries), c.entries) << c.code;
        EXPECT_EQ(isFatalSessionErrcode(c.code, SessionCall::DirectoryList), c.dir) << c.code;
    }
}

// One fatal listing error sets bRequestEntryError, and later listing errors are then silent: after
// the next two fatal errors the counts still stand at 1 alert and 1 termination.
TEST_F(SessionEndingTest, FirstListingErrorAlertsOnceThenEnds) {
    networking.presentSessionError(Error(ServerErrorDomain, 401051), SessionCall::Entries);
    drain();
    EXPECT_EQ(presenter->count(), 1);
    EXPECT_EQ(drive->terminations, 1);
    EXPECT_TRUE(networking.bRequestEntryError());
    EXPECT_EQ(presenter->requests()[0].kind, zt::AlertRequest::Kind::Error);
    EXPECT_FALSE(presenter->requests()[0].showsSuppressionButton);

    networking.presentSessionError(Error(ServerErrorDomain, 401001), SessionCall::Entries);
    networking.presentSessionError(Error(ServerErrorDomain, 401051), SessionCall::DirectoryList);
    drain();
    EXPECT_EQ(presenter->count(), 1);
    EXPECT_EQ(drive->terminations, 1);

    // The user record call alerts every time, and ends the service on its codes only.
    networking.presentSessionError(Error(ServerErrorDomain, 403002), SessionCall::UserInfo);
    // 403002 added an alert without a termination and 404027 adds both, so the totals go from 1
    // and 1 to 3 and 2. The listing flag does not hold back UserInfo.
    networking.presentSessionError(Error(ServerErrorDomain, 404027), SessionCall::UserInfo);
    drain();
    EXPECT_EQ(presenter->count(), 3);
    EXPECT_EQ(drive->terminations, 2);
}

TEST_F(SessionEndingTest, FatalListingErrorsBeforeTheAlertClosesAlertOnce) {
    // No completion runs between the calls: the first alert is still open.
    networking.presentSessionError(Error(ServerErrorDomain, 401051), SessionCall::Entries);
    networking.presentSessionError(Error(ServerErrorDomain, 401001), SessionCall::DirectoryList);
    // A non-fatal code is silenced too once the flag is set.
    networking.presentSessionError(Error(ServerErrorDomain, 403002), SessionCall::Entries);
    // Read before drain(), this shows that the flag is set when the error is presented, not when
    // the alert closes. Set later, it would let the second and third calls alert again.
    EXPECT_TRUE(networking.bRequestEntryError());
    drain();
    EXPECT_EQ(presenter->count(), 1);
    EXPECT_EQ(drive->terminations, 1);
}

// 401004 is fatal for Entries, but here it comes from DirectoryList, so neither error sets the
// flag and both alert.
TEST_F(SessionEndingTest, NonFatalListingErrorsKeepAlerting) {
    networking.presentSessionError(Error(ServerErrorDomain, 401004), SessionCall::DirectoryList);
    networking.presentSessionError(Error(ServerErrorDomain, 403002), SessionCall::Entries);
    drain();
    EXPECT_EQ(presenter->count(), 2);
    EXPECT_EQ(drive->terminations, 0);
    EXPECT_FALSE(networking.bRequestEntryError());
}

TEST_F(SessionEndingTest, NothingWhenTheDriveServiceIsNotRunning) {
    drive->running = false;
    networking.presentSessionError(Error(ServerErrorDomain, 401001), SessionCall::UserInfo);
    networking.presentSessionError(Error(ServerErrorDomain, 401001), SessionCall::Entries);
    drain();
    EXPECT_EQ(presenter->count(), 0);
    EXPECT_EQ(drive->terminations, 0);
    // Having no control installed at all counts the same as a service that is not running.
    // TearDown puts the previous control back.
    setDriveServiceControl(nullptr);
    networking.presentSessionError(Error(ServerErrorDomain, 401001), SessionCall::UserInfo);
    drain();
    EXPECT_EQ(presenter->count(), 0);
}

// The first element becomes Method, the second URL, and the rest are split at their first colon,
// so "Content-Type: a: b" gives "a: b". Entries without a colon and the number 5 are skipped, a
// repeated name keeps its last value, and a short list yields just the keys it has.
TEST(AuthRequestParsing, HeadersByName) {
    struct Case { QVariantList in; QVariantMap out; };
    const Case cases[] = {
        {{"PUT", "http://s/o", "Content-Type: a: b", "junk", "X: 1", "X: 2"},
         {{"Method", "PUT"}, {"URL", "http://s/o"}, {"Content-Type", "a: b"}, {"X", "2"}}},
        {{"GET", "http://s/o"}, {{"Method", "GET"}, {"URL", "http://s/o"}}},
        {{"GET"}, {{"Method", "GET"}}},
        {{}, {}},
        {{"GET", "u", 5, "Date: today"}, {{"Method", "GET"}, {"URL", "u"}, {"Date", "today"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(AuthRequest::dictionaryWithAuthRequestArray(c.in), c.out);
    // A QJsonArray, as found in a parsed answer, is accepted as well as a QVariantList.
    const QVariantMap d = AuthRequest::dictionaryWithAuthRequestArray(QJsonArray{"GET", "http://x"});
    EXPECT_EQ(AuthRequest::method(d), "GET");
    EXPECT_EQ(AuthRequest::url(d), "http://x");
}

// Any status counts as an answer, so two 500s mean reachable. A redirect fails at once: the second
// ping is not sent and the count stays at 1.
TEST_F(NetworkingTest, PingNeedsTwoUnredirectedAnswers) {
    server.setFault("ping", "", Fault::httpStatus(500));
    EXPECT_TRUE(networking.reachability());
    EXPECT_EQ(server.requestCount("ping"), 2);

    server.clearFaults();
    // The counts are totals since the log was last cleared, so each scenario has to begin with an
    // empty log.
    server.clearLog();
    server.setFault("ping", "", Fault::redirect("/api/v1/elsewhere"));
    EXPECT_FALSE(networking.reachability());
    EXPECT_EQ(server.requestCount("ping"), 1);

    server.clearFaults();
    server.clearLog();
    Fault stallSecond = Fault::stall();
    // Lets the first ping through and holds the second, which shows that one good answer is not
    // enough.
    stallSecond.after = 1;
    server.setFault("ping", "", stallSecond);
    EXPECT_FALSE(networking.reachability());
    EXPECT_EQ(server.requestCount("ping"), 2);
    // Frees the request the server is still holding before the server is stopped.
    server.releaseStalls();

    server.stop();
    EXPECT_FALSE(networking.reachability());
}

namespace {

// One port for both schemes: a connection that opens with a TLS hello goes
// to tlsPort, any other to plainPort.
class SchemeSplitter {
public:
    // The address is zeroed, so bind gets port 0 and the system picks a free one, which
    // getsockname then reads back. If a step fails, port_ stays 0 and no thread starts; tests
    // check listening() for this.
    SchemeSplitter(int tlsPort, int plainPort) : tlsPort_(tlsPort), plainPort_(plainPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        // Started last, when port_ and all members the loop uses are in place.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order of this shutdown matters. Shutting the listener down wakes accept, and joining the
    // acceptor ensures that nothing more is added to the lists. Shutting the open sockets down
    // then wakes the relay threads.
    ~SchemeSplitter() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        ::close(listener_);
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : relays_) t.join();
        // Closed after the joins: a descriptor number closed earlier could be reused while a relay
        // thread still reads or writes it.
        for (int fd : open_) ::close(fd);
    }
    bool listening() const { return port_ > 0; }
    int port() const { return port_; }

private:
    // Returns a connected socket that the caller owns, or -1 after closing its own.
    static int connectTo(int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Copies one direction until it ends, then ends the other side's writing.
    static void pump(int from, int to) {
        char buf[16384];
        for (;;) {
            // Zero means the sender has finished and a negative value is an error; both end this
            // direction.
            const ssize_t n = ::recv(from, buf, sizeof buf, 0);
            if (n <= 0) break;
            // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
            // could end the whole test process.
            if (::send(to, buf, size_t(n), MSG_NOSIGNAL) != n) break;
        }
        ::shutdown(to, SHUT_WR);
    }
    void acceptLoop() {
        while (!stopping_) {
            const int client = ::accept(listener_, nullptr, nullptr);
            // Fails once the destructor has shut the listener down, which ends the thread.
            if (client < 0) return;
            char first = 0;
            // MSG_PEEK leaves the byte in the socket, so the backend still receives the complete
            // stream. The call waits for that first byte, so connections are sorted one after
            // another.
            const bool tls = ::recv(client, &first, 1, MSG_PEEK) == 1 && first == 0x16;
            const int backend = connectTo(tls ? tlsPort_ : plainPort_);
            std::lock_guard lock(mutex_);
            // Listed before the backend is checked, so the destructor also closes clients that
            // could not be connected.
            open_.push_back(client);
            if (backend < 0) {
                ::shutdown(client, SHUT_RDWR);
                continue;
            }
            open_.push_back(backend);
            // One thread per direction, so either side can send without waiting for the other.
            relays_.emplace_back([client, backend] { pump(client, backend); });
            relays_.emplace_back([client, backend] { pump(backend, client); });
        }
    }

    const int tlsPort_, plainPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;  // guards the two lists
    std::vector<int> open_;
    std::vector<std::thread> relays_;
};

struct CheckOutcome {
    int code = 0;
    int calls = 0;
    bool onMainThread = true;
};

// Turns the asynchronous check into a blocking call. The calling thread sits in wait(), so the
// callback has to come on another one.
CheckOutcome runCheck(ZTNetworking& n, const QString& port) {
    std::promise<void> done;
    // Shared with the callback, so a repeated call after this function has returned would still
    // write to live memory.
    auto outcome = std::make_shared<CheckOutcome>();
    n.serverConfigWithServer("127.0.0.1", port, "9124", [outcome, &done](int code) {
        outcome->code = code;
        outcome->onMainThread = zt::dispatch::isMainThread();
        // Setting a promise twice throws, so just the first call does it. It comes after the other
        // fields are filled in, which makes them visible to the waiting thread.
        if (++outcome->calls == 1) done.set_value();
    });
    done.get_future().wait();
    return *outcome;
}

}  // namespace

class ServerCheckTest : public ::testing::Test {
protected:
    // Every test starts from a stored plain-HTTP record for old.example with its token in the
    // secret store. An unchanged file is then recognised by that address.
    void SetUp() override {
        ASSERT_TRUE(certs.ok());
        session.set("old.example", "1", false, "old-token");
        ASSERT_TRUE(session.globe->update());
        ASSERT_EQ(session.secrets.count(), 1);
    }
    // The bundle path is process-wide, so it is cleared for the tests that follow.
    void TearDown() override { net::setCABundlePath({}); }

    bool startTls(DocServer& s) {
        DocServer::Options o;
        o.https = true;
        o.certPath = certs.certPath;
        o.keyPath = certs.keyPath;
        return s.start(o);
    }

    // Declared before certs, whose initialiser writes into this folder.
    QTemporaryDir certDir;
    TestCertificates certs = TestCertificates::create(certDir.path());
    Session session;
    ZTNetworking networking{*session.globe};
};

// A successful check replaces address, port and scheme and keeps the account's name and user ID.
// The token is dropped from the record and from the secret store, whose count goes from 1 to 0.
TEST_F(ServerCheckTest, HttpsAnswerStoresHttps) {
    DocServer tls;
    ASSERT_TRUE(startTls(tls));
    net::setCABundlePath(certs.caPath);
    const CheckOutcome out = runCheck(networking, QString::number(tls.port()));
    EXPECT_EQ(out.code, kServerCheckAnswered);
    EXPECT_FALSE(out.onMainThread);
    EXPECT_FALSE(networking.isHttpServer());
    const auto file = session.reread();
    EXPECT_EQ(file->server().address(), "127.0.0.1");
    EXPECT_EQ(file->server().authPort(), QString::number(tls.port()));
    EXPECT_TRUE(file->server().useHttps());
    EXPECT_EQ(file->account().name(), "alice");
    EXPECT_EQ(file->account().userID(), "u-1");
    EXPECT_TRUE(file->account().tokenID().isEmpty());
    EXPECT_EQ(session.secrets.count(), 0);
    EXPECT_TRUE(networking.isHttpsServer());
}

TEST_F(ServerCheckTest, PlainHttpOnlyStoresHttp) {
    DocServer plain;
    ASSERT_TRUE(plain.start());
    // The second round begins with the record the first one stored, so it also covers checking a
    // server that is already known as plain HTTP.
    for (std::optional<Fault> fault : {std::optional<Fault>(), std::optional<Fault>(Fault::httpStatus(400))}) {
        plain.clearFaults();
        if (fault) plain.setFault("ping", "", *fault);  // any status of the plain answer counts
        const CheckOutcome out = runCheck(networking, QString::number(plain.port()));
        EXPECT_EQ(out.code, kServerCheckAnswered);
        EXPECT_EQ(out.calls, 1);
        EXPECT_TRUE(networking.isHttpServer());
        EXPECT_FALSE(session.reread()->server().useHttps());
        EXPECT_EQ(session.reread()->server().authPort(), QString::number(plain.port()));
    }
}

TEST_F(ServerCheckTest, HttpsStatus400TriesPlainHttp) {
    DocServer tls, plain;
    ASSERT_TRUE(startTls(tls));
    ASSERT_TRUE(plain.start());
    net::setCABundlePath(certs.caPath);
    tls.setFault("ping", "", Fault::httpStatus(400));
    // The check is given one port number for both schemes, so the two servers must appear behind
    // the same one. Declared after them, the splitter is destroyed first, while both still exist.
    SchemeSplitter port(tls.port(), plain.port());
    ASSERT_TRUE(port.listening());
    const CheckOutcome out = runCheck(networking, QString::number(port.port()));
    EXPECT_EQ(out.code, kServerCheckAnswered);
    // One ping on each side shows the sequence: TLS was answered with 400, then plain HTTP was
    // tried once.
    EXPECT_EQ(tls.requestCount("ping"), 1);
    EXPECT_EQ(plain.requestCount("ping"), 1);
    EXPECT_TRUE(networking.isHttpServer());
    const auto file = session.reread();
    // The stored port is the one passed to the check, not that of the backend that answered.
    EXPECT_EQ(file->server().authPort(), QString::number(port.port()));
    EXPECT_FALSE(file->server().useHttps());
}

TEST_F(ServerCheckTest, StoredHttpsServerIsNeverTriedInClearText) {
    DocServer tls, plain;
    ASSERT_TRUE(startTls(tls));
    ASSERT_TRUE(plain.start());
    net::setCABundlePath(certs.caPath);
    tls.setFault("ping", "", Fault::httpStatus(400));
    struct Case {
        const char* what;
        int port;
    };
    SchemeSplitter both(tls.port(), plain.port());
    ASSERT_TRUE(both.listening());
    // A peer that answers the TLS hello in clear text, and a TLS answer of
    // 400 with plain HTTP on the same port: neither becomes plain HTTP.
    const Case cases[] = {{"clear-text peer", plain.port()}, {"400 over TLS", both.port()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.set("127.0.0.1", QString::number(c.port), true, "old-token");
        // Written to the file in each round, so that the reread below compares against this case's
        // port and token.
        ASSERT_TRUE(session.globe->update());
        const CheckOutcome out = runCheck(networking, QString::number(c.port));
        EXPECT_EQ(out.code, kServerCheckNoAnswer);
        EXPECT_EQ(out.calls, 1);
        // No plain request may arrive, even though this server would have answered one.
        EXPECT_EQ(plain.requestCount("ping"), 0);
        const auto file = session.reread();
        EXPECT_TRUE(file->server().useHttps());
        EXPECT_EQ(file->server().authPort(), QString::number(c.port));
        EXPECT_EQ(file->account().tokenID(), "old-token");
    }
    // Another server may still turn out to speak plain HTTP only.
    session.set("localhost", QString::number(plain.port()), true, "old-token");
    EXPECT_EQ(runCheck(networking, QString::number(plain.port())).code, kServerCheckAnswered);
    EXPECT_FALSE(session.reread()->server().useHttps());
    EXPECT_EQ(session.reread()->server().address(), "127.0.0.1");
}

TEST_F(ServerCheckTest, CheckOutlivingItsNetworkingObjectWritesNothing) {
    DocServer plain;
    ASSERT_TRUE(plain.start());
    plain.setFault("ping", "", Fault::stall());
    auto n = std::make_unique<ZTNetworking>(*session.globe);
    std::promise<int> code;
    n->serverConfigWithServer("127.0.0.1", QString::number(plain.port()), "", [&code](int c) { code.set_value(c); });
    // Makes sure the check is under way before its object is destroyed. Without this wait the
    // reset could come before any ping was sent.
    ASSERT_TRUE(plain.waitForRequest("ping", "", 60000));
    n.reset();
    plain.releaseStalls();
    // The callback still comes after the object is gone, but it reports kServerCheckNotStored
    // although the released ping was answered.
    EXPECT_EQ(code.get_future().get(), kServerCheckNotStored);
    EXPECT_EQ(session.reread()->server().address(), "old.example");
}

TEST_F(ServerCheckTest, UntrustedCertificateWritesNothing) {
    DocServer tls;
    ASSERT_TRUE(startTls(tls));
    // The server's certificate was not issued by this CA, so verification fails and the check ends
    // without an answer.
    net::setCABundlePath(certs.otherCaPath);
    const CheckOutcome out = runCheck(networking, QString::number(tls.port()));
    EXPECT_EQ(out.code, kServerCheckNoAnswer);
    const auto file = session.reread();
    EXPECT_EQ(file->server().address(), "old.example");
    EXPECT_FALSE(file->server().useHttps());
    // The token is cleared in memory only.
    EXPECT_TRUE(networking.tokenID().isEmpty());
    EXPECT_EQ(session.secrets.count(), 1);
}

TEST_F(ServerCheckTest, UnwritableRecordIsNoSuccess) {
    DocServer plain;
    ASSERT_TRUE(plain.start());
    // A read-only instance on the same file: every write of it fails.
    const auto readonly = session.reread();
    ZTNetworking n(*readonly);
    const CheckOutcome out = runCheck(n, QString::number(plain.port()));
    // The server did answer, so this differs from kServerCheckNoAnswer: the failed write alone
    // decides the code.
    EXPECT_EQ(out.code, kServerCheckNotStored);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(session.reread()->server().address(), "old.example");
}

TEST_F(ServerCheckTest, NoServerAnswersTwo) {
    DocServer gone;
    // Starting and stopping a server yields a port number that was free a moment ago and now has
    // no listener.
    ASSERT_TRUE(gone.start());
    const QString port = QString::number(gone.port());
    gone.stop();
    EXPECT_EQ(runCheck(networking, port).code, kServerCheckNoAnswer);
    EXPECT_EQ(session.reread()->server().address(), "old.example");
}

TEST_F(NetworkingTest, TestRequestLogsItsAnswerWithSecretsRedacted) {
    server.setHandler("probe", "echo", [](CallContext&) {
        return Reply::json({{"tokenid", "ANSWER-SECRET"}, {"note", "probe answered"}});
    }, false);
    zt::log::CaptureSink capture;
    // A recognisable value to show that this call leaves the caller's error alone, on an answer
    // and on a failure, unlike postWithURL, which overwrites it.
    Error e("sentinel", 1);
    networking.testURLSessionURL(server.baseUrl() + "/api/v1/probe?method=echo&tokenid=URL-SECRET", QByteArray("{\"a\":1}"), &e);
    EXPECT_EQ(e, Error("sentinel", 1));
    ASSERT_EQ(server.requestCount("probe", "echo"), 1);
    const LoggedRequest r = server.requests("probe", "echo").first();
    EXPECT_EQ(r.httpMethod, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded charset=utf-8");
    // The body goes out byte for byte, although the header announces form data.
    EXPECT_EQ(r.rawBody, "{\"a\":1}");
    // The harmless note must be in the log; this proves that the answer was logged and makes the
    // two checks for missing secrets meaningful.
    EXPECT_TRUE(capture.contains("probe answered"));
    const QString all = capture.lines().join('\n');
    EXPECT_FALSE(all.contains("ANSWER-SECRET"));
    EXPECT_FALSE(all.contains("URL-SECRET"));

    // No answer: logged as a failure, the error still untouched.
    const QString gone = server.baseUrl() + "/api/v1/probe?method=echo";
    server.stop();
    networking.testURLSessionURL(gone, std::nullopt, &e);
    EXPECT_EQ(e, Error("sentinel", 1));
}
