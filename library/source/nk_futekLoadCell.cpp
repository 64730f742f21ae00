// Load cell reader: a reader thread per object turns the cell's ASCII lines into
// forces (continuous mode) or captures them raw for parsing afterwards.
#include "nk_futekLoadCell.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "nk_error.h"
#include "number/pf_number.h"

namespace {

// Bit pattern of the float that marks "no reading". nkFutek_noValue copies it into a float, so
// every place that stores the marker stores exactly these bits.
constexpr u32 kNoValueBits = 0x80131C10u;

// Wall-clock seconds since the Unix epoch, shifted by kNK_unixToReference. Only the start and
// finish stamps use it, and their difference is the capture time in seconds.
double nowAbsolute() {
    const auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(t).count() - kNK_unixToReference;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// "%f" (and "%fg") in the C locale, whatever the program's LC_NUMERIC says.
bool scanFloat(const char* text, float* value) {
    // Fails only when parsing leaves end at the start of the text. Text after the number is
    // ignored, so "12.5 lb" gives 12.5. The double result is narrowed to float.
    char* end = nullptr;
    const double v = pf::number::parse(text, &end);
    if (end == text) return false;
    *value = static_cast<float>(v);
    return true;
}

// Acquire and release atomics on plain bool fields. Writes made before storeFlag are visible to a
// thread once its loadFlag sees the new value; _hold and _dataValid rely on this across the reader
// thread.
bool loadFlag(const bool* flag) { return __atomic_load_n(flag, __ATOMIC_ACQUIRE); }
void storeFlag(bool* flag, bool v) { __atomic_store_n(flag, v, __ATOMIC_RELEASE); }

}  // namespace

// memcpy, not a pointer cast, moves the bits into the float without breaking aliasing rules, and
// it yields the same bits on every call.
float nkFutek_noValue() {
    float f;
    std::memcpy(&f, &kNoValueBits, sizeof(f));
    return f;
}

// Accepts only a line of exactly kNKFutek_lineLength bytes; any other length returns false, which
// lp counts as a discard. The serial data carries no terminator, so the bytes are copied into a
// NUL-terminated buffer before scanning.
bool nkFutek_parseLine(const char* line, u32 length, float* value) {
    if (!line || !value || length != kNKFutek_lineLength) return false;
    char text[kNKFutek_lineLength + 1];
    std::memcpy(text, line, length);
    text[length] = '\0';
    return scanFloat(text, value);
}

// Turns a raw capture into at most *pDataCount floats and writes the number produced back into
// *pDataCount. Example: the capture holds a fragment, "\r\n", line A, "\r\n", line B, "\r\n" and a
// partial line, and the capacity is 10. That is 3 pairs, so the fragment is skipped and A, B and
// the partial are taken (taken 3), and the count returned is 2.
u16 nkFutek_parseCapture(const char* capture, size_t size, float* pDataBuff, u32* pDataCount, u32* pLineCount) {
    if (!capture || !pDataBuff || !pDataCount) return kNKErr_invalidParam;
    // On entry *pDataCount is the caller's capacity in floats; it is overwritten with the result.
    const size_t capacity = *pDataCount;
    size_t len = 0;
    while (len < size && capture[len]) ++len;
    const char* text = capture;
    const char* endText = capture + len;

    size_t lineCnt = 0;
    for (size_t i = 0; i + 1 < len; ++i)
        if (text[i] == '\r' && text[i + 1] == '\n') ++lineCnt;
    if (pLineCount) *pLineCount = static_cast<u32>(lineCnt);
    // pLineCount is filled even on this error, so a caller can see that no line end arrived.
    if (lineCnt == 0) return kNKErr_invalidTestCondition;

    // The first line may have begun before the capture did.
    const char* p = static_cast<const char*>(std::memchr(text, '\r', len));
    while (p && (p + 1 >= endText || p[1] != '\n')) p = static_cast<const char*>(std::memchr(p + 1, '\r', size_t(endText - p - 1)));
    // lineCnt > 0 means the search above found a "\r\n" pair, so p points at a CR followed by LF,
    // and +2 lands on the first whole line.
    p += 2;
    while (p < endText && (*p == ' ' || *p == '\t')) ++p;
    // The text ends right after the first line end, so there is no whole line to convert and zero
    // values are reported.
    if (p >= endText) {
        *pDataCount = 0;
        return kNKErr_OK;
    }

    // Never more items than line ends, and never more than the caller's buffer holds.
    const size_t items = lineCnt < capacity ? lineCnt : capacity;
    // Starts at 0, so a too-short first item yields 0.0.
    float previous = 0.0f;
    size_t taken = 0;
    for (; taken < items; ++taken) {
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(endText - p)));
        // The item runs to its "\r" inclusive; without one, it is the rest, taken again.
        const size_t itemLen = cr ? size_t(cr - p) + 1 : size_t(endText - p);
        float v = previous;
        // An item of 16 characters or fewer, counting its '\r', has no number to read and repeats
        // the previous value. Longer items parse their first 16 characters, and an unparsable one
        // becomes the no-value marker.
        if (itemLen > 16) {
            char number[17];
            std::memcpy(number, p, 16);
            number[16] = '\0';
            if (!scanFloat(number, &v)) v = nkFutek_noValue();
        }
        pDataBuff[taken] = v;
        previous = v;
        if (cr) {
            // Skips the "\r\n". When the '\r' is the last character, p would pass endText, so it
            // is clamped there.
            p = cr + 2;
            if (p > endText) p = endText;
        }
    }
    // The last item is the trailing partial line, unless the capacity ended the walk first.
    *pDataCount = static_cast<u32>(taken == lineCnt ? taken - 1 : taken);
    return kNKErr_OK;
}

