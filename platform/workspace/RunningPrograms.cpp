/*
 * Reads process information from /proc and sends quit signals. readProgram builds one
 * RunningProgram from the stat, status, exe and cmdline entries, and the listing and lookup
 * functions are filters over it. Every read can fail because processes end at any moment, so
 * failures become empty results instead of errors. Pid and start time together identify a process:
 * isRunning compares both, and the terminate overload for a listed program relies on that to avoid
 * signalling a later process that got the same pid.
 */
#include "platform/workspace/RunningPrograms.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <sys/syscall.h>
#include <unistd.h>

namespace zt::workspace {
namespace {

QByteArray procPath(pid_t pid, const char* entry) {
    return QByteArray("/proc/") + QByteArray::number(pid) + '/' + entry;
}

// Whole content of a /proc file (their size reads as 0, so read to the end).
std::optional<QByteArray> readProcFile(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
    return f.readAll();
}

// Value of a "Key:\tvalue" line of /proc/<pid>/status.
std::optional<QByteArray> statusField(const QByteArray& status, const QByteArray& key) {
    for (const QByteArray& line : status.split('\n')) {
        // The colon right after the key makes the match exact, so a key that is merely the
        // beginning of a longer field name does not match.
        if (line.startsWith(key) && line.size() > key.size() && line.at(key.size()) == ':')
            return line.mid(key.size() + 1).trimmed();
    }
    return std::nullopt;
}

struct StatFields {
    char state = '?';
    quint64 startTime = 0;
};

// State (field 3) and start time (field 22) of /proc/<pid>/stat. The command
// name in field 2 may hold spaces and parentheses, so parse after the last ")".
std::optional<StatFields> readStat(pid_t pid) {
    const auto stat = readProcFile(procPath(pid, "stat"));
    if (!stat) return std::nullopt;
    // With "42 (a) b) S 1 ..." the first ")" would split the name in the middle; the last one
    // leaves " S 1 ...".
    const qsizetype close = stat->lastIndexOf(')');
    if (close < 0) return std::nullopt;
    // The remainder starts with a space; simplified removes it, without which fields[0] would be
    // empty and all indexes would shift by one.
    const QList<QByteArray> fields = stat->mid(close + 1).simplified().split(' ');
    // fields[0] is field 3 (state), so field 22 is fields[19].
    if (fields.size() < 20 || fields[0].isEmpty()) return std::nullopt;
    bool ok = false;
    StatFields out;
    out.state = fields[0].at(0);
    out.startTime = fields[19].toULongLong(&ok);
    if (!ok) return std::nullopt;
    return out;
}

QString readExecutable(pid_t pid) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(procPath(pid, "exe").constData(), buf, sizeof buf);
    // readlink adds no terminating zero and silently cuts a long target, so a completely filled
    // buffer may be truncated and is treated as unreadable.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return {};
    QByteArray target(buf, n);
    // A replaced or removed binary reads as "<path> (deleted)".
    static const QByteArray kDeleted = " (deleted)";
    if (target.endsWith(kDeleted)) target.chop(kDeleted.size());
    return QFile::decodeName(target);
}

QStringList readCommandLine(pid_t pid) {
    QStringList args;
    const auto cmdline = readProcFile(procPath(pid, "cmdline"));
    if (!cmdline || cmdline->isEmpty()) return args;
    QByteArray data = *cmdline;
    // Arguments are each ended by a zero byte. Dropping just the last one avoids a false empty
    // argument at the end while keeping a real one: "ls\0\0" becomes "ls\0" and splits into "ls"
    // and "".
    if (data.endsWith('\0')) data.chop(1);
    for (const QByteArray& a : data.split('\0')) args.append(QString::fromLocal8Bit(a));
    return args;
}

std::optional<RunningProgram> readProgram(pid_t pid) {
    const auto stat = readStat(pid);
    // Z is a zombie and X a dead process: their /proc entries may still exist, but nothing runs
    // behind them.
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    const auto status = readProcFile(procPath(pid, "status"));
    if (!status) return std::nullopt;
    const auto uidLine = statusField(*status, "Uid");
    if (!uidLine) return std::nullopt;
    bool ok = false;
    // The Uid line holds the real, effective, saved and file system ids in that order. From "1000
    // 0 0 1000" the first, 1000, is taken, so a set-user-id program counts for the user who
    // started it. A missing value gives an empty array, which fails the conversion.
    const uid_t uid = static_cast<uid_t>(uidLine->simplified().split(' ').value(0).toUInt(&ok));
    if (!ok) return std::nullopt;

    RunningProgram p;
    p.pid = pid;
    p.uid = uid;
    p.startTime = stat->startTime;
    p.executablePath = readExecutable(pid);
    p.arguments = readCommandLine(pid);
    // The exe link of another user's process is often unreadable, so an empty path alone is no
    // reason to drop it; its command line still identifies it.
    if (p.executablePath.isEmpty() && p.arguments.isEmpty()) return std::nullopt;  // kernel thread
    return p;
}

}  // namespace

