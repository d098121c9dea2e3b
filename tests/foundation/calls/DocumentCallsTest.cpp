// What the document, lock, permission and favourites calls do beyond their
// shapes: names sent in NFC, ids cut to the entry's, the session-ending
// handling of the listings, the no-network alert and the remembered values.
#include "tests/foundation/calls/CallsFixture.h"

#include "foundation/NSError+Message.h"
#include "platform/net/Http.h"
#include "platform/net/NetError.h"

using namespace calls;
using zt::Error;

namespace {

// Always claims to be running and counts the requests to stop, so a test can tell whether a
// refused call shut the drive service down and how often.
class FakeDriveService : public ZTDriveServiceControl {
public:
    std::atomic<int> terminations{0};
    bool isDriveServiceRunning() override { return true; }
    void terminateDriveService() override { ++terminations; }
};

// The same visible text in two encodings: here each accented letter is e followed by U+0301, 14
// code units in all, below it is the single U+00E9, 11 units. QString compares code units, so the
// two are unequal and a test can see which one was sent.
const QString kDecomposed = QStringLiteral("Cafe\u0301 re\u0301sume\u0301");
const QString kComposed = QStringLiteral("Caf\u00e9 r\u00e9sum\u00e9");

}  // namespace

TEST_F(CallsTest, NamesGoOutPrecomposedWhereTheCallSaysSo) {
    const QString folder = addFolder(space, "F");
    const QString file = addFile(folder, "a.txt");
    const QString sub = addFolder(folder, "Sub");
    // key is the body field that carries the name, and composed says which of the two spellings
    // the server should receive in it.
    struct Case {
        const char* call;
        const char* service;
        const char* method;
        const char* key;
        bool composed;
        std::function<void()> run;
    };
    ZTNetworking& n = *networking;
    Error e;
    // The last two rows call the same server method, yet getInfoByPath sends the path as given and
    // getInfoByPath1 composes it first. The rows run in order on one folder, so a name may already
    // be taken; the loop compares the requests sent and not the answers.
    const Case cases[] = {
        {"rename file", "file", "rename", "name", true, [&] { n.requestRenameFileWithDocID(file, kDecomposed, &e); }},
        {"rename folder", "dir", "rename", "name", true, [&] { n.requestRenameDirWithDocID(sub, kDecomposed, &e); }},
        {"create folder", "dir", "create", "name", true, [&] { n.requestCreateDirWithParentDocID(folder, kDecomposed, &e); }},
        {"create folder ondup", "dir", "create", "name", true,
         [&] { n.requestCreateDirWithParentDocID(folder, kDecomposed, 2, &e); }},
        {"file suggest", "file", "getsuggestname", "name", true, [&] { n.getFileSuggestName(folder, kDecomposed); }},
        {"folder suggest", "dir", "getsuggestname", "name", true, [&] { n.getDirSuggestName(folder, kDecomposed); }},
        {"info by path", "file", "getinfobypath", "namepath", false, [&] { n.getInfoByPath(kDecomposed, &e); }},
        {"info by path 1", "file", "getinfobypath", "namepath", true, [&] { n.getInfoByPath1(kDecomposed); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // Cleared for each row, because several rows share a service and method and the check
        // below expects exactly one request.
        server.clearLog();
        c.run();
        const auto sent = server.requests(c.service, c.method);
        ASSERT_EQ(sent.size(), 1);
        EXPECT_EQ(bodyOf(sent.first()).value(c.key).toString(), c.composed ? kComposed : kDecomposed);
    }
    // The server made the folder under the composed name.
    server.withState([&](DocState& s) { EXPECT_NE(s.childNamed(folder, kComposed), nullptr); });
}

TEST_F(CallsTest, RenamesAnswerYesOrNoWithTheServersCode) {
    const QString file = addFile(space, "a.txt");
    addFile(space, "b.txt");
    Error e;
    // The wanted name is taken, and the call still answers yes: the server stored "b (1).txt". A
    // true result therefore does not promise the requested name.
    EXPECT_TRUE(networking->requestRenameFileWithDocID(file, "b.txt", &e));
    EXPECT_TRUE(e.isNull());
    server.withState([&](DocState& s) { EXPECT_EQ(s.entry(file)->name, "b (1).txt"); });

    server.withState([&](DocState& s) {
        // Writes bob's lock straight into the server's entry, so alice meets a foreign lock
        // without bob having to sign in.
        s.entry(file)->lockerId = bobId;
        s.entry(file)->lockedBy = "bob";
    });
    EXPECT_FALSE(networking->requestRenameFileWithDocID(file, "c.txt", &e));
    EXPECT_EQ(e.domain(), ServerErrorDomain);
    EXPECT_EQ(e.code(), kErrLocked);
    // The error names the holder as "Bob", the display name given to addUser, and not the "bob"
    // kept in lockedBy.
    EXPECT_EQ(e.userInfo().value(kLockUserKey).toString(), "Bob");
}

TEST_F(CallsTest, DocTypeSendsTheEntryIdOnly) {
    const QString folder = addFolder(space, "F");
    // The id must be longer than 45 characters, or left(45) in the first case would not cut
    // anything.
    ASSERT_GT(folder.size(), 45);
    struct Case { QString id; QString sent; };
    // A 45-character id goes out as its first 38, a 10-character one is neither padded nor
    // refused, and the id of a space passes whole.
    const Case cases[] = {{folder.left(45), folder.left(38)}, {"0123456789", "0123456789"}, {space, space}};
    for (const Case& c : cases) {
        server.clearLog();
        networking->getDocType(c.id);
        EXPECT_EQ(bodyOf(server.requests("entrydoc2", "getdocinfo").first()).value("docid").toString(), c.sent);
    }
    // Asked about a folder deep in the space, the answer is the type of the space itself, the 1
    // given to addSpace in SetUp.
    EXPECT_EQ(networking->getDocType(folder).value_or(QVariantMap()).value("doctype").toInt(), 1);
}

TEST_F(CallsTest, QuotaAsksNothingUnlessSignedIn) {
    const auto quota = networking->requestQuota();
    ASSERT_TRUE(quota);
    EXPECT_EQ(quota->value("quotainfos").toList().size(), 1);
    server.clearLog();
    // Only the token is blanked and the user id stays, so an absent token is enough to stop the
    // call before it sends anything. The count below covers the whole service, not one method.
    setAccount("alice", userId, "");
    EXPECT_FALSE(networking->requestQuota());
    EXPECT_EQ(server.requestCount("entrydoc2"), 0);
}

// Needs no server or session, since getDocTypePath is static and maps the number alone.
TEST(DocTypePath, FolderPerDocumentSpace) {
    const std::pair<qint64, const char*> cases[] = {
        {1, "MyDocuments.localized"}, {2, "GroupDocuments.localized"}, {3, "Libraries.localized"},
        {4, "SharedDocuments.localized"}, {5, "ArchiveLibraries.localized"}, {6, "GroupDocuments.localized"},
        {0, nullptr}, {7, nullptr}, {-1, nullptr}};
    // Types 2 and 6 share one folder, so the mapping cannot be reversed. A nullptr stands for "no
    // folder", which is expected on both sides of the range: 0 and -1 below it, 7 above.
    for (const auto& [type, folder] : cases) {
        const auto got = ZTNetworking::getDocTypePath(type);
        if (folder) {
            EXPECT_EQ(got.value_or(QString()), QString::fromUtf8(folder)) << type;
        } else {
            EXPECT_FALSE(got) << type;
        }
    }
}

TEST_F(CallsTest, DisplayPathJoinsTheSpaceFolderAndTheNamePath) {
    QString group, file;
    server.withState([&](DocState& s) {
        // Type 6 selects GroupDocuments.localized, and the server's name path is
        // Team/Plans/q1.txt. Joined with slashes they give the display path expected below.
        group = s.addSpace(userId, 6, "Team");
        file = s.addFile(s.addFolder(group, "Plans"), "q1.txt", "x");
    });
    EXPECT_EQ(networking->convertDisplayPathByDocID(file).value_or(QString()),
              "/GroupDocuments.localized/Team/Plans/q1.txt");
    // 7 has no folder, so there is no path at all, rather than one that lacks its first part. An
    // unknown id ends the same way.
    server.withState([&](DocState& s) { s.entry(group)->doctype = 7; });
    EXPECT_FALSE(networking->convertDisplayPathByDocID(file));
    EXPECT_FALSE(networking->convertDisplayPathByDocID("gns://nothing"));
}

TEST_F(CallsTest, MovesOfRefusedFoldersAndFiles) {
    const QString folder = addFolder(space, "F");
    const QString file = addFile(folder, "locked.txt");
    const QString dest = addFolder(space, "Dest");
    // Bob's lock sits on the file inside the folder, and it blocks the move of the whole folder as
    // well.
    server.withState([&](DocState& s) {
        s.entry(file)->lockerId = bobId;
        s.entry(file)->lockedBy = "bob";
    });
    Error e;
    const auto dirAnswer = networking->moveDirWithDocID(folder, dest, &e);
    // The two moves report a refusal differently: the folder move returns the server's answer and
    // sets the error, the file move returns nothing and sets the error only. Callers of the folder
    // move must not take a returned map for success.
    ASSERT_TRUE(dirAnswer);
    EXPECT_EQ(dirAnswer->value("errcode").toLongLong(), kErrLocked);
    EXPECT_EQ(e.code(), kErrLocked);
    // Reset, so the code checked after the file move cannot be left over from the folder move.
    e = Error();
    EXPECT_FALSE(networking->moveFileWithDocID(file, dest, &e));
    EXPECT_EQ(e.code(), kErrLocked);

    // The locker id decides whether an entry is locked; the lockedBy text is left in place and the
    // move still goes through.
    server.withState([&](DocState& s) { s.entry(file)->lockerId.clear(); });
    const auto moved = networking->moveDirWithDocID(folder, dest, &e);
    ASSERT_TRUE(moved);
    // The error still held kErrLocked from the refused move, so the successful one has to reset
    // it.
    EXPECT_TRUE(e.isNull());
    const QString newId = moved->value("docid").toString();
    // A move changes the id: the new one begins with the target folder's id. Whoever holds the old
    // id must take the new one from the answer.
    EXPECT_TRUE(newId.startsWith(dest + "/"));
    server.withState([&](DocState& s) {
        EXPECT_EQ(s.namePath(newId), "Alice/Dest/F");
        EXPECT_EQ(s.children(newId).size(), 1);
    });
}

TEST_F(CallsTest, LocksTakeHoldAndRelease) {
    const QString folder = addFolder(space, "F");
    const QString file = addFile(folder, "a.txt");
    Error e;
    const auto locked = networking->requestLockFileWithDocID(file, false, &e);
    ASSERT_TRUE(locked);
    EXPECT_TRUE(e.isNull());
    EXPECT_TRUE(networking->getFileLockInfo(file).value_or(QVariantMap()).value("islocked").toBool());
    // toInt() gives 0 for an absent key, so -1 shows that the field was really sent.
    EXPECT_TRUE(bodyOf(server.requests("autolock", "trylock").first()).value("expiretime").toInt() == -1);
    EXPECT_TRUE(networking->requestUnLockFileWithDocID(file, &e));

    // Alice's own lock was released just above, so bob's can be written into a free entry.
    server.withState([&](DocState& s) {
        s.entry(file)->lockerId = bobId;
        s.entry(file)->lockedBy = "bob";
    });
    const auto refused = networking->requestLockFileWithDocID(file, false, &e);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->value("errcode").toLongLong(), kErrLocked);
    EXPECT_EQ(e.code(), kErrLocked);
    const auto dirLocks = networking->requestGetDirLockInfoWithDocID(folder, &e);
    ASSERT_TRUE(dirLocks);
    // Asking about the folder reports the lock held on the file inside it.
    EXPECT_EQ(dirLocks->value("lockinfos").toList().size(), 1);
    // Bob's lock cannot be released by alice. Passing true to the lock call below takes it over
    // instead, and the server then names her as the holder.
    EXPECT_FALSE(networking->requestUnLockFileWithDocID(file, &e));
    EXPECT_TRUE(networking->requestLockFileWithDocID(file, true, &e));
    EXPECT_TRUE(e.isNull());
    server.withState([&](DocState& s) { EXPECT_EQ(s.entry(file)->lockerId, userId); });
}

TEST_F(CallsTest, RevisionsListAndRestore) {
    const QString file = addFile(space, "a.txt", "one");
    QString firstRev;
    server.withState([&](DocState& s) {
        firstRev = s.entry(file)->rev;
        // The new content has four bytes and the old one three, so the size checked after the
        // restore tells the two revisions apart.
        s.updateFile(file, "two!");
    });
    const auto answer = networking->getFileVersion(file);
    ASSERT_TRUE(answer);
    // The result is a QVariant whose type depends on the outcome: a list of revisions on success,
    // a map with errcode on a refusal. Callers have to look at the type before using it.
    ASSERT_EQ(answer->typeId(), QMetaType::QVariantList);
    const QVariantList revisions = answer->toList();
    ASSERT_EQ(revisions.size(), 2);
    // Newest first, so the revision made by addFile comes last.
    EXPECT_EQ(revisions.last().toMap().value("rev").toString(), firstRev);
    Error e("untouched", 1);
    const auto restored = networking->restorFileVersion(file, firstRev, &e);
    ASSERT_TRUE(restored);
    EXPECT_EQ(e, Error("untouched", 1));
    EXPECT_EQ(restored->value("size").toInt(), 3);

    // A failure answer reaches the caller as it came; no answer is none.
    const auto missing = networking->getFileVersion("gns://nothing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->toMap().value("errcode").toLongLong(), 404006);
    // An answer that cannot be parsed and an unreachable server give the same empty result, unlike
    // the refusal above, which is passed on.
    server.setFault("file", "revisions", Fault::malformed());
    EXPECT_FALSE(networking->getFileVersion(file));
    server.stop();
    EXPECT_FALSE(networking->getFileVersion(file));
}

TEST_F(CallsTest, FolderListingRefusedEndsTheSessionOnce) {
    auto drive = std::make_shared<FakeDriveService>();
    // The service control is global to the process, so the previous one is kept and put back at
    // the end.
    auto previous = setDriveServiceControl(drive);
    const QString folder = addFolder(space, "F");
    // The empty method name makes the whole dir service fail, so both the listing and the
    // attribute call below get this same answer.
    server.setFault("dir", "", Fault::error(401051, "session over"));
    Error e;
    EXPECT_FALSE(networking->requestDirectoryListWithDocID(folder, true, &e));
    EXPECT_EQ(e.domain(), ServerErrorDomain);
    EXPECT_EQ(e.code(), 401051);
    EXPECT_EQ(e.localizedDescription(), "session over");  // the transport's error, not the catalogue's
    // The alert is queued on the main queue, so it can be counted only after the queue has run.
    drain();
    EXPECT_EQ(presenter->count(), 1);
    EXPECT_EQ(drive->terminations, 1);
    // A second refusal in the same session must add neither an alert nor another stop of the drive
    // service; the counts at the end of the test are still 1.
    EXPECT_FALSE(networking->requestDirectoryListWithDocID(folder, true, &e));
    // The same code on the attribute call is only a parsed answer.
    const auto attr = networking->getDirAttribute(folder);
    ASSERT_TRUE(attr);
    EXPECT_EQ(attr->value("errcode").toLongLong(), 401051);
    drain();
    EXPECT_EQ(presenter->count(), 1);
    EXPECT_EQ(drive->terminations, 1);
    setDriveServiceControl(previous);
}

TEST_F(CallsTest, EntryListingHandsOutTheCatalogueForm) {
    server.setFault("entrydoc2", "get", Fault::error(403002, "server text"));
    Error e;
    EXPECT_FALSE(networking->requestEntries(&e));
    // The error is the catalogue's form for this code, so "server text" does not reach the caller,
    // whereas the folder listing above keeps the server's message.
    EXPECT_EQ(e, ErrorMessage::errorForErrorList(Error(ServerErrorDomain, 403002)));
    server.clearFaults();
    // Success returns the answer as raw bytes, not as a parsed map, and resets the error.
    const auto bytes = networking->requestEntries(&e);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(e.isNull());
    EXPECT_TRUE(bytes->contains("docinfos"));
}

TEST_F(CallsTest, InfoByPathOfflineQueuesOneAlertAndLeavesTheError) {
    // Makes the client believe there is no network. The request itself fails because of the port
    // set below; the probe decides whether that failure leads to an alert.
    zt::net::setNetworkAvailableProbe([] { return false; });
    ZTGlobeServer srv = globe->server();
    srv.setAuthPort("1");  // nothing listens there
    globe->setServer(srv);
    const Error sentinel("untouched", 5);
    Error e = sentinel;
    EXPECT_FALSE(networking->getInfoByPath("Alice/x", &e));
    // The call fails but leaves the error as it was, so a caller must judge by the empty result
    // and not by the error.
    EXPECT_EQ(e, sentinel);
    EXPECT_FALSE(networking->getInfoByPath1("Alice/x"));
    zt::net::setNetworkAvailableProbe({});
    EXPECT_FALSE(networking->getDocShareConfig(&e));
    EXPECT_EQ(e, sentinel);
    drain();
    // One alert for each of the two info-by-path calls. getDocShareConfig fails too, but it runs
    // after the probe has been reset and adds none.
    ASSERT_EQ(presenter->count(), 2);
    EXPECT_EQ(presenter->requests()[0].kind, zt::AlertRequest::Kind::System);
    EXPECT_EQ(presenter->requests()[0].error.code(), zt::net::kErrorNotConnectedToInternet);
}

TEST_F(CallsTest, InfoByPathFindsItemsAndReportsMissingOnes) {
    const QString file = addFile(addFolder(space, "F"), "a.txt");
    Error e;
    const auto found = networking->getInfoByPath("Alice/F/a.txt", &e);
    ASSERT_TRUE(found);
    EXPECT_TRUE(e.isNull());
    EXPECT_EQ(found->value("docid").toString(), file);
    const auto missing = networking->getInfoByPath("Alice/F/none.txt", &e);
    // A path that does not exist still returns a map, with errcode in it, and sets the error. Only
    // an empty result means that no answer came.
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->contains("errcode"));
    EXPECT_EQ(e.code(), 404006);
}

TEST_F(CallsTest, PermissionsUseTheUserOfTheMoment) {
    QString group, file;
    server.withState([&](DocState& s) {
        group = s.addSpace(bobId, 2, "Team");
        file = s.addFile(group, "t.txt", "x");
        // Alice gets 16 allowed and 4 denied on a file in bob's space.
        s.entry(file)->perms.append({userId, "Alice", 16, 4});
    });
    auto perm = networking->getCurrentUserPermission(file);
    ASSERT_TRUE(perm);
    // The entry adds only 16. The answer also holds 1 and 2, which were not set here, so the
    // expected value is 19, and the denied 4 stays in its own field.
    EXPECT_EQ(perm->value("allowvalue").toInt(), 1 | 2 | 16);
    EXPECT_EQ(perm->value("denyvalue").toInt(), 4);
    EXPECT_EQ(networking->getFileCheck(file).value_or(QVariantMap()).value("result").toInt(), 0);

    // The networking object is not rebuilt, so the user id has to be read from the session at each
    // call. The token is still alice's; only the id in the body is checked.
    setAccount("bob", bobId, token);
    networking->getCurrentUserPermission(file);
    EXPECT_EQ(bodyOf(server.requests("perm1", "checkall").last()).value("userid").toString(), bobId);
    setAccount("alice", userId, token);
    EXPECT_FALSE(networking->getIsFileOwner(file).value_or(QVariantMap()).value("isowner").toBool());
    const auto owners = networking->getFileOwnerInfo(file).value_or(QVariantMap()).value("ownerinfos").toList();
    ASSERT_EQ(owners.size(), 1);
    EXPECT_EQ(owners.first().toMap().value("name").toString(), "Bob");
}

TEST_F(CallsTest, AllowpermIsKeptAsTextAndComparedAsNumber) {
    // present tells the handler whether to send the key at all; answer is ignored when it is
    // false.
    struct Case { QJsonValue answer; bool present; QString text; qint64 value; };
    const Case cases[] = {
        {127, true, "127", 127},
        {QJsonValue(QStringLiteral("63")), true, "63", 63},
        {127.0, true, "127", 127},
        {QJsonValue(), false, "127", 127},  // absent: the old value stays
        {QJsonValue(QStringLiteral("junk")), true, "junk", 0},
    };
    // The rows run in order and each starts from the value the one before it left. The absent key
    // therefore finds "127" from the row with 127.0 and must keep it.
    networking->setAllowperm("127");
    for (const Case& c : cases) {
        // The row is captured by copy, because the handler stays registered on the server after
        // this pass of the loop has ended.
        server.setHandler("perm1", "getinternallinktemplate", [c](CallContext&) {
            QJsonObject o{{"limitexpiredays", 30}};
            if (c.present) o.insert("allowperm", c.answer);
            return Reply::json(o);
        });
        ASSERT_TRUE(networking->getMAXAllowPerm());
        EXPECT_EQ(networking->allowperm(), c.text);
        // The text is kept as it came, and the number is derived from it: "63" gives 63, while
        // "junk" stays readable as text and counts as 0.
        EXPECT_EQ(networking->allowpermValue(), c.value);
    }
}

TEST_F(CallsTest, FavouritesRoundTrip) {
    const QString file = addFile(space, "a.txt");
    const Error sentinel("untouched", 3);
    Error e = sentinel;
    networking->addFavoriteFile(file, &e);
    EXPECT_EQ(e, sentinel);
    // Takes a list of ids but returns one map, the entry for the first id.
    auto check = networking->checkFileFavorite({file}, &e);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->value("docid").toString(), file);
    EXPECT_TRUE(check->value("favorited").toBool());
    networking->deleteFavoriteFile(file, &e);
    EXPECT_FALSE(networking->checkFileFavorite({file}, &e).value_or(QVariantMap()).value("favorited").toBool());
    EXPECT_EQ(e, sentinel);
    // addFavoriteFile returns nothing, so the error is the only sign of a refusal. It stayed
    // untouched through the successful calls above.
    networking->addFavoriteFile("gns://nothing", &e);
    EXPECT_EQ(e.code(), 404006);
}

