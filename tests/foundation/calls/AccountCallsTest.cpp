// Sign-in, sign-out, password change, configuration and update calls.
#include "tests/foundation/calls/CallsFixture.h"

#include "foundation/NSData+DataValidation.h"
#include "foundation/NSError+Message.h"
#include "platform/log/Log.h"

#include <QUrlQuery>

using namespace calls;
using zt::Error;

namespace {

// Everything after the first '?' is parsed as the query. Without a '?' indexOf gives -1, so mid(0)
// hands the whole target to the parser. A key that is absent comes back as an empty string.
QString queryValue(const LoggedRequest& r, const QString& key) {
    return QUrlQuery(QString::fromUtf8(r.target.mid(r.target.indexOf('?') + 1))).queryItemValue(key);
}

// What one sign-in reported. calls separates a handle that never ran (0) from one that ran twice,
// and answer stays empty when the handle was given no server answer.
struct LoginResult {
    int calls = 0;
    Error error;
    std::optional<QVariantMap> answer;
    // What the session file held when the handle ran.
    QString fileUserID;
    QString fileName;
};

}  // namespace

class SignInTest : public CallsTest {
protected:
    // The base fixture starts signed in as alice, so the account is blanked and then written out
    // with update(). Without that write, the checks that a refused sign-in leaves no user in the
    // file could read an older record.
    void SetUp() override {
        CallsTest::SetUp();
        setAccount("", "", "");
        globe->update();
    }

    // Runs one sign-in and returns what its handle saw. The lambda writes into a local by
    // reference, so this relies on the handle running before loginWithAccountName returns; the
    // tests' calls == 1 check shows that it did.
    LoginResult login(const QString& account, const QString& password, const QVariantMap& vcode = {},
                      const QVariantMap& dual = {}) {
        LoginResult out;
        networking->loginWithAccountName(account, password, vcode, dual,
                                         [&](const Error& e, const std::optional<QVariantMap>& answer) {
                                             ++out.calls;
                                             out.error = e;
                                             out.answer = answer;
                                             // The file is read inside the handle, so these two
                                             // fields show what was already on disk when the
                                             // caller was told, not what a later step wrote.
                                             auto file = reread();
                                             out.fileUserID = file->account().userID();
                                             out.fileName = file->account().name();
                                         });
        return out;
    }
};

TEST_F(SignInTest, PasswordSignInWritesTheSessionThenRefreshesOnce) {
    server.clearLog();
    const LoginResult r = login("alice", kPassword);
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(r.error.isNull()) << r.error.toString().toStdString();
    // Success hands over no answer; the map is passed on only with a refusal, as
    // RefusedSignInsReachTheHandleWithTheAnswer shows.
    EXPECT_FALSE(r.answer);
    EXPECT_EQ(r.fileUserID, userId);
    EXPECT_EQ(r.fileName, "alice");
    EXPECT_EQ(networking->notLoginAccountName(), "alice");
    auto file = reread();
    EXPECT_FALSE(file->account().tokenID().isEmpty());
    // The token on disk has to be one the server itself knows, so an invented or cut token would
    // fail here although it is not empty.
    server.withState([&](DocState& s) { EXPECT_NE(s.userForToken(file->account().tokenID()), nullptr); });

    // The password went encrypted, never in clear.
    const auto signIn = server.requests("auth1", "getnew");
    // ASSERT rather than EXPECT, because first() below needs an element.
    ASSERT_EQ(signIn.size(), 1);
    EXPECT_FALSE(signIn.first().hasToken);
    EXPECT_FALSE(signIn.first().rawBody.contains(kPassword.toUtf8()));
    // The body check above covers one request. This loop goes over every logged target, so a
    // password put into a query string by the refresh would be noticed too.
    for (const LoggedRequest& req : server.requests()) EXPECT_FALSE(req.target.contains(kPassword.toUtf8()));

    const auto refresh = server.requests("auth1", "refreshtoken");
    ASSERT_EQ(refresh.size(), 1);
    const QJsonObject body = bodyOf(refresh.first());
    EXPECT_EQ(body.value("expirestype").toInt(), 2);
    EXPECT_EQ(body.value("userid").toString(), userId);
    // The refresh names the token twice, in the body and as the request's own token. Both must
    // equal the one in the file, which proves that the refresh runs on the new session and not on
    // the blank one from SetUp.
    EXPECT_EQ(body.value("tokenid").toString(), file->account().tokenID());
    EXPECT_EQ(refresh.first().token, file->account().tokenID());
}

