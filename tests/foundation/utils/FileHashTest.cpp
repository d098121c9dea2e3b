/*
 * Compares file digests with fixed uppercase hex strings. The fixture writes each content into its
 * own temporary folder, and FileHash then reads it back by path, so reading in pieces is tested
 * along with the algorithms. A hand-made context takes the place of an algorithm to show how the
 * reader drives its callbacks. The last test hashes data and text straight from memory and expects
 * the same MD5 values as for files.
 */
#include "foundation/FileHash.h"
#include "foundation/NSData+DataValidation.h"
#include "foundation/NSString+PathUtils.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using zt::FileHash;

namespace {

// 10,007 bytes: more than two 4096-byte pieces, not a multiple of the piece.
QByteArray bigBlock() {
    // The size splits as 4096 + 4096 + 1815, so hashing a full buffer for the short last piece
    // would change the digest. The bytes run 3, 10, 17 and so on, wrapping at 256, and include
    // zeros and values above 127.
    QByteArray b(10007, '\0');
    for (int i = 0; i < b.size(); ++i) b[i] = char((i * 7 + 3) % 256);
    return b;
}

// One content with its expected digests. The hex strings have fixed lengths of 32, 40, 128 and 8
// digits, so leading zeros belong to the expected value.
struct FileVector {
    const char* name;
    QByteArray content;
    const char* md5;
    const char* sha1;
    const char* sha512;
    const char* crc32;
};

class FileHashVectors : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }
    // Leaving the function closes the file, which flushes it before the caller hashes the path.
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    QString write(const char* name, const QByteArray& content) {
        const QString path = dir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }
    QTemporaryDir dir;
};

}  // namespace

TEST_F(FileHashVectors, AllAlgorithmsMatchKnownVectors) {
    // The row "leadingzero" is there for its CRC, 0A6216D9: printed without padding it would come
    // out one digit short. The empty file shows the same for 00000000, and also that an empty file
    // has a digest, unlike a missing one.
    const FileVector cases[] = {
        {"empty", QByteArray(), "D41D8CD98F00B204E9800998ECF8427E", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709",
         "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
         "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E",
         "00000000"},
        {"digits", QByteArray("123456789"), "25F9E794323B453885F5181F1B624D0B",
         "F7C3BC1D808E04732ADF679965CCC34CA7AE3441",
         "D9E6762DD1C8EAF6D61B3C6192FC408D4D6D5F1176D0C29169BC24E71C3F274A"
         "D27FCD5811B313D681F7E55EC02D73D499C95455B6B5BB503ACF574FBA8FFE85",
         "CBF43926"},
        {"big", bigBlock(), "684F7F381A0343967A300B247BEDDB3B", "0F14E5AA64266720B4CF2DDD47C083B3E16ED927",
         "0A7F08AB43D314C2C821AB43698A0D6D56131F0185B981BBA0AE361C3E891E93"
         "88412130C12A700AB05948D0B062C045FF58B1158CA8F5E8AAFDFF87A81043D1",
         "59D929D7"},
        {"leadingzero", QByteArray("33"), "182BE0C5CDCD5072BB1864CDEE4D3D6E",
         "B6692EA5DF920CAD691C20319A6FFFD7A4A766B8",
         "3163A8D6A4540ECF1794ECE0245F291154D30E1080359D2E994EF79C1A469AA0"
         "CD808769D9C7EE30CA342C6803D2EBCEC3EB71A928D6DB187DFB1FC2CF640395",
         "0A6216D9"},
    };
    for (const auto& c : cases) {
        const QString path = write(c.name, c.content);
        EXPECT_EQ(FileHash::md5HashOfFileAtPath(path), QString::fromLatin1(c.md5)) << c.name;
        EXPECT_EQ(FileHash::sha1HashOfFileAtPath(path), QString::fromLatin1(c.sha1)) << c.name;
        EXPECT_EQ(FileHash::sha512HashOfFileAtPath(path), QString::fromLatin1(c.sha512)) << c.name;
        EXPECT_EQ(FileHash::crc32HashOfFileAtPath(path), QString::fromLatin1(c.crc32)) << c.name;
    }
}

TEST_F(FileHashVectors, FolderMissingOrEmptyPathYieldNoDigest) {
    // A folder, a path with nothing behind it and an empty path each have to give no value, rather
    // than the digest of empty input.
    const QString paths[] = {dir.path(), dir.filePath(QStringLiteral("missing")), QString()};
    for (const auto& p : paths) {
        EXPECT_FALSE(FileHash::md5HashOfFileAtPath(p).has_value()) << p.toStdString();
        EXPECT_FALSE(FileHash::crc32HashOfFileAtPath(p).has_value()) << p.toStdString();
    }
}

TEST_F(FileHashVectors, CustomContextSeesPiecesOfAtMost4096Bytes) {
    const QString path = write("big", bigBlock());
    std::size_t fed = 0, largest = 0, inits = 0;
    // The context takes the place of a hash: init runs once before the data, update gets each
    // piece, and final fills digestLength bytes. The lambdas hold references to the local
    // counters, so the context must not outlive this test.
    zt::HashComputationContext ctx;
    ctx.init = [&] { ++inits; };
    ctx.update = [&](const char*, std::size_t n) { fed += n; largest = std::max(largest, n); };
    // Two bytes become four hex digits. The second one, 0x01, has to be printed as "01" to give
    // "AB01".
    ctx.final = [](unsigned char* out) { out[0] = 0xAB; out[1] = 0x01; };
    ctx.digestLength = 2;
    EXPECT_EQ(FileHash::hashOfFileAtPath(path, ctx), QStringLiteral("AB01"));
    EXPECT_EQ(inits, 1u);
    // The sum shows that no byte is skipped or fed twice; the size of the largest piece is checked
    // on its own below.
    EXPECT_EQ(fed, 10007u);
    EXPECT_LE(largest, FileHash::kReadPieceSize);
}

TEST(DataValidation, Md5OfDataAndText) {
    EXPECT_EQ(zt::DataValidation::md5(QByteArray()), QStringLiteral("D41D8CD98F00B204E9800998ECF8427E"));
    EXPECT_EQ(zt::DataValidation::md5(QByteArray("123456789")), QStringLiteral("25F9E794323B453885F5181F1B624D0B"));
    // Text is hashed as UTF-8, up to the first zero character.
    EXPECT_EQ(zt::PathUtils::md5(QStringLiteral("123456789")), QStringLiteral("25F9E794323B453885F5181F1B624D0B"));
    EXPECT_EQ(zt::PathUtils::md5(QString::fromUtf8("中文")), QStringLiteral("A7BAC2239FCDCB3A067903D8077C4A07"));
    // The length 14 covers nine digits, the zero and "tail". Without it the string would end at
    // the zero before reaching the hash, and the cut would not be tested.
    EXPECT_EQ(zt::PathUtils::md5(QString::fromUtf8("123456789\0tail", 14)),
              QStringLiteral("25F9E794323B453885F5181F1B624D0B"));
}
