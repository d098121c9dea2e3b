// The extension in the in-process host against a scripted drive service on a
// real socket: connection check, badges, menus, commands; the framing fed
// fragment by fragment.
#include "finder/FinderSync.h"
#include "foundation/FinderSyncMessage.h"
#include "platform/bundle/Bundle.h"
#include "platform/defaults/Defaults.h"
#include "platform/findersync/LocalFinderSyncHost.h"
#include "platform/ipc/SocketServer.h"
#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace zt;
using zt::findersync::LocalFinderSyncHost;
using zt::findersync::MenuKind;

namespace {

// Test data shared by the whole file. kFile lies inside a folder of MyDocuments.localized, deep
// enough to get an item menu; MyDocuments.localized itself is a top-level folder and gets none, as
// SelectionAndContainerRules checks.
const QString kMount = QStringLiteral("/Volumes/Zentrove");
const QString kFile = kMount + "/MyDocuments.localized/Alice/a.txt";
// The titles that close an item menu inside the drive whatever keys the service replied. Menus are
// compared as whole lists, so the order here counts as much as the wording.
const QStringList kFixed{"复制SharedLink", "共享", "HTTP共享", "查看文件详细信息", "文件锁管理"};

// Encodes with the same class the extension's messages are built on, so replies and pushes carry
// the real framing, terminator included.
QByteArray message(const QVariantMap& m) { return FinderSyncMessage::encode(m); }

// The drive service's end: records requests, answers as scripted.
class FakeService : public ipc::SocketServerDelegate {
public:
    // The reply to a request; none = no reply.
    using Responder = std::function<std::optional<QVariantMap>(const QVariantMap& request, int connection)>;

    explicit FakeService(const QString& path) : server_(path, *this) {}
    bool listen() { return server_.listen(); }
    void stop() { server_.stop(); }
    // A swap takes effect from the next fragment: serverDidReceive copies the responder once per
    // fragment and goes on with that copy.
    void setResponder(Responder r) {
        std::lock_guard l(m_);
        responder_ = std::move(r);
    }
    // The standard answers: the check with "OK", menus from the table.
    void answerMenus(QHash<QString, QString> params) {
        // The table is captured by value because the responder outlives this call. Requests other
        // than Menu get no reply, and neither does a Menu request for a path that is not in the
        // table, so such a query runs into its timeout.
        setResponder([params](const QVariantMap& req, int) -> std::optional<QVariantMap> {
            if (req.value("method") != "Menu") return std::nullopt;
            const QString path = req.value("path").toString();
            if (path == "check") return QVariantMap{{"method", "Menu"}, {"path", kMount + "OK"}, {"param", "OK"}};
            // Tests for the key, not for a non-empty value: an entry with an empty param is still
            // sent as a reply, while a missing entry means silence. ItemMenusFromTheRepliedKeys
            // needs both.
            if (!params.contains(path)) return std::nullopt;
            return QVariantMap{{"method", "Menu"}, {"path", path}, {"param", params.value(path)}};
        });
    }
    // Sends a message nobody asked for to the client that was heard from last, so at least one
    // request must have come in before. The id is copied under the lock and the send happens
    // outside it.
    void push(const QVariantMap& m) {
        QString last;
        {
            std::lock_guard l(m_);
            last = lastClient_;
        }
        server_.send(last, message(m));
    }
    QList<QVariantMap> requests() {
        std::lock_guard l(m_);
        return requests_;
    }
    // Holds every complete message as received, also one that does not parse as a dictionary and
    // is therefore missing from requests().
    QList<QByteArray> rawRequests() {
        std::lock_guard l(m_);
        return raw_;
    }
    int connections() {
        std::lock_guard l(m_);
        return accepted_;
    }

