// Child lookups by name: the folded name key, the (parent, name) index, the
// remembered folder of path lookups, and the listing merge built on them.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTBadgePusher.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTSyncItemParser.h"

#include "platform/objectstore/Model.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <sqlite3.h>

using namespace zt;

// gtest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace that
// declares QString. These macros open that namespace when Qt was built with one and are empty
// otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace {

// Doctype 1 places the entry made in SetUp below this category folder.
const QString kEntryPath = "/MyDocuments.localized/Entry";

TEST(NameKey, EqualExactlyWhenTheNamesMatchIgnoringCaseAndNormalization) {
    const QString cafeNfc = QString::fromUtf8("caf\u00e9.txt");
    const QString cafeNfd = QString::fromUtf8("CAF\u00c9.TXT").normalized(QString::NormalizationForm_D);
    // These letters lie beyond U+FFFF and take two UTF-16 units each, so a key that folds one unit
    // at a time would miss that they match.
    const QString deseretUpper = QString::fromUcs4(U"\U00010400.txt"), deseretLower = QString::fromUcs4(U"\U00010428.TXT");
    const struct {
        QString a, b;
    } pairs[] = {
        {"Report.docx", "REPORT.DOCX"}, {"Report.docx", "Report.doc"}, {cafeNfc, cafeNfd},
        {QString::fromUtf8("\u03a3\u03bf\u03c2"), QString::fromUtf8("\u03c3\u039f\u03a3")},  // final sigma
        {QString::fromUtf8("stra\u00dfe"), "STRASSE"},
        {deseretUpper, deseretLower}, {"", ""}, {"a", ""},
    };
    // The expected verdict is computed with Qt's own comparison, not written down per pair. Keys
    // must be equal when that comparison says so and differ when it does not; otherwise an index
    // search by key would miss a name or join two different ones.
    for (const auto& p : pairs) {
        const bool same = p.a.normalized(QString::NormalizationForm_C)
                              .compare(p.b.normalized(QString::NormalizationForm_C), Qt::CaseInsensitive) == 0;
        EXPECT_EQ(ZTItem::nameKey(p.a) == ZTItem::nameKey(p.b), same) << qPrintable(p.a) << " / " << qPrintable(p.b);
    }
}

TEST(ModelIndex, IndexesNameOnlyStoredPropertiesOfKnownEntities) {
    using namespace objectstore;
    // Builds a one-entity model whose two relationships are each other's inverse, adds the index
    // under test, and answers an empty string on success or the error text. A refusal without a
    // text would look like success and fail the checks below.
    const auto model = [](const QString& entity, const QStringList& keys) {
        Model m(1);
        EntityDesc e{"Node", {}, {{"name", AttributeType::Text, false, {}}}, {}, {}};
        e.relationships = {{"kids", "Node", "up", true, DeleteRule::Cascade, false},
                           {"up", "Node", "kids", false, DeleteRule::Nullify, false}};
        m.addEntity(e);
        m.addIndex(entity, keys);
        QString error;
        return m.finalize(&error) ? QString() : error;
    };
    // A to-one relationship is stored in the object's own row, so it can be indexed together with
    // an attribute, as the (parent, name) index needs.
    EXPECT_EQ(model("Node", {"up", "name"}), "");
    EXPECT_NE(model("Nothing", {"name"}), "");
    EXPECT_NE(model("Node", {}), "");
    EXPECT_NE(model("Node", {"kids"}), "") << "a to-many relationship is stored in the other rows";
    EXPECT_NE(model("Node", {"colour"}), "");
}

