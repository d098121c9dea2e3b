#pragma once
// URL loading over libcurl.
//
//  - send(): one request, synchronous on the calling thread (any method, the
//    exact header list given, an optional body and Range).
//  - startDataTask() / startDownloadTask(): the same request on a worker
//    thread of its own, with progress, a completion handler on that thread,
//    wait() and a cancel() that wakes the transfer at once.
//
// Only http and https, also for redirects, which are followed; a request
// sent over https follows redirects to https only (kErrorUnsupportedURL).
// Peer and host verification are always on; a CA bundle may be set (e.g. for a loopback test
// server), never switched off. The default timeouts are idle timeouts: a
// connection that cannot be made, or a transfer that moves no byte, for 60 s
// fails. Errors are transport errors of NetError.h; no text of this layer
// holds the URL, so a token in a query never reaches an error or a log line.

#include "platform/core/Error.h"
#include "platform/net/NetError.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace zt::net {

using Duration = std::chrono::milliseconds;
using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// Bytes [offset, offset + length) of the resource; length < 0 = to the end.
struct ByteRange {
    qint64 offset = 0;
    qint64 length = -1;
};

struct Request {
    QByteArray method = "GET";
    QString url;
    // Sent as given and in order. libcurl's own defaults the caller did not
    // ask for are suppressed (no implicit Content-Type for a body, no
    // "Expect: 100-continue").
    HeaderList headers;
    // Sent when present; POST and PUT send an empty body when absent.
    std::optional<QByteArray> body;
    // Adds "Range: bytes=…".
    std::optional<ByteRange> range;
    Duration connectTimeout = std::chrono::seconds(60);
    Duration idleTimeout = std::chrono::seconds(60);  // rounded up to whole seconds
    Duration totalTimeout{0};                          // 0 = no limit on the whole request
    bool followRedirects = true;
};

struct Response {
    int status = 0;
    HeaderList headers;  // of the final answer, after any redirection
    QByteArray body;     // empty for a download task (the body is in the file)
    QString url;         // the URL that answered, after any redirection
    int redirectCount = 0;

    // The value of the last header of that name (case-insensitive), or null.
    QByteArray header(const QByteArray& name) const;
};

struct Result {
    Error error;  // null when an answer arrived (whatever its HTTP status)
    Response response;
    bool ok() const { return error.isNull(); }
};

struct Progress {
    qint64 received = 0;
    qint64 expectedToReceive = -1;  // -1 while unknown
    qint64 sent = 0;
    qint64 expectedToSend = -1;
};
using ProgressHandler = std::function<void(const Progress&)>;

Result send(const Request& request);

namespace detail {
struct CancelHook;
}

// Ends a synchronous send() in flight from another thread: the send returns
// kErrorCancelled with no response. A cancel that comes before the send
// starts makes it return at once. One per request.
class Canceller {
public:
    Canceller();
    ~Canceller();
    Canceller(const Canceller&) = delete;
    Canceller& operator=(const Canceller&) = delete;
    void cancel();  // any thread, also repeatedly
    bool isCancelled() const;

private:
    friend Result send(const Request&, const ProgressHandler&, Canceller*);
    std::unique_ptr<detail::CancelHook> hook_;
};

// send() with progress on the calling thread and a canceller (either may be null).
Result send(const Request& request, const ProgressHandler& progress, Canceller* canceller);

class Task {
public:
    using Completion = std::function<void(const Result&)>;
    ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // Ends the transfer as soon as possible; its result is kErrorCancelled
    // unless it had already finished. Safe from any thread, also repeatedly.
    void cancel();
    // Waits until the task has finished and its completion has run; false
    // when the timeout expired first. Do not call from the completion.
    bool wait(std::optional<Duration> timeout = std::nullopt);
    bool isFinished() const;
    // Valid once finished.
    Result result() const;

private:
    friend struct TaskAccess;
    Task();
    struct State;
    std::shared_ptr<State> state_;
};

// The body goes into the result's response.
std::shared_ptr<Task> startDataTask(Request request, ProgressHandler progress = {},
                                    Task::Completion completion = {});
// The body goes to destinationPath, which is replaced only when an answer
// arrived in full (whatever its status); on failure or cancel it is untouched.
std::shared_ptr<Task> startDownloadTask(Request request, QString destinationPath,
                                        ProgressHandler progress = {},
                                        Task::Completion completion = {});

// CA bundle used in place of the system's trust store (empty = system store).
void setCABundlePath(const QString& path);
QString caBundlePath();

// Decides whether a failed resolve or connect means "no network connection"
// (kErrorNotConnectedToInternet). The default looks for a non-loopback
// interface that is up and has an address; tests replace it. Empty = default.
void setNetworkAvailableProbe(std::function<bool()> probe);
// What that probe answers now: false when the machine has no network connection.
bool isNetworkAvailable();

}  // namespace zt::net
