// Serial ports over POSIX terminals in raw mode, with Modbus framing.
#include "nk_serial.h"

#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nk_bytes.h"
#include "nk_serial_internal.h"
#include "nk_tty.h"
#include "nk_unplug.h"
#include "nk_utils.h"
#include "number/pf_number.h"

namespace {

// Id under which a port made from a USB device registers itself as that device's callback, in
// create(CNK_usbDev*, ...).
constexpr u32 kSerialIdSril = 0x5352494C;  // 'SRIL'

int systemModemIoctl(int fd, unsigned long request, int* bits) { return ioctl(fd, request, bits); }
// Every modem-line read and write in this file goes through this pointer. It is atomic, so
// nkSerial_setModemIoctl can swap the function while another thread is calling it.
std::atomic<t_nkModemIoctl> g_modemIoctl{systemModemIoctl};

// Milliseconds as a double, used only to time the frames that printFrame shows.
double nowMs() { return static_cast<double>(nkTty_nowNs()) / 1e6; }

// Linear search of the baud rates that have a termios speed code. A rate not in the table, such as
// 14400, returns false, so applyRawLine refuses it. 115200 yields B115200.
bool speedOf(u32 baud, speed_t* out) {
    static const struct {
        u32 baud;
        speed_t code;
    } table[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
                 {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
                 {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                 {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                 {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000},
                 {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
                 {3500000, B3500000}, {4000000, B4000000}};
    for (const auto& e : table) {
        if (e.baud == baud) {
            *out = e.code;
            return true;
        }
    }
    return false;
}

// Raw mode for the line: every input translation off too, or binary frames change.
// Baud 0, data bits 0 and stop bits 0 keep what the line has.
bool applyRawLine(termios& t, u32 baud, char parity, int dataBits, int stopBits) {
    // Both checks run before any field of t changes, so a refused call leaves t as it was. Parity
    // is not checked here: any letter other than 'O' or 'E' means no parity.
    if ((dataBits != 0 && dataBits != 7 && dataBits != 8) || stopBits < 0 || stopBits > 2) return false;
    if (baud != 0) {
        speed_t sp;
        if (!speedOf(baud, &sp)) return false;
        cfsetispeed(&t, sp);
        cfsetospeed(&t, sp);
    }
    // Parity bits are cleared first so that 'N' ends with parity off. CREAD turns the receiver on,
    // and CLOCAL makes the line ignore modem control lines.
    t.c_cflag &= ~static_cast<tcflag_t>(CREAD | PARENB | PARODD | CLOCAL);
    t.c_cflag |= CREAD | CLOCAL;
    if (dataBits != 0) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        t.c_cflag |= dataBits == 8 ? CS8 : CS7;
    }
    // Stop bits 0 leaves CSTOPB untouched.
    if (stopBits == 1) t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    if (stopBits == 2) t.c_cflag |= CSTOPB;
    if (parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (parity == 'E') t.c_cflag |= PARENB;
    // Non-canonical input with no echo and no signal characters, so bytes arrive as they come and
    // are not gathered into lines.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ISIG | ICANON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // Without this, bytes such as 0x0D, 0x11 or 0x13 in a binary frame could be mapped, dropped or
    // taken as flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK);
    // Read returns with whatever has arrived, possibly nothing, after at most one tenth of a
    // second. It never waits for a byte count.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    return true;
}

bool applyRawMode(termios& t, u32 baud, t_nkSerialFormat format) {
    // A format always sets the whole line, so unlike applyRawLine it does not accept baud 0 as
    // "keep the current speed".
    if (baud == 0) return false;
    // Relies on the enum order: every format up to 8E2 gets 8 data bits, every later one 7. Two
    // stop bits apply only to the range 8N2 to 8E2.
    const int dataBits = format <= k_nkSerialFormat_8E2 ? 8 : 7;
    const int stopBits = format >= k_nkSerialFormat_8N2 && format <= k_nkSerialFormat_8E2 ? 2 : 1;
    char parity = 'N';
    if (format == k_nkSerialFormat_8O1 || format == k_nkSerialFormat_8O2 || format == k_nkSerialFormat_7O1)
        parity = 'O';
    if (format == k_nkSerialFormat_8E1 || format == k_nkSerialFormat_8E2 || format == k_nkSerialFormat_7E1)
        parity = 'E';
    return applyRawLine(t, baud, parity, dataBits, stopBits);
}

// False whenever the text is shorter than the tail, so the memcmp never reads before text.
bool endsWith(const char* text, size_t len, const char* tail, size_t tailLen) {
    return len >= tailLen && std::memcmp(text + len - tailLen, tail, tailLen) == 0;
}

// Writes to stdout, not to the log manager. Each byte is shown as two upper-case hex digits, so 10
// prints as " 0x0A".
void printFrame(const char* what, size_t len, double ms, const u8* bytes) {
    pf::number::print(stdout, "\t%s [%4d,%7.1f]", what, static_cast<int>(len), ms);
    for (size_t i = 0; i < len; ++i) std::printf(" 0x%02X", bytes[i]);
    std::printf("\n");
}

}  // namespace

u16 nkSerial_rawAttributes(termios* t, u32 baudRate, t_nkSerialFormat format) {
    if (!t) return kNKErr_invalidPointer;
    // The format range is checked here, so applyRawMode only ever sees known formats. Baud 0 or a
    // rate with no speed code still comes back as kNKErr_invalidParam.
    if (format < k_nkSerialFormat_8N1 || format > k_nkSerialFormat_7E1) return kNKErr_invalidParam;
    return applyRawMode(*t, baudRate, format) ? kNKErr_OK : kNKErr_invalidParam;
}

u16 nkSerial_rawLineAttributes(termios* t, u32 baudRate, char parity, int dataBits, int stopBits) {
    if (!t) return kNKErr_invalidPointer;
    // Parity is checked here because applyRawLine quietly treats an unknown letter as no parity.
    // Baud 0 and data or stop bits 0 keep the line's current values.
    if (parity != 'N' && parity != 'O' && parity != 'E') return kNKErr_invalidParam;
    return applyRawLine(*t, baudRate, parity, dataBits, stopBits) ? kNKErr_OK : kNKErr_invalidParam;
}

// out must hold dataLen + 4 bytes. The CRC covers address, function and data. A CRC of 0x1234 is
// stored as 0x34 and then 0x12.
void nkSerial_rtuFrame(u8 address, u8 function, const u8* data, size_t dataLen, u8* out) {
    out[0] = address;
    out[1] = function;
    std::memcpy(out + 2, data, dataLen);
    const u16 crc = nkUtil_crc16(out, dataLen + 2);
    out[dataLen + 2] = static_cast<u8>(crc & 0xFF);
    out[dataLen + 3] = static_cast<u8>(crc >> 8);
}

// out must hold 2 * frameLen + 4 chars, and the returned length does not count the NUL. The frame
// {0x01, 0x0A} becomes ":010A\r\n" with n = 7.
size_t nkSerial_asciiFrameText(const u8* frame, size_t frameLen, char* out) {
    static const char digits[] = "0123456789ABCDEF";
    size_t n = 0;
    out[n++] = ':';
    for (size_t i = 0; i < frameLen; ++i) {
        out[n++] = digits[frame[i] >> 4];
        out[n++] = digits[frame[i] & 0xF];
    }
    out[n++] = '\r';
    out[n++] = '\n';
    out[n] = '\0';
    return n;
}

// Passing null puts the system ioctl back.
void nkSerial_setModemIoctl(t_nkModemIoctl fn) { g_modemIoctl.store(fn ? fn : systemModemIoctl); }

int nkSerial_modemIoctl(int fd, unsigned long request, int* bits) { return g_modemIoctl.load()(fd, request, bits); }

// ================================================================ CNK_serial

CNK_serial::CNK_serial() : _gate(std::make_shared<NK_unplugGate>()) {
    NK_CLASS_NAME();
    // Made non-blocking so an unplug can post to it without waiting. A failure leaves a negative
    // descriptor, which makePort treats as an allocation failure.
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CNK_serial::~CNK_serial() {
    // Only when the gate lets this thread tear down does it close the port and unlink from the USB
    // device. The send buffer and wake descriptor are released either way.
    if (_gate->enterDestructor()) {
        Close();
        CNK_usbDev* dev;
        std::shared_ptr<NK_usbDevGate> devGate;
        {
            // The link is emptied under _linkMtx, so an unplug handler running at the same time
            // sees no device and returns early.
            std::lock_guard<std::mutex> lock(_linkMtx);
            dev = _usbDev;
            _usbDev = nullptr;
            devGate = std::move(_usbDevGate);
        }
        // The device's unplug no longer calls into this port; the device goes once,
        // whichever side frees it.
        if (devGate) CNK_usbDev::releaseByOwner(dev, devGate, this);
    }
    std::free(_sendBuff);
    _sendBuff = nullptr;
    if (_wakeFd >= 0) close(_wakeFd);
}

u16 CNK_serial::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

CNK_serial* CNK_serial::makePort(u32 baudRate, t_nkSerialFormat format, u8 bufferSizeKB, CNK_usbDev* pUsbDev) {
    (void)pUsbDev;
    // Baud and format are only stored here. They reach the line when Open applies them.
    NK_GUARD(baudRate > 0, NK_REPORT_AS("CNK_serial", kNKErr_invalidParam, "baudRate>0"), nullptr);
    NK_GUARD(format >= k_nkSerialFormat_8N1 && format <= k_nkSerialFormat_7E1,
             NK_REPORT_AS("CNK_serial", kNKErr_invalidParam, "format>=k_nkSerialFormat_8N1 && format<=k_nkSerialFormat_7E1"),
             nullptr);
    NK_GUARD(bufferSizeKB > 0, NK_REPORT_AS("CNK_serial", kNKErr_invalidParam, "bufferSizeKB>0"), nullptr);
    CNK_serial* pSP = new CNK_serial();
    // The buffer size in bytes. For example, 4 gives 4096, and the u8 limit of 255 gives 261120.
    pSP->_sendBuffSize = static_cast<u32>(bufferSizeKB) * 1024;
    pSP->_sendBuff = static_cast<u8*>(std::calloc(pSP->_sendBuffSize, 1));
    // A failed buffer allocation and a failed eventfd are both reported as an allocation failure.
    // The half-built port is deleted.
    if (pSP->_sendBuff == nullptr || pSP->_wakeFd < 0) {
        NK_REPORT_AS("CNK_serial", kNKErr_memoryAllocationFailed, "pSP->_sendBuff!=NULL");
        delete pSP;
        return nullptr;
    }
    pSP->_baudRate = baudRate;
    pSP->_format = format;
    return pSP;
}

CNK_serial* CNK_serial::create(const char* path, u32 baudRate, t_nkSerialFormat format, u8 bufferSizeKB) {
    NK_GUARD(path, NK_REPORT_AS("CNK_serial", kNKErr_invalidPointer, "path!=NULL"), nullptr);
    CNK_serial* pSP = makePort(baudRate, format, bufferSizeKB, nullptr);
    // The path is not checked until Open.
    if (pSP) pSP->_bsdPath = path;
    return pSP;
}

CNK_serial* CNK_serial::create(CNK_usbDev* pUsbDev, u32 baudRate, t_nkSerialFormat format, u8 bufferSizeKB,
                               const char* expectPath) {
    NK_GUARD(pUsbDev, NK_REPORT_AS("CNK_serial", kNKErr_invalidParam, "pUsbDev!=NULL"), nullptr);
    CNK_serial* pSP = makePort(baudRate, format, bufferSizeKB, pUsbDev);
    if (!pSP) return nullptr;
    // The device's own serial function, never another board's.
    char path[1024];
    // On any failure the new port is deleted and the caller keeps ownership of the device.
    if (pUsbDev->getBsdPath(path, sizeof(path)) != kNKErr_OK) {
        NK_REPORT_AS("CNK_serial", kNKErr_serialCannotFindDevice, "pSP->_bsdPath.size()>0");
        delete pSP;
        return nullptr;
    }
    pSP->_bsdPath = path;
    std::printf(". found \"%s\" for \"%s\"\n", path, pUsbDev->devInfo.name.c_str());
    // A mismatch also deletes the port and leaves the device with the caller.
    if (expectPath && pSP->_bsdPath != expectPath) {
        std::printf(". badPath Mismatch \"%s\" to match \"%s\"\n", path, expectPath);
        delete pSP;
        return nullptr;
    }
    {
        // The link is set before registering, so a disconnect that arrives right after setCallback
        // finds _usbDev and handles it.
        std::lock_guard<std::mutex> lock(pSP->_linkMtx);
        pSP->_usbDev = pUsbDev;
        pSP->_usbDevGate = pUsbDev->_gate;
    }
    pUsbDev->setCallback(kSerialIdSril, pSP);
    return pSP;
}

CNK_serial* CNK_serial::create(u16 vendorId, u16 productId, u32 locationID, u32 baudRate, t_nkSerialFormat format,
                               u8 bufferSizeKB, const char* expectPath) {
    CNK_usbDev* dev = CNK_usbDev::create(vendorId, productId, locationID);
    if (!dev) return nullptr;
    CNK_serial* pSP = create(dev, baudRate, format, bufferSizeKB, expectPath);
    // The device was made here: without a port it has no other owner.
    if (!pSP) delete dev;
    return pSP;
}

void CNK_serial::setCallback(u32 id, INK_SerialCallback* callback) {
    NK_VALID_OR_RETURN_VOID();
    std::lock_guard<std::mutex> lock(_linkMtx);
    // Only one listener is accepted. A second non-null callback is refused and the first one
    // stays. Passing null clears the slot, so a new one can be set afterwards.
    if (callback && _callback) {
        if (nkObj_isValid(logManager)) logManager->printText(kVL1, "[Err] %s Only Accept One Callback", name);
        return;
    }
    _callbackId = id;
    _callback = callback;
}

void CNK_serial::onUsbDevDisconnected(u32, t_nkUsbDevInfo& info) {
    // The local shared_ptr keeps the gate alive after a possible delete this, so gate->finished()
    // stays valid at the end.
    std::shared_ptr<NK_unplugGate> gate;
    {
        std::lock_guard<std::mutex> lock(_linkMtx);
        // Already let go: the owner is deleting this port.
        if (!_usbDev) return;
        _usbDev = nullptr;
        gate = _gate;
    }
    // Whether this call goes on with the teardown is decided by the gate.
    if (!gate->beginUnplug()) return;
    // A read waiting on the line ends now instead of at its time-out.
    _unplugged = true;
    const u64 one = 1;
    // A failed post is ignored; the waiting read then ends at its own deadline.
    if (write(_wakeFd, &one, sizeof(one)) < 0) {
    }
    u32 id;
    INK_SerialCallback* callback;
    {
        std::lock_guard<std::mutex> lock(_linkMtx);
        id = _callbackId;
        callback = _callback;
    }
    {
        // Taking _mtx waits for any read or write in progress to let go before the descriptor
        // closes.
        std::lock_guard<std::mutex> lock(_mtx);
        closeLocked();
    }
    gate->tornDown();
    // The callback gets its own copy of the device info.
    t_nkUsbDevInfo copy = info;
    if (callback) callback->onSerialDisconnected(id, copy);
    if (gate->mayDelete()) delete this;
    gate->finished();
}

// ---------------------------------------------------------------- open and close

u16 CNK_serial::Open() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    // Once the device is unplugged, the port cannot be opened again.
    NK_CHECK_OR_RETURN(!_unplugged, kNKErr_serialOpenError, "_fd>0");
    // Descriptors below 1 count as closed. Opening an open port closes it as well as reporting the
    // error, so the next Open can succeed.
    if (!(_fd < 1)) {
        NK_REPORT(kNKErr_serialAlreadyOpen, "_fd<1");
        closeLocked();
        return kNKErr_serialAlreadyOpen;
    }
    // nkTty_openPort receives the raw-mode setup and closeLocked as callbacks. _savedAttr receives
    // the attributes that nkTty_close is later given back.
    return nkTty_openPort(
        _bsdPath.c_str(), [this](termios& t) { return applyRawMode(t, _baudRate, _format); }, &_fd, &_savedAttr,
        [this] { closeLocked(); }, {logManager, __FILE__, name, __func__, __LINE__});
}

void CNK_serial::closeLocked() {
    // Both callers hold _mtx.
    dropInput();
    nkTty_close(&_fd, &_savedAttr);
}

void CNK_serial::Close() {
    NK_VALID_OR_RETURN_VOID();
    // Pending input is drained before closing unless the device is gone. clear_readBuffer takes
    // _mtx itself, so it runs before the lock below.
    if (_fd > 0 && !_unplugged) clear_readBuffer();
    std::lock_guard<std::mutex> lock(_mtx);
    closeLocked();
}

u16 CNK_serial::drainLocked(const char* func) {
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    NK_CHECK_OR_RETURN_IN(func, nkTty_setNonBlocking(_fd, true) == 0, kNKErr_serialCtrlError, "ctl_rtn==0");
    dropInput();
    // Reading stops when the line is empty or after 5 s. A device that keeps sending cannot hold
    // the port longer than that.
    const long long deadline = nkTty_nowNs() + 5000000000LL;
    u8 chunk[4096];
    u16 rc = kNKErr_OK;
    for (;;) {
        const ssize_t n = read(_fd, chunk, sizeof(chunk));
        if (n == 0 || (n < 0 && errno == EAGAIN)) break;
        if (nkTty_nowNs() >= deadline) {
            NK_REPORT_IN(func, kNKErr_timeout, "");
            NK_REPORT_IN(func, kNKErr_timeout, "");
            rc = kNKErr_timeout;
            break;
        }
    }
    // Blocking mode is restored whatever the outcome.
    nkTty_setNonBlocking(_fd, false);
    return rc;
}

u16 CNK_serial::clear_readBuffer() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    return drainLocked(__func__);
}

// ---------------------------------------------------------------- writes

u16 CNK_serial::writeLocked(const char* func, const u8* data, u32 length) {
    // One write call only. A short write is not retried: asking for 10 bytes and writing 6 returns
    // kNKErr_serialWriteAbnormal.
    const ssize_t n = write(_fd, data, length);
    NK_CHECK_OR_RETURN_IN(func, n != -1, kNKErr_serialWriteError, "");
    NK_CHECK_OR_RETURN_IN(func, static_cast<u32>(n) == length, kNKErr_serialWriteAbnormal, "");
    return kNKErr_OK;
}

u16 CNK_serial::checkSendLocked(const char* func, const void* what, const char* whatText) {
    // Refuses a closed port or a null pointer. The error is reported under the caller's function
    // name.
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    NK_CHECK_OR_RETURN_IN(func, what, kNKErr_invalidPointer, whatText);
    return kNKErr_OK;
}

u16 CNK_serial::Write(u8* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    if (const u16 rc = checkSendLocked(__func__, data, "sendBuff!=NULL")) return rc;
    // The data is copied into the send buffer first. With a 4 KB buffer, 5000 bytes are refused.
    NK_CHECK_OR_RETURN(length <= _sendBuffSize, kNKErr_invalidBufferSize, "length<=_sendBuffSize");
    std::memcpy(_sendBuff, data, length);
    return writeLocked(__func__, _sendBuff, length);
}

u16 CNK_serial::Write(char* format, ...) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    if (const u16 rc = checkSendLocked(__func__, format, "format!=NULL")) return rc;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(reinterpret_cast<char*>(_sendBuff), _sendBuffSize, format, args);
    va_end(args);
    // Text that fills the buffer is refused rather than sent cut short. With 1024 bytes, a
    // 1024-character result gives n = 1024, but only 1023 characters fit beside the NUL.
    NK_CHECK_OR_RETURN(n >= 0 && static_cast<u32>(n) < _sendBuffSize, kNKErr_invalidBufferSize, "len<_sendBuffSize");
    return writeLocked(__func__, _sendBuff, static_cast<u32>(n));
}

u16 CNK_serial::checkFrameLocked(const char* func, const void* data, int dataLen) {
    if (const u16 rc = checkSendLocked(func, data, "data!=NULL")) return rc;
    // Only the lower bound is checked here. Each frame writer checks its own size against the
    // buffer.
    NK_CHECK_OR_RETURN_IN(func, 0 < dataLen, kNKErr_invalidParam, "0<dataLen && dataLen<_sendBuffSize");
    return kNKErr_OK;
}

u16 CNK_serial::Write_modBus_rtu(u8 address, u8 function, void* data, int dataLen) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    if (const u16 rc = checkFrameLocked(__func__, data, dataLen)) return rc;
    // Summed in 64 bits so that a large dataLen cannot wrap. Four data bytes make an 8-byte frame.
    NK_CHECK_OR_RETURN(static_cast<u64>(dataLen) + 4 <= _sendBuffSize, kNKErr_invalidBufferSize,
                       "dataLen+4<=_sendBuffSize");
    const double t0 = nowMs();
    const size_t frameLen = static_cast<size_t>(dataLen) + 4;
    nkSerial_rtuFrame(address, function, static_cast<const u8*>(data), static_cast<size_t>(dataLen), _sendBuff);
    const u16 rc = writeLocked(__func__, _sendBuff, static_cast<u32>(frameLen));
    if (rc) return rc;
    // The frame is printed only after a full write. The time covers building and writing it.
    printFrame("send", frameLen, nowMs() - t0, _sendBuff);
    return kNKErr_OK;
}

u16 CNK_serial::Write_modBus_ascii(u8 address, u8 function, u8* data, int dataLen) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    if (const u16 rc = checkFrameLocked(__func__, data, dataLen)) return rc;
    // The text and its NUL: 2 x (dataLen + 4) digits, the colon and CR LF.
    NK_CHECK_OR_RETURN(2 * static_cast<u64>(dataLen) + 12 <= _sendBuffSize, kNKErr_invalidBufferSize,
                       "2*dataLen+12<=_sendBuffSize");
    // The binary frame is built in a temporary buffer because its text form is written into
    // _sendBuff.
    std::vector<u8> frame(static_cast<size_t>(dataLen) + 4);
    nkSerial_rtuFrame(address, function, data, static_cast<size_t>(dataLen), frame.data());
    const size_t n = nkSerial_asciiFrameText(frame.data(), frame.size(), reinterpret_cast<char*>(_sendBuff));
    return writeLocked(__func__, _sendBuff, static_cast<u32>(n));
}

