// The session record on real files in a temp folder, with the token in the
// real Secret Service of the test session (and the in-memory store where a
// failing keychain is needed).
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTPathIndicator.h"
#include "platform/bundle/PropertyList.h"
#include "platform/log/Log.h"
#include "platform/security/Keychain.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUuid>

#include <atomic>
#include <thread>

namespace {

// The real secret store outlives a single test, so a random UUID keeps the items of different
// tests and runs apart.
QString uniqueUser(const char* prefix) {
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A file that cannot be opened gives the same empty result as an empty file; tests that must tell
// the two apart check for existence separately.
QByteArray readBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The parent folder has to be made first, because tests call this before any record object has
// created "data". The ASSERT leaves only this helper, not the calling test.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Looks the token up in the store without going through a record object. No result can mean either
// a missing item or a failed lookup.
std::optional<QString> keychainToken(const QString& userID) {
    const auto secret = zt::defaultSecretStore().lookup(ZTGlobeInformation::kKeychainService, userID);
    if (!secret) return std::nullopt;
    return QString::fromUtf8(*secret);
}

// Fills the record as the client's sign-in does and writes it.
void signIn(ZTGlobeInformation& globe, const QString& userID, const QString& token, bool https = true) {
    ZTGlobeServer server;
    server.setAddress(QStringLiteral("docs.example.test"));
    server.setAuthPort(QStringLiteral("9998"));
    server.setUseHttps(https);
    // The setters work on separate value objects; nothing reaches the record until setServer and
    // setAccount hand them over, and nothing is saved before update.
    globe.setServer(server);
    ZTGlobeAccount account;
    account.setName(QStringLiteral("张三"));
    account.setUserID(userID);
    account.setTokenID(token);
    globe.setAccount(account);
    zt::Error error;
    ASSERT_TRUE(globe.update(&error)) << error.toString().toStdString();
}

// Starts from the record's current account and blanks the three fields with empty, non-null
// strings. The server part is not touched, so it stays in the record after signing out.
void logout(ZTGlobeInformation& globe) {
    ZTGlobeAccount account = globe.account();
    account.setName(QString(""));
    account.setUserID(QString(""));
    account.setTokenID(QString(""));
    globe.setAccount(account);
    zt::Error error;
    ASSERT_TRUE(globe.update(&error)) << error.toString().toStdString();
}

// Gives each test a fresh folder for the record file. Secrets are not isolated this way: unless a
// test passes its own MemorySecretStore, they go to the store shared by the whole session.
class SessionRecord : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("data/zentrove.globe")); }
};

TEST_F(SessionRecord, RoundTripKeepsTheTokenOutOfTheFile) {
    const QString user = uniqueUser("u-");
    // The token contains the user id, which is stored in the file. The check below therefore looks
    // for the whole token, prefix included.
    const QString token = QStringLiteral("tok-") + user;
    {
        // The writer goes out of scope before anything is read back, so the reader below can only
        // know what reached the file and the keychain.
        ZTGlobeInformation writer(path(), false);
        signIn(writer, user, token);
    }
    const QByteArray bytes = readBytes(path());
    EXPECT_TRUE(bytes.startsWith("<?xml")) << bytes.constData();
    EXPECT_FALSE(bytes.contains(token.toUtf8()));
    EXPECT_FALSE(bytes.contains("tokenId"));

    ZTGlobeInformation reader(path(), true);
    EXPECT_EQ(reader.server().address(), QStringLiteral("docs.example.test"));
    EXPECT_EQ(reader.server().authPort(), QStringLiteral("9998"));
    EXPECT_TRUE(reader.server().useHttps());
    EXPECT_EQ(reader.account().name(), QStringLiteral("张三"));
    EXPECT_EQ(reader.account().userID(), user);
    EXPECT_EQ(reader.account().tokenID(), token);
    EXPECT_TRUE(reader.isLogin());
    // The token was loaded from the keychain, yet the descriptor still equals the dictionary in
    // the file. A loaded token must not slip into the descriptor.
    EXPECT_EQ(reader.descriptor(), zt::plist::readFile(path())->toMap());
}

