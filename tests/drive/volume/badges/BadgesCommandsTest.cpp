// Badges, menus and the extension's commands over the real extension socket,
// against a real mount and the fake document server; the search socket and
// the link search through the coordinator of the same volume.
#include "drive/store/ZTBackupManager.h"
#include "drive/store/ZTItemManager.h"
#include "drive/volume/FileSystemClient.h"
#include "foundation/FinderSyncMessage.h"
#include "drive/volume/SearchSocketMessage.h"
#include "drive/volume/ServiceController.h"
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/volume/ZTServiceWindows.h"
#include "foundation/NSError+Message.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/fs/Mounts.h"
#include "platform/ipc/SocketClient.h"
#include "platform/log/Log.h"
#include "platform/objectstore/Context.h"
#include "platform/security/Keychain.h"
#include "tests/support/TestSupport.h"
#include "tools/docserver/DocServer.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeData>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/mount.h>

using namespace zt;
using namespace zt::docserver;

namespace {

// Display path of Alice's space, relative to the mount. Tests put mnt_ in front of it for paths
// sent over the socket or given to tools, and use it bare for lookups in the item store and calls
// on the controller.
const QString kSpace = QStringLiteral("/MyDocuments.localized/Alice");
// Holds a space, "<", "&" and a double quote, so one name exercises percent-encoding in the link,
// escaping in the HTML text and quoting in the RTF field.
const QString kOddName = QStringLiteral("odd <&\" name.txt");

// Runs the tool as a separate process, so its file-system calls reach the mount from outside the
// test process. A crash gives -1, which cannot be mistaken for an exit code of the tool.
int runTool(const QString& tool, const QStringList& args) {
    QProcess p;
    p.start(QStandardPaths::findExecutable(tool), args);
    p.waitForFinished(60000);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// The path is a variant because "Upload" carries a list of paths while the other commands carry
// one string.
QByteArray request(const QString& method, const QVariant& path) {
    return FinderSyncMessage::encode({{"method", method}, {"path", path}});
}

// The extension's end of the socket: every message it got, in order.
struct Extension : ipc::SocketClientDelegate {
    // Held by both methods below, so a test can read the list while a delivery is being appended.
    std::mutex m;
    // Lives as long as the connection rather than one call, because a read from the socket need
    // not end where a message ends.
    FinderSyncMessage framing;
    QList<QVariantMap> received;
    void clientDidReceive(const QByteArray& f) override {
        std::lock_guard l(m);
        // One read can yield several messages. A part that does not parse is dropped, so indexes
        // into received count decoded messages only.
        for (const QByteArray& part : framing.feed(f))
            if (auto msg = FinderSyncMessage::dictionaryWithJsonString(part)) received << *msg;
    }
    // Returns a copy, so callers can walk it without the lock. The list only grows, which keeps an
    // index taken from an earlier size() valid as the start of what came later.
    QList<QVariantMap> messages() {
        std::lock_guard l(m);
        return received;
    }
};

// Stands in for the real windows and writes one text per call, in call order, so a test can
// compare the whole history at once.
struct RecordingWindows : ZTServiceWindows {
    std::mutex m;
    QStringList calls;
    void showDirctUploadPanel(const QStringList& paths) override {
        std::lock_guard l(m);
        // The paths are joined so that one call stays one entry: "/home/u/a.txt" and
        // "/home/u/folder" become "upload /home/u/a.txt|/home/u/folder".
        calls << "upload " + paths.join('|');
    }
    void showFileDetailsPanel(const QString& namePath) override {
        std::lock_guard l(m);
        calls << "details " + namePath;
    }
    QStringList all() {
        std::lock_guard l(m);
        return calls;
    }
};

// Builds the whole stack bottom up for each test: fake server, account, networking, item store,
// coordinator, controller with its mount, and last the extension's connection. Each layer is given
// the ones before it, so SetUp's order matters and TearDown takes the users down before what they
// use.
class BadgesCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp at once, but TearDown still runs. That is why TearDown has to cope
        // with an empty mnt_ and with pointers that were not set.
        if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse";
        ASSERT_TRUE(tmp_.isValid());
        server_.withState([this](DocState& s) {
            const QString alice = s.addUser("alice", "pw", "alice").id;  // lock holders are named by display name
            bob_ = s.addUser("bob", "pw", "Bob").id;
            token_ = s.issueToken(alice);
            aliceId_ = alice;
            // The number decides under which top folder the space appears: 1 is listed below
            // MyDocuments, 5 below ArchiveLibraries, 2 and 6 below GroupDocuments.
            const QString space = s.addSpace(alice, 1, "Alice");
            docx_ = s.addFile(space, "a.docx", "docx");
            s.addFile(space, kOddName, "odd");
            // The name alone makes this a conflict copy: the tests expect an empty badge and an
            // empty menu for it even when it is held and unlocked.
            s.addFile(space, "r.conflict", "copy");
            bobs_ = s.addFile(space, "bobs.txt", "locked by bob");
            docs_ = s.addFolder(space, "docs");
            s.addFile(docs_, "b.txt", "b");
            // The inner call returns the id of "deep", which becomes the parent of "deeper". SetUp
            // does not list inside "deep", so the link search has something to discover.
            const QString deeper = s.addFolder(s.addFolder(space, "deep"), "deeper");
            s.addFile(deeper, "target.txt", "found me");
            s.addFile(s.addSpace(alice, 5, "Archive"), "arch.txt", "archived");
            s.addFile(s.addSpace(alice, 6, "Six"), "six.txt", "six");
            s.addSpace(alice, 2, "Proj/Sub");  // a virtual folder "Proj" holds the entry
            // Bob's lock is placed before the first listing, so the item for bobs.txt gets its
            // lock bits from the server and not from setItem.
            Entry* locked = s.entry(bobs_);
            locked->lockerId = bob_;
            locked->lockedBy = "bob";
            // Version 6 switches favourites on. The menu test lowers it to 5 to see them
            // disappear.
            s.serverConfig.insert("server_version", 6);
        });
        // The port is read a few lines below for the account's server address, so the server has
        // to be running first.
        ASSERT_TRUE(server_.start());
        globe_ = std::make_unique<ZTGlobeInformation>(tmp_.filePath("zentrove.globe"), false, &secrets_);
        ZTGlobeServer server;
        server.setAddress("127.0.0.1");
        server.setAuthPort(QString::number(server_.port()));
        globe_->setServer(server);
        ZTGlobeAccount account;
        account.setName("alice");
        account.setUserID(aliceId_);
        account.setTokenID(token_);
        globe_->setAccount(account);
        net_ = std::make_unique<ZTNetworking>(*globe_);
        ASSERT_TRUE(net_->getServerConfig());  // learns the link prefix
        ASSERT_EQ(net_->internalLinkPrefix(), "zentrove://link/");

        backup_ = ZTBackupManager::managerWithPath(tmp_.filePath("cache"));
        // The maker is a static hook and is installed before the item store is created. It
        // captures this, so TearDown must clear it before the fixture goes away.
        ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            return ZTBackupManager::renderDirectoryWithKey(key, backup_->persistentFolder());
        });
        items_ = ZTItemManager::initWithName("BADGETEST", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(items_);
        mnt_ = tmp_.filePath("mnt");
        ZTFileSystemCoordinator::Options o;
        o.itemManager = items_.get();
        o.networking = net_.get();
        o.searchSocketPath = tmp_.filePath("run/search_socket");
        o.postNotification = [](const QString&) {};
        // Without timers no periodic work runs between the steps, so pushes and request counts
        // come from what the test itself does.
        o.startTimers = false;
        o.mountPath = mnt_;
        // Records the address instead of opening it. The fully encoded form is kept so that a
        // space shows up as "%20" in the comparison.
        o.openURL = [this](const QUrl& url) {
            std::lock_guard l(m_);
            opened_ << url.toString(QUrl::FullyEncoded);
        };
        o.reveal = [this](const QString& path) {
            std::lock_guard l(m_);
            revealed_ << path;
        };
        // The options are moved from here on, so later code takes the mount path from mnt_ and not
        // from o.
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
        client_ = std::make_unique<FileSystemClient>(*coordinator_);
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        // The setter hands back the presenter it replaces, which TearDown puts back so that later
        // tests in the process do not record into this one.
        previousPresenter_ = setAlertPresenter(presenter_);
        windows_ = std::make_shared<RecordingWindows>();
        previousWindows_ = ZTServiceWindows::setCurrent(windows_);

        ServiceEnvironment env;
        env.resourcePath = [](const QString&, const QString&) { return QStringLiteral("/dev/null"); };
        env.reveal = [](const QString&) {};
        env.bookmarksFile = tmp_.filePath("bookmarks");
        env.finderSyncFlagPath = tmp_.filePath("ZTFinderSync.enabled");
        // An hour is far longer than a test lasts, so the delayed check of the extension does not
        // come due and add an alert or notification of its own.
        env.extensionCheckDelay = std::chrono::hours(1);
        env.deliverNotification = [this](const QString& title) {
            std::lock_guard l(m_);
            notified_ << title;
        };
        controller_ = std::make_unique<ServiceController>(client_.get(), env, tmp_.filePath("sock/test_socket"), mnt_);
        controller_->connectPushers();
        ASSERT_TRUE(controller_->launchServer());
        // The delegate has to be in place before startService, because the wait below depends on
        // its started flag.
        controller_->setDelegate(&delegate_);
        ASSERT_TRUE(controller_->startService());
        ASSERT_TRUE(test::waitFor([&] { return delegate_.started; }, 15000));
        // Listing fills the item store, parents before children, so setItem and item find these
        // paths later. The contents of "deep" and "Six" are left out on purpose: the link search
        // test needs them unlisted.
        for (const QString& rel : {QString(), QString("/MyDocuments.localized"), kSpace, kSpace + "/docs",
                                   QString("/ArchiveLibraries.localized"), QString("/ArchiveLibraries.localized/Archive"),
                                   QString("/GroupDocuments.localized"), QString("/GroupDocuments.localized/Proj")})
            ASSERT_EQ(runTool("ls", {mnt_ + rel}), 0) << rel.toStdString();

        extensionClient_ = std::make_unique<ipc::SocketClient>(tmp_.filePath("sock/test_socket"), extension_);
        ASSERT_TRUE(extensionClient_->connect());
        exchange(request("Menu", "check"));  // the extension has spoken: pushes reach it
    }

    // The socket client goes first so nothing arrives during the rest. The controller follows
    // while the coordinator it works on still exists, and the server stops last so that the volume
    // can still reach it while closing.
    void TearDown() override {
        extensionClient_.reset();
        controller_.reset();  // detaches by force
        // A fallback for a mount that outlived the controller. The lazy detach works even when the
        // mount is busy, and without it the removal of the temporary folder would walk into the
        // volume.
        if (!mnt_.isEmpty() && fs::isMounted(mnt_)) umount2(mnt_.toUtf8().constData(), MNT_DETACH);
        EXPECT_FALSE(fs::isMounted(mnt_));
        coordinator_.reset();
        // Null when SetUp ended before the recording presenter was installed; then there is
        // nothing to restore.
        if (previousPresenter_) setAlertPresenter(previousPresenter_);
        ZTServiceWindows::setCurrent(previousWindows_);
        ZTItemManager::setBackingFolderMaker({});
        server_.stop();
    }

    // Sends the request followed by a connection check and returns what came
    // back before the check's answer: the connection handles its messages in order.
    QList<QVariantMap> exchange(const QByteArray& bytes) {
        // Taken before sending, so the search below cannot stop at the answer to an earlier check.
        // With empty bytes only the check is sent, and the call serves as a barrier that lets
        // earlier pushes arrive.
        const int before = int(extension_.messages().size());
        EXPECT_TRUE(extensionClient_->send(bytes + request("Menu", "check")));
        int okAt = -1;
        EXPECT_TRUE(test::waitFor(
            [&] {
                const QList<QVariantMap> all = extension_.messages();
                // The check's answer is recognised by its path, the mount path with "OK" directly
                // behind it and no slash, which no item below the mount can have.
                for (int i = before; i < all.size(); ++i)
                    if (all[i].value("path") == mnt_ + "OK") {
                        okAt = i;
                        return true;
                    }
                return false;
            },
            30000));
        // With 5 messages before and the check's answer at index 7, this is mid(5, 2), the two
        // messages in between. After a timeout the length is -1, which returns the rest, so a
        // failing test still shows what came.
        return extension_.messages().mid(before, okAt < 0 ? -1 : okAt - before);
    }
    // The "Icon" answer for rel; none when none came.
    std::optional<QString> badge(const QString& rel) {
        // Both method and path are compared because pushes for other items can land in the same
        // stretch. An empty text is an answer without a badge and differs from nullopt, where no
        // answer came.
        for (const QVariantMap& msg : exchange(request("Icon", mnt_ + rel)))
            if (msg.value("method") == "Icon" && msg.value("path") == mnt_ + rel) return msg.value("param").toString();
        return std::nullopt;
    }
    std::optional<QString> menu(const QString& rel) {
        for (const QVariantMap& msg : exchange(request("Menu", mnt_ + rel)))
            if (msg.value("method") == "Menu" && msg.value("path") == mnt_ + rel) {
                // A missing key would read as an empty text and pass for an empty menu, so its
                // presence is checked separately.
                EXPECT_TRUE(msg.contains("param"));
                return msg.value("param").toString();
            }
        return std::nullopt;
    }
    // Pushes for rel among what arrived from index on.
    QStringList pushesFor(const QString& rel, int from = 0) {
        // Keeps order and repeats, so comparing with a one-element list also proves that nothing
        // was pushed twice.
        QStringList out;
        const QList<QVariantMap> all = extension_.messages();
        for (int i = from; i < all.size(); ++i)
            if (all[i].value("method") == "Icon" && all[i].value("path") == mnt_ + rel)
                out << all[i].value("param").toString();
        return out;
    }

    // Refreshes the object before handing it out, because the volume changes items behind the
    // test's back and a held object could show older values. Null when the path has no item, which
    // tests use as the proof of absence.
    ZTItemPtr item(const QString& rel) {
        const ZTItemPtr it = items_->itemWithDisplayPath(rel);
        if (it) it->managedObjectContext()->refresh(it, true);
        return it;
    }
    // An empty flag leaves the stored one alone, so a "File" flag set once stays on the item. In
    // the case tables such a row therefore comes after the other rows for the same item.
    void setItem(const QString& rel, qint64 state, qint64 attr, const QString& flag = {}) {
        const ZTItemPtr it = item(rel);
        ASSERT_TRUE(it) << rel.toStdString();
        it->setSyncState(state);
        it->setAttrbute(attr);
        if (!flag.isEmpty()) it->setFlag(flag);
        // The change is saved in the item's own context first and by the manager second, so that
        // the volume answers from the new values. A failed assertion leaves only this helper; the
        // calling test goes on.
        Error e;
        ASSERT_TRUE(it->managedObjectContext()->save(&e)) << e.toString().toStdString();
        items_->saveChanges(&e);
        ASSERT_TRUE(e.isNull()) << e.toString().toStdString();
    }
    QStringList notified() {
        std::lock_guard l(m_);
        return notified_;
    }

    struct Started : ServiceControllerDelegate {
        void serviceDidStart() override { started = true; }
        bool started = false;
    } delegate_;
    // Collects log lines for refusals that leave no other trace, such as an "Upload" with a bad
    // path.
    log::CaptureSink log_;
    QTemporaryDir tmp_;
    DocServer server_;
    QString token_, aliceId_, bob_, docx_, bobs_, docs_;
    MemorySecretStore secrets_;
    std::unique_ptr<ZTGlobeInformation> globe_;
    std::unique_ptr<ZTNetworking> net_;
    std::shared_ptr<ZTBackupManager> backup_;
    std::unique_ptr<ZTItemManager> items_;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
    std::unique_ptr<FileSystemClient> client_;
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previousPresenter_;
    std::shared_ptr<RecordingWindows> windows_;
    std::shared_ptr<ZTServiceWindows> previousWindows_;
    QString mnt_;
    std::unique_ptr<ServiceController> controller_;
    // Declared before its client, which keeps a reference to it: members are destroyed in reverse
    // order, so the client goes first.
    Extension extension_;
    std::unique_ptr<ipc::SocketClient> extensionClient_;
    std::mutex m_;  // guards the records below
    QStringList notified_, opened_, revealed_;
};