// Only refreshtoken is made to fail, so getnew still succeeds. The handle must then report a plain
// success, and the refusal shows up in the log alone.
TEST_F(SignInTest, FailedRefreshOnlyLogs) {
    // The sink has to exist before the sign-in, or the lines logged during it would be missed.
    zt::log::CaptureSink capture;
    server.setFault("auth1", "refreshtoken", Fault::error(401001, "nope"));
    const LoginResult r = login("alice", kPassword);
    ASSERT_EQ(r.calls, 1);
    EXPECT_TRUE(r.error.isNull());
    // The text is matched letter for letter, so the client's log message and this line have to
    // change together.
    EXPECT_TRUE(capture.contains("WORRING: refreshToken failed!"));
    EXPECT_FALSE(capture.contains(kPassword));
}

TEST_F(SignInTest, RefusedSignInsReachTheHandleWithTheAnswer) {
    // Bob signs in below with his correct password, so this flag is the reason for his refusal and
    // not the credentials.
    server.withState([&](DocState& s) { s.mutableUser(bobId)->mustChangePassword = true; });
    struct Case {
        const char* account;
        QString password;
        qint64 code;
        bool modify;
    };
    const Case cases[] = {
        {"bob", "bob-pw", kErrMustChangePassword, true},
        {"alice", "wrong", kErrWrongPassword, false},
        {"nobody", "x", kErrWrongPassword, false},
    };
    // A wrong password and an unknown account get the same code, so the client cannot tell them
    // apart. Only bob's code makes needModifyPassword true.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        const LoginResult r = login(c.account, c.password);
        ASSERT_EQ(r.calls, 1);
        EXPECT_EQ(r.error.domain(), ServerErrorDomain);
        EXPECT_EQ(r.error.code(), c.code);
        EXPECT_EQ(needModifyPassword(r.error), c.modify);
        // A refusal carries the server's answer next to the error, and both hold the same code, so
        // a caller may read either.
        ASSERT_TRUE(r.answer);
        EXPECT_EQ(r.answer->value("errcode").toLongLong(), c.code);
        EXPECT_TRUE(r.fileUserID.isEmpty());
    }
    // The log is not cleared between the cases, so this zero covers all three refusals.
    EXPECT_EQ(server.requestCount("auth1", "refreshtoken"), 0);
}

TEST_F(SignInTest, AnswerWithoutSessionIsReportedAndWritesNothing) {
    // The first answer is valid JSON with a user id and a token and nothing more; the second is
    // not JSON at all. Both arrive with status 200, so the client can reject them only by looking
    // at the content.
    const QByteArray answers[] = {R"({"userid":"u","tokenid":"t"})", "<html>ok</html>"};
    for (const QByteArray& answer : answers) {
        server.setFault("auth1", "getnew", Fault::httpStatus(200, answer));
        const LoginResult r = login("alice", kPassword);
        ASSERT_EQ(r.calls, 1);
        // Neither answer holds an errcode, so there is no server error to pass on. The client
        // makes its own, in the POSIX domain instead of ServerErrorDomain.
        EXPECT_EQ(r.error.domain(), zt::kPOSIXErrorDomain);
        EXPECT_EQ(r.error.code(), kErrorCodeClient);
        EXPECT_TRUE(reread()->account().userID().isEmpty());
    }
    EXPECT_EQ(server.requestCount("auth1", "refreshtoken"), 0);
}

TEST_F(SignInTest, UnwritableSessionRecordIsNoSuccess) {
    // A read-only instance on the same file: its writes fail.
    const auto readonly = reread();
    // The server accepts this sign-in; only storing it fails. The client must report that as an
    // error and must not go on to the refresh, since no session was kept.
    ZTNetworking n(*readonly);
    int calls = 0;
    Error error;
    n.loginWithAccountName("alice", kPassword, {}, {}, [&](const Error& e, const std::optional<QVariantMap>&) {
        ++calls;
        error = e;
    });
    ASSERT_EQ(calls, 1);
    EXPECT_FALSE(error.isNull());
    EXPECT_TRUE(reread()->account().userID().isEmpty());
    EXPECT_EQ(server.requestCount("auth1", "refreshtoken"), 0);
}

