#pragma once
// The drive service's one way out. Every trigger (the stop notification, the
// unmount, the client app gone, a session-ending server error, SIGTERM,
// SIGINT or SIGHUP) calls quit(); the first call wins and later ones are ignored, so the
// two halves of the quit sequence run exactly once, also when the first half
// itself causes another trigger (its detach reports the unmount).
//
// quit() may be called from any thread and never waits: the halves always run
// later on the main thread, from its event loop, after which the loop is told
// to exit. A quit asked for before the loop runs takes effect once it does.
//
// Signals: installSignalHandlers() routes SIGTERM, SIGINT and SIGHUP through a
// self-pipe into the main loop (the handler only writes one byte), so a
// signal quits like any other trigger.

#include <QObject>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QSocketNotifier;

class QuitController : public QObject {
    Q_OBJECT
public:
    struct Halves {
        std::function<void()> shouldTerminate;  // detach, extension off, saves
        std::function<void()> willTerminate;    // the clear-cache step
    };
    // exitLoop ends the main loop with a code; null = QCoreApplication::exit.
    explicit QuitController(Halves halves, std::function<void(int)> exitLoop = {}, QObject* parent = nullptr);
    ~QuitController() override;
    QuitController(const QuitController&) = delete;
    QuitController& operator=(const QuitController&) = delete;

    // Asks for the quit; reason goes to the log. True for the call that
    // started the quit, false when one was asked for already.
    bool quit(const QString& reason);

    // A quit was asked for (the halves may not have run yet).
    bool isQuitting() const { return requested_.load(); }
    // Both halves have run.
    bool hasQuit() const { return finished_.load(); }
    QString reason() const;

    // Installs the SIGTERM/SIGINT/SIGHUP handlers that feed this controller. One
    // controller per process may hold them; false when another holds them or
    // the pipe could not be made.
    bool installSignalHandlers();
    void removeSignalHandlers();

private:
    void runHalves();
    void signalArrived();

    Halves halves_;
    std::function<void(int)> exitLoop_;
    std::atomic<bool> requested_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;  // guards reason_
    QString reason_;            // set once, by the call that wins
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};