    void serverDidAccept(const QString&) override {
        std::lock_guard l(m_);
        ++accepted_;
    }
    // Cuts the fragment into complete messages, records each one, then answers it. Recording comes
    // before the reply, so a test that has seen the reply can rely on finding the request in
    // requests().
    void serverDidReceive(const QByteArray& fragment, const QString& clientId) override {
        std::vector<QByteArray> parts;
        Responder responder;
        int connection;
        {
            std::lock_guard l(m_);
            lastClient_ = clientId;
            // Framing state is kept per client, so half a message left by one connection cannot be
            // joined to the first bytes of another.
            parts = framing_[clientId].feed(fragment);
            responder = responder_;
            // The number of connections accepted so far. It stands for the sender's own number as
            // long as connections come one after another, as in ConnectionCheckTable.
            connection = accepted_;
        }
        for (const QByteArray& p : parts) {
            const auto req = FinderSyncMessage::dictionaryWithJsonString(p);
            {
                std::lock_guard l(m_);
                raw_ << p;
                if (req) requests_ << *req;
            }
            // The responder runs without m_ held. It may call push(), which locks m_ itself, and
            // std::mutex is not recursive.
            if (req && responder)
                if (auto reply = responder(*req, connection)) server_.send(clientId, message(*reply));
        }
    }

private:
    ipc::SocketServer server_;
    std::mutex m_;
    Responder responder_;
    QHash<QString, FinderSyncMessage> framing_;
    QList<QVariantMap> requests_;
    QList<QByteArray> raw_;
    QString lastClient_;
    int accepted_ = 0;
};

// The usual course of a test is to script service_, call start(), then act through host_ or
// directly on extension_ and look at what the service, the host and the log recorded. Responders
// are set before start() because the connection check already needs an answer during it.
class FinderSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        socket_ = tmp_.filePath("group/test_socket");
        service_ = std::make_unique<FakeService>(socket_);
        ASSERT_TRUE(service_->listen());
        // Stores each call as "path=id". The lock is there because badge messages come in from the
        // socket and need not be handled on the test's thread.
        host_.setBadgeObserver([this](const QString& path, const QString& id) {
            std::lock_guard l(m_);
            badgeCalls_ << path + "=" + id;
        });
    }
    // The extension goes first, so it is not left running against a service that has just
    // vanished.
    void TearDown() override {
        extension_.reset();
        service_.reset();
    }
    // The long default keeps a slow machine from turning an answered query into a timeout. Tests
    // that expect silence pass a shorter value, since they have to wait it out in full.
    FinderSync::Options options(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        FinderSync::Options o;
        o.socketPath = socket_;
        o.mountPath = kMount;
        o.homePath = "/home/alice";
        o.queryTimeout = timeout;
        o.postNotification = [this](const QString& name) {
            // What another process reads from disk when the signal arrives.
            Defaults reader(QStringLiteral("group.com.zentrove.shared"));
            std::lock_guard l(m_);
            // Records the stored path as it is at the moment of the signal, in the form
            // "name=path". Had the extension posted before storing, the entry would show the older
            // path.
            posted_ << name + "=" + reader.string("ocdispalyPath");
            return true;
        };
        return o;
    }
    // By the time this returns the connection check is over, so tests read connected() and the
    // first request straight away.
    void start(FinderSync::Options o) {
        extension_ = std::make_unique<FinderSync>(host_, std::move(o));
        host_.setExtension(extension_.get());
    }
    // Requests the service got after from, once a check sent after them was answered.
    QList<QVariantMap> requestsSince(int from) {
        // The check travels on the same connection behind the earlier requests and is recorded
        // after them, so its answer proves that they have all arrived. This needs a responder that
        // answers "check". With from = 1 and three badge requests sent, the service holds five
        // requests, mid(1) gives four, and dropping the check leaves the three.
        EXPECT_TRUE(extension_->sendMessageQueryTheFileMenu("check"));
        QList<QVariantMap> out = service_->requests().mid(from);
        out.removeLast();  // the check
        return out;
    }
    // A missing menu and a menu without items both give an empty list; a test that must tell them
    // apart also checks has_value().
    QStringList titles(const std::optional<findersync::Menu>& menu) {
        QStringList out;
        if (menu)
            for (const auto& item : menu->items) out << item.title;
        return out;
    }
    QStringList badgeCalls() {
        std::lock_guard l(m_);
        return badgeCalls_;
    }
    QStringList posted() {
        std::lock_guard l(m_);
        return posted_;
    }

    QTemporaryDir tmp_;
    QString socket_;
    std::unique_ptr<FakeService> service_;
    LocalFinderSyncHost host_;
    std::unique_ptr<FinderSync> extension_;
    // Guards badgeCalls_ and posted_, which the callbacks fill and the tests read.
    std::mutex m_;
    QStringList badgeCalls_, posted_;
    log::CaptureSink log_;
};

