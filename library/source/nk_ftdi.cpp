// Serial port of a USB-serial bridge chip on the USB board base.
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "nk_serial.h"
#include "nk_serial_internal.h"
#include "nk_tty.h"
#include "number/pf_number.h"
#include "usb/pf_usb.h"

namespace {

// Largest count one chunk read returns, both for recv without a delimiter and for the byte-vector
// recv.
constexpr size_t kRecvChunk = 4096;
// Read size used while discarding stale input.
constexpr size_t kDrainChunk = 256;

// Zero, negative and NaN timeouts become 0, and anything above 20000 ms is cut to 20 s, so a
// deadline is never more than 20 s away.
long long deadlineAfter(double timeoutMs) {
    if (!(timeoutMs > 0)) timeoutMs = 0;
    if (timeoutMs > 20000) timeoutMs = 20000;
    return nkTty_nowNs() + static_cast<long long>(timeoutMs * 1e6);
}

std::vector<u8> rtuFrame(u8 address, u8 function, const std::vector<u8>& data) {
    // Sized for the data plus four bytes: address, function and the two-byte CRC of a Modbus RTU
    // frame.
    std::vector<u8> f(data.size() + 4);
    nkSerial_rtuFrame(address, function, data.data(), data.size(), f.data());
    return f;
}

}  // namespace

CNK_ftdi::CNK_ftdi(u32 ioObject, u32 baudRate, t_nkSerialFormat format, u8 bufferSizeKB) : CNK_usb(ioObject) {
    NK_CLASS_NAME();
    setup(baudRate, format, bufferSizeKB);
}

CNK_ftdi::CNK_ftdi(u16 vendorId, u16 productId, u32 baudRate, t_nkSerialFormat format, u8 port, u8 bufferSizeKB)
    : CNK_usb(vendorId, productId, port) {
    NK_CLASS_NAME();
    setup(baudRate, format, bufferSizeKB);
}

void CNK_ftdi::setup(u32 baudRate, t_nkSerialFormat format, u8 bufferSizeKB) {
    (void)bufferSizeKB;  // sends go out from the caller's bytes; no staging buffer is needed
    // Created before any guard, so deviceGone and the destructor have a descriptor even when setup
    // stops early.
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Each failed guard returns with _bsdPath left empty, which open_device then refuses.
    NK_GUARD_VOID(devInfo().isValid(), NK_REPORT_AS(name, kNKErr_invalidCondition, "_devInfo.isValid()"));
    NK_GUARD_VOID(baudRate > 0, NK_REPORT_AS(name, kNKErr_invalidParam, "baudRate>0"));
    NK_GUARD_VOID(format >= k_nkSerialFormat_8N1 && format <= k_nkSerialFormat_7E1,
                  NK_REPORT_AS(name, kNKErr_invalidParam, "format>=kNkSerialFormat_8N1 && format<=kNkSerialFormat_7E1"));
    // The tty of this very device, never another adapter's.
    const std::string path = pf::usb::ttyOf(usbDevHandle());
    NK_GUARD_VOID(!path.empty(), NK_REPORT_AS(name, kNKErr_serialCannotFindDevice, "bsdPath.size()>0"));
    std::printf(". found \"%s\" for %s [%s,0x%08X]\n", path.c_str(), devInfo().name.c_str(), devInfo().serial.c_str(),
                devInfo().locationID);
    _bsdPath = path;
    _baudRate = baudRate;
    _format = format;
}

CNK_ftdi::~CNK_ftdi() {
    // Settles with a running unplug first; the line is this object's own either way.
    claimDestruction();
    {
        std::lock_guard<std::mutex> lock(_mtx);
        // Holding the lock lets an open, read or send already in progress finish before the port
        // is closed.
        closeLocked();
    }
    if (_wakeFd >= 0) close(_wakeFd);
}

u16 CNK_ftdi::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

void CNK_ftdi::deviceGone() {
    // The flag is set before the eventfd write, so a wait woken by it already sees the device
    // gone; a failed write is ignored.
    _gone = true;
    const u64 one = 1;
    if (write(_wakeFd, &one, sizeof(one)) < 0) {
    }
}