TEST_F(BadgesCommandsTest, BadgeForEachState) {
    const QString file = kSpace + "/a.docx";
    // In attr, 2 marks a lock and 3 a lock held by somebody else. An upload in progress (state 2)
    // outranks the lock, while a pending one (state 4) gives way to it. The expected value tells a
    // badge, an empty badge and no answer apart.
    const struct {
        const char* name;
        QString rel;
        qint64 state, attr;
        QString flag;
        std::optional<QString> expected;
    } cases[] = {
        {"not held", file, 1, 0, {}, "cloud"},
        {"state none", file, 0, 0, {}, "cloud"},
        {"uploading", file, 2, 0, {}, "syncing"},
        {"held", file, 3, 0, {}, "local"},
        {"upload pending", file, 4, 0, {}, "syncing"},
        {"upload failed", file, 5, 0, {}, "failed"},
        {"unknown state", file, 9, 0, {}, std::nullopt},
        {"locked while uploading", file, 2, 2, {}, "syncing"},
        {"locked, upload pending", file, 4, 2, {}, "locked"},
        {"locked by another, held", file, 3, 3, {}, "locked"},
        {"conflict copy", kSpace + "/r.conflict", 3, 0, {}, ""},
        {"local-only item", kSpace + "/docs/b.txt", 3, 0, "File", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setItem(c.rel, c.state, c.attr, c.flag);
        EXPECT_EQ(badge(c.rel), c.expected);
    }
    EXPECT_EQ(badge(kSpace + "/no-such.txt"), std::nullopt) << "no item";
    EXPECT_EQ(badge("/UnSyncCatalogs.localized/x.txt"), std::nullopt) << "below the unsynchronized folder";

    // Chosen pushes: "local" follows the lock and needs an item; others go as they are.
    const int from = int(extension_.messages().size());
    // Held and locked, so the "local" pushed next turns into "locked". Removing the lock badge
    // then falls back to the state's own badge, "local", which gives the two pushes expected
    // below.
    setItem(file, 3, 2);
    controller_->tellFinderSyncTheFileBadge(file, "local");
    controller_->tellFinderSyncTheFileBadge(kSpace + "/no-such.txt", "local");
    controller_->tellFinderSyncTheFileBadge(kSpace + "/no-such.txt", "failed");
    controller_->removeTheLockBadge(file);
    // Waits until the pushes above have arrived; counting them straight away could miss some.
    exchange({});
    EXPECT_EQ(pushesFor(file, from), (QStringList{"locked", "local"}));
    EXPECT_EQ(pushesFor(kSpace + "/no-such.txt", from), QStringList{"failed"});
}

TEST_F(BadgesCommandsTest, FoldersShowLocalAfterListingUnlessUploadingOrLocalOnly) {
    const QString docs = kSpace + "/docs";
    // A listing pushes for a folder not held yet; the rule itself for every state.
    const struct {
        qint64 state;
        QString flag;
        bool local;
    } cases[] = {{1, {}, true}, {0, {}, true}, {3, {}, true}, {2, {}, false}, {4, {}, false}, {1, "File", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        setItem(docs, c.state, 0, c.flag);
        EXPECT_EQ(controller_->whetherLocalCanBeSet(docs), c.local);
        // The rows with states 2, 3 and 4 test only the rule. The rows with 0 and 1, including the
        // one flagged "File", go on to a real listing.
        if (c.state > 1) continue;
        const int from = int(extension_.messages().size());
        ASSERT_EQ(runTool("ls", {mnt_ + docs}), 0);
        exchange({});
        // Looks for "local" among the pushes instead of comparing the whole list, since the
        // listing may push other badges for the folder too.
        EXPECT_EQ(pushesFor(docs, from).contains("local"), c.local);
    }
    EXPECT_FALSE(controller_->whetherLocalCanBeSet("/UnSyncCatalogs.localized"));
}

// The answer is put together from pieces: the volume's "preview,download,", then a favourite key,
// then a lock key. Each piece before the lock key brings its own comma, which is why the answer
// for an archive file ends in one while a folder's single key does not.
TEST_F(BadgesCommandsTest, MenuForEachKindAndLockState) {
    const QString file = kSpace + "/a.docx";
    // Server version 6: favourites are asked.
    EXPECT_EQ(menu(file), "preview,download,favorite,lock");
    // Only the server changes here, and the next menu already shows "favorited": the favourite is
    // asked for again with each menu and not read from the item.
    server_.withState([&](DocState& s) { s.favorites[aliceId_].insert(docx_); });
    EXPECT_EQ(menu(file), "preview,download,favorited,lock");
    EXPECT_EQ(menu(kSpace + "/docs"), "favorite") << "a folder gets its favourite key only";
    EXPECT_EQ(menu("/ArchiveLibraries.localized/Archive/arch.txt"), "preview,download,favorite,")
        << "archive files get no lock key";
    EXPECT_EQ(menu("/GroupDocuments.localized/Proj"), "") << "a virtual entry gets no favourite key";
    EXPECT_EQ(menu(kSpace + "/r.conflict"), "");
    setItem(kSpace + "/docs/b.txt", 3, 0, "File");
    EXPECT_EQ(menu(kSpace + "/no-such.txt"), "preview,download,") << "an unknown item: the volume's answer only";

    server_.setFault("favorites", "check", Fault::error(404002));
    EXPECT_EQ(menu(file), "preview,download,lock") << "a favourite error leaves the key out";
    server_.clearFaults();

    // Lock bits: own lock, another's lock naming us, another's lock.
    setItem(file, 3, 2);
    EXPECT_EQ(menu(file), "preview,download,favorited,unlock");
    // Bits of 3 alone say that somebody else holds the lock. The server's entry decides: it names
    // alice, so the menu offers "unlock". For bobs.txt the same bits with Bob as holder give
    // "grabLock".
    server_.withState([&](DocState& s) {
        s.entry(docx_)->lockerId = aliceId_;
        s.entry(docx_)->lockedBy = "alice";
    });
    setItem(file, 3, 3);
    EXPECT_EQ(menu(file), "preview,download,favorited,unlock") << "the lock holder is the signed-in account";
    setItem(kSpace + "/bobs.txt", 3, 3);
    EXPECT_EQ(menu(kSpace + "/bobs.txt"), "preview,download,favorite,grabLock");

    // Before version 6 there are no favourites, and a folder gets no menu at all.
    server_.withState([](DocState& s) { s.serverConfig.insert("server_version", 5); });
    // The lowered version takes effect with the next menu, without a new mount or sign-in. The
    // file loses only its favourite key.
    EXPECT_EQ(menu(kSpace + "/docs"), "");
    EXPECT_EQ(menu(kSpace + "/bobs.txt"), "preview,download,grabLock");
}

TEST_F(BadgesCommandsTest, LockUnlockAndGrabChangeServerStoreAndBadge) {
    const QString file = kSpace + "/a.docx";
    int from = int(extension_.messages().size());
    // exchange returns only after the check behind the command was answered, so the command has
    // been carried out and server, store and pushes can be looked at without waiting.
    exchange(request("lock", mnt_ + file));
    server_.withState([&](DocState& s) { EXPECT_EQ(s.entry(docx_)->lockerId, aliceId_); });
    EXPECT_EQ(item(file)->attrbute() & 3, 2);
    EXPECT_EQ(pushesFor(file, from), QStringList{"locked"});
    EXPECT_EQ(menu(file), "preview,download,favorite,unlock");

    from = int(extension_.messages().size());
    exchange(request("unlock", mnt_ + file));
    server_.withState([&](DocState& s) { EXPECT_TRUE(s.entry(docx_)->lockerId.isEmpty()); });
    EXPECT_EQ(item(file)->attrbute() & 3, 0);
    EXPECT_EQ(pushesFor(file, from), QStringList{"cloud"}) << "back to the state badge";
    EXPECT_EQ(menu(file), "preview,download,favorite,lock");

    // Another's lock: "lock" is refused locally, "grabLock" takes it over.
    const QString bobs = kSpace + "/bobs.txt";
    // A precondition for what follows: the refusal of "lock" rests on these bits, so without them
    // the request would go to the server.
    ASSERT_EQ(item(bobs)->attrbute() & 3, 3) << "the listing brought the server's lock bits";
    // Read before the request, because the earlier "lock" already called trylock once; the test
    // needs the difference and not a total of zero.
    const int trylocks = server_.requestCount("autolock", "trylock");
    exchange(request("lock", mnt_ + bobs));
    EXPECT_EQ(server_.requestCount("autolock", "trylock"), trylocks) << "no server call";
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() == 1; }));
    EXPECT_EQ(presenter_->requests().first().error.code(), ErrorMessage::errorForPermissionDeny().code());

    from = int(extension_.messages().size());
    exchange(request("grabLock", mnt_ + bobs));
    server_.withState([&](DocState& s) { EXPECT_EQ(s.entry(bobs_)->lockerId, aliceId_); });
    EXPECT_EQ(item(bobs)->attrbute() & 3, 2);
    EXPECT_EQ(pushesFor(bobs, from), QStringList{"locked"});
    EXPECT_EQ(menu(bobs), "preview,download,favorite,unlock");
    // The titles for locking, unlocking and taking over, in that order. The refused "lock" in
    // between adds none.
    const QStringList taken{"锁定成功", "解锁成功", "抢锁成功"};
    EXPECT_TRUE(test::waitFor([&] { return notified() == taken; })) << notified().join(",").toStdString();

    // Refusals: a grab refused as "no permission" is the not-owner alert; an
    // unlock refused keeps the bit.
    presenter_->clear();
    server_.setFault("autolock", "trylock", Fault::error(403002));
    exchange(request("grabLock", mnt_ + bobs));
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() == 1; }));
    EXPECT_EQ(presenter_->requests().first().error.code(), 9999);
    // The trylock fault stays set, which does not matter here because "unlock" is a different
    // call.
    server_.setFault("autolock", "unlock", Fault::error(403031));
    exchange(request("unlock", mnt_ + bobs));
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() == 2; }));
    // Bit 2 survives because the server did not release the lock; clearing it would show the file
    // as free while it is still held.
    EXPECT_EQ(item(bobs)->attrbute() & 2, 2);
    EXPECT_EQ(notified().size(), 3) << "no notification for a refusal";
}

