/*
 * Checks process listing, lookup by pid, name or path, and termination, using this test process
 * and a copy of sleep that the fixture starts detached. The copy is not a child of the test, so
 * its end is awaited on a pidfd instead of with waitpid. A record counts as the same program only
 * while both its pid and its start time match, which keeps terminate from hitting a later process
 * with a reused pid.
 */
#include "platform/workspace/Process.h"
#include "platform/workspace/RunningPrograms.h"

#include "tests/platform/workspace/PrintError.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <climits>
#include <poll.h>
#include <set>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace zt::workspace;

namespace {

// Waits for a process that is not our child to end, on its pidfd.
bool waitForExit(pid_t pid, int timeoutMs = 10000) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // ESRCH means the process has already gone, which counts as success. Otherwise the pidfd turns
    // readable when the process ends, so poll gives 1 then and 0 on a timeout.
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, timeoutMs);
    ::close(fd);
    return n == 1;
}

// A copy of sleep under a unique name, started detached; killed at the end.
class DetachedProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The test's own pid keeps parallel runs apart, so a search for the name finds exactly one
        // program.
        name_ = QStringLiteral("zt-probe-%1").arg(::getpid());
        path_ = dir_.filePath(name_);
        ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/sleep"), path_));
        qint64 pid = 0;
        zt::Error error;
        ASSERT_TRUE(startDetached(path_, {QStringLiteral("600")}, &pid, &error)) << error.toString().toStdString();
        pid_ = static_cast<pid_t>(pid);
    }
    void TearDown() override {
        // If SetUp failed early, pid_ is still 0, and kill with 0 would signal the test's whole
        // process group.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitForExit(pid_);
        }
    }
    QTemporaryDir dir_;
    QString name_;
    QString path_;
    pid_t pid_ = 0;
};

}  // namespace

TEST(RunningPrograms, ListsThisProcess) {
    const QList<RunningProgram> all = runningPrograms();
    std::set<pid_t> pids;
    pid_t previous = 0;
    for (const RunningProgram& p : all) {
        // Starting from 0, this demands positive pids in strictly ascending order, which also
        // rules out duplicates.
        EXPECT_GT(p.pid, previous);
        previous = p.pid;
        pids.insert(p.pid);
    }
    EXPECT_TRUE(pids.count(::getpid()));

    const auto self = runningProgram(::getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->uid, ::getuid());
    EXPECT_EQ(self->executablePath, QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    ASSERT_FALSE(self->arguments.isEmpty());
    EXPECT_EQ(self->arguments.first(), QCoreApplication::arguments().value(0));
    EXPECT_TRUE(isRunning(*self));

    bool mine = false;
    for (const RunningProgram& p : runningProgramsOfCurrentUser()) {
        EXPECT_EQ(p.uid, ::getuid());
        mine = mine || p.pid == ::getpid();
    }
    EXPECT_TRUE(mine);
}

TEST_F(DetachedProbe, FoundByNameAndPathUntilTerminated) {
    const QList<RunningProgram> byName = findRunningPrograms(name_);
    ASSERT_EQ(byName.size(), 1);
    const RunningProgram probe = byName.first();
    EXPECT_EQ(probe.pid, pid_);
    EXPECT_EQ(probe.executableName(), name_);
    EXPECT_EQ(probe.arguments, (QStringList{path_, QStringLiteral("600")}));

    // Still found by its path once the binary is gone.
    ASSERT_TRUE(QFile::remove(path_));
    const QList<RunningProgram> byPath = findRunningPrograms(path_);
    ASSERT_EQ(byPath.size(), 1);
    EXPECT_EQ(byPath.first().executablePath, path_);
    EXPECT_TRUE(findRunningPrograms(QStringLiteral("zt-probe-none")).isEmpty());
    // An empty search text matches nothing, not everything.
    EXPECT_TRUE(findRunningPrograms(QString()).isEmpty());

    zt::Error error;
    ASSERT_TRUE(terminate(probe, false, &error)) << error.toString().toStdString();
    ASSERT_TRUE(waitForExit(pid_));
    EXPECT_FALSE(isRunning(probe));
    EXPECT_FALSE(runningProgram(pid_));  // gone, or a zombie awaiting its reaper
    EXPECT_FALSE(terminate(probe, false, &error));
    EXPECT_EQ(error, zt::Error::posix(ESRCH));
}

TEST_F(DetachedProbe, AReusedPidIsNotTheSameProgram) {
    auto probe = runningProgram(pid_);
    ASSERT_TRUE(probe);
    probe->startTime += 1;  // what a later process with this pid would show
    EXPECT_FALSE(isRunning(*probe));
    zt::Error error;
    EXPECT_FALSE(terminate(*probe, true, &error));
    EXPECT_EQ(error, zt::Error::posix(ESRCH));
    EXPECT_TRUE(runningProgram(pid_));  // untouched
}

TEST(RunningPrograms, TerminateRefusesGroupAndBroadcastPids) {
    // To kill(2), 0 is the caller's process group, -1 is every process it may signal and -2 is
    // process group 2. All have to be refused before a signal is sent.
    for (pid_t pid : {0, -1, -2}) {
        zt::Error error;
        EXPECT_FALSE(terminate(pid, false, &error)) << pid;
        EXPECT_EQ(error, zt::Error::posix(EINVAL));
    }
    zt::Error error;
    EXPECT_FALSE(terminate(RunningProgram{}, false, &error));
    EXPECT_EQ(error, zt::Error::posix(EINVAL));
}

TEST(RunningPrograms, ThreadToProcess) {
    // The main thread's id equals the process id, so only the worker below, whose id differs,
    // proves a real mapping. INT_MAX lies above any pid Linux hands out.
    EXPECT_EQ(threadToProcess(::gettid()), ::getpid());
    pid_t workerTid = 0;
    std::optional<pid_t> fromWorker;
    std::thread t([&] {
        workerTid = ::gettid();
        fromWorker = threadToProcess(workerTid);
    });
    t.join();
    EXPECT_NE(workerTid, ::getpid());
    EXPECT_EQ(fromWorker, ::getpid());
    for (pid_t bad : {0, -1, INT_MAX}) EXPECT_FALSE(threadToProcess(bad)) << bad;
}