// Callers read a positive result as readable, 0 as the deadline passed and a negative one as an
// error.
int CNK_ftdi::waitReadable(long long deadlineNs) { return nkTty_waitReadable(_fd, _wakeFd, _gone, deadlineNs); }

// ---------------------------------------------------------------- open and close

u16 CNK_ftdi::open_device() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    NK_CHECK_OR_RETURN(_bsdPath.size() > 0, kNKErr_invalidCondition, "_bsdPath.size()>0");
    // Any _fd above 0 counts as already open; that case closes the port and fails, so a second
    // open leaves it closed.
    if (!(_fd < 1)) {
        NK_REPORT(kNKErr_serialAlreadyOpen, "_fd<1");
        closeLocked();
        return kNKErr_serialAlreadyOpen;
    }
    // The first callback puts the termios into raw mode at the stored baud rate and format; the
    // second closes the port on failure, with _mtx already held.
    return nkTty_openPort(
        _bsdPath.c_str(), [this](termios& t) { return nkSerial_rawAttributes(&t, _baudRate, _format) == 0; }, &_fd,
        &_savedAttr, [this] { closeLocked(); }, {logManager, __FILE__, name, __func__, __LINE__});
}

// Caller must hold _mtx.
void CNK_ftdi::closeLocked() { nkTty_close(&_fd, &_savedAttr); }

void CNK_ftdi::close_device() {
    NK_VALID_OR_RETURN_VOID();
    // Runs before the lock is taken because clear_recvBuffer locks _mtx itself and std::mutex is
    // not recursive; a zero timeout means one non-blocking read.
    if (_fd > 0 && !_gone) clear_recvBuffer(0);
    std::lock_guard<std::mutex> lock(_mtx);
    closeLocked();
}

void CNK_ftdi::clear_recvBuffer(double timeoutMs) {
    NK_VALID_OR_RETURN_VOID();
    std::lock_guard<std::mutex> lock(_mtx);
    drainLocked(__func__, timeoutMs);
}

void CNK_ftdi::drainLocked(const char* func, double timeoutMs) {
    NK_GUARD_VOID(_fd > 0, NK_REPORT_IN(func, kNKErr_invalidCondition, "_fd>0"));
    // Non-blocking, so a read with nothing pending returns at once; blocking mode is restored at
    // the end.
    NK_GUARD_VOID(nkTty_setNonBlocking(_fd, true) == 0, NK_REPORT_IN(func, kNKErr_serialCtrlError, "ctl_rtn==0"));
    u8 chunk[kDrainChunk];
    if (!(timeoutMs > 0)) {
        // At most kDrainChunk bytes are discarded, and the result is ignored.
        if (read(_fd, chunk, sizeof(chunk)) < 0) {
        }
    } else {
        // Discards what comes for the whole time, waiting in poll between reads.
        const long long deadline = nkTty_nowNs() + static_cast<long long>(timeoutMs * 1e6);
        for (;;) {
            const int w = waitReadable(deadline);
            // Stops at the deadline or on a wait error; EAGAIN and EINTR keep the loop going.
            if (w <= 0) break;
            const ssize_t n = read(_fd, chunk, sizeof(chunk));
            if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        }
    }
    nkTty_setNonBlocking(_fd, false);
}

// ---------------------------------------------------------------- sends

u16 CNK_ftdi::sendLocked(const char* func, const u8* data, size_t dataLeng) {
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    NK_CHECK_OR_RETURN_IN(func, data, kNKErr_invalidPointer, "data!=NULL");
    NK_CHECK_OR_RETURN_IN(func, dataLeng > 0, kNKErr_invalidPointer, "dataLeng>0");
    // One write call with no retry: a count of 0 is a write error, while both -1 and a short count
    // are reported as abnormal.
    const ssize_t len = write(_fd, data, dataLeng);
    NK_CHECK_OR_RETURN_IN(func, len != 0, kNKErr_serialWriteError, "len>0");
    NK_CHECK_OR_RETURN_IN(func, len >= 0 && static_cast<size_t>(len) == dataLeng, kNKErr_serialWriteAbnormal,
                          "len==dataLeng");
    return kNKErr_OK;
}

u16 CNK_ftdi::send(const u8* data, size_t dataLeng) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    return sendLocked(__func__, data, dataLeng);
}