// Reads the number that follows the first '\r' in the window, using its first 16 characters.
// Codes: no '\r' gives kNKErr_invalidPointer, as a null does; fewer than 16 characters gives
// kNKErr_invalidDataSize; unparsable text gives kNKErr_invalidParam.
u16 nkFutek_parseWindow(const char* window, float* value) {
    if (!window || !value) return kNKErr_invalidPointer;
    const char* cr = std::strchr(window, '\r');
    if (!cr) return kNKErr_invalidPointer;
    // Skips the '\n' after the CR. If the CR is the last character, number points at the
    // terminator, strlen is 0, and the size check refuses it.
    const char* number = cr[1] ? cr + 2 : cr + 1;
    if (std::strlen(number) < 16) return kNKErr_invalidDataSize;
    char text[17];
    std::memcpy(text, number, 16);
    text[16] = '\0';
    return scanFloat(text, value) ? kNKErr_OK : kNKErr_invalidParam;
}

// ---------------------------------------------------------------- object

std::atomic<u32> CNK_futekLoadCell::firstLineWaitChecks{8000};

// _latestForce starts as the no-value marker, so forceLatest before any reading returns the marker
// rather than 0.
CNK_futekLoadCell::CNK_futekLoadCell() { init(); }

CNK_futekLoadCell::CNK_futekLoadCell(CNK_logManager* lm) {
    init();
    if (lm) setLogManager(lm);
}

void CNK_futekLoadCell::init() {
    NK_CLASS_NAME();
    _latestForce = nkFutek_noValue();
}

// Close runs first: it joins the reader thread, which uses the port, the FIFO and the buffers.
// Only after that are they freed. An object that fails nkObj_isValid is left untouched.
CNK_futekLoadCell::~CNK_futekLoadCell() {
    if (!nkObj_isValid(this)) return;
    Close();
    delete _serial;
    _serial = nullptr;
    delete[] _stringBuffer;
    delete[] _latestWindow;
    delete _fifo;
}

u16 CNK_futekLoadCell::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Opens the USB device as a serial port at 115200 baud, 8N1. The new object is registered as the
// port's callback under kNKFutek_callbackId, which is how onSerialDisconnected reaches it. If the
// port cannot be created, the half-built object is deleted and null is returned.
CNK_futekLoadCell* CNK_futekLoadCell::create(CNK_usbDev* pUsbDev) {
    NK_GUARD(pUsbDev, NK_REPORT_FN(kNKErr_invalidParam, "pUsbDev!=NULL"), nullptr);
    auto* pFutekLoacCell = new CNK_futekLoadCell();
    pFutekLoacCell->_serial = CNK_serial::create(pUsbDev, 115200, k_nkSerialFormat_8N1, 1, nullptr);
    if (!pFutekLoacCell->_serial) {
        NK_REPORT_FN(kNKErr_objectCreationFailed, "pFutekLoacCell->_serial!=NULL");
        delete pFutekLoacCell;
        return nullptr;
    }
    pFutekLoacCell->_serial->setCallback(kNKFutek_callbackId, pFutekLoacCell);
    return pFutekLoacCell;
}