TEST_F(CallsTest, FavouritesCheckTakesElementZero) {
    // returned and error vary on their own: an empty list gives neither a map nor an error, so
    // callers must not read "no error" as "an answer came".
    struct Case { const char* answer; bool returned; bool error; };
    const Case cases[] = {
        {R"([{"docid":"d","favorited":true}])", true, false},
        {"[]", false, false},
        {R"([{"errcode":404006,"errmsg":"none"}])", false, true},
        {"[7, {\"docid\":\"d\"}]", false, false},
        {"[null]", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        server.setFault("favorites", "check", Fault::httpStatus(200, c.answer));
        Error e;
        EXPECT_EQ(networking->checkFileFavorite({"d"}, &e).has_value(), c.returned);
        EXPECT_EQ(!e.isNull(), c.error);
    }
}

TEST_F(CallsTest, WholeFileComesInNumberedPieces) {
    // 153,603 bytes plus the four inserted below make 153,607, enough to need three pieces.
    QByteArray content(150 * 1024 + 3, Qt::Uninitialized);
    // The pattern repeats every 253 bytes, which divides no power of two, so pieces of such a size
    // that were swapped or repeated would not match the content.
    for (qsizetype i = 0; i < content.size(); ++i) content[i] = char(i * 31 % 253);
    content.insert(70000, "\r\n--");  // looks like a delimiter, is data
    const QString file = addFile(space, "big.bin", content);

    server.clearLog();
    const auto whole = networking->requestFileDataWithDocID(file, content.size());
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, content);
    const auto sent = server.requests("file", "download");
    ASSERT_EQ(sent.size(), 3);
    for (int sn = 0; sn < 3; ++sn) {
        // The default of -1 keeps an absent sn from passing as piece 0.
        EXPECT_EQ(bodyOf(sent[sn]).value("sn").toInt(-1), sn);
        EXPECT_EQ(bodyOf(sent[sn]).value("docid").toString(), file);
        EXPECT_TRUE(sent[sn].rawBody.contains('\n'));
        EXPECT_EQ(sent[sn].token, token);
    }

    struct Case {
        const char* what;
        qint64 totalSize;
        std::optional<Fault> fault;
        int requests;
    };
    // Each of these has to give no data at all, never a part of the file. With ten bytes too many,
    // the three real pieces are followed by an empty fourth that ends the loop short of the size.
    // With a size of 10, the first piece already exceeds it.
    const Case cases[] = {
        {"size 0 sends nothing", 0, std::nullopt, 0},
        {"a size past the end: the empty piece ends the loop", content.size() + 10, std::nullopt, 4},
        {"more bytes than the size", 10, std::nullopt, 1},
        {"a failure answer has no boundary", content.size(), Fault::error(404006, "gone"), 1},
        {"an answer without boundary", content.size(), Fault::malformed("--x\r\n\r\nabc\r\n--x--"), 1},
        {"no answer", content.size(), Fault::drop(), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A row without an answer of its own would otherwise still meet the one set for an earlier
        // row.
        server.clearFaults();
        server.clearLog();
        if (c.fault) server.setFault("file", "download", *c.fault);
        EXPECT_FALSE(networking->requestFileDataWithDocID(file, c.totalSize));
        EXPECT_EQ(server.requestCount("file", "download"), c.requests);
    }
}

TEST_F(CallsTest, CreateAndUploadAFileInOneMultipartRequest) {
    const QString folder = addFolder(space, "Up");
    const QString decomposed = QStringLiteral("Cafe\u0301.txt");
    // Unlike the calls that leave the error alone on success, this one has to replace the start
    // value with a null error.
    Error e("sentinel", 1);
    const auto created = networking->requestCreateFileWithParentDocID(folder, decomposed, &e);
    ASSERT_TRUE(created);
    EXPECT_TRUE(e.isNull()) << e.toString().toStdString();
    const QString docid = QJsonDocument::fromJson(*created).object().value("docid").toString();
    ASSERT_FALSE(docid.isEmpty());

    // The body's exact layout, the name as given (not precomposed).
    const LoggedRequest create = server.requests("file", "upload").last();
    const QByteArray type = create.header("Content-Type");
    ASSERT_TRUE(type.startsWith("multipart/form-data;boundary="));
    // The boundary is everything after the first '=' of the header, 16 characters, and it is used
    // below to rebuild the expected body.
    const QByteArray b = type.mid(type.indexOf('=') + 1);
    EXPECT_EQ(b.size(), 16);
    // Two parts: an empty one for the data, since the new file has none, and then the JSON.
    const QByteArray prefix = "--" + b + "\r\n\r\n\r\n--" + b + "\r\n\r\n";
    ASSERT_TRUE(create.rawBody.startsWith(prefix));
    ASSERT_TRUE(create.rawBody.endsWith("\r\n--" + b + "--"));
    // Cuts out the JSON between the prefix and the closing delimiter. The 6 counts the line break
    // and the dashes around the last boundary, 4 before it and 2 after, so with 16 characters the
    // tail is 22 bytes long.
    const QByteArray json = create.rawBody.mid(prefix.size(), create.rawBody.size() - prefix.size() - b.size() - 6);
    EXPECT_TRUE(json.contains('\n'));
    // The name goes out decomposed here, while the folder calls compose it first.
    EXPECT_EQ(QJsonDocument::fromJson(json).object(),
              (QJsonObject{{"docid", folder}, {"name", decomposed}, {"ondup", 3}, {"length", 0}}));
    server.withState([&](DocState& s) {
        ASSERT_TRUE(s.entry(docid));
        EXPECT_EQ(s.entry(docid)->name, decomposed);
        EXPECT_EQ(s.entry(docid)->size, 0);
    });

    // Data that holds the boundary, a delimiter and a NUL byte.
    QByteArray contents = "line\r\n--" + b + "\r\n\r\nnot a part";
    // Appended as a single character, because a string literal would end at the NUL byte and leave
    // out the rest.
    contents.append('\0');
    contents.append("end");
    const auto uploaded = networking->requestUploadFileWithDocID(docid, contents);
    ASSERT_TRUE(uploaded);
    const LoggedRequest upload = server.requests("file", "upload").last();
    const QByteArray ub = upload.header("Content-Type").mid(upload.header("Content-Type").indexOf('=') + 1);
    // Each request gets a boundary of its own, so the old one inside the contents is plain data.
    EXPECT_NE(ub, b);
    EXPECT_TRUE(upload.rawBody.startsWith("--" + ub + "\r\n\r\n" + contents + "\r\n--" + ub + "\r\n\r\n"));
    // The upload writes its JSON in compact form, where the create call uses the indented one. The
    // length field counts the bytes of the contents, NUL included.
    EXPECT_TRUE(upload.rawBody.contains(
        QJsonDocument(QJsonObject{{"docid", docid}, {"ondup", 3}, {"length", contents.size()}}).toJson(QJsonDocument::Compact)));
    server.withState([&](DocState& s) { EXPECT_EQ(s.object(s.entry(docid)->objectKey), contents); });

    // A failure answer: the server's code and its message only.
    addFolder(folder, "Taken");
    const auto refused = networking->requestCreateFileWithParentDocID(folder, "Taken", &e);
    ASSERT_TRUE(refused);
    EXPECT_EQ(e.domain(), ServerErrorDomain);
    EXPECT_EQ(e.code(), 403039);
    // Only the message is kept in userInfo, so details such as the lock holder that a refused
    // rename delivers cannot be expected from this call.
    EXPECT_EQ(e.userInfo().keys(), QStringList{zt::kLocalizedDescriptionKey});
    e = Error("sentinel", 1);
    networking->requestCreateFileWithParentDocID("gns://nothing", "x.txt", &e);
    EXPECT_EQ(e.code(), 404006);
    // The upload has no error out; no answer is none.
    server.setFault("file", "upload", Fault::drop());
    // The dropped upload returns nothing, and the last check shows that the server still holds the
    // earlier contents. The create call tells the same failure through its error, as a network
    // error and not a server one.
    EXPECT_FALSE(networking->requestUploadFileWithDocID(docid, "lost"));
    EXPECT_FALSE(networking->requestCreateFileWithParentDocID(folder, "y.txt", &e));
    EXPECT_TRUE(zt::net::isNetError(e));
    server.withState([&](DocState& s) { EXPECT_EQ(s.object(s.entry(docid)->objectKey), contents); });
}
