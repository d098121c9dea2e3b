#pragma once
// The client app of this desktop session, the one the drive service serves.
//
// The running-applications list of the other platform is per login session;
// here that is the session bus. The client app (and the development launcher
// that stands in for it) claims the well-known name kClientAppBusName on it;
// the client of this session is the process that owns that name. The process
// rule (the newest program of the user named "Zentrove", findClientApp())
// applies only when there is no session bus: an unrelated "Zentrove" of the
// same user elsewhere never counts while there is one.

#include "platform/core/Error.h"
#include "platform/workspace/RunningPrograms.h"

#include <QString>
#include <optional>

namespace zt::workspace {

inline const QString kClientAppBusName = QStringLiteral("com.zentrove.client");

// Claims kClientAppBusName for this process (without replacing an owner).
// False, with the reason, when there is no session bus or another process
// owns it.
bool claimClientAppName(Error* error = nullptr);
void releaseClientAppName();

// True when this process can reach a session bus.
bool hasSessionBus();

// The client app of this session: the owner of kClientAppBusName; without
// a session bus, findClientApp(). None when nobody owns the name.
std::optional<RunningProgram> findSessionClientApp();

// True while program is the session's client app: the same process (pid and
// start time) runs and, with a session bus, still owns the name (an owner
// that let the name go is gone as a client).
bool isSessionClientApp(const RunningProgram& program);

}  // namespace zt::workspace