TEST_F(SessionRecord, FilesReadAsTheyStand) {
    const QString user = uniqueUser("f-");
    // The file below has no token, so the record can count as signed in only through this keychain
    // item.
    ASSERT_TRUE(zt::defaultSecretStore().store(ZTGlobeInformation::kKeychainService, user, "t"));
    const QByteArray full = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>server</key><dict><key>server</key><string>h</string><key>authPort</key><string>9998</string>"
        "<key>useHttps</key><true/></dict>"
        "<key>account</key><dict><key>name</key><string>n</string><key>userId</key><string>%1</string></dict>"
        "</dict></plist>").arg(user).toUtf8();
    // One damaged or incomplete file with the results expected from it. hasUserID is judged by a
    // non-empty identifier, and hasUseHttps tells a missing key from a stored false, since
    // useHttps reads false for both.
    struct Case {
        const char* what;
        QByteArray file;
        bool hasUserID, isLogin, useHttps, hasUseHttps;
        QString address;
    };
    QByteArray noUser = full;
    // The replacement works on exact text. If the spelling of the template above changes, this
    // removes nothing and the case silently becomes a second "complete" one.
    noUser.replace("<key>userId</key><string>" + user.toUtf8() + "</string>", "");
    QByteArray noHttps = full;
    noHttps.replace("<key>useHttps</key><true/>", "");
    const Case cases[] = {
        {"complete", full, true, true, true, true, "h"},
        {"no userId", noUser, false, false, true, true, "h"},
        {"no useHttps", noHttps, true, true, false, false, "h"},
        {"empty file", "", false, false, false, false, ""},
        {"an array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>",
         false, false, false, false, ""},
        {"not a property list", "\x01\x02garbage<dict>", false, false, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(path(), c.file);
        // All cases reuse one path, so a new object is made after each rewrite to load the new
        // content.
        ZTGlobeInformation globe(path(), true);
        EXPECT_EQ(!globe.identifier().isEmpty(), c.hasUserID);
        EXPECT_EQ(globe.isLogin(), c.isLogin);
        EXPECT_EQ(globe.server().useHttps(), c.useHttps);
        EXPECT_EQ(globe.server().hasUseHttps(), c.hasUseHttps);
        EXPECT_EQ(globe.server().address(), c.address);
        // Reading never changes the file.
        EXPECT_EQ(readBytes(path()), c.file);
    }
}

TEST_F(SessionRecord, MissingFileIsCreatedEmpty) {
    // Even a read-only instance creates the missing file. It has zero bytes, not an empty property
    // list, so loading has to accept an empty file as an empty record.
    ZTGlobeInformation globe(path(), true);
    EXPECT_TRUE(QFile::exists(path()));
    EXPECT_EQ(QFile(path()).size(), 0);
    EXPECT_FALSE(globe.isLogin());
    EXPECT_TRUE(globe.identifier().isEmpty());
    EXPECT_EQ(globe.account(), ZTGlobeAccount());
}