// ---------------------------------------------------------------- reads

int CNK_serial::waitReadable(long long deadlineNs) {
    // After an unplug, a read fails at once instead of waiting.
    if (_unplugged) return -1;
    // What was read ahead is there at once.
    if (_rxPos < _rx.size()) return 1;
    // Waiting also on _wakeFd lets an unplug end the wait early.
    return nkTty_waitReadable(_fd, _wakeFd, _unplugged, deadlineNs);
}

namespace {

// Common frame of every read: arguments, open port, non-blocking while it runs.
struct ReadScope {
    // Each read method holds one of these, so every return path puts the descriptor back to
    // blocking. It does so only if the switch to non-blocking succeeded.
    int fd;
    bool ok = false;
    explicit ReadScope(int f) : fd(f) { ok = nkTty_setNonBlocking(fd, true) == 0; }
    ~ReadScope() {
        if (ok) nkTty_setNonBlocking(fd, false);
    }
};

// A read waits at least floorMs and at most 20 s.
long long readDeadline(u32 timeoutMs, u32 floorMs) {
    // For example, 50 ms with a floor of 100 becomes 100 ms, and 30000 ms becomes 20000 ms. With a
    // floor of 0, a timeout of 0 gives a deadline of now.
    const u32 ms = timeoutMs < floorMs ? floorMs : (timeoutMs > 20000 ? 20000 : timeoutMs);
    return nkTty_nowNs() + static_cast<long long>(ms) * 1000000;
}

}  // namespace

