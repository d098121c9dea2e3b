/*
 * Runs one set of store, lookup and remove checks against two SecretStore implementations, the
 * Keychain and an in-memory one, through a parameterised fixture, so both have to keep the same
 * contract. Separate tests cover the in-memory store's unavailable switch and the swapping of the
 * process-wide default store. The last two tests work as a pair: one starts this same binary again
 * with a bus address that leads nowhere, and the other makes its checks only inside that child.
 */
#include "platform/security/Keychain.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QUuid>
#include <functional>
#include <memory>
#include <ostream>

namespace zt {
namespace {

struct StoreKind {
    const char* name;
    // Called in each SetUp, so every test works on a store object of its own.
    std::function<std::unique_ptr<SecretStore>()> make;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* os) { *os << kind.name; }

class SecretStoreTest : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override {
        store_ = GetParam().make();
        // A service of its own per test, so runs never see each other's items.
        service_ = QStringLiteral("zt-test-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    }
    void TearDown() override {
        // These are the account names the tests store under. A test that stores under another name
        // has to add it here, or its item stays behind in a store that outlives the process.
        // Accounts a test never stored are removed too, which relies on remove accepting missing
        // items.
        for (const QString& account : {QStringLiteral("alice"), QStringLiteral("bob"), QStringLiteral("用户")})
            store_->remove(service_, account);
    }
    std::unique_ptr<SecretStore> store_;
    QString service_;
};

TEST_P(SecretStoreTest, StoresLooksUpAndReplaces) {
    // The explicit length of 7 keeps the embedded zero byte; without it the array would end after
    // "tok". The 0xff byte is not valid UTF-8, so a store that handled secrets as text would fail
    // the comparison.
    const QByteArray binary("tok\0en\xff", 7);
    Error error;
    ASSERT_TRUE(store_->store(service_, QStringLiteral("alice"), binary, &error)) << error.toString().toStdString();
    auto found = store_->lookup(service_, QStringLiteral("alice"), &error);
    ASSERT_TRUE(found.has_value()) << error.toString().toStdString();
    EXPECT_EQ(*found, binary);

    ASSERT_TRUE(store_->store(service_, QStringLiteral("alice"), "second"));
    // With value_or, a missing item fails the comparison instead of dereferencing an empty
    // optional.
    EXPECT_EQ(store_->lookup(service_, QStringLiteral("alice")).value_or("none"), QByteArray("second"));
}

TEST_P(SecretStoreTest, ItemsAreKeptApartByServiceAndAccount) {
    ASSERT_TRUE(store_->store(service_, QStringLiteral("alice"), "a"));
    ASSERT_TRUE(store_->store(service_, QStringLiteral("用户"), "u"));
    EXPECT_EQ(store_->lookup(service_, QStringLiteral("用户")).value_or("none"), QByteArray("u"));
    EXPECT_EQ(store_->lookup(service_, QStringLiteral("alice")).value_or("none"), QByteArray("a"));
    EXPECT_FALSE(store_->lookup(service_ + QStringLiteral("-other"), QStringLiteral("alice")).has_value());
}

TEST_P(SecretStoreTest, MissingItemIsNoneWithoutError) {
    // Starts from an error that is already set, so the test shows that a plain miss clears it, not
    // merely that lookup leaves it alone.
    Error error = Error::posix(EIO);
    EXPECT_FALSE(store_->lookup(service_, QStringLiteral("bob"), &error).has_value());
    EXPECT_TRUE(error.isNull());
}

TEST_P(SecretStoreTest, RemoveDeletesAndToleratesMissingItems) {
    ASSERT_TRUE(store_->store(service_, QStringLiteral("alice"), "a"));
    ASSERT_TRUE(store_->store(service_, QStringLiteral("bob"), "b"));
    Error error;
    EXPECT_TRUE(store_->remove(service_, QStringLiteral("alice"), &error)) << error.toString().toStdString();
    EXPECT_FALSE(store_->lookup(service_, QStringLiteral("alice")).has_value());
    EXPECT_EQ(store_->lookup(service_, QStringLiteral("bob")).value_or("none"), QByteArray("b"));
    EXPECT_TRUE(store_->remove(service_, QStringLiteral("alice"), &error));
}

TEST_P(SecretStoreTest, EmptyServiceOrAccountIsRefused) {
    Error error;
    EXPECT_FALSE(store_->store(QString(), QStringLiteral("alice"), "a", &error));
    EXPECT_EQ(error.code(), kKeychainErrorBadInput);
    // Reset before each call, so that the next check cannot pass on the code left by the previous
    // one.
    error = {};
    EXPECT_FALSE(store_->lookup(service_, QString(), &error).has_value());
    EXPECT_EQ(error.code(), kKeychainErrorBadInput);
    error = {};
    EXPECT_FALSE(store_->remove(service_, QString(), &error));
    EXPECT_EQ(error.domain(), kKeychainErrorDomain);
}

// The last argument turns the store's name into the test's suffix, as in
// Stores/SecretStoreTest.MissingItemIsNoneWithoutError/Memory. GoogleTest wants these names unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Stores, SecretStoreTest,
                         ::testing::Values(StoreKind{"SecretService", [] { return std::make_unique<Keychain>(); }},
                                           StoreKind{"Memory", [] { return std::make_unique<MemorySecretStore>(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MemorySecretStore, UnavailableFailsEveryCallAndKeepsItems) {
    MemorySecretStore store;
    ASSERT_TRUE(store.store(QStringLiteral("s"), QStringLiteral("a"), "x"));
    store.setUnavailable(true);
    Error error;
    // Writes "y" over "x", so the final lookup also proves that the refused call changed nothing.
    EXPECT_FALSE(store.store(QStringLiteral("s"), QStringLiteral("a"), "y", &error));
    EXPECT_EQ(error.code(), kKeychainErrorUnavailable);
    EXPECT_FALSE(store.lookup(QStringLiteral("s"), QStringLiteral("a")).has_value());
    EXPECT_FALSE(store.remove(QStringLiteral("s"), QStringLiteral("a")));
    store.setUnavailable(false);
    EXPECT_EQ(store.lookup(QStringLiteral("s"), QStringLiteral("a")).value_or("none"), QByteArray("x"));
}

TEST(DefaultSecretStore, CanBeReplacedAndRestored) {
    SecretStore* real = &defaultSecretStore();
    EXPECT_NE(dynamic_cast<Keychain*>(real), nullptr);
    MemorySecretStore memory;
    setDefaultSecretStore(&memory);
    EXPECT_EQ(&defaultSecretStore(), &memory);
    // Has to happen before memory goes out of scope, or the default would point at a dead object.
    // The pointer comparison below shows that null brings back the same Keychain object, not a new
    // one.
    setDefaultSecretStore(nullptr);
    EXPECT_EQ(&defaultSecretStore(), real);
}

// Runs in a child process whose session bus address leads nowhere (libsecret
// keeps its bus connection for the life of a process, so the parent cannot).
TEST(KeychainWithoutService, ChildSide) {
    if (qEnvironmentVariableIsEmpty("ZT_KEYCHAIN_CHILD")) GTEST_SKIP() << "runs only as the child of ReportsUnavailable";
    Keychain keychain;
    Error error;
    EXPECT_FALSE(keychain.store(QStringLiteral("zt-test"), QStringLiteral("alice"), "secret-value", &error));
    EXPECT_EQ(error.domain(), kKeychainErrorDomain);
    EXPECT_EQ(error.code(), kKeychainErrorUnavailable);
    EXPECT_TRUE(error.localizedDescription().contains(QStringLiteral("no Secret Service")));
    // The message may end up in logs, so it must not carry the secret that was being stored.
    EXPECT_FALSE(error.localizedDescription().contains(QStringLiteral("secret-value")));
    error = {};
    EXPECT_FALSE(keychain.lookup(QStringLiteral("zt-test"), QStringLiteral("alice"), &error).has_value());
    EXPECT_EQ(error.code(), kKeychainErrorUnavailable);
    error = {};
    EXPECT_FALSE(keychain.remove(QStringLiteral("zt-test"), QStringLiteral("alice"), &error));
    EXPECT_EQ(error.code(), kKeychainErrorUnavailable);
}

TEST(KeychainWithoutService, ReportsUnavailable) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("ZT_KEYCHAIN_CHILD"), QStringLiteral("1"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/zt-bus"));
    env.remove(QStringLiteral("DISPLAY"));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=KeychainWithoutService.ChildSide")});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray out = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    // The exit code is not enough, since a run whose only test was skipped also ends with 0. This
    // line appears only if ChildSide ran its checks and passed.
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
}  // namespace zt
