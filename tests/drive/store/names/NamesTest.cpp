/*
 * Checks how names are numbered when taken, how conflict extensions are cut, and how open files
 * are listed. The fixture builds a temporary store with the single folder "/A"; tests add taken
 * names there and ask the manager for a free one. The probe tests need no store: one feeds a list
 * by hand, the other holds real files open in this process and reads them back.
 */
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTOpenFileProbe.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace zt;

namespace {

class NamesTest : public ::testing::Test {
protected:
    // The folder must hang below the root item before a path such as "/A/x.txt" can lead to it. A
    // failed assertion here makes gtest skip the test body.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        manager_ = ZTItemManager::initWithName("USERA", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(manager_);
        folder_ = std::dynamic_pointer_cast<ZTItem>(manager_->submanagedObjectContext()->insertObject("ZTItem"));
        folder_->setName("A");
        folder_->setItemFlag("syncDirectory", true, false);
        manager_->rootItem()->addChildObject(folder_);
    }
    void take(const QString& name) {
        auto item = std::dynamic_pointer_cast<ZTItem>(manager_->submanagedObjectContext()->insertObject("ZTItem"));
        item->setName(name);
        item->setFlag("syncFile");
        folder_->addChildObject(item);
    }

    // Declared before the manager, so it is destroyed after it and the store's directory outlives
    // the store.
    QTemporaryDir tmp_;
    std::unique_ptr<ZTItemManager> manager_;
    ZTItemPtr folder_;
};

TEST_F(NamesTest, FreeNameNumbersBeforeTheExtension) {
    struct Case {
        QStringList taken;
        QString path, expected;
    };
    // A number already in the name counts as part of the stem: "notes (3).txt" becomes "notes (3)
    // (1).txt", not "notes (4).txt".
    const std::vector<Case> cases = {
        {{"report.docx"}, "/A/report.docx", "/A/report (1).docx"},
        {{"report.docx", "report (1).docx"}, "/A/report.docx", "/A/report (2).docx"},
        {{"notes (3).txt"}, "/A/notes (3).txt", "/A/notes (3) (1).txt"},
        {{"readme"}, "/A/readme", "/A/readme (1)"},
        {{"Plan.txt", "PLAN (1).TXT"}, "/A/Plan.txt", "/A/Plan (2).txt"},  // case variants are taken
        {{"x.d()", "x (1).d()", "x (2).d()"}, "/A/x.d()", "/A/x (3).d()"},  // parentheses in the extension
        {{"x.v(0)", "x (1).v(0)"}, "/A/x.v(0)", "/A/x (2).v(0)"},
        {{".profile", ".profile (1)"}, "/A/.profile", "/A/.profile (2)"},
    };
    for (const Case& c : cases) {
        // Empties the folder, or names left by the previous case would push the number up.
        for (const ZTItemPtr& old : folder_->child()) manager_->submanagedObjectContext()->deleteObject(old);
        for (const QString& n : c.taken) take(n);
        EXPECT_EQ(manager_->convertToNewFilename(c.path), c.expected) << c.path.toStdString();
    }
}

TEST_F(NamesTest, StepCountsOnFromTheCandidate) {
    take("a (1).txt");
    take("a (2).txt");
    // With the stem "a" passed separately, counting goes on from the candidate: (1) and (2) are
    // taken, so (3) results. A free name comes back unchanged.
    EXPECT_EQ(manager_->checkNameUsable("/A/a (1).txt", "a"), "/A/a (3).txt");
    EXPECT_EQ(manager_->checkNameUsable("/A/free.txt", "free"), "/A/free.txt");
}

TEST_F(NamesTest, ExtensionHelpers) {
    EXPECT_EQ(ZTItemManager::stringByDeleteConflictExtension("/A/r.docx.1.conflict"), "/A/r.docx");
    EXPECT_EQ(ZTItemManager::stringByDeleteAllExtension("/A/r.docx.1.conflict"), "/A/r");
    EXPECT_EQ(ZTItemManager::pathExtensionWithConflict("r.docx.1.conflict"), "docx.1.conflict");
}

TEST(OpenFileProbe, ListMatchesPiecesInComposedForm) {
    ZTOpenFileProbe probe;
    EXPECT_FALSE(probe.containsDisplayPath("/A/b.doc"));  // empty list
    probe.setOpenFiles("/Volumes/Zentrove/A/b.docx\n/Volumes/Zentrove/A/other.txt");
    EXPECT_TRUE(probe.containsDisplayPath("/A/b.docx"));
    EXPECT_TRUE(probe.containsDisplayPath("/A/b.doc"));  // a piece of a longer path
    EXPECT_FALSE(probe.containsDisplayPath("/A/B.docx"));
    EXPECT_FALSE(probe.containsDisplayPath("/A/c.txt"));
    const QString composed = QString::fromUtf8("/A/caf\u00e9.txt");
    // The list holds the decomposed spelling and the query the composed one, so a plain comparison
    // would miss the match.
    probe.setOpenFiles("/Volumes/Zentrove" + composed.normalized(QString::NormalizationForm_D));
    EXPECT_TRUE(probe.containsDisplayPath(composed));
}

TEST(OpenFileProbe, ReadsTheOpenFilesOfProcessesBelowTheMountPoint) {
    QTemporaryDir mount;
    ASSERT_TRUE(mount.isValid());
    QDir(mount.path()).mkpath("A");
    const QString name = QString::fromUtf8("A/r\u00e9sum\u00e9.txt").normalized(QString::NormalizationForm_D);
    QFile held(mount.filePath(name));
    ASSERT_TRUE(held.open(QIODevice::WriteOnly));
    QFile closed(mount.filePath("A/closed.txt"));
    ASSERT_TRUE(closed.open(QIODevice::WriteOnly));
    closed.close();
    // Its path begins with the mount path as text but lies beside the directory, so a bare prefix
    // test would list it.
    QFile outside(mount.path() + "-sibling.txt");
    ASSERT_TRUE(outside.open(QIODevice::WriteOnly));

    const QString list = ZTOpenFileProbe::openFilesBelow(mount.path());
    EXPECT_EQ(list, mount.filePath(name));
    ZTOpenFileProbe::shared().refresh(mount.path());
    EXPECT_TRUE(ZTOpenFileProbe::shared().containsDisplayPath(QString::fromUtf8("/A/r\u00e9sum\u00e9.txt")));
    EXPECT_FALSE(ZTOpenFileProbe::shared().containsDisplayPath("/A/closed.txt"));
    held.close();
    // The list is a snapshot, so closing the file shows up after another refresh.
    ZTOpenFileProbe::shared().refresh(mount.path());
    EXPECT_TRUE(ZTOpenFileProbe::shared().openFiles().isEmpty());
    outside.remove();
    EXPECT_TRUE(ZTOpenFileProbe::openFilesBelow("relative").isEmpty());
}

}  // namespace
