#pragma once
// Crash-report writers: one for exceptions nothing caught, one for fatal
// signals. Each report is a file "error<seconds>.<microseconds>.log" in its
// folder below the caches directory ($XDG_CACHE_HOME/Zentrove, default
// ~/.cache/Zentrove): "OCCrash" for exceptions, "SigCrash" for signals. A
// folder that has grown past 10000 entries is emptied before the next report.
//
// Executables that want function names in the stacks link with -rdynamic.

#include <QString>

class UncaughtExceptionHandler {
public:
    // Writes report into "OCCrash" atomically and logs
    // "write OCCrash sucess:1" (or 0 when it could not be written).
    static void saveCreash(const QString& report);
    static QString folderPath();
    // "Exception reason：…\nException name：…\nException stack：…".
    static QString reportText(const QString& reason, const QString& name, const QString& stack);
};

class SignalHandler {
public:
    // Writes report into "SigCrash" atomically and logs "write SigCrash sucess:%d".
    // Not for use inside a signal handler; the installed handler has its own
    // signal-safe writer.
    static void saveCreash(const QString& report);
    static QString folderPath();
};

// Makes a std::terminate handler that reports the uncaught exception (its
// demangled type as the name, what() as the reason, the stack at terminate
// time), logs and saves the report, then aborts.
void InstallUncaughtExceptionHandler();

// Registers a handler for SIGHUP, SIGINT, SIGQUIT, SIGABRT, SIGILL, SIGSEGV,
// SIGFPE and SIGBUS that writes "Stack:\n" and the symbolised frames
// (at most 128) to "SigCrash", then restores the default action and raises the
// signal again, so the process ends as it would have. The folder is made and
// pruned here; the handler itself only uses async-signal-safe calls.
void InstallSignalHandler();