TEST_F(BadgesCommandsTest, CopyLinkEscapesNamesAndWorksOffline) {
    exchange(request("copyLink", mnt_ + kSpace + "/a.docx"));
    QClipboard* clipboard = QGuiApplication::clipboard();
    // The first path component below the mount is not part of the link:
    // "/MyDocuments.localized/Alice/a.docx" becomes "Alice/a.docx" behind the prefix.
    ASSERT_TRUE(test::waitFor([&] { return clipboard->text() == "zentrove://link/Alice/a.docx"; }));
    EXPECT_TRUE(clipboard->mimeData()->formats().contains("text/rtf"));
    EXPECT_TRUE(test::waitFor([&] { return notified() == QStringList{"SharedLink已复制"}; }))
        << notified().join(",").toStdString();

    server_.stop();  // the link is built locally
    exchange(request("copyLink", mnt_ + kSpace + "/" + kOddName));
    // The plain text keeps the name as it is. In the HTML and RTF targets its space, "<", "&" and
    // quote become %20, %3C, %26 and %22, while the visible HTML text uses entities. A raw quote
    // would end the href or the HYPERLINK argument early.
    const QString raw = "zentrove://link/Alice/" + kOddName;
    ASSERT_TRUE(test::waitFor([&] { return clipboard->text() == raw; }));
    const QString html = clipboard->mimeData()->html();
    EXPECT_TRUE(html.contains("href=\"zentrove://link/Alice/odd%20%3C%26%22%20name.txt\"")) << html.toStdString();
    EXPECT_TRUE(html.contains(">zentrove://link/Alice/odd &lt;&amp;&quot; name.txt</a>")) << html.toStdString();
    const QByteArray rtf = clipboard->mimeData()->data("text/rtf");
    EXPECT_TRUE(rtf.contains("HYPERLINK \"zentrove://link/Alice/odd%20%3C%26%22%20name.txt\"")) << rtf.constData();

    // Above the document-space folders there is nothing to link.
    EXPECT_EQ(controller_->internalLinkOfDisplayPath(""), std::nullopt);
    // One level down there is a link, but with nothing behind the prefix, since the top folder's
    // name is dropped.
    EXPECT_EQ(controller_->internalLinkOfDisplayPath("/MyDocuments.localized"), "zentrove://link/");
    EXPECT_TRUE(test::waitFor([&] { return notified().size() == 2; })) << notified().join(",").toStdString();
}

