/*
 * Checks the path predicates of PathUtils and the create helpers of FileManagerCreate against a
 * real tree on disk. The fixture builds that tree afresh for each of its tests, so one test may
 * empty or replace parts of it without touching the next. The predicates serve twice: they are
 * tested on their own first, and the creation tests then use them to see what stands at a path.
 * Failures are checked through the return value, the state left on disk and the log.
 */
#include "foundation/NSFileManager+Create.h"
#include "foundation/NSString+PathUtils.h"
#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <limits>

using zt::FileManagerCreate;
using zt::PathUtils;

namespace {

// Holds a temporary tree with a five-byte file, an empty dot file, a nested folder with one file
// in it, and three links: to the file, to the folder and to nothing.
class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        root = tmp.path();
        ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("folder/inner")));
        writeFile(QStringLiteral("file.txt"), "12345");
        writeFile(QStringLiteral(".hidden"), "");
        writeFile(QStringLiteral("folder/inner/keep.txt"), "x");
        ASSERT_TRUE(QFile::link(p(QStringLiteral("file.txt")), p(QStringLiteral("link-to-file"))));
        ASSERT_TRUE(QFile::link(p(QStringLiteral("folder")), p(QStringLiteral("link-to-folder"))));
        // Nothing is ever created at "nowhere", so this link exists while its target does not.
        ASSERT_TRUE(QFile::link(p(QStringLiteral("nowhere")), p(QStringLiteral("dangling"))));
    }
    QString p(const QString& rel) const { return root + QLatin1Char('/') + rel; }
    // Returns void because ASSERT_TRUE leaves the function with a plain return.
    void writeFile(const QString& rel, const QByteArray& content) {
        QFile f(p(rel));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    QTemporaryDir tmp;
    QString root;
};

// What size() gives when there is nothing to measure. It has to differ from 0, which is the answer
// for an empty file and for a folder.
constexpr quint64 kNone = std::numeric_limits<quint64>::max();

}  // namespace

TEST_F(Paths, PredicatesFollowLinks) {
    struct Case { const char* rel; bool exist, file, dir, hidden; quint64 size; };
    // Links answer for their target: link-to-file has size 5, and a dangling link looks the same
    // as a missing path. The row "missing/.x" shows that a leading dot is not enough to be hidden;
    // the entry must exist.
    const Case cases[] = {
        {"file.txt", true, true, false, false, 5},
        {"folder", true, false, true, false, 0},
        {".hidden", true, true, false, true, 0},
        {"missing", false, false, false, false, kNone},
        {"missing/.x", false, false, false, false, kNone},
        {"link-to-file", true, true, false, false, 5},
        {"link-to-folder", true, false, true, false, 0},
        {"dangling", false, false, false, false, kNone},
    };
    for (const auto& c : cases) {
        const QString path = p(QString::fromLatin1(c.rel));
        EXPECT_EQ(PathUtils::exist(path), c.exist) << c.rel;
        EXPECT_EQ(PathUtils::existFile(path), c.file) << c.rel;
        EXPECT_EQ(PathUtils::existDirectory(path), c.dir) << c.rel;
        EXPECT_EQ(PathUtils::hidden(path), c.hidden) << c.rel;
        EXPECT_EQ(PathUtils::size(path), c.size) << c.rel;
    }
    EXPECT_FALSE(PathUtils::exist(QString()));
    EXPECT_EQ(PathUtils::size(QString()), kNone);
}

TEST(PathConstant, TopThreeLevelsAreFixed) {
    struct Case { const char* path; bool constant; };
    // What counts is the number of names in the path. The root has none,
    // "/MyDocuments.localized/entry" has two and is still constant, and a third name ends it.
    // Doubled and trailing slashes add no name, so "//MyDocuments.localized//entry" also has two.
    const Case cases[] = {
        {"/", true},
        {"/MyDocuments.localized", true},
        {"/MyDocuments.localized/entry", true},
        {"/MyDocuments.localized/entry/", true},
        {"/MyDocuments.localized/entry/x", false},
        {"/MyDocuments.localized/entry/x/y", false},
        {"//MyDocuments.localized//entry", true},
    };
    for (const auto& c : cases) EXPECT_EQ(PathUtils::constant(QString::fromUtf8(c.path)), c.constant) << c.path;
}