QString RunningProgram::executableName() const {
    // value(0) yields an empty string for an empty list, so a default-constructed program has an
    // empty name and does not crash here.
    const QString path = executablePath.isEmpty() ? arguments.value(0) : executablePath;
    return QFileInfo(path).fileName();
}

QList<RunningProgram> runningPrograms() {
    QList<pid_t> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& e : entries) {
        bool ok = false;
        // /proc also holds directories such as "self" and "sys"; only names that convert to a
        // positive number are processes.
        const int pid = e.toInt(&ok);
        if (ok && pid > 0) pids.append(pid);
    }
    // Directory entries are sorted as text, which would put 10 before 9; this gives the numeric
    // order that callers such as findClientApp use to break ties.
    std::sort(pids.begin(), pids.end());
    QList<RunningProgram> out;
    for (pid_t pid : pids) {
        // A process may end between the listing and the reads; it is skipped.
        if (auto p = readProgram(pid)) out.append(std::move(*p));
    }
    return out;
}

QList<RunningProgram> runningProgramsOfCurrentUser() {
    const uid_t me = ::getuid();
    QList<RunningProgram> out;
    for (RunningProgram& p : runningPrograms()) {
        if (p.uid == me) out.append(std::move(p));
    }
    return out;
}

std::optional<RunningProgram> runningProgram(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    return readProgram(pid);
}

QList<RunningProgram> findRunningPrograms(const QString& name) {
    QList<RunningProgram> out;
    if (name.isEmpty()) return out;
    const bool byPath = name.contains(QLatin1Char('/'));
    for (RunningProgram& p : runningProgramsOfCurrentUser()) {
        // A path is compared with the resolved exe link only, so a symbolic link's own path does
        // not match, nor does a process whose link is unreadable. A bare name can still match
        // through argv[0].
        const bool match = byPath ? p.executablePath == name : p.executableName() == name;
        if (match) out.append(std::move(p));
    }
    return out;
}

bool isRunning(const RunningProgram& program) {
    if (program.pid <= 0) return false;
    const auto stat = readStat(program.pid);
    // Start time settles a reused pid: if the listed program started at tick 5000 and the pid now
    // shows 9000, the listed one has ended.
    return stat && stat->state != 'Z' && stat->state != 'X' && stat->startTime == program.startTime;
}

bool terminate(pid_t pid, bool force, Error* error) {
    if (pid <= 0) {
        setError(error, Error::posix(EINVAL));
        return false;
    }
    if (::kill(pid, force ? SIGKILL : SIGTERM) != 0) {
        // errno passes through unchanged, for instance ESRCH for no such process or EPERM for one
        // we may not signal. Success means the signal was sent, not that the process has ended.
        setError(error, Error::posix(errno));
        return false;
    }
    return true;
}

bool terminate(const RunningProgram& program, bool force, Error* error) {
    if (program.pid <= 0) {
        setError(error, Error::posix(EINVAL));
        return false;
    }
    // A pidfd pins the process: once it is open and the start time matches,
    // the signal cannot reach a newer process with the same pid.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, program.pid, 0));
    if (fd < 0) {
        // ENOSYS means the kernel has no pidfd_open, and only then is the plain kill used after an
        // identity check. Other errors, such as ESRCH for a process that is gone, are reported as
        // they are.
        if (errno != ENOSYS) {
            setError(error, Error::posix(errno));
            return false;
        }
        if (!isRunning(program)) {
            setError(error, Error::posix(ESRCH));
            return false;
        }
        return terminate(program.pid, force, error);
    }
    bool ok = false;
    // The check has to come after the pidfd was opened; done before, the pid could change hands
    // between the two and the descriptor would refer to the newcomer.
    if (!isRunning(program)) {
        setError(error, Error::posix(ESRCH));
    } else if (::syscall(SYS_pidfd_send_signal, fd, force ? SIGKILL : SIGTERM, nullptr, 0) != 0) {
        setError(error, Error::posix(errno));
    } else {
        ok = true;
    }
    ::close(fd);
    return ok;
}

std::optional<pid_t> threadToProcess(pid_t tid) {
    if (tid <= 0) return std::nullopt;
    // /proc/<tid> can be opened for any thread, although listing /proc shows only processes. Tgid
    // is the owning process: thread 4210 of process 4200 gives 4200, and a main thread gives its
    // own id.
    const auto status = readProcFile(procPath(tid, "status"));
    if (!status) return std::nullopt;
    const auto tgid = statusField(*status, "Tgid");
    if (!tgid) return std::nullopt;
    bool ok = false;
    const int pid = tgid->toInt(&ok);
    if (!ok || pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace zt::workspace
