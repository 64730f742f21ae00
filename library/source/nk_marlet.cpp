// Reference meter of the multimeter board's calibration (short text commands,
// one reply line each), and the multimeter board itself (HID feature reports and
// a CDC tty for bulk data).
#include "nk_marlet.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>

#include "nk_bytes.h"
#include "nk_error.h"
#include "nk_tty.h"
#include "nk_unplug.h"
#include "number/pf_number.h"

namespace {

// Steady-clock seconds, used only for differences that time each meter reading in the log.
double nowSec() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The meter's number: the line up to its "\n", read in the C locale. False when
// the line holds no number at all.
bool replyNumber(const char* reply, double* out) {
    // Copies at most 127 characters and cuts the copy after its first newline, so the parse never
    // reads past the meter's line. A parse that consumes nothing, or a result that is infinite or
    // NaN, counts as no number.
    char line[128];
    std::snprintf(line, sizeof(line), "%s", reply);
    if (char* nl = std::strchr(line, '\n')) nl[1] = '\0';
    char* end = nullptr;
    const double v = pf::number::parse(line, &end);
    if (end == line || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Rail index 0 names CH3 and index 2 names CH1. For example, readAgilentV(0) sends "VOLT_CH3\n".
const char* const kRail[3] = {"CH3", "CH2", "CH1"};

// A log line of either board, formatted in the C locale; none without a log manager.
void printLine(CNK_logManager* lm, t_nkVbsLvl level, const char* format, va_list args) {
    // The message is formatted into 512 bytes and then passed as a "%s" argument, so percent signs
    // in the result are not formatted a second time.
    if (!nkObj_isValid(lm)) return;
    char text[512];
    pf::number::vformat(text, sizeof(text), format, args);
    lm->printText(level, "%s", text);
}

}  // namespace

// One wait shared by every reference meter; create reads it before opening each port.
std::atomic<u32> CNK_marletCal::startWaitMs{1500};

CNK_marletCal::CNK_marletCal() { NK_CLASS_NAME(); }

CNK_marletCal::CNK_marletCal(CNK_logManager* lm) {
    NK_CLASS_NAME();
    if (lm) setLogManager(lm);
}

CNK_marletCal::~CNK_marletCal() {
    if (!nkObj_isValid(this)) return;
    if (_serial) {
        _serial->Close();
        delete _serial;
        _serial = nullptr;
    }
}

u16 CNK_marletCal::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Sleeps startWaitMs before the port is opened at 19200 baud 8N1. A port that cannot be created
// deletes the half-built object and returns null. Registering as the port's callback is what
// routes an unplug to onSerialDisconnected.
CNK_marletCal* CNK_marletCal::create(CNK_usbDev* pUsbDev) {
    NK_GUARD(pUsbDev, NK_REPORT_FN(kNKErr_invalidParam, "pUsbDev!=NULL"), nullptr);
    auto* pMarletCal = new CNK_marletCal();
    std::this_thread::sleep_for(std::chrono::milliseconds(startWaitMs.load()));
    pMarletCal->_serial = CNK_serial::create(pUsbDev, 19200, k_nkSerialFormat_8N1, 1, nullptr);
    if (!pMarletCal->_serial) {
        NK_REPORT_FN(kNKErr_objectCreationFailed, "pMarletCal->_serial!=NULL");
        delete pMarletCal;
        return nullptr;
    }
    pMarletCal->_serial->setCallback(kNKMarletCal_callbackId, pMarletCal);
    return pMarletCal;
}

void CNK_marletCal::logLine(t_nkVbsLvl level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(logManager, level, format, args);
    va_end(args);
}

// Takes the operation lock, so an Open waits for any exchange already running.
u16 CNK_marletCal::Open() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_opMtx);
    NK_CHECK_OR_RETURN(_serial, kNKErr_invalidCondition, "_serial!=NULL");
    const u16 rc = _serial->Open();
    if (rc) NK_REPORT(rc, "_serial->Open()");
    return rc;
}

void CNK_marletCal::Close() {
    NK_VALID_OR_RETURN_VOID();
    std::lock_guard<std::mutex> lock(_opMtx);
    if (_serial) _serial->Close();
}

// Only one callback is held. Setting a second non-null callback is refused, while passing null
// clears the current one.
void CNK_marletCal::setCallback(u32, INK_marletCalCallback* callback) {
    NK_VALID_OR_RETURN_VOID();
    if (callback && _callback) {
        logLine(kVL1, "[Err] %s Only Accept One Callback", name);
        return;
    }
    _callback = callback;
}

// After _serial is cleared, every later exchange fails with kNKErr_invalidCondition. The object
// then deletes itself, so neither the owner nor the callback may use it once the notice is
// handled.
void CNK_marletCal::onSerialDisconnected(u32, t_nkUsbDevInfo& info) {
    NK_VALID_OR_RETURN_VOID();
    {
        // A reading in flight on another thread ends first (its read was woken).
        std::lock_guard<std::mutex> lock(_opMtx);
        _serial = nullptr;  // the port frees itself when this returns
    }
    if (_callback) _callback->onMarletCalDisconnected(kNKMarletCal_callbackId, info);
    if (nkObj_isValid(this)) delete this;
}

