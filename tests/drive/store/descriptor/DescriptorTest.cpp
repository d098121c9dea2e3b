/*
 * Feeds JSON text to the listing parsers and checks the descriptors that come back, then checks
 * how a descriptor reads its raw values. A parsed listing is an optional list: no value means the
 * answer was not a listing, while an empty list means a valid listing with nothing in it. A
 * descriptor wraps the server's key/value map and converts a value when a getter asks for it, so
 * the later tests build descriptors straight from JSON objects and skip the parsers.
 */
#include "drive/store/NSMutableDictionary+Descriptor.h"
#include "drive/store/ZTSyncItemParser.h"

#include "platform/log/Log.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <limits>

namespace {

using namespace zt;

QByteArray json(const char* text) { return QByteArray(text); }

// Goes around the parsers: no type is stamped in and no name is checked. Text that is not a JSON
// object would give a descriptor with an empty map.
ItemDescriptor fromJson(const char* objectText) {
    return ItemDescriptor(QJsonDocument::fromJson(QByteArray(objectText)).object().toVariantMap());
}

QStringList names(const QList<ItemDescriptor>& list) {
    QStringList out;
    for (const auto& d : list) out << d.name();
    return out;
}

// A real-shaped folder answer: two folders, three files.
const char* kFolderListing = R"({
  "dirs": [
    {"docid": "gns://AA/BB/D1", "name": "Reports", "rev": "R1", "size": -1,
     "modified": 1700000000123456, "client_mtime": 0, "attr": 1024, "type": 9},
    {"docid": "gns://AA/BB/D2", "name": "Archive", "rev": "R2", "size": -1, "attr": 0}
  ],
  "files": [
    {"docid": "gns://AA/BB/F1", "name": "plan.docx", "rev": "R3", "size": 12345,
     "modified": 1700000000654321, "client_mtime": 1699999999000001, "attr": 66, "otag": "O3"},
    {"docid": "gns://AA/BB/F2", "name": "empty.txt", "rev": "R4", "size": 0},
    {"docid": "gns://AA/BB/F3", "name": "notes.md", "rev": "R5", "size": "77"}
  ]
})";

TEST(SyncItemParser, FolderListingFoldersFirstInServerOrder) {
    const auto list = ZTSyncItemParser::parserDirectoryContentsWithData(json(kFolderListing));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 5);
    EXPECT_EQ(names(*list), (QStringList{"Reports", "Archive", "plan.docx", "empty.txt", "notes.md"}));
    // 2 marks a folder and 3 a file. The numbers are written out, so renumbering the descriptor
    // types fails here.
    const qint64 types[] = {2, 2, 3, 3, 3};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(list->at(i).type(), types[i]) << i;

    const ItemDescriptor& reports = list->at(0);  // the server's own "type" was replaced
    EXPECT_EQ(reports.identifier(), "gns://AA/BB/D1");
    EXPECT_EQ(reports.size(), -1);
    EXPECT_EQ(reports.modifiedTime(), 1700000000123456);  // exact beyond 2^53 range of doubles' comfort
    EXPECT_EQ(reports.attrbute(), 1024);

    const ItemDescriptor& plan = list->at(2);
    EXPECT_EQ(plan.size(), 12345);
    EXPECT_EQ(plan.clientTime(), 1699999999000001);
    EXPECT_EQ(plan.otag(), "O3");
    EXPECT_EQ(plan.rev(), "R3");
    EXPECT_EQ(list->at(4).size(), 77);  // size sent as text
    // Every server key is kept as it came.
    EXPECT_EQ(plan.value("docid").toString(), "gns://AA/BB/F1");
    // Eight keys came from the server (docid, name, rev, size, modified, client_mtime, attr,
    // otag); the parser's own type makes nine.
    EXPECT_EQ(plan.values().size(), 9);
}

TEST(SyncItemParser, EntryListing) {
    const auto list = ZTSyncItemParser::parserEntrysWithData(json(R"({"docinfos": [
        {"docid": "gns://E1", "name": "Team", "doctype": 2, "size": -1, "type": "x"},
        {"docid": "gns://E2", "name": "Projects/2024/Q1", "doctype": 6, "size": -1},
        {"docid": "gns://E3", "name": "Mine", "doctype": "3", "size": -1}
    ]})"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(names(*list), (QStringList{"Team", "Projects/2024/Q1", "Mine"}));
    // The first entry arrived with "type": "x", so this also shows that the parser's type wins
    // over a value of another kind.
    for (const auto& d : *list) EXPECT_EQ(d.type(), DescriptorTypeEntry);
    EXPECT_EQ(list->at(0).docType(), 2u);
    // Doctype 6 reads as 2, and the doctype sent as the text "3" reads as 3.
    EXPECT_EQ(list->at(1).docType(), 2u);
    EXPECT_EQ(list->at(2).docType(), 3u);
}

