// Unix-domain socket server and client against each other, in a temp folder.
#include "platform/ipc/SocketClient.h"
#include "platform/ipc/SocketServer.h"
#include "platform/ipc/SocketSupport.h"
#include "tests/support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace zt;
using namespace zt::ipc;

namespace {

// Collects what arrives, from any thread.
struct Inbox {
    // Guards the three containers below. Callbacks append under it from other threads while the
    // test thread waits.
    std::mutex m;
    std::condition_variable cv;
    // Everything received so far, joined together. It is never cleared, so the byte counts tests
    // wait for add up over a server's whole life.
    QByteArray bytes;
    // One entry per delivery, which lets a test see how the stream was cut as well as what it
    // held.
    QList<int> sizes;
    QStringList events;
    void add(const QByteArray& b) {
        std::lock_guard l(m);
        bytes += b;
        sizes << b.size();
        cv.notify_all();
    }
    void event(const QString& e) {
        std::lock_guard l(m);
        events << e;
        cv.notify_all();
    }
    bool waitBytes(int n) {
        std::unique_lock l(m);
        // The condition is tested before sleeping, so bytes that arrived before the call count
        // too. After ten seconds without enough of them it returns false and the calling assertion
        // fails instead of hanging.
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return bytes.size() >= n; });
    }
    bool waitEvent(const QString& prefix) {
        std::unique_lock l(m);
        // The filter matches the text anywhere within an event, and past events count as well.
        return cv.wait_for(l, std::chrono::seconds(10),
                           [&] { return !events.filter(prefix).isEmpty(); });
    }
};

struct ServerSide : SocketServerDelegate {
    Inbox in;
    QString lastClient;
    void serverDidAccept(const QString& id) override { in.event("accept " + id); }
    void serverDidReceive(const QByteArray& f, const QString& id) override {
        {
            // The lock has to end before add() is called, because add() takes the same
            // non-recursive mutex. Storing the id first means that once waitBytes() succeeds,
            // lastClient is already set.
            std::lock_guard l(in.m);
            lastClient = id;
        }
        in.add(f);
    }
    void serverDidDisconnect(const QString& id) override { in.event("gone " + id); }
};

struct ClientSide : SocketClientDelegate {
    Inbox in;
    void clientDidReceive(const QByteArray& f) override { in.add(f); }
    void clientDidDisconnect() override { in.event("gone"); }
};

class SocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // Only the temp folder exists at this point; "sock" does not, so listen() has to create
        // it.
        path_ = tmp_.path() + "/sock/test_socket";
    }
    QTemporaryDir tmp_;
    QString path_;
};