TEST_F(FinderSyncTest, SetUpRegistersBadgesAndFoldersThenChecksTheConnection) {
    service_->answerMenus({});
    start(options());
    EXPECT_TRUE(extension_->connected());
    EXPECT_EQ(host_.directoryPaths(), (QStringList{kMount, "/home/alice"}));
    QStringList ids;
    // Identifier and label are compared as pairs and in order of registration. They are not always
    // the same text: "local" is labelled "synchronized".
    for (const auto& b : host_.badgeRegistrations()) ids << b.identifier + ":" + b.label;
    EXPECT_EQ(ids, (QStringList{"syncing:syncing", "cloud:cloud", "local:synchronized", "locked:locked",
                                "failed:failed", "conflict:conflict"}));
    EXPECT_TRUE(log_.contains("/home/aliceCurrent Extension Version"));
    // Compares the whole map, so an additional key in the check request would fail too.
    EXPECT_EQ(service_->requests().first(), (QVariantMap{{"method", "Menu"}, {"path", "check"}}));
}

TEST_F(FinderSyncTest, ConnectionCheckTable) {
    const struct {
        const char* name;
        // The check's reply on each connection (1-based); none = no reply.
        std::function<std::optional<QVariantMap>(int connection)> reply;
        // How many connections the service must have accepted by the end: 1 if the first reply was
        // good enough, 2 if the extension had to connect again.
        int connections;
    } cases[] = {
        {"any param counts, even the empty text",
         [](int) { return QVariantMap{{"method", "Menu"}, {"path", kMount + "OK"}, {"param", ""}}; }, 1},
        {"a reply without param connects again",
         [](int c) {
             QVariantMap m{{"method", "Menu"}, {"path", kMount + "OK"}};
             if (c > 1) m.insert("param", "OK");
             return m;
         },
         2},
        {"no reply in time connects again",
         [](int c) -> std::optional<QVariantMap> {
             if (c == 1) return std::nullopt;
             return QVariantMap{{"method", "Menu"}, {"path", kMount + "OK"}, {"param", "OK"}};
         },
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a new service so that the connection count starts from 0. The assignment
        // destroys the old one before listen() takes the same socket path.
        service_ = std::make_unique<FakeService>(socket_);
        ASSERT_TRUE(service_->listen());
        service_->setResponder([&](const QVariantMap&, int connection) { return c.reply(connection); });
        // The row without a first reply waits this whole time before the second connection; the
        // other rows are answered at once.
        start(options(std::chrono::milliseconds(4000)));
        EXPECT_TRUE(extension_->connected());
        EXPECT_EQ(service_->connections(), c.connections);
        // Ends the extension before the next row replaces the service, otherwise it would see its
        // connection drop and could disturb the next count.
        extension_.reset();
    }
}

TEST_F(FinderSyncTest, RefusedConnectIsNotRetriedAndGivesNoMenus) {
    // With the listener gone, start() has nothing to connect to.
    service_->stop();
    start(options(std::chrono::milliseconds(300)));
    EXPECT_FALSE(extension_->connected());
    host_.setSelection({kFile});
    // kFile would get at least the fixed titles from a service that replies, so having no menu
    // here comes from the missing connection.
    EXPECT_FALSE(host_.menu(MenuKind::ContextualMenuForItems));
    EXPECT_EQ(service_->connections(), 0);
}

// Hands bytes straight to the receive method instead of sending them through the socket, because a
// socket gives no control over where one fragment ends and the next begins.
TEST_F(FinderSyncTest, FramingFedFragmentByFragment) {
    service_->answerMenus({});
    start(options());
    host_.setBadgeObserver({});
    const QByteArray a = message({{"method", "Icon"}, {"path", kMount + "/A/a"}, {"param", "cloud"}});
    const QByteArray b = message({{"method", "Icon"}, {"path", kMount + "/A/b"}, {"param", "local"}});
    // The 200 characters of padding push the encoded message past 256 bytes, so the cut at 256
    // below falls inside it. The assertion after it guards that premise.
    QVariantMap big{{"method", "Icon"}, {"path", kMount + "/A/big"}, {"param", "syncing"}, {"pad", QString(200, 'p')}};
    const QByteArray c = message(big);
    ASSERT_GT(c.size(), 256);
    extension_->unixSocketClientDidReceiveData(a + b);  // two in one fragment, in order
    EXPECT_EQ(host_.badgeOf(kMount + "/A/a"), "cloud");
    EXPECT_EQ(host_.badgeOf(kMount + "/A/b"), "local");
    extension_->unixSocketClientDidReceiveData(c.left(256));
    EXPECT_EQ(host_.badgeOf(kMount + "/A/big"), "") << "waits for the rest";
    extension_->unixSocketClientDidReceiveData(c.mid(256));
    EXPECT_EQ(host_.badgeOf(kMount + "/A/big"), "syncing");
    // A short fragment ending inside a message: its tail is kept for the next.
    extension_->unixSocketClientDidReceiveData(a.left(20));
    // One fragment that completes the message begun above, then brings a line that is not JSON and
    // a dictionary without a method. The bad line is logged with its text, and the messages after
    // it must still be handled.
    extension_->unixSocketClientDidReceiveData(a.mid(20) + "not json\r\n{\"param\": \"x\"}\r\n");
    EXPECT_TRUE(log_.contains("json解析失败：not json"));
    extension_->unixSocketClientDidReceiveData(message({{"method", "Icon"}, {"path", kMount + "/A/a"}, {"param", ""}}));
    EXPECT_EQ(host_.badgeOf(kMount + "/A/a"), "") << "the empty badge clears";
    // Path b was set to "local" at the start of the test, so that value must survive an identifier
    // that was never registered.
    extension_->unixSocketClientDidReceiveData(
        message({{"method", "Icon"}, {"path", kMount + "/A/b"}, {"param", "sparkly"}}));
    EXPECT_EQ(host_.badgeOf(kMount + "/A/b"), "local") << "an unknown badge changes nothing";
    // An unknown method has no visible result to check; the call just has to return normally.
    extension_->unixSocketClientDidReceiveData(message({{"method", "Other"}, {"path", kMount + "/A/b"}}));
}

TEST_F(FinderSyncTest, BadgeRequestsOnlyBelowTheVolume) {
    service_->answerMenus({});
    start(options());
    // Taken after start(), so the connection check is not counted among the badge requests.
    const int from = int(service_->requests().size());
    for (const QString& p : {kMount, kMount + "/", kMount + "/MyDocuments.localized",
                             kMount + "/MyDocuments.localized/", kMount + "2/x/y", QString("/home/u/a"),
                             QString("/Volumes")})
        extension_->requestBadgeIdentifierForPath(p);
    QStringList asked;
    for (const QVariantMap& r : requestsSince(from)) {
        EXPECT_EQ(r.value("method"), "Icon");
        asked << r.value("path").toString();
    }
    // The volume itself, with or without a trailing slash, and paths elsewhere lead to no request.
    // A path that is asked for goes out as given: the trailing slash of the second entry is kept.
    EXPECT_EQ(asked, (QStringList{kMount + "/MyDocuments.localized", kMount + "/MyDocuments.localized/",
                                  kMount + "2/x/y"}));
    // Pushes keep flowing while a menu query waits.
    service_->setResponder([this](const QVariantMap& req, int) -> std::optional<QVariantMap> {
        if (req.value("path") == kFile) {
            // The push leaves before the reply on the same connection. Once the query has
            // returned, the badge message must have been handled too, so the test reads the badge
            // without waiting.
            service_->push({{"method", "Icon"}, {"path", kFile}, {"param", "locked"}});
            return QVariantMap{{"method", "Menu"}, {"path", kFile}, {"param", "lock"}};
        }
        return QVariantMap{{"method", "Menu"}, {"path", kMount + "OK"}, {"param", "OK"}};
    });
    const auto reply = extension_->sendMessageQueryTheFileMenu(kFile);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("param"), "lock");
    EXPECT_EQ(host_.badgeOf(kFile), "locked");
}

