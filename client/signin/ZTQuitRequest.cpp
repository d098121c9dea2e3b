/*
 * Counts each quit request, then runs the installed handler or, without one, queues the
 * application's quit on the event loop.
 */
#include "client/signin/ZTQuitRequest.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
std::function<void()>& handler() {
    static std::function<void()> h;
    return h;
}
int gCount = 0;
}  // namespace

void ZTQuitRequest::request() {
    ++gCount;
    // Deferring the quit lets the calling event handler return first.
    if (handler()) handler()();
    else QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

std::function<void()> ZTQuitRequest::setHandler(std::function<void()> h) {
    std::function<void()> previous = std::move(handler());
    handler() = std::move(h);
    return previous;
}

int ZTQuitRequest::count() { return gCount; }