// Only the string's bytes are sent, no terminator.
u16 CNK_ftdi::send(const std::string& data) { return send(reinterpret_cast<const u8*>(data.data()), data.size()); }

u16 CNK_ftdi::send(const std::vector<u8>& data) { return send(data.data(), data.size()); }

u16 CNK_ftdi::send(char* format, ...) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // The lock is taken later, inside send.
    NK_CHECK_OR_RETURN(_fd > 0, kNKErr_invalidCondition, "_fd>0");
    NK_CHECK_OR_RETURN(format, kNKErr_invalidPointer, "format!=NULL");
    // Measured first, then formatted into a buffer of exactly that size.
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // Measuring consumes args, so the second pass formats from the copy.
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (n < 0) {
        va_end(again);
        NK_REPORT(kNKErr_invalidFormat, "n>=0");
        return kNKErr_invalidFormat;
    }
    std::vector<char> text(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // n leaves out the terminator that vsnprintf writes, so it is not sent.
    const u16 rc = send(reinterpret_cast<const u8*>(text.data()), static_cast<size_t>(n));
    if (rc) NK_REPORT(rc, "");
    return rc;
}

u16 CNK_ftdi::checkFrame(const char* func, const std::vector<u8>& data) {
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    // An empty payload is rejected, so every frame carries data.
    NK_CHECK_OR_RETURN_IN(func, data.size() > 0, kNKErr_invalidPointer, "data.size()>0");
    return kNKErr_OK;
}

u16 CNK_ftdi::send_modBus_rtu(u8 address, u8 function, const std::vector<u8>& data) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (const u16 rc = checkFrame(__func__, data)) return rc;
    const u16 rc = send(rtuFrame(address, function, data));
    if (rc) NK_REPORT(rc, "");
    return rc;
}

u16 CNK_ftdi::send_modBus_ascii(u8 address, u8 function, const std::vector<u8>& data) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (const u16 rc = checkFrame(__func__, data)) return rc;
    const std::vector<u8> frame = rtuFrame(address, function, data);
    // Two characters per frame byte plus four more; n is how many the formatter wrote, and only
    // those go out.
    std::vector<char> text(2 * frame.size() + 4);
    const size_t n = nkSerial_asciiFrameText(frame.data(), frame.size(), text.data());
    const u16 rc = send(reinterpret_cast<const u8*>(text.data()), n);
    if (rc) NK_REPORT(rc, "");
    return rc;
}

// ---------------------------------------------------------------- receives

u16 CNK_ftdi::beginReadLocked(const char* func) {
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    // Every successful begin must be followed by endReadLocked, which restores blocking mode.
    NK_CHECK_OR_RETURN_IN(func, nkTty_setNonBlocking(_fd, true) == 0, kNKErr_serialCtrlError, "ctl_rtn==0");
    return kNKErr_OK;
}

// Waits until readable and returns the first non-zero read: 0 only at the deadline, -1 when the
// wait fails, otherwise what nkTty_readSome returned.
ssize_t CNK_ftdi::readChunkLocked(void* buf, size_t size, long long deadlineNs) {
    for (;;) {
        const int w = waitReadable(deadlineNs);
        if (w < 0) return -1;
        if (w == 0) return 0;
        const ssize_t n = nkTty_readSome(_fd, buf, size);
        // A zero read after a ready wait goes back to waiting rather than ending the read.
        if (n != 0) return n;
    }
}

// Restores blocking mode and turns the outcome into the return code: a read error is kept, and no
// data becomes kNKErr_serialReadTimeout.
u16 CNK_ftdi::endReadLocked(const char* func, u16 rc, bool got, const char* missing, double timeoutMs) {
    nkTty_setNonBlocking(_fd, false);
    if (rc == kNKErr_serialReadError) {
        NK_REPORT_IN(func, rc, "len!=-1");
        NK_REPORT_IN(func, rc, "len!=-1");
    } else if (!got) {
        rc = kNKErr_serialReadTimeout;
        NK_REPORT_IN(func, rc, missing);
    }
    // Drained before the mutex goes: once it is released an unplug may free this port.
    if (rc && !_gone) drainLocked(func, timeoutMs);
    return rc;
}

