/*
 * Carries out a quit once: the first request wins, both halves run later from the event loop of
 * the controller's thread, and then that loop is ended. Stop signals take the same way through a
 * pipe: the handler writes the signal number, the notifier wakes the loop, and signalArrived calls
 * quit. The handlers belong to the whole process, so one controller at a time can hold them.
 */
#include "drive/volume/QuitController.h"

#include "platform/log/Log.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Write end of the self-pipe of the controller holding the handlers; -1 when none.
std::atomic<int> gSignalPipe{-1};

// A signal can interrupt any code, so the handler only loads an atomic and writes one byte. errno
// is restored because the interrupted code may be about to read it.
void onStopSignal(int signo) {
    const int saved = errno;
    const int fd = gSignalPipe.load();
    if (fd >= 0) {
        const char byte = char(signo);
        [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);  // a full pipe already holds a wake-up
    }
    errno = saved;
}

// SIGHUP: the terminal that started the service went away; quit as asked.
const int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

QuitController::QuitController(Halves halves, std::function<void(int)> exitLoop, QObject* parent)
    : QObject(parent), halves_(std::move(halves)), exitLoop_(std::move(exitLoop)) {
    if (!exitLoop_) exitLoop_ = [](int code) { QCoreApplication::exit(code); };
}

QuitController::~QuitController() { removeSignalHandlers(); }

bool QuitController::quit(const QString& reason) {
    bool expected = false;
    // The atomic exchange lets exactly one caller through, even when several threads ask together;
    // the others get false and their reason is only logged.
    if (!requested_.compare_exchange_strong(expected, true)) {
        zt::log::line(QStringLiteral("quit: already quitting; ignored: %1").arg(reason));
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        reason_ = reason;
    }
    zt::log::line(QStringLiteral("quit: %1").arg(reason));
    // Always later, from the main loop: the caller may be the file-system
    // thread, a timer, or the first half itself.
    QMetaObject::invokeMethod(this, [this] { runHalves(); }, Qt::QueuedConnection);
    return true;
}

QString QuitController::reason() const {
    std::lock_guard lock(mutex_);
    return reason_;
}

void QuitController::runHalves() {
    if (halves_.shouldTerminate) halves_.shouldTerminate();
    if (halves_.willTerminate) halves_.willTerminate();
    // Set after both halves but before the loop is told to end.
    finished_ = true;
    exitLoop_(0);
}

bool QuitController::installSignalHandlers() {
    if (pipe_[0] >= 0) return true;
    // Another controller holds the handlers; taking them over would cut off its pipe.
    if (gSignalPipe.load() >= 0) return false;
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        zt::log::line(QStringLiteral("quit: no signal pipe (errno %1)").arg(errno));
        pipe_[0] = pipe_[1] = -1;
        return false;
    }
    // The pipe and its notifier must be ready before sigaction below, or an early signal would
    // find no pipe and be lost.
    gSignalPipe = pipe_[1];
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { signalArrived(); });

    struct sigaction sa = {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kStopSignals) sigaction(s, &sa, nullptr);
    return true;
}

void QuitController::removeSignalHandlers() {
    if (pipe_[0] < 0) return;
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // Default handling returns first, so new signals no longer reach the pipe. The notifier goes
    // before the descriptor it watches is closed.
    for (int s : kStopSignals) sigaction(s, &sa, nullptr);
    gSignalPipe = -1;
    notifier_.reset();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
    pipe_[0] = pipe_[1] = -1;
}

void QuitController::signalArrived() {
    char bytes[16];
    const ssize_t n = ::read(pipe_[0], bytes, sizeof bytes);
    if (n <= 0) return;
    // Only the last byte read counts: SIGINT followed by SIGTERM is reported as SIGTERM.
    const int signo = bytes[n - 1];
    quit(QString::fromLatin1(signo == SIGINT ? "SIGINT" : signo == SIGHUP ? "SIGHUP" : "SIGTERM"));
}