// Only one callback can be held. Setting a second non-null one is refused and logged, passing null
// clears it, and the id is ignored.
void CNK_futekLoadCell::setCallback(u32, INK_futekLoadCellCallback* callback) {
    NK_VALID_OR_RETURN_VOID();
    if (callback && _callback) {
        if (nkObj_isValid(logManager)) logManager->printText(kVL1, "[Err] %s Only Accept One Callback", name);
        return;
    }
    _callback = callback;
}

// Starts continuous mode, in which lp parses each line into a force. The second and third
// arguments are ignored. It returns only after the reader has counted its first line, good or bad,
// or after firstLineWaitChecks polls of 10 ms each (8000 by default, about 80 s). On a timeout it
// closes again and returns kNKErr_threadCreationFailed.
u16 CNK_futekLoadCell::Open(u32 dataPointsTarget, double, bool*) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(dataPointsTarget < kNKFutek_maxDataPoints, kNKErr_invalidParam, "dataPointsTarget<(1024*100)");
    // The reader owns the FIFO and the port while it runs.
    if (_running.load() || _thread.joinable()) {
        // A live reader makes Open fail with kNKErr_invalidStatus; only a thread that has already
        // ended is joined and replaced.
        NK_CHECK_OR_RETURN(!_running.load(), kNKErr_invalidStatus, "!isRunning()");
        _thread.join();
    }
    NK_CHECK_OR_RETURN(_serial, kNKErr_invalidCondition, "_serial!=NULL");
    u16 rc = _serial->Open();
    if (rc) {
        NK_REPORT(rc, "_serial->Open()");
        Close();
        return rc;
    }
    if (dataPointsTarget != 0) {
        delete _fifo;
        // The FIFO holds twice the target in floats. A target of 0 keeps whatever FIFO exists,
        // possibly none, in which case getForceData reports zero values.
        _fifo = new CNK_fifo(2 * dataPointsTarget, sizeof(float));
    }
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _discardCount = 0;
        _dataCount = 0;
    }
    // lp lowers this by one for every bad line, down to 1.
    _pollInterval = 10;
    _running = true;
    try {
        _thread = std::thread([this] { lp(); });
    } catch (const std::system_error&) {
        _running = false;
        nkDebug_printError(nullptr, __FILE__, name, __func__, __LINE__, kNKErr_threadCreationFailed, "rtn==0");
        Close();
        return kNKErr_threadCreationFailed;
    }
    // The limit is one static atomic shared by every object, read once per Open.
    const u32 checks = firstLineWaitChecks.load();
    for (u32 i = 0; i < checks; ++i) {
        {
            std::lock_guard<std::mutex> lock(_mtx);
            // _dataCount counts bad lines too, so any complete line ends the wait.
            if (_dataCount > 0) return kNKErr_OK;
        }
        sleepMs(10);
    }
    nkDebug_printError(nullptr, __FILE__, name, __func__, __LINE__, kNKErr_threadCreationFailed, "_dataCount>0");
    Close();
    return kNKErr_threadCreationFailed;
}