// The caller holds _opMtx. Stale input is cleared first so the reply read is this command's own.
// Commands are cut to 63 characters by the 64-byte copy. The read waits for "\n" with a limit of
// 1000 and a poll interval of 520 µs.
u16 CNK_marletCal::exchange(const char* command, char* reply, u32 size) {
    NK_CHECK_OR_RETURN(_serial, kNKErr_invalidCondition, "_serial!=NULL");
    u16 rc = _serial->clear_readBuffer();
    NK_CHECK_OR_RETURN(!rc, rc, "clear_readBuffer");
    char text[64];
    std::snprintf(text, sizeof(text), "%s", command);
    rc = _serial->Write(reinterpret_cast<u8*>(text), static_cast<u32>(std::strlen(text)));
    NK_CHECK_OR_RETURN(!rc, rc, command);
    u32 len = size;
    char delimiter[] = "\n";
    // One byte time at 19200 baud between polls.
    rc = _serial->Read(reply, &len, delimiter, 1000, 1000000 / 1920);
    NK_CHECK_OR_RETURN(!rc, rc, "Read");
    // Always terminates the reply. A reply that fills the buffer loses its last byte: with size
    // 128 and len 128, byte 127 becomes '\0'.
    reply[len < size ? len : size - 1] = '\0';
    logLine(kVL1, "read buffer: %s", reply);
    return kNKErr_OK;
}

// A null value or a channel above 2 fails without touching the meter. A reply that holds "FAIL" or
// no number fails too, and *value is written only on success. The elapsed time is logged on every
// path.
u16 CNK_marletCal::readAgilentV(u8 channel, double* value) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_opMtx);
    const double t0 = nowSec();
    logLine(kVL1, "* read agilent voltage *");
    u16 rc = kNKErr_OK;
    char reply[128] = "";
    double v = 0;
    if (!value || channel > 2) {
        rc = kNKErr_dmmVReadFailed;
        NK_REPORT(rc, value ? "channel<=2" : "value!=NULL");
    } else {
        char cmd[32];
        std::snprintf(cmd, sizeof(cmd), "VOLT_%s\n", kRail[channel]);
        rc = exchange(cmd, reply, sizeof(reply));
        if (rc == kNKErr_OK && (std::strstr(reply, "FAIL") || !replyNumber(reply, &v))) {
            rc = kNKErr_dmmVReadFailed;
            NK_REPORT(rc, "reply is a number");
        }
        if (rc == kNKErr_OK) *value = v;
    }
    logLine(kVL1, "* read Agilent voltage %s [in %.3f sec] *", rc ? "FAILED" : "PASSED", nowSec() - t0);
    return rc;
}

// The select line is built from the range and the kind, for example "mA_ADJ_CH3\n" for range 1 and
// rail 0. It is sent a second time when the first reply lacks "OK". The channel then goes out as a
// decimal line, and its reply is scaled by 1000; for example, "0.0025" gives 2.5.
u16 CNK_marletCal::readCurrent(const char* kind, u8 powerRail, u8 channel, u8 range, double* value) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_opMtx);
    const double t0 = nowSec();
    logLine(kVL1, "* read agilent current powerRail:%d, Channel:%d, Range:%d*", powerRail, channel, range);
    u16 rc = kNKErr_OK;
    char reply[128] = "";
    if (!value || powerRail > 2) {
        rc = kNKErr_dmmVReadFailed;
        NK_REPORT(rc, value ? "powerRail<=2" : "value!=NULL");
    } else {
        char select[32];
        std::snprintf(select, sizeof(select), "%s_%s_%s\n", range ? "mA" : "uA", kind, kRail[powerRail]);
        rc = exchange(select, reply, sizeof(reply));
        if (rc == kNKErr_OK && !std::strstr(reply, "OK")) rc = exchange(select, reply, sizeof(reply));
        if (rc == kNKErr_OK && !std::strstr(reply, "OK")) {
            rc = kNKErr_dmmVReadFailed;
            NK_REPORT(rc, "strstr(readBuff,\"OK\")");
        }
        if (rc == kNKErr_OK) {
            char index[16];
            std::snprintf(index, sizeof(index), "%d\n", channel);
            rc = exchange(index, reply, sizeof(reply));
        }
        if (rc == kNKErr_OK) rc = tableReading(__func__, reply, 1000.0, value);
    }
    logLine(kVL1, "* read Agilent current %s [in %.3f sec] *", rc ? "FAILED" : "PASSED", nowSec() - t0);
    return rc;
}

// "FAIL" always fails. "END" returns kNKMarletCal_end and leaves *value untouched, and because of
// the || short-circuit such a reply is never parsed. Any other reply must hold a number, which is
// multiplied by scale.
u16 CNK_marletCal::tableReading(const char* op, const char* reply, double scale, double* value) {
    double v = 0;
    NK_CHECK_OR_RETURN_IN(op, !std::strstr(reply, "FAIL") && (std::strstr(reply, "END") || replyNumber(reply, &v)),
                          kNKErr_dmmVReadFailed, "reply is a number");
    if (std::strstr(reply, "END")) {
        logLine(kVL1, "[Err] end of table (%d)", kNKMarletCal_end);
        return kNKMarletCal_end;
    }
    *value = v * scale;
    return kNKErr_OK;
}

u16 CNK_marletCal::readAgilentI(u8 powerRail, u8 channel, u8 range, double* value) {
    return readCurrent("ADJ", powerRail, channel, range, value);
}

u16 CNK_marletCal::readAgilentIforTest(u8 powerRail, u8 channel, u8 range, double* value) {
    return readCurrent("CHK", powerRail, channel, range, value);
}

// Sends a line such as "RES_ADJ_3\n" for index 3 and takes the reply unscaled. An "END" reply
// marks the end of the table.
u16 CNK_marletCal::readResistance(const char* kind, u8 index, double* value) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_opMtx);
    const double t0 = nowSec();
    logLine(kVL1, "* read agilent resistance *");
    u16 rc = kNKErr_OK;
    char reply[128] = "";
    if (!value) {
        rc = kNKErr_dmmVReadFailed;
        NK_REPORT(rc, "value!=NULL");
    } else {
        char cmd[32];
        std::snprintf(cmd, sizeof(cmd), "RES_%s_%d\n", kind, index);
        rc = exchange(cmd, reply, sizeof(reply));
        if (rc == kNKErr_OK) rc = tableReading(__func__, reply, 1.0, value);
    }
    logLine(kVL1, "* read Agilent resistance %s [in %.3f sec] *", rc ? "FAILED" : "PASSED", nowSec() - t0);
    return rc;
}

