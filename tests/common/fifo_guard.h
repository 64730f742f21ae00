// A named pipe at a path that a call opens: the call must come back by itself. Should
// it wait for a writer, the guard opens the pipe for writing after a generous time,
// so a faulty open ends as a failed check instead of a test that hangs.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace nktest {

// Makes a FIFO at `path` and runs `call`; true when the call came back without help.
template <class Call>
bool returnsWithFifoAt(const std::string& path, Call call) {
    if (mkfifo(path.c_str(), 0600) != 0) return false;
    std::mutex m;
    std::condition_variable cv;
    bool done = false, rescued = false;
    std::thread guard([&] {
        std::unique_lock<std::mutex> hold(m);
        if (cv.wait_for(hold, std::chrono::seconds(30), [&] { return done; })) return;
        rescued = true;
        hold.unlock();
        // A reader waiting in its open is let through, and then reads the end at once.
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    });
    call();
    {
        std::lock_guard<std::mutex> hold(m);
        done = true;
    }
    cv.notify_all();
    guard.join();
    return !rescued;
}

}  // namespace nktest