TEST_F(FinderSyncTest, ALateReplyNeverAnswersTheNextQuery) {
    const QString other = kMount + "/MyDocuments.localized/Alice/b.txt";
    // kFile is left out of the table on purpose, so its query gets no reply and uses up the full
    // timeout.
    service_->answerMenus({{other, "preview,download,unlock"}});  // none for kFile
    start(options(std::chrono::milliseconds(4000)));
    EXPECT_FALSE(extension_->sendMessageQueryTheFileMenu(kFile)) << "no reply in time";
    // kFile's reply comes late, just before the next query's own.
    service_->push({{"method", "Menu"}, {"path", kFile}, {"param", "favorited"}});
    // The stale reply is a well-formed Menu message that arrives first, and only its path shows
    // that it belongs to the earlier query. Taking the first reply to come would return
    // "favorited" here.
    const auto reply = extension_->sendMessageQueryTheFileMenu(other);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->value("path"), other);
    EXPECT_EQ(reply->value("param"), "preview,download,unlock");
}

// Covers how the replied param becomes a menu. Known keys give titles in the order of the reply,
// unknown keys and the empty piece after a trailing comma give nothing, and the fixed titles
// follow. "unknown,lock" thus ends as one title plus the five fixed ones. An empty param or no
// reply gives no menu at all, not even the fixed part.
TEST_F(FinderSyncTest, ItemMenusFromTheRepliedKeys) {
    const QString conflict = kMount + "/MyDocuments.localized/Alice/x.conflict";
    const QString silent = kMount + "/MyDocuments.localized/Alice/silent.txt";
    service_->answerMenus({{kFile, "preview,download,favorite,"}, {conflict, ""}});
    // The row for the silent path waits this long for a reply that never comes.
    start(options(std::chrono::milliseconds(4000)));
    const struct {
        QString path, param;
        QStringList titles;  // empty = no menu
    } cases[] = {
        {kFile, "preview,download,favorite,", QStringList{"预览", "下载", "收藏"} + kFixed},
        {kFile, "unknown,lock", QStringList{"锁定"} + kFixed},
        {kFile, "favorited,unlock", QStringList{"取消收藏", "解锁"} + kFixed},
        {kFile, "grabLock", QStringList{"抢锁"} + kFixed},
        {conflict, "", {}},
        {silent, "(no reply)", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param.toStdString());
        // Scripts the reply for this row. The last two rows keep the table of the row before,
        // where conflict has an empty param and silent is absent; "(no reply)" is only a label for
        // the trace.
        if (c.path == kFile) service_->answerMenus({{kFile, c.param}, {conflict, ""}});
        host_.setSelection({c.path});
        const auto menu = host_.menu(MenuKind::ContextualMenuForItems);
        EXPECT_EQ(titles(menu), c.titles);
        // titles() alone would accept an empty menu where none is expected.
        EXPECT_EQ(menu.has_value(), !c.titles.isEmpty());
        EXPECT_FALSE(extension_->menuDic()) << "menuDic is cleared after a menu";
        if (menu) {
            for (const auto& item : menu->items) EXPECT_EQ(item.imageName, "StatuBarIcon");
        }
    }
}

