/*
 * Runs HTTP requests through libcurl, either on the calling thread with send() or on a detached
 * thread with a Task. Both end in perform(), which takes the thread's reusable handles, lets
 * configure() translate the request into options and drives the transfer until it finishes, fails
 * or is cancelled. During that loop libcurl calls onWrite, onHeader and onProgress, which fill the
 * Response or the download file through a Transfer. Cancelling works from another thread through a
 * CancelHook. The CA bundle and the network probe are global and read under g_configMutex.
 */
#include "platform/net/Http.h"

#include <QSaveFile>
#include <atomic>
#include <condition_variable>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <thread>

namespace zt::net {
namespace detail {

// Lets another thread abort a transfer that is waiting in curl_multi_poll.
struct CancelHook {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;        // guards multi
    CURLM* multi = nullptr;  // set while the transfer runs

    // The flag goes first: if perform() has not yet set multi, it finds the flag at its first loop
    // test. The mutex keeps multi valid during the wakeup, since perform() clears it under the
    // same lock before the handle is used again or destroyed.
    void cancel() {
        cancelled.store(true);
        std::lock_guard lock(mutex);
        if (multi) curl_multi_wakeup(multi);
    }
};

}  // namespace detail

namespace {

constexpr long kMaxRedirects = 16;        // then the request fails with kErrorTooManyRedirects
constexpr int kPollIntervalMs = 1000;     // a cancel wakes the poll sooner
constexpr const char* kProtocols = "http,https";
// Redirects of a request sent over https: a token in the URL, or a body
// replayed by 307/308, must not leave in clear text.
constexpr const char* kSecureProtocols = "https";

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex g_configMutex;  // guards the two settings below
QString g_caBundle;
std::function<bool()> g_networkProbe;

// True if an interface other than loopback is up, running and has an IPv4 or IPv6 address. That
// says nothing about whether a given server can be reached.
bool defaultNetworkAvailable() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return true;  // cannot tell: do not claim "offline"
    bool found = false;
    for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_flags & IFF_LOOPBACK)) continue;
        if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_RUNNING)) continue;
        const int family = a->ifa_addr->sa_family;
        found = family == AF_INET || family == AF_INET6;
    }
    freeifaddrs(list);
    return found;
}

bool networkAvailable() {
    std::function<bool()> probe;
    {
        std::lock_guard lock(g_configMutex);
        // Copied so that it runs without the lock and may itself use the setters here.
        probe = g_networkProbe;
    }
    return probe ? probe() : defaultNetworkAvailable();
}

using detail::CancelHook;

// One easy handle and its multi handle per thread, reused so that the
// connection (and TLS session) stays open between calls of that thread.
struct Handles {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Set while perform() uses the handles, so that a send() from a progress callback on this
    // thread does not reset them mid-transfer.
    bool busy = false;

    bool open() {
        if (!easy) easy = curl_easy_init();
        if (!multi) multi = curl_multi_init();
        return easy && multi;
    }
    ~Handles() {
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};
// Destroyed with the thread; a Task has a new thread each time, so the reuse helps repeated send()
// calls on one thread.
thread_local Handles t_handles;

// Lives on perform()'s stack and is the user pointer of the three callbacks, so it has to outlast
// the transfer.
struct Transfer {
    Response* response = nullptr;
    QSaveFile* file = nullptr;  // download target, else the body is collected
    bool writeFailed = false;
    const ProgressHandler* progress = nullptr;
    Progress last;
    CancelHook* hook = nullptr;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->file) {
        if (t->file->write(data, qint64(n)) != qint64(n)) {
            t->writeFailed = true;
            // A count other than n makes libcurl stop with CURLE_WRITE_ERROR.
            return 0;
        }
    } else {
        t->response->body.append(data, qsizetype(n));
    }
    return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    QByteArray line(data, qsizetype(n));
    if (line.startsWith("HTTP/")) {
        t->response->headers.clear();  // a new answer: redirect or interim
        return n;
    }
    const qsizetype colon = line.indexOf(':');
    // "Content-Type: text/plain\r\n" is stored as the pair Content-Type and text/plain; a repeated
    // name is appended again. The blank line that ends the headers has no colon and is skipped.
    if (colon > 0) t->response->headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return n;
}

