/*
 * Ties the client app to the ownership of one well-known session bus name. The client claims and
 * releases the name; the other side asks the bus who owns it and turns the owner's pid into a
 * RunningProgram through /proc. The bus is asked anew on each query, so a change of owner is seen
 * on the next call. Without a bus connection the search falls back to the process rule.
 */
#include "platform/workspace/SessionClientApp.h"

#include "platform/workspace/ProgramIdentity.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <unistd.h>

namespace zt::workspace {

namespace {

// The pid of the name's owner; none when nobody owns it.
std::optional<pid_t> ownerOfClientName() {
    QDBusConnectionInterface* bus = QDBusConnection::sessionBus().interface();
    if (!bus) return std::nullopt;
    const QDBusReply<bool> owned = bus->isServiceRegistered(kClientAppBusName);
    if (!owned.isValid() || !owned.value()) return std::nullopt;
    const QDBusReply<uint> pid = bus->servicePid(kClientAppBusName);
    // The owner may leave the bus after the previous query, so this reply is checked on its own.
    if (!pid.isValid() || pid.value() == 0) return std::nullopt;
    return pid_t(pid.value());
}

}  // namespace

bool hasSessionBus() { return QDBusConnection::sessionBus().isConnected(); }

bool claimClientAppName(Error* error) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        setError(error, Error::withTexts(QStringLiteral("ZTSessionBus"), 1, QStringLiteral("no session bus")));
        return false;
    }
    // Without queueing, a taken name is refused at once instead of being handed to us later.
    // Refusing replacement keeps a later claimant from taking the name while we hold it.
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply = bus.interface()->registerService(
        kClientAppBusName, QDBusConnectionInterface::DontQueueService, QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) return true;
    setError(error, Error::withTexts(QStringLiteral("ZTSessionBus"), 2,
                                     reply.isValid() ? QStringLiteral("%1 is owned by another process").arg(kClientAppBusName)
                                                     : reply.error().message()));
    return false;
}

void releaseClientAppName() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected() && bus.interface()) bus.interface()->unregisterService(kClientAppBusName);
}

std::optional<RunningProgram> findSessionClientApp() {
    if (!hasSessionBus()) return findClientApp();
    const std::optional<pid_t> owner = ownerOfClientName();
    // No fallback to findClientApp here: with a bus present, a missing owner means this session
    // has no client.
    if (!owner) return std::nullopt;
    std::optional<RunningProgram> program = runningProgram(*owner);
    if (program && program->uid != ::getuid()) return std::nullopt;  // the bus is ours; its clients should be too
    return program;
}

bool isSessionClientApp(const RunningProgram& program) {
    // This comes first because the bus knows only pids: a stale entry whose pid now belongs to the
    // new owner would otherwise pass the comparison below.
    if (!isRunning(program)) return false;
    // Without a bus there is no ownership to compare, so being alive is enough; the program's name
    // is not checked here.
    if (!hasSessionBus()) return true;
    const std::optional<pid_t> owner = ownerOfClientName();
    return owner && *owner == program.pid;
}

}  // namespace zt::workspace