u16 CNK_marletCal::readAgilentR(u8 index, double* value) { return readResistance("ADJ", index, value); }

u16 CNK_marletCal::readAgilentRforTest(u8 index, double* value) { return readResistance("CHK", index, value); }

// Only the exchange itself can fail here; the text of the reply is logged but not checked.
u16 CNK_marletCal::resetAgilent() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_opMtx);
    const double t0 = nowSec();
    logLine(kVL1, "* reset agilent *");
    char reply[128] = "";
    const u16 rc = exchange("RST\n", reply, sizeof(reply));
    logLine(kVL1, "* reset Agilent %s [in %.3f sec] *", rc ? "FAILED" : "PASSED", nowSec() - t0);
    return rc;
}

// ================================================================ multimeter board

// Every operation: a valid board whose device is still there, one operation at a time.
#define NK_MARLET_OP()                                    \
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);        \
    std::lock_guard<std::recursive_mutex> opLock(_opMtx); \
    if (!_dev || _gone.load()) return kNKErr_objectNotAvailable

namespace {

// HID feature report type 3 in the high byte of the request value, ORed with the report id in the
// low byte.
constexpr u16 kFeature = 0x0300;
// Allocated only together with an open bulk tty, and freed by releaseBulkLocked.
constexpr u32 kReadBufferSize = 64 * 1024;
constexpr u32 kSpiMaxRecv = 0x7FFF;  // R travels in 15 bits

double nowMsec() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The bulk channel's line: 115200 baud, 8 bits, and binary (no CR/NL translation,
// flow-control characters or stripping on input).
bool bulkLineSettings(termios& t) {
    // With VMIN 0 and VTIME 1, a read on an idle line returns 0 after at most 0.1 s instead of
    // blocking. Always returns true.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return true;
}

}  // namespace

// The gate is shared, so the unplug path can keep using it after this object has been deleted.
CNK_marlet::CNK_marlet() : _gate(std::make_shared<NK_unplugGate>()) { NK_CLASS_NAME(); }

// Locks are taken in the order _opMtx then _linkMtx, the same order as the unplug path. The device
// is handed back only after both locks are released.
CNK_marlet::~CNK_marlet() {
    // Either this delete or the unplug path tears the board down, never both.
    if (!_gate->enterDestructor()) return;
    CNK_usbDev* dev;
    std::shared_ptr<NK_usbDevGate> devGate;
    {
        std::lock_guard<std::recursive_mutex> opLock(_opMtx);
        // The bulk channel is the board's: it is given back, not left open.
        releaseBulkLocked();
        std::lock_guard<std::mutex> link(_linkMtx);
        dev = _dev;
        _dev = nullptr;
        devGate = std::move(_devGate);
    }
    // The device's unplug no longer calls into this board; the device goes once,
    // whichever side frees it.
    if (devGate) CNK_usbDev::releaseByOwner(dev, devGate, this);
}

u16 CNK_marlet::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

void CNK_marlet::logLine(t_nkVbsLvl level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    printLine(logManager, level, format, args);
    va_end(args);
}

// The device and its gate are linked under _linkMtx before this board registers as the device's
// callback, so an unplug arriving at once finds _dev set. A failed allocation is undone by delete,
// which runs the destructor and unlinks the device.
CNK_marlet* CNK_marlet::create(CNK_usbDev* pUsbDev) {
    NK_GUARD(pUsbDev, NK_REPORT_AS("CNK_marlet", kNKErr_memoryAllocationFailed, "pUsbDev!=NULL"), nullptr);
    auto* m = new CNK_marlet();
    {
        std::lock_guard<std::mutex> link(m->_linkMtx);
        m->_dev = pUsbDev;
        m->_devGate = pUsbDev->_gate;
    }
    pUsbDev->setCallback(0, m);
    const u16 rc = m->allocateResource();
    if (rc) {
        NK_REPORT_AS("CNK_marlet", rc, "allocateResource()==0");
        delete m;
        return nullptr;
    }
    return m;
}

// Interface 3 (HID) is required. Interface 2 (bulk) is optional: without it the call still
// succeeds, and every bulk method later refuses on its descriptor check. A tty that is already
// open is left as it is.
u16 CNK_marlet::allocateResource() {
    NK_MARLET_OP();
    u16 rc = _dev->getInterfaceNumber(3, &_hidInterface);
    if (rc) {
        // 255 marks no HID channel, which makes hidSet and hidGet refuse with
        // kNKErr_noTestCtrlBrd.
        _hidInterface = 255;
        NK_REPORT(rc, "getInterfaceNumber(3)==0");
        return rc;
    }
    std::printf("[Marlet] Found HID Channel\n");
    if (_dev->getInterfaceNumber(2, &_bulkInterface) != kNKErr_OK) {
        _bulkInterface = 255;
        return kNKErr_OK;
    }
    std::printf("[Marlet] Found Bulk Data Channcel\n");
    if (_commDataFd > 0) return kNKErr_OK;
    // The board's own tty, never another adapter's.
    char path[64];
    rc = _dev->getBsdPath(path, sizeof(path));
    NK_CHECK_OR_RETURN(!rc, rc, "getBsdPath()==0");
    std::printf("Modem found with BSD path: %s\n", path);
    int fd = -1;
    std::unique_ptr<termios> saved;
    // A line on descriptor 0 is refused, not moved.
    const t_nkTtyOpen step = nkTty_openRaw(path, false, bulkLineSettings, &fd, &saved);
    // A failed open returns kNKErr_serialOpenError. A tty that opened but whose settings could not
    // be saved or applied is closed and reported as kNKErr_serialCtrlError.
    NK_CHECK_OR_RETURN(step != k_nkTtyOpenFailed, kNKErr_serialOpenError, "_commDataFd>0");
    if (step != k_nkTtyOpened) {
        close(fd);
        NK_REPORT(kNKErr_serialCtrlError, step == k_nkTtySaveFailed ? "_pTtyAttr_original!=NULL" : "tcsetattr()==0");
        return kNKErr_serialCtrlError;
    }
    _commDataFd = fd;
    _pTtyAttr_original = std::move(saved);
    _readBuffer = new u8[kReadBufferSize];
    _readBufferSize = kReadBufferSize;
    return kNKErr_OK;
}