int onProgress(void* user, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal, curl_off_t ulNow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->hook && t->hook->cancelled.load()) return 1;
    if (t->progress && *t->progress) {
        // libcurl gives 0 for an unknown total, passed on as -1. The handler runs only when a
        // number changed, as libcurl also calls this while nothing moves.
        Progress p{qint64(dlNow), dlTotal > 0 ? qint64(dlTotal) : -1, qint64(ulNow), ulTotal > 0 ? qint64(ulTotal) : -1};
        if (p.received != t->last.received || p.sent != t->last.sent ||
            p.expectedToReceive != t->last.expectedToReceive || p.expectedToSend != t->last.expectedToSend) {
            t->last = p;
            (*t->progress)(p);
        }
    }
    return 0;
}

// These strings reach libcurl as C strings: a line break would start another header line, a NUL
// would cut the rest off.
bool hasLineBreak(const QByteArray& s) { return s.contains('\r') || s.contains('\n') || s.contains('\0'); }

bool hasHeader(const HeaderList& headers, const char* name) {
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

Error malformedRequest() {
    Error e = Error::withTexts(kNetErrorDomain, kErrorBadURL, QStringLiteral("The request is malformed."));
    e.userInfo().insert(kCurlCodeKey, int(CURLE_URL_MALFORMAT));
    return e;
}

// Rounds up: 1500 gives 2 and 400 gives 1. Rounded down, 400 would give 0, which turns the idle
// check off.
long ceilSeconds(Duration d) { return long((d.count() + 999) / 1000); }

// Sets every option of the request on a freshly reset handle. Returns the
// header list to free after the transfer, or false in ok on a bad request.
curl_slist* configure(CURL* easy, const Request& r, const QByteArray& url, Transfer* t, bool* ok) {
    *ok = false;
    curl_easy_setopt(easy, CURLOPT_URL, url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, kProtocols);
    const bool secure = url.left(6).toLower() == "https:";
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? kSecureProtocols : kProtocols);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // calls come from many threads
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(r.connectTimeout.count()));
    if (r.idleTimeout.count() > 0) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, ceilSeconds(r.idleTimeout));
    }
    if (r.totalTimeout.count() > 0) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(r.totalTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        std::lock_guard lock(g_configMutex);
        if (!g_caBundle.isEmpty()) curl_easy_setopt(easy, CURLOPT_CAINFO, g_caBundle.toLocal8Bit().constData());
    }
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, t);
    // Needed even without a progress handler: onProgress runs only with this at 0, and it also
    // checks for a cancel.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, t);

    const QByteArray method = r.method.toUpper();
    // The method is written into the request line as it is, where a space or line break would
    // alter the request.
    if (method.isEmpty() || hasLineBreak(method) || method.contains(' ')) return nullptr;
    const bool sendsBody = r.body.has_value() || method == "POST" || method == "PUT";
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !r.body) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method != "POST") {
        // Other methods keep their verb, also across redirects.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
    }
    // CURLOPT_POSTFIELDS implies POST; for a PUT, or a GET with a body, the verb set above
    // replaces that name.
    if (sendsBody) {
        // Sent from the request's own bytes, which outlive the transfer (the
        // request is held until it returns): a large part is not copied.
        static const char kEmpty[] = "";
        // Not null even without a body: with no pointer libcurl would read the body through its
        // read callback.
        const char* bytes = r.body ? r.body->constData() : kEmpty;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body ? r.body->size() : 0));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bytes);
    }

    curl_slist* list = nullptr;
    auto add = [&list](const QByteArray& line) {
        // On failure curl_slist_append returns null and leaves the old list, which the caller can
        // still free.
        curl_slist* next = curl_slist_append(list, line.constData());
        if (next) list = next;
        return next != nullptr;
    };
    for (const auto& h : r.headers) {
        if (h.first.isEmpty() || hasLineBreak(h.first) || h.first.contains(':') || hasLineBreak(h.second)) {
            curl_slist_free_all(list);
            return nullptr;
        }
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!add(h.second.isEmpty() ? h.first + ';' : h.first + ": " + h.second)) {
            curl_slist_free_all(list);
            return nullptr;
        }
    }
    if (r.range) {
        QByteArray value = "Range: bytes=" + QByteArray::number(r.range->offset) + '-';
        // The end is inclusive: offset 100 and length 50 give "bytes=100-149". A length of 0
        // leaves the end open, "bytes=100-".
        if (r.range->length > 0) value += QByteArray::number(r.range->offset + r.range->length - 1);
        add(value);
    }
    // A name with nothing after the colon removes a header libcurl would add: its form
    // Content-Type for a body, and Expect, which can make it wait for a 100 answer before sending.
    if (sendsBody && !hasHeader(r.headers, "Content-Type")) add("Content-Type:");
    if (!hasHeader(r.headers, "Expect")) add("Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    *ok = true;
    return list;
}

