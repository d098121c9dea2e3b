#pragma once
// Running external programs: always by absolute path with an argument list,
// never through a shell, so no argument is ever interpreted as shell text.

#include "platform/core/Error.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <optional>

namespace zt::workspace {

struct ProcessResult {
    bool started = false;
    bool timedOut = false;   // killed when the timeout passed
    bool crashed = false;    // ended by a signal (a timed-out run included)
    int exitCode = -1;       // exit status when it ended normally
    QByteArray standardOutput;
    QByteArray standardError;

    // Started, ended normally and exited with status 0.
    bool succeeded() const { return started && !timedOut && !crashed && exitCode == 0; }
};

// Runs program (an absolute path) with arguments, collects both output
// streams and waits for it to end. With a timeout, a program still running
// when it passes is killed and the result has timedOut set. error is set
// (POSIX domain) when the program cannot be started: EINVAL for a relative or
// empty path, ENOENT when it does not exist, EACCES when it is not an
// executable file; and ETIMEDOUT on a timeout. A program that ran and failed
// is not an error: read exitCode.
ProcessResult runProgram(const QString& program, const QStringList& arguments,
                         std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                         Error* error = nullptr);

// The standard output of a run as UTF-8 text, whatever its exit status;
// empty when the program could not be started.
QString programOutput(const QString& program, const QStringList& arguments,
                      std::optional<std::chrono::milliseconds> timeout = std::nullopt,
                      Error* error = nullptr);

// Starts program detached from this process (it outlives us and is not our
// child); *pid receives its process id. Same path checks as runProgram.
bool startDetached(const QString& program, const QStringList& arguments, qint64* pid = nullptr,
                   Error* error = nullptr);

}  // namespace zt::workspace
