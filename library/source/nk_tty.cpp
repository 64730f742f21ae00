// Serial lines over POSIX terminals: the open and the waits every port shares.
#include "nk_tty.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "nk_error.h"
#include "number/pf_number.h"

// O_NOCTTY keeps the device from becoming the controlling terminal; the line opens non-blocking,
// and nkTty_openRaw later switches it back to blocking.
int nkTty_open(const char* path) { return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); }

// nkTty_close treats descriptor 0 as closed, so a line on 0 is copied to the lowest free
// descriptor of at least 1 and 0 is closed; this returns -1 if the copy fails.
int nkTty_keepOffZero(int fd) {
    if (fd != 0) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 1);
    close(fd);
    return moved;
}

int nkTty_setNonBlocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

t_nkTtyOpen nkTty_openRaw(const char* path, bool moveOffZero, const std::function<bool(termios&)>& configure, int* fd,
                          std::unique_ptr<termios>* saved) {
    const auto t0 = std::chrono::steady_clock::now();
    int line = nkTty_open(path);
    if (moveOffZero && line >= 0) line = nkTty_keepOffZero(line);
    pf::number::print(stdout, ". open device \"%s\" in %.3f sec\n", path,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    // A 0 here can only come when moveOffZero is false; it is closed and counted as a failed open.
    if (line < 1) {
        if (line == 0) close(line);
        return k_nkTtyOpenFailed;
    }
    *fd = line;
    std::printf(". backup original settings\n");
    auto original = std::make_unique<termios>();
    if (tcgetattr(line, original.get()) != 0) return k_nkTtySaveFailed;
    *saved = std::move(original);
    std::printf(". set baudrate, data format\n");
    // configure edits a copy, so *saved keeps the settings to restore.
    termios t = **saved;
    if (!configure(t) || tcsetattr(line, TCSANOW, &t) != 0 || nkTty_setNonBlocking(line, false) != 0)
        return k_nkTtyConfigFailed;
    return k_nkTtyOpened;
}

// An open failure is logged without a log manager and leaves nothing to close; a failure after the
// open calls closeLine.
uint16_t nkTty_openPort(const char* path, const std::function<bool(termios&)>& configure, int* fd,
                        std::unique_ptr<termios>* saved, const std::function<void()>& closeLine,
                        const t_nkTtyReportAt& at) {
    const t_nkTtyOpen step = nkTty_openRaw(path, true, configure, fd, saved);
    if (step == k_nkTtyOpenFailed) {
        nkDebug_printError(nullptr, at.file, at.objName, at.func, at.line, kNKErr_serialOpenError, "_fd>0");
        return kNKErr_serialOpenError;
    }
    if (step != k_nkTtyOpened) {
        nkDebug_printError(at.lm, at.file, at.objName, at.func, at.line, kNKErr_serialCtrlError, "");
        closeLine();
        return kNKErr_serialCtrlError;
    }
    return kNKErr_OK;
}

void nkTty_close(int* fd, std::unique_ptr<termios>* saved) {
    // 0 means no open line, so a second close is a no-op.
    if (*fd == 0) return;
    if (*saved) tcsetattr(*fd, TCSANOW, saved->get());
    saved->reset();
    // Unsent output is discarded before close, after the saved settings are restored.
    tcflush(*fd, TCOFLUSH);
    close(*fd);
    *fd = 0;
}

long long nkTty_nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ssize_t nkTty_readSome(int fd, void* buf, size_t n) {
    const ssize_t r = read(fd, buf, n);
    // Interruption and no data both give 0, the same value read returns at end of file.
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return r;
}

int nkTty_waitReadable(int fd, int wakeFd, const std::atomic<bool>& gone, long long deadlineNs) {
    for (;;) {
        if (gone) return -1;
        const long long left = deadlineNs - nkTty_nowNs();
        if (left <= 0) return 0;
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        // The wait is rounded up to whole milliseconds: 2,500,000 ns left gives 3 ms, and 1 ns
        // gives 1 ms rather than a busy 0.
        const int rc = poll(p, 2, static_cast<int>((left + 999999) / 1000000));
        if (rc < 0 && errno != EINTR) return -1;
        // Any event on the wake descriptor ends the wait as -1, the same result as gone.
        if (p[1].revents) return -1;
        if (rc > 0 && p[0].revents) return 1;
    }
}
