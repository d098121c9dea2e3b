/*
 * Exercises string lookup, resource paths, language choice and pattern expansion against a
 * throw-away resources folder. The fixture writes small JSON tables and an image there, points
 * ZT_RESOURCES_DIR at it and pins the language to English, so lookups do not depend on the
 * machine's locale. The language and the resources folder are process-wide settings, which is why
 * tests that change them clear them again with an empty value. Environment variables are put back
 * by a guard object when it is destroyed.
 */
#include "platform/bundle/Bundle.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace zt;

namespace {

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // A null array unsets the variable, while an empty but non-null one sets it to an empty value.
    // The language cases depend on that difference.
    void set(const char* name, const QByteArray& value) {
        remember(name);
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value.isNull())
                qunsetenv(name.constData());
            else
                qputenv(name.constData(), value);
        }
    }

private:
    void remember(const char* name) {
        // Only the first value seen for a name is kept. ResourcesDirectoryOrder changes
        // ZT_RESOURCES_DIR a second time after SetUp; with two entries the destructor, which goes
        // through them in order, would end by restoring the temporary path.
        for (const auto& s : saved_)
            if (s.first == name) return;
        // An unset variable is recorded as a null array, which the destructor turns back into an
        // unset.
        saved_.emplace_back(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
    }
    std::vector<std::pair<QByteArray, QByteArray>> saved_;
};

// ASSERT_TRUE returns from the function it stands in, so this has to be void. A failure here is
// recorded, but the caller carries on.
void writeText(const QString& path, const QByteArray& text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // The text reaches the disk when f is destroyed at the end of the function, so callers can
    // read the file straight away.
    f.write(text);
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        writeText(dir_.filePath("strings/en/Localizable.json"),
                  R"({"登录": "Sign In", "count": "%ld files", "number": 5})");
        writeText(dir_.filePath("strings/en/Messages.json"), R"({"401001": "Session expired"})");
        writeText(dir_.filePath("strings/en/Broken.json"), R"({"登录": "Sign)");
        // Traditional Chinese gets only this one table and Simplified Chinese gets no folder at
        // all; the last lookup cases depend on that gap.
        writeText(dir_.filePath("strings/zh-Hant/Localizable.json"), R"({"登录": "登入"})");
        writeText(dir_.filePath("images/icon.png"), "png");
        env_.set("ZT_RESOURCES_DIR", QFile::encodeName(dir_.path()));
        bundle::setPreferredLanguage("en");
    }
    void TearDown() override {
        bundle::setPreferredLanguage({});
        bundle::setResourcesDirectory({});
    }
    QTemporaryDir dir_;
    // Declared after dir_ and so destroyed before it: the variable stops pointing at the folder
    // before the folder is deleted.
    EnvGuard env_;
};

TEST_F(BundleTest, LookupFallsBackToTheKey) {
    struct Case {
        const char* language;
        QString key;
        // An empty table name stands for Localizable, as the first two rows show by expecting the
        // same text.
        QString table;
        QString expected;
    } cases[] = {
        {"en", "登录", "", "Sign In"},
        {"en", "登录", "Localizable", "Sign In"},
        {"en", "401001", "Messages", "Session expired"},
        {"en", "missing key", "", "missing key"},
        {"en", "登录", "NoSuchTable", "登录"},
        {"en", "登录", "Broken", "登录"},           // malformed table reads as empty
        {"en", "number", "", "number"},           // non-string values are ignored
        {"en", "登录", "../en/Localizable", "登录"},  // a table name never leaves the folder
        {"zh-Hant", "登录", "", "登入"},
        {"zh-Hans", "登录", "", "登录"},  // no zh-Hans table here: the key is the text
    };
    for (const Case& c : cases) {
        // The language changes between rows without any other reset, so text found for one
        // language must not be served for the next: the same key gives "Sign In" under en and "登入"
        // under zh-Hant.
        bundle::setPreferredLanguage(c.language);
        EXPECT_EQ(bundle::localizedString(c.key, c.table), c.expected)
            << c.language << " " << c.key.toStdString() << " / " << c.table.toStdString();
    }
}

// Eight threads make 200 passes of two lookups, 3200 in all, over two tables. Nothing is looked up
// before they start, so the very first lookups in this folder already compete. The threads only
// raise an atomic counter, and the check waits until all have joined.
TEST_F(BundleTest, ConcurrentLookupsAgree) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                if (bundle::localizedString("登录") != "Sign In") ++wrong;
                if (bundle::localizedString("401001", "Messages") != "Session expired") ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// Walks down the order of choice by taking away one source at a time: the environment variable,
// then the folder set in code, then the source tree.
TEST_F(BundleTest, ResourcesDirectoryOrder) {
    EXPECT_EQ(bundle::resourcesDirectory(), QDir::cleanPath(dir_.path()));

    QTemporaryDir other;
    bundle::setResourcesDirectory(other.path());
    EXPECT_EQ(bundle::resourcesDirectory(), QDir::cleanPath(dir_.path())) << "the environment wins";

    // The null value unsets the variable, so the folder set above comes into play.
    env_.set("ZT_RESOURCES_DIR", QByteArray());
    EXPECT_EQ(bundle::resourcesDirectory(), QDir::cleanPath(other.path()));

    // A folder that does not exist is passed over, although it was set explicitly.
    bundle::setResourcesDirectory(other.filePath("does-not-exist"));
    // Nothing beside the test executable: the source tree's folder is the last resort.
    EXPECT_TRUE(bundle::resourcesDirectory().endsWith("/resources"));
    // The ending alone could match a path with nothing behind it, so a real table is looked for
    // too.
    EXPECT_TRUE(QFileInfo(bundle::resourcesDirectory() + "/strings/en/Localizable.json").isFile());
}

