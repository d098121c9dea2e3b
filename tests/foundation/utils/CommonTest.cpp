/*
 * Exercises the static helpers of Common: picking a capture out of text by regular expression,
 * slicing the first part out of a multipart answer, judging paths, and finding the document root.
 * The table-driven tests stream the pattern, data or path into the failure message, so a broken
 * row can be told from its neighbours. The root path test differs in that it works on the
 * environment of the whole process and on a temporary folder.
 */
#include "foundation/Common.h"
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

using zt::Common;

TEST(CommonCatchValue, FirstCaptureOfFirstMatch) {
    // std::nullopt means no capture at all, for want of a match, a group or a valid pattern. An
    // empty QString means the group matched nothing between its brackets. For "xb" with (a)?(b),
    // group 1 stays unset, so the answer comes from group 2.
    struct Case { const char* text; const char* pattern; std::optional<QString> value; };
    const Case cases[] = {
        {"file locked by [alice] since noon", "\\[(.*?)\\]", QStringLiteral("alice")},
        {"[a] and [b]", "\\[(.*?)\\]", QStringLiteral("a")},
        {"owner <li\nne> x", "<(.*)>", QStringLiteral("li\nne")},       // "." spans line breaks
        {"用户 张三 锁定", "用户\\s(\\p{L}+)\\s", QString::fromUtf8("张三")},
        {"nothing here", "\\[(.*)\\]", std::nullopt},
        {"text", "([unclosed", std::nullopt},
        {"abc", "b", std::nullopt},                                       // no group
        {"xb", "(a)?(b)", QStringLiteral("b")},                           // group 1 takes no part
        {"[]", "\\[(.*)\\]", QString()},                                  // empty capture is a value
    };
    for (const auto& c : cases) {
        const auto got = Common::catchValue(QString::fromUtf8(c.text), QString::fromUtf8(c.pattern));
        EXPECT_EQ(got.has_value(), c.value.has_value()) << c.pattern;
        // Dereferencing an empty optional is undefined, so the values are compared only when both
        // exist; the check above has already reported a mismatch.
        if (got && c.value) {
            EXPECT_EQ(*got, *c.value) << c.pattern;
        }
    }
}

TEST(CommonBoundary, ExtractsFirstPartWithLeadingLineEnd) {
    // Between the first two boundaries lie 16 bytes: two line ends, ten bytes of JSON and one line
    // end. Two bytes are dropped from each end, which leaves the 12 expected.
    const QByteArray answer =
        "--XYZ\r\n\r\n{\"meta\":1}\r\n--XYZ\r\n\r\nsecond part\r\n--XYZ--";
    EXPECT_EQ(Common::getDataWithBoundary(QStringLiteral("--XYZ"), answer), QByteArray("\r\n{\"meta\":1}"));
}

TEST(CommonBoundary, FewerThanThreeBoundariesGiveEmpty) {
    // The fourth row has two boundaries and so no complete first part. In the last row the part is
    // "ab", two bytes, while four have to be trimmed away.
    const QByteArray cases[] = {
        QByteArray(),
        QByteArray("no boundary at all"),
        QByteArray("--XYZ"),
        QByteArray("--XYZ\r\n\r\nonly\r\n--XYZ--"),
        QByteArray("--XYZ--XYZ--XYZ"),        // three, but nothing between them
        QByteArray("--XYZab--XYZ--XYZ--"),    // part shorter than its two line ends
    };
    for (const auto& c : cases) EXPECT_TRUE(Common::getDataWithBoundary(QStringLiteral("--XYZ"), c).isEmpty()) << c.constData();
    EXPECT_TRUE(Common::getDataWithBoundary(QString(), QByteArray("a--b--c")).isEmpty());
}

TEST(CommonPaths, ParentPathSameAndUndeleteNode) {
    EXPECT_TRUE(Common::isParentPathSame(QStringLiteral("/a/b/x.txt"), QStringLiteral("/a/b/y.txt")));
    EXPECT_FALSE(Common::isParentPathSame(QStringLiteral("/a/b/x.txt"), QStringLiteral("/a/c/x.txt")));
    struct Case { const char* path; bool undelete; };
    // The root and its direct children count as undelete nodes; one level deeper, or an empty
    // path, does not.
    const Case cases[] = {{"/", true}, {"/cat", true}, {"/cat/entry", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(Common::isUndeleteNode(QString::fromUtf8(c.path)), c.undelete) << c.path;
}

TEST(CommonPaths, RootPathBesideTheStoreResource) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The environment is shared by the tests of this process, so the old value is kept to be put
    // back at the end.
    const QByteArray saved = qgetenv("ZT_RESOURCES_DIR");
    qputenv("ZT_RESOURCES_DIR", QFile::encodeName(dir.path()));
    EXPECT_FALSE(Common::getRootPath().has_value());
    QFile f(dir.filePath(QStringLiteral("zentrove.sqlite")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    // DocRoot is never created here, so the answer depends on the database file alone. The result
    // ends in a slash.
    EXPECT_EQ(Common::getRootPath(), dir.path() + QStringLiteral("/DocRoot/"));
    qputenv("ZT_RESOURCES_DIR", saved);
}
