/*
 * Drives the start-up and quit paths of AppDelegate and QuitController with their surroundings
 * replaced by hooks. The hooks and the fake volume write into one shared step list, so a test can
 * check the order of calls, and an atomic flag stands for the client being alive. A test launches
 * the delegate, triggers a quit by flag, notification, signal or direct call, and then waits until
 * hasQuit reports that the queued halves have run. The store tests at the end use an item store in
 * a temporary folder to check folder repair and the saving of the upload context.
 */
#include "drive/volume/AppDelegate.h"

#include "drive/store/ZTCategory.h"
#include "drive/store/ZTItemManager.h"
#include "foundation/ZTClearCacheInformation.h"
#include "platform/log/Log.h"
#include "platform/notify/DistributedCenter.h"
#include "platform/objectstore/Context.h"
#include "platform/objectstore/Predicate.h"
#include "platform/workspace/ProgramIdentity.h"
#include "platform/workspace/SessionClientApp.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using zt::workspace::RunningProgram;

namespace {

// Stands in for the mount controller. Like the real one, its detach makes
// the file system report the unmount, which asks for the quit again.
class FakeVolume : public DriveVolume {
public:
    // Both pointers are borrowed and optional: make() fills them in once the delegate exists, and
    // without them the volume only counts its calls.
    AppDelegate* delegate = nullptr;
    std::vector<QString>* steps = nullptr;
    bool startResult = true;
    bool isMounted = false;
    int starts = 0;
    int stops = 0;
    // Sets isMounted even when startResult is false, so a refused start still leaves something for
    // the quit to detach.
    bool startService() override {
        ++starts;
        isMounted = true;
        return startResult;
    }
    // Clears isMounted before calling back, so a delegate that asks mounted() during
    // serviceDidStop sees the volume as gone. The callback re-enters the delegate from inside its
    // own stopService call.
    void stopService() override {
        ++stops;
        isMounted = false;
        if (steps) steps->push_back("stopService");
        if (delegate) delegate->serviceDidStop();
    }
    bool mounted() const override { return isMounted; }
    QString mountPath() const override { return QStringLiteral("/tmp/zt-fake-mount"); }
    // stopService finishes before it returns, so there is never anything left to wait for.
    bool waitUntilStopped(std::chrono::milliseconds) override { return true; }
};

// A unique notification name per test, so parallel tests on the bus don't meet.
QString privateStopName() {
    // The pid separates test processes and the counter separates calls within one, for example
    // ZTTestStop_4711_1 and then ZTTestStop_4711_2. The counter is a plain int, so call this from
    // one thread.
    static int n = 0;
    return QStringLiteral("ZTTestStop_%1_%2").arg(QCoreApplication::applicationPid()).arg(++n);
}

// Steps are kept as a list because both their order and their repetition are checked. Loop exits
// are counted apart and leave no entry in the list.
struct Recorder {
    std::vector<QString> steps;
    int exits = 0;
    bool has(const QString& s) const { return std::find(steps.begin(), steps.end(), s) != steps.end(); }
    int count(const QString& s) const { return int(std::count(steps.begin(), steps.end(), s)); }
};

// The hooks capture this fixture by pointer. Delegates are locals of the test bodies, so they are
// destroyed before the members that their hooks use.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }

    // Options with a running client stand-in (this process) and every hook recorded.
    AppDelegate::Options options() {
        AppDelegate::Options o;
        // Each call makes a new flag, so a test must call options() before it clears clientAlive_.
        // The lambdas share ownership, so earlier options keep their own flag.
        clientAlive_ = std::make_shared<std::atomic<bool>>(true);
        auto alive = clientAlive_;
        o.findClient = [alive]() -> std::optional<RunningProgram> {
            if (!alive->load()) return std::nullopt;
            return zt::workspace::runningProgram(QCoreApplication::applicationPid());
        };
        o.clientRunning = [alive](const RunningProgram&) { return alive->load(); };
        o.watchInterval = 50ms;
        o.stopNotification = privateStopName();
        o.terminateFinderSync = [this] { rec_.steps.push_back("terminateFinderSync"); };
        o.disableFinderSync = [this] { rec_.steps.push_back("disableFinderSync"); };
        // Records the request itself, so a missing "volume" step proves that start-up never got as
        // far as the mount.
        o.volume = [this]() -> DriveVolume* { rec_.steps.push_back("volume"); return &volume_; };
        o.startUploadTimers = [this] { rec_.steps.push_back("startUploadTimers"); };
        o.startDirectUploadTimer = [this] { rec_.steps.push_back("startDirectUploadTimer"); };
        o.fetchServerConfig = [this] { rec_.steps.push_back("fetchServerConfig"); };
        // Counts instead of leaving the event loop, which the test still needs for its waits.
        o.exitLoop = [this](int) { ++rec_.exits; };
        return o;
    }

