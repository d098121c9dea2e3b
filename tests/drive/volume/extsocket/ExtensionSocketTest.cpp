// The extension socket: framing fed as explicit fragment sequences, and the
// controller served over a real socket to real clients.
#include "foundation/FinderSyncMessage.h"
#include "drive/volume/ServiceController.h"
#include "platform/ipc/SocketClient.h"
#include "platform/log/Log.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

namespace {

// A JSON request padded with a "pad" field to exactly totalBytes, CR LF included.
QByteArray request(const QString& method, const QString& path, int totalBytes = 0) {
    // Without totalBytes the message keeps its natural length. With it, the total must be at least
    // the length of the message with an empty pad.
    QVariantMap m{{"method", method}, {"path", path}};
    QByteArray bytes = FinderSyncMessage::encode(m);
    if (totalBytes > 0) {
        m.insert("pad", QString());
        // Measured with the pad key already present, so its quotes and comma are counted. Each 'p'
        // then adds exactly one byte: with a base of 40 and a total of 256, 216 of them are
        // inserted.
        const int base = FinderSyncMessage::encode(m).size();
        m.insert("pad", QString(totalBytes - base, 'p'));
        bytes = FinderSyncMessage::encode(m);
    }
    return bytes;
}

// Gives the path of each part, which serves as a label to tell messages apart. A part that does
// not parse becomes "<bad>", so the tests can also see where junk came out of the framing.
QStringList methodsOf(const std::vector<QByteArray>& parts) {
    QStringList out;
    for (const QByteArray& p : parts) {
        const auto m = FinderSyncMessage::dictionaryWithJsonString(p);
        out << (m ? m->value("path").toString() : QStringLiteral("<bad>"));
    }
    return out;
}

TEST(FinderSyncFraming, FragmentSequences) {
    // 254 bytes of JSON plus CR LF fill one 256-byte fragment exactly. A full fragment must not be
    // mistaken for one with more to come.
    const QByteArray m254 = request("Icon", "/a", 256);
    ASSERT_EQ(m254.size(), 256);
    const QByteArray m300 = request("Icon", "/b", 300);
    const QByteArray one = request("Icon", "/one"), two = request("Icon", "/two");
    // Guards the case below that sends both in one fragment: it has to stay shorter than 256 bytes
    // to mean what its name says.
    ASSERT_LT(one.size() + two.size(), 256);
    // A message whose two-byte "é" is cut by the 256-byte fragment boundary.
    const QByteArray head = "{\"method\":\"Icon\",\"path\":\"/x\",\"pad\":\"";
    // The head is 36 bytes, so 219 'p' bring the text to 255. The first byte of "é" then has index
    // 255 and its second byte index 256, which starts the next fragment.
    const QByteArray accent = head + QByteArray(255 - head.size(), 'p') + "\xc3\xa9\"}\r\n";
    const int cut = 256;
    ASSERT_EQ(uchar(accent[cut - 1]), 0xc3);
    // The first half ends in a lone lead byte and has no CR LF, so it must not pass for a finished
    // message.
    EXPECT_FALSE(FinderSyncMessage::ifTheLastBlock(accent.left(cut)));

    // The expected list runs parallel to the fragments, with an empty entry where a fragment
    // completes nothing. It needs as many entries as there are fragments, because the loop indexes
    // both with i.
    const struct {
        const char* name;
        std::vector<QByteArray> fragments;
        std::vector<QStringList> expected;  // paths finished after each fragment
    } cases[] = {
        {"254 bytes and CR LF in one fragment", {m254}, {{"/a"}}},
        {"300 bytes as 256 + 44", {m300.left(256), m300.mid(256)}, {{}, {"/b"}}},
        {"two messages in one short fragment", {one + two}, {{"/one", "/two"}}},
        {"fragment cutting a multi-byte character", {accent.left(cut), accent.mid(cut)}, {{}, {"/x"}}},
        {"one message plus the start of the next", {one + two.left(10), two.mid(10)}, {{"/one"}, {"/two"}}},
        {"junk between messages", {"garbage\r\n" + one + "[1,2]\r\n"}, {{"<bad>", "/one", "<bad>"}}},
        {"a message split in tiny reads", {one.left(3), one.mid(3, 5), one.mid(8)}, {{}, {}, {"/one"}}},
    };
    for (const auto& c : cases) {
        // A new object per case, so that leftovers of one sequence cannot complete a message of
        // the next.
        FinderSyncMessage framing;
        for (size_t i = 0; i < c.fragments.size(); ++i)
            EXPECT_EQ(methodsOf(framing.feed(c.fragments[i])), c.expected[i]) << c.name << " #" << i;
        // After the last fragment nothing may be held back, or the next message on that connection
        // would be joined to it.
        EXPECT_TRUE(framing.pending().isEmpty()) << c.name;
    }
}

// Covers the two checks that framing relies on: whether a block ends a message, and whether a
// finished message is a usable JSON object.
TEST(FinderSyncFraming, EndTestAndParseErrors) {
    EXPECT_TRUE(FinderSyncMessage::ifTheLastBlock("{}\r\n"));
    EXPECT_FALSE(FinderSyncMessage::ifTheLastBlock("{}\r"));
    // Ends in CR LF but is not valid UTF-8, since 0xc3 needs a following byte. The line end alone
    // is not enough.
    EXPECT_FALSE(FinderSyncMessage::ifTheLastBlock("\xc3\r\n"));
    zt::log::CaptureSink sink;
    EXPECT_FALSE(FinderSyncMessage::dictionaryWithJsonString("{\"method\":"));
    EXPECT_TRUE(sink.contains("json解析失败：{\"method\":"));
    EXPECT_FALSE(FinderSyncMessage::dictionaryWithJsonString("\xff\xfe"));
    // Valid JSON, but an array: a message has to be an object, because its fields are looked up by
    // name.
    EXPECT_FALSE(FinderSyncMessage::dictionaryWithJsonString("[1]"));

    FinderSyncMessage framing;
    // One byte over the limit and no CR LF in it: no message comes out, and the collected bytes
    // are dropped instead of being kept.
    EXPECT_TRUE(framing.feed(QByteArray(FinderSyncMessage::kMaxPendingBytes + 1, 'x')).empty());
    EXPECT_TRUE(framing.pending().isEmpty());  // a runaway peer does not grow the buffer
}

// A client of the extension's kind: collects the messages it receives.
struct Extension : zt::ipc::SocketClientDelegate {
    // Guards framing and received, which the receiving side writes while the test thread waits and
    // reads.
    std::mutex m;
    std::condition_variable cv;
    FinderSyncMessage framing;
    QList<QVariantMap> received;
    // What arrives may be part of a message or several at once. The framing object keeps the rest
    // between calls, so it has to live as long as the connection.
    void clientDidReceive(const QByteArray& f) override {
        std::lock_guard l(m);
        for (const QByteArray& part : framing.feed(f))
            if (auto msg = FinderSyncMessage::dictionaryWithJsonString(part)) received << *msg;
        cv.notify_all();
    }
    // Waits for at least n messages in total since the start, not n new ones. It gives false after
    // ten seconds.
    bool waitCount(int n) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return received.size() >= n; });
    }
    // Returns a copy, so the test can go through the list without the lock while more messages
    // arrive.
    QList<QVariantMap> messages() {
        std::lock_guard l(m);
        return received;
    }
};

class ControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The mount point is just a path prefix here, as nothing is mounted. The "group" folder is
        // not created by the test, so launching the server has to provide it.
        controller_ = std::make_unique<ServiceController>(dir_.path() + "/group/test_socket",
                                                          "/Volumes/Zentrove");
        ASSERT_TRUE(controller_->launchServer());
    }
    // The client keeps a reference to ext. Declare the Extension before the client in a test, so
    // that the client is destroyed first.
    std::unique_ptr<zt::ipc::SocketClient> connect(Extension& ext) {
        auto c = std::make_unique<zt::ipc::SocketClient>(dir_.path() + "/group/test_socket", ext);
        EXPECT_TRUE(c->connect());
        return c;
    }
    QTemporaryDir dir_;
    std::unique_ptr<ServiceController> controller_;
};

// A Menu request for the path "check" is answered by the controller itself, with no handler
// installed.
TEST_F(ControllerTest, ConnectionCheckIsAnsweredToTheAsker) {
    zt::log::CaptureSink sink;
    Extension ext;
    auto client = connect(ext);
    ASSERT_TRUE(client->send(request("Menu", "check")));
    ASSERT_TRUE(ext.waitCount(1));
    const QVariantMap reply = ext.messages().first();
    EXPECT_EQ(reply.value("method"), "Menu");
    EXPECT_EQ(reply.value("param"), "OK");
    // "OK" takes the place of a display path and is appended to the mount point like one, with no
    // slash between them.
    EXPECT_EQ(reply.value("path"), "/Volumes/ZentroveOK");
    EXPECT_TRUE(sink.contains("进了OK"));
    EXPECT_FALSE(controller_->connectionVerification().isEmpty());
    // The answered check also records who asked, and that same client counts as the current one.
    EXPECT_EQ(controller_->clientID(), controller_->connectionVerification());
}