// Starts capture mode. lpStreaming stores raw bytes into a zeroed buffer of dataPointsTarget ×
// kNKFutek_lineLength bytes, to be parsed later by getForceDataFromRaw. Unlike Open, it returns as
// soon as the thread starts. With holdControl set, incoming bytes are dropped for up to
// holdSeconds, or until _hold is cleared, before the capture begins.
u16 CNK_futekLoadCell::OpenStreaming(u32 dataPointsTarget, double holdSeconds, bool holdControl) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(dataPointsTarget < kNKFutek_maxDataPoints, kNKErr_invalidParam, "dataPointsTarget<(1024*100)");
    // The capture buffer belongs to the running thread.
    NK_CHECK_OR_RETURN(!_running.load(), kNKErr_invalidStatus, "!isRunning()");
    if (_thread.joinable()) _thread.join();
    NK_CHECK_OR_RETURN(_serial, kNKErr_invalidCondition, "_serial!=NULL");
    // A zero target would give a zero-byte buffer, with no room for the closing NUL that
    // lpStreaming keeps.
    NK_CHECK_OR_RETURN(dataPointsTarget != 0, kNKErr_invalidParam, "dataPointsTarget>0");
    // Computed in 64 bits so the product cannot wrap a 32-bit value.
    const u64 size = u64(dataPointsTarget) * kNKFutek_lineLength;
    delete[] _stringBuffer;
    // nothrow new returns null on failure, checked below; the () zero-fills the buffer, which is
    // what terminates the text for parseCapture.
    _stringBuffer = new (std::nothrow) char[size]();
    if (!_stringBuffer) {
        NK_REPORT(kNKErr_memoryAllocationFailed, "_stringBuffer!=NULL");
        Close();
        return kNKErr_memoryAllocationFailed;
    }
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _captureSize = size;
        delete[] _latestWindow;
        // 63 bytes of the latest data plus a NUL; forceLatestFromRaw reads it under _mtx.
        _latestWindow = new char[64]();
        _received = 0;
        _latestForce = nkFutek_noValue();
        _discardCount = 0;
    }
    _streamingCtrl = holdControl;
    // Without holdControl the old _holdTime stays, but lpStreaming does not look at it, because
    // _streamingCtrl is false.
    if (holdControl) _holdTime = holdSeconds;
    storeFlag(&_hold, holdControl);
    _startTime = 0;
    _finishTime = 0;
    u16 rc = _serial->Open();
    if (rc) {
        NK_REPORT(rc, "_serial->Open()");
        Close();
        return rc;
    }
    _pollInterval = 10;
    _running = true;
    try {
        _thread = std::thread([this] { lpStreaming(); });
    } catch (const std::system_error&) {
        _running = false;
        nkDebug_printError(nullptr, __FILE__, name, __func__, __LINE__, kNKErr_threadCreationFailed, "rtn==0");
        Close();
        return kNKErr_threadCreationFailed;
    }
    return kNKErr_OK;
}

// Clears _running so the reader's loop ends, then joins. Joining is skipped on the reader thread
// itself, where join would throw.
void CNK_futekLoadCell::stopReader() {
    _running = false;
    if (_thread.joinable() && _thread.get_id() != std::this_thread::get_id()) _thread.join();
}

// Also called on the error paths of Open and OpenStreaming, where no thread runs and only the port
// is closed.
void CNK_futekLoadCell::Close() {
    NK_VALID_OR_RETURN_VOID();
    pf::number::print(stdout, "LoadCell close %f\n", nowAbsolute());
    if (_running.load() || _thread.joinable()) {
        stopReader();
        storeFlag(&_dataValid, false);
        storeFlag(&_hold, false);
        _holdTime = 0;
    }
    if (_serial) _serial->Close();
}

float CNK_futekLoadCell::forceLatest() {
    NK_VALID_OR_RETURN(nkFutek_noValue());
    std::lock_guard<std::mutex> lock(_mtx);
    return _latestForce;
}

u32 CNK_futekLoadCell::forceDataCount() {
    NK_VALID_OR_RETURN(0);
    std::lock_guard<std::mutex> lock(_mtx);
    return _dataCount;
}

// *pDataCount is the capacity in floats on entry and the number delivered on return. Example:
// capacity 100 asks the FIFO for 400 bytes; if 12 come back, the count is 3. The discard count is
// the total of bad lines since Open, not per call.
u16 CNK_futekLoadCell::getForceData(float* pDataBuff, u32* pDataCount, u32* pDiscardCount) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // Zeroed before the checks, so the caller sees 0 even when a check fails.
    if (pDiscardCount) *pDiscardCount = 0;
    NK_CHECK_OR_RETURN(pDataBuff, kNKErr_invalidPointer, "pDataBuff!=NULL");
    NK_CHECK_OR_RETURN(pDataCount, kNKErr_invalidPointer, "pDataCount!=NULL");
    NK_CHECK_OR_RETURN(*pDataCount > 0, kNKErr_invalidParam, "*pDataCount>0");
    u32 bytes = 0;
    if (_fifo) {
        bytes = *pDataCount * u32(sizeof(float));
        const u16 rc = _fifo->read(pDataBuff, &bytes);
        NK_CHECK_OR_RETURN(!rc, rc, "_fifo->read");
    }
    *pDataCount = bytes / u32(sizeof(float));
    if (pDiscardCount) {
        std::lock_guard<std::mutex> lock(_mtx);
        *pDiscardCount = _discardCount;
    }
    return kNKErr_OK;
}

