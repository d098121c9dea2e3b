// The upload request layer: its pieces, each step against the fake server,
// the storage requests built from auth requests, and cancellation.
#include "drive/transfer/ZTFileUploader.h"
#include "drive/transfer/ZTUploadRequest.h"
#include "tests/drive/transfer/TransferFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <thread>

using namespace zt;
using namespace zt::docserver;
using zt::test::TransferFixture;

namespace {

TEST(UploadRequestPieces, CompletionAnswerSplit) {
    const QByteArray json = R"({"authrequest":["POST","http://h/oss/k?uploadId=1","Content-Type: application/xml"]})";
    struct Case {
        const char* name;
        QByteArray answer;
        bool usable;
        QByteArray body;
    } cases[] = {
        {"nominal", "--b\n<X>\n<Y/>\n--b\n" + json + "\n--b--", true, "<X>\n<Y/>"},
        {"crlf", "--b\r\n<X/>\r\n--b\r\n" + json + "\r\n--b--", true, "<X/>"},
        {"trailing newline moves the JSON", "--b\n<X/>\n--b\n" + json + "\n--b--\n", false, {}},
        {"no auth request", "--b\n<X/>\n--b\n{\"other\":1}\n--b--", false, {}},
        {"too short", "--b\n" + json, false, {}},
        {"not text at all", QByteArray("\x00\x01\x02", 3), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto split = ZTUploadRequest::getHeaderAndBodyData(c.answer);
        ASSERT_EQ(split.has_value(), c.usable);
        // An unusable answer has no value to look into.
        if (!c.usable) continue;
        EXPECT_EQ(split->first, c.body);
        EXPECT_EQ(split->second.value("authrequest").toList().value(0).toString(), "POST");
    }
}

// An auth request lists the method, the URL and then "Name: value" lines. Fewer than two entries
// give no request. Of the four header lines here two are dropped: Content-Length, because the
// length has to follow the body really sent, and the line without a separator.
TEST(UploadRequestPieces, StorageRequestFromAuthRequest) {
    EXPECT_FALSE(ZTUploadRequest::storageRequest({"PUT"}, "x"));
    EXPECT_FALSE(ZTUploadRequest::storageRequest({}, "x"));
    const auto r = ZTUploadRequest::storageRequest(
        {"PUT", "http://h/oss/k", "Authorization: sig: with colon", "Content-Length: 99", "no separator", "X-A: 1"},
        "body");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "PUT");
    EXPECT_EQ(r->url, "http://h/oss/k");
    // Fatal, because the lines below index both headers.
    ASSERT_EQ(r->headers.size(), 2);
    EXPECT_EQ(r->headers[0].first, "Authorization");
    EXPECT_EQ(r->headers[0].second, "sig: with colon");  // split at the first ": " only
    EXPECT_EQ(r->headers[1].first, "X-A");
    EXPECT_EQ(r->body.value_or(""), "body");
}

// The entry for part "1" in "authrequests" wins over a single "authrequest". A value of the wrong
// type gives an empty list, which storageRequest turns down in the same way as a missing one.
TEST(UploadRequestPieces, PartAuthRequestSource) {
    const QVariantList many{"PUT", "http://many"}, one{"PUT", "http://one"};
    EXPECT_EQ(ZTUploadRequest::partAuthRequest({{"authrequests", QVariantMap{{"1", many}}}, {"authrequest", one}}), many);
    EXPECT_EQ(ZTUploadRequest::partAuthRequest({{"authrequest", one}}), one);
    EXPECT_TRUE(ZTUploadRequest::partAuthRequest({{"authrequests", "junk"}}).isEmpty());
    EXPECT_TRUE(ZTUploadRequest::partAuthRequest({}).isEmpty());
}

// The sizes lie around the slice limit. At one byte over it, the digest must still cover only the
// first kSliceBytes bytes; for shorter files left() returns the whole content. The digest is
// expected in upper case, whereas md5Hex gives lower case.
TEST(UploadRequestPieces, SliceDigest) {
    QTemporaryDir dir;
    for (qint64 size : {qint64(0), qint64(100), ZTUploadRequest::kSliceBytes, ZTUploadRequest::kSliceBytes + 1}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = test::pattern(size, 3);
        const QString path = dir.filePath("f");
        test::writeFile(path, bytes);
        EXPECT_EQ(ZTUploadRequest::sliceMd5OfFile(path).value_or(""),
                  QString::fromLatin1(test::md5Hex(bytes.left(int(ZTUploadRequest::kSliceBytes))).toUpper()));
    }
    // A missing file yields no digest, which differs from an empty file: size 0 above has one.
    EXPECT_FALSE(ZTUploadRequest::sliceMd5OfFile(dir.filePath("missing")));
}

// Part numbers are sorted as text, not as numbers, so "10" comes before "2". The searches include
// the quotes, as a bare 1 would also match inside 10. Each value is a pair of ETag and part size.
TEST(UploadRequestPieces, PartListIsSortedJson) {
    const QString text = ZTUploadRequest::partsMessageText(
        {{"2", QVariantList{"\"b\"", 5}}, {"1", QVariantList{"\"a\"", 4194304}}, {"10", QVariantList{"", 1}}});
    EXPECT_LT(text.indexOf("\"1\""), text.indexOf("\"10\""));
    EXPECT_LT(text.indexOf("\"10\""), text.indexOf("\"2\""));
    EXPECT_TRUE(text.contains('\n'));  // pretty-printed
    EXPECT_EQ(QJsonDocument::fromJson(text.toUtf8()).object().value("1").toArray().at(1).toInt(), 4194304);
}

// For rows with a part limit and no positive minimum, the results fit this rule: divide the size
// by the limit, take the whole 4 MiB units in it and add one. 100 MiB over 10 parts is 10 MiB,
// which holds 2 units, so the part size is 3 units or 12 MiB. 40 MiB over 10 parts is exactly 1
// unit and still moves up to 8 MiB. A larger minimum such as 10000000 is used as it stands,
// without rounding to 4 MiB.
TEST(UploadRequestPieces, PartSizeRules) {
    constexpr quint64 MiB = 1024 * 1024;
    struct Case {
        QVariantMap option;
        quint64 size;
        quint64 partSize;
    } cases[] = {
        {{{"partminsize", 0}, {"partmaxnum", 10000}}, 100 * MiB, 4 * MiB},
        {{{"partminsize", -5}, {"partmaxnum", 10000}}, 100 * MiB, 4 * MiB},
        {{{"partmaxnum", 10000}}, 100 * MiB, 4 * MiB},
        {{{"partminsize", 10000000}, {"partmaxnum", 10000}}, 100 * MiB, 10000000},
        {{{"partminsize", 0}, {"partmaxnum", 1}}, 4 * MiB, 8 * MiB},
        {{{"partminsize", 0}, {"partmaxnum", 2}}, 8 * MiB, 8 * MiB},
        {{{"partminsize", 0}, {"partmaxnum", 10}}, 100 * MiB, 12 * MiB},
        {{{"partminsize", 0}, {"partmaxnum", 10}}, 40 * MiB, 8 * MiB},  // 5 parts
        {{{"errcode", 501002}}, 100 * MiB, 4 * MiB},                   // no rule: never 0
        {{{"partminsize", 0}, {"partmaxnum", 0}}, 100 * MiB, 4 * MiB},  // no limit: no division by zero
        {{{"partminsize", 0}}, 100 * MiB, 4 * MiB},
    };
    for (const Case& c : cases) {
        // The rows have no names, so the option itself, as JSON, identifies a failing one.
        SCOPED_TRACE(QJsonDocument(QJsonObject::fromVariantMap(c.option)).toJson().toStdString());
        EXPECT_EQ(ZTFileUploader::partSizeFor(c.option, c.size), c.partSize);
    }
}

// Sizes count in steps of 1024: 3 << 19 is 1572864 bytes, or 1.5 times 1048576. zh_HK names no
// script and still maps to zh-tw, and a language outside the table's Chinese forms falls back to
// en-us.
TEST(UploadRequestPieces, TextsOfTheFailureHandling) {
    EXPECT_EQ(ZTTransferEngine::byteCountText(qint64(1) << 30), "1 GB");
    EXPECT_EQ(ZTTransferEngine::byteCountText(qint64(3) << 19), "1.5 MB");
    EXPECT_EQ(ZTTransferEngine::byteCountText(0), "Zero KB");
    struct Lang {
        const char* first;
        const char* code;
    } langs[] = {{"zh-Hans-CN", "zh-cn"}, {"zh_CN", "zh-cn"}, {"zh-Hant-TW", "zh-tw"}, {"zh_HK", "zh-tw"},
                 {"de", "en-us"},         {"", "en-us"}};
    for (const Lang& l : langs) EXPECT_EQ(ZTTransferEngine::authenticationLanguage({l.first}), l.code) << l.first;
    // A fixed day keeps the expected names constant and shows that month and day are padded to two
    // digits.
    const QDate day(2020, 3, 5);
    EXPECT_EQ(ZTFileCacheManager::conflictDisplayPath("/MyDocuments.localized/plan.docx", "li", day),
              "/MyDocuments.localized/plan_li_2020_03_05.docx");
    // A slash in the user name becomes an underscore, since it would otherwise start another path
    // component. Without an extension the suffix simply goes at the end.
    EXPECT_EQ(ZTFileCacheManager::conflictDisplayPath("/A/notes", "a/b", day), "/A/notes_a_b_2020_03_05");
}

// ---------------------------------------------------------------- steps on the wire

class UploadRequestTest : public TransferFixture {
protected:
    // Shared between the test and the failure handlers. The mutex is needed because a request may
    // fail on another thread, as in the cancellation test.
    struct Recorded {
        std::mutex mutex;
        QList<ZTUploadRequest::Failure> failures;
    };
    // Requests made in one test report into the same list, so failure counts add up across them.
    // The handler holds the list by shared pointer instead of capturing the fixture, and stays
    // valid for as long as the request does.
    std::shared_ptr<ZTUploadRequest> request(std::optional<QByteArray> body = std::nullopt) {
        auto r = std::make_shared<ZTUploadRequest>(std::move(body), nullptr);
        r->setFailureHandler([rec = recorded_](const ZTUploadRequest::Failure& f) {
            std::lock_guard l(rec->mutex);
            rec->failures.append(f);
        });
        return r;
    }
    QList<ZTUploadRequest::Failure> failures() {
        std::lock_guard l(recorded_->mutex);
        return recorded_->failures;
    }
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

// A step has three outcomes: an answer, a failure passed to the handler, or neither. Unreadable or
// empty content under 200 is the third, so a caller can't take a missing answer as a sign that the
// failure was handled. Errcode 501002 is passed on as an answer although it is an errcode;
// partSizeFor then falls back to 4 MiB.
TEST_F(UploadRequestTest, SuccessIsJudgedByStatusErrorAndErrcode) {
    struct Case {
        const char* name;
        Fault fault;
        bool answer;
        bool failure;
    } cases[] = {
        {"201 counts as success", Fault::httpStatus(201, R"({"partminsize":1})"), true, false},
        {"errcode under 200 is a failure", Fault::malformed(R"({"errcode":403002,"errmsg":"no"})", 200), false, true},
        {"501002 under 200 is read", Fault::malformed(R"({"errcode":501002})", 200), true, false},
        {"not JSON: nothing, no failure handling", Fault::malformed("<html/>", 200), false, false},
        {"empty 200: nothing", Fault::httpStatus(200, ""), false, false},
        {"a failure answer", Fault::error(403171, "frozen"), false, true},
        {"a dropped connection", Fault::drop(), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from an empty list, so that the count below belongs to this case alone.
        recorded_->failures.clear();
        server_.setFault("file", "osoption", c.fault);
        EXPECT_EQ(request()->sendPartminsizeRequest().has_value(), c.answer);
        EXPECT_EQ(failures().size(), c.failure ? 1 : 0);
        // Removed after each case, which also leaves the plain request after the loop with the
        // server's real answer.
        server_.clearFaults();
    }
    ASSERT_TRUE(request()->sendPartminsizeRequest());
    const LoggedRequest sent = server_.requests("file", "osoption").last();
    EXPECT_EQ(sent.httpMethod, "POST");
    EXPECT_TRUE(sent.rawBody.isEmpty());
}

// With an empty token each step gives up before sending, and the failure handler stays silent as
// well. The token needs no restoring, because SetUp stores a whole new account for the next test.
TEST_F(UploadRequestTest, StepsWithoutASessionSendNothing) {
    ZTGlobeInformation& globe = ZTGlobeInformation::defaultGlobeInformation();
    ZTGlobeAccount account = globe.account();
    account.setTokenID("");
    globe.setAccount(account);
    const auto r = request(QByteArray("{}"));
    EXPECT_FALSE(r->sendPartminsizeRequest());
    EXPECT_FALSE(r->sendInitmultiuploadRequest());
    EXPECT_FALSE(r->sendUploadpartRequest({{"docid", "x"}}));
    EXPECT_FALSE(r->sendPartCompleteRequest({{"docid", "x"}}));
    EXPECT_FALSE(r->sendFinishedRequest({{"docid", "x"}}));
    EXPECT_EQ(server_.requestCount("file"), 0);
    EXPECT_TRUE(failures().isEmpty());
}

// The seed document has the same content as the local file, so its length and slice digest match.
// The second query asks for 5 bytes, a length no document here has. That is still a regular answer
// with match set to false, not a failure.
TEST_F(UploadRequestTest, InstantUploadBodies) {
    const QByteArray content = test::pattern(300000, 9);
    server_.withState([&](DocState& s) { s.addFile(space_, "seed.bin", content); });
    QTemporaryDir dir;
    test::writeFile(dir.filePath("f"), content);
    const auto r = request();
    const auto pre = r->requestPreduploadFileWithLength(quint64(content.size()), *ZTUploadRequest::sliceMd5OfFile(dir.filePath("f")));
    ASSERT_TRUE(pre);
    EXPECT_TRUE(pre->value("match").toBool());
    const LoggedRequest sent = server_.requests("file", "predupload").last();
    // Unlike the opening request's body, which the tests below build in the indented form.
    EXPECT_FALSE(sent.rawBody.contains('\n'));  // compact
    EXPECT_EQ(sent.body.toObject().value("length").toInteger(), content.size());
    const auto miss = r->requestPreduploadFileWithLength(5, "00000000000000000000000000000000");
    ASSERT_TRUE(miss);
    EXPECT_FALSE(miss->value("match").toBool());
}

TEST_F(UploadRequestTest, StoragePartRequestOnTheWire) {
    // Open an upload by hand and send one part through the layer.
    const QByteArray init = ZTNetworking::bodyData(
        {{"docid", space_}, {"length", 5}, {"name", "w.txt"}, {"ondup", 3}, {"client_mtime", 1.5e15}},
        ZTNetworking::BodyForm::Indented);
    const auto r = request(init);
    // Collects continuations and the last progress value. The calls may arrive on the upload
    // queue's thread, hence the mutex and the atomic.
    struct Delegate : ZTFileObjectUploaderDelegate {
        void sendEtagAndSendNextPart(const QVariantMap& e) override {
            std::lock_guard l(m);
            etags.append(e);
        }
        void caculateTheProgress(qint64 b) override { sent = b; }
        std::mutex m;
        QList<QVariantMap> etags;
        std::atomic<qint64> sent{0};
    };
    auto delegate = std::make_shared<Delegate>();
    r->uploadDelegate = delegate;
    const auto opened = r->sendInitmultiuploadRequest();
    ASSERT_TRUE(opened);
    // The ids returned when the upload was opened must go into each part request, because they tie
    // the part to that upload.
    const QVariantMap body{{"docid", opened->value("docid")}, {"rev", opened->value("rev")},
                           {"uploadid", opened->value("uploadid")}, {"parts", "1"}, {"reqhost", "127.0.0.1"}};
    const auto auth = r->sendUploadpartRequest(body);
    ASSERT_TRUE(auth);
    ASSERT_TRUE(r->sendAuthRequest(*auth, "hello"));
    // The continuation is delivered through the upload queue. Once this barrier returns it has
    // run, and an extra one would have shown up too.
    ZTFileCacheManager::sharedInstance()->uploadQueue().sync([] {});
    {
        // The lock must end with this block. The continuation of the second send takes the same
        // mutex and could not finish while the test held it.
        std::lock_guard l(delegate->m);
        ASSERT_EQ(delegate->etags.size(), 1);  // exactly one continuation
        // The ETag keeps its double quotes as received, around the MD5 of the part.
        EXPECT_EQ(delegate->etags[0].value("Etag").toString(), "\"" + test::md5Hex("hello") + "\"");
    }
    EXPECT_EQ(r->etagDic().value("Etag"), delegate->etags[0].value("Etag"));
    EXPECT_EQ(delegate->sent.load(), 5);
    const LoggedRequest put = server_.requests("oss", "PUT").last();
    EXPECT_EQ(put.rawBody, "hello");
    // Without an Expect header the body goes out at once instead of waiting for an interim answer.
    EXPECT_TRUE(put.header("Expect").isEmpty());
    EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");  // only the auth request's
    EXPECT_EQ(put.header("Authorization"), "ZT demo-signature");
    // Counted by hand, ignoring case, because looking up a header by name would not reveal that it
    // was sent twice.
    int lengths = 0;
    for (const auto& h : put.headers) lengths += h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(lengths, 1);
    EXPECT_EQ(put.header("Content-Length"), "5");
    EXPECT_TRUE(put.header("Transfer-Encoding").isEmpty());

    // A storage answer without ETag records the empty one.
    server_.setFault("oss", "PUT", Fault::httpStatus(200, ""));
    // The missing ETag doesn't make the send fail: it returns true and the continuation still
    // runs, with an empty value.
    ASSERT_TRUE(r->sendAuthRequest(*auth, "again"));
    ZTFileCacheManager::sharedInstance()->uploadQueue().sync([] {});
    std::lock_guard l(delegate->m);
    ASSERT_EQ(delegate->etags.size(), 2);
    EXPECT_EQ(delegate->etags[1].value("Etag").toString(), "");
}

TEST_F(UploadRequestTest, CancelDuringAPartFailsOnceWithoutResponse) {
    const QByteArray init = ZTNetworking::bodyData({{"docid", space_}, {"length", 5}, {"name", "c.txt"}, {"ondup", 3}},
                                                   ZTNetworking::BodyForm::Indented);
    const auto r = request(init);
    struct Delegate : ZTFileObjectUploaderDelegate {
        void sendEtagAndSendNextPart(const QVariantMap&) override { ++continued; }
        std::atomic<int> continued{0};
    };
    auto delegate = std::make_shared<Delegate>();
    r->uploadDelegate = delegate;
    const auto opened = r->sendInitmultiuploadRequest();
    ASSERT_TRUE(opened);
    const auto auth = r->sendUploadpartRequest({{"docid", opened->value("docid")}, {"rev", opened->value("rev")},
                                                {"uploadid", opened->value("uploadid")}, {"parts", "1"}});
    ASSERT_TRUE(auth);
    // The server accepts the PUT and then holds back its answer, so the transfer is certain to be
    // under way when it is cancelled.
    server_.setFault("oss", "PUT", Fault::stall());
    // Starts as true, so that false at the end can only come from sendAuthRequest.
    std::atomic<bool> stored{true};
    std::thread sender([&] { stored = r->sendAuthRequest(*auth, "bytes"); });
    // Cancelling before the request has reached the server would test a request that was never
    // sent.
    ASSERT_TRUE(server_.waitForRequest("oss", "PUT", 20000));
    r->cancel();
    // The stall is still in force here. The join returns only if cancel itself ends the blocked
    // send, and that is why the stalls are released afterwards.
    sender.join();
    server_.releaseStalls();
    EXPECT_FALSE(stored.load());
    // Gives a wrongly queued continuation the chance to run before the count is checked.
    ZTFileCacheManager::sharedInstance()->uploadQueue().sync([] {});
    EXPECT_EQ(delegate->continued.load(), 0);
    const auto f = failures();
    ASSERT_EQ(f.size(), 1);
    // Status 0 and absent data mark a failure without any response, as opposed to an error answer
    // from the storage.
    EXPECT_EQ(f[0].status, 0);
    EXPECT_FALSE(f[0].data.has_value());
    EXPECT_EQ(f[0].error.code(), net::kErrorCancelled);
    // Later steps of a cancelled request send nothing new.
    const int before = server_.requestCount("file");
    EXPECT_FALSE(r->sendPartminsizeRequest());
    EXPECT_EQ(server_.requestCount("file"), before);
    // The refused step reports a failure of its own, which makes two with the cancelled part.
    EXPECT_EQ(failures().size(), 2);
}

}  // namespace
