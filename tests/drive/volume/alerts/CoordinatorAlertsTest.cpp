// The coordinator's alert bookkeeping, sweeps, timers, search socket and
// requester identity, with a fake clock and a recording alert presenter.
#include "drive/volume/ZTFileSystemCoordinator.h"
#include "drive/store/ZTBackupManager.h"
#include "foundation/ZTAlertPresenter.h"
#include "foundation/ZTGlobeInformation.h"
#include "foundation/ZTNetworking.h"
#include "platform/ipc/SocketClient.h"
#include "platform/log/Log.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>
#include <QUrlQuery>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace zt;

namespace {

// Two errors of the same domain that differ in code. The alert table is keyed by code and then by
// action, so together with the action names they cover each combination.
const Error kLocked = Error::withTexts(kPOSIXErrorDomain, 403031, "locked");
const Error kOther = Error::withTexts(kPOSIXErrorDomain, 403002, "no right");

// Without timers, a sweep happens only when a test calls resetAlertErrCodeFlag, and time moves
// only when a test changes now_. Alerts are answered by the recording presenter with the response
// set through tick.
class CoordinatorAlertsTest : public ::testing::Test {
protected:
    void SetUp() override {
        presenter_ = std::make_shared<RecordingAlertPresenter>();
        previous_ = setAlertPresenter(presenter_);
        ZTFileSystemCoordinator::Options o;
        o.listenOnSearchSocket = false;
        o.startTimers = false;
        o.clock = [this] { return now_.load(); };
        coordinator_ = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
    }
    // Queued completions run while the coordinator still exists. It goes next, before the
    // presenter is restored, and its clock reads a member of this fixture.
    void TearDown() override {
        drain();
        coordinator_.reset();
        setAlertPresenter(previous_);
    }
    // Lets queued completions run.
    void drain() {
        // Several passes, because a completion handled in one pass may queue further work.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    int shown() { return presenter_->count(); }
    void alert(const QString& action, const Error& e = kLocked, bool box = true) {
        coordinator_->showZTAlertWithShowsSuppressionButton(box, action, e);
        drain();
    }
    // Sets the answer for the alerts that follow: the first button, with the suppression box
    // ticked or not.
    void tick(bool checked) { presenter_->setResponse({kAlertFirstButtonReturn, checked}); }
    // A missing code or action reads as false, so false alone doesn't prove that an entry exists.
    // The time below reads as 0 in the same way.
    bool flag(const QString& code, const QString& action) {
        return coordinator_->dicErrorAlert()[code].toMap()[action].toMap()["errCodeFlag"].toBool();
    }
    double time(const QString& code, const QString& action) {
        return coordinator_->dicErrorAlert()[code].toMap()[action].toMap()["timeInterval"].toDouble();
    }

    // In seconds. Atomic because the coordinator may read its clock from other threads.
    std::atomic<double> now_{1000.0};
    std::shared_ptr<RecordingAlertPresenter> presenter_;
    std::shared_ptr<AlertPresenter> previous_;
    std::unique_ptr<ZTFileSystemCoordinator> coordinator_;
};

TEST_F(CoordinatorAlertsTest, TickingSilencesOnlyThatCodeAndAction) {
    tick(true);
    alert("ZTCreate");
    ASSERT_EQ(shown(), 1);
    EXPECT_TRUE(flag("403031", "ZTCreate"));
    // From here on no answer ticks the box, so the missing second alert can only be due to the
    // silence stored by the first one.
    tick(false);
    alert("ZTCreate");
    EXPECT_EQ(shown(), 1) << "silenced";
    // Shown although the pair is silenced: an alert without the box doesn't consult the flag.
    alert("ZTCreate", kLocked, false);
    EXPECT_EQ(shown(), 2) << "an alert without the box always shows";
    EXPECT_FALSE(presenter_->requests().last().showsSuppressionButton);
    alert("ZTRename");
    EXPECT_EQ(shown(), 3) << "same code, other action";
    alert("ZTCreate", kOther);
    EXPECT_EQ(shown(), 4) << "other code, same action";
    EXPECT_TRUE(presenter_->requests().last().showsSuppressionButton);
}

// Silence has two parts, a flag that stops the alert and the time at which the alert closed. Only
// a sweep clears the flag, and only once the clock is 300 seconds or more past that time. With a
// closing at 1000, the sweeps at 1060 and 1299 change nothing and the one at 1300 lifts the
// silence.
TEST_F(CoordinatorAlertsTest, SilenceLastsUntilTheFirstSweepAfterFiveMinutes) {
    tick(true);
    alert("ZTMove");
    const double closed = now_.load();
    tick(false);
    const struct {
        double after;
        bool showsAgain;
    } steps[] = {{60, false}, {299, false}, {300, true}};
    for (const auto& s : steps) {
        now_ = closed + s.after;
        coordinator_->resetAlertErrCodeFlag();
        EXPECT_EQ(coordinator_->alertTimeIntervalFiveMinutesAgoWithErrcode("403031", "ZTMove"), s.after >= 300);
        EXPECT_EQ(flag("403031", "ZTMove"), !s.showsAgain) << s.after;
        // Rewriting the time in a sweep would start the five minutes again each time, and the
        // silence would never end.
        EXPECT_DOUBLE_EQ(time("403031", "ZTMove"), closed) << "the sweep never rewrites the time";
    }
    alert("ZTMove");
    EXPECT_EQ(shown(), 2);
}

// However old the entry is, a sweep changes neither its flag nor its time unless the flag was set.
TEST_F(CoordinatorAlertsTest, SweepLeavesUnsilencedEntriesAlone) {
    alert("ZTUpload");  // closed without ticking
    const double t = time("403031", "ZTUpload");
    now_ = now_ + 10000;
    coordinator_->resetAlertErrCodeFlag();
    EXPECT_FALSE(flag("403031", "ZTUpload"));
    EXPECT_DOUBLE_EQ(time("403031", "ZTUpload"), t);
}

// Whether to show an alert is decided when it is raised, and the flag is set only when one is
// answered. All three calls pass before the first answer arrives, so three alerts appear. The
// fourth comes after the answers and is stopped.
TEST_F(CoordinatorAlertsTest, IdenticalErrorsBeforeAnyAnswerEachQueueAnAlert) {
    tick(true);
    for (int i = 0; i < 3; ++i) coordinator_->showZTAlertWithShowsSuppressionButton(true, "ZTRemove", kLocked);
    drain();
    EXPECT_EQ(shown(), 3);
    EXPECT_TRUE(flag("403031", "ZTRemove"));
    alert("ZTRemove");
    EXPECT_EQ(shown(), 3);
}

TEST_F(CoordinatorAlertsTest, ErrorCodeAndAuthenticateAlertsCountLikeTheOthers) {
    // This overload takes two errors. The code error only adds text to the alert, while the error
    // shown supplies the key, so silencing goes by 403031 and not by 9999.
    const Error code = Error::withTexts(kPOSIXErrorDomain, 9999, "0x01000001");
    tick(true);
    coordinator_->showZTAlertWithShowsSuppressionButton(true, "ZTLink", code, kLocked);
    drain();
    ASSERT_EQ(shown(), 1);
    EXPECT_EQ(presenter_->requests()[0].kind, AlertRequest::Kind::ErrorWithCode);
    EXPECT_TRUE(flag("403031", "ZTLink")) << "keyed by the error shown, not the code error";
    coordinator_->showZTAlertWithShowsSuppressionButton(true, "ZTLink", code, kLocked);
    drain();
    EXPECT_EQ(shown(), 1);
    // Shown in spite of the silence, and reduced to the plain error, because the box is left out.
    coordinator_->showZTAlertWithShowsSuppressionButton(false, "ZTLink", code, kLocked);
    drain();
    ASSERT_EQ(shown(), 2);
    EXPECT_EQ(presenter_->requests()[1].kind, AlertRequest::Kind::Error) << "without the box: the error alone";

    // Authentication alerts use the same table, so a tick there silences the pair of code and
    // action in the same way.
    coordinator_->showAuthenticateAlertWithShowsSuppressionButton(true, "ZTCreate", "http://h/#/auth", kOther);
    drain();
    ASSERT_EQ(shown(), 3);
    EXPECT_EQ(presenter_->requests()[2].kind, AlertRequest::Kind::Authenticate);
    EXPECT_EQ(presenter_->requests()[2].url, "http://h/#/auth");
    EXPECT_TRUE(flag("403002", "ZTCreate"));
}

// Each closing stores the current time, ticked or not: 1000 for the first and 1042 for the second.
// A sweep, in contrast, leaves the time alone.
TEST_F(CoordinatorAlertsTest, ClosingUntickedKeepsItShowableAndMovesTheTime) {
    alert("ZTDownload", Error());
    EXPECT_TRUE(coordinator_->dicErrorAlert().contains("0")) << "an error without a code is keyed \"0\"";
    const double first = time("0", "ZTDownload");
    now_ = now_ + 42;
    alert("ZTDownload", Error());
    EXPECT_EQ(shown(), 2);
    EXPECT_DOUBLE_EQ(time("0", "ZTDownload"), first + 42);
}

// Four actions with codes 0 to 6 make 28 pairs, and each must be shown at least once. The count
// may be higher, since alerts raised before the first answer also appear. The clock stands still,
// so the sweeps release nothing and only compete for the table.
TEST_F(CoordinatorAlertsTest, AlertsAndSweepsFromManyThreads) {
    tick(true);
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop) coordinator_->resetAlertErrCodeFlag();
    });
    std::vector<std::thread> raisers;
    for (int t = 0; t < 4; ++t)
        raisers.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                coordinator_->showZTAlertWithShowsSuppressionButton(
                    true, QStringLiteral("A%1").arg(t), Error(kPOSIXErrorDomain, i % 7));
        });
    // The raisers finish first so that drain meets all their alerts. The sweeper keeps running
    // through drain, which makes sweeps overlap with the completions that write the table.
    for (auto& r : raisers) r.join();
    drain();
    stop = true;
    sweeper.join();
    EXPECT_EQ(coordinator_->dicErrorAlert().size(), 7);
    EXPECT_GE(shown(), 28);
}