// Parses the newest bytes of a running capture. It returns the last parsed value when fewer than
// 36 characters are buffered or when parsing fails, and 0 when the object is not valid.
float CNK_futekLoadCell::forceLatestFromRaw() {
    NK_VALID_OR_RETURN(0.0f);
    std::lock_guard<std::mutex> lock(_mtx);
    NK_GUARD(_latestWindow, NK_REPORT(kNKErr_invalidPointer, "ptr"), _latestForce);
    if (std::strlen(_latestWindow) < 36) return _latestForce;
    float v = 0;
    // Runs under _mtx, so lpStreaming cannot rewrite the window while it is read.
    const u16 rc = nkFutek_parseWindow(_latestWindow, &v);
    if (rc == kNKErr_invalidPointer) NK_REPORT(rc, "ptr");
    if (rc == kNKErr_invalidDataSize) NK_REPORT(rc, "strlen(numberStr)>=16");
    if (rc == kNKErr_OK) _latestForce = v;
    return _latestForce;
}

// Only after the capture thread has ended, since the buffer belongs to it while it runs.
// *pDataCount is the capacity in and the count out, as in nkFutek_parseCapture.
u16 CNK_futekLoadCell::getForceDataFromRaw(float* pDataBuff, u32* pDataCount) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(pDataBuff, kNKErr_invalidParam, "pDataBuff!=NULL");
    NK_CHECK_OR_RETURN(pDataCount, kNKErr_invalidParam, "pDataCount!=NULL");
    NK_CHECK_OR_RETURN(!_running.load(), kNKErr_invalidStatus, "!isRunning()");
    NK_CHECK_OR_RETURN(_stringBuffer, kNKErr_invalidTestCondition, "_stringBuffer!=NULL");
    u32 lineCnt = 0;
    const u16 rc = nkFutek_parseCapture(_stringBuffer, _captureSize, pDataBuff, pDataCount, &lineCnt);
    // Only a capture without any "\r\n" is an error here; other results, including zero values,
    // are returned as they are.
    NK_CHECK_OR_RETURN(rc != kNKErr_invalidTestCondition, rc, "lineCnt>0");
    // No line end: the capture time follows on the same console line.
    std::printf("%u line of force data", lineCnt);
    pf::number::print(stdout, "Time To Capture %f\n", _finishTime - _startTime);
    std::printf("dataPoints %u\n", *pDataCount);
    return rc;
}

// Close, a 100 ms pause, then Open. A false return makes both reader loops end.
bool CNK_futekLoadCell::reopen() {
    _serial->Close();
    sleepMs(100);
    const u16 rc = _serial->Open();
    NK_GUARD(!rc, NK_REPORT(rc, "_serial->Open()"), false);
    return true;
}