TEST_F(SignInTest, CaptchaAndSecondFactor) {
    // Both hurdles are raised at once and taken in turn: captcha refusal, new captcha,
    // second-factor refusal, code sent, success. The server looks at the captcha first, so the
    // bare sign-in below gets kErrCaptcha and not kErrSecondFactor.
    server.withState([&](DocState& s) {
        s.captchaRequired = true;
        s.mutableUser(userId)->secondFactor = true;
        s.mutableUser(userId)->telnumber = "138****0000";
    });
    EXPECT_EQ(login("alice", kPassword).error.code(), kErrCaptcha);

    // A non-null start value shows whether the call touches the error at all. With a null Error, a
    // call that resets it on success would look the same as one that leaves it alone.
    Error untouched("untouched", 1);
    const auto captcha = networking->getVcode(std::nullopt, &untouched);
    ASSERT_TRUE(captcha);
    EXPECT_EQ(untouched, Error("untouched", 1));
    const QString uuid = captcha->value("uuid").toString();
    // The fake server's vcode is Base64 of the answer text itself, which lets the test decode it
    // and compare it with the answer the server holds for that uuid.
    const QString answer = QString::fromUtf8(QByteArray::fromBase64(captcha->value("vcode").toByteArray()));
    QString expected;
    server.withState([&](DocState& s) { expected = s.captchaAnswer(uuid); });
    EXPECT_EQ(answer, expected);
    // A new captcha replaces the old one.
    const auto second = networking->getVcode(uuid, &untouched);
    ASSERT_TRUE(second);
    // The uuid of the captcha being replaced travels in the request body.
    EXPECT_EQ(bodyOf(server.requests("auth1", "getvcode").last()).value("uuid").toString(), uuid);
    const QString uuid2 = second->value("uuid").toString();
    QString answer2;
    server.withState([&](DocState& s) { answer2 = s.captchaAnswer(uuid2); });

    // With the captcha solved the refusal moves on to the next hurdle, which proves that uuid2 and
    // its answer were accepted.
    LoginResult r = login("alice", kPassword, {{"uuid", uuid2}, {"vcode", answer2}});
    EXPECT_EQ(r.error.code(), kErrSecondFactor);

    Error e;
    const auto sent = networking->sendAuthVCode("alice", kPassword, "", true, false, &e);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(e.isNull());
    // The answer says where the code went: the masked number stored in the server state above.
    EXPECT_EQ(sent->value("authway").toString(), "138****0000");
    const QJsonObject device = bodyOf(server.requests("auth1", "sendauthvcode").last()).value("deviceinfo").toObject();
    // These values are pinned as sent. The sign-in behind getWebTokenid reports 6 as its ostype,
    // so the two device descriptions must not be merged.
    EXPECT_EQ(device.value("ostype").toInt(), 5);
    EXPECT_EQ(device.value("devicetype").toString(), "Mac");
    EXPECT_EQ(device.value("name").toString(), "mac");
    QString code, uuid3, answer3;
    // The code that would reach the phone is read from the server state, and a further captcha is
    // issued there directly, without going through getVcode.
    server.withState([&](DocState& s) {
        code = s.authCode(userId);
        uuid3 = s.issueCaptcha();
        answer3 = s.captchaAnswer(uuid3);
    });
    // The captcha and the code go in separate maps: the third argument holds uuid and vcode, the
    // fourth holds validcode.
    r = login("alice", kPassword, {{"uuid", uuid3}, {"vcode", answer3}}, {{"validcode", code}});
    EXPECT_TRUE(r.error.isNull()) << r.error.toString().toStdString();
    EXPECT_EQ(r.fileUserID, userId);

    // A refusal is reported twice here, as a returned answer with its errcode and through the
    // error, so a returned value alone does not mean that a code was sent.
    const auto refused = networking->sendAuthVCode("alice", "wrong", "", false, true, &e);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("errcode").toLongLong(), kErrWrongPassword);
    EXPECT_EQ(e.code(), kErrWrongPassword);
}

