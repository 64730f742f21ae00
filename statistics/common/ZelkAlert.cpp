/*
 * Holds one process-wide alert sink behind a mutex and counts every alert shown. Showing copies
 * the sink under the lock, counts the alert, turns null texts into empty ones, then hands them to
 * the copy with an "OK" button, or prints them to standard error when no sink is set.
 */
#include "ZelkAlert.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

std::mutex& sinkLock() {
    static std::mutex m;
    return m;
}

ZelkAlertSink& sinkSlot() {
    static ZelkAlertSink sink;
    return sink;
}

std::atomic<unsigned long> g_shown{0};

}  // namespace

void ZelkAlert_setSink(ZelkAlertSink sink) {
    std::lock_guard<std::mutex> lock(sinkLock());
    sinkSlot() = std::move(sink);
}

void ZelkAlert_show(const char* title, const char* message) {
    ZelkAlertSink sink;
    {
        std::lock_guard<std::mutex> lock(sinkLock());
        sink = sinkSlot();
    }
    // Counted before the sink runs, so the count already includes this alert.
    g_shown.fetch_add(1, std::memory_order_relaxed);
    if (!title) title = "";
    if (!message) message = "";
    // Called outside the lock: a modal sink may run a loop that shows another alert.
    if (sink)
        sink(title, message, "OK");
    else
        std::fprintf(stderr, "%s\n%s\n", title, message);
}

unsigned long ZelkAlert_shownCount() { return g_shown.load(std::memory_order_relaxed); }
