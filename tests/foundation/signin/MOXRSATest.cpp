/*
 * Checks encryption with the public key of a certificate by decrypting the result with the
 * matching private key from a generated test pair. The pairs are made once for the whole suite,
 * while each test writes its certificates into its own folder and loads them from there. Refused
 * input is checked by its error and by the exact log lines, which a sink in the fixture collects
 * from the start of each test. Loops over several cases must therefore clear the sink before each
 * one.
 */
#include "TestKeys.h"
#include "foundation/MOXRSA.h"
#include "platform/defaults/Defaults.h"
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <unistd.h>

namespace zt::test {
namespace {

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write(bytes);
    return path;
}

class MOXRSATest : public ::testing::Test {
protected:
    // Generating RSA keys is slow, so both pairs are shared by all tests and must not be modified;
    // tests that need a damaged certificate work on a copy.
    static void SetUpTestSuite() {
        rsa1024_ = new TestKeyPair(makeRSAKeyPair(1024));
        rsa2048_ = new TestKeyPair(makeRSAKeyPair(2048));
    }
    static void TearDownTestSuite() {
        delete rsa1024_;
        delete rsa2048_;
    }
    MOXRSA load(const TestKeyPair& pair) {
        auto rsa = MOXRSA::initWithCertificatePath(writeFile(dir_, QStringLiteral("pub.der"), pair.certificateDER));
        // ASSERT cannot be used in a function that returns a value. GoogleTest reports the
        // exception as a failure of the running test.
        if (!rsa) throw std::runtime_error("test certificate refused");
        return *rsa;
    }
    static TestKeyPair* rsa1024_;
    static TestKeyPair* rsa2048_;
    QTemporaryDir dir_;
    log::CaptureSink log_;
};
TestKeyPair* MOXRSATest::rsa1024_ = nullptr;
TestKeyPair* MOXRSATest::rsa2048_ = nullptr;

TEST_F(MOXRSATest, PlainTextUpToMaxPlainLenDecryptsWithThePrivateKey) {
    const MOXRSA rsa = load(*rsa1024_);
    // A 1024-bit key has 128 bytes, and the limit is 12 less: 128 - 12 = 116. PKCS#1 v1.5 padding
    // itself takes at least 11 bytes and would allow 117.
    EXPECT_EQ(rsa.maxPlainLen(), 116u);
    // The longest text, a short one and an empty one: each fills one whole block, so the cipher
    // has 128 bytes whatever the length of the text.
    for (const QByteArray& plain : {QByteArray(116, 'p'), QByteArray("Secret-1"), QByteArray()}) {
        const auto cipher = rsa.encryptWithData(plain);
        ASSERT_TRUE(cipher.has_value()) << plain.size();
        EXPECT_EQ(cipher->size(), 128);
        EXPECT_EQ(rsa1024_->decrypt(*cipher).value_or("<failed>"), plain);
    }
    // PKCS#1 padding is random: the same text never gives the same cipher twice.
    EXPECT_NE(rsa.encryptWithData("x"), rsa.encryptWithData("x"));
}

TEST_F(MOXRSATest, OneByteOverMaxPlainLenIsRefusedWithTheLengthsLogged) {
    const MOXRSA rsa = load(*rsa1024_);
    Error error;
    // 117 bytes would still fit the padding, so this refusal comes from the class's own limit and
    // not from the crypto library.
    EXPECT_FALSE(rsa.encryptWithData(QByteArray(117, 'p'), &error).has_value());
    EXPECT_EQ(error.domain(), kMOXRSAErrorDomain);
    EXPECT_EQ(error.code(), kMOXRSAErrorTooLong);
    EXPECT_TRUE(log_.contains(QStringLiteral("117"))) << log_.lines().join('\n').toStdString();
    EXPECT_TRUE(log_.contains(QStringLiteral("maxPlainLen 116")));
}

TEST_F(MOXRSATest, StringsAreEncryptedAsASCII) {
    const MOXRSA rsa = load(*rsa1024_);
    const auto cipher = rsa.encryptWithString(QStringLiteral("Pa55 w0rd!~"));
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(rsa1024_->decrypt(*cipher).value_or("<failed>"), QByteArray("Pa55 w0rd!~"));
}

TEST_F(MOXRSATest, NonASCIITextGivesNoResultAndAnError) {
    const MOXRSA rsa = load(*rsa1024_);
    // Three ways to leave ASCII: Chinese characters, a letter that Latin-1 could still hold in one
    // byte, and an emoji stored as two UTF-16 units. None may be replaced by a question mark or
    // cut, because a different password would then be encrypted.
    for (const QString& text : {QStringLiteral("密码123"), QStringLiteral("caf\u00e9"), QStringLiteral("a\U0001F600")}) {
        Error error;
        log_.clear();
        EXPECT_FALSE(rsa.encryptWithString(text, &error).has_value());
        EXPECT_EQ(error.code(), kMOXRSAErrorNotASCII);
        EXPECT_FALSE(log_.contains(text)) << "the password reached the log";
        // Exactly one line is logged, so the refusal is reported but not repeated at several
        // levels.
        EXPECT_EQ(log_.lines().size(), 1);
    }
}

TEST_F(MOXRSATest, LongerKeysWork) {
    const MOXRSA rsa = load(*rsa2048_);
    // The same rule for 2048 bits: 256 - 12 = 244.
    EXPECT_EQ(rsa.maxPlainLen(), 244u);
    const auto cipher = rsa.encryptWithData(QByteArray(244, 'q'));
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->size(), 256);
    EXPECT_EQ(rsa2048_->decrypt(*cipher).value_or("<failed>"), QByteArray(244, 'q'));
    EXPECT_FALSE(rsa.encryptWithData(QByteArray(245, 'q')).has_value());
}