// Arguments are checked before the lock. The lock and the ReadScope live in the calling method's
// scope until it returns. *pRecvLeng > 0 on an unsigned value means non-zero.
#define NK_READ_PREAMBLE(buffName)                                     \
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);                     \
    if (!buffName) {                                                   \
        NK_REPORT(kNKErr_invalidPointer, "recvBuff!=NULL");            \
        return kNKErr_invalidPointer;                                  \
    }                                                                  \
    if (!pRecvLeng) {                                                  \
        NK_REPORT(kNKErr_invalidPointer, "pRecvLeng!=NULL");           \
        return kNKErr_invalidPointer;                                  \
    }                                                                  \
    if (!(*pRecvLeng > 0)) {                                           \
        NK_REPORT(kNKErr_invalidParam, "*pRecvLeng>0");                \
        return kNKErr_invalidParam;                                    \
    }                                                                  \
    std::lock_guard<std::mutex> lock(_mtx);                            \
    if (!(_fd > 0)) {                                                  \
        NK_REPORT(kNKErr_invalidCondition, "_fd>0");                   \
        return kNKErr_invalidCondition;                                \
    }                                                                  \
    ReadScope scope(_fd);                                              \
    if (!scope.ok) {                                                   \
        NK_REPORT(kNKErr_serialCtrlError, "ctl_rtn==0");               \
        return kNKErr_serialCtrlError;                                 \
    }