// The caller holds _opMtx; this is shared by the destructor, the unplug path and releaseResource.
void CNK_marlet::releaseBulkLocked() {
    nkTty_close(&_commDataFd, &_pTtyAttr_original);
    delete[] _readBuffer;
    _readBuffer = nullptr;
    _readBufferSize = 0;
}

// Does not check _dev, so the bulk channel can be released after an unplug.
u16 CNK_marlet::releaseResource() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::recursive_mutex> opLock(_opMtx);
    releaseBulkLocked();
    return kNKErr_OK;
}

// Callbacks accumulate up to kNKMarlet_maxCallbacks. Duplicates are not filtered, and no method
// removes one.
u16 CNK_marlet::setCallback(u32, INK_marletCallback* callback) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(callback, kNKErr_invalidPointer, "callback!=NULL");
    std::lock_guard<std::mutex> link(_linkMtx);
    NK_CHECK_OR_RETURN(_callbacks.size() < kNKMarlet_maxCallbacks, kNKErr_invalidDataSize, "_callbackCnt<256");
    _callbacks.push_back(callback);
    return kNKErr_OK;
}

// Unplug order: give up if the owner's delete already cleared _dev or the gate refuses; set _gone;
// take _opMtx to wait out the running operation; then release the bulk channel and unlink the
// device. The callbacks run on copies, and the local gate reference stays valid even if this
// object is deleted.
void CNK_marlet::onUsbDevDisconnected(u32 id, t_nkUsbDevInfo& info) {
    std::shared_ptr<NK_unplugGate> gate;
    {
        std::lock_guard<std::mutex> link(_linkMtx);
        // Already let go: the owner is deleting this board.
        if (!_dev) return;
        gate = _gate;
    }
    if (!gate->beginUnplug()) return;
    // A bulk read waiting on the tty ends at its next 0.1 s slice instead of its time-out.
    _gone = true;
    std::vector<INK_marletCallback*> callbacks;
    {
        // The operation in flight ends first; the device frees itself when this returns.
        std::lock_guard<std::recursive_mutex> opLock(_opMtx);
        releaseBulkLocked();
        std::lock_guard<std::mutex> link(_linkMtx);
        _dev = nullptr;
        callbacks = _callbacks;
    }
    gate->tornDown();
    // From here an owner's delete may free this object: only copies are used.
    t_nkUsbDevInfo copy = info;
    for (INK_marletCallback* cb : callbacks)
        if (cb) cb->onMarletDisconnected(id, copy);
    if (gate->mayDelete()) delete this;
    gate->finished();
}

// HID SET_REPORT (request 0x09) of a feature report on the HID interface.
u16 CNK_marlet::hidSet(const char* op, u8 id, const void* data, u32 length) {
    NK_CHECK_OR_RETURN_IN(op, _hidInterface != 255, kNKErr_noTestCtrlBrd, "_hidInterface!=255");
    const u16 rc = _dev->setInterfaceRequest(_hidInterface, 0x09, kFeature | id, const_cast<void*>(data), length);
    if (rc) NK_REPORT_IN(op, rc, "setReport()==0");
    return rc;
}

// HID GET_REPORT (request 0x01) of a feature report.
u16 CNK_marlet::hidGet(const char* op, u8 id, void* data, u32 length) {
    NK_CHECK_OR_RETURN_IN(op, _hidInterface != 255, kNKErr_noTestCtrlBrd, "_hidInterface!=255");
    const u16 rc = _dev->getInterfaceRequest(_hidInterface, 0x01, kFeature | id, data, length);
    if (rc) NK_REPORT_IN(op, rc, "getReport()==0");
    return rc;
}

// Report 0x79 carries the board's result byte, where 0 means success. With raw set, a nonzero byte
// is returned as the error code itself; otherwise it becomes kNKErr_actionFailed.
u16 CNK_marlet::status(const char* op, bool raw) {
    u8 b = 0xFF;
    const u16 rc = hidGet(op, 0x79, &b, 1);
    if (rc) return rc;
    if (b == 0) return kNKErr_OK;
    const u16 code = raw ? b : static_cast<u16>(kNKErr_actionFailed);
    NK_REPORT_IN(op, code, "marletFwReturn==0");
    return code;
}

u16 CNK_marlet::getReport(u8 id, void* data, u32 length) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(data && length != 0, kNKErr_invalidParam, "data!=NULL && length>0");
    return hidGet(__func__, id, data, length);
}

u16 CNK_marlet::setReport(u8 id, void* data, u32 length) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(data && length != 0, kNKErr_invalidParam, "data!=NULL && length>0");
    return hidSet(__func__, id, data, length);
}

// The version is cached and 0xFFFF means not read yet. A failed read is not cached, so the next
// call tries again. The caller must not hold _mtx, which is not recursive.
u16 CNK_marlet::readFwVersion(const char* op) {
    std::lock_guard<std::mutex> lock(_mtx);
    if (_fwVersion != 0xFFFF) return _fwVersion;
    u8 b[2];
    if (hidGet(op, 0x8C, b, 2) != kNKErr_OK) return 0xFFFF;
    _fwVersion = nkBytes_be16(b);
    return _fwVersion;
}