TEST_F(SignInTest, TicketSignInsCarryTheCurrentToken) {
    // The one ticket serves two sign-ins below, so this server does not use tickets up.
    server.withState([&](DocState& s) { s.addTicket("cas", "TICKET-1", userId); });
    networking->setNotLoginAccountName("before");
    // Right after a server check the token is empty.
    std::optional<Error> first;
    networking->loginWithTicketDic(QVariantMap{{"ticket", "TICKET-1"}, {"service", "x"}}, "Alice A.", "cas",
                                   [&](const Error& e) { first = e; });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isNull()) << first->toString().toStdString();
    EXPECT_EQ(networking->notLoginAccountName(), "before");
    const auto sent = server.requests("auth1", "getbythirdparty");
    ASSERT_EQ(sent.size(), 1);
    // The parameter is sent even when its value is empty; it is not dropped from the query.
    EXPECT_TRUE(sent.first().target.endsWith("&tokenid="));
    // The dictionary goes out as params with its extra keys, here service, and not just the
    // ticket.
    EXPECT_EQ(bodyOf(sent.first()).value("params").toObject().value("service").toString(), "x");
    // The name given by the caller is what the session file keeps. The dictionary form leaves
    // notLoginAccountName at "before", while loginWithTicket below changes it to "alice2".
    EXPECT_EQ(reread()->account().name(), "Alice A.");

    std::optional<Error> second;
    // Read before the call, because a successful sign-in may store another token and the request
    // has to carry the one that was current when it started.
    const QString current = globe->account().tokenID();
    networking->loginWithTicket("TICKET-1", "alice2", "cas", [&](const Error& e) { second = e; });
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->isNull());
    EXPECT_EQ(networking->notLoginAccountName(), "alice2");
    EXPECT_EQ(server.requests("auth1", "getbythirdparty").last().token, current);
    // The string form wraps its ticket in the same params object that the dictionary form sends.
    EXPECT_EQ(bodyOf(server.requests("auth1", "getbythirdparty").last()).value("params").toObject().value("ticket").toString(),
              "TICKET-1");

    std::optional<Error> refused;
    networking->loginWithTicket("WRONG", "x", "cas", [&](const Error& e) { refused = e; });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code(), kErrBadTicket);
}

TEST_F(CallsTest, SignOut) {
    int calls = 0;
    // Starts as a non-null error, so a null outcome later proves that the handle ran and reported
    // success.
    Error outcome("unset", 1);
    auto handle = [&](const Error& e) {
        ++calls;
        outcome = e;
    };
    server.clearLog();
    networking->logoutCurrentAccountWithHandle(handle);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(outcome.isNull());
    ASSERT_EQ(server.requestCount("auth1", "logout"), 1);
    EXPECT_EQ(server.requests("auth1", "logout").first().token, token);
    // Sign-out has to end the session on the server as well: the token no longer leads to a user
    // there. The next two lines check the file and the object in memory.
    server.withState([&](DocState& s) { EXPECT_EQ(s.userForToken(token), nullptr); });
    EXPECT_TRUE(reread()->account().userID().isEmpty());
    EXPECT_FALSE(globe->isLogin());

    // Not signed in: nothing at all.
    networking->logoutCurrentAccountWithHandle(handle);
    // The count stays at 1, so the handle is not called either. A caller that waits for it must
    // check isLogin() first.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(server.requestCount("auth1", "logout"), 1);

    // The token's keychain item cannot be deleted: the sign-out says so, and
    // the next write that succeeds deletes it.
    QString fresh;
    // The first sign-out ended the old token on the server, so a new one is issued to sign in
    // again.
    server.withState([&](DocState& s) { fresh = s.issueToken(userId); });
    setAccount("alice", userId, fresh);
    ASSERT_TRUE(globe->update());
    // update() has put the token into the secret store as one item. The steps below follow that
    // count: still 1 after the failed delete, 0 after the next write.
    ASSERT_EQ(secrets.count(), 1);
    secrets.setUnavailable(true);
    networking->logoutCurrentAccountWithHandle(handle);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(outcome.domain(), zt::kKeychainErrorDomain);
    // The record is cleared although the keychain refused, so a user is not left signed in by a
    // failed delete.
    EXPECT_TRUE(reread()->account().userID().isEmpty());
    secrets.setUnavailable(false);
    EXPECT_EQ(secrets.count(), 1);
    ASSERT_TRUE(globe->update());
    EXPECT_EQ(secrets.count(), 0);

    // A record that cannot be written is reported too.
    ZTGlobeInformation readonly(globe->path(), true, &secrets);
    {
        // The account is set on the read-only instance directly, because the fixture's setAccount
        // works on globe only.
        ZTGlobeAccount a;
        a.setName("alice");
        a.setUserID(userId);
        a.setTokenID("tok-r");
        readonly.setAccount(a);
    }
    ZTNetworking onReadonly(readonly);
    Error unwritten;
    onReadonly.logoutCurrentAccountWithHandle([&](const Error& e) { unwritten = e; });
    EXPECT_FALSE(unwritten.isNull());

    // Signed in with the server gone: cleared anyway.
    setAccount("alice", userId, "tok");
    globe->update();
    server.stop();
    networking->logoutCurrentAccountWithHandle(handle);
    // The count goes from 2 to 3, as the read-only instance above reported to a handle of its own.
    // An unreachable server counts as success here, unlike a failed keychain delete.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(outcome.isNull());
    EXPECT_TRUE(reread()->account().userID().isEmpty());
}