TEST(SyncItemParser, EmptyListingsAreValid) {
    // One of the two arrays is enough. The difference from an invalid answer matters because the
    // listing merge sweeps items that a listing lacks: an error page taken for an empty folder
    // would look like a folder that lost everything.
    for (const char* text : {R"({"dirs": [], "files": []})", R"({"files": []})", R"({"dirs": []})"}) {
        const auto list = ZTSyncItemParser::parserDirectoryContentsWithData(json(text));
        ASSERT_TRUE(list.has_value()) << text;
        EXPECT_TRUE(list->isEmpty()) << text;
    }
    const auto entries = ZTSyncItemParser::parserEntrysWithData(json(R"({"docinfos": []})"));
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(entries->isEmpty());
}

TEST(SyncItemParser, AnswersThatAreNoListingAreInvalid) {
    // A missing array is tolerated when the other one is there, but an array key holding another
    // kind of value spoils the whole answer, even beside a good one. The last case is cut off in
    // the middle, so it is not JSON at all.
    const char* folderCases[] = {
        "<html><body>502 Bad Gateway</body></html>",
        "",
        "[1, 2, 3]",
        "\"dirs\"",
        "{}",
        R"({"errcode": 404006, "errmsg": "not found"})",
        R"({"dirs": {"name": "a"}, "files": []})",
        R"({"dirs": [], "files": null})",
        R"({"dirs": [], "files": [)",
    };
    for (const char* text : folderCases) {
        // A new sink for each text, so a line logged for one case cannot satisfy the check of the
        // next.
        zt::log::CaptureSink sink;
        EXPECT_FALSE(ZTSyncItemParser::parserDirectoryContentsWithData(json(text)).has_value()) << text;
        EXPECT_TRUE(sink.contains("listing parser")) << text;
    }
    // The last case would pass as a folder listing; an entry listing needs docinfos.
    const char* entryCases[] = {"not json", "[]", "{}", R"({"docinfos": {}})", R"({"dirs": []})"};
    for (const char* text : entryCases) {
        EXPECT_FALSE(ZTSyncItemParser::parserEntrysWithData(json(text)).has_value()) << text;
    }
}

TEST(SyncItemParser, UnusableEntriesAreSkippedAndLogged) {
    zt::log::CaptureSink sink;
    const auto list = ZTSyncItemParser::parserDirectoryContentsWithData(json(R"({
      "dirs": [
        {"name": "ok-dir"}, {"name": ""}, {"name": "."}, {"name": ".."},
        {"name": "a/b"}, {"docid": "no-name"}, {"name": 42}, "text", 7, null
      ],
      "files": [
        {"name": "nul\u0000name"}, {"name": "ok-file"}, {"name": "..."}, {"name": " "}
      ]
    })"));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(names(*list), (QStringList{"ok-dir", "ok-file", "...", " "}));
    // Nine of the ten dirs elements fail (all but "ok-dir"), and one of the four files does, the
    // name with the NUL. One bad element costs one log line and does not spoil its neighbours.
    EXPECT_EQ(sink.lines().size(), 10);
    // The index counts positions in the array as sent, bad elements included: "a/b" is the fifth,
    // hence 4. In the next check the NUL is printed as a question mark.
    EXPECT_TRUE(sink.contains("skipped dirs[4]"));
    EXPECT_TRUE(sink.contains("skipped files[0]: unusable name \"nul?name\""));
}

TEST(SyncItemParser, EntryNamesKeepSlashButNotEmptyOrDotComponents) {
    zt::log::CaptureSink sink;
    const auto list = ZTSyncItemParser::parserEntrysWithData(json(R"({"docinfos": [
        {"name": "A/B"}, {"name": "A//B"}, {"name": "/A"}, {"name": "A/"},
        {"name": "A/../B"}, {"name": "./A"}, {"name": "C"}, {"name": "x\u0000"}
    ]})"));
    ASSERT_TRUE(list.has_value());
    // A name is split at its slashes and each part must be usable. "A//B", "/A" and "A/" have an
    // empty part, "A/../B" and "./A" a dot part, and the last name holds a NUL: six skipped, two
    // kept.
    EXPECT_EQ(names(*list), (QStringList{"A/B", "C"}));
    EXPECT_EQ(sink.lines().size(), 6);
}