TEST_F(SessionRecord, LegacyTokenMovesIntoTheKeychain) {
    const QString user = uniqueUser("legacy-");
    const QByteArray legacy = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        "<key>server</key><dict><key>server</key><string>h</string><key>authPort</key><string>80</string></dict>"
        "<key>account</key><dict><key>name</key><string>n</string><key>userId</key><string>%1</string>"
        "<key>tokenId</key><string>clear-token</string></dict></dict></plist>").arg(user).toUtf8();
    // Written before any record object exists, so the constructor finds a file that still holds
    // the token in clear.
    writeBytes(path(), legacy);

    // No keychain item: the file's token is used.
    {
        ZTGlobeInformation reader(path(), true);
        // Loading alone moves nothing: the token is taken from the file and used, and the keychain
        // stays without an item until a writable instance saves.
        EXPECT_EQ(reader.account().tokenID(), QStringLiteral("clear-token"));
        EXPECT_TRUE(reader.isLogin());
    }
    // A keychain item wins over the file's token.
    ASSERT_TRUE(zt::defaultSecretStore().store(ZTGlobeInformation::kKeychainService, user, "kc-token"));
    {
        ZTGlobeInformation reader(path(), true);
        EXPECT_EQ(reader.account().tokenID(), QStringLiteral("kc-token"));
    }
    // Without this removal the writer below would load "kc-token", and the move of the file's own
    // token could not be observed.
    ASSERT_TRUE(zt::defaultSecretStore().remove(ZTGlobeInformation::kKeychainService, user));

    // The next write moves the token into the keychain and out of the file.
    {
        ZTGlobeInformation writer(path(), false);
        // No field is changed before the save, so the move has to be part of every write and not a
        // reaction to a new token.
        ASSERT_TRUE(writer.update());
    }
    EXPECT_EQ(keychainToken(user), QStringLiteral("clear-token"));
    const QByteArray bytes = readBytes(path());
    EXPECT_FALSE(bytes.contains("tokenId"));
    EXPECT_FALSE(bytes.contains("clear-token"));
    // The file no longer holds a token, so this value can come only from the keychain.
    EXPECT_EQ(ZTGlobeInformation(path(), true).account().tokenID(), QStringLiteral("clear-token"));
}

TEST_F(SessionRecord, ReadOnlyInstanceNeverWrites) {
    const QString user = uniqueUser("ro-");
    {
        ZTGlobeInformation writer(path(), false);
        signIn(writer, user, QStringLiteral("tok"));
    }
    const QByteArray before = readBytes(path());

    ZTGlobeInformation reader(path(), true);
    ZTGlobeAccount account = reader.account();
    account.setUserID(QStringLiteral("someone-else"));
    account.setTokenID(QString(""));
    // Setting the account changes the object in memory. On a writable instance a changed user with
    // a blank token would drop the old user's secret on saving, which makes this a strict test of
    // the read-only rule.
    reader.setAccount(account);
    // The sink has to exist before update is called, since it captures the lines logged from then
    // on.
    zt::log::CaptureSink sink;
    zt::Error error;
    EXPECT_FALSE(reader.update(&error));
    EXPECT_FALSE(error.isNull());
    // The text is compared exactly as it is logged, spelling included, so changing the message
    // means changing this line as well.
    EXPECT_TRUE(sink.contains(QStringLiteral("WARRING: +sharedGlobeInformation is readonly!")));
    EXPECT_EQ(readBytes(path()), before);
    // Refusing the file write is not enough: the keychain item must be left alone too.
    EXPECT_EQ(keychainToken(user), QStringLiteral("tok"));
}

