// Clear-cache flags on a real file, changed from several threads at once.
#include "foundation/ZTClearCacheInformation.h"
#include "platform/bundle/PropertyList.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <thread>
#include <vector>

namespace {

// Each test gets its own temporary folder. The "data" subfolder in the path is not made here, so
// the object under test has to create it.
class ClearCacheFlags : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("data/clearCache.plist")); }
    // Reads the file directly instead of asking the object, so a test can tell a stored false from
    // an entry that does not exist. A missing or unparsable file gives an empty map.
    QVariantMap file() const { return zt::plist::readFile(path()).value_or(QVariant()).toMap(); }
};

TEST_F(ClearCacheFlags, MissingFileKeyOrEntryReadsNo) {
    ZTClearCacheInformation flags(path());
    // Constructing the object is enough to create the file, along with its missing parent folder.
    EXPECT_TRUE(QFile::exists(path()));
    EXPECT_FALSE(flags.clearCacheSettingWindowFlag(QStringLiteral("u1")));
    EXPECT_FALSE(flags.clearCacheAlertFlag(QStringLiteral("u1")));

    ASSERT_TRUE(flags.updateClearCacheShowFlag(true, QStringLiteral("u1")));
    EXPECT_TRUE(flags.clearCacheAlertFlag(QStringLiteral("u1")));
    EXPECT_FALSE(flags.clearCacheAlertFlag(QStringLiteral("u2")));
    // The other key was never made.
    EXPECT_FALSE(file().contains(ZTClearCacheInformation::kSettingWindowFlagKey));
    EXPECT_FALSE(flags.clearCacheSettingWindowFlag(QStringLiteral("u1")));

    // True was stored for u1 above, so a copy kept in memory would still answer yes here. The
    // expected no shows that each query goes back to the file.
    QFile::remove(path());
    EXPECT_FALSE(flags.clearCacheAlertFlag(QStringLiteral("u1")));
}

TEST_F(ClearCacheFlags, InitialisationKeepsTheFirstValues) {
    ZTClearCacheInformation flags(path());
    ASSERT_TRUE(flags.initialClearCacheSettingWindowFlagAndClearCacheShowAlertFlag(true, QStringLiteral("u")));
    // The second call brings the opposite value and still reports success, but the stored true has
    // to survive it.
    ASSERT_TRUE(flags.initialClearCacheSettingWindowFlagAndClearCacheShowAlertFlag(false, QStringLiteral("u")));
    EXPECT_TRUE(flags.clearCacheSettingWindowFlag(QStringLiteral("u")));
    EXPECT_TRUE(flags.clearCacheAlertFlag(QStringLiteral("u")));

    // An entry set before the initialisation is left alone; the missing one is made.
    ASSERT_TRUE(flags.updateClearCacheSettingWindowFlag(true, QStringLiteral("v")));
    ASSERT_TRUE(flags.initialClearCacheSettingWindowFlagAndClearCacheShowAlertFlag(false, QStringLiteral("v")));
    EXPECT_TRUE(flags.clearCacheSettingWindowFlag(QStringLiteral("v")));
    EXPECT_FALSE(flags.clearCacheAlertFlag(QStringLiteral("v")));
    // A false answer alone could also mean that no entry exists, so the file itself is searched
    // for "v".
    EXPECT_TRUE(file().value(ZTClearCacheInformation::kShowAlertFlagKey).toMap().contains(QStringLiteral("v")));
}

TEST_F(ClearCacheFlags, UnreadableFileCountsAsEmpty) {
    ZTClearCacheInformation flags(path());
    QFile f(path());
    // Truncating replaces the file made by the constructor with text that cannot be parsed. The
    // update below must then start from an empty dictionary and succeed, instead of failing on the
    // old content.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("not a property list");
    f.close();
    EXPECT_FALSE(flags.clearCacheSettingWindowFlag(QStringLiteral("u")));
    ASSERT_TRUE(flags.updateClearCacheSettingWindowFlag(true, QStringLiteral("u")));
    EXPECT_TRUE(flags.clearCacheSettingWindowFlag(QStringLiteral("u")));
}

TEST_F(ClearCacheFlags, ConcurrentChangesAreNotLost) {
    // Separate instances, as the two apps have; each change locks the file.
    constexpr int kWriters = 4, kUsersEach = 25;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([this, w] {
            ZTClearCacheInformation flags(path());
            for (int i = 0; i < kUsersEach; ++i) {
                // Each writer and index gives a different name, for example "w1-u24", so no entry
                // can overwrite another and a lost change shows up as a smaller total.
                const QString user = QStringLiteral("w%1-u%2").arg(w).arg(i);
                // Writers 1 and 3 fill one dictionary, writers 0 and 2 the other, 50 entries each.
                // Changes under different keys therefore compete for the same file as well.
                if (w % 2) flags.updateClearCacheShowFlag(true, user);
                else flags.updateClearCacheSettingWindowFlag(true, user);
            }
        });
    }
    for (auto& t : writers) t.join();
    const QVariantMap root = file();
    const int total = root.value(ZTClearCacheInformation::kShowAlertFlagKey).toMap().size()
                      + root.value(ZTClearCacheInformation::kSettingWindowFlagKey).toMap().size();
    // 4 writers times 25 users make 100 entries. If two writers read the same old state and both
    // wrote it back, one entry would vanish and the sum would fall below 100.
    EXPECT_EQ(total, kWriters * kUsersEach);
}

}  // namespace