TEST_F(BadgesCommandsTest, WindowsOpenOnlyWhenOnlineWithCheckedPaths) {
    exchange(request("viewInfo", mnt_ + kSpace + "/a.docx"));
    exchange(request("viewInfo", mnt_ + "/MyDocuments.localized"));
    exchange(request("Upload", QVariantList{"/home/u/a.txt", "/home/u/folder"}));
    // A single relative path makes the whole list invalid, so the good path beside it opens no
    // panel either.
    exchange(request("Upload", QVariantList{"/home/u/a.txt", "relative/b.txt"}));  // refused whole
    // Needs no wait, since exchange has already seen the commands through. The top folder itself
    // turns into "/", just as its name is missing from the file's path.
    EXPECT_EQ(windows_->all(),
              (QStringList{"details /Alice/a.docx", "details /", "upload /home/u/a.txt|/home/u/folder"}));
    EXPECT_TRUE(test::waitFor([&] { return log_.contains("extension command Upload: refused"); }));

    server_.stop();
    exchange(request("viewInfo", mnt_ + kSpace + "/a.docx"));
    exchange(request("Upload", QVariantList{"/home/u/a.txt"}));
    exchange(request("lock", mnt_ + kSpace + "/a.docx"));
    EXPECT_EQ(windows_->all().size(), 3) << "no window offline";
    // Each of the three offline commands gives one alert, in the order sent. "Upload" reports a
    // different error than the other two, so the order of the checks below matters.
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() == 3; }));
    const QList<AlertRequest> alerts = presenter_->requests();
    EXPECT_EQ(alerts[0].error.code(), ErrorMessage::errorForNetBreak().code());
    EXPECT_EQ(alerts[1].error.code(), ErrorMessage::errorForNetDown().code());
    EXPECT_EQ(alerts[2].error.code(), ErrorMessage::errorForNetBreak().code());
}