TEST_F(FinderSyncTest, SelectionAndContainerRules) {
    service_->answerMenus({{kFile, "lock"}});
    start(options());
    const QString top = kMount + "/MyDocuments.localized";
    const QString folder = kMount + "/MyDocuments.localized/Alice";
    // The rows show that the menu kind and the selection decide together. For items inside the
    // drive exactly one must be selected, so kFile loses its menu when folder is selected with it.
    // In the mixed selection the first item lies outside, and the upload title is offered although
    // the second is inside. A container gets the refresh title only below a top-level folder.
    const struct {
        const char* name;
        MenuKind kind;
        QStringList selection;
        QStringList titles;
    } cases[] = {
        {"two items inside", MenuKind::ContextualMenuForItems, {kFile, folder}, {}},
        {"a top-level folder", MenuKind::ContextualMenuForItems, {top}, {}},
        {"one item inside", MenuKind::ContextualMenuForItems, {kFile}, QStringList{"锁定"} + kFixed},
        {"first outside, second inside", MenuKind::ContextualMenuForItems, {"/home/alice/x.txt", kFile}, {"发送到云盘"}},
        {"background of a folder", MenuKind::ContextualMenuForContainer, {folder}, {"刷新"}},
        {"background of a top-level folder", MenuKind::ContextualMenuForContainer, {top}, {}},
        {"background outside", MenuKind::ContextualMenuForContainer, {"/home/alice/docs"}, {}},
        {"sidebar", MenuKind::ContextualMenuForSidebar, {kFile}, {}},
        {"toolbar", MenuKind::ToolbarItemMenu, {kFile}, {}},
        {"nothing selected", MenuKind::ContextualMenuForItems, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host_.setSelection(c.selection);
        EXPECT_EQ(titles(host_.menu(c.kind)), c.titles);
    }
}

TEST_F(FinderSyncTest, RequestCommandsHaveTheirExactShapes) {
    service_->answerMenus({{kFile, "lock,unlock,grabLock"}});
    start(options());
    const int from = int(service_->requests().size());
    host_.setSelection({kFile});
    // The reply in this test names all three lock keys, so every title in this list is present in
    // the same menu.
    for (const char* title : {"锁定", "解锁", "抢锁", "复制SharedLink", "查看文件详细信息"})
        ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, title)) << title;
    host_.setSelection({kMount + "/MyDocuments.localized/Alice"});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForContainer, "刷新"));
    // An upload of paths outside the drive; one that UTF-8 cannot carry is left out.
    const QString broken = QStringLiteral("/home/alice/") + QChar(0xD800) + "x";
    // The unusable path stands between two good ones, so the test also shows that the paths after
    // it are still sent.
    host_.setSelection({"/home/alice/a.txt", broken, "/home/alice/dir"});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "发送到云盘"));
    QList<QVariantMap> commands;
    // Opening item menus leaves Menu queries for kFile among the requests. Only those are dropped;
    // commands on the same path, such as lock, stay.
    for (const QVariantMap& r : requestsSince(from))
        if (r.value("path") != kFile || r.value("method") != "Menu") commands << r;
    // Compared in order and as whole maps. Upload is the one command here whose path is a list;
    // the others carry a single string.
    const QList<QVariantMap> expected{
        {{"method", "lock"}, {"path", kFile}},
        {{"method", "unlock"}, {"path", kFile}},
        {{"method", "grabLock"}, {"path", kFile}},
        {{"method", "copyLink"}, {"path", kFile}},
        {{"method", "viewInfo"}, {"path", kFile}},
        {{"method", "refresh"}, {"path", kMount + "/MyDocuments.localized/Alice"}},
        {{"method", "Upload"}, {"path", QVariantList{"/home/alice/a.txt", "/home/alice/dir"}}},
    };
    EXPECT_EQ(commands, expected);
    EXPECT_TRUE(log_.contains("not UTF-8 is left out"));
    // Looks at the raw messages because an empty one would not show up in requests().
    for (const QByteArray& raw : service_->rawRequests()) EXPECT_FALSE(raw.trimmed().isEmpty()) << "no bare terminator";
}