// Returns from the method that uses it.
#define NK_READ_ERROR()                                   \
    do {                                                  \
        NK_REPORT(kNKErr_serialReadError, "len!=-1");     \
        NK_REPORT(kNKErr_serialReadError, "len!=-1");     \
        return kNKErr_serialReadError;                    \
    } while (0)

// Read-ahead bytes are served before the descriptor is touched, and one call never mixes both.
// With 3 bytes left in _rx and n = 10, it returns 3.
ssize_t CNK_serial::takeInput(void* buf, size_t n) {
    if (_rxPos < _rx.size()) {
        const size_t k = std::min(n, _rx.size() - _rxPos);
        std::memcpy(buf, _rx.data() + _rxPos, k);
        _rxPos += k;
        return static_cast<ssize_t>(k);
    }
    return nkTty_readSome(_fd, buf, n);
}

// 1 a byte, 0 the deadline passed, -1 a read error or the device is gone.
int CNK_serial::nextByte(char* c, long long deadlineNs) {
    for (;;) {
        if (_rxPos < _rx.size()) {
            *c = _rx[_rxPos++];
            return 1;
        }
        // Refills in blocks of up to 4096 bytes so the text readers do not make a system call per
        // byte. Resizing to the count read makes _rxPos equal to the size whenever the buffer is
        // empty.
        _rx.resize(4096);
        _rxPos = 0;
        const ssize_t n = nkTty_readSome(_fd, _rx.data(), _rx.size());
        _rx.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (n < 0) return -1;
        if (n > 0) continue;
        const int w = waitReadable(deadlineNs);
        if (w <= 0) return w;
    }
}

