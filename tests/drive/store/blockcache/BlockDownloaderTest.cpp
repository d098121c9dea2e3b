// Ranged downloads into a sparse backing file, against loopback storage.

#include "StorageServers.h"

#include "drive/store/ZTBlockDownloader.h"
#include "foundation/NSError+Message.h"
#include "platform/net/NetError.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <algorithm>

using namespace zt;
using zt::test::contents;
using zt::test::documentBytes;
using zt::test::GoodStorage;
using zt::test::RawStorage;

namespace {

// The literal ranges in the tests, such as bytes=65536-131071 for block 1, hold only while a block
// is 65536 bytes.
constexpr qint64 B = ZTBlockGeometry::kBlockSize;

// makeItem sets both paths, so it has to run before anything looks at the files. A further call in
// the same test starts over on the same two files.
class BlockDownloader : public ::testing::Test {
protected:
    // A document of size bytes: a backing file of that size holding zeros
    // (sparse, as open leaves it) and a bitmap holding bits.
    ZTBlockCacheItem makeItem(qint64 size, const QByteArray& bits) {
        backing = dir.filePath(QStringLiteral("backing"));
        bitmap = dir.filePath(QStringLiteral("bitmap"));
        // Opening for writing truncates, so resize grows the file from nothing and it reads as
        // zeros even if an earlier case stored data in it.
        QFile f(backing);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        EXPECT_TRUE(f.resize(size));
        f.close();
        QFile b(bitmap);
        EXPECT_TRUE(b.open(QIODevice::WriteOnly));
        b.write(bits);
        b.close();
        // The block count is rounded up: 100000 bytes make two blocks, the second only 34464 bytes
        // long.
        return ZTBlockCacheItem(backing, bitmap, ZTBlockGeometry::blockCount(size), size);
    }
    // Method and URL describe the request itself; the remaining entry is sent as a header, which
    // storage.authorizations() lets the tests check.
    static QVariantMap auth(const QString& url) {
        return {{QStringLiteral("Method"), QStringLiteral("GET")},
                {QStringLiteral("URL"), url},
                {QStringLiteral("Authorization"), QStringLiteral("ZT signature")}};
    }
    // The backing file still holds only zeros and the bitmap is unchanged.
    void expectNothingWritten(qint64 size, const QByteArray& bits) {
        EXPECT_EQ(contents(backing), QByteArray(size, '\0'));
        EXPECT_EQ(contents(bitmap), bits);
    }

