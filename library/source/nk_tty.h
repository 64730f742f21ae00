// How the device classes open a serial line and wait on it: one way for every
// port on a tty (the library's serial ports, the multimeter board's bulk channel
// and the framework's serial port).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class CNK_logManager;

// Opens a line for reading and writing, never as the controlling terminal, and
// non-blocking for the open itself: a modem line without carrier must not hold it up.
int nkTty_open(const char* path);
// A descriptor that lands on 0 reads as "closed" to the ports: moved up (the first
// one closed); -1 when that fails.
int nkTty_keepOffZero(int fd);
int nkTty_setNonBlocking(int fd, bool on);

// Where an open of a raw line stopped.
enum t_nkTtyOpen {
    k_nkTtyOpened,
    k_nkTtyOpenFailed,    // no line: *fd and *saved untouched
    k_nkTtySaveFailed,    // its settings could not be read: *fd set, *saved untouched
    k_nkTtyConfigFailed,  // configure refused, or the settings or blocking reads could not be set: both set
};

// The open every library port makes, with its three progress lines on standard
// output: open (timed), keep the line's settings in *saved, apply `configure` to a
// copy of them, then blocking reads. A line on descriptor 0 is moved up where
// `moveOffZero`, else refused. On a failure after the open the line is left to
// the caller's own close path, which restores *saved where it was read.
t_nkTtyOpen nkTty_openRaw(const char* path, bool moveOffZero, const std::function<bool(termios&)>& configure, int* fd,
                          std::unique_ptr<termios>* saved);

// Whose failures a port's open reports: the port's log manager, its source file,
// its name and the operation that was called.
struct t_nkTtyReportAt {
    CNK_logManager* lm;
    const char* file;
    const char* objName;
    const char* func;
    int line;
};

// The open of a library port once its own checks passed: nkTty_openRaw with the
// line moved off descriptor 0. A line that does not open is reported as
// kNKErr_serialOpenError on standard error; one that opened but could not be set
// up is reported as kNKErr_serialCtrlError through at.lm and closed again through
// `closeLine`. kNKErr_OK or the code reported.
uint16_t nkTty_openPort(const char* path, const std::function<bool(termios&)>& configure, int* fd,
                        std::unique_ptr<termios>* saved, const std::function<void()>& closeLine,
                        const t_nkTtyReportAt& at);

// Closes a port's line (*fd 0 is closed already): its first settings back where
// they were kept, unsent output dropped.
void nkTty_close(int* fd, std::unique_ptr<termios>* saved);

// The steady clock in nanoseconds: the read deadlines of the ports.
long long nkTty_nowNs();
// One read of what is waiting: the bytes read, 0 for nothing yet (no data, a
// signal), -1 for a real failure.
ssize_t nkTty_readSome(int fd, void* buf, size_t n);
// Sleeps in poll until `fd` is readable (1), the deadline passes (0), or the device
// goes (-1): `gone` set, or `wakeFd` written by the unplug path.
int nkTty_waitReadable(int fd, int wakeFd, const std::atomic<bool>& gone, long long deadlineNs);
