/*
 * Checks a store of preferences that keeps each domain in a property list file of its own below
 * XDG_CONFIG_HOME. The fixture points that variable at a temporary folder before a test creates
 * its objects. Several tests open more than one object on the same domain, write through one and
 * read through another, so the values have to travel through the file. The rest cover typed reads,
 * a damaged file, domain names and the shared instances.
 */
#include "platform/defaults/Defaults.h"

#include "platform/bundle/PropertyList.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace zt;

namespace {

class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir_.path()));
    }
    void TearDown() override { qputenv("XDG_CONFIG_HOME", saved_); }
    // Builds the expected path by hand, so filePath() is checked against an independent value.
    QString plistPath(const QString& domain) const { return dir_.path() + "/Zentrove/" + domain + ".plist"; }

    QTemporaryDir dir_;
    QByteArray saved_;
};

// Two instances of one domain behave as two processes sharing the file.
TEST_F(DefaultsTest, RoundTripAcrossInstances) {
    Defaults writer("com.zentrove.test");
    Defaults reader("com.zentrove.test");
    EXPECT_EQ(writer.filePath(), plistPath("com.zentrove.test"));
    // Makes the reader look before the file exists. It later has to notice that the file has
    // appeared and not hold on to its empty view.
    EXPECT_FALSE(reader.value("ServerID").isValid());

    const QVariantMap values{
        {"ServerID", QStringLiteral("doc.example.test")},
        {"AuthportNew", qint64(9998)},
        {"AutoLogin", true},
        {"Ratio", 0.25},
        {"Blob", QByteArray("\x00\x01", 2)},
        {"When", QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), Qt::UTC)},
        {"List", QVariantList{QStringLiteral("a"), qint64(2)}},
        {"Dict", QVariantMap{{"k", QStringLiteral("v")}}},
    };
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) writer.setValue(it.key(), it.value());

    // Compares the whole map, so a lost, extra or altered entry fails, whatever its type.
    EXPECT_EQ(reader.dictionaryRepresentation(), values);
    EXPECT_EQ(reader.string("ServerID"), "doc.example.test");
    EXPECT_EQ(reader.integer("AuthportNew"), 9998);
    EXPECT_TRUE(reader.boolValue("AutoLogin"));

    // Changes in the other direction are seen without an explicit synchronize.
    reader.setValue("AccountName", QStringLiteral("alice"));
    EXPECT_EQ(writer.string("AccountName"), "alice");
    reader.remove("AutoLogin");
    EXPECT_FALSE(writer.value("AutoLogin").isValid());
    EXPECT_FALSE(writer.boolValue("AutoLogin"));
    // Storing a null value removes the key.
    writer.setValue("ServerID", QVariant());
    reader.synchronize();
    EXPECT_FALSE(reader.dictionaryRepresentation().contains("ServerID"));

    // A third instance started later reads the file from scratch.
    Defaults late("com.zentrove.test");
    EXPECT_EQ(late.dictionaryRepresentation(), reader.dictionaryRepresentation());
}