TEST_F(ControllerTest, HandlersGetDisplayPathsAndBadRequestsAreIgnored) {
    std::mutex m;
    QStringList seen;
    // The method name is captured by value because the loop variable is gone when the handler
    // runs. The list and its mutex are captured by reference, so they must outlive the requests.
    for (const QString method : {"Icon", "Upload", "refresh"})
        controller_->setHandler(method, [&, method](const QVariantMap& msg, const QString& display, const QString&) {
            std::lock_guard l(m);
            seen << method + " " + (method == "Upload" ? msg.value("path").toStringList().join('|') : display);
        });
    Extension ext;
    auto client = connect(ext);
    // Everything goes out in one send, so this also relies on the framing to separate the messages
    // again.
    QByteArray batch;
    batch += request("Icon", "/Volumes/Zentrove/MyDocuments.localized/a.txt");
    batch += request("Icon", "/short");                 // shorter than the mount point
    batch += request("Icon", "/Volumes/ZentroveOther/a.txt");         // beside the mount point
    batch += request("Icon", "/home/someone/.ssh/MyDocuments.localized");  // elsewhere, but as long
    batch += FinderSyncMessage::encode({{"method", "Icon"}, {"path", 42}});  // wrong type
    // Upload carries local paths from outside the volume. They reach the handler as a list inside
    // the message and are not cut to display paths.
    batch += FinderSyncMessage::encode({{"method", "Upload"}, {"path", QVariantList{"/home/u/a", "/home/u/b"}}});
    // One element of the wrong type is enough to reject the whole list; "/a" must not get through
    // alone.
    batch += FinderSyncMessage::encode({{"method", "Upload"}, {"path", QVariantList{"/a", 7}}});
    batch += FinderSyncMessage::encode({{"method", "Upload"}, {"path", "/not/an/array"}});
    batch += request("noSuchMethod", "/Volumes/Zentrove/x");
    batch += "{\"path\": \"/Volumes/Zentrove/no-method\"}\r\n";
    batch += "not json\r\n";
    batch += request("refresh", "/Volumes/Zentrove/GroupDocuments.localized");
    batch += request("Menu", "check");  // answered after everything before it
    ASSERT_TRUE(client->send(batch));
    ASSERT_TRUE(ext.waitCount(1));
    std::lock_guard l(m);
    // Three of the twelve requests before the check get through, in the order sent. The display
    // path is what follows the mount point: "/Volumes/Zentrove/MyDocuments.localized/a.txt"
    // arrives as "/MyDocuments.localized/a.txt".
    EXPECT_EQ(seen, (QStringList{"Icon /MyDocuments.localized/a.txt", "Upload /home/u/a|/home/u/b",
                                 "refresh /GroupDocuments.localized"}));
}