TEST_F(Paths, CreateHelpers) {
    using Fn = bool (*)(const QString&);
    enum Expect { File, Folder };
    struct Case {
        const char* name;
        Fn fn;
        const char* rel;
        bool result;
        Expect after;  // what is at the path afterwards
    };
    // The rows run in order on one tree, and several use file.txt or folder again. A replace that
    // would succeed on either must therefore stay out of this table: it would empty them and break
    // the checks after the loop. Replacing is tested on its own further down.
    const Case cases[] = {
        {"file if missing makes parents", FileManagerCreate::createFileIfNotExist, "new/a/b/f.txt", true, File},
        {"file if missing keeps file", FileManagerCreate::createFileIfNotExist, "file.txt", true, File},
        {"file if missing on folder fails", FileManagerCreate::createFileIfNotExist, "folder", false, Folder},
        {"dir if missing makes parents", FileManagerCreate::createDirectoryIfNotExist, "d1/d2/d3", true, Folder},
        {"dir if missing keeps folder", FileManagerCreate::createDirectoryIfNotExist, "folder", true, Folder},
        {"dir if missing on file fails", FileManagerCreate::createDirectoryIfNotExist, "file.txt", false, File},
        {"file replace makes parents", FileManagerCreate::createFileAlwaysReplace, "r/s/t.txt", true, File},
        {"file replace on folder fails", FileManagerCreate::createFileAlwaysReplace, "folder", false, Folder},
        {"dir replace makes parents", FileManagerCreate::createDirectoryAlwaysReplace, "e1/e2", true, Folder},
        {"dir replace on file fails", FileManagerCreate::createDirectoryAlwaysReplace, "file.txt", false, File},
    };
    for (const auto& c : cases) {
        const QString path = p(QString::fromLatin1(c.rel));
        EXPECT_EQ(c.fn(path), c.result) << c.name;
        // A path that should hold a file is checked with existFile and not just for presence, so a
        // folder made by mistake is noticed.
        const bool present = c.after == File ? PathUtils::existFile(path) : PathUtils::existDirectory(path);
        EXPECT_TRUE(present) << c.name;
    }
    // Nothing was lost on the failing cases.
    EXPECT_EQ(PathUtils::size(p(QStringLiteral("file.txt"))), 5u);
    // The file lies two levels down, so it also shows that the refused calls on "folder" did not
    // clear its contents.
    EXPECT_TRUE(PathUtils::existFile(p(QStringLiteral("folder/inner/keep.txt"))));
    EXPECT_FALSE(FileManagerCreate::createFileIfNotExist(QString()));
    EXPECT_FALSE(FileManagerCreate::createDirectoryIfNotExist(QString()));
}

// The file starts with five bytes, so size 0 afterwards shows that the old content is gone and was
// not merely kept.
TEST_F(Paths, FileAlwaysReplaceEmptiesTheFile) {
    EXPECT_TRUE(FileManagerCreate::createFileAlwaysReplace(p(QStringLiteral("file.txt"))));
    EXPECT_EQ(PathUtils::size(p(QStringLiteral("file.txt"))), 0u);
}

TEST_F(Paths, DirectoryAlwaysReplaceEmptiesTheFolder) {
    EXPECT_TRUE(FileManagerCreate::createDirectoryAlwaysReplace(p(QStringLiteral("folder"))));
    EXPECT_TRUE(PathUtils::existDirectory(p(QStringLiteral("folder"))));
    // Hidden and System are added because dot files and broken links would otherwise be passed
    // over and the folder would look empty. NoDotAndDotDot leaves out the two entries that each
    // folder has.
    EXPECT_TRUE(QDir(p(QStringLiteral("folder"))).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot));
}

// The link itself gives way to a real, new folder. Following it instead would empty the folder it
// points to.
TEST_F(Paths, DirectoryAlwaysReplaceOnLinkKeepsTheTarget) {
    EXPECT_TRUE(FileManagerCreate::createDirectoryAlwaysReplace(p(QStringLiteral("link-to-folder"))));
    EXPECT_TRUE(PathUtils::existFile(p(QStringLiteral("folder/inner/keep.txt"))));
    // existDirectory follows links and would be true for the old link as well, so the kind of the
    // entry is checked separately.
    EXPECT_FALSE(QFileInfo(p(QStringLiteral("link-to-folder"))).isSymLink());
    EXPECT_TRUE(PathUtils::existDirectory(p(QStringLiteral("link-to-folder"))));
}

TEST_F(Paths, FailuresAreLoggedWithThePath) {
    // The sink must exist before the call that fails, since it is the place where the message is
    // looked for.
    zt::log::CaptureSink sink;
    const QString folder = p(QStringLiteral("folder"));
    EXPECT_FALSE(FileManagerCreate::createFileAlwaysReplace(folder));
    EXPECT_TRUE(sink.contains(folder));
}