TEST_F(BadgesCommandsTest, RefreshAnswersNothingAndTheFolderIsListedAgain) {
    // Added on the server after SetUp listed the folder, so the volume does not know the file
    // until it asks again.
    server_.withState([&](DocState& s) { s.addFile(docs_, "new.txt", "new"); });
    const QList<QVariantMap> answers = exchange(request("refresh", mnt_ + kSpace + "/docs"));
    EXPECT_TRUE(answers.isEmpty());
    QProcess ls;
    // Started directly because the test needs the output; runTool returns only the exit code.
    ls.start(QStandardPaths::findExecutable("ls"), {mnt_ + kSpace + "/docs"});
    ASSERT_TRUE(ls.waitForFinished(60000));
    EXPECT_TRUE(ls.readAllStandardOutput().contains("new.txt"));
}

// ---- search socket

TEST(SearchSocketFraming, FragmentTable) {
    // The value in the first object holds a brace pair and an escaped quote. Framing has to skip
    // braces inside strings and must not take the escaped quote for the end of the string, or it
    // would cut the object at the wrong place.
    const QByteArray one = "{\n    \"AppEvent\": \"a{\\\"}\"\n}", two = "{\"RightService\": \"b\"}";
    const struct {
        const char* name;
        std::vector<QByteArray> fragments;
        std::vector<int> finished;  // objects finished after each fragment
    } cases[] = {
        {"one message in two pieces", {one.left(10), one.mid(10)}, {0, 1}},
        {"two messages in one read", {one + two}, {2}},
        {"junk, then a message", {"garbage \x01\xff" + two}, {1}},
        {"a message, then the start of the next", {two + one.left(5), one.mid(5)}, {1, 1}},
        {"tiny reads", {two.left(1), two.mid(1, 1), two.mid(2)}, {0, 0, 1}},
    };
    // Each case gets a framing of its own, because leftovers of one case would shift the counts of
    // the next. The empty pending buffer at the end shows that junk before a message is discarded
    // as well.
    for (const auto& c : cases) {
        SearchSocketMessage framing;
        for (size_t i = 0; i < c.fragments.size(); ++i)
            EXPECT_EQ(int(framing.feed(c.fragments[i]).size()), c.finished[i]) << c.name << " #" << i;
        EXPECT_TRUE(framing.pending().isEmpty()) << c.name;
    }
    SearchSocketMessage framing;
    const auto objects = framing.feed(one + two);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(SearchSocketMessage::parse(objects[0])->value("AppEvent"), "a{\"}");
    EXPECT_FALSE(SearchSocketMessage::parse("{\"a\": }").has_value());
    // Opening braces without a closing one can never complete an object. Going 10 bytes over the
    // limit makes the framing drop them instead of waiting for more.
    EXPECT_TRUE(framing.feed(QByteArray(SearchSocketMessage::kMaxPendingBytes + 10, '{')).empty());
    EXPECT_TRUE(framing.pending().isEmpty()) << "a runaway message does not grow the buffer";
}