    std::unique_ptr<AppDelegate> make(AppDelegate::Options o) {
        auto d = std::make_unique<AppDelegate>(std::move(o));
        // The volume needs the delegate's address, so this can only follow construction, and it
        // must precede the launch because stopService calls through it. The pointer is raw: don't
        // stop the volume once the returned delegate is gone.
        volume_.delegate = d.get();
        volume_.steps = &rec_.steps;
        return d;
    }

    QTemporaryDir tmp_;
    Recorder rec_;
    FakeVolume volume_;
    std::shared_ptr<std::atomic<bool>> clientAlive_;
};

// ---------------------------------------------------------------- quit controller

TEST(QuitControllerTest, HalvesRunOnceWhateverTriggersAndFromAnyThread) {
    int first = 0, second = 0, exits = 0;
    // The first half has to call the controller it is being passed to, so it goes through a
    // pointer that is set right after construction, before any quit is asked for.
    QuitController* self = nullptr;
    QuitController q({[&] {
                          ++first;
                          EXPECT_FALSE(self->quit("again from inside the first half"));
                      },
                      [&] { ++second; }},
                     [&](int code) {
                         EXPECT_EQ(code, 0);
                         ++exits;
                     });
    self = &q;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    // quit returns true only to the caller that starts the sequence, so eight racing threads must
    // add up to exactly one winner.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += q.quit("thread") ? 1 : 0; });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_TRUE(q.isQuitting());
    // The main thread has only been joining threads, not processing events, so the queued halves
    // can't have run yet.
    EXPECT_FALSE(q.hasQuit()) << "the halves run later, on the main loop";
    ASSERT_TRUE(zt::test::waitFor([&] { return q.hasQuit(); }));
    EXPECT_FALSE(q.quit("late"));
    // Gives a wrongly queued second run the chance to show up in the counts below.
    QCoreApplication::processEvents();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(exits, 1);
    // The accepted call sets the reason; the refused ones, from inside the first half and after
    // the end, must not overwrite it.
    EXPECT_EQ(q.reason(), "thread");
}