// Runs one transfer and blocks until it ends. With file the body goes there, otherwise into the
// response. An answer such as 404 does not set result.error; a malformed request, missing handles
// or a failed transfer does.
Result perform(const Request& r, QSaveFile* file, const ProgressHandler* progress, CancelHook* hook) {
    globalInit();
    Result result;
    Transfer t;
    t.response = &result.response;
    t.file = file;
    t.progress = progress;
    t.hook = hook;

    Handles temporary;  // used when this thread's handles are already busy (a nested call)
    Handles& h = t_handles.busy ? temporary : t_handles;
    if (!h.open()) {
        result.error = errorFromCurlCode(CURLE_OUT_OF_MEMORY);
        return result;
    }
    h.busy = true;
    // Clears the options of the last request but keeps open connections.
    curl_easy_reset(h.easy);

    const QByteArray url = r.url.toUtf8();
    bool ok = false;
    curl_slist* headers = configure(h.easy, r, url, &t, &ok);
    if (!ok) {
        h.busy = false;
        result.error = malformedRequest();
        return result;
    }

    CURLcode code = CURLE_OK;
    curl_multi_add_handle(h.multi, h.easy);
    if (hook) {
        std::lock_guard lock(hook->mutex);
        hook->multi = h.multi;
    }
    int running = 1;
    bool finished = false;
    // Each round moves the transfer on, then sleeps for at most 1000 ms, less when a socket is
    // ready or a cancel wakes it.
    while (!(hook && hook->cancelled.load())) {
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        if (running == 0) {
            finished = true;
            break;
        }
        if (curl_multi_poll(h.multi, nullptr, 0, kPollIntervalMs, nullptr) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    if (finished) {
        // libcurl reports the outcome as a message. A cancel that comes after the end does not
        // change it, as finished is tested first.
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued))
            if (msg->msg == CURLMSG_DONE) code = msg->data.result;
    } else if (hook && hook->cancelled.load()) {
        code = CURLE_ABORTED_BY_CALLBACK;
    }
    if (hook) {
        std::lock_guard lock(hook->mutex);
        hook->multi = nullptr;
    }

    long status = 0;
    char* effective = nullptr;
    long redirects = 0;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(h.easy, CURLINFO_EFFECTIVE_URL, &effective);
    curl_easy_getinfo(h.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    curl_multi_remove_handle(h.multi, h.easy);
    // The easy handle may outlive this call, and libcurl does not copy the list, so the pointer is
    // taken out before the list is freed.
    curl_easy_setopt(h.easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    h.busy = false;

    // An abort counts as a cancel only if the hook says so. Otherwise it becomes a write error
    // and, with no file and no failed write, out of memory.
    if (code == CURLE_ABORTED_BY_CALLBACK && !(hook && hook->cancelled.load())) code = CURLE_WRITE_ERROR;
    if (code == CURLE_WRITE_ERROR && !t.writeFailed && !file) code = CURLE_OUT_OF_MEMORY;
    result.response.status = int(status);
    result.response.url = effective ? QString::fromUtf8(effective) : r.url;
    result.response.redirectCount = int(redirects);
    if (code != CURLE_OK) {
        // Only these two failures are taken as a sign that the machine may be offline, so the
        // interfaces or the probe are asked just for them.
        const bool offlineCandidate = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST;
        result.error = errorFromCurlCode(code, offlineCandidate ? networkAvailable() : true);
    }
    return result;
}

}  // namespace

QByteArray Response::header(const QByteArray& name) const {
    // Searched from the end, so the last of several equal names wins; no match gives an empty
    // array.
    for (auto it = headers.crbegin(); it != headers.crend(); ++it)
        if (it->first.compare(name, Qt::CaseInsensitive) == 0) return it->second;
    return {};
}

Result send(const Request& request) { return perform(request, nullptr, nullptr, nullptr); }

Canceller::Canceller() : hook_(std::make_unique<detail::CancelHook>()) {}
Canceller::~Canceller() = default;
// Nothing here resets the flag, so a later send() with the same canceller ends at once as
// cancelled.
void Canceller::cancel() { hook_->cancel(); }
bool Canceller::isCancelled() const { return hook_->cancelled.load(); }

Result send(const Request& request, const ProgressHandler& progress, Canceller* canceller) {
    return perform(request, nullptr, progress ? &progress : nullptr, canceller ? canceller->hook_.get() : nullptr);
}

bool isNetworkAvailable() { return networkAvailable(); }

// Shared by the Task and its thread, so dropping the Task neither stops the transfer nor frees
// what the thread writes to.
struct Task::State {
    CancelHook hook;
    mutable std::mutex mutex;  // guards finished and result
    std::condition_variable cv;
    bool finished = false;
    Result result;
};

Task::Task() : state_(std::make_shared<State>()) {}
Task::~Task() = default;

void Task::cancel() { state_->hook.cancel(); }

bool Task::wait(std::optional<Duration> timeout) {
    std::unique_lock lock(state_->mutex);
    auto done = [this] { return state_->finished; };
    if (!timeout) {
        state_->cv.wait(lock, done);
        return true;
    }
    // False when the time ran out first; a timeout of 0 just asks.
    return state_->cv.wait_for(lock, *timeout, done);
}

bool Task::isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

Result Task::result() const {
    std::lock_guard lock(state_->mutex);
    return state_->result;
}

struct TaskAccess {
    static std::shared_ptr<Task> start(Request request, std::optional<QString> destination,
                                       ProgressHandler progress, Task::Completion completion) {
        std::shared_ptr<Task> task(new Task());
        std::shared_ptr<Task::State> state = task->state_;
        std::thread([state, request = std::move(request), destination = std::move(destination),
                     progress = std::move(progress), completion = std::move(completion)] {
            Result result;
            if (destination) {
                // QSaveFile writes a temporary file that commit() renames to the destination, so a
                // failed or cancelled transfer leaves an older file there as it was.
                QSaveFile file(*destination);
                if (!file.open(QIODevice::WriteOnly)) {
                    result.error = errorFromCurlCode(CURLE_WRITE_ERROR);
                } else {
                    result = perform(request, &file, &progress, &state->hook);
                    if (result.ok() && !file.commit()) result.error = errorFromCurlCode(CURLE_WRITE_ERROR);
                    if (!result.ok()) file.cancelWriting();
                }
            } else {
                result = perform(request, nullptr, &progress, &state->hook);
            }
            // Runs on the task's thread before finished is set: once wait() returns true the
            // completion is over, and a completion that waits for its own task without a timeout
            // would not return.
            if (completion) completion(result);
            {
                std::lock_guard lock(state->mutex);
                state->result = std::move(result);
                state->finished = true;
            }
            state->cv.notify_all();
        }).detach();
        return task;
    }
};

std::shared_ptr<Task> startDataTask(Request request, ProgressHandler progress, Task::Completion completion) {
    return TaskAccess::start(std::move(request), std::nullopt, std::move(progress), std::move(completion));
}

std::shared_ptr<Task> startDownloadTask(Request request, QString destinationPath, ProgressHandler progress,
                                        Task::Completion completion) {
    return TaskAccess::start(std::move(request), std::move(destinationPath), std::move(progress),
                             std::move(completion));
}

void setCABundlePath(const QString& path) {
    std::lock_guard lock(g_configMutex);
    // Read by configure() for each request, so it counts from the next one on.
    g_caBundle = path;
}

QString caBundlePath() {
    std::lock_guard lock(g_configMutex);
    return g_caBundle;
}

void setNetworkAvailableProbe(std::function<bool()> probe) {
    std::lock_guard lock(g_configMutex);
    // An empty function brings back the check of the interfaces.
    g_networkProbe = std::move(probe);
}

}  // namespace zt::net
