#include "foundation/ZTCrashReporter.h"

#include "platform/log/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <time.h>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr int kMaxReports = 10000;  // a folder with more entries is emptied first
constexpr int kMaxFrames = 128;

QString cachesDirectory() {
    QString base = QString::fromLocal8Bit(qgetenv("XDG_CACHE_HOME"));
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QString::fromLocal8Bit(qgetenv("HOME")) + QStringLiteral("/.cache");
    return base + QStringLiteral("/Zentrove");
}

// Seconds since 1970 with six decimals, into out (at least 32 bytes).
// Async-signal-safe: clock_gettime and hand-made digits.
void formatNow(char* out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char digits[24];
    int n = 0;
    unsigned long long sec = static_cast<unsigned long long>(ts.tv_sec);
    do {
        digits[n++] = char('0' + sec % 10);
        sec /= 10;
    } while (sec);
    int pos = 0;
    while (n) out[pos++] = digits[--n];
    out[pos++] = '.';
    long usec = ts.tv_nsec / 1000;
    for (int i = 5; i >= 0; --i) {
        out[pos + i] = char('0' + usec % 10);
        usec /= 10;
    }
    out[pos + 6] = '\0';
}

// Creates the folder chain and empties the folder when it holds more than
// kMaxReports entries. False when the folder cannot be made.
bool prepareFolder(const QString& folder) {
    if (!QDir().mkpath(folder)) return false;
    QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    if (entries.size() > kMaxReports) {
        for (const QFileInfo& e : entries) {
            if (e.isDir() && !e.isSymLink())
                QDir(e.filePath()).removeRecursively();
            else
                QFile::remove(e.filePath());
        }
    }
    return true;
}

void saveReport(const QString& folderName, const QString& report) {
    const QString folder = cachesDirectory() + QLatin1Char('/') + folderName;
    bool ok = prepareFolder(folder);
    if (ok) {
        char now[32];
        formatNow(now);
        QSaveFile file(folder + QStringLiteral("/error") + QString::fromLatin1(now) + QStringLiteral(".log"));
        ok = file.open(QIODevice::WriteOnly) && file.write(report.toUtf8()) >= 0 && file.commit();
    }
    zt::log::line(QStringLiteral("write %1 sucess:%2").arg(folderName).arg(ok ? 1 : 0));
}

QString demangle(const char* mangled) {
    int status = 0;
    char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromUtf8(status == 0 && readable ? readable : mangled);
    std::free(readable);
    return name;
}

QString currentStack() {
    void* frames[kMaxFrames];
    const int count = backtrace(frames, kMaxFrames);
    QStringList lines;
    if (char** symbols = backtrace_symbols(frames, count)) {
        for (int i = 0; i < count; ++i) lines << QString::fromLocal8Bit(symbols[i]);
        std::free(symbols);
    }
    return lines.join(QLatin1Char('\n'));
}

std::atomic<bool> gInTerminate{false};

[[noreturn]] void onTerminate() {
    // An exception thrown while reporting comes back here: just end.
    if (gInTerminate.exchange(true)) std::abort();
    QString name = QStringLiteral("std::terminate");
    QString reason;
    if (std::exception_ptr current = std::current_exception()) {
        if (const std::type_info* type = abi::__cxa_current_exception_type()) name = demangle(type->name());
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            reason = QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    const QString report = UncaughtExceptionHandler::reportText(reason, name, currentStack());
    zt::log::line(report);
    UncaughtExceptionHandler::saveCreash(report);
    std::abort();
}

// State of the signal path, filled in by InstallSignalHandler.
char gSignalFolder[PATH_MAX];
std::atomic<bool> gInSignal{false};

void appendText(char* buffer, size_t size, size_t& pos, const char* text) {
    while (*text && pos + 1 < size) buffer[pos++] = *text++;
    buffer[pos] = '\0';
}

void writeAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= size_t(n);
    }
}

// Async-signal-safe: only open, write, close, rename, backtrace (primed at
// install), sigaction and raise.
void onSignal(int sig) {
    const int savedErrno = errno;
    if (!gInSignal.exchange(true)) {
        char now[32];
        formatNow(now);
        char path[PATH_MAX + 64];
        size_t pos = 0;
        appendText(path, sizeof path, pos, gSignalFolder);
        appendText(path, sizeof path, pos, "/error");
        appendText(path, sizeof path, pos, now);
        appendText(path, sizeof path, pos, ".log");
        char temporary[PATH_MAX + 80];
        size_t tpos = 0;
        appendText(temporary, sizeof temporary, tpos, path);
        appendText(temporary, sizeof temporary, tpos, ".tmp");

        bool ok = false;
        const int fd = ::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            static const char kHeader[] = "Stack:\n";
            writeAll(fd, kHeader, sizeof kHeader - 1);
            void* frames[kMaxFrames];
            const int count = backtrace(frames, kMaxFrames);
            backtrace_symbols_fd(frames, count, fd);
            ok = ::fsync(fd) == 0;
            ok = (::close(fd) == 0) && ok;
            ok = ok && ::rename(temporary, path) == 0;
            if (!ok) ::unlink(temporary);
        }
        // The log goes through syslog, which is not safe here; stderr is.
        static const char kDone[] = "write SigCrash sucess:1\n";
        static const char kFailed[] = "write SigCrash sucess:0\n";
        if (ok)
            writeAll(STDERR_FILENO, kDone, sizeof kDone - 1);
        else
            writeAll(STDERR_FILENO, kFailed, sizeof kFailed - 1);
    }
    // End the process as the signal would have: default action, raised again
    // (delivered when this handler returns, since the signal is blocked now).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = savedErrno;
}

}  // namespace

QString UncaughtExceptionHandler::folderPath() { return cachesDirectory() + QStringLiteral("/OCCrash"); }

QString UncaughtExceptionHandler::reportText(const QString& reason, const QString& name, const QString& stack) {
    // One multi-argument arg(): a "%2" inside the reason is not expanded.
    return QStringLiteral("Exception reason：%1\nException name：%2\nException stack：%3").arg(reason, name, stack);
}

void UncaughtExceptionHandler::saveCreash(const QString& report) { saveReport(QStringLiteral("OCCrash"), report); }

QString SignalHandler::folderPath() { return cachesDirectory() + QStringLiteral("/SigCrash"); }

void SignalHandler::saveCreash(const QString& report) { saveReport(QStringLiteral("SigCrash"), report); }

void InstallUncaughtExceptionHandler() { std::set_terminate(&onTerminate); }

void InstallSignalHandler() {
    const QString folder = SignalHandler::folderPath();
    if (!prepareFolder(folder)) zt::log::line(QStringLiteral("crash reports: cannot create %1").arg(folder));
    const QByteArray encoded = QFile::encodeName(folder);
    const size_t length = std::min(size_t(encoded.size()), sizeof gSignalFolder - 1);
    std::memcpy(gSignalFolder, encoded.constData(), length);
    gSignalFolder[length] = '\0';

    // The first backtrace() loads the unwinder (it allocates); do it now, not
    // inside the handler.
    void* frames[2];
    backtrace(frames, 2);

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGILL, SIGSEGV, SIGFPE, SIGBUS})
        ::sigaction(sig, &action, nullptr);
    // A write to a closed pipe or socket (a log reader gone, an extension gone)
    // is an error for the writer to handle, not a crash that ends the process.
    ::signal(SIGPIPE, SIG_IGN);
}