TEST(CoordinatorAuthenticateURL, QueryValuesAreEscaped) {
    // Uses its own session data and networking object, so the process-wide session stays
    // untouched. The coordinator gets a plain pointer to net, which is declared earlier and
    // therefore outlives it.
    QTemporaryDir tmp;
    ZTGlobeInformation globe(tmp.filePath("zentrove.globe"), false);
    ZTGlobeServer server;
    server.setAddress("docs.example");
    server.setUseHttps(true);
    globe.setServer(server);
    ZTGlobeAccount account;
    // Unescaped, the & would end the value and start another parameter, and the # in the token
    // would start a fragment.
    account.setUserID("u&id=1");
    account.setTokenID("t#k+n");
    globe.setAccount(account);
    ZTNetworking net(globe);
    ZTFileSystemCoordinator::Options o;
    o.networking = &net;
    o.listenOnSearchSocket = false;
    o.startTimers = false;
    ZTFileSystemCoordinator c(std::move(o));
    const QString url = c.authenticatePageURL();
    EXPECT_TRUE(url.startsWith("https://docs.example/#/auth?userid=")) << url.toStdString();
    // The query comes after the #, so a URL parser would count it as part of the fragment. It is
    // therefore cut out by hand at the first question mark.
    const QUrlQuery query(url.mid(url.indexOf('?') + 1));
    EXPECT_EQ(query.queryItemValue("userid", QUrl::FullyDecoded), "u&id=1");
    EXPECT_EQ(query.queryItemValue("tokenid", QUrl::FullyDecoded), "t#k+n");
    EXPECT_FALSE(query.queryItemValue("lang").isEmpty());
}