// Reader for continuous mode. Each line read up to "\r\n" updates _latestForce and _dataCount and
// adds one float to the FIFO; a bad line writes the marker and counts as a discard. A read error
// resets the counts and the FIFO and reopens the port. The loop ends when _running is cleared or
// reopening fails.
void CNK_futekLoadCell::lp() {
    {
        std::lock_guard<std::mutex> lock(_mtx);
        _discardCount = 0;
    }
    _serial->clear_readBuffer();
    _startTime = nowAbsolute();
    pf::number::print(stdout, "LoadCell Start Time %f\n", _startTime);
    char line[2048];
    char terminator[] = "\r\n";
    const float noValue = nkFutek_noValue();
    while (_running.load()) {
        // In: room for the line, keeping one byte spare. Out: bytes actually read.
        u32 len = sizeof(line) - 1;
        const u16 rc = _serial->Read(line, &len, terminator, 500, _pollInterval);
        if (rc != kNKErr_OK) {
            {
                std::lock_guard<std::mutex> lock(_mtx);
                _latestForce = noValue;
                // Zeroing _dataCount on a read error also keeps Open's first-line wait going.
                _dataCount = 0;
                _discardCount = 0;
            }
            if (_fifo) _fifo->clear();
            std::printf("[err] %s\n", nkError_getErrorString(rc));
            if (!_running.load() || !reopen()) break;
            continue;
        }
        float v = noValue;
        const bool good = nkFutek_parseLine(line, len, &v);
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _latestForce = good ? v : noValue;
            ++_dataCount;
            if (!good) ++_discardCount;
        }
        u32 size = sizeof(float);
        // A bad line still takes its place in the sequence.
        if (_fifo) _fifo->write(good ? &v : &noValue, &size);
        if (good) {
            storeFlag(&_dataValid, true);
        } else {
            std::printf("one more discardCount %u\n", _discardCount);
            // Each bad line shortens the interval passed to Read by one, never below 1.
            if (_pollInterval > 1) --_pollInterval;
        }
    }
    _finishTime = nowAbsolute();
    // Cleared here too, so a loop that ended on its own reads as not running and can be reopened.
    _running = false;
    _serial->Close();
}

// Capture reader. It fills _stringBuffer in chunks of at most 2048 bytes until all but its last
// byte are written or _running is cleared. After each chunk the newest bytes are copied to
// _latestWindow.
void CNK_futekLoadCell::lpStreaming() {
    u64 remaining = _captureSize - 1;  // the last byte stays NUL
    _serial->clear_readBuffer();
    if (_streamingCtrl) {
        const auto begin = std::chrono::steady_clock::now();
        // During the hold the port's read buffer is emptied every millisecond, so nothing that
        // arrived before the end of the hold enters the capture.
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() < _holdTime &&
               loadFlag(&_hold) && _running.load()) {
            _serial->clear_readBuffer();
            sleepMs(1);
        }
    }
    // Stamped after the hold, so _finishTime - _startTime is the capture alone.
    _startTime = nowAbsolute();
    pf::number::print(stdout, "LoadCell String Start Time %f\n", _startTime);
    u64 at = 0;
    while (_running.load() && remaining > 0) {
        // Never more than remaining, so the reserved last byte is never written.
        u32 want = static_cast<u32>(remaining < 2048 ? remaining : 2048);
        const u16 rc = _serial->Read(reinterpret_cast<u8*>(_stringBuffer + at), &want, 1000);
        if (rc != kNKErr_OK) {
            std::printf("[err] %s\n", nkError_getErrorString(rc));
            if (!_running.load() || !reopen()) break;
            continue;
        }
        // Every byte counts, a lone one at the end of a time-out too.
        if (want == 0) continue;
        {
            std::lock_guard<std::mutex> lock(_mtx);
            _received += want;
            // Up to 63 of the newest bytes, reaching back into earlier chunks when this one is
            // short. Example: after 100 bytes in total, a 10-byte chunk still copies the last 63
            // bytes of the buffer.
            const u64 keep = _received < 63 ? _received : 63;
            std::memcpy(_latestWindow, _stringBuffer + at + want - keep, keep);
            _latestWindow[keep] = '\0';
        }
        remaining -= want;
        at += want;
        storeFlag(&_dataValid, true);
    }
    _finishTime = nowAbsolute();
    pf::number::print(stdout, "LoadCell Finish all data point capture %f\n", _finishTime);
    _running = false;
    _serial->Close();
}

// Called for a disconnected port. It stops the reader and drops the port pointer without freeing
// it, so the destructor's Close does not touch the port. It then tells the callback and deletes
// the object; the caller must not use it afterwards.
void CNK_futekLoadCell::onSerialDisconnected(u32 id, t_nkUsbDevInfo& info) {
    NK_VALID_OR_RETURN_VOID();
    // The reader uses the port: it ends (its reopening fails) while the port still exists.
    stopReader();
    _serial = nullptr;  // the port frees itself when this returns
    if (_callback) _callback->onFutekLoadCellDisconnected(id, info);
    if (nkObj_isValid(this)) delete this;
}
