/*
 * Gives each sign-in test a running fake server, a new user on it and a signed-out session record
 * that points to it. The private folders are set first, because the defaults and the session
 * record are used right after. The server gets the private key and the client the certificate
 * path, so a password encrypted on one side can be read on the other. Tests then change the server
 * through setConfig and withUser, watch the windows through NotificationLog, and read quit
 * requests from a counter.
 */
#pragma once
// The sign-in windows against the fake document server: the process's own
// session record, defaults and account name (test processes run side by side
// under one HOME), the real keychain, the test password key.

#include "client/signin/ZTClientNotifications.h"
#include "client/signin/ZTQuitRequest.h"
#include "foundation/MOXRSA.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/defaults/Defaults.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/security/Keychain.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"
#include "tools/docserver/TestCertificates.h"

#include <QJsonObject>
#include <QTemporaryDir>
#include <QUuid>
#include <gtest/gtest.h>

namespace signin {

using namespace zt::docserver;

inline const QString kPassword = QStringLiteral("Secret-pw-1");
inline const QString kSuffix = QStringLiteral("TESTSIGN9");

// Both statics are initialised on the first call only, so all tests of a process share one folder,
// and it lasts until the process exits. HOME itself is left as it is.
inline void usePrivateFolders() {
    static QTemporaryDir home;
    static const bool set = [] {
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/config")).toLocal8Bit());
        qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/data")).toLocal8Bit());
        qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/cache")).toLocal8Bit());
        return true;
    }();
    Q_UNUSED(set);
}

// Records the notifications of the given names, in order.
class NotificationLog {
public:
    // The observers capture this, so the log must stay at one address while it is registered. The
    // destructor removes them before seen goes away.
    explicit NotificationLog(const QStringList& names) {
        for (const QString& n : names)
            ids_.push_back(zt::notify::NotificationCenter::defaultCenter().addObserver(
                n, [this](const zt::notify::Notification& note) { seen.push_back(note); }));
    }
    ~NotificationLog() {
        for (auto id : ids_) zt::notify::NotificationCenter::defaultCenter().removeObserver(id);
    }
    int count(const QString& name) const {
        return int(std::count_if(seen.begin(), seen.end(), [&](const auto& n) { return n.name == name; }));
    }
    std::vector<zt::notify::Notification> seen;

private:
    std::vector<zt::notify::NotificationCenter::ObserverId> ids_;
};

class SignInTest : public ::testing::Test {
protected:
    void SetUp() override {
        usePrivateFolders();
        // "u" and 12 hexadecimal digits of a random UUID. The keychain is shared by processes
        // running side by side, so a fixed name would let them overwrite each other's passwords.
        account = QStringLiteral("u") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        const PasswordKey key = PasswordKey::create(dir.path());
        ASSERT_TRUE(key.ok()) << key.error.toStdString();
        zt::Defaults::standard().setValue(MOXRSA::kCertificatePathKey, key.certificatePath);
        zt::Defaults::standard().setValue(ZTNetworking::kPasswordSignSuffixKey, kSuffix);
        ASSERT_TRUE(server.start());
        server.withState([&](DocState& s) {
            ASSERT_TRUE(s.setPasswordKey(key.keyPem));
            s.signSuffix = kSuffix;
            userId = s.addUser(account, kPassword, QStringLiteral("Alice")).id;
        });
        ZTGlobeInformation& globe = ZTGlobeInformation::defaultGlobeInformation();
        ZTGlobeServer srv;
        srv.setAddress(QStringLiteral("127.0.0.1"));
        srv.setAuthPort(QString::number(server.port()));
        srv.setUseHttps(false);
        globe.setServer(srv);
        // The session record is one object for the whole process. An empty account clears a
        // sign-in left by an earlier test.
        globe.setAccount(ZTGlobeAccount());
        ASSERT_TRUE(globe.update());
        zt::Defaults::standard().setValue(QStringLiteral("ServerID"), QStringLiteral("127.0.0.1"));
        zt::Defaults::standard().setValue(QStringLiteral("AuthportNew"), QString::number(server.port()));
        // Quit requests are counted instead of ending the test process. The earlier handler is
        // kept for TearDown to put back.
        previousQuit = ZTQuitRequest::setHandler([this] { ++quits; });
    }
    void TearDown() override {
        ZTQuitRequest::setHandler(previousQuit);
        // The keychain outlives the temporary folders, so both the remembered and the pending
        // password are removed by hand.
        for (const QString& service : {QStringLiteral("com.zentrove.client.password"), QStringLiteral("com.zentrove.client.pending-password")})
            zt::defaultSecretStore().remove(service, account);
        ZTGlobeInformation& globe = ZTGlobeInformation::defaultGlobeInformation();
        globe.setAccount(ZTGlobeAccount());
        globe.update();
        server.stop();
    }

    void setConfig(const QJsonObject& config) {
        server.withState([&](DocState& s) { s.serverConfig = config; });
    }
    void withUser(const std::function<void(User&)>& fn) {
        // The user pointer is used only inside withState. userId must already be set, which SetUp
        // does.
        server.withState([&](DocState& s) { fn(*s.mutableUser(userId)); });
    }
    static ZTGlobeInformation& globe() { return ZTGlobeInformation::defaultGlobeInformation(); }

    QTemporaryDir dir;
    DocServer server;
    QString account;
    QString userId;
    int quits = 0;
    std::function<void()> previousQuit;
};

}  // namespace signin