u16 CNK_marlet::fwVersion() {
    NK_VALID_OR_RETURN(0xFFFF);
    std::lock_guard<std::recursive_mutex> opLock(_opMtx);
    // After an unplug the cached version is returned, which is 0xFFFF if it was never read.
    if (!_dev || _gone.load()) return _fwVersion;
    return readFwVersion(__func__);
}

// Reads 32 bytes once and terminates them at index 32. Until a read succeeds, the buffer is
// returned as it stands.
const char* CNK_marlet::boardSn() {
    NK_VALID_OR_RETURN(nullptr);
    std::lock_guard<std::recursive_mutex> opLock(_opMtx);
    std::lock_guard<std::mutex> lock(_mtx);
    if (!_serialValid && _dev && !_gone.load()) {
        char sn[32];
        if (hidGet(__func__, 0x8F, sn, 32) == kNKErr_OK) {
            std::memcpy(_boardSn, sn, 32);
            _boardSn[32] = '\0';
            _serialValid = true;
        }
    }
    return _boardSn;
}

// The LDO and DMM readings need a firmware above 1041; a version that cannot be
// read (0xFFFF) lets the command go on to the board.
u16 CNK_marlet::firmwareGate(const char* op) {
    // For example, version 1041 is refused and 1042 passes.
    NK_CHECK_OR_RETURN_IN(op, readFwVersion(op) > 1041, kNKErr_notSupported, "fwVersion()>1041");
    return kNKErr_OK;
}

u16 CNK_marlet::spi_set_speed(float MHz) {
    NK_MARLET_OP();
    std::lock_guard<std::mutex> lock(_mtx);
    // For example, 2.5 MHz gives 25. Speeds run from 0.1 to 25.5 MHz, and the value is truncated,
    // so 0.15 MHz gives 1.
    const float tenths = MHz * 10;  // NaN fails both tests
    NK_CHECK_OR_RETURN(tenths >= 1, kNKErr_invalidParam, "spiSpeed_MHz*10>0");
    // The board takes the speed in one byte.
    NK_CHECK_OR_RETURN(tenths < 256, kNKErr_invalidParam, "spiSpeed_MHz*10<256");
    const u8 b = static_cast<u8>(tenths);
    return hidSet(__func__, 0x8A, &b, 1);
}

// Report 0x8A read as a little-endian 16-bit size and cached. It returns 0 when the read fails,
// and a 0 size is asked for again on the next call.
u16 CNK_marlet::spi_get_buffer_size() {
    NK_VALID_OR_RETURN(0);
    std::lock_guard<std::recursive_mutex> opLock(_opMtx);
    std::lock_guard<std::mutex> lock(_mtx);
    if (_spiBufferSize == 0 && _dev && !_gone.load()) {
        u8 b[2];
        if (hidGet(__func__, 0x8A, b, 2) != kNKErr_OK) return 0;
        _spiBufferSize = static_cast<float>(nkBytes_le16(b));
    }
    return static_cast<u16>(_spiBufferSize);
}

// The send data goes out in 62-byte pieces behind two header bytes holding the 15-bit receive
// length, with 0x80 set on every packet but the last. Packets that are not last are sent as a full
// 64 bytes. An empty send still sends one 2-byte header.
u16 CNK_marlet::spi_sendRecv(const u8* sendBuff, u32 sendLength, u8* recvBuff, u32 recvLength) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(sendBuff || !sendLength, kNKErr_invalidPointer, "sendBuff!=NULL");
    NK_CHECK_OR_RETURN(recvBuff || !recvLength, kNKErr_invalidPointer, "recvBuff!=NULL");
    NK_CHECK_OR_RETURN(recvLength <= kSpiMaxRecv, kNKErr_invalidParam, "recvLength<=0x7FFF");
    std::lock_guard<std::mutex> lock(_mtx);
    const u8 rHigh = static_cast<u8>(recvLength >> 8), rLow = static_cast<u8>(recvLength);
    u32 at = 0;
    do {
        const u32 n = sendLength - at > 62 ? 62 : sendLength - at;
        const bool last = at + n >= sendLength;
        u8 pkt[64] = {static_cast<u8>(last ? rHigh : (0x80 | rHigh)), rLow};
        if (n) std::memcpy(pkt + 2, sendBuff + at, n);
        // For example, sending 130 bytes with recvLength 300 (0x012C) sends packets of 62, 62 and
        // 6 data bytes. The first two start 0x81 0x2C and the last, 8 bytes long, starts 0x01
        // 0x2C. The 300 bytes then come back in five reads of 64, 64, 64, 64 and 44.
        const u16 rc = _dev->setRequest(0x0089, pkt, last ? n + 2 : 64);
        NK_CHECK_OR_RETURN(!rc, rc, "setRequest(0x0089)==0");
        at += n;
    } while (at < sendLength);
    for (u32 got = 0; got < recvLength;) {
        const u32 n = recvLength - got > 64 ? 64 : recvLength - got;
        const u16 rc = _dev->getRequest(0x0089, recvBuff + got, n);
        NK_CHECK_OR_RETURN(!rc, rc, "getRequest(0x0089)==0");
        got += n;
    }
    return kNKErr_OK;
}

// Writes {line, 0x02} to report 0x80, checks the board's result, then reads one byte back. *pOnOff
// is 0xFF on any failure and 0 or 1 otherwise.
u16 CNK_marlet::gpi_get_status(u8 line, u8* pOnOff) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(pOnOff, kNKErr_invalidPointer, "pOnOff!=NULL");
    *pOnOff = 0xFF;
    const u8 cmd[2] = {line, 0x02};
    u16 rc = hidSet(__func__, 0x80, cmd, 2);
    if (!rc) rc = status(__func__, false);
    u8 b = 0;
    if (!rc) rc = hidGet(__func__, 0x80, &b, 1);
    if (rc) return rc;
    *pOnOff = b ? 1 : 0;
    return kNKErr_OK;
}

