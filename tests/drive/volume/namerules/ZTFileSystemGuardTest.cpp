// Name rules read from property lists: one table of names per rule set.
#include "drive/volume/ZTFileSystemGuard.h"
#include "platform/bundle/PropertyList.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

// Builds one rule and leaves out a key whose value is invalid. So rule("prefix") has no type and
// rule(QVariant(), 1) no label, while rule("") does have a label, an empty one.
QVariantMap rule(const QVariant& label, const QVariant& type = {}) {
    QVariantMap r;
    if (label.isValid()) r.insert("label", label);
    if (type.isValid()) r.insert("type", type);
    return r;
}

class GuardTest : public ::testing::Test {
protected:
    // Writes the list to a real file and reads it back. EXPECT is used because ASSERT returns
    // without a value, which this function cannot do.
    std::unique_ptr<ZTFileSystemGuard> guardWith(const QVariant& root) {
        const QString path = dir_.path() + "/guard.plist";
        EXPECT_TRUE(zt::plist::writeFile(path, root));
        return ZTFileSystemGuard::initWithPath(path);
    }
    QTemporaryDir dir_;
};

// The answer is 1 for a forbidden name, 2 for one that is not synced and 0 for neither. "~$"
// stands in both lists to show which is asked first.
TEST_F(GuardTest, ClassifiesNamesByRuleType) {
    const QVariantMap root{
        {"forbidden", QVariantList{rule("bad", 2), rule("~$", 0), rule("")}},
        {"noSync", QVariantList{rule("~$", 0), rule(".swp", 1), rule("Exact", 3), rule("prefix"),
                                rule("seven", 7), rule(QVariant(), 1), rule("mid", 2)}},
    };
    const auto guard = guardWith(root);
    ASSERT_TRUE(guard);
    const struct {
        const char* name;
        // "notes.swp.txt" gives 0 because type 1 looks at the end of the name only, and "Exactly"
        // because type 3 wants the whole name.
        int expected;
    } cases[] = {
        {"~$report.docx", 1},      // forbidden and no-sync: forbidden wins
        {"badname", 1},            {"a-bad-name", 1}, {"namebad", 1},  // type 2 anywhere
        {"notes.swp", 2},          {"notes.swp.txt", 0},
        {"Exact", 2},              {"exact", 0},      {"Exactly", 0},  // type 3: whole name, case counts
        {"prefixed.txt", 2},       {"pre", 0},        // missing type = prefix; label longer than name
        {"seven", 0},              // type 7 never matches
        {"a mid b", 2},            {"ordinary.txt", 0}, {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(guard->analyseNameType(c.name), c.expected) << c.name;
    EXPECT_EQ(guard->forbiddenLabels().size(), 2);  // the empty label is ignored
    // Seven rules less the one without a label make 6. The type 7 rule is counted although it
    // matches nothing.
    EXPECT_EQ(guard->noSyncLabels().size(), 6);     // the rule without label is ignored
}

// Unreadable content still gives a guard, one that answers 0, while a missing file or a folder
// gives none. Callers must therefore check for null.
TEST_F(GuardTest, EmptyMalformedOrMissingListsClassifyNothing) {
    const QString garbage = dir_.path() + "/garbage.plist";
    QFile f(garbage);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a property list");
    f.close();
    const auto broken = ZTFileSystemGuard::initWithPath(garbage);
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->analyseNameType("anything~"), 0);

    const auto empty = guardWith(QVariantMap());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->analyseNameType("x.swp"), 0);

    // Both faults at once: a string in place of a list, and a list whose items are not rules. Each
    // is passed over.
    const auto wrongShape = guardWith(QVariantMap{{"noSync", "not an array"}, {"forbidden", QVariantList{"x", 3}}});
    ASSERT_TRUE(wrongShape);
    EXPECT_EQ(wrongShape->analyseNameType("x"), 0);

    EXPECT_EQ(ZTFileSystemGuard::initWithPath(dir_.path() + "/missing.plist"), nullptr);
    EXPECT_EQ(ZTFileSystemGuard::initWithPath(dir_.path()), nullptr);  // a folder is no file
}

// Checks the list that ships with the program. Here "~$report.docx" gives 2, not 1 as above: the
// result depends on the list holding the label. "thumbs.db" gives 0 because case counts.
TEST(GuardResource, BundledRulesKeepEditorTemporariesLocal) {
    ASSERT_NE(ZTFileSystemGuard::defaultGuard(), nullptr);
    EXPECT_EQ(ZTFileSystemGuard::defaultGuard()->path(), zt::test::resourcePath("ZTFileSystemGuard.plist"));
    const struct {
        const char* name;
        int expected;
    } cases[] = {
        {".~lock.report.odt#", 2}, {".goutputstream-AB12CD", 2}, {"notes.txt~", 2},
        {".notes.txt.swp", 2},     {".fuse_hidden000001", 1},   {"report.odt", 0},
        {"~$report.docx", 2},      {"Thumbs.db", 2},            {"thumbs.db", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ZTFileSystemGuard::nameType(c.name), c.expected) << c.name;
}

}  // namespace