// Returns false only on a read error or an unplug. When the deadline passes it returns true with
// what arrived: wanting 8 and getting 5 leaves got = 5.
bool CNK_serial::fillLocked(u8* buf, u32 want, long long deadlineNs, u32* got) {
    *got = 0;
    while (*got < want) {
        const int w = waitReadable(deadlineNs);
        if (w < 0) return false;
        if (w == 0) break;
        const ssize_t n = takeInput(buf + *got, want - *got);
        if (n < 0) return false;
        *got += static_cast<u32>(n);
    }
    return true;
}

// At most cap bytes are stored. The NUL follows only while there is room, so a full buffer has no
// terminator. A delimiter completed by the cap-th byte counts as full: with cap 4, "OK\r\n"
// returns full.
CNK_serial::TextEnd CNK_serial::readTextLocked(char* buf, u32 cap, const char* delimiter, size_t dlen,
                                               long long deadlineNs, u32* got) {
    *got = 0;
    buf[0] = '\0';
    for (;;) {
        char c;
        const int r = nextByte(&c, deadlineNs);
        if (r < 0) return TextEnd::error;
        if (r == 0) return TextEnd::timeout;
        buf[(*got)++] = c;
        if (*got >= cap) return TextEnd::full;
        buf[*got] = '\0';
        // Only the tail can newly hold the delimiter.
        if (endsWith(buf, *got, delimiter, dlen)) return TextEnd::delimiter;
    }
}