u16 CNK_ftdi::recv(std::string& data, const char* delimiter, double timeoutMs) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(delimiter, kNKErr_invalidPointer, "delimiter!=NULL");
    std::lock_guard<std::mutex> lock(_mtx);
    u16 rc = beginReadLocked(__func__);
    if (rc) return rc;
    // The clamped deadline bounds the whole line, not each byte.
    const long long deadline = deadlineAfter(timeoutMs);
    const size_t dlen = std::strlen(delimiter);
    bool found = false;
    data.clear();
    // With an empty delimiter, the first chunk that arrives, up to kRecvChunk bytes, is the
    // answer.
    if (dlen > 0) {
        // One byte at a time, so nothing after the delimiter is taken from the line.
        while (!found) {
            char c;
            const ssize_t n = nkTty_readSome(_fd, &c, 1);
            if (n == 1) {
                data += c;
                // The delimiter stays in data; with "\r\n" the line ends once its last two bytes
                // match.
                found = data.size() >= dlen && data.compare(data.size() - dlen, dlen, delimiter) == 0;
                continue;
            }
            if (n < 0) {
                rc = kNKErr_serialReadError;
                break;
            }
            // Nothing pending: wait until the deadline. A timeout leaves found false, which
            // endReadLocked reports as a read timeout.
            const int w = waitReadable(deadline);
            if (w < 0) rc = kNKErr_serialReadError;
            if (w <= 0) break;
        }
    } else {
        std::vector<char> buf(kRecvChunk);
        const ssize_t n = readChunkLocked(buf.data(), buf.size(), deadline);
        if (n < 0) rc = kNKErr_serialReadError;
        if (n > 0) {
            data.assign(buf.data(), static_cast<size_t>(n));
            found = true;
        }
    }
    return endReadLocked(__func__, rc, found, "found==true", timeoutMs);
}

u16 CNK_ftdi::recv(std::vector<u8>& data, double timeoutMs) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // Cleared before the lock, so a call that fails or gets nothing leaves data empty.
    data.clear();
    std::lock_guard<std::mutex> lock(_mtx);
    u16 rc = beginReadLocked(__func__);
    if (rc) return rc;
    std::vector<u8> buf(kRecvChunk);
    const ssize_t n = readChunkLocked(buf.data(), buf.size(), deadlineAfter(timeoutMs));
    if (n < 0) rc = kNKErr_serialReadError;
    if (n > 0) data.assign(buf.begin(), buf.begin() + n);
    return endReadLocked(__func__, rc, data.size() > 0, "data.size()>0", timeoutMs);
}

// ---------------------------------------------------------------- modem lines

u16 CNK_ftdi::modemLinesLocked(const char* func, int* bits) {
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    *bits = 0;
    // bits is zeroed before the query, so a failed query leaves no stale bits.
    NK_CHECK_OR_RETURN_IN(func, nkSerial_modemIoctl(_fd, TIOCMGET, bits) == 0, kNKErr_serialCtrlError, "ctl_rtn==0");
    return kNKErr_OK;
}

u16 CNK_ftdi::get_modem_ctrl(int mask, bool& state) {
    if (!nkObj_isValid(this)) return 0xFFFF;
    std::lock_guard<std::mutex> lock(_mtx);
    int bits;
    if (const u16 rc = modemLinesLocked(__func__, &bits)) return rc;
    // True when any line in mask is set.
    state = (bits & mask) != 0;
    return kNKErr_OK;
}

u16 CNK_ftdi::set_modem_ctrl(int mask, bool state) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    int bits;
    if (const u16 rc = modemLinesLocked(__func__, &bits)) return rc;
    // Every line of the mask already as asked: nothing to write.
    const bool already = state ? (bits & mask) == mask : (bits & mask) == 0;
    if (already) return kNKErr_OK;
    // Lines outside the mask keep their state; with mask DTR|RTS, state true and only DTR set,
    // both are written high.
    bits = state ? (bits | mask) : (bits & ~mask);
    NK_CHECK_OR_RETURN(nkSerial_modemIoctl(_fd, TIOCMSET, &bits) == 0, kNKErr_serialCtrlError, "ctl_rtn==0");
    return kNKErr_OK;
}