TEST_F(BadgesCommandsTest, SearchTextsAreClassified) {
    // Calls the coordinator's receiving method directly, so this test is about classifying texts
    // and leaves framing and sockets to the others.
    const auto send = [&](const QVariantMap& message) {
        coordinator_->serverDidReceive(QJsonDocument(QJsonObject::fromVariantMap(message)).toJson(), "client");
    };
    // Surrounding blanks are cut off and the text counts as a web address by its beginning,
    // although an internal link follows later in it.
    send({{"StatusBarSearching", " https://example.com/a b?q=1 zentrove://link/x "}});
    send({{"RightService", "smb://host/x?http://evil"}});       // an address of another scheme
    send({{"StatusBarSearching", "ZENTROVE://LINK/"}});         // the bare prefix, any case
    send({{"RightService", "hello"}});
    // With both keys present "StatusBarSearching" is used and "RightService" is ignored, so the
    // second address does not appear in opened_. The slash at the end is removed before the
    // lookup.
    send({{"StatusBarSearching", "zentrove://link/Alice/a.docx/"}, {"RightService", "https://ignored"}});
    send({{"AppEvent", "zentrove://link/Alice/docs//"}});     // one "/" goes
    send({{"RightService", "zentrove://link/Alice/gone.txt"}});
    // An unknown key and a value that is not text are dropped without an alert; the three invalid
    // ones counted below are the "smb" address, the bare prefix and "hello".
    send({{"Other", "x"}});
    send({{"RightService", 42}});
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard l(m_);
        return revealed_.size() == 2;
    }, 30000));
    ASSERT_TRUE(test::waitFor([&] { return presenter_->count() == 3 + 1; }, 30000)) << "three invalid, one dead";
    // Taken only after the waits: the reveal callback and the wait's own condition lock the same
    // mutex, which is not recursive.
    std::lock_guard l(m_);
    EXPECT_EQ(opened_, QStringList{"https://example.com/a%20b?q=1%20zentrove://link/x"});
    // The searches may finish in either order, so the list is sorted before it is compared.
    revealed_.sort();
    EXPECT_EQ(revealed_, (QStringList{mnt_ + kSpace + "/a.docx", mnt_ + kSpace + "/docs"}));
    const QList<AlertRequest> alerts = presenter_->requests();
    int invalid = 0, dead = 0;
    for (const AlertRequest& a : alerts) {
        if (a.informativeKey == "链接地址无效") ++invalid;
        if (a.informativeKey == "链接地址已失效") ++dead;
    }
    EXPECT_EQ(invalid, 3);
    EXPECT_EQ(dead, 1);
}

