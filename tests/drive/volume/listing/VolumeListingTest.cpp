// Folder listings on the real volume, mounted in a temp folder against the
// in-process fake document server and read with real tools. The mount is
// removed in TearDown, also when a check failed.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/store/ZTLog.h"
#include "drive/volume/FileSystemClient.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/fs/Mounts.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Predicate.h"
#include "platform/security/Keychain.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

using namespace zt;
using docserver::DocServer;
using docserver::DocState;
using docserver::Fault;

namespace {

struct ToolRun {
    int code = -1;
    QByteArray out;
};

// Without cwd the tool runs in the test's own working directory. Just standard output is kept, so
// a tool's complaints have to be judged by its exit code.
ToolRun runTool(const QString& tool, const QStringList& args, const QString& cwd = {}) {
    QProcess p;
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(60000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

// Sorted by code unit, so the order does not depend on the tool's locale: names starting with a
// dot come first, then capitals, then small letters. Expected lists in the tests have to be
// written in that order.
QStringList lines(const QByteArray& out) {
    QStringList l = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    l.sort();
    return l;
}

// Claims a running drive service, so that code asking first goes on to terminate it, and counts
// the calls without stopping anything. The counter is atomic because the call can come from
// another thread.
struct DriveServiceRecorder : ZTDriveServiceControl {
    std::atomic<int> terminations{0};
    bool isDriveServiceRunning() override { return true; }
    void terminateDriveService() override { ++terminations; }
};

// Starts the volume through ServiceController instead of mounting it directly, so listings pass
// through the same start as the service. The members are declared in order of dependency, with the
// controller after everything it uses.
class VolumeListingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        ASSERT_TRUE(server_.start());
        // The personal space gets docs with a.txt, b.txt and sub/c.txt, and top.txt beside docs;
        // the group space gets plan.txt. Several tests compare against these names and against the
        // five bytes of "alpha".
        server_.withState([this](DocState& s) {
            const QString user = s.addUser("alice", "pw").id;
            token_ = s.issueToken(user);
            personal_ = s.addSpace(user, 1, "Alice");
            group_ = s.addSpace(user, 2, "Team");
            docs_ = s.addFolder(personal_, "docs");
            s.addFile(docs_, "a.txt", "alpha");
            s.addFile(docs_, "b.txt", "beta");
            s.addFile(s.addFolder(docs_, "sub"), "c.txt", "gamma");
            s.addFile(personal_, "top.txt", "top");
            s.addFile(group_, "plan.txt", "plan");
        });
        globe_ = std::make_unique<ZTGlobeInformation>(tmp_.filePath("zentrove.globe"), false, &secrets_);
        ZTGlobeServer server;
        server.setAddress("127.0.0.1");
        server.setAuthPort(QString::number(server_.port()));
        globe_->setServer(server);
        ZTGlobeAccount account;
        account.setName("alice");
        account.setUserID("u-1");
        account.setTokenID(token_);
        globe_->setAccount(account);
        net_ = std::make_unique<ZTNetworking>(*globe_);

        backup_ = ZTBackupManager::managerWithPath(tmp_.filePath("cache"));
        // A process-wide hook holding this fixture, set before the store is created and cleared in
        // TearDown.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, backup_->persistentFolder());
        });
        // The store starts without any category or entry made by hand. What the listings show has
        // to come from the server through the code under test.
        items_ = ZTItemManager::initWithName("LISTTEST", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(items_);
        ZTFileSystemCoordinator::Options o;
        o.itemManager = items_.get();
        o.networking = net_.get();
        o.listenOnSearchSocket = false;
        o.startTimers = false;
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
        coordinator_->setFolderOpenedSink([this](const QString& p) {
            // The sink can be called while the test thread is busy elsewhere, so the list is read
            // and written under this mutex.
            std::lock_guard l(pushMutex_);
            opened_ << p;
        });
        client_ = std::make_unique<FileSystemClient>(*coordinator_);
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        previousPresenter_ = setAlertPresenter(presenter_);
        control_ = std::make_shared<DriveServiceRecorder>();
        previousControl_ = setDriveServiceControl(control_);

        mnt_ = tmp_.filePath("mnt");
        // Keeps the service inside the test: resources resolve to an empty file, revealing does
        // nothing, and its own files go to the temp folder. The one-hour delay is far longer than
        // a test, so the extension check does not fire during one.
        ServiceEnvironment env;
        env.resourcePath = [](const QString&, const QString&) { return QStringLiteral("/dev/null"); };
        env.reveal = [](const QString&) {};
        env.bookmarksFile = tmp_.filePath("bookmarks");
        env.finderSyncFlagPath = tmp_.filePath("ZTFinderSync.enabled");
        env.extensionCheckDelay = std::chrono::hours(1);
        controller_ = std::make_unique<ServiceController>(client_.get(), env, tmp_.filePath("sock/test_socket"), mnt_);
        // Set before the start, so that the notification awaited below cannot be missed.
        controller_->setDelegate(&delegate_);
        ASSERT_TRUE(controller_->startService());
        ASSERT_TRUE(test::waitFor([&] { return delegate_.started; }, 15000));
        // As a file manager does after the mount: the tree below the root is
        // known once the root was listed.
        ASSERT_EQ(runTool("ls", {mnt_}).code, 0);
    }

