/*
 * Starts external programs either attached, collecting their output, or detached. Both ways first
 * pass through checkProgram, which turns a bad path into a specific POSIX error before QProcess is
 * involved. An attached run then goes through start, end of input, a bounded or endless wait, a
 * kill if time ran out, and only then the reading of output and exit state. programOutput is a
 * thin layer over that run and keeps just the standard output.
 */
#include "platform/workspace/Process.h"

#include "platform/log/Log.h"

#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <unistd.h>

namespace zt::workspace {
namespace {

// Checks that program can be started; sets error when not.
bool checkProgram(const QString& program, Error* error) {
    if (program.isEmpty() || !QFileInfo(program).isAbsolute()) {
        log::line(QStringLiteral("workspace: refusing to run \"%1\": not an absolute path").arg(program));
        setError(error, Error::posix(EINVAL));
        return false;
    }
    const QByteArray native = QFile::encodeName(program);
    if (::access(native.constData(), F_OK) != 0) {
        setError(error, Error::posix(ENOENT));
        return false;
    }
    const QFileInfo info(program);
    // Directories usually carry execute permission too, so X_OK alone would let one through;
    // isFile rules them out.
    if (!info.isFile() || ::access(native.constData(), X_OK) != 0) {
        setError(error, Error::posix(EACCES));
        return false;
    }
    return true;
}

}  // namespace

ProcessResult runProgram(const QString& program, const QStringList& arguments,
                         std::optional<std::chrono::milliseconds> timeout, Error* error) {
    ProcessResult result;
    if (!checkProgram(program, error)) return result;

    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setInputChannelMode(QProcess::ManagedInputChannel);
    process.start(program, arguments, QIODevice::ReadWrite);
    if (!process.waitForStarted(-1)) {
        log::line(QStringLiteral("workspace: cannot start %1: %2").arg(program, process.errorString()));
        setError(error, Error::posix(EIO));
        return result;
    }
    result.started = true;
    process.closeWriteChannel();  // the program reads end of file, never our stdin

    // QProcess reads -1 as "wait forever", which is what no timeout means. A negative timeout is
    // raised to 0 so that it cannot turn into an endless wait: -1 ms becomes 0, a run that is
    // killed at once unless it has already ended.
    const int waitMs = timeout ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(timeout->count(), 0)) : -1;
    if (!process.waitForFinished(waitMs)) {
        // waitForFinished also returns false for a process that has already ended, so the state
        // decides whether this was really a timeout.
        if (process.state() != QProcess::NotRunning) {
            result.timedOut = true;
            process.kill();
            // This second wait lets the killed process be reaped and its remaining output arrive;
            // the exit status and buffers read below are final only after it.
            process.waitForFinished(-1);
        }
    }
    result.standardOutput = process.readAllStandardOutput();
    result.standardError = process.readAllStandardError();
    result.crashed = process.exitStatus() == QProcess::CrashExit;
    // After a crash or a kill exitCode keeps its initial -1, because no exit status exists then.
    if (!result.crashed) result.exitCode = process.exitCode();
    if (result.timedOut) {
        log::line(QStringLiteral("workspace: %1 did not end in time and was killed").arg(program));
        setError(error, Error::posix(ETIMEDOUT));
    }
    return result;
}

QString programOutput(const QString& program, const QStringList& arguments,
                      std::optional<std::chrono::milliseconds> timeout, Error* error) {
    const ProcessResult r = runProgram(program, arguments, timeout, error);
    return QString::fromUtf8(r.standardOutput);
}

bool startDetached(const QString& program, const QStringList& arguments, qint64* pid, Error* error) {
    if (!checkProgram(program, error)) return false;
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    // The detached program gets the null device as input, so it does not share our standard input.
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 started = 0;
    if (!process.startDetached(&started)) {
        log::line(QStringLiteral("workspace: cannot start %1 detached").arg(program));
        setError(error, Error::posix(EIO));
        return false;
    }
    // The pid is written on success only; after a failure the caller's variable is untouched.
    if (pid) *pid = started;
    return true;
}

}  // namespace zt::workspace
