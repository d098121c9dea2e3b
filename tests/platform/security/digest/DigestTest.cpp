/*
 * Checks the digest and Base64 helpers against fixed reference values and against each other. One
 * table of vectors drives both the in-memory and the file digest tests, so the two paths must
 * agree on the same uppercase hex. The remaining tests cover feeding data in pieces, reusing a
 * digest after a reset, POSIX error reporting for unreadable paths, and which Base64 text is
 * accepted. Each test that touches the disk makes its own temporary folder.
 */
#include "platform/security/Base64.h"
#include "platform/security/Digest.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using namespace zt::security;

namespace {

// 10,007 bytes: more than one 4096-byte piece and not a multiple of it.
QByteArray bigBlock() {
    QByteArray b(10007, '\0');
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, zero
    // included, before it repeats. The reference digests for "big" depend on this formula and on
    // the length.
    for (int i = 0; i < b.size(); ++i) b[i] = char((i * 7 + 3) % 256);
    return b;
}

struct Vector {
    const char* input;  // "big" stands for bigBlock()
    DigestAlgorithm algorithm;
    const char* hex;
};

// Reference values from independent implementations.
const Vector kVectors[] = {
    {"", DigestAlgorithm::MD5, "D41D8CD98F00B204E9800998ECF8427E"},
    {"", DigestAlgorithm::SHA1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
    {"", DigestAlgorithm::SHA512,
     "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
     "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E"},
    {"", DigestAlgorithm::CRC32, "00000000"},
    {"123456789", DigestAlgorithm::MD5, "25F9E794323B453885F5181F1B624D0B"},
    {"123456789", DigestAlgorithm::SHA1, "F7C3BC1D808E04732ADF679965CCC34CA7AE3441"},
    {"123456789", DigestAlgorithm::SHA512,
     "D9E6762DD1C8EAF6D61B3C6192FC408D4D6D5F1176D0C29169BC24E71C3F274A"
     "D27FCD5811B313D681F7E55EC02D73D499C95455B6B5BB503ACF574FBA8FFE85"},
    {"123456789", DigestAlgorithm::CRC32, "CBF43926"},
    {"33", DigestAlgorithm::CRC32, "0A6216D9"},  // leading zero kept
    {"big", DigestAlgorithm::MD5, "684F7F381A0343967A300B247BEDDB3B"},
    {"big", DigestAlgorithm::SHA1, "0F14E5AA64266720B4CF2DDD47C083B3E16ED927"},
    {"big", DigestAlgorithm::SHA512,
     "0A7F08AB43D314C2C821AB43698A0D6D56131F0185B981BBA0AE361C3E891E93"
     "88412130C12A700AB05948D0B062C045FF58B1158CA8F5E8AAFDFF87A81043D1"},
    {"big", DigestAlgorithm::CRC32, "59D929D7"},
};

// Plain inputs are measured up to their terminating NUL, so a table entry cannot hold a zero byte.
QByteArray inputOf(const Vector& v) {
    return qstrcmp(v.input, "big") == 0 ? bigBlock() : QByteArray(v.input);
}

}  // namespace

TEST(Digest, BytesMatchKnownVectors) {
    for (const auto& v : kVectors) {
        const QString hex = Digest::hexOf(v.algorithm, inputOf(v));
        EXPECT_EQ(hex, QString::fromLatin1(v.hex)) << v.input << " alg " << int(v.algorithm);
        // Two hex digits per byte: CRC32 gives 8 digits for a length of 4, which also catches a
        // dropped leading zero.
        EXPECT_EQ(std::size_t(hex.size()), 2 * Digest::lengthOf(v.algorithm));
    }
}

TEST(Digest, FilesMatchKnownVectors) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const auto& v : kVectors) {
        const QString path = dir.filePath(QStringLiteral("f"));
        QFile f(path);
        // Every vector reuses the same path, so the previous content has to go first.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(inputOf(v));
        // Closing flushes buffered data before the file is read back through its path.
        f.close();
        const auto hex = Digest::hexOfFile(v.algorithm, path);
        ASSERT_TRUE(hex.has_value()) << v.input;
        EXPECT_EQ(*hex, QString::fromLatin1(v.hex)) << v.input << " alg " << int(v.algorithm);
    }
}