TEST(SyncItemParser, SingleObjectParsers) {
    const ItemDescriptor dir = ZTSyncItemParser::parserDirectoryWithData(
        json(R"({"docid": "gns://N", "rev": "R9", "name": "New", "type": 3})"));
    EXPECT_EQ(dir.type(), DescriptorTypeDirectory);
    EXPECT_EQ(dir.identifier(), "gns://N");
    EXPECT_EQ(dir.rev(), "R9");
    // No name is given here and none is demanded: the single-object parsers do not apply the
    // listing's name check.
    const ItemDescriptor file = ZTSyncItemParser::parserFileWithData(json(R"({"docid": "gns://F"})"));
    EXPECT_EQ(file.type(), DescriptorTypeFile);
    EXPECT_EQ(file.identifier(), "gns://F");

    for (const char* bad : {"oops", "[]", ""}) {
        const ItemDescriptor d = ZTSyncItemParser::parserDirectoryWithData(json(bad));
        // A bad answer still yields a descriptor, holding nothing but the stamped type. Callers
        // cannot tell failure from the type; the null identifier is what shows it.
        EXPECT_EQ(d.values(), (QVariantMap{{"type", qint64(2)}})) << bad;
        EXPECT_TRUE(d.identifier().isNull());
    }
}

// Values 1 to 5 pass through, 6 becomes 2, and the other values tried, such as 7, 0 and -1, give
// 0. The value is first read as an integer, so 2.9 counts as 2 and "3" as 3.
TEST(ItemDescriptor, DocTypeMapping) {
    struct Case {
        const char* json;
        unsigned expected;
    } cases[] = {
        {R"({"doctype": 1})", 1}, {R"({"doctype": 2})", 2}, {R"({"doctype": 3})", 3},
        {R"({"doctype": 4})", 4}, {R"({"doctype": 5})", 5}, {R"({"doctype": 6})", 2},
        {R"({"doctype": 7})", 0}, {R"({"doctype": 0})", 0}, {R"({})", 0},
        {R"({"doctype": "abc"})", 0}, {R"({"doctype": "3"})", 3}, {R"({"doctype": -1})", 0},
        {R"({"doctype": 2.9})", 2}, {R"({"doctype": null})", 0}, {R"({"doctype": [1]})", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(fromJson(c.json).docType(), c.expected) << c.json;
}

// Text is read like strtoll: leading blanks and a sign are accepted and reading stops at the first
// non-digit, so "  -34kb" gives -34 and "abc" gives 0. Fractions are cut toward zero (-7.9 gives
// -7), and values out of range stop at the nearest 64-bit limit instead of wrapping.
TEST(ItemDescriptor, IntegerReadings) {
    struct Case {
        const char* json;
        qint64 expected;
    } cases[] = {
        {R"({"size": -1})", -1},
        {R"({})", 0},
        {R"({"size": "12"})", 12},
        {R"({"size": "  -34kb"})", -34},
        {R"({"size": "+5"})", 5},
        {R"({"size": "abc"})", 0},
        {R"({"size": ""})", 0},
        {R"({"size": true})", 1},
        {R"({"size": false})", 0},
        {R"({"size": null})", 0},
        {R"({"size": {"a": 1}})", 0},
        {R"({"size": 7.9})", 7},
        {R"({"size": -7.9})", -7},
        {R"({"size": 9223372036854775807})", std::numeric_limits<qint64>::max()},
        {R"({"size": 1e300})", std::numeric_limits<qint64>::max()},
        {R"({"size": "99999999999999999999"})", std::numeric_limits<qint64>::max()},
        {R"({"size": "-99999999999999999999"})", std::numeric_limits<qint64>::min()},
        {R"({"size": "-9223372036854775808"})", std::numeric_limits<qint64>::min()},
    };
    for (const auto& c : cases) EXPECT_EQ(fromJson(c.json).size(), c.expected) << c.json;
    EXPECT_EQ(fromJson(R"({"attr": "1026"})").attrbute(), 1026);
    EXPECT_EQ(fromJson(R"({"modified": "1700000000000001"})").modifiedTime(), 1700000000000001);
}

TEST(ItemDescriptor, TextsAndDocName) {
    // JSON turns each doubled backslash into a single one, and docname() then answers with
    // slashes.
    const ItemDescriptor d = fromJson(R"({"name": "n", "rev": 5, "docname": "Team\\Plans\\a.doc"})");
    EXPECT_EQ(d.name(), "n");
    EXPECT_TRUE(d.rev().isNull());  // a number where text belongs reads as absent
    EXPECT_EQ(d.docname(), "Team/Plans/a.doc");
    // An empty docname reads as null, the same as a missing one, so one isNull() test covers both.
    EXPECT_TRUE(fromJson(R"({"docname": ""})").docname().isNull());
    EXPECT_TRUE(fromJson(R"({})").docname().isNull());
    EXPECT_TRUE(ItemDescriptor::formatDocName(QString()).isNull());
    EXPECT_EQ(ItemDescriptor::formatDocName("a\\b"), "a/b");
}

TEST(ItemDescriptor, DescriptorWithItemDicReplacesOnlyType) {
    const QVariantMap dic{{"name", "x"}, {"type", "server"}, {"extra", 1}};
    const ItemDescriptor d = ZTSyncItemParser::descriptorWithItemDic(dic, DescriptorTypeFile);
    EXPECT_EQ(d.type(), 3);
    // Still three keys: the type is overwritten in the descriptor's own map, not added beside the
    // old one.
    EXPECT_EQ(d.values().size(), 3);
    EXPECT_EQ(d.value("extra").toInt(), 1);
    EXPECT_EQ(dic.value("type").toString(), "server");  // the input is untouched
}

}  // namespace