// Runs the real timers with short periods, while the age of the silence still comes from the fake
// clock. The alert sweep runs every 10 ms but can release nothing until the clock is moved
// forward.
TEST(CoordinatorTimers, CacheSweepAtOnceThenEachPeriodAndAlertSweepRuns) {
    std::atomic<int> sweeps{0};
    std::atomic<double> now{5000};
    ZTFileSystemCoordinator::Options o;
    o.listenOnSearchSocket = false;
    o.clock = [&] { return now.load(); };
    o.cacheSweep = [&] { ++sweeps; };
    o.cacheSweepPeriod = std::chrono::milliseconds(50);
    o.alertSweepFirst = std::chrono::milliseconds(10);
    o.alertSweepPeriod = std::chrono::milliseconds(10);
    auto presenter = std::make_shared<RecordingAlertPresenter>();
    presenter->setResponse({kAlertFirstButtonReturn, true});
    auto previous = setAlertPresenter(presenter);
    {
        // The inner block destroys the coordinator before the presenter is restored and before the
        // counters its callbacks refer to go away.
        ZTFileSystemCoordinator c(std::move(o));
        EXPECT_TRUE(test::waitFor([&] { return sweeps >= 1; }));
        EXPECT_TRUE(test::waitFor([&] { return sweeps >= 2; })) << "again one period later";
        c.showZTAlertWithShowsSuppressionButton(true, "ZTCreate", kLocked);
        ASSERT_TRUE(test::waitFor([&] {
            return c.dicErrorAlert()["403031"].toMap()["ZTCreate"].toMap()["errCodeFlag"].toBool();
        }));
        // Exactly five minutes, which already counts as expired. The next timer sweep clears the
        // flag without a call from the test.
        now = now + 300;
        EXPECT_TRUE(test::waitFor([&] {
            return !c.dicErrorAlert()["403031"].toMap()["ZTCreate"].toMap()["errCodeFlag"].toBool();
        })) << "the alert timer released it";
    }
    setAlertPresenter(previous);
}