TEST_F(FinderSyncTest, NotificationCommandsStoreThePathFirst) {
    service_->answerMenus({{kFile, "preview,download,favorite,favorited"}});
    start(options());
    // Seeds the key with a different path, so a signal sent ahead of the first write would be
    // recorded with "/before".
    Defaults::shared().setValue("ocdispalyPath", QStringLiteral("/before"));
    host_.setSelection({kFile});
    for (const char* title : {"预览", "下载", "收藏", "取消收藏", "共享", "HTTP共享"})
        ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, title)) << title;
    const QString other = kMount + "/MyDocuments.localized/Alice/other.txt";
    // The new selection needs a reply of its own, since without one it gets no menu to choose
    // from. It also differs from the stored path, so the last expected entry, still naming kFile,
    // shows that this command did not write the key.
    service_->answerMenus({{other, "lock"}});
    host_.setSelection({other});
    ASSERT_TRUE(host_.chooseMenuItem(MenuKind::ContextualMenuForItems, "文件锁管理"));
    EXPECT_EQ(posted(), (QStringList{"NotificationShowPreview=" + kFile, "NotificationDownload=" + kFile,
                                     "NotificationAddFavorite=" + kFile, "NotificationRevokeFavorite=" + kFile,
                                     "NotificationInternalShare=" + kFile, "NotificationExternalShare=" + kFile,
                                     "NotificationFileLock=" + kFile}))
        << "the lock window leaves the key as it was";
}

TEST_F(FinderSyncTest, TitlesFallBackToTheirKeys) {
    QTemporaryDir empty;
    // An empty directory holds no translations, so each title must come out as its key, which is
    // the Chinese text itself. It is set before start() so the extension never sees other
    // resources.
    bundle::setResourcesDirectory(empty.path());
    service_->answerMenus({{kFile, "preview"}});
    start(options());
    host_.setSelection({kFile});
    EXPECT_EQ(titles(host_.menu(MenuKind::ContextualMenuForItems)), QStringList{"预览"} + kFixed);
    // The setting belongs to the process, not to the fixture, so it is reset here before the
    // temporary directory goes away and later tests run.
    bundle::setResourcesDirectory({});
}

TEST_F(FinderSyncTest, AfterTheServiceEndsNoItemMenus) {
    service_->answerMenus({{kFile, "lock"}});
    start(options(std::chrono::milliseconds(500)));
    host_.setSelection({kFile});
    // Shows that the selection does get a menu while the service is up, so the missing menu at the
    // end can only come from the lost connection.
    ASSERT_TRUE(host_.menu(MenuKind::ContextualMenuForItems));
    service_->stop();
    // The extension learns of the closed connection some time after stop() returns, so the test
    // polls for up to 10 seconds instead of checking once.
    ASSERT_TRUE(test::waitFor([&] { return !extension_->connected(); }, 10000));
    EXPECT_FALSE(host_.menu(MenuKind::ContextualMenuForItems));
}

}  // namespace