// Waits until the buffer is full or the deadline passes, at least 100 ms. Partial data is a
// success with its count, and nothing at all is a time-out.
u16 CNK_serial::Read(u8* recvBuff, u32* pRecvLeng, u32 timeoutMs) {
    NK_READ_PREAMBLE(recvBuff)
    u32 got;
    if (!fillLocked(recvBuff, *pRecvLeng, readDeadline(timeoutMs, 100), &got)) NK_READ_ERROR();
    *pRecvLeng = got;
    NK_CHECK_OR_RETURN(got != 0, kNKErr_serialReadTimeout, "");
    return kNKErr_OK;
}

// Returns after the first data, whatever its size. No NUL is added.
u16 CNK_serial::Read(char* recvBuff, u32* pRecvLeng, u32 timeoutMs) {
    NK_READ_PREAMBLE(recvBuff)
    const u32 cap = *pRecvLeng;
    const long long deadline = readDeadline(timeoutMs, 100);
    for (;;) {
        const int w = waitReadable(deadline);
        if (w < 0) NK_READ_ERROR();
        if (w == 0) break;
        const ssize_t n = takeInput(recvBuff, cap);
        if (n < 0) NK_READ_ERROR();
        if (n > 0) {
            *pRecvLeng = static_cast<u32>(n);
            return kNKErr_OK;
        }
    }
    *pRecvLeng = 0;
    NK_REPORT(kNKErr_serialReadTimeout, "");
    return kNKErr_serialReadTimeout;
}