TEST_F(CallsTest, PasswordChangeIsSignedOverTheBytesSent) {
    // changeThePassword takes no account, so the name in its body comes from this remembered
    // value.
    networking->setNotLoginAccountName("alice");
    Error e("untouched", 1);
    networking->changeThePassword(kPassword, "New-Secret-2", &e);
    EXPECT_EQ(e, Error("untouched", 1));
    const LoggedRequest r = server.requests("auth1", "modifypassword").first();
    // No token is sent although the fixture is signed in.
    EXPECT_FALSE(r.hasToken);
    // The sign is the MD5 of the exact body bytes with the suffix appended, 32 hex digits long.
    // Serialising the JSON again after signing, with other spacing, would break it.
    EXPECT_EQ(queryValue(r, "sign"), zt::DataValidation::md5(r.rawBody + kSuffix.toUtf8()));
    EXPECT_EQ(queryValue(r, "sign").size(), 32);
    // Qt writes object keys in sorted order, so parsing and writing the body again gives the same
    // bytes only if it was sent in the indented form.
    EXPECT_EQ(r.rawBody, QJsonDocument(r.body.toObject()).toJson(QJsonDocument::Indented));
    EXPECT_EQ(bodyOf(r).value("account").toString(), "alice");
    EXPECT_FALSE(r.rawBody.contains("New-Secret-2"));
    // The server could only store the new password by decrypting the field, so this also proves
    // that the certificate and the server's key belong together.
    server.withState([&](DocState& s) { EXPECT_EQ(s.userById(userId)->password, "New-Secret-2"); });

    // Another body gives another sign (the encryption is randomised too).
    networking->changeThePassword("New-Secret-2", "Third-3", &e);
    // Old and new passwords chain from call to call: this change only works because the previous
    // one took effect.
    const LoggedRequest r2 = server.requests("auth1", "modifypassword").last();
    EXPECT_NE(queryValue(r2, "sign"), queryValue(r, "sign"));
    EXPECT_EQ(queryValue(r2, "sign"), zt::DataValidation::md5(r2.rawBody + kSuffix.toUtf8()));

    // A client whose suffix differs from the server's is refused, and the suffix is never logged.
    zt::log::CaptureSink capture;
    // This changes the client's side only. The server keeps the suffix it got in SetUp, so the two
    // compute different signs over the same bytes.
    zt::Defaults::standard().setValue(ZTNetworking::kPasswordSignSuffixKey, "OTHERSIG9");
    e = Error();
    networking->changeThePassword("Third-3", "Fourth-4", &e);
    EXPECT_EQ(e.code(), kErrBadSign);
    EXPECT_FALSE(capture.contains("OTHERSIG9"));
    EXPECT_FALSE(capture.contains("Fourth-4"));
}