// A sweep running while the coordinator goes away finishes before the
// destructor returns: it runs on the coordinator's own options and tables.
TEST(CoordinatorTimers, DestructionWaitsForARunningSweep) {
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    ZTFileSystemCoordinator::Options o;
    o.listenOnSearchSocket = false;
    // An hour keeps the alert sweep out of this test, so only the cache sweep can be running.
    o.alertSweepFirst = std::chrono::hours(1);
    // So short that a timer surviving the destructor would add runs within the 20 ms wait at the
    // end.
    o.cacheSweepPeriod = std::chrono::milliseconds(1);
    o.cacheSweep = [&] {
        // Only the first run is slow. Later ones return at once but are still counted.
        if (++runs > 1) return;
        {
            // Set under the mutex that the waiting test holds while checking it, so the wake-up
            // can't be missed.
            std::lock_guard l(m);
            started = true;
        }
        cv.notify_all();
        // Nobody releases it: it returns on its own, a while after the
        // destructor has begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Set as the very last step, so finding it true after reset() shows that the destructor
        // waited for the whole sweep.
        finished = true;
    };
    auto c = std::make_unique<ZTFileSystemCoordinator>(std::move(o));
    {
        std::unique_lock l(m);
        // Destruction must begin while the sweep is running; before that, there would be nothing
        // to wait for.
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return started; }));
    }
    c.reset();
    EXPECT_TRUE(finished.load()) << "the destructor returned while its sweep still ran";
    const int after = runs.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(runs.load(), after) << "no sweep after destruction";
}

// Leaves listening switched on, so the constructor itself tries to open the socket at the given
// path. The log sink exists before any coordinator and catches what it logs while starting.
class SearchSocketTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
    std::unique_ptr<ZTFileSystemCoordinator> make(const QString& path) {
        ZTFileSystemCoordinator::Options o;
        o.searchSocketPath = path;
        o.startTimers = false;
        o.postNotification = [this](const QString& n) { posted_ << n; };
        return std::make_unique<ZTFileSystemCoordinator>(std::move(o));
    }
    QTemporaryDir tmp_;
    QStringList posted_;
    log::CaptureSink log_;
};