    QTemporaryDir dir;
    QString backing;
    QString bitmap;
};

TEST_F(BlockDownloader, FetchesTheSpanIntoTheBackingFile) {
    // Requests cover whole blocks. Ten bytes at 131062 lie in block 1, so 65536-131071 is fetched;
    // in a document of 100000 bytes the same block ends at 99999.
    const struct {
        qint64 size, offset, length;
        const char* range;
        QByteArray bitsAfter;
    } cases[] = {
        {1, 0, 1, "bytes=0-0", "1"},
        {131072, 131062, 10, "bytes=65536-131071", "01"},
        {100000, 70000, 4096, "bytes=65536-99999", "01"},
        {100000, 0, 4096, "bytes=0-65535", "10"},
        {3 * B, B, B, "bytes=65536-131071", "010"},
    };
    for (const auto& c : cases) {
        const QByteArray doc = documentBytes(c.size);
        // A new server for each case, so its list of ranges holds this case's requests alone.
        GoodStorage storage(doc);
        ZTBlockCacheItem item = makeItem(c.size, QByteArray(ZTBlockGeometry::blockCount(c.size), '0'));
        // The span is already widened to block borders and cut at the document's end: offset 70000
        // with length 4096 becomes offset 65536 with length 34464.
        const ZTByteSpan span = item.findMissing(c.offset, c.length);
        bool complete = false;
        ASSERT_TRUE(ZTBlockDownloader::download(auth(storage.url()), span, item, &complete).isNull()) << c.range;
        EXPECT_EQ(storage.ranges(), QList<QByteArray>{c.range});
        EXPECT_EQ(storage.authorizations(), QList<QByteArray>{"ZT signature"});
        EXPECT_EQ(contents(bitmap), c.bitsAfter);
        // complete speaks of the whole document, not of the span just fetched, so it is true only
        // when no 0 is left in the bitmap.
        EXPECT_EQ(complete, !c.bitsAfter.contains('0'));
        const QByteArray held = contents(backing);
        ASSERT_EQ(held.size(), c.size) << "the backing file keeps its size";
        EXPECT_EQ(held.mid(span.offset, span.length), doc.mid(span.offset, span.length));
        EXPECT_EQ(held.left(span.offset), QByteArray(span.offset, '\0')) << "nothing outside the span";
        // The item sees the blocks marked by the download without being built again.
        EXPECT_TRUE(item.hasRange(c.offset, c.length));
    }
}

TEST_F(BlockDownloader, OneRequestOverTheGapNeverOverwritesPresentBlocks) {
    // Blocks 1 and 2 hold local bytes (written by the user, or fetched before);
    // 0 and 3 are missing.
    const QByteArray doc = documentBytes(4 * B);
    GoodStorage storage(doc);
    ZTBlockCacheItem item = makeItem(4 * B, "0110");
    {
        QFile f(backing);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.seek(B);
        // The letter L fills blocks 1 and 2, so that any overwriting by document bytes would show
        // up below.
        f.write(QByteArray(2 * B, 'L'));
    }
    // The span runs from the first missing block to the last one and includes the present blocks
    // between them, which saves a second request.
    const ZTByteSpan span = item.findMissing(0, 4 * B);
    ASSERT_EQ(span, (ZTByteSpan{0, 4 * B}));
    bool complete = false;
    ASSERT_TRUE(ZTBlockDownloader::download(auth(storage.url()), span, item, &complete).isNull());
    EXPECT_EQ(storage.ranges().size(), 1);
    EXPECT_TRUE(complete);
    EXPECT_EQ(contents(bitmap), QByteArray("1111"));
    const QByteArray held = contents(backing);
    EXPECT_EQ(held.left(B), doc.left(B));
    // The answer contained these two blocks as well, but blocks already marked present must not be
    // written: they may hold local changes.
    EXPECT_EQ(held.mid(B, 2 * B), QByteArray(2 * B, 'L'));
    EXPECT_EQ(held.mid(3 * B), doc.mid(3 * B));
    // Nothing is missing any more: no span, no request.
    EXPECT_TRUE(item.findMissing(0, 4 * B).isEmpty());
}

TEST_F(BlockDownloader, LocalAppendPastTheDocumentIsKept) {
    const QByteArray doc = documentBytes(B + 100);
    GoodStorage storage(doc);
    ZTBlockCacheItem item = makeItem(B + 100, "00");
    {
        // This makes the backing file longer than the document, as a local append would.
        QFile f(backing);
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("appended");
    }
    // The range asked for reaches far past the end, and findMissing cuts it to the document's B +
    // 100 bytes. The download must neither truncate the file to that size nor touch the tail. The
    // complete argument may be left out.
    ASSERT_TRUE(ZTBlockDownloader::download(auth(storage.url()), item.findMissing(0, 10 * B), item).isNull());
    EXPECT_EQ(contents(backing), doc + "appended");
}

TEST_F(BlockDownloader, WrongAnswersAreErrorsAndWriteNothing) {
    const qint64 size = 3 * B;
    const QByteArray doc = documentBytes(size);
    // Unlike a block span, a byte span is an offset and a length: this one covers bytes 65536 to
    // 196607, the same as the Content-Range in cr.
    const ZTByteSpan tail{B, 2 * B};  // a request at offset > 0
    const QByteArray cr = "Content-Range: bytes 65536-196607/196608";
    // Each answer breaks one condition for trusting its bytes: a 200 must carry the whole object,
    // and a 206 must state a range that starts where the request did, agree with the length of its
    // body and name the known total size. In the second case the header promises 131072 bytes and
    // the body has 65536.
    const struct {
        const char* name;
        QByteArray answer;
        ZTByteSpan span;
        qint64 httpStatus;
    } cases[] = {
        {"200 with less than the object", RawStorage::answer("200 OK", {}, doc.mid(B)), tail, 200},
        {"206 shorter than its Content-Range", RawStorage::answer("206 Partial Content", {cr}, doc.mid(B, B)), tail, 206},
        {"short 206 from another offset",
         RawStorage::answer("206 Partial Content", {"Content-Range: bytes 131072-196607/196608"}, doc.mid(2 * B, B)),
         tail, 206},
        {"206 without Content-Range", RawStorage::answer("206 Partial Content", {}, doc.mid(B, 2 * B)), tail, 206},
        {"206 for other bytes",
         RawStorage::answer("206 Partial Content", {"Content-Range: bytes 0-131071/196608"}, doc.left(2 * B)), tail,
         206},
        {"206 of an object of another size",
         RawStorage::answer("206 Partial Content", {"Content-Range: bytes 65536-196607/300000"}, doc.mid(B, 2 * B)),
         tail, 206},
        {"403 with an XML body",
         RawStorage::answer("403 Forbidden", {"Content-Type: application/xml"}, "<Error><Code>AccessDenied</Code></Error>"),
         tail, 403},
        {"500 without a body", RawStorage::answer("500 Internal Server Error", {}, {}), tail, 500},
        {"204", RawStorage::answer("204 No Content", {}, {}), tail, 204},
    };
    for (const auto& c : cases) {
        RawStorage storage(c.answer);
        ZTBlockCacheItem item = makeItem(size, "000");
        // Starts as true, so the check below proves that a failed download clears it.
        bool complete = true;
        const Error e = ZTBlockDownloader::download(auth(storage.url()), c.span, item, &complete);
        EXPECT_EQ(e.domain(), kPOSIXErrorDomain) << c.name;
        EXPECT_EQ(e.code(), EIO) << c.name;
        // The error code is EIO in all cases; the HTTP status travels in userInfo for callers that
        // need to tell them apart.
        EXPECT_EQ(e.userInfo().value(ZTBlockDownloader::kHTTPStatusKey).toLongLong(), c.httpStatus) << c.name;
        EXPECT_FALSE(complete) << c.name;
        // A wrong answer ends the download at once. Only a consistent but short 206 leads to
        // another request.
        EXPECT_EQ(storage.requestCount(), 1) << c.name;
        expectNothingWritten(size, "000");
    }
}

TEST_F(BlockDownloader, WholeDocumentIn200IsAccepted) {
    // Three bytes short of two blocks, so the last block is a partial one and must still count as
    // present.
    const QByteArray doc = documentBytes(2 * B - 3);
    RawStorage storage(RawStorage::answer("200 OK", {}, doc));
    ZTBlockCacheItem item = makeItem(doc.size(), "00");
    bool complete = false;
    // The span covers the whole document, so a 200 with the full body holds just the bytes asked
    // for.
    ASSERT_TRUE(ZTBlockDownloader::download(auth(storage.url()), item.findMissing(0, doc.size()), item, &complete)
                    .isNull());
    EXPECT_TRUE(complete);
    EXPECT_EQ(contents(backing), doc);
}

// Storage that ignores Range: the whole object, whatever part was asked,
// fills the blocks still missing and leaves the present ones as they are.
TEST_F(BlockDownloader, WholeObjectToARangedRequestFillsOnlyMissingBlocks) {
    // Four blocks, the last of them only 10 bytes long.
    const qint64 size = 3 * B + 10;
    const QByteArray doc = documentBytes(size);
    RawStorage storage(RawStorage::answer("200 OK", {}, doc));
    ZTBlockCacheItem item = makeItem(size, "0100");
    const QByteArray mine(int(B), 'u');  // the user's block
    {
        QFile f(backing);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.seek(B));
        ASSERT_EQ(f.write(mine), B);
    }
    bool complete = false;
    // Only block 2 is asked for, yet the body brings everything, so the missing blocks 0 and 3 are
    // stored from it too. That is why complete is true after one request.
    ASSERT_TRUE(ZTBlockDownloader::download(auth(storage.url()), ZTByteSpan{2 * B, B}, item, &complete).isNull());
    EXPECT_TRUE(complete);
    EXPECT_EQ(contents(bitmap), "1111");
    // Block 1 keeps the user's bytes although the body contained that block as well.
    EXPECT_EQ(contents(backing), doc.left(B) + mine + doc.mid(2 * B));
    EXPECT_TRUE(item.findMissing(0, size).isEmpty());  // no read asks again
    EXPECT_EQ(storage.requestCount(), 1);
}