// Reads the file's bytes directly instead of through another Defaults object, which pins down the
// format on disk as well as the value.
TEST_F(DefaultsTest, FileIsAnXmlPropertyList) {
    Defaults d("group.com.zentrove.shared");
    d.setValue("ocdispalyPath", QStringLiteral("/Volumes/Zentrove/MyDocuments.localized"));
    QFile f(plistPath("group.com.zentrove.shared"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    EXPECT_TRUE(bytes.startsWith("<?xml"));
    auto parsed = plist::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->toMap().value("ocdispalyPath").toString(), "/Volumes/Zentrove/MyDocuments.localized");
}

// Two threads add 40 distinct keys each through separate objects. A write based on an outdated
// copy would drop keys the other side had just added, and the total would fall short of 80.
TEST_F(DefaultsTest, ChangesToDifferentKeysFromBothSidesAllSurvive) {
    Defaults a("com.zentrove.race");
    Defaults b("com.zentrove.race");
    constexpr int kPerSide = 40;
    std::thread ta([&] {
        for (int i = 0; i < kPerSide; ++i) a.setValue(QStringLiteral("a%1").arg(i), i);
    });
    std::thread tb([&] {
        for (int i = 0; i < kPerSide; ++i) b.setValue(QStringLiteral("b%1").arg(i), i);
    });
    ta.join();
    tb.join();
    // A fresh object takes its content from the file, not from what either writer remembers.
    Defaults check("com.zentrove.race");
    const QVariantMap all = check.dictionaryRepresentation();
    EXPECT_EQ(all.size(), 2 * kPerSide);
    for (int i = 0; i < kPerSide; ++i) {
        EXPECT_EQ(all.value(QStringLiteral("a%1").arg(i)).toLongLong(), i);
        EXPECT_EQ(all.value(QStringLiteral("b%1").arg(i)).toLongLong(), i);
    }
}

TEST_F(DefaultsTest, UnreadableFileIsKeptAsideNotLost) {
    // The damaged file is planted before a Defaults object exists, so its folder has to be made
    // here.
    QDir().mkpath(dir_.path() + "/Zentrove");
    const QString path = plistPath("com.zentrove.broken");
    {
        // The enclosing block closes the file, so the half-written text is on disk before it is
        // read.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("<?xml version=\"1.0\"?><plist><dict><key>half");
    }
    Defaults d("com.zentrove.broken");
    EXPECT_TRUE(d.dictionaryRepresentation().isEmpty());
    QFile original(path);
    ASSERT_TRUE(original.open(QIODevice::ReadOnly));
    EXPECT_TRUE(original.readAll().endsWith("half")) << "reading leaves the file alone";
    original.close();

    // The first write moves the damaged content to a .bad file next to it and then starts a new
    // list, which a later object can read.
    d.setValue("k", 1);
    QFile aside(path + ".bad");
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    EXPECT_TRUE(aside.readAll().endsWith("half"));
    Defaults again("com.zentrove.broken");
    EXPECT_EQ(again.integer("k"), 1);
}

// Each row overwrites the same key and reads it in three ways. "YES" is true but counts as 0, "12"
// is true and 12, and 2.75 is cut to 2. A value with no sensible form in the requested type gives
// the empty string, false or 0, and so does a missing key.
TEST_F(DefaultsTest, TypedAccessors) {
    Defaults d("com.zentrove.types");
    struct Case {
        QVariant stored;
        QString asString;
        bool asBool;
        qint64 asInteger;
    } cases[] = {
        {QVariant(), "", false, 0},
        {QStringLiteral("YES"), "YES", true, 0},
        {QStringLiteral("no"), "no", false, 0},
        {QStringLiteral("12"), "12", true, 12},
        {true, "", true, 1},
        {qint64(0), "0", false, 0},
        {qint64(-3), "-3", true, -3},
        {2.75, "2.75", true, 2},
        {QVariantList{1}, "", false, 0},
    };
    for (const Case& c : cases) {
        d.setValue("k", c.stored);
        EXPECT_EQ(d.string("k"), c.asString) << c.stored.toString().toStdString();
        EXPECT_EQ(d.boolValue("k"), c.asBool) << c.stored.toString().toStdString();
        EXPECT_EQ(d.integer("k"), c.asInteger) << c.stored.toString().toStdString();
    }
}

// Removing a key that is not there changes nothing, so no file may appear. The path can be asked
// for all the same.
TEST_F(DefaultsTest, RemovingAMissingKeyWritesNothing) {
    Defaults d("com.zentrove.nothing");
    d.remove("absent");
    EXPECT_FALSE(QFileInfo::exists(d.filePath()));
}

// The name contains both a parent step and a slash, yet the file has to sit directly in the
// folder, not above it or in a subfolder.
TEST_F(DefaultsTest, DomainsNeverLeaveTheFolder) {
    Defaults d("../escape/x");
    EXPECT_EQ(QFileInfo(d.filePath()).absolutePath(), dir_.path() + "/Zentrove");
}

// Compares addresses, because asking for a suite by name must return the very object that the
// shortcut returns. This test runs without the fixture, so only the end of the path is known and
// compared.
TEST(DefaultsRegistry, NamedSuitesAreSingletons) {
    EXPECT_EQ(&Defaults::suite("com.zentrove.client"), &Defaults::standard());
    EXPECT_EQ(&Defaults::suite("group.com.zentrove.shared"), &Defaults::shared());
    EXPECT_NE(&Defaults::standard(), &Defaults::shared());
    EXPECT_TRUE(Defaults::shared().filePath().endsWith("/Zentrove/group.com.zentrove.shared.plist"));
}

}  // namespace
