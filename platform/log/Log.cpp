/*
 * Sends each line to syslog, then to stderr if g_echo is set, then to the capture sinks registered
 * in g_sinks. Sinks enter that list in their constructor and leave it in their destructor, under
 * the mutex that line() holds while it appends, so a sink is not destroyed during an append. Lines
 * are written as given; redactSecrets() is a separate step for the caller, made before logging.
 */
#include "platform/log/Log.h"

#include <QRegularExpression>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <vector>

namespace zt::log {
namespace {

// Read once during static initialisation; just the value "1" turns the echo on.
std::atomic<bool> g_echo{[] {
    const char* v = std::getenv("ZT_LOG_STDERR");
    return v && std::strcmp(v, "1") == 0;
}()};

std::mutex g_sinksMutex;
std::vector<CaptureSink*> g_sinks;  // guarded by g_sinksMutex

void openSyslogOnce() {
    static std::once_flag once;
    std::call_once(once, [] { openlog(nullptr, LOG_PID, LOG_USER); });
}

}  // namespace

void line(const QString& text) {
    openSyslogOnce();
    const QByteArray utf8 = text.toUtf8();
    // Passed as an argument, so a percent sign in the text is not taken as a format.
    syslog(LOG_NOTICE, "%s", utf8.constData());
    if (g_echo.load(std::memory_order_relaxed)) {
        std::fprintf(stderr, "%s\n", utf8.constData());
    }
    std::lock_guard lock(g_sinksMutex);
    for (CaptureSink* sink : g_sinks) sink->append(text);
}

void lineAt(const char* file, int lineNo, const QString& text) {
    const char* base = std::strrchr(file, '/');
    // "a/b/C.cpp", 12 and "x" give "C.cpp:12 x". The text goes in last, so a "%1" inside it stays
    // as it is.
    line(QStringLiteral("%1:%2 %3").arg(QString::fromUtf8(base ? base + 1 : file)).arg(lineNo).arg(text));
}

void setEchoToStderr(bool on) { g_echo.store(on); }

QString redactSecrets(const QString& text) {
    static const QRegularExpression patterns[] = {
        // The token is the last query parameter and may itself hold "&", "="
        // or "%": everything after "tokenid=" up to the end of the URL goes.
        QRegularExpression(QStringLiteral("(tokenid=)[^\\s\"]*"), QRegularExpression::CaseInsensitiveOption),
        // other query parameters: token=..., ticket=..., password=...
        QRegularExpression(QStringLiteral("((?:token|ticket|password|pwd|newpwd|oldpwd)=)[^&\\s\"]*"),
                           QRegularExpression::CaseInsensitiveOption),
        // JSON fields: "tokenid": "...", escaped quotes inside the value included
        QRegularExpression(
            QStringLiteral("(\"(?:tokenid|token|ticket|password|pwd|newpwd|oldpwd|vcode|OTP)\"\\s*:\\s*\")"
                           "(?:[^\"\\\\]|\\\\.)*"),
            QRegularExpression::CaseInsensitiveOption),
        // header lines
        QRegularExpression(QStringLiteral("((?:Authorization|Cookie|Set-Cookie)\\s*:\\s*)[^\\r\\n]*"),
                           QRegularExpression::CaseInsensitiveOption),
    };
    QString out = text;
    // Group 1 keeps the name and the mark before the value: "token=x&pwd=y" becomes
    // "token=***&pwd=***", and "tokenid=a&b=c d" becomes "tokenid=*** d".
    for (const auto& re : patterns) out.replace(re, QStringLiteral("\\1***"));
    return out;
}

CaptureSink::CaptureSink() {
    std::lock_guard lock(g_sinksMutex);
    g_sinks.push_back(this);
}

CaptureSink::~CaptureSink() {
    std::lock_guard lock(g_sinksMutex);
    std::erase(g_sinks, this);
}

void CaptureSink::append(const QString& text) {
    // Called with g_sinksMutex held, so the order is that mutex first, then this one.
    std::lock_guard lock(mutex_);
    lines_.append(text);
}

QStringList CaptureSink::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

bool CaptureSink::contains(const QString& fragment) const {
    std::lock_guard lock(mutex_);
    // Each line is searched alone; a fragment that spans two lines is not found.
    for (const QString& l : lines_)
        if (l.contains(fragment)) return true;
    return false;
}

void CaptureSink::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace zt::log