    void TearDown() override {
        // Comes first because the mount uses the client, the coordinator and the store, which are
        // still alive at this point.
        controller_.reset();  // detaches by force
        // Lazy detach for a mount that is still there, so that the temp folder can be removed and
        // the next test is not disturbed.
        if (fs::isMounted(mnt_)) umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        EXPECT_FALSE(fs::isMounted(mnt_));
        // These settings are shared by the whole process; the earlier values return once the
        // volume is gone.
        setDriveServiceControl(previousControl_);
        setAlertPresenter(previousPresenter_);
        ZTItemManager::setBackingFolderMaker({});
    }

    QString m(const QString& rel) const { return mnt_ + rel; }
    // Lists rel after each of its ancestors, as someone browsing down to it:
    // a folder's children are known once the folder was listed.
    QStringList ls(const QString& rel) {
        // For "/MyDocuments.localized/Alice/docs" this lists the first two levels and then the
        // target, three runs in all. The loop stops before the last part because that one is
        // listed below, and "/" has no parts and goes straight there.
        const QStringList parts = rel.split('/', Qt::SkipEmptyParts);
        QString prefix;
        for (int i = 0; i + 1 < parts.size(); ++i) {
            prefix += "/" + parts[i];
            runTool("ls", {m(prefix)});
        }
        // The option -a is needed because .Trashes and .localized are expected results. The
        // entries "." and ".." are then removed, so a test about those two has to run the tool
        // itself.
        const ToolRun r = runTool("ls", {"-a", m(rel)});
        // Does not stop the test; after a failure the list holds whatever the tool managed to
        // print.
        EXPECT_EQ(r.code, 0) << rel.toStdString();
        QStringList l = lines(r.out);
        l.removeAll(".");
        l.removeAll("..");
        return l;
    }
    // Relative paths below a folder of the volume, as find(1) walks it.
    QStringList walk(const QString& rel) {
        // The tool gets a backslash and an n and turns them into the line end itself. With %P and
        // a minimum depth of 1 the start folder is left out and paths come without "./", the form
        // serverTree gives.
        const ToolRun r = runTool("find", {".", "-mindepth", "1", "-printf", "%P\\n"}, m(rel));
        EXPECT_EQ(r.code, 0);
        return lines(r.out);
    }
    // The same walk on the server's model.
    QStringList serverTree(const QString& docid) {
        QStringList out;
        server_.withState([&](DocState& s) {
            // A std::function, because a lambda has no name of its own to recurse with. The whole
            // walk runs inside withState, so the tree cannot change halfway.
            std::function<void(const QString&, const QString&)> add = [&](const QString& id, const QString& prefix) {
                for (const auto* e : s.children(id)) {
                    // For the personal space this gives "docs", "docs/a.txt", "docs/b.txt",
                    // "docs/sub", "docs/sub/c.txt" and "top.txt". A folder is added before its
                    // children, and the slash goes just into their prefix.
                    out << prefix + e->name;
                    if (e->isDir) add(e->docid, prefix + e->name + "/");
                }
            };
            add(docid, {});
        });
        out.sort();
        return out;
    }