TEST(Digest, StreamedPiecesEqualOneBlock) {
    const QByteArray big = bigBlock();
    for (auto alg : {DigestAlgorithm::MD5, DigestAlgorithm::SHA1, DigestAlgorithm::SHA512,
                     DigestAlgorithm::CRC32}) {
        Digest d(alg);
        // Ten pieces of 1000 bytes, then mid() cuts the last one to the 7 bytes left.
        for (int off = 0; off < big.size(); off += 1000) d.update(big.mid(off, 1000));
        EXPECT_EQ(d.finish(), Digest::of(alg, big));
        d.reset();
        EXPECT_EQ(d.finish(), Digest::of(alg, QByteArray())) << "reset starts over";
    }
}

TEST(Digest, FolderMissingOrEmptyPathGivesNone) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case { QString path; int err; };
    const Case cases[] = {
        {dir.path(), EISDIR},
        {dir.filePath(QStringLiteral("missing")), ENOENT},
        {QString(), ENOENT},
    };
    for (const auto& c : cases) {
        // A fresh error per case keeps an earlier code from satisfying a later check.
        zt::Error e;
        EXPECT_FALSE(Digest::hexOfFile(DigestAlgorithm::MD5, c.path, &e).has_value()) << c.path.toStdString();
        EXPECT_EQ(e.code(), c.err) << c.path.toStdString();
        EXPECT_EQ(e.domain(), zt::kPOSIXErrorDomain);
    }
}

TEST(Digest, ReadFileInPiecesHonoursPieceSize) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("big"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bigBlock());
    f.close();
    QByteArray seen;
    std::size_t largest = 0;
    ASSERT_TRUE(readFileInPieces(path, 4096, [&](const char* p, std::size_t n) {
        largest = std::max(largest, n);
        seen.append(p, qsizetype(n));
    }));
    EXPECT_EQ(seen, bigBlock());
    // Only an upper bound, so short reads are allowed; 10,007 bytes need at least three calls.
    EXPECT_LE(largest, 4096u);
}

TEST(Base64, RoundTripsWithoutLineBreaks) {
    // Lengths 0 to 3 cover each padding form: one byte ends in "==", two in "=", three in none.
    // The explicit length 3 keeps the literal from ending at its leading zero byte.
    const QByteArray cases[] = {QByteArray(), QByteArray("f"), QByteArray("fo"), QByteArray("foo"),
                                QByteArray("\x00\xff\x10", 3), bigBlock()};
    for (const auto& c : cases) {
        const QByteArray text = base64Encode(c);
        EXPECT_FALSE(text.contains('\n'));
        const auto back = base64Decode(text);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c);
    }
    // A round trip would also pass if both directions shared the same mistake; fixed text pins the
    // alphabet and padding.
    EXPECT_EQ(base64Encode("foobar"), QByteArray("Zm9vYmFy"));
    EXPECT_EQ(base64Encode("fo"), QByteArray("Zm8="));
}

TEST(Base64, DecodeIgnoresWhitespaceAndRejectsGarbage) {
    EXPECT_EQ(base64Decode("Zm9v\r\nYmFy\n"), std::optional<QByteArray>("foobar"));
    // In order: a character outside the alphabet, a missing pad, data after a pad, a lone
    // character carrying only 6 bits, and surplus padding after complete text.
    const char* bad[] = {"Zm9v!mFy", "Zm9", "Zm=v", "Z===", "Zm9vYmFy===="};
    for (const char* b : bad) EXPECT_FALSE(base64Decode(b).has_value()) << b;
}