TEST_F(ControllerTest, RepliesGoToTheAskerAndPushesToTheLastSender) {
    // The menu handler of A waits until B has spoken, then replies.
    std::mutex m;
    // A's handler blocks until B's handler has run, so the test depends on the server handling the
    // two connections at the same time. If it took them in turn, the wait would run into its
    // timeout.
    std::condition_variable cv;
    bool bSpoke = false;
    controller_->setHandler("Menu", [&](const QVariantMap&, const QString& display, const QString&) {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return bSpoke; });
        // Released before sending, so that B's handler is not held up by the lock during the send.
        l.unlock();
        // Sent from within A's handler, so it belongs to A's request although B has spoken since.
        controller_->sendMessage("preview,download", display, "Menu");
    });
    controller_->setHandler("Icon", [&](const QVariantMap&, const QString&, const QString&) {
        std::lock_guard l(m);
        bSpoke = true;
        cv.notify_all();
    });

    // Before anyone spoke a push is dropped.
    controller_->sendMessage("cloud", "/MyDocuments.localized/early.txt");

    Extension a, b;
    auto clientA = connect(a);
    auto clientB = connect(b);
    ASSERT_TRUE(clientA->send(request("Menu", "/Volumes/Zentrove/MyDocuments.localized/a.txt")));
    ASSERT_TRUE(clientB->send(request("Icon", "/Volumes/Zentrove/MyDocuments.localized/b.txt")));
    ASSERT_TRUE(a.waitCount(1));
    EXPECT_EQ(a.messages().first().value("path"), "/Volumes/Zentrove/MyDocuments.localized/a.txt");
    EXPECT_EQ(a.messages().first().value("param"), "preview,download");

    // B may have spoken last or A: make B the last sender for certain.
    ASSERT_TRUE(clientB->send(request("Menu", "check")));
    // The reply shows that B's request has been handled, which makes B the last sender before the
    // push goes out.
    ASSERT_TRUE(b.waitCount(1));
    controller_->sendMessage("syncing", "/MyDocuments.localized/b.txt");  // a push
    ASSERT_TRUE(b.waitCount(2));
    // Index 0 is the answer to the check. The push was given no method and arrives as "Icon", with
    // the mount point put back in front of its path.
    const QVariantMap push = b.messages().at(1);
    EXPECT_EQ(push.value("method"), "Icon");
    EXPECT_EQ(push.value("param"), "syncing");
    EXPECT_EQ(push.value("path"), "/Volumes/Zentrove/MyDocuments.localized/b.txt");
    // A still has just its own reply, so the push was not sent to both clients.
    EXPECT_EQ(a.messages().size(), 1);
    // A push without a receiver is discarded, not saved up for the first client that connects.
    for (const QVariantMap& msg : b.messages()) EXPECT_NE(msg.value("path").toString(), "/Volumes/Zentrove/MyDocuments.localized/early.txt");
}

// A write to a closed peer raises SIGPIPE by default, which would end the whole process; the
// server has to survive it and go on serving others.
TEST_F(ControllerTest, ClientGoneBeforeItsReplyHarmsNobody) {
    std::mutex m;
    std::condition_variable cv;
    bool clientClosed = false, replied = false;
    controller_->setHandler("Menu", [&](const QVariantMap&, const QString& display, const QString&) {
        std::unique_lock l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return clientClosed; });
        l.unlock();
        controller_->sendMessage(QString(200000, 'k'), display, "Menu");  // to a closed peer
        l.lock();
        replied = true;
        cv.notify_all();
    });
    {
        Extension gone;
        auto client = connect(gone);
        ASSERT_TRUE(client->send(request("Menu", "/Volumes/Zentrove/x")));
        // Closed before the flag is set, so the handler cannot start its reply while the
        // connection is still open.
        client->close();
        std::lock_guard l(m);
        clientClosed = true;
        cv.notify_all();
    }
    {
        // The handler uses this function's locals by reference, so the test must see it finish
        // before going on.
        std::unique_lock l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return replied; }));
    }
    Extension next;
    auto client = connect(next);
    ASSERT_TRUE(client->send(request("Menu", "check")));
    ASSERT_TRUE(next.waitCount(1));
    // Answered with "OK" although a Menu handler is installed: the check does not get its reply
    // from that handler.
    EXPECT_EQ(next.messages().first().value("param"), "OK");
}

}  // namespace