    // Declared before controller_, which keeps a pointer to it and is destroyed earlier.
    struct Started : ServiceControllerDelegate {
        void serviceDidStart() override { started = true; }
        bool started = false;
    } delegate_;
    log::CaptureSink log_;
    QTemporaryDir tmp_;
    DocServer server_;
    QString token_, personal_, group_, docs_;
    MemorySecretStore secrets_;
    std::unique_ptr<ZTGlobeInformation> globe_;
    std::unique_ptr<ZTNetworking> net_;
    std::shared_ptr<ZTBackupManager> backup_;
    std::unique_ptr<ZTItemManager> items_;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
    std::unique_ptr<FileSystemClient> client_;
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previousPresenter_;
    std::shared_ptr<DriveServiceRecorder> control_;
    std::shared_ptr<ZTDriveServiceControl> previousControl_;
    QString mnt_;
    std::unique_ptr<ServiceController> controller_;
    std::mutex pushMutex_;
    QStringList opened_;
};

TEST_F(VolumeListingTest, RootShowsTheGrantedCategoriesAndTheUnsyncedFolderOnlyWhenItHoldsSomething) {
    // There is no entry for libraries, as the server has granted no space of that type, and none
    // for the unsynced folder, which is still empty.
    EXPECT_EQ(ls("/"), (QStringList{".Trashes", "GroupDocuments.localized", "MyDocuments.localized"}));
    // Each category holds its localization folder beside the entries.
    EXPECT_EQ(ls("/MyDocuments.localized"), (QStringList{".localized", "Alice"}));
    EXPECT_EQ(ls("/GroupDocuments.localized"), (QStringList{".localized", "Team"}));

    // Something local in the unsynced folder keeps it on the volume.
    dispatch::serialQueue("listing.test").sync([&] {
        // Runs on a dispatch queue, where the context is also fetched and used. A failed ASSERT in
        // here leaves just the lambda, and the listing below is still checked.
        auto category = items_->categoryWithType(7);
        ASSERT_TRUE(category);
        auto* context = items_->submanagedObjectContext();
        auto local = std::dynamic_pointer_cast<ZTItem>(
            items_->insertNewItemWithDisplayName("mine", "ZTDirectory", context));
        ASSERT_TRUE(local);
        local->setIsDir(true);
        category->addChildObject(local);
        // Saved in the context first and then by the manager, as the listing reads the tree from
        // outside this block.
        ASSERT_TRUE(context->save());
        items_->saveChanges();
    });
    EXPECT_EQ(ls("/"), (QStringList{".Trashes", "GroupDocuments.localized", "MyDocuments.localized",
                                    "UnSyncCatalogs.localized"}));
}