// A regular file in the way is not cleared like the stale socket in the next test. Starting fails
// with a log line, but the coordinator and its server object still exist, so callers can ask
// whether it is listening.
TEST_F(SearchSocketTest, ListenFailureLogsAndPostsNothing) {
    const QString blocked = tmp_.filePath("search_socket");
    QFile f(blocked);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));  // a regular file where the socket belongs
    f.close();
    auto c = make(blocked);
    EXPECT_TRUE(posted_.isEmpty());
    EXPECT_TRUE(log_.contains("Zentrove[Fuse] Could not start server error:"));
    EXPECT_FALSE(c->server()->isListening());
}

TEST_F(SearchSocketTest, StaleSocketFileIsReplacedAndMessagesArriveInPieces) {
    const QString path = tmp_.filePath("run/search_socket");
    ASSERT_TRUE(QDir().mkpath(tmp_.filePath("run")));
    {  // a socket file left by a crashed run: bound, nobody listening
        // bind creates the file, and close doesn't remove it. Without a listen call this leaves
        // what a crashed process would: a path that exists but accepts no connection.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        qstrncpy(addr.sun_path, QFile::encodeName(path).constData(), sizeof addr.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    auto c = make(path);
    ASSERT_TRUE(c->server()->isListening());
    EXPECT_EQ(posted_, QStringList{"NotificationRegisterServerSucess"});
    // The mask covers the group and other bits of Qt's permission flags, so none of them may be
    // set, even though the folder was created here with default permissions.
    EXPECT_EQ(QFileInfo(tmp_.filePath("run")).permissions() & 0x0077, 0) << "folder private to the user";

    // The client needs a delegate, but this test has no use for replies.
    struct Quiet : ipc::SocketClientDelegate {
        void clientDidReceive(const QByteArray&) override {}
    } quiet;
    ipc::SocketClient client(path, quiet);
    ASSERT_TRUE(client.connect());
    auto presenter = std::make_shared<RecordingAlertPresenter>();
    const auto previous = setAlertPresenter(presenter);
    // No link prefix is known: the text gets the invalid-link alert, once.
    const QByteArray message = "{\n    \"StatusBarSearching\": \"" + QByteArray(400, 'x') + "\"\n}";
    // The cut at byte 100 falls inside the run of x characters, so neither piece is complete JSON.
    // The first has to be kept until the second arrives, and together they must give one alert.
    ASSERT_TRUE(client.send(message.left(100)));
    ASSERT_TRUE(client.send(message.mid(100)));
    EXPECT_TRUE(test::waitFor([&] { return presenter->count() == 1; }));
    EXPECT_EQ(presenter->requests().first().informativeKey, "链接地址无效");
    setAlertPresenter(previous);
}

// Junk is dropped and the client's next message is still read; so is a
// message whose end never comes, once it is too long.
TEST_F(SearchSocketTest, JunkIsDroppedAndTheNextMessageArrives) {
    // The bytes are handed straight to serverDidReceive under one client name, without a socket,
    // so the size of each piece is known exactly.
    ZTFileSystemCoordinator::Options o;
    o.listenOnSearchSocket = false;
    o.startTimers = false;
    ZTFileSystemCoordinator c(std::move(o));
    auto presenter = std::make_shared<RecordingAlertPresenter>();
    const auto previous = setAlertPresenter(presenter);
    c.serverDidReceive(QByteArray(256, 'x'), "client");
    EXPECT_TRUE(log_.contains("bytes outside a message dropped"));
    // Opens a message that the following brackets never close, so the bytes must be collected as
    // its possible continuation.
    c.serverDidReceive("{\"RightService\": ", "client");
    const QByteArray open(256, '[');
    // Runs until the brackets alone exceed the limit: the last piece is sent while the count is at
    // most the limit and takes it beyond.
    for (qsizetype sent = 0; sent <= ZTFileSystemCoordinator::kMaxSearchMessageBytes; sent += open.size())
        c.serverDidReceive(open, "client");
    EXPECT_TRUE(log_.contains("bytes without a message end dropped"));
    // Sent under the same client name, so it is read only if the overlong remainder was really
    // discarded. Otherwise it would be appended to the open brackets.
    c.serverDidReceive("{\"RightService\": \"hello\"}", "client");
    EXPECT_TRUE(test::waitFor([&] { return presenter->count() == 1; }));
    setAlertPresenter(previous);
}

// A request may come from any thread of a program, so a thread id has to lead to the process it
// belongs to. Here the expected name is that of the test program's own executable.
TEST(RequesterIdentity, SecondaryThreadResolvesToItsProcessAndGoneIdsToNothing) {
    pid_t tid = 0;
    std::thread worker([&] { tid = pid_t(::syscall(SYS_gettid)); });
    worker.join();
    // The thread has ended; take a live one instead.
    std::atomic<pid_t> liveTid{0};
    std::atomic<bool> done{false};
    std::thread live([&] {
        liveTid = pid_t(::syscall(SYS_gettid));
        while (!done) std::this_thread::yield();
    });
    while (liveTid == 0) std::this_thread::yield();
    const auto id = ZTFileSystemCoordinator::bundleIdentifierOfProcess(liveTid);
    // The thread is released and joined before the first ASSERT. A failing ASSERT returns from the
    // test, and destroying a thread that is still joinable would terminate the process.
    done = true;
    live.join();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // Shows that the lookup was made with a secondary thread's id, as the main thread's id equals
    // the process id.
    EXPECT_NE(liveTid.load(), getpid());

    EXPECT_FALSE(ZTFileSystemCoordinator::bundleIdentifierOfProcess(tid).has_value()) << "an ended thread";
    EXPECT_FALSE(ZTFileSystemCoordinator::bundleIdentifierOfProcess(0).has_value());
    ZTFileSystemCoordinator::Options o;
    o.listenOnSearchSocket = false;
    o.startTimers = false;
    ZTFileSystemCoordinator c(std::move(o));
    EXPECT_FALSE(c.currentPidBundleIdentifier().has_value()) << "outside a file-system request";
    EXPECT_TRUE(c.getCurrentProcessName().isEmpty());
}

// A name fails as soon as it holds one of those letters in either case: "Report" has e and t, and
// "G" is a capital. "lloyd.pdf" contains none of them.
TEST(CoordinatorNames, ValidateNameRejectsTheLettersOfSamesting) {
    EXPECT_TRUE(ZTFileSystemCoordinator::validateName("lloyd.pdf"));
    EXPECT_FALSE(ZTFileSystemCoordinator::validateName("Report"));
    EXPECT_FALSE(ZTFileSystemCoordinator::validateName("G"));
}

// Must be the only test in its process touching the process-wide instance:
// ctest runs every test case in a process of its own.
TEST(DefaultCoordinator, WithoutASessionItIsAbsentForGood) {
    log::CaptureSink log;
    EXPECT_EQ(ZTFileSystemCoordinator::defaultCoordinator(), nullptr);
    EXPECT_TRUE(log.contains("ERROR: ZTGlobeInformation is invalid! func: -[ZTFileSystemCoordinator init]"));
    // Asking again must not produce a coordinator either.
    EXPECT_EQ(ZTFileSystemCoordinator::defaultCoordinator(), nullptr);
}

// An identifier that yields no cache folder opens nothing: no cache folders
// (they would land below "/"), no item store, no coordinator.
TEST(DefaultCoordinator, AnIdentifierWithoutCacheFolderStartsNothing) {
    // An empty name, a step to the parent folder and a name with a separator: none of them names a
    // single folder below the cache root.
    for (const QString& identifier : {QString(), QStringLiteral(".."), QStringLiteral("a/b")}) {
        SCOPED_TRACE(identifier.toStdString());
        // A new sink in each pass, so the message found below was logged for this identifier and
        // not for an earlier one.
        log::CaptureSink log;
        EXPECT_EQ(ZTFileSystemCoordinator::initWithIdentifier(identifier), nullptr);
        EXPECT_TRUE(log.contains("ERROR: no cache folder for identifier"));
        // The backup manager must not be left behind by a failed start, because later callers
        // would find it and use its folders.
        EXPECT_EQ(ZTBackupManager::sharedManager(), nullptr);
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("/persistent")));
}

}  // namespace
