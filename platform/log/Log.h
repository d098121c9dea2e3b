#pragma once
// Free-form log lines to the system log (syslog), optionally echoed to stderr.
// There are no levels and no log file. Tests install a capture sink.

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>

namespace zt::log {

// Writes one line. Safe from any thread.
void line(const QString& text);

// Writes "file:line text", for warnings that carry their source position.
void lineAt(const char* file, int lineNo, const QString& text);

// Also echo every line to stderr (off by default; on when ZT_LOG_STDERR=1).
void setEchoToStderr(bool on);

// Replaces the value of every secret-bearing field in text ("tokenid=…",
// "token": "…", "password"/"pwd"/"ticket" fields, "Authorization:" headers)
// with "***". Use it on anything that may hold a URL, a body or a header.
QString redactSecrets(const QString& text);

// Receives every line while installed; the lines still go to syslog.
class CaptureSink {
public:
    CaptureSink();
    ~CaptureSink();
    CaptureSink(const CaptureSink&) = delete;
    CaptureSink& operator=(const CaptureSink&) = delete;

    QStringList lines() const;
    bool contains(const QString& fragment) const;
    void clear();

private:
    friend void line(const QString&);
    void append(const QString& text);
    mutable std::mutex mutex_;
    QStringList lines_;
};

}  // namespace zt::log

// Log with the source position: ZT_LOG_HERE(QStringLiteral("...")).
#define ZT_LOG_HERE(text) ::zt::log::lineAt(__FILE__, __LINE__, (text))