TEST_F(CallsTest, ServerConfigRemembersPrefixAndRedirect) {
    // Starts at false, so the true below can only come from the server's answer.
    networking->setAutoCasRedirect(false);
    server.withState([&](DocState& s) {
        s.serverConfig.insert("thirdauth", QJsonObject{{"id", "cas"}, {"config", QJsonObject{{"autoCasRedirect", true}}}});
    });
    ASSERT_TRUE(networking->getServerConfig());
    EXPECT_EQ(networking->internalLinkPrefix(), "zentrove://link/");
    EXPECT_TRUE(networking->autoCasRedirect());
    server.withState([&](DocState& s) {
        s.serverConfig.remove("thirdauth");
        s.serverConfig.remove("internal_link_prefix");
    });
    ASSERT_TRUE(networking->getServerConfig());
    // Both keys are now absent, with different results: the link prefix is emptied, while the
    // redirect flag keeps its last value. A maintainer must not treat the two alike.
    EXPECT_TRUE(networking->internalLinkPrefix().isEmpty());
    EXPECT_TRUE(networking->autoCasRedirect());
    EXPECT_FALSE(server.requests("auth1", "getconfig").last().hasToken);
}

TEST_F(CallsTest, HostInfoFollowsTheConfiguredScheme) {
    // The expected port for each setting: 9999 with https on, 9998 with it off.
    struct Case { bool https; int port; };
    for (const Case c : {Case{true, 9999}, Case{false, 9998}}) {
        server.withState([&](DocState& s) { s.serverConfig.insert("https", c.https); });
        server.clearLog();
        const auto info = networking->getHostInfo();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->value("https").toInt(), c.https ? 1 : 0);
        EXPECT_EQ(info->value("port").toInt(), c.port);
        // One call makes two requests. The scheme is changed on the server just before and the
        // test does not fetch the configuration itself, so getHostInfo has to learn it on its own.
        EXPECT_EQ(server.requests().size(), 2);
    }
    server.withState([&](DocState& s) { s.hostInfo.remove("port"); });
    EXPECT_FALSE(networking->getHostInfo().value_or(QVariantMap()).contains("port"));
}

TEST_F(CallsTest, UserRecordTermsAndQuickStart) {
    EXPECT_EQ(networking->strAccountName().value_or(QString()), "alice");
    Error e("untouched", 1);
    // The flag goes from false to true around the agreement call, and the error keeps its start
    // value through all three calls.
    EXPECT_FALSE(networking->getAgreedToTermsOfUseState(&e).value_or(QVariantMap()).value("agreedtotermsofuse").toBool());
    EXPECT_TRUE(networking->agreedToTermsOfUse(&e));
    EXPECT_TRUE(networking->getAgreedToTermsOfUseState(&e).value_or(QVariantMap()).value("agreedtotermsofuse").toBool());
    EXPECT_EQ(e, Error("untouched", 1));
    EXPECT_TRUE(networking->getConfig(&e).value_or(QVariantMap()).value("needquickstart").toBool());
    // getConfig resets the error on success, where the terms calls above left it alone.
    EXPECT_TRUE(e.isNull());
    networking->setquickstartstatus(&e);
    EXPECT_FALSE(networking->getConfig(&e).value_or(QVariantMap()).value("needquickstart").toBool());
    EXPECT_EQ(networking->getOEMConfigBySection(&e).value_or(QVariantMap()).value("agreementText").toString(),
              "Terms of use");
}