TEST_F(SessionRecord, TwoUsersGetTwoIdentifiersAndLogoutDropsTheToken) {
    ZTGlobeInformation globe(path(), false);
    // A fixed id is used here instead of a random one, because the MD5 of "abc" is a published
    // test value that can be written down below.
    signIn(globe, QStringLiteral("abc"), QStringLiteral("token-a"));
    // Upper-case hexadecimal MD5 of the user id.
    EXPECT_EQ(globe.identifier(), QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(keychainToken(QStringLiteral("abc")), QStringLiteral("token-a"));

    // The record has to remember which user its stored token belongs to. By the time it is saved,
    // the account it holds no longer names that user.
    logout(globe);
    EXPECT_TRUE(globe.identifier().isEmpty());
    EXPECT_FALSE(globe.isLogin());
    // The token of the user who signed out is gone, although the record's
    // user id was blanked before the write.
    EXPECT_EQ(keychainToken(QStringLiteral("abc")), std::nullopt);

    const QString other = uniqueUser("b-");
    signIn(globe, other, QStringLiteral("token-b"));
    // An MD5 digest has 16 bytes, which gives 32 hexadecimal digits.
    EXPECT_EQ(globe.identifier().size(), 32);
    EXPECT_NE(globe.identifier(), QStringLiteral("900150983CD24FB0D6963F7D28E17F72"));
    EXPECT_EQ(globe.identifier(), globe.identifier().toUpper());
    // A second object computes the same identifier from the file alone, so it depends on nothing
    // but the stored user id.
    EXPECT_EQ(ZTGlobeInformation(path(), true).identifier(), globe.identifier());
    // Signing out removes "token-b" from the real secret store, so the test leaves no item behind
    // for this user.
    logout(globe);
}

TEST_F(SessionRecord, FailedKeychainIsReported) {
    // Declared before the record that receives its address, so it is destroyed after it.
    zt::MemorySecretStore secrets;
    ZTGlobeInformation globe(path(), false, &secrets);
    // The store fails only from here on; the record was constructed while it still worked.
    secrets.setUnavailable(true);
    ZTGlobeAccount account;
    account.setName(QStringLiteral("n"));
    account.setUserID(QStringLiteral("u"));
    account.setTokenID(QStringLiteral("secret-token-value"));
    globe.setAccount(account);
    zt::log::CaptureSink sink;
    zt::Error error;
    EXPECT_FALSE(globe.update(&error));
    EXPECT_EQ(error.domain(), zt::kKeychainErrorDomain);
    // The token must appear neither in the error, which callers may show or log, nor in the
    // captured log lines.
    EXPECT_FALSE(error.toString().contains(QStringLiteral("secret-token-value")));
    EXPECT_FALSE(sink.lines().join(QChar(u'\n')).contains(QStringLiteral("secret-token-value")));
    EXPECT_TRUE(sink.contains(QStringLiteral("session record:")));

    secrets.setUnavailable(false);
    // The same object is saved again without setting the account anew. The failed attempt must
    // have kept the token as pending, otherwise nothing would be stored and the count would be 0.
    EXPECT_TRUE(globe.update(&error));
    EXPECT_EQ(secrets.count(), 1);
}

TEST_F(SessionRecord, FailedFileWriteIsReported) {
    zt::MemorySecretStore secrets;
    ZTGlobeInformation globe(path(), false, &secrets);
    // A folder where the file's temporary sibling would go makes the write fail.
    ASSERT_TRUE(QFile::remove(path()));
    // rmdir succeeds only on an empty folder, so removing the record file must have left nothing
    // else in "data".
    ASSERT_TRUE(QDir(dir.path()).rmdir(QStringLiteral("data")));
    // An ordinary file now takes the name of the parent folder. No path below it can be opened or
    // created, which fails the write even for root, where removing permissions would not.
    ASSERT_TRUE(QFile(dir.filePath(QStringLiteral("data"))).open(QIODevice::WriteOnly));
    zt::Error error;
    EXPECT_FALSE(globe.update(&error));
    EXPECT_FALSE(error.isNull());
}

TEST_F(SessionRecord, ReaderNeverSeesAPartialFile) {
    zt::MemorySecretStore secrets;
    ZTGlobeInformation writer(path(), false, &secrets);
    // The two names differ in character and length: 4000 and 9000 characters, or 12000 and 27000
    // bytes in UTF-8. A truncated or mixed file therefore cannot yield either of them whole.
    const QString names[2] = {QString(4000, QChar(u'甲')), QString(9000, QChar(u'乙'))};
    ZTGlobeAccount account;
    account.setUserID(QStringLiteral("u"));
    account.setName(names[0]);
    writer.setAccount(account);
    // The first complete record must be in place before the reader starts, because the empty file
    // made by the constructor would count as a bad read.
    ASSERT_TRUE(writer.update());

    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, reads{0};
    // Reads the file with the plist reader directly, so no record object stands between the bytes
    // on disk and the check. Only the atomics are shared and modified by both sides while the
    // thread runs.
    std::thread reader([&] {
        while (!done.load()) {
            const auto root = zt::plist::readFile(path());
            const QString name = root ? root->toMap().value(QStringLiteral("account")).toMap()
                                            .value(QStringLiteral("name")).toString()
                                      : QString();
            // A file that is missing or cannot be parsed gave an empty name above, so it is
            // counted here along with wrong names.
            if (name != names[0] && name != names[1]) ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Every save switches the length, so the file grows and shrinks in turn. The last round, i
        // = 299, leaves the longer name.
        account.setName(names[i % 2]);
        writer.setAccount(account);
        ASSERT_TRUE(writer.update());
    }
    // Let the reader finish at least a few reads against the final file too.
    while (reads.load() < 3) std::this_thread::yield();
    done = true;
    // After the join the counters no longer change, so the result and the number in the message
    // belong together.
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
}

TEST(PathIndicator, CategoryNames) {
    // Types 1 to 7 have names; 0 and 8 test the values just outside that range, which give an
    // empty string instead of an error.
    const std::pair<unsigned, const char*> cases[] = {
        {0, ""},
        {1, "MyDocuments.localized"},
        {2, "GroupDocuments.localized"},
        {3, "Libraries.localized"},
        {4, "SharedDocuments.localized"},
        {5, "ArchiveLibraries.localized"},
        {6, "ShareGroupDocuments.localized"},
        {7, "UnSyncCatalogs.localized"},
        {8, ""},
    };
    for (const auto& [type, name] : cases) EXPECT_EQ(ZTPathIndicator::categoryNameWithType(type), QString::fromUtf8(name)) << type;
}

TEST(PathIndicator, LocationsBelowTheDataFolder) {
    // The environment belongs to the whole process, so the old value is kept and put back at the
    // end for the tests that follow.
    const QByteArray saved = qgetenv("XDG_DATA_HOME");
    // The variable is changed again further down and the result has to follow, so the location
    // must be worked out on each call and not kept from the first one.
    qputenv("XDG_DATA_HOME", "/tmp/xdg-data");
    EXPECT_EQ(ZTPathIndicator::pathForApplicationSupport(), QStringLiteral("/tmp/xdg-data/Zentrove"));
    EXPECT_EQ(ZTPathIndicator::pathForGlobeInformation(), QStringLiteral("/tmp/xdg-data/Zentrove/zentrove.globe"));
    EXPECT_EQ(ZTPathIndicator::pathForclearCachePlist(), QStringLiteral("/tmp/xdg-data/Zentrove/clearCache.plist"));
    EXPECT_EQ(ZTPathIndicator::pathForCoreDataStorage(), QStringLiteral("/tmp/xdg-data/Zentrove/COREDATA"));
    EXPECT_EQ(ZTPathIndicator::pathForBackup(), QStringLiteral("/tmp/xdg-data/Zentrove/BACKUP"));
    EXPECT_EQ(ZTPathIndicator::pathForDownloadFileInformation(), QStringLiteral("/tmp/xdg-data/Zentrove/download.info"));
    // A relative value is not a valid XDG folder.
    qputenv("XDG_DATA_HOME", "relative/data");
    EXPECT_EQ(ZTPathIndicator::pathForApplicationSupport(), QDir::homePath() + QStringLiteral("/.local/share/Zentrove"));
    // The functions only compose paths. Asking for a location must not create the folder.
    EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/xdg-data/Zentrove")));
    qputenv("XDG_DATA_HOME", saved);
}

// Both instances use the same file, but only the default one may save. Asking twice for the shared
// one must give the same object, not a second copy of the record.
TEST(SessionInstances, SharedIsReadOnlyDefaultIsWritable) {
    ZTGlobeInformation& shared = ZTGlobeInformation::sharedGlobeInformation();
    ZTGlobeInformation& writable = ZTGlobeInformation::defaultGlobeInformation();
    EXPECT_TRUE(shared.isReadonly());
    EXPECT_FALSE(writable.isReadonly());
    EXPECT_EQ(shared.path(), ZTPathIndicator::pathForGlobeInformation());
    EXPECT_EQ(writable.path(), shared.path());
    EXPECT_EQ(&shared, &ZTGlobeInformation::sharedGlobeInformation());
}

}  // namespace
