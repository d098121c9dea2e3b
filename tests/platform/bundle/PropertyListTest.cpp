/*
 * Writes property lists in XML and binary form and reads them back, in memory and through files.
 * One map with many value types feeds the round trips, and cut-off copies of its encodings serve
 * as bad input. The parameterised tests run once for each format. The file tests also look at what
 * stays on disk after a write: old content, permission bits and stray files, and in one case what
 * a second thread sees meanwhile.
 */
#include "platform/bundle/PropertyList.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <sys/stat.h>
#include <thread>

using namespace zt;

namespace {

// One value of every type the mapping knows, nested.
QVariantMap everyType() {
    QVariantMap inner;
    // Empty values have to come back as empty values of their own type; unlike null ones they are
    // not dropped.
    inner.insert(QStringLiteral("empty string"), QString(""));
    inner.insert(QStringLiteral("empty data"), QByteArray(""));
    inner.insert(QStringLiteral("empty list"), QVariantList{});
    inner.insert(QStringLiteral("empty dict"), QVariantMap{});

    QVariantMap m;
    m.insert(QStringLiteral("string"), QStringLiteral("文档 <&> \"x\""));
    m.insert(QStringLiteral("int"), qint64(42));
    m.insert(QStringLiteral("negative"), qint64(-7));
    m.insert(QStringLiteral("int64 min"), qint64(INT64_MIN));
    m.insert(QStringLiteral("int64 max"), qint64(INT64_MAX));
    // Larger than INT64_MAX, so it fits no signed integer and has to come back as an unsigned one.
    m.insert(QStringLiteral("uint64 max"), quint64(UINT64_MAX));
    m.insert(QStringLiteral("real"), 2.5);
    m.insert(QStringLiteral("true"), true);
    m.insert(QStringLiteral("false"), false);
    m.insert(QStringLiteral("date"), QDateTime(QDate(2023, 5, 17), QTime(8, 30, 15), Qt::UTC));
    // Binary property lists store dates as seconds from the start of 2001, so this one becomes a
    // negative number.
    m.insert(QStringLiteral("before 2001"), QDateTime(QDate(1999, 12, 31), QTime(23, 59, 59), Qt::UTC));
    // The length is passed because the data starts with a zero byte, at which a C string would
    // end. Three escaped bytes and the seven of " binary" make 10.
    m.insert(QStringLiteral("data"), QByteArray("\x00\x01\xff binary", 10));
    m.insert(QStringLiteral("array"), QVariantList{qint64(1), QStringLiteral("two"), QVariantList{true}});
    m.insert(QStringLiteral("nested"), inner);
    return m;
}

class RoundTrip : public ::testing::TestWithParam<plist::Format> {};

TEST_P(RoundTrip, EveryTypeSurvivesWithItsType) {
    const QVariantMap original = everyType();
    const QByteArray bytes = plist::serialize(original, GetParam());
    ASSERT_FALSE(bytes.isEmpty());
    // Checks both directions: the binary marker must be there for Binary and must be absent for
    // Xml.
    EXPECT_EQ(bytes.startsWith("bplist00"), GetParam() == plist::Format::Binary);

    Error error;
    auto parsed = plist::parse(bytes, &error);
    ASSERT_TRUE(parsed) << error.toString().toStdString();
    const QVariantMap back = parsed->toMap();
    // The loop below walks only the original's keys and would not notice extra ones in the result,
    // so the key lists are compared first.
    ASSERT_EQ(back.keys(), original.keys());
    for (auto it = original.constBegin(); it != original.constEnd(); ++it) {
        EXPECT_EQ(back.value(it.key()), it.value()) << it.key().toStdString();
    }
    // QVariant compares numbers of different types by value, so the loop above could accept a
    // wrong integer type. The types at both ends of the range are therefore checked by themselves.
    EXPECT_EQ(back.value(QStringLiteral("int64 min")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(back.value(QStringLiteral("uint64 max")).typeId(), QMetaType::ULongLong);
    EXPECT_EQ(back.value(QStringLiteral("uint64 max")).toULongLong(), UINT64_MAX);
    EXPECT_EQ(back.value(QStringLiteral("negative")).toLongLong(), -7);
    // Two QDateTime values are equal if they mean the same instant, so a result in local time
    // would have passed the loop.
    EXPECT_EQ(back.value(QStringLiteral("date")).toDateTime().timeSpec(), Qt::UTC);
}

// The root does not have to be a dictionary: a list and a lone string must work too.
TEST_P(RoundTrip, TopLevelArrayAndScalar) {
    const QVariantList list{QStringLiteral("a"), qint64(-1)};
    auto parsed = plist::parse(plist::serialize(list, GetParam()));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toList(), list);

    auto scalar = plist::parse(plist::serialize(QStringLiteral("alone"), GetParam()));
    ASSERT_TRUE(scalar);
    EXPECT_EQ(scalar->toString(), QStringLiteral("alone"));
}

INSTANTIATE_TEST_SUITE_P(Formats, RoundTrip, ::testing::Values(plist::Format::Xml, plist::Format::Binary),
                         [](const auto& info) {
                             // Gives the runs readable names, such as
                             // Formats/RoundTrip.TopLevelArrayAndScalar/Xml, in place of index
                             // numbers.
                             return info.param == plist::Format::Xml ? std::string("Xml") : std::string("Binary");
                         });

// A binary date is a floating-point number of seconds, so the fraction can be kept: this one is
// 721692800.123 seconds after the start of 2001.
TEST(PropertyList, BinaryKeepsMilliseconds) {
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(1700000000123, Qt::UTC);
    auto parsed = plist::parse(plist::serialize(QVariantMap{{"d", when}}, plist::Format::Binary));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toMap().value("d").toDateTime(), when);
}

// A null entry disappears together with its key, and a null root leaves nothing to write, so the
// bytes come back empty.
TEST(PropertyList, NullValuesAreLeftOut) {
    const QVariantMap m{{"kept", 1}, {"dropped", QVariant()}};
    auto parsed = plist::parse(plist::serialize(m));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toMap().keys(), QStringList{"kept"});
    EXPECT_TRUE(plist::serialize(QVariant()).isEmpty());
}