u16 CNK_serial::Read(char* recvBuff, u32* pRecvLeng, char* delimiter, u32 timeoutMs, u32 pollUs) {
    (void)pollUs;  // reads wait in poll for data, not in fixed pauses
    if (!nkObj_isValid(this)) return kNKErr_objectNotAvailable;
    NK_CHECK_OR_RETURN(delimiter && std::strlen(delimiter) != 0, kNKErr_invalidParam,
                       "delimiter!=NULL && strlen(delimiter)>0");
    NK_READ_PREAMBLE(recvBuff)
    u32 got;
    const TextEnd end =
        readTextLocked(recvBuff, *pRecvLeng, delimiter, std::strlen(delimiter), readDeadline(timeoutMs, 0), &got);
    if (end == TextEnd::error) NK_READ_ERROR();
    *pRecvLeng = got;
    // A full buffer is an error, and *pRecvLeng still tells how many bytes were taken.
    if (end == TextEnd::full) {
        std::printf(". receive %ld\n", static_cast<long>(got));
        NK_REPORT(kNKErr_invalidBufferSize, "");
        return kNKErr_invalidBufferSize;
    }
    if (end == TextEnd::delimiter) return kNKErr_OK;
    NK_REPORT_AS(name, kNKErr_serialReadTimeout, "");
    return kNKErr_serialReadTimeout;
}

u16 CNK_serial::checkReplyRoom(const char* func, const u32* pRecvLeng) {
    // Null and zero pass here so that the preamble reports them. Otherwise there must be room for
    // address, function and the two CRC bytes.
    NK_CHECK_OR_RETURN_IN(func, !pRecvLeng || *pRecvLeng <= 0 || *pRecvLeng >= 4, kNKErr_invalidParam, "*pRecvLeng>=4");
    return kNKErr_OK;
}

u16 CNK_serial::Read_modBus_rtu(u8* recvBuff, u32* pRecvLeng, u32 timeoutMs) {
    if (!nkObj_isValid(this)) return kNKErr_objectNotAvailable;
    if (const u16 rc = checkReplyRoom(__func__, pRecvLeng)) return rc;
    NK_READ_PREAMBLE(recvBuff)
    const double t0 = nowMs();
    // The caller's length is the exact reply size expected. Fewer bytes by the deadline count as a
    // time-out, after the received bytes have been printed.
    const u32 bufferSize = *pRecvLeng;
    u32 receivedLeng;
    if (!fillLocked(recvBuff, bufferSize, readDeadline(timeoutMs, 0), &receivedLeng)) NK_READ_ERROR();
    printFrame("recv", receivedLeng, nowMs() - t0, recvBuff);
    *pRecvLeng = receivedLeng;
    NK_CHECK_OR_RETURN(receivedLeng == bufferSize, kNKErr_serialReadTimeout, "receivedLeng==bufferSize");
    // The CRC covers everything but the last two bytes, which are read low byte first. For an
    // 8-byte reply, bytes 0 to 5 are checked against bytes 6 and 7.
    const u16 crc16 = nkUtil_crc16(recvBuff, receivedLeng - 2);
    const u16 stored = nkBytes_le16(recvBuff + receivedLeng - 2);
    NK_CHECK_OR_RETURN(crc16 == stored, kNKErr_fixtModBus_crc_error, "crc16==*(uint16_t*)(recvBuff+receivedLeng-2)");
    return kNKErr_OK;
}