u16 CNK_marlet::gpo_set_status(u8 line, bool on) {
    NK_MARLET_OP();
    const u8 cmd[2] = {line, static_cast<u8>(on ? 1 : 0)};
    const u16 rc = hidSet(__func__, 0x80, cmd, 2);
    return rc ? rc : status(__func__, false);
}

// The voltage is widened to a double and copied in host byte order after the id, making a 9-byte
// report.
u16 CNK_marlet::ldo_set_voltage(u8 ldoId, float volts) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(ldoId < 3, kNKErr_invalidParam, "ldoId<3");
    u16 rc = firmwareGate(__func__);
    if (rc) return rc;
    u8 cmd[9] = {ldoId};
    const double v = volts;
    std::memcpy(cmd + 1, &v, 8);
    rc = hidSet(__func__, 0x83, cmd, 9);
    return rc ? rc : status(__func__, false);
}

// The id must lie between MCU_AD1 and MCU_AD8. The 8-byte reply is taken as a host-order double
// and narrowed to float.
u16 CNK_marlet::adc_get_reading(u8 adcId, float* pVoltage) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(pVoltage, kNKErr_invalidParam, "pVoltage!=NULL");
    NK_CHECK_OR_RETURN(adcId <= MCU_AD8, kNKErr_invalidParam, "adcId<=MCU_AD8");
    NK_CHECK_OR_RETURN(adcId >= MCU_AD1, kNKErr_invalidParam, "adcId>=MCU_AD1");
    const u8 cmd[3] = {adcId, 0x0A, 0x01};
    u8 b[8];
    u16 rc = hidSet(__func__, 0x81, cmd, 3);
    if (!rc) rc = hidGet(__func__, 0x81, b, 8);
    if (rc) return rc;
    double v;
    std::memcpy(&v, b, 8);
    *pVoltage = static_cast<float>(v);
    return kNKErr_OK;
}

// Three 2-byte commands go to report 0x82; the first failure, including the firmware gate, skips
// every later step. Only after the board's result is checked is the raw reading read back.
u16 CNK_marlet::dmmExchange(const char* op, u8 channel, u8 c, u8 second, u8 third, t_nkMarlet_dmm_reading* pReading) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN_IN(op, channel < 4, kNKErr_invalidParam, "channel>=0 && channel<4");
    NK_CHECK_OR_RETURN_IN(op, pReading, kNKErr_invalidPointer, "pReading!=NULL");
    u16 rc = firmwareGate(op);
    const u8 cmds[3][2] = {{c, 0x09}, {channel, second}, {channel, third}};
    for (const auto& cmd : cmds)
        if (!rc) rc = hidSet(op, 0x82, cmd, 2);
    if (!rc) rc = status(op, false);
    if (!rc) rc = hidGet(op, 0x82, pReading->raw, sizeof(pReading->raw));
    return rc;
}

u16 CNK_marlet::dmm_get_reading(u8 channel, bool b, u8 c, t_nkMarlet_dmm_reading* pReading) {
    // The second byte is 0x06 with bit 0 set by b, and the third is b. For example, b true sends
    // {c, 0x09}, {channel, 0x07}, {channel, 1}.
    return dmmExchange(__func__, channel, c, static_cast<u8>((b ? 1 : 0) | 0x06), b ? 1 : 0, pReading);
}

u16 CNK_marlet::dmm_get_fullReading(u8 channel, bool b, u8 mode, u8 c, t_nkMarlet_dmm_reading* pReading) {
    return dmmExchange(__func__, channel, c, mode, b ? 1 : 0, pReading);
}

// Sends the command without reading the board's result byte.
u16 CNK_marlet::dmm_switch_range(u8 a, bool b) {
    NK_MARLET_OP();
    const u8 cmd[2] = {a, static_cast<u8>(b ? 1 : 0)};
    return hidSet(__func__, 0x82, cmd, 2);
}

u16 CNK_marlet::dmm_set_volDac(u8 a, u8 b) {
    NK_MARLET_OP();
    const u8 cmd[2] = {a, b};
    const u16 rc = hidSet(__func__, 0x84, cmd, 2);
    return rc ? rc : status(__func__, true);
}

// Report 0x86 starts the transfer, the raw result is checked, and then kNKMarlet_calDataSize bytes
// are read through report 0x88.
u16 CNK_marlet::dmm_get_calData(t_dmm_cal_data* pCalData) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(pCalData, kNKErr_invalidPointer, "pCalData!=NULL");
    const u8 start = 0;
    u16 rc = hidSet(__func__, 0x86, &start, 1);
    if (!rc) rc = status(__func__, true);
    if (!rc) rc = readChunks(__func__, pCalData->raw, kNKMarlet_calDataSize);
    return rc;
}

// _gone is checked before each 64-byte piece so an unplug ends the transfer early. Failure returns
// the transfer's own code.
u16 CNK_marlet::readChunks(const char* op, u8* buffer, u32 length) {
    for (u32 got = 0; got < length;) {
        if (_gone.load()) return kNKErr_objectNotAvailable;
        const u32 n = length - got > 64 ? 64 : length - got;
        const u16 rc = _dev->getInterfaceRequest(_hidInterface, 0x01, kFeature | 0x88, buffer + got, n);
        if (rc) {
            NK_REPORT_IN(op, rc, "getReport(0x88)==0");
            NK_REPORT_IN(op, rc, "got==length");
            return rc;
        }
        got += n;
    }
    return kNKErr_OK;
}