TEST(QuitControllerTest, StopSignalsTakeTheSameQuitPath) {
    // Each round uses a new controller, so the previous one must have given up the handlers first.
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        int halves = 0;
        QuitController q({[&] { ++halves; }, {}}, [](int) {});
        ASSERT_TRUE(q.installSignalHandlers());
        QuitController other({}, [](int) {});
        EXPECT_FALSE(other.installSignalHandlers()) << "one holder per process";
        ::raise(signo);
        ::raise(signo);  // a second signal while quitting changes nothing
        ASSERT_TRUE(zt::test::waitFor([&] { return q.hasQuit(); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(halves, 1);
        // sigabbrev_np returns the name without its prefix: SIGTERM gives "TERM", so the expected
        // reason is "SIGTERM".
        EXPECT_EQ(q.reason(), QString("SIG") + sigabbrev_np(signo));
        // Without this, the next round's installSignalHandlers would be refused, as it is for the
        // second controller above.
        q.removeSignalHandlers();
    }
}

// ---------------------------------------------------------------- start-up and quit

TEST_F(AppDelegateTest, StartUpRunsItsStepsInOrder) {
    auto d = make(options());
    d->applicationDidFinishLaunching();
    // Comparing the whole list also proves that no quit step, such as disableFinderSync, slipped
    // in. The start of the volume isn't a recorded step, so its counter is checked separately.
    EXPECT_EQ(rec_.steps, (std::vector<QString>{"terminateFinderSync", "volume", "startUploadTimers",
                                                "startDirectUploadTimer", "fetchServerConfig"}));
    EXPECT_EQ(volume_.starts, 1);
    EXPECT_TRUE(d->parentApp().has_value());
    QCoreApplication::processEvents();
    EXPECT_FALSE(d->quitController().isQuitting());
}

TEST_F(AppDelegateTest, ClientAbsentAtStartQuitsBeforeAnyMount) {
    // The order matters: options() creates the flag, clearing it makes the lookup return nothing,
    // and only then may the launch run.
    auto o = options();
    *clientAlive_ = false;
    auto d = make(std::move(o));
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(zt::test::waitFor([&] { return d->quitController().hasQuit(); }));
    EXPECT_FALSE(rec_.has("volume"));
    EXPECT_EQ(volume_.starts, 0);
    EXPECT_EQ(volume_.stops, 0) << "nothing was mounted, so nothing is detached";
    // The Finder Sync half of the quit doesn't depend on a mount, so it runs here too.
    EXPECT_TRUE(rec_.has("disableFinderSync"));
    EXPECT_EQ(rec_.exits, 1);
}

TEST_F(AppDelegateTest, NoMountControllerOrRefusedStartQuits) {
    for (bool absent : {true, false}) {
        // Both rounds share the fixture. The new volume also drops the pointer to the first
        // round's delegate, which is destroyed by then.
        rec_ = {};
        volume_ = FakeVolume{};
        auto o = options();
        // Replaces the recording hook with one that yields no controller. The other round keeps
        // the volume but has its start refused.
        if (absent) o.volume = [] { return static_cast<DriveVolume*>(nullptr); };
        volume_.startResult = false;
        zt::log::CaptureSink log;
        auto d = make(std::move(o));
        d->applicationDidFinishLaunching();
        EXPECT_FALSE(rec_.has("startUploadTimers")) << "start-up stops after the failed step";
        ASSERT_TRUE(zt::test::waitFor([&] { return d->quitController().hasQuit(); }));
        if (!absent) {
            EXPECT_TRUE(log.contains("ERROR: startService failed!!!"));
            EXPECT_EQ(volume_.stops, 1) << "mounted stays set after a refused start, so the detach runs";
        }
    }
}

TEST_F(AppDelegateTest, ClientGoneQuitsOnceWithTheDetachFirst) {
    auto o = options();
    // Copied now because the options are moved into the delegate below.
    const QString name = o.stopNotification;
    auto d = make(std::move(o));
    d->applicationDidFinishLaunching();
    zt::log::CaptureSink log;
    *clientAlive_ = false;
    // Waiting for this line makes sure the client watch is the trigger that wins, so the
    // notification posted next arrives as a repeat.
    ASSERT_TRUE(zt::test::waitFor([&] { return log.contains("Parent app is quite"); })) << "the watch quits";
    // The stop notification arrives as well; still one quit sequence.
    zt::notify::DistributedCenter::defaultCenter().post(name);
    ASSERT_TRUE(zt::test::waitFor([&] { return d->quitController().hasQuit(); }));
    // Delivery over the bus is asynchronous, so the test waits for proof that the repeat was seen
    // and dropped before it counts anything.
    ASSERT_TRUE(zt::test::waitFor([&] { return log.contains("already quitting; ignored: " + name); }));
    // Direct calls after the end of the quit must not start a second sequence either.
    d->handleStopZentroveTarnhold();
    d->serviceDidStop();
    QCoreApplication::processEvents();
    EXPECT_EQ(volume_.stops, 1);
    EXPECT_EQ(rec_.count("disableFinderSync"), 1);
    EXPECT_EQ(rec_.exits, 1);
    // A missing step gives end(). A missing stopService therefore fails the comparison, while a
    // missing disableFinderSync would pass it and is caught by the count above.
    const auto at = [&](const char* s) { return std::find(rec_.steps.begin(), rec_.steps.end(), QString(s)); };
    EXPECT_LT(at("stopService"), at("disableFinderSync")) << "the detach comes first";
}

TEST_F(AppDelegateTest, StopNotificationQuits) {
    auto o = options();
    const QString name = o.stopNotification;
    auto d = make(std::move(o));
    d->applicationDidFinishLaunching();
    ASSERT_FALSE(d->quitController().isQuitting());
    zt::Error error;
    ASSERT_TRUE(zt::notify::DistributedCenter::defaultCenter().post(name, &error)) << error.toString().toStdString();
    ASSERT_TRUE(zt::test::waitFor([&] { return d->quitController().hasQuit(); }));
    // The client flag stays true throughout, and the reason confirms that the notification started
    // this quit.
    EXPECT_EQ(d->quitController().reason(), name);
    EXPECT_EQ(volume_.stops, 1);
}

// The real rule: the client is the owner of the client app's name on the
// session bus (here this test process), not a program started later; when
// the owner lets the name go, the watch quits.
TEST_F(AppDelegateTest, WatchFollowsTheOwnerOfTheClientName) {
    if (!zt::workspace::hasSessionBus()) GTEST_SKIP() << "no session bus";
    zt::Error error;
    // Other tests of this session may hold the name a moment: wait for it.
    ASSERT_TRUE(zt::test::waitFor([&] { return zt::workspace::claimClientAppName(&error); }, 60000))
        << error.toString().toStdString();
    // Frees the name when an ASSERT returns early. On the normal path it runs as well, after the
    // explicit release below.
    struct Release {
        ~Release() { zt::workspace::releaseClientAppName(); }
    } release;
    const QString sleepPath = QStandardPaths::findExecutable("sleep");
    ASSERT_FALSE(sleepPath.isEmpty());
    const QString other = tmp_.filePath("zt-newer-program");  // the process rule's test runs beside
    ASSERT_TRUE(QFile::copy(sleepPath, other));
    QFile::setPermissions(other, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess newer;
    // Started before the delegate looks for its client and kept alive during the lookup, so a rule
    // that picked the newest program would choose this one.
    newer.start(other, {"60"});
    ASSERT_TRUE(newer.waitForStarted());

    auto o = options();
    // Empty hooks leave the lookup and the liveness check to the delegate's own rule, which is
    // what this test is about.
    o.findClient = nullptr;
    o.clientRunning = nullptr;
    auto d = make(std::move(o));
    d->applicationDidFinishLaunching();
    ASSERT_TRUE(d->parentApp().has_value());
    EXPECT_EQ(d->parentApp()->pid, ::getpid());
    QCoreApplication::processEvents();
    EXPECT_FALSE(d->quitController().isQuitting());
    newer.kill();
    newer.waitForFinished();

    // This process lives on and gives up only the name, so the quit that follows shows that the
    // watch tracks ownership and not the pid.
    zt::workspace::releaseClientAppName();
    ASSERT_TRUE(zt::test::waitFor([&] { return d->quitController().hasQuit(); }, 15000));
    EXPECT_EQ(d->quitController().reason(), "client app gone");
    EXPECT_EQ(volume_.stops, 1);
}

// ---------------------------------------------------------------- clear cache at quit

TEST_F(AppDelegateTest, ClearCacheFlagsDecideAtEachQuit) {
    // The first two flags are stored before the quit, answer is what the reminder hook returns,
    // and the remaining flags are the expected outcome.
    struct Case {
        const char* name;
        bool settingOn;
        bool suppressedBefore;
        // As the rows show, the first value chooses clearing and the second ticks the ignore box.
        // Rows that expect no reminder leave both false.
        AppDelegate::ReminderAnswer answer;
        bool reminderShown;
        bool cleared;
        bool suppressedAfter;
    };
    // A setting that is on clears without asking. When it is off, the reminder decides, unless an
    // earlier tick suppressed it, and then nothing happens.
    const Case cases[] = {
        {"setting on: clear and notice, no reminder", true, false, {}, false, true, false},
        {"off, not suppressed, ignore unticked", false, false, {false, false}, true, false, false},
        {"off, not suppressed, ignore ticked", false, false, {false, true}, true, false, true},
        {"off, not suppressed, clear chosen", false, false, {true, false}, true, true, false},
        {"off and suppressed: nothing", false, true, {}, false, false, true},
    };
    const QString user = "user-1";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer difference is the row index, so the third row uses cc-2.plist and no flag
        // carries over from one row to the next.
        ZTClearCacheInformation info(tmp_.filePath(QString("cc-%1.plist").arg(&c - cases)));
        ASSERT_TRUE(info.updateClearCacheSettingWindowFlag(c.settingOn, user));
        ASSERT_TRUE(info.updateClearCacheShowFlag(c.suppressedBefore, user));
        int reminders = 0, clears = 0, notices = 0;
        auto o = options();
        o.userID = user;
        o.clearCacheInformation = &info;
        o.showClearCacheReminder = [&] { ++reminders; return c.answer; };
        o.clearCache = [&] { ++clears; };
        o.showClearedNotice = [&] { ++notices; };
        auto d = make(std::move(o));
        // Called without a launch, so neither the volume nor the client watch takes part.
        d->applicationWillTerminate();
        EXPECT_EQ(reminders, c.reminderShown ? 1 : 0);
        EXPECT_EQ(clears, c.cleared ? 1 : 0);
        EXPECT_EQ(notices, c.cleared ? 1 : 0);
        EXPECT_EQ(info.clearCacheAlertFlag(user), c.suppressedAfter);
        // The next quit reminds again unless the box was ticked.
        reminders = 0;
        d->applicationWillTerminate();
        // The second quit must read the stored flags again. The unticked row reminds once more
        // (1), while the ticked row has stored its suppression and stays quiet (0).
        EXPECT_EQ(reminders, (!c.settingOn && !c.suppressedAfter) ? 1 : 0);
    }
}

// ---------------------------------------------------------------- item store

class AppDelegateStoreTest : public AppDelegateTest {
protected:
    void SetUp() override {
        AppDelegateTest::SetUp();
        backing_ = tmp_.filePath("backing");
        QDir().mkpath(backing_);
        // The maker is set on the class and not on a manager, so it has to be in place before the
        // manager below is created and set up.
        zt::ZTItemManager::setBackingFolderMaker([this](const QString& key) {
            // Hashing turns any key into a plain number that is valid as a folder name, and the
            // same key gives the same folder within the process. An empty string reports failure.
            const QString path = backing_ + "/" + QString::number(qHash(key));
            return QDir().mkpath(path) ? path : QString();
        });
        manager_ = zt::ZTItemManager::initWithName("USERA", tmp_.filePath("COREDATA"));
        ASSERT_TRUE(manager_);
        ASSERT_TRUE(manager_->setupRootWithAccounID("account-a"));
    }
    // The maker captures this fixture, so it must be removed before the fixture is destroyed.
    void TearDown() override { zt::ZTItemManager::setBackingFolderMaker({}); }

    // Searches the whole store, so a replaced folder that was merely detached from its category
    // would still be counted.
    QList<zt::objectstore::ObjectPtr> localizedFolders() {
        return manager_->itemsWithEntityName("ZTDirectory",
                                             zt::objectstore::Predicate::equal("name", QString(".localized")), false);
    }
    zt::ZTItemPtr localizedOf(const std::shared_ptr<zt::ZTCategory>& cat) {
        for (const auto& c : cat->child())
            if (c->name() == ".localized") return c;
        return nullptr;
    }

    QString backing_;
    // Destroyed before the base fixture's temporary folder, so the store is closed before its
    // files are removed.
    std::unique_ptr<zt::ZTItemManager> manager_;
};

TEST_F(AppDelegateStoreTest, LocalizedFoldersOutsideOurResourcesAreReplaced) {
    auto cat = manager_->categoryWithType(1);
    ASSERT_TRUE(cat);
    ASSERT_EQ(localizedFolders().size(), 1);
    // Must name the folder that the category's children point into, otherwise the first repair
    // below would already replace something.
    const QString resources = QString::fromLocal8Bit(qgetenv("ZT_RESOURCES_DIR"));

    // child under our resources: kept
    EXPECT_EQ(AppDelegate::repairLocalizedDirectories(*manager_, resources), 0);
    const zt::ZTItemPtr before = localizedOf(cat);
    ASSERT_TRUE(before);

    // the bundle moved: replaced by a fresh one attached to the category
    EXPECT_EQ(AppDelegate::repairLocalizedDirectories(*manager_, tmp_.filePath("elsewhere")), 1);
    const zt::ZTItemPtr after = localizedOf(cat);
    ASSERT_TRUE(after);
    // A different ID proves that a new object was made and the old one wasn't patched in place.
    EXPECT_NE(after->objectID(), before->objectID());
    EXPECT_EQ(after->child().size(), 3);
    // Still one in the whole store, so the old folder was deleted and not left behind as an
    // orphan.
    EXPECT_EQ(localizedFolders().size(), 1);

    // a ".localized" without children: replaced
    for (const auto& c : after->child()) after->removeChildObject(c);
    // The resources path is the right one again, so the missing children are the only reason left
    // for a replacement.
    EXPECT_EQ(AppDelegate::repairLocalizedDirectories(*manager_, resources), 1);
    ASSERT_TRUE(localizedOf(cat));
    EXPECT_EQ(localizedOf(cat)->child().size(), 3);
}

TEST_F(AppDelegateStoreTest, UploadContextIsSavedAtQuitOnlyWithChanges) {
    zt::objectstore::Context* upload = manager_->backgroundObjectContext();
    auto o = options();
    o.itemManager = [this] { return manager_.get(); };
    o.uploadContext = [upload] { return upload; };
    auto d = make(std::move(o));

    zt::log::CaptureSink log;
    // Nothing is pending in the context yet, so this quit must pass without a save error.
    d->applicationShouldTerminate();
    EXPECT_FALSE(log.contains("Upload context save error"));

    upload->performAndWait([&] {
        auto item = upload->insertObject("ZTDirectory");
        ASSERT_TRUE(item);
        item->setValue("name", QString("pending"));
    });
    // An ASSERT inside the lambda leaves only the lambda, so this check is what stops the test if
    // the insert failed.
    ASSERT_TRUE(upload->hasChanges());
    d->applicationShouldTerminate();
    EXPECT_FALSE(upload->hasChanges());
    EXPECT_FALSE(log.contains("Upload context save error"));
}

}  // namespace