TEST(PropertyList, BadInputGivesAnErrorNotACrash) {
    // Cutting up real encodings gives input that starts correctly and fails later. Three missing
    // bytes are enough for the binary form, because its reader starts from a fixed-size trailer at
    // the end of the data.
    const QByteArray valid = plist::serialize(everyType(), plist::Format::Binary);
    const QByteArray validXml = plist::serialize(everyType(), plist::Format::Xml);
    const QList<QByteArray> inputs = {
        QByteArray(),
        QByteArray("   "),
        QByteArray("not a plist at all"),
        QByteArray("<?xml version=\"1.0\"?><plist><dict><key>a</key>"),
        QByteArray("bplist00"),
        QByteArray("bplist00garbage-garbage-garbage-garbage"),
        valid.left(valid.size() / 2),
        valid.left(valid.size() - 3),
        validXml.left(validXml.size() / 2),
        QByteArray(64, '\0'),
    };
    for (const QByteArray& input : inputs) {
        // A new Error for each input, so an error left by the previous one cannot satisfy the
        // check.
        Error error;
        auto parsed = plist::parse(input, &error);
        EXPECT_FALSE(parsed) << input.left(40).toStdString();
        EXPECT_FALSE(error.isNull()) << input.left(40).toStdString();
        EXPECT_EQ(error.domain(), kPOSIXErrorDomain);
    }
}