// Storage that sends at most `most` bytes of each range asked for, with a
// true Content-Range, one request per connection; records the Range headers.
class StingyStorage {
public:
    StingyStorage(QByteArray object, qint64 most) : object_(std::move(object)), most_(most) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the system picks a free one; getsockname reads it back for
        // url(). Tests running side by side therefore do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The pipe lets the destructor wake the thread out of its endless poll.
        if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
        // Started last, because serve() uses the listener and the pipe from its first step.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: one byte wakes the thread, join waits until it has left serve(), and only
    // then are the descriptors closed that it was polling.
    ~StingyStorage() {
        const char c = 0;
        if (::write(wake_[1], &c, 1) < 0) {}
        thread_.join();
        ::close(listener_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/oss/object").arg(port_); }
    QList<QByteArray> ranges() const {
        // The server thread appends while the test reads, so the list is copied out under the
        // lock.
        std::lock_guard lock(mutex_);
        return ranges_;
    }

private:
    void serve() {
        // The pattern begins with the line break before the header, so a header whose name merely
        // ends in Range does not match.
        static const QRegularExpression rangeRe(QStringLiteral("\\r\\nRange: *bytes=(\\d+)-(\\d+)"),
                                                QRegularExpression::CaseInsensitiveOption);
        for (;;) {
            // Waits without a time limit for either a connection or the wake-up byte.
            pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) continue;
            // Checked before accept, so a stop request wins over a waiting connection.
            if (fds[1].revents) return;
            const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            QByteArray head;
            char buf[4096];
            // The request may arrive in several pieces; the blank line marks the end of its
            // headers.
            while (!head.contains("\r\n\r\n")) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, n);
            }
            const QRegularExpressionMatch m = rangeRe.match(QString::fromLatin1(head));
            const qint64 first = m.captured(1).toLongLong(), last = m.captured(2).toLongLong();
            {
                std::lock_guard lock(mutex_);
                // From "\r\nRange: bytes=0-262243", mid(2) drops the line break and the last part
                // after a space is "bytes=0-262243", the form the tests compare with.
                ranges_.append(m.captured(0).mid(2).section(QLatin1Char(' '), -1).toLatin1());
            }
            // end is exclusive, hence last + 1 here and end - 1 in the header. For bytes 0-262243
            // with most_ at 100000 it is 100000, so the answer truthfully states 0-99999.
            const qint64 end = std::min({last + 1, first + most_, qint64(object_.size())});
            const QByteArray answer = RawStorage::answer(
                "206 Partial Content",
                {"Content-Range: bytes " + QByteArray::number(first) + "-" + QByteArray::number(end - 1) + "/" +
                 QByteArray::number(object_.size())},
                object_.mid(first, end - first));
            qsizetype sent = 0;
            // send may take only part of the data, so it repeats until all has gone. MSG_NOSIGNAL
            // turns a connection closed by the client into an error return instead of a signal
            // that would end the test process.
            while (sent < answer.size()) {
                const ssize_t n = ::send(c, answer.constData() + sent, size_t(answer.size() - sent), MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += n;
            }
            ::shutdown(c, SHUT_WR);
            // Reads until the client closes. Closing first with unread input could reset the
            // connection and lose the end of the answer.
            while (::recv(c, buf, sizeof buf, 0) > 0) {}
            ::close(c);
        }
    }

