// The client app of the session is the owner of its name on the session bus,
// whatever else of the user runs.
#include "platform/workspace/Process.h"
#include "platform/workspace/ProgramIdentity.h"
#include "platform/workspace/SessionClientApp.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QFile>
#include <QTemporaryDir>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace zt::workspace;

namespace {

bool waitForExit(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 10000);
    ::close(fd);
    return n == 1;
}

}  // namespace

TEST(SessionClientApp, TheNameOwnerNotTheNewestProgramOfThatName) {
    if (!hasSessionBus()) GTEST_SKIP() << "no session bus";
    // Another program of this user, started last. (Not named like the client:
    // the process rule's own test runs beside this one.)
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString other = dir.filePath(QStringLiteral("zt-other-client"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/usr/bin/sleep"), other));
    qint64 otherPid = 0;
    zt::Error error;
    ASSERT_TRUE(startDetached(other, {QStringLiteral("600")}, &otherPid, &error)) << error.toString().toStdString();
    const auto byProcessRule = runningProgram(pid_t(otherPid));
    ASSERT_TRUE(byProcessRule);

    const auto before = findSessionClientApp();  // none, or another test's claim
    EXPECT_FALSE(before && before->pid == pid_t(otherPid)) << "the name's owner or nobody";

    // Other tests of this session may hold the name a moment: wait for it.
    ASSERT_TRUE(zt::test::waitFor([&] { return claimClientAppName(&error); }, 60000))
        << error.toString().toStdString();
    const auto client = findSessionClientApp();
    ASSERT_TRUE(client);
    EXPECT_EQ(client->pid, ::getpid());
    EXPECT_TRUE(isSessionClientApp(*client));
    EXPECT_FALSE(isSessionClientApp(*byProcessRule)) << "running, but not the owner";

    // A second claimant (another connection) is refused; the owner stays.
    QDBusConnection second = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("second"));
    ASSERT_TRUE(second.isConnected());
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> refused = second.interface()->registerService(
        kClientAppBusName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    EXPECT_NE(refused.value(), QDBusConnectionInterface::ServiceRegistered);
    QDBusConnection::disconnectFromBus(QStringLiteral("second"));

    // The other program ending changes nothing.
    ::kill(pid_t(otherPid), SIGKILL);
    ASSERT_TRUE(waitForExit(pid_t(otherPid)));
    EXPECT_TRUE(isSessionClientApp(*client));

    // Letting the name go is the client's end.
    releaseClientAppName();
    EXPECT_FALSE(isSessionClientApp(*client));
}