// Always sends kNKMarlet_calDataSize bytes from data, so every caller's buffer must hold that
// many. Each packet is 64 bytes, and the last one is padded with zeros.
u16 CNK_marlet::sendCalPackets(const char* op, const u8* data) {
    const u8 start = 0x00;
    const u16 started = _dev->setInterfaceRequest(_hidInterface, 0x09, kFeature | 0x87, const_cast<u8*>(&start), 1);
    NK_CHECK_OR_RETURN_IN(op, started == kNKErr_OK, kNKErr_usbSetReportError, "setReport(0x87)==0");
    // [0x01, 63 bytes] packets counted by length: 11344 bytes are 181 packets, the last with 4.
    for (u32 at = 0; at < kNKMarlet_calDataSize; at += 63) {
        if (_gone.load()) return kNKErr_objectNotAvailable;
        const u32 n = kNKMarlet_calDataSize - at > 63 ? 63 : kNKMarlet_calDataSize - at;
        u8 pkt[64] = {0x01};
        std::memcpy(pkt + 1, data + at, n);
        if (_dev->setInterfaceRequest(_hidInterface, 0x09, kFeature | 0x87, pkt, 64) != kNKErr_OK) {
            NK_REPORT_IN(op, kNKErr_usbSetReportError, "setReport(0x87)==0");
            NK_REPORT_IN(op, kNKErr_usbSetReportError, "sent==kNKMarlet_calDataSize");
            return kNKErr_usbSetReportError;
        }
    }
    return kNKErr_OK;
}

// After the data, report 0x85 with 0x01 ends the transfer, and the board's raw result is returned.
u16 CNK_marlet::dmm_set_calData(t_dmm_cal_data* pCalData) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(pCalData, kNKErr_invalidPointer, "pCalData!=NULL");
    const u16 rc = sendCalPackets(__func__, pCalData->raw);
    if (rc) return rc;
    const u8 end = 0x01;
    const u16 ended = _dev->setInterfaceRequest(_hidInterface, 0x09, kFeature | 0x85, const_cast<u8*>(&end), 1);
    NK_CHECK_OR_RETURN(ended == kNKErr_OK, kNKErr_usbSetReportError, "setReport(0x85)==0");
    return status(__func__, true);
}

// There is no length parameter: the fixed calibration size is sent.
u16 CNK_marlet::writeBuffer(u8* data) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(data, kNKErr_invalidPointer, "data!=NULL");
    return sendCalPackets(__func__, data);
}

// Reads exactly *length bytes and leaves *length unchanged.
u16 CNK_marlet::readBuffer(u8* buffer, u32* length) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(buffer && length, kNKErr_invalidPointer, "buffer!=NULL && length!=NULL");
    NK_CHECK_OR_RETURN(*length != 0, kNKErr_invalidParam, "*length>0");
    return readChunks(__func__, buffer, *length);
}

u16 CNK_marlet::i2cChecks(const char* op, u32 offset, bool flag, const u8* data, u16 length) {
    NK_CHECK_OR_RETURN_IN(op, data && length != 0, kNKErr_invalidParam, "data!=NULL && length>0");
    // Bit 16 travels in the device byte; nothing carries more.
    NK_CHECK_OR_RETURN_IN(op, offset <= 0x1FFFF, kNKErr_invalidParam, "offset<=0x1FFFF");
    // Only a version already read can refuse.
    NK_CHECK_OR_RETURN_IN(op, !flag || _fwVersion == 0xFFFF || _fwVersion >= 1059, kNKErr_notSupported,
                          "fwVersion>=1059");
    return kNKErr_OK;
}

// Data goes in 61-byte pieces behind a {0, 0, 0x03} header, then a commit of offset high byte,
// offset low byte, mode and device. For example, device 0xA0, offset 0x1A0F0 and flag false commit
// {0xA0, 0xF0, 0x01, 0xA1}. A failed check skips both the data and the commit.
u16 CNK_marlet::i2c_set_data(u8 device, u32 offset, bool flag, u8* data, u16 length) {
    NK_MARLET_OP();
    u16 rc = i2cChecks(__func__, offset, flag, data, length);
    for (u32 at = 0; at < length && !rc; at += 61) {
        const u32 n = length - at > 61 ? 61 : length - at;
        u8 pkt[64] = {0, 0, 0x03};
        std::memcpy(pkt + 3, data + at, n);
        rc = hidSet(__func__, 0x8B, pkt, n + 3);
    }
    const u8 commit[4] = {static_cast<u8>(offset >> 8), static_cast<u8>(offset), static_cast<u8>(flag ? 0x04 : 0x01),
                          static_cast<u8>(device | (offset >> 16 & 1))};
    if (!rc) rc = hidSet(__func__, 0x8B, commit, 4);
    if (!rc) rc = status(__func__, false);
    return rc;
}

u16 CNK_marlet::i2c_get_data(u8 device, u32 offset, bool flag, u8* data, u16 length) {
    NK_MARLET_OP();
    u16 rc = i2cChecks(__func__, offset, flag, data, length);
    if (rc) return rc;
    // The same address bytes as the write, with mode 0x05 or 0x02 and the length big-endian. The
    // data then comes back in 64-byte pieces.
    const u8 cmd[6] = {static_cast<u8>(offset >> 8), static_cast<u8>(offset), static_cast<u8>(flag ? 0x05 : 0x02),
                       static_cast<u8>(device | (offset >> 16 & 1)), static_cast<u8>(length >> 8),
                       static_cast<u8>(length)};
    rc = hidSet(__func__, 0x8B, cmd, 6);
    if (!rc) rc = status(__func__, false);
    for (u32 got = 0; got < length && !rc;) {
        const u32 n = length - got > 64 ? 64 : length - got;
        rc = hidGet(__func__, 0x8B, data + got, n);
        got += n;
    }
    return rc;
}