    QByteArray object_;
    qint64 most_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    // Mutable, because the const ranges() has to lock it too.
    mutable std::mutex mutex_;
    QList<QByteArray> ranges_;
};

// A 206 shorter than asked is kept, the rest asked for from the first block
// it did not fill; a store that never sends a whole block ends in EIO after
// the bound, with nothing marked.
TEST_F(BlockDownloader, ShortPartsAreKeptAndTheRestAskedForUpToABound) {
    const qint64 size = 4 * B + 100;
    const QByteArray doc = documentBytes(size);
    {
        // The first answer ends at byte 99999: block 0 is whole, while block 1 has only 34464 of
        // its bytes and is not marked.
        StingyStorage storage(doc, 100000);  // about a block and a half per answer
        ZTBlockCacheItem item = makeItem(size, "00000");
        bool complete = false;
        const Error e = ZTBlockDownloader::download(auth(storage.url()), ZTByteSpan{0, size}, item, &complete);
        ASSERT_TRUE(e.isNull()) << e.toString().toStdString();
        EXPECT_TRUE(complete);
        EXPECT_EQ(contents(backing), doc);
        const QList<QByteArray> ranges = storage.ranges();
        // Stops the test here if there is no second entry, since ranges[1] is read below.
        ASSERT_GT(ranges.size(), 1);
        EXPECT_EQ(ranges[0], "bytes=0-" + QByteArray::number(size - 1));
        // The second request starts at 65536 and not at 100000: the unfinished part of block 1 is
        // fetched again, because the bitmap can record whole blocks only.
        EXPECT_EQ(ranges[1], "bytes=" + QByteArray::number(B) + "-" + QByteArray::number(size - 1));
    }
    {
        // With 1000 bytes per answer block 0 is never filled, so no answer brings progress and
        // kMaxShortAnswers is what ends the loop.
        StingyStorage storage(doc, 1000);  // never a whole block
        ZTBlockCacheItem item = makeItem(size, "00000");
        bool complete = true;
        const Error e = ZTBlockDownloader::download(auth(storage.url()), ZTByteSpan{0, size}, item, &complete);
        EXPECT_EQ(e.code(), EIO);
        EXPECT_FALSE(complete);
        EXPECT_EQ(storage.ranges().size(), ZTBlockDownloader::kMaxShortAnswers);
        // The partial bytes must not reach the backing file either.
        expectNothingWritten(size, "00000");
    }
}