TEST_F(CallsTest, UpdateCalls) {
    struct Case { QString latest; bool forced; const char* result; };
    // Taking the client's own version for the "ok" case keeps it valid when that version changes.
    // The other two use the same newer version, so the forced flag alone decides between
    // "optional" and "forced".
    const Case cases[] = {{ZTNetworking::clientShortVersion(), false, "ok"}, {"99.0", false, "optional"}, {"99.0", true, "forced"}};
    for (const Case& c : cases) {
        server.withState([&](DocState& s) {
            s.latestVersion = c.latest;
            s.forcedUpdate = c.forced;
        });
        Error e;
        const auto answer = networking->requestCheckClientVersion(&e);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->value("result").toString(), c.result);
    }
    const QJsonObject check = bodyOf(server.requests("update", "check").first());
    EXPECT_EQ(check.value("platform").toString(), "mac");
    EXPECT_EQ(check.value("version").toString(), ZTNetworking::clientShortVersion());
    Error e;
    const auto download = networking->requestDownloadUrl(&e);
    ASSERT_TRUE(download);
    EXPECT_EQ(download->value("URL").toString(), "http://127.0.0.1:9998/oss/Zentrove-update.tar.gz");
    const QJsonObject body = bodyOf(server.requests("update", "download").first());
    // osType has its own spelling and value here, apart from the ostype in deviceinfo.
    EXPECT_EQ(body.value("osType").toInt(), 3);
    EXPECT_EQ(body.value("reqhost").toString(), "127.0.0.1");
    // Compared as a JSON value, since toBool() would also give false for an absent key or a value
    // of another type.
    EXPECT_EQ(body.value("usehttps"), QJsonValue(false));
}

TEST_F(CallsTest, WebTokenFromTheRememberedSignIn) {
    // Kept apart from the fixture's secrets, which hold the session token, so that remembered
    // passwords do not disturb that store.
    zt::MemorySecretStore remembered;
    zt::setDefaultSecretStore(&remembered);
    // Declared after remembered and therefore destroyed before it, so the process-wide pointer is
    // cleared while the store still exists. As a destructor it also runs when an ASSERT leaves the
    // test early.
    struct Restore {
        ~Restore() {
            zt::setDefaultSecretStore(nullptr);
            zt::Defaults::standard().remove(ZTNetworking::kAccountNameKey);
        }
    } restore;

    // Nothing remembered: no request.
    server.clearLog();
    EXPECT_FALSE(networking->getWebTokenid());
    // A remembered name without a stored password is still not enough, and the count below shows
    // that neither attempt reached the server.
    zt::Defaults::standard().setValue(ZTNetworking::kAccountNameKey, "alice");
    EXPECT_FALSE(networking->getWebTokenid());
    EXPECT_EQ(server.requestCount("auth1", "getnew"), 0);

    ASSERT_TRUE(remembered.store(ZTNetworking::kRememberedPasswordService, "alice", kPassword.toUtf8()));
    const auto web = networking->getWebTokenid();
    ASSERT_TRUE(web);
    ASSERT_EQ(server.requestCount("auth1", "getnew"), 1);
    const LoggedRequest r = server.requests("auth1", "getnew").first();
    // The request carries the session's token although it asks for a separate one.
    EXPECT_EQ(r.token, token);
    EXPECT_TRUE(r.header("Content-Type").isEmpty());
    EXPECT_EQ(bodyOf(r).value("account").toString(), "alice");
    EXPECT_EQ(bodyOf(r).value("deviceinfo").toObject().value("ostype").toInt(), 6);
    EXPECT_FALSE(r.rawBody.contains(kPassword.toUtf8()));
    server.withState([&](DocState& s) {
        // ASSERT inside the lambda leaves only the lambda, which is enough to keep the next line
        // from following a null pointer.
        ASSERT_TRUE(s.userForToken(*web));
        EXPECT_EQ(s.userForToken(*web)->id, userId);
    });
    EXPECT_EQ(globe->account().tokenID(), token);  // the session keeps its own

    // A refusal, an answer without "expires", no answer: none.
    ASSERT_TRUE(remembered.store(ZTNetworking::kRememberedPasswordService, "alice", "wrong"));
    EXPECT_FALSE(networking->getWebTokenid());
    // The right password is put back, so the two failures that follow come from the answers and
    // not from the credentials.
    ASSERT_TRUE(remembered.store(ZTNetworking::kRememberedPasswordService, "alice", kPassword.toUtf8()));
    server.setFault("auth1", "getnew", Fault::httpStatus(200, R"({"tokenid": "t"})"));
    EXPECT_FALSE(networking->getWebTokenid());
    server.setFault("auth1", "getnew", Fault::drop());
    EXPECT_FALSE(networking->getWebTokenid());
}