class Lookup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        cache_ = ZTBackupManager::managerWithPath(tmp_.filePath("cache/USERA"));
        // Set before the manager is opened, because creating the root item already asks for
        // backing folders. The function reads cache_ when it is called, so cache_ has to be made
        // first.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, cache_->persistentFolder());
        });
        ZTBadgePusher::setSink([](const QString&, const QString&) {});
        ZTBadgePusher::setComputedSink([](const QString&, bool) {});
        manager_ = ZTItemManager::initWithName("USERA", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(manager_);
        // Goes through the same parse and merge as a server answer, which creates the category as
        // well as the entry below it.
        ASSERT_TRUE(manager_->updateCategoryWithEntryDescriptors(ZTSyncItemParser::parserEntrysWithData(
            R"({"docinfos": [{"docid": "gns://E", "name": "Entry", "size": -1, "doctype": 1}]})")));
        entry_ = manager_->itemWithDisplayPath(kEntryPath);
        ASSERT_TRUE(entry_);
    }
    void TearDown() override {
        ZTBadgePusher::setSink({});
        ZTBadgePusher::setComputedSink({});
        // The hooks are static and outlive the test. This one captures the fixture, so leaving it
        // set would keep a pointer to a destroyed object.
        ZTItemManager::setBackingFolderMaker({});
    }

    // Sends a made-up listing of one folder through the parser and the merge. The docid is built
    // from the name, so a name in another spelling brings another docid too, and equal names in
    // two folders share one. Names are pasted in without escaping and must hold no quote or
    // backslash.
    bool list(const ZTItemPtr& folder, const QStringList& dirs, const QStringList& files) {
        QStringList d, f;
        for (const QString& n : dirs)
            d << QStringLiteral(R"({"docid": "gns://E/%1", "name": "%1", "rev": "1", "size": -1})").arg(n);
        for (const QString& n : files)
            f << QStringLiteral(R"({"docid": "gns://E/%1", "name": "%1", "rev": "1", "size": 1})").arg(n);
        const QString json = QStringLiteral(R"({"dirs": [%1], "files": [%2]})").arg(d.join(','), f.join(','));
        return manager_->updateSyncItem1(folder, ZTSyncItemParser::parserDirectoryContentsWithData(json.toUtf8()));
    }
    ZTItemPtr at(const QString& relative) { return manager_->itemWithDisplayPath(kEntryPath + "/" + relative); }

    // Members are destroyed from the bottom up: the items go first, then the manager that owns the
    // store, and the folder with its files last.
    QTemporaryDir tmp_;
    std::shared_ptr<ZTBackupManager> cache_;
    std::unique_ptr<ZTItemManager> manager_;
    ZTItemPtr entry_;
};

TEST_F(Lookup, ExactNameUsesTheParentNameIndex) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(tmp_.filePath("COREDATA/USERA.sqlite").toUtf8().constData(), &db, SQLITE_OPEN_READONLY,
                              nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    // The values in the query do not matter, since nothing is fetched; only SQLite's plan is read.
    // Column 3 of each plan row is the text that describes the step.
    ASSERT_EQ(sqlite3_prepare_v2(
                  db, R"(EXPLAIN QUERY PLAN SELECT "Z_PK" FROM "ZTItem" WHERE "parent" = 1 AND "name" = 'x')", -1, &st,
                  nullptr),
              SQLITE_OK);
    QString plan;
    while (sqlite3_step(st) == SQLITE_ROW) plan += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Both terms appear together only when the index narrows by both columns. An index on parent
    // alone would show parent=? and test the names row by row.
    EXPECT_TRUE(plan.contains("parent=? AND name=?")) << qPrintable(plan);
}

TEST_F(Lookup, PathLookupsFollowRenamesAndRemovalsOfTheFolderTheyResolved) {
    ASSERT_TRUE(list(entry_, {"Docs", "Other"}, {}));
    const ZTItemPtr docs = at("Docs");
    ASSERT_TRUE(docs);
    ASSERT_TRUE(list(docs, {}, {"a.txt", "b.txt"}));
    const ZTItemPtr other = at("Other");
    ASSERT_TRUE(list(other, {}, {"a.txt"}));

    const ZTItemPtr a = at("Docs/a.txt");
    ASSERT_TRUE(a);
    // Asks for a second child of the folder just resolved, the case the remembered folder serves.
    EXPECT_EQ(at("Docs/b.txt")->parent()->objectID(), docs->objectID());
    EXPECT_EQ(at("docs/A.TXT"), a) << "the insensitive fallback still applies";
    EXPECT_EQ(at("Other/a.txt")->parent()->objectID(), other->objectID());
    EXPECT_FALSE(at("Docs/c.txt"));

    // The folder changes its name: the old path no longer leads into it.
    EXPECT_TRUE(at("Docs/a.txt"));
    // The lookup just before leaves Docs as the folder last resolved. If the rename did not drop
    // that memory, the old path would still lead to a.txt.
    objectstore::Context* ctx = manager_->managedObjectContext();
    ctx->performAndWait([&] {
        // Takes this context's own instance by id, so the change is made and saved in one place.
        auto mine = std::dynamic_pointer_cast<ZTItem>(ctx->object(docs->objectID()));
        ASSERT_TRUE(mine);
        mine->setName("Renamed");
    });
    ctx->save();
    manager_->saveChanges();
    EXPECT_FALSE(at("Docs/a.txt"));
    EXPECT_EQ(at("Renamed/a.txt"), a);

    // The folder is removed: nothing below it is found any more.
    EXPECT_TRUE(at("Renamed/b.txt"));
    manager_->removeItem(at("Renamed"));
    EXPECT_FALSE(at("Renamed/b.txt"));
    EXPECT_FALSE(at("Renamed"));
    // The other folder's file of the same name must survive the removal.
    EXPECT_TRUE(at("Other/a.txt"));
}

TEST_F(Lookup, ListingsOfAFolderMatchNamesLikeSingleLookups) {
    const QString nfd = QString::fromUtf8("Caf\u00e9.txt").normalized(QString::NormalizationForm_D);
    QStringList names;
    for (int i = 0; i < 300; ++i) names << QStringLiteral("entry-%1.txt").arg(i);
    ASSERT_TRUE(list(entry_, {}, names + QStringList{nfd}));
    const ZTItemPtr first = at("entry-0.txt"), cafe = at(nfd);
    ASSERT_TRUE(first && cafe);
    // The same names in other case and normalization bind the same items.
    QStringList again;
    for (const QString& n : names) again << n.toUpper();
    ASSERT_TRUE(list(entry_, {}, again + QStringList{QString::fromUtf8("CAF\u00c9.TXT")}));
    // 300 entries and the accented file, as before: a name that failed to match would have added a
    // second item or swept the first.
    EXPECT_EQ(entry_->child().size(), 301);
    EXPECT_EQ(at("ENTRY-0.TXT"), first);
    // The item stays the same but takes over the spelling of the latest listing.
    EXPECT_EQ(first->name(), "ENTRY-0.TXT");
    EXPECT_EQ(at(nfd), cafe);
    // A listing without an entry sweeps its item; the rest stay.
    ASSERT_TRUE(list(entry_, {}, again.mid(1)));
    // The shortened listing lacks ENTRY-0.TXT and the accented file as well, so 301 becomes 299.
    EXPECT_EQ(entry_->child().size(), 299);
    EXPECT_FALSE(at("entry-0.txt"));
    EXPECT_TRUE(at("entry-299.txt"));
}

TEST_F(Lookup, ItemsReadBackAfterTheStoreDroppedItsCachedRows) {
    // More new items in one save than the store keeps cached.
    QStringList names;
    for (int i = 0; i < 9000; ++i) names << QStringLiteral("n%1.txt").arg(i);
    ASSERT_TRUE(list(entry_, {"Sub"}, names));
    // The first, a middle and the last item, so at least some of them must be read from the file
    // again.
    for (const QString& name : {QStringLiteral("n0.txt"), QStringLiteral("n4500.txt"), QStringLiteral("n8999.txt")}) {
        const ZTItemPtr item = at(name);
        ASSERT_TRUE(item) << qPrintable(name);
        EXPECT_EQ(item->name(), name);
        EXPECT_EQ(item->size(), 1);
        EXPECT_EQ(item->identifier(), "gns://E/" + name);
    }
    // The 9000 files and the folder Sub.
    EXPECT_EQ(entry_->child().size(), 9001);
    ASSERT_TRUE(list(entry_, {"Sub"}, names.mid(1)));
    EXPECT_FALSE(at("n0.txt"));
    EXPECT_EQ(at("n1.txt")->rev(), "1");
}

}  // namespace
