/*
 * Prepares the ground for the call tests: SetUp makes a password key, starts a document server,
 * fills it with two users, a token and a space, and points a session and a networking object at
 * it. Tests act through networking, look at or change the server through withState, and read the
 * session from disk with reread(). The session objects share one file in dir and one secret store
 * in memory. SetUp has to make the settings private before it stores any, and TearDown takes back
 * the presenter and settings that would outlive the test.
 */
#pragma once
// A signed-in session on the fake document server, with the test password
// key and signing suffix set on both sides.

#include "foundation/MOXRSA.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTNetworking.h"
#include "platform/defaults/Defaults.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/security/Keychain.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QJsonDocument>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace calls {

using namespace zt::docserver;

inline const QString kPassword = QStringLiteral("alice-Secret-1");
inline const QString kSuffix = QStringLiteral("TESTSIGN9");

// Settings of this process only: parallel test processes share HOME, and
// each sets its own certificate path and signing suffix.
inline void usePrivateSettings() {
    // Static, so the directory is made on the first call and lasts until the process ends. The
    // flag below exists only to make qputenv run once.
    static QTemporaryDir configHome;
    static const bool set = qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    Q_UNUSED(set);
}

class CallsTest : public ::testing::Test {
protected:
    void SetUp() override {
        usePrivateSettings();
        const PasswordKey key = PasswordKey::create(dir.path());
        ASSERT_TRUE(key.ok()) << key.error.toStdString();
        zt::Defaults::standard().setValue(MOXRSA::kCertificatePathKey, key.certificatePath);
        zt::Defaults::standard().setValue(ZTNetworking::kPasswordSignSuffixKey, kSuffix);
        ASSERT_TRUE(server.start());
        // An ASSERT in here leaves the lambda, not SetUp.
        server.withState([&](DocState& s) {
            ASSERT_TRUE(s.setPasswordKey(key.keyPem));
            s.signSuffix = kSuffix;
            User& u = s.addUser(QStringLiteral("alice"), kPassword, QStringLiteral("Alice"));
            userId = u.id;
            bobId = s.addUser(QStringLiteral("bob"), QStringLiteral("bob-pw"), QStringLiteral("Bob")).id;
            token = s.issueToken(userId);
            space = s.addSpace(userId, 1, QStringLiteral("Alice"));
        });
        globe = std::make_unique<ZTGlobeInformation>(dir.filePath(QStringLiteral("zentrove.globe")), false, &secrets);
        ZTGlobeServer srv;
        srv.setAddress(QStringLiteral("127.0.0.1"));
        srv.setAuthPort(QString::number(server.port()));
        srv.setUseHttps(false);
        globe->setServer(srv);
        setAccount(QStringLiteral("alice"), userId, token);
        // Built on globe and not on a copy of the account: a later setAccount is seen by the next
        // call, as PermissionsUseTheUserOfTheMoment shows.
        networking = std::make_unique<ZTNetworking>(*globe);
        previousPresenter = zt::setAlertPresenter(presenter);
    }
    void TearDown() override {
        zt::setAlertPresenter(previousPresenter);
        zt::Defaults::standard().remove(MOXRSA::kCertificatePathKey);
        zt::Defaults::standard().remove(ZTNetworking::kPasswordSignSuffixKey);
    }

    // Tests that need the account in the session file call globe->update() afterwards.
    void setAccount(const QString& name, const QString& user, const QString& tok) {
        ZTGlobeAccount a;
        a.setName(name);
        a.setUserID(user);
        a.setTokenID(tok);
        globe->setAccount(a);
    }

    // The session file as another process would read it.
    std::unique_ptr<ZTGlobeInformation> reread() {
        // Read-only, and given the same secrets, because the token is kept there as a separate
        // item.
        return std::make_unique<ZTGlobeInformation>(dir.filePath(QStringLiteral("zentrove.globe")), true, &secrets);
    }

    QString addFolder(const QString& parent, const QString& name) {
        QString id;
        server.withState([&](DocState& s) { id = s.addFolder(parent, name); });
        return id;
    }
    QString addFile(const QString& parent, const QString& name, const QByteArray& content = "x") {
        QString id;
        server.withState([&](DocState& s) { id = s.addFile(parent, name, content); });
        return id;
    }

    // Lets queued main-queue work (alerts) run.
    void drain() {
        // The marker queues up behind the work already waiting, so once it has run, the alerts
        // queued earlier have been shown and can be counted.
        bool done = false;
        zt::dispatch::mainQueue().async([&] { done = true; });
        ASSERT_TRUE(zt::test::waitFor([&] { return done; }));
    }

    // Members are destroyed in reverse order, so networking goes before the globe it uses, and
    // globe before secrets and dir.
    QTemporaryDir dir;
    zt::MemorySecretStore secrets;
    DocServer server;
    std::unique_ptr<ZTGlobeInformation> globe;
    std::unique_ptr<ZTNetworking> networking;
    std::shared_ptr<zt::RecordingAlertPresenter> presenter = std::make_shared<zt::RecordingAlertPresenter>();
    std::shared_ptr<zt::AlertPresenter> previousPresenter;
    QString userId, bobId, token, space;
};

// Gives an empty object if the body is not one, so lookups in it yield undefined values.
inline QJsonObject bodyOf(const LoggedRequest& r) { return r.body.toObject(); }

}  // namespace calls
