#pragma once
// Running programs, read from /proc: listing, lookup by executable, process
// of a thread, and the polite quit request.

#include "platform/core/Error.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <sys/types.h>

namespace zt::workspace {

struct RunningProgram {
    pid_t pid = 0;
    uid_t uid = 0;            // real user id
    QString executablePath;  // from /proc/<pid>/exe; empty when not readable
    QStringList arguments;   // the command line, argv[0] included
    quint64 startTime = 0;   // clock ticks after boot; tells a reused pid apart

    // Base name of the executable, else of argv[0].
    QString executableName() const;
};

// Every process with an executable or a command line (kernel threads and
// zombies are left out), in ascending pid order.
QList<RunningProgram> runningPrograms();

// The processes of the current (real) user only.
QList<RunningProgram> runningProgramsOfCurrentUser();

// The process with this pid, when it is running.
std::optional<RunningProgram> runningProgram(pid_t pid);

// The current user's processes whose executable has this base name, or this
// absolute path when name contains a "/".
QList<RunningProgram> findRunningPrograms(const QString& name);

// True while the same process (pid and start time) is running and not a zombie.
bool isRunning(const RunningProgram& program);

// Asks the process to quit (SIGTERM), or kills it (SIGKILL) when force is set.
// Refuses pids <= 0, which would signal a whole process group or every process.
bool terminate(pid_t pid, bool force = false, Error* error = nullptr);

// The same for a listed program, only while it is that very process (not a
// later one that reuses its pid); ESRCH when it has ended.
bool terminate(const RunningProgram& program, bool force = false, Error* error = nullptr);

// The process (thread group) a thread id belongs to, from /proc/<tid>/status;
// none for 0, negative or unknown ids.
std::optional<pid_t> threadToProcess(pid_t tid);

}  // namespace zt::workspace