TEST(PropertyList, ReadFileErrors) {
    QTemporaryDir dir;
    Error error;
    EXPECT_FALSE(plist::readFile(dir.filePath("missing.plist"), &error));
    EXPECT_EQ(error.code(), ENOENT);

    QFile empty(dir.filePath("empty.plist"));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    // Cleared so that ENOENT from the first read cannot be taken for the result of the second.
    error = Error();
    EXPECT_FALSE(plist::readFile(empty.fileName(), &error));
    // An empty file opens without trouble and fails only as content, hence EINVAL; the description
    // still has to name the file.
    EXPECT_EQ(error.code(), EINVAL);
    EXPECT_TRUE(error.localizedDescription().contains("empty.plist"));
}

TEST(PropertyList, WriteFileReplacesAndKeepsMode) {
    QTemporaryDir dir;
    const QString path = dir.filePath("prefs.plist");
    ASSERT_TRUE(plist::writeFile(path, QVariantMap{{"v", 1}}));
    // Narrows the mode between the two writes, so the check at the end shows that the replacement
    // took over the mode of the file it replaced.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0600), 0);
    ASSERT_TRUE(plist::writeFile(path, QVariantMap{{"v", 2}}, plist::Format::Binary));

    auto back = plist::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toMap().value("v").toLongLong(), 2);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Hidden files are listed as well, since a temporary file left behind by the write could have
    // a name starting with a dot.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"prefs.plist"});
}

TEST(PropertyList, WriteFileFailureLeavesOldFile) {
    QTemporaryDir dir;
    Error error;
    // Missing parent folders are not created for the caller; the write fails with ENOENT.
    EXPECT_FALSE(plist::writeFile(dir.filePath("no/such/folder/x.plist"), QVariantMap{{"v", 1}},
                                  plist::Format::Xml, &error));
    EXPECT_EQ(error.code(), ENOENT);

    const QString path = dir.filePath("x.plist");
    ASSERT_TRUE(plist::writeFile(path, QVariantMap{{"v", 1}}));
    error = Error();
    // A null value has no encoding, so the write fails, and the file must still hold the 1 written
    // before.
    EXPECT_FALSE(plist::writeFile(path, QVariant(), plist::Format::Xml, &error));
    EXPECT_FALSE(error.isNull());
    auto back = plist::readFile(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->toMap().value("v").toLongLong(), 1);
}

// A reader running beside the writer only ever sees a whole old or a whole new file.
TEST(PropertyList, ConcurrentReaderNeverSeesAPartialFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath("shared.plist");
    // The two maps differ in fill byte and in size, 256 KiB against 300 KiB, so neither a cut-off
    // file nor a mixture can match one of them.
    const QVariantMap a{{"which", "a"}, {"payload", QByteArray(256 * 1024, 'a')}};
    const QVariantMap b{{"which", "b"}, {"payload", QByteArray(300 * 1024, 'b')}};
    // The file has to exist before the reader starts, because a failed read counts as bad.
    ASSERT_TRUE(plist::writeFile(path, a));

    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, bad{0};
    std::thread reader([&] {
        // The body runs at least once even if the writer has already finished, which the check for
        // more than zero reads needs.
        do {
            auto v = plist::readFile(path);
            const QVariantMap m = v ? v->toMap() : QVariantMap();
            const QString which = m.value("which").toString();
            const QByteArray payload = m.value("payload").toByteArray();
            const bool whole = (which == "a" && payload == a.value("payload").toByteArray()) ||
                               (which == "b" && payload == b.value("payload").toByteArray());
            if (!whole) ++bad;
            ++reads;
        } while (!done.load());
    });
    bool allWritten = true;
    // Pass 0 writes b and the passes then alternate, so the content changes with each write.
    // Failures are collected instead of asserted here: returning early would destroy a thread that
    // has not been joined and end the process.
    for (int i = 0; i < 60; ++i) allWritten &= plist::writeFile(path, i % 2 ? a : b);
    done = true;
    reader.join();

    EXPECT_TRUE(allWritten);
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"shared.plist"});
}

}  // namespace