TEST_F(BlockDownloader, StorageErrorCodeBecomesAServerError) {
    // A JSON body with an errcode becomes a server error carrying that code, whereas the 403 with
    // an XML body in the table above stays a plain EIO.
    RawStorage storage(RawStorage::answer("403 Forbidden", {"Content-Type: application/json"},
                                          R"({"errcode":403002,"errmsg":"no right"})"));
    ZTBlockCacheItem item = makeItem(B, "0");
    const Error e = ZTBlockDownloader::download(auth(storage.url()), ZTByteSpan{0, B}, item);
    EXPECT_EQ(e.domain(), ServerErrorDomain);
    EXPECT_EQ(e.code(), 403002);
    expectNothingWritten(B, "0");
}

TEST_F(BlockDownloader, TransportAndAuthorizationFailures) {
    ZTBlockCacheItem item = makeItem(B, "0");
    QString deadUrl;
    {
        // The server lives only in this scope. Once it is destroyed its port no longer answers,
        // which leaves an address where the connection fails.
        RawStorage gone({});
        deadUrl = gone.url();
    }
    // The domain shows where each attempt stopped. An authorization without URL or method fails
    // before any connection, with a POSIX error, even though deadUrl would have failed as well; a
    // scheme other than http is refused as a network error.
    const struct {
        const char* name;
        QVariantMap auth;
        QString domain;
    } cases[] = {
        {"nobody listens", auth(deadUrl), net::kNetErrorDomain},
        {"no URL", {{QStringLiteral("Method"), QStringLiteral("GET")}}, kPOSIXErrorDomain},
        {"no method", {{QStringLiteral("URL"), deadUrl}}, kPOSIXErrorDomain},
        {"not http", auth(QStringLiteral("file:///etc/passwd")), net::kNetErrorDomain},
    };
    // One item serves all cases, which works only because none of them writes anything.
    for (const auto& c : cases) {
        const Error e = ZTBlockDownloader::download(c.auth, ZTByteSpan{0, B}, item);
        EXPECT_FALSE(e.isNull()) << c.name;
        EXPECT_EQ(e.domain(), c.domain) << c.name << " " << e.toString().toStdString();
        expectNothingWritten(B, "0");
    }
}

TEST_F(BlockDownloader, MissingBackingFileMarksNothing) {
    const QByteArray doc = documentBytes(B);
    GoodStorage storage(doc);
    ZTBlockCacheItem item = makeItem(B, "0");
    // Removed after makeItem, so the item still refers to a file that is gone.
    QFile::remove(backing);
    const Error e = ZTBlockDownloader::download(auth(storage.url()), ZTByteSpan{0, B}, item);
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_FALSE(QFile::exists(backing)) << "the backing file is not created";
    // A marked block without stored bytes would later be read as document data, so the bitmap must
    // stay as it was.
    EXPECT_EQ(contents(bitmap), QByteArray("0"));
}

// This only builds the request and contacts nobody, so the address need not answer.
TEST(BlockDownloaderRequest, HeadersOfTheAuthorization) {
    const QVariantMap auth{{QStringLiteral("Method"), QStringLiteral("GET")},
                           {QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:1/o")},
                           {QStringLiteral("x-amz-date"), QStringLiteral("20240101T000000Z")},
                           {QStringLiteral("range"), QStringLiteral("bytes=0-")}};
    const std::optional<net::Request> r = ZTBlockDownloader::storageRequest(auth, ZTByteSpan{B, 10});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, QByteArray("GET"));
    // Method and URL have become fields of the request. The range entry is dropped despite its
    // lower-case name, since the span decides the range and a second Range header would contradict
    // it.
    EXPECT_EQ(r->headers, (net::HeaderList{{"x-amz-date", "20240101T000000Z"}}));
    ASSERT_TRUE(r->range);
    EXPECT_EQ(r->range->offset, B);
    EXPECT_EQ(r->range->length, 10);
    // The limit for the whole transfer is five minutes.
    EXPECT_EQ(r->totalTimeout, std::chrono::milliseconds(300000));
}

}  // namespace