TEST_F(SocketTest, MessagesBothWaysInFragmentsAndOrder) {
    // The delegate is declared before the server and so is destroyed after it; the other tests
    // keep this order too.
    ServerSide s;
    SocketServer server(path_, s);
    Error e;
    ASSERT_TRUE(server.listen(5, &e)) << e.toString().toStdString();
    struct stat st {};
    ASSERT_EQ(::stat((tmp_.path() + "/sock").toUtf8().constData(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, so this demands access for the
    // owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ClientSide c;
    SocketClient client(path_, c);
    ASSERT_TRUE(client.connect(&e)) << e.toString().toStdString();
    QByteArray big;
    // A repeating alphabet makes lost or swapped fragments show up in the comparison, which a
    // single repeated byte would not.
    for (int i = 0; i < 700; ++i) big += char('a' + i % 26);
    ASSERT_TRUE(client.send(big));
    ASSERT_TRUE(s.in.waitBytes(700));
    EXPECT_EQ(s.in.bytes, big);
    for (int size : s.in.sizes) EXPECT_LE(size, kFragmentSize);
    // Only a lower bound, as a stream may be split further on the way. Any fragment limit below
    // 350 forces at least three pieces out of 700 bytes.
    EXPECT_GE(s.in.sizes.size(), 3);

    std::mutex m;
    QList<int> outcomes;
    for (int i = 0; i < 20; ++i)
        server.send(s.lastClient, QByteArray::number(i) + ";", [&](const Error& err) {
            std::lock_guard l(m);
            outcomes << int(err.code());
        });
    QByteArray expected;
    // Ten one-digit and ten two-digit numbers, each with a semicolon, make 10 * 2 + 10 * 3 = 50
    // bytes.
    for (int i = 0; i < 20; ++i) expected += QByteArray::number(i) + ";";
    ASSERT_TRUE(c.in.waitBytes(expected.size()));
    EXPECT_EQ(c.in.bytes, expected);  // one writer per connection keeps the order
    // The bytes can reach the client before the last outcome is reported, so the outcomes need a
    // wait of their own.
    ASSERT_TRUE(zt::test::waitFor([&] { std::lock_guard l(m); return outcomes.size() == 20; }));
    EXPECT_EQ(outcomes, QList<int>(20, 0));
}

TEST_F(SocketTest, SendsToGoneOrUnknownClientsFailQuietly) {
    ServerSide s;
    SocketServer server(path_, s);
    ASSERT_TRUE(server.listen());
    Error unknown;
    server.send("no-such-client", "x", [&](const Error& err) { unknown = err; });
    // Checked without waiting: for an unknown id the callback must have run by the time send()
    // returns.
    EXPECT_EQ(unknown.code(), ENOTCONN);

    QString id;
    {
        ClientSide c;
        SocketClient client(path_, c);
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send("hi"));
        ASSERT_TRUE(s.in.waitBytes(2));
        id = s.lastClient;
    }
    // Sending only after the server has noticed the departure makes this a send to a client that
    // is gone, not one still leaving.
    ASSERT_TRUE(s.in.waitEvent("gone " + id));
    // No SIGPIPE: this process does not ignore it, the send must not raise it.
    std::mutex m;
    std::optional<Error> outcome;
    server.send(id, QByteArray(100000, 'z'), [&](const Error& err) { std::lock_guard l(m); outcome = err; });
    ASSERT_TRUE(zt::test::waitFor([&] { std::lock_guard l(m); return outcome.has_value(); }));
    // ENOTCONN fits an id that is no longer known, EPIPE a write that reached the closed socket.
    EXPECT_TRUE(outcome->code() == ENOTCONN || outcome->code() == EPIPE) << outcome->code();

    ClientSide c2;
    SocketClient again(path_, c2);
    ASSERT_TRUE(again.connect());
    ASSERT_TRUE(again.send("ok"));
    // Four bytes, because the inbox still holds "hi" from the first client.
    EXPECT_TRUE(s.in.waitBytes(4));
}

// A client whose server went away says so, and connecting again reaches the
// server that listens now.
TEST_F(SocketTest, ClientConnectsAgainAfterTheServerEndedItsConnection) {
    ClientSide c;
    SocketClient client(path_, c);
    {
        ServerSide s;
        SocketServer server(path_, s);
        ASSERT_TRUE(server.listen());
        ASSERT_TRUE(client.connect());
        ASSERT_TRUE(client.send("one"));
        ASSERT_TRUE(s.in.waitBytes(3));
    }
    // The disconnect is reported asynchronously, so the state is checked only after this event.
    ASSERT_TRUE(c.in.waitEvent("gone"));
    EXPECT_FALSE(client.isConnected());

    ServerSide s2;
    SocketServer server2(path_, s2);
    ASSERT_TRUE(server2.listen());
    ASSERT_TRUE(client.connect());
    EXPECT_TRUE(client.isConnected());
    ASSERT_TRUE(client.send("two"));
    EXPECT_TRUE(s2.in.waitBytes(3));
    EXPECT_EQ(s2.in.bytes, "two");
}

TEST_F(SocketTest, StaleSocketIsReplacedButOtherFilesAndLiveServersAreNot) {
    ASSERT_TRUE(ensurePrivateFolder(tmp_.path() + "/sock"));
    // A socket file left behind by a process that went away.
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path_.toUtf8().constData());
    // bind() creates the file and close() does not remove it, so a path remains that nobody
    // listens on.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    ServerSide s;
    SocketServer server(path_, s);
    Error e;
    ASSERT_TRUE(server.listen(5, &e)) << e.toString().toStdString();

    ServerSide s2;
    SocketServer second(path_, s2);
    Error busy;
    EXPECT_FALSE(second.listen(5, &busy));
    EXPECT_EQ(busy.code(), EADDRINUSE);
    // The refused second server must not have disturbed the first.
    EXPECT_TRUE(server.isListening());

    const QString plain = tmp_.path() + "/sock/plain";
    QFile f(plain);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
    f.close();
    ServerSide s3;
    SocketServer third(plain, s3);
    Error exists;
    EXPECT_FALSE(third.listen(5, &exists));
    EXPECT_EQ(exists.code(), EEXIST);
    QFile g(plain);
    ASSERT_TRUE(g.open(QIODevice::ReadOnly));
    EXPECT_EQ(g.readAll(), "keep me");
}

TEST_F(SocketTest, StoppingLeavesASuccessorsSocketAtTheSamePathAlone) {
    // A restart: the successor found our socket refusing, replaced it, and
    // listens before we have finished stopping.
    ServerSide s;
    SocketServer old(path_, s);
    Error e;
    ASSERT_TRUE(old.listen(5, &e)) << e.toString().toStdString();
    // The old server keeps its listening descriptor, but the path is free for a new file.
    ASSERT_EQ(::unlink(path_.toUtf8().constData()), 0);
    ServerSide s2;
    SocketServer successor(path_, s2);
    ASSERT_TRUE(successor.listen(5, &e)) << e.toString().toStdString();
    old.stop();

    ClientSide c;
    SocketClient client(path_, c);
    ASSERT_TRUE(client.connect(&e)) << e.toString().toStdString();
    ASSERT_TRUE(client.send("still served"));
    ASSERT_TRUE(s2.in.waitBytes(12));
    EXPECT_EQ(s2.in.bytes, "still served");

    successor.stop();  // its own file goes
    EXPECT_FALSE(QFileInfo::exists(path_));
}

TEST_F(SocketTest, OverlongPathsAreRefused) {
    ServerSide s;
    // The 120 characters alone exceed sun_path, which holds 108 bytes on Linux, however short the
    // temp folder's path is.
    const QString longPath = tmp_.path() + "/" + QString(120, 'x');
    SocketServer server(longPath, s);
    Error e;
    EXPECT_FALSE(server.listen(5, &e));
    EXPECT_EQ(e.code(), ENAMETOOLONG);
    ClientSide c;
    SocketClient client(longPath, c);
    EXPECT_FALSE(client.connect(&e));
}

TEST_F(SocketTest, PeerOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    ServerSide s;
    SocketServer server(path_, s);
    ASSERT_TRUE(server.listen());
    // Make the socket reachable, as a misconfigured folder would; the
    // credential check must still refuse the stranger.
    ASSERT_EQ(::chmod((tmp_.path() + "/sock").toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(tmp_.path().toUtf8().constData(), 0755), 0);
    ASSERT_EQ(::chmod(path_.toUtf8().constData(), 0777), 0);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Encoded before the fork: in a child of a threaded process, allocating could block on a lock
    // that another thread held.
    const QByteArray p = path_.toUtf8();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // E means the child could not change user, C that connecting failed, R that the connection
        // ended without a reply, A that the server answered.
        char result = 'E';
        // The group goes first, since after setuid() the process would lack the right to change
        // it.
        if (setgid(65534) == 0 && setuid(65534) == 0) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a {};
            a.sun_family = AF_UNIX;
            std::memcpy(a.sun_path, p.constData(), size_t(p.size()));
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                const char msg[] = "{\"method\":\"grabLock\"}\r\n";
                // The server may already have closed the connection; a SIGPIPE would kill the
                // child before it could report.
                send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL);
                char buf[16];
                const ssize_t n = recv(fd, buf, sizeof buf, 0);  // EOF: refused
                result = n <= 0 ? 'R' : 'A';
            } else {
                result = 'C';
            }
        }
        if (write(pipeFds[1], &result, 1) != 1) _exit(2);
        // Leaves without running destructors, which in this copy of the process would delete the
        // temp folder the parent still uses.
        _exit(0);
    }
    ::close(pipeFds[1]);
    char result = 0;
    // With the parent's write end closed, a child that dies silently gives end of file here, not
    // an endless wait.
    ASSERT_EQ(read(pipeFds[0], &result, 1), 1);
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(result, 'R');
    std::lock_guard l(s.in.m);
    EXPECT_TRUE(s.in.bytes.isEmpty());
    // Not even an accept may be announced for the refused peer.
    EXPECT_TRUE(s.in.events.isEmpty());
}

}  // namespace