u16 CNK_serial::Read_modBus_ascii(char* recvBuff, u32* pRecvLeng, u32 timeoutMs) {
    if (!nkObj_isValid(this)) return kNKErr_objectNotAvailable;
    if (const u16 rc = checkReplyRoom(__func__, pRecvLeng)) return rc;
    NK_READ_PREAMBLE(recvBuff)
    u32 got;
    // Returns the text as received, from the colon through CR LF.
    const TextEnd end = readTextLocked(recvBuff, *pRecvLeng, "\r\n", 2, readDeadline(timeoutMs, 0), &got);
    if (end == TextEnd::error) NK_READ_ERROR();
    *pRecvLeng = got;
    NK_CHECK_OR_RETURN(end != TextEnd::full, kNKErr_invalidBufferSize, "");
    if (end == TextEnd::delimiter) return kNKErr_OK;
    NK_REPORT(kNKErr_serialReadTimeout, "found==true");
    return kNKErr_serialReadTimeout;
}

// ---------------------------------------------------------------- flush and modem lines

u16 CNK_serial::Flush(u8 queue) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    NK_CHECK_OR_RETURN(_fd > 0, kNKErr_invalidCondition, "_fd>0");
    int sel;
    // 1 flushes input, 2 output, 3 both.
    switch (queue) {
    case 1: sel = TCIFLUSH; break;
    case 2: sel = TCOFLUSH; break;
    case 3: sel = TCIOFLUSH; break;
    default:
        NK_REPORT(kNKErr_invalidParam, "queue>=1 && queue<=3");
        return kNKErr_invalidParam;
    }
    // The read-ahead is dropped with any input flush, so no stale bytes outlive it.
    if (sel != TCOFLUSH) dropInput();
    if (tcflush(_fd, sel) != 0) {
        if (nkObj_isValid(logManager)) logManager->printText(kVL1, ". Error %s\n", std::strerror(errno));
        NK_REPORT(kNKErr_serialCtrlError, "ctl_rtn==0");
        return kNKErr_serialCtrlError;
    }
    return kNKErr_OK;
}

u16 CNK_serial::modemLinesLocked(const char* func, int* bits) {
    NK_CHECK_OR_RETURN_IN(func, _fd > 0, kNKErr_invalidCondition, "_fd>0");
    *bits = 0;
    NK_CHECK_OR_RETURN_IN(func, g_modemIoctl.load()(_fd, TIOCMGET, bits) == 0, kNKErr_serialCtrlError, "ctl_rtn==0");
    return kNKErr_OK;
}

// Returns -1 on a closed port or a failed ioctl, otherwise 1 when the line is set and 0 when it is
// not.
int CNK_serial::modemGet(int bit) {
    NK_VALID_OR_RETURN(-1);
    std::lock_guard<std::mutex> lock(_mtx);
    int bits;
    if (modemLinesLocked(__func__, &bits) != kNKErr_OK) return -1;
    return (bits & bit) ? 1 : 0;
}

u16 CNK_serial::modemSet(int bit, bool on) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    int bits;
    if (const u16 rc = modemLinesLocked(__func__, &bits)) return rc;
    // Read, change, write back, so the other lines keep their state. With DTR and RTS set,
    // clearing RTS leaves only DTR.
    bits = on ? (bits | bit) : (bits & ~bit);
    NK_CHECK_OR_RETURN(g_modemIoctl.load()(_fd, TIOCMSET, &bits) == 0, kNKErr_serialCtrlError, "ctl_rtn==0");
    return kNKErr_OK;
}

// Each getter and setter passes its own modem line to the shared helpers.
int CNK_serial::dtr_get() { return modemGet(TIOCM_DTR); }
int CNK_serial::dsr_get() { return modemGet(TIOCM_DSR); }
int CNK_serial::cts_get() { return modemGet(TIOCM_CTS); }
int CNK_serial::rts_get() { return modemGet(TIOCM_RTS); }
u16 CNK_serial::dtr_set(bool on) { return modemSet(TIOCM_DTR, on); }
u16 CNK_serial::dsr_set(bool on) { return modemSet(TIOCM_DSR, on); }
u16 CNK_serial::cts_set(bool on) { return modemSet(TIOCM_CTS, on); }
u16 CNK_serial::rts_set(bool on) { return modemSet(TIOCM_RTS, on); }