TEST_F(BadgesCommandsTest, LinkSearchListsDownToAnUnlistedItemOverTheSocket) {
    EXPECT_FALSE(items_->itemWithDisplayPath(kSpace + "/deep/deeper")) << "never listed";
    // The client needs a delegate, but this test judges by what is revealed and has no use for
    // answers.
    struct Quiet : ipc::SocketClientDelegate {
        void clientDidReceive(const QByteArray&) override {}
    } quiet;
    ipc::SocketClient client(tmp_.filePath("run/search_socket"), quiet);
    ASSERT_TRUE(client.connect());
    // Junk first, then two messages in one write, the second split off.
    const QByteArray first = "{\n    \"StatusBarSearching\": \"zentrove://link/Alice/deep/deeper/target.txt\"\n}";
    const QByteArray second = "{\"AppEvent\": \"zentrove://link/Six/six.txt\"}";
    // The second message is cut after 7 bytes, inside its key, so the server has to keep the start
    // until the next write brings the rest.
    ASSERT_TRUE(client.send("not json at all " + first + second.left(7)));
    ASSERT_TRUE(client.send(second.mid(7)));
    ASSERT_TRUE(test::waitFor([&] {
        std::lock_guard l(m_);
        return revealed_.size() == 2;
    }, 30000));
    std::lock_guard l(m_);
    // Not sorted here: the two files are expected in the order in which their links were sent.
    EXPECT_EQ(revealed_, (QStringList{mnt_ + kSpace + "/deep/deeper/target.txt",
                                      mnt_ + "/GroupDocuments.localized/Six/six.txt"}));
    // The junk in front of the first message is skipped silently and does not count as an invalid
    // link.
    EXPECT_EQ(presenter_->count(), 0);
}

}  // namespace