// The second argument is ignored. Register 0x09 receives the complement of relays, so each set bit
// in relays is written as 0. The 200 ms pause follows only a fully successful sequence.
u16 CNK_marlet::relayBoard_ctrl(u8 relays, bool) {
    NK_MARLET_OP();
    // Register 0x00, then register 0x09, of the relay board's I2C device at 0x27.
    const u8 s1[7] = {0x00, 0x00, 0x01, 0x27, 0x03, 0x01, 0x00};
    const u8 s2[6] = {0x00, 0x00, 0x01, 0x27, 0x01, 0x01};
    const u8 s4[7] = {0x00, 0x09, 0x01, 0x27, 0x03, 0x01, static_cast<u8>(~relays)};
    const u8 s5[6] = {0x00, 0x09, 0x01, 0x27, 0x01, 0x01};
    u16 rc = hidSet(__func__, 0x8D, s1, 7);
    if (!rc) rc = hidSet(__func__, 0x8D, s2, 6);
    u8 b = 0;
    if (!rc) rc = hidGet(__func__, 0x79, &b, 1);  // only a failed transfer counts here
    if (!rc) rc = hidSet(__func__, 0x8D, s4, 7);
    if (!rc) rc = hidSet(__func__, 0x8D, s5, 6);
    if (!rc) rc = status(__func__, false);
    if (rc) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return kNKErr_OK;
}

// Always refuses with kNKErr_notSupported for a valid object.
u16 CNK_marlet::eeprom_set_data(u16, const u8*, u32) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    return kNKErr_notSupported;
}

u16 CNK_marlet::eeprom_get_data(u16, u8*, u32) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    return kNKErr_notSupported;
}

// Report 0xB0 announces the transfer, then the data is written in pieces of up to 512 bytes. An
// interrupted write is retried, and a zero-byte write counts as an I/O error. A length of 0 sends
// only the announcement and checks the result.
u16 CNK_marlet::writeBufferBulk(u8* data, u32 length) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(_commDataFd > 0, kNKErr_invalidCondition, "_commDataFd>0");
    NK_CHECK_OR_RETURN(data, kNKErr_invalidPointer, "sendBuff!=NULL");
    const double t0 = nowMsec();
    const u8 start = 0;
    const u16 rc = hidSet(__func__, 0xB0, &start, 1);
    if (rc) return rc;
    for (u32 at = 0; at < length;) {
        const u32 n = length - at > 512 ? 512 : length - at;
        const ssize_t w = write(_commDataFd, data + at, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            std::printf("Error write to file: %s\n", std::strerror(w < 0 ? errno : EIO));
            NK_REPORT(kNKErr_serialWriteError, "write()>0");
            return kNKErr_serialWriteError;
        }
        at += static_cast<u32>(w);
    }
    logLine(kVL1, "[Marlet] Bulk Write %u Bytes in %fms", length, nowMsec() - t0);
    return status(__func__, true);
}

u16 CNK_marlet::readBufferBulk(u8* buffer, u32* pRecvLeng, u32 timeoutMs) {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(_commDataFd > 0, kNKErr_invalidCondition, "_commDataFd>0");
    NK_CHECK_OR_RETURN(buffer && pRecvLeng, kNKErr_invalidPointer, "recvBuff!=NULL");
    NK_CHECK_OR_RETURN(*pRecvLeng > 0, kNKErr_invalidParam, "*pRecvLeng>0");
    const u32 want = *pRecvLeng;
    *pRecvLeng = 0;
    u8 len[64] = {};
    // The requested size goes big-endian in the first 4 bytes of report 0xB1.
    nkBytes_putBe32(len, want);
    const u16 rc = hidSet(__func__, 0xB1, len, 4);
    if (rc) return rc;
    // The time-out is clamped to 100–20000 ms, so 50 becomes 100 and 30000 becomes 20000.
    const u32 limit = timeoutMs < 100 ? 100 : (timeoutMs > 20000 ? 20000 : timeoutMs);
    const double t0 = nowMsec();
    bool readError = false;
    u32 got = 0;
    // VTIME 1: each read returns within 0.1 s, so the time-out and an unplug are seen.
    while (got < want && nowMsec() - t0 < limit && !_gone.load()) {
        const u32 n = want - got > 256 ? 256 : want - got;
        const ssize_t r = read(_commDataFd, buffer + got, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            readError = true;
            break;
        }
        got += static_cast<u32>(r);
        *pRecvLeng = got;
    }
    logLine(kVL1, "[Marlet] Recv %u bytes in %fms", got, nowMsec() - t0);
    // *pRecvLeng follows every piece, so a partial count survives. Receiving nothing returns
    // kNKErr_serialReadTimeout even after a read error. A short read that got some bytes returns
    // OK.
    NK_CHECK_OR_RETURN(got != 0, kNKErr_serialReadTimeout, "*pRecvLeng>0");
    NK_CHECK_OR_RETURN(!readError, kNKErr_serialReadError, "read()>=0");
    return kNKErr_OK;
}

// Drains the tty without blocking until it is empty or 5 s pass. Data still arriving after 5 s
// gives kNKErr_timeout. Blocking mode is restored on every path after the switch.
u16 CNK_marlet::clearBulkBuffer() {
    NK_MARLET_OP();
    NK_CHECK_OR_RETURN(_commDataFd > 0, kNKErr_invalidCondition, "_commDataFd>0");
    if (nkTty_setNonBlocking(_commDataFd, true) != 0) {
        logLine(kVL1, ". Error %s", std::strerror(errno));
        NK_REPORT(kNKErr_serialCtrlError, "ctl_rtn==0");
        return kNKErr_serialCtrlError;
    }
    u16 rc = kNKErr_timeout;
    const double t0 = nowMsec();
    u8 sink[4096];
    while (nowMsec() - t0 < 5000) {
        const ssize_t r = read(_commDataFd, sink, sizeof(sink));
        if (r == 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            rc = kNKErr_OK;
            break;
        }
        // A failing line is not a line still talking.
        if (r < 0 && errno != EINTR) {
            rc = kNKErr_serialReadError;
            break;
        }
    }
    nkTty_setNonBlocking(_commDataFd, false);
    if (rc) NK_REPORT(rc, rc == kNKErr_timeout ? "elapsed<5000ms" : "read()>=0");
    return rc;
}