TEST_F(VolumeListingTest, RecursiveListingMatchesTheServersTree) {
    // Goes down from the root and reads a folder before its children, which makes the whole tree
    // known. The walks below start deep in the volume and depend on that.
    const ToolRun r = runTool("ls", {"-R", mnt_});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(walk("/MyDocuments.localized/Alice"), serverTree(personal_));
    EXPECT_EQ(walk("/GroupDocuments.localized/Team"), serverTree(group_));
    struct stat st {};
    ASSERT_EQ(::stat(m("/MyDocuments.localized/Alice/docs/a.txt").toUtf8().constData(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The five bytes of "alpha". No test step has read the file, so the size can only come from
    // the listing.
    EXPECT_EQ(st.st_size, 5) << "a document not yet fetched shows its server size";
    ASSERT_EQ(::stat(m("/MyDocuments.localized/Alice/docs/sub").toUtf8().constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The recursive ls and the walk both passed through docs, and still one opening was reported.
    std::lock_guard l(pushMutex_);
    EXPECT_EQ(opened_.count("/MyDocuments.localized/Alice/docs"), 1) << "opened once: it is Local now";
}

TEST_F(VolumeListingTest, AccentedNamesComeBackDecomposedAndAreFoundComposed) {
    // Three times "é" in composed form, two bytes each, for 18 bytes in all. Decomposed, each is
    // an "e" plus a two-byte accent, which makes 21.
    const QString composed = QString::fromUtf8("caf\xc3\xa9 r\xc3\xa9sum\xc3\xa9.txt");
    server_.withState([&](DocState& s) { s.addFile(personal_, composed, "x"); });
    // Makes the new file known through its parents; the next run repeats the listing to get at the
    // raw output.
    ls("/MyDocuments.localized/Alice");
    const ToolRun r = runTool("ls", {m("/MyDocuments.localized/Alice")});
    ASSERT_EQ(r.code, 0);
    const QByteArray nfd = composed.normalized(QString::NormalizationForm_D).toUtf8();
    // Compared as bytes, because both spellings look the same when printed. The pair of checks
    // shows that the name comes back in one form and not in both.
    EXPECT_TRUE(r.out.split('\n').contains(nfd));
    EXPECT_FALSE(r.out.split('\n').contains(composed.toUtf8()));
    struct stat st {};
    // Looks up the 18-byte spelling while the folder shows the 21-byte one, so lookup has to
    // normalize before it compares.
    EXPECT_EQ(::stat(m("/MyDocuments.localized/Alice/" + composed).toUtf8().constData(), &st), 0)
        << "the composed spelling finds the same item";
}

TEST_F(VolumeListingTest, ServerChangesShowUpOnTheNextListing) {
    EXPECT_EQ(ls("/MyDocuments.localized/Alice/docs"), (QStringList{"a.txt", "b.txt", "sub"}));
    server_.withState([&](DocState& s) {
        // One addition and one removal in the same step: the next listing has to merge the new
        // name and also drop the old one.
        s.addFile(docs_, "new.txt", "n");
        s.remove(s.childNamed(docs_, "b.txt")->docid);
    });
    EXPECT_EQ(ls("/MyDocuments.localized/Alice/docs"), (QStringList{"a.txt", "new.txt", "sub"}));
    QString extra;
    // A space of type 3 belongs to a category that was not on the volume before, so the change has
    // to show at the root and not just inside an entry.
    server_.withState([&](DocState& s) { extra = s.addSpace(s.userByAccount("alice")->id, 3, "Shelf"); });
    EXPECT_EQ(ls("/"), (QStringList{".Trashes", "GroupDocuments.localized", "Libraries.localized",
                                    "MyDocuments.localized"}));
}

TEST_F(VolumeListingTest, AFailedOrMalformedAnswerLeavesTheEarlierTreeListed) {
    // Both lists are taken while the server still answers properly; the failing rounds are
    // measured against them.
    const QStringList root = ls("/");
    const QStringList docs = ls("/MyDocuments.localized/Alice/docs");
    ASSERT_EQ(docs, (QStringList{"a.txt", "b.txt", "sub"}));

    // Breaks both kinds of request that listings depend on, the folder's content and the entries
    // of the root. An unreadable answer must not be taken for an empty one, which would remove
    // what is known.
    server_.setFault("dir", "list", Fault::malformed());
    server_.setFault("entrydoc2", "get", Fault::malformed());
    EXPECT_EQ(ls("/MyDocuments.localized/Alice/docs"), docs);
    EXPECT_EQ(ls("/"), root);
    EXPECT_EQ(ls("/MyDocuments.localized"), (QStringList{".localized", "Alice"}));

    // The ping answers but the entry request fails: nothing is swept, twice in a row.
    server_.clearFaults();
    // A well-formed JSON error with status 500, in contrast to the unreadable answers above.
    server_.setFault("entrydoc2", "get", Fault::httpStatus(500, "{\"errcode\":500001,\"errmsg\":\"busy\"}"));
    // The second round would show damage that the first one did to the stored tree but did not yet
    // list.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ls("/"), root);
        EXPECT_EQ(ls("/MyDocuments.localized"), (QStringList{".localized", "Alice"}));
    }
    server_.clearFaults();
    EXPECT_EQ(ls("/MyDocuments.localized/Alice/docs"), docs);
    // Neither fault says that the session is over, so the drive service has to keep running.
    EXPECT_EQ(control_->terminations, 0);
}

// Names from the server that no directory entry can carry are left out of
// the listing; the rest of the folder and the volume keep working.
TEST_F(VolumeListingTest, HostileServerNamesAreLeftOutOfTheListing) {
    server_.withState([&](DocState& s) {
        // "." and ".." would clash with the folder's own entries, a slash would be read as a path
        // separator, an empty name cannot be an entry, and a NUL would cut the name short in C
        // calls.
        for (const QString& name : {QStringLiteral(".."), QStringLiteral("."), QStringLiteral("a/b"),
                                    QStringLiteral("../../escape"), QString(), QStringLiteral("nul\u0000name")})
            s.addFile(docs_, name, "hostile");
    });
    EXPECT_EQ(ls("/MyDocuments.localized/Alice/docs"), (QStringList{"a.txt", "b.txt", "sub"}));
    // Calls the tool directly because the ls helper strips "." and "..". Exactly one of each may
    // appear here, so a server entry by that name would show up as a duplicate.
    const ToolRun r = runTool("ls", {"-a", m("/MyDocuments.localized/Alice/docs")});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(lines(r.out), (QStringList{".", "..", "a.txt", "b.txt", "sub"}));
    struct stat st {};
    EXPECT_EQ(::stat(m("/MyDocuments.localized/Alice/docs/a.txt").toUtf8().constData(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    // The name "a/b" must not be reachable by path either, neither as a file nor through an
    // invented folder "a".
    EXPECT_NE(::stat(m("/MyDocuments.localized/Alice/docs/a/b").toUtf8().constData(), &st), 0);
    EXPECT_FALSE(QFileInfo::exists(tmp_.filePath("escape")));
}

TEST_F(VolumeListingTest, ASessionEndingCodeEndsTheDriveService) {
    const QStringList root = ls("/");
    // An error with this code means the end of the session, unlike the busy answer in the previous
    // tests, and leads to a different reaction.
    server_.setFault("entrydoc2", "get", Fault::error(401001, "token expired"));
    EXPECT_EQ(ls("/"), root) << "nothing swept";
    // The listing can return before the service is told, hence the wait. The count must be exactly
    // one, and so must the number of alerts.
    EXPECT_TRUE(test::waitFor([&] { return control_->terminations == 1; }));
    EXPECT_EQ(presenter_->count(), 1);
}

TEST_F(VolumeListingTest, TooLongNamesAreHiddenWithALogRecordEachTime) {
    // The character takes three bytes in UTF-8: 85 of them make 255, the longest file name Linux
    // allows, and 86 make 258. The limit applies to bytes, so counting characters would let both
    // through.
    const QString fits = QString(85, QChar(0x6587));      // 255 bytes
    const QString tooLong = QString(86, QChar(0x6587));   // 258 bytes
    server_.withState([&](DocState& s) {
        s.addFile(docs_, fits, "1");
        s.addFile(docs_, tooLong, "2");
    });
    // Each pass lists docs once, as the last step of the helper, so two passes should leave two
    // records.
    for (int i = 0; i < 2; ++i) {
        const QStringList names = ls("/MyDocuments.localized/Alice/docs");
        EXPECT_TRUE(names.contains(fits));
        EXPECT_FALSE(names.contains(tooLong));
    }
    int records = 0;
    dispatch::serialQueue("listing.test").sync([&] {
        // The empty predicate fetches the log rows without a condition; the type is checked on the
        // objects afterwards.
        for (const auto& o : items_->itemsWithEntityName("ZTLog", objectstore::Predicate(), false,
                                                         items_->submanagedObjectContext()))
            if (auto log = std::dynamic_pointer_cast<ZTLog>(o); log && log->opType() == LogOpTypeListFailed) ++records;
    });
    // Two rather than one: the name is reported again on the second listing and not remembered as
    // already logged.
    EXPECT_EQ(records, 2);
}

}  // namespace