TEST_F(MOXRSATest, BadCertificatesGiveNoInstanceAndTheirLogLine) {
    struct Case {
        const char* what;
        QString path;
        const char* line;
    };
    // This certificate is well formed and only its key has the wrong type, so it gets past parsing
    // and fails at a later step with a different message.
    const TestKeyPair ec = makeECKeyPair();
    QByteArray trailing = rsa1024_->certificateDER;
    // The certificate is complete and four bytes follow it. A parser that stops at the end of the
    // structure would accept this, so the loader must also check that all input was used.
    trailing.append("junk");
    QByteArray truncated = rsa1024_->certificateDER;
    truncated.chop(10);
    const std::vector<Case> cases = {
        {"missing", dir_.filePath(QStringLiteral("absent.der")), "Can not find pub.der"},
        {"empty path", QString(), "Can not find pub.der"},
        {"a folder", dir_.path(), "Can not find pub.der"},
        {"empty file", writeFile(dir_, QStringLiteral("empty.der"), {}), "Can not read certificate from pub.der"},
        {"random bytes", writeFile(dir_, QStringLiteral("rnd.der"), QByteArray(300, '\x5a')),
         "Can not read certificate from pub.der"},
        {"PEM instead of DER", writeFile(dir_, QStringLiteral("pem.der"), rsa1024_->certificatePEM),
         "Can not read certificate from pub.der"},
        {"truncated", writeFile(dir_, QStringLiteral("trunc.der"), truncated), "Can not read certificate from pub.der"},
        {"trailing bytes", writeFile(dir_, QStringLiteral("trail.der"), trailing),
         "Can not read certificate from pub.der"},
        {"EC key", writeFile(dir_, QStringLiteral("ec.der"), ec.certificateDER), "SecTrustCopyPublicKey fail"},
    };
    for (const Case& c : cases) {
        log_.clear();
        Error error;
        EXPECT_FALSE(MOXRSA::initWithCertificatePath(c.path, &error).has_value()) << c.what;
        // The whole list is compared, so an additional line fails the case just like a wrong one.
        EXPECT_EQ(log_.lines(), QStringList{QString::fromUtf8(c.line)}) << c.what;
        EXPECT_EQ(error.domain(), kMOXRSAErrorDomain) << c.what;
    }
}

TEST_F(MOXRSATest, UnreadableCertificateIsLogged) {
    QString path = writeFile(dir_, QStringLiteral("locked.der"), rsa1024_->certificateDER);
    ::chmod(path.toLocal8Bit().constData(), 0);
    // Permission bits do not stop root, so the test checks whether the file is still readable
    // before relying on chmod.
    if (::access(path.toLocal8Bit().constData(), R_OK) == 0) {
        // Root reads any file; a write-only sysfs attribute stays unreadable.
        path = QStringLiteral("/sys/bus/pci/rescan");
        if (!QFile::exists(path)) GTEST_SKIP() << "no unreadable file available";
    }
    Error error;
    EXPECT_FALSE(MOXRSA::initWithCertificatePath(path, &error).has_value());
    // A file that exists but cannot be read has its own message, distinct from the one for content
    // that is not a certificate.
    EXPECT_EQ(log_.lines(), QStringList{QStringLiteral("Can not read from pub.der")});
    EXPECT_EQ(error.code(), kMOXRSAErrorNoCertificate);
}

TEST_F(MOXRSATest, InitUsesTheSettingThenTheBundledResource) {
    const QString path = writeFile(dir_, QStringLiteral("setting.der"), rsa2048_->certificateDER);
    Defaults::standard().setValue(MOXRSA::kCertificatePathKey, path);
    auto fromSetting = MOXRSA::init();
    // Removed before the assertion below, which would leave the test on failure and keep the
    // setting for all later tests.
    Defaults::standard().remove(MOXRSA::kCertificatePathKey);
    ASSERT_TRUE(fromSetting.has_value());
    // 244 belongs to the 2048-bit certificate named by the setting; the bundled one would give
    // 116.
    EXPECT_EQ(fromSetting->maxPlainLen(), 244u);

    // The certificate shipped among the resources: a 1024-bit RSA key.
    auto bundled = MOXRSA::init();
    ASSERT_TRUE(bundled.has_value()) << log_.lines().join('\n').toStdString();
    EXPECT_EQ(bundled->maxPlainLen(), 116u);

    // A resources folder without the certificate.
    const QByteArray saved = qgetenv("ZT_RESOURCES_DIR");
    // The folder holds only setting.der at this point, and the setting is already gone, so neither
    // source can supply a certificate.
    qputenv("ZT_RESOURCES_DIR", dir_.path().toLocal8Bit());
    log_.clear();
    EXPECT_FALSE(MOXRSA::init().has_value());
    qputenv("ZT_RESOURCES_DIR", saved);
    EXPECT_EQ(log_.lines(), QStringList{QStringLiteral("Can not find pub.der")});
}

}  // namespace
}  // namespace zt::test