// The extension may come with a dot, without one or inside the name, and the same absolute path
// results. An empty string is the answer both for a missing resource and for a name that is not
// accepted.
TEST_F(BundleTest, PathForResource) {
    const QString icon = QDir::cleanPath(dir_.path()) + "/images/icon.png";
    EXPECT_EQ(bundle::pathForResource("images/icon", "png"), icon);
    EXPECT_EQ(bundle::pathForResource("images/icon", ".png"), icon);
    EXPECT_EQ(bundle::pathForResource("images/icon.png"), icon);
    // A folder counts as a resource too, not just a regular file.
    EXPECT_EQ(bundle::pathForResource("images"), QDir::cleanPath(dir_.path()) + "/images");
    EXPECT_TRUE(bundle::pathForResource("images/missing", "png").isEmpty());
    EXPECT_TRUE(bundle::pathForResource("../etc/passwd").isEmpty());
    // One step down into images and two steps up end beside the resources folder, not in it.
    EXPECT_TRUE(bundle::pathForResource("images/../../x").isEmpty());
    EXPECT_TRUE(bundle::pathForResource("/etc/passwd").isEmpty());
    EXPECT_TRUE(bundle::pathForResource("images/icon", "png/../x").isEmpty());
    EXPECT_TRUE(bundle::pathForResource("").isEmpty());
}

// The variables count in the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG, and the first non-empty
// one decides. With LC_ALL=zh_CN.UTF-8, LC_MESSAGES=de_DE and LANG=fr_FR the answer is zh-Hans.
// LANGUAGE may hold a list, of which zh_TW:zh_CN shows the first entry winning.
TEST(BundleLanguage, FromTheEnvironment) {
    struct Case {
        QByteArray language, lcAll, lcMessages, lang;
        const char* expected;
    } cases[] = {
        {{}, {}, {}, "zh_CN.UTF-8", "zh-Hans"},
        {{}, {}, {}, "zh_SG", "zh-Hans"},
        {{}, {}, {}, "zh", "zh-Hans"},
        {{}, {}, {}, "zh_TW.UTF-8", "zh-Hant"},
        {{}, {}, {}, "zh_HK", "zh-Hant"},
        {{}, {}, {}, "zh-Hant-TW", "zh-Hant"},
        {{}, {}, {}, "de_DE.UTF-8", "en"},
        {{}, {}, {}, "C", "en"},
        {{}, {}, {}, {}, "en"},
        {"zh_TW:zh_CN", {}, {}, "de_DE", "zh-Hant"},
        {{}, "zh_CN.UTF-8", "de_DE", "fr_FR", "zh-Hans"},
        {{}, {}, "zh_HK.UTF-8", "en_US", "zh-Hant"},
        {"", "", "", "zh_CN", "zh-Hans"},
    };
    // A language set in code would hide the environment, so it is cleared first.
    bundle::setPreferredLanguage({});
    for (const Case& c : cases) {
        // One guard per row, so all four variables are back to their old values before the next
        // row starts.
        EnvGuard env;
        env.set("LANGUAGE", c.language);
        env.set("LC_ALL", c.lcAll);
        env.set("LC_MESSAGES", c.lcMessages);
        env.set("LANG", c.lang);
        EXPECT_EQ(bundle::preferredLanguage(), c.expected)
            << c.language.constData() << "|" << c.lcAll.constData() << "|" << c.lcMessages.constData()
            << "|" << c.lang.constData();
    }
}

// A language set in code is reduced to a supported one as well: zh-Hant stays, while fr becomes
// en.
TEST(BundleLanguage, OverrideIsNormalised) {
    bundle::setPreferredLanguage("zh-Hant");
    EXPECT_EQ(bundle::preferredLanguage(), "zh-Hant");
    bundle::setPreferredLanguage("fr");
    EXPECT_EQ(bundle::preferredLanguage(), "en");
    bundle::setPreferredLanguage({});
}

// The rows describe a single pass from left to right in which %@, %d, %ld and %lld each use up the
// next argument. In "%%@ is literal" the %% is taken first and gives a percent sign, so the @ is
// plain text and the argument stays unused. Unknown sequences use up no argument.
TEST(BundleFormat, Table) {
    struct Case {
        QString pattern;
        QStringList args;
        QString expected;
    } cases[] = {
        {"%@ uploaded", {"a.txt"}, "a.txt uploaded"},
        {"%@ of %ld, %d or %lld", {"x", "2", "3", "4"}, "x of 2, 3 or 4"},
        {"100%%", {}, "100%"},
        {"%%@ is literal", {"unused"}, "%@ is literal"},
        {"%@|%@", {"%@", "%d"}, "%@|%d"},         // substituted text is never expanded again
        {"%@", {"%%"}, "%%"},
        {"%@ and %@", {"one"}, "one and "},       // too few arguments: empty
        {"%@", {"one", "two"}, "one"},            // too many: ignored
        {"%s %x %5d %", {"a"}, "%s %x %5d %"},    // unknown sequences stay as written
        {"%l", {"a"}, "%l"},
        {"%lx", {"a"}, "%lx"},
        {"", {"a"}, ""},
        {"无参数", {}, "无参数"},
        {"%@个文件", {"3"}, "3个文件"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bundle::format(c.pattern, c.args), c.expected) << c.pattern.toStdString();
    }
}

}  // namespace
