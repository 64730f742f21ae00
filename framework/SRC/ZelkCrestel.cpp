/*
 * Drives a fixture control board over USB feature reports: each operation becomes set-report or
 * get-report calls with value 0x0300 | report id. A board record owns its USB device and shares a
 * link object with that device's unplug handler; under the link's mutex either the owner's
 * ZCT_Delete or the unplug path (onDeviceGone) takes the record, and only the one that takes it
 * frees it. Firmware download loads a .bin file, or an Intel hex file parsed to binary, into
 * memory and runs the exchange in sendImage. Zelk_Crestel wraps one record behind a shared State
 * whose pointer the record's ownerNotice clears when the board goes, after which its methods
 * return their fallback values.
 */
#include "ZelkCrestel.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ZelkError.h"
#include "ZelkLogManager.h"
#include "ZelkUtil.h"
#include "nk_bytes.h"

// ADC names indexed by adcIndex (0 or 1), the same index as kAdcScale; ZCT_ReadADC uses them in
// its log line.
const char* const kCtAdcStr[2] = {"ADC7844", "ADC8344"};

namespace {

// The interface ZCT_AppendUsbDevice selects on each appended device.
constexpr UInt16 kInterface = 2;
// Volts per raw count for each ADC: ZCT_ReadADC multiplies the mean raw sample by it, so a mean of
// 1000 on ADC 0 gives 1.2207 V.
constexpr double kAdcScale[2] = {0.0012207, 7.629375e-05};
// The largest .bin file accepted, and the size of the buffer a hex file is parsed into.
constexpr UInt64 kImageCapacity = 0x100000;  // 1 MiB

// Logs the code with its source location and returns it, so callers can write return
// ZCT_FAIL(...).
SInt32 fail(iZelk_LogManager* lm, const char* func, int line, SInt32 code) {
    ZERR_Report(lm, __FILE__, func, line, code);
    return code;
}
#define ZCT_FAIL(lm, func, code) fail((lm), (func), __LINE__, (code))

// Reads the device pointer under the link's lock, the same lock under which onDeviceGone clears
// it.
iZelk_UsbDevice* deviceOf(tZelk_Crestel* b) {
    std::lock_guard<std::mutex> lock(b->link->m);
    return b->usb;
}

// One feature report; `func` is the operation the caller called.
SInt32 report(tZelk_Crestel* b, const char* func, bool set, UInt8 id, void* buffer, UInt32 length) {
    // A null board has no log manager, so the fault is reported without one.
    if (!b) return ZCT_FAIL(nullptr, func, kZErr_invalidParam);
    if (!buffer || length == 0) return ZCT_FAIL(b->lm, func, kZErr_invalidParam);
    iZelk_UsbDevice* d = deviceOf(b);
    if (!d) return ZCT_FAIL(b->lm, func, kZErr_invalidParam);
    // The report id goes in the low byte: id 0xD2 gives value 0x03D2.
    const UInt16 value = static_cast<UInt16>(0x0300 | id);
    return set ? ZUSBD_SetReport(d, value, buffer, length) : ZUSBD_GetReport(d, value, buffer, length);
}

// The download's exchange with the board, once the image is in memory.
SInt32 sendImage(tZelk_Crestel* b, const char* fn, const UInt8* image, UInt64 imageSize, UInt32 blockSize,
                 UInt8 target, UInt32 flashKey) {
    iZelk_LogManager* lm = b->lm;
    ZLM_PrintText(lm, 0, "  - initialize FW download");
    UInt8 begin[2] = {0, 0};
    // Report 0xF5 with two zero bytes opens the download; every step returns the first failing
    // code at once.
    SInt32 rc = report(b, fn, true, 0xF5, begin, 2);
    if (rc != kZErr_OK) return rc;
    UInt16 checksum = 0;
    // A 16-bit sum that wraps: bytes 0xFF and 0x02 give 0x0101.
    for (UInt64 i = 0; i < imageSize; ++i) checksum = static_cast<UInt16>(checksum + image[i]);
    ZLM_PrintText(lm, 0, "  - download FW (HOST->CT), %d bytes,checksum=0x%04X (blockSz=%d)", static_cast<int>(imageSize),
                  checksum, static_cast<int>(blockSize));
    // Whole blocks, then a shorter last one: 2500 bytes at blockSize 1024 go as 1024, 1024 and
    // 452.
    for (UInt64 at = 0; at < imageSize;) {
        const UInt32 n = static_cast<UInt32>(std::min<UInt64>(blockSize, imageSize - at));
        rc = report(b, fn, true, 0xF6, const_cast<UInt8*>(image + at), n);
        if (rc != kZErr_OK) return rc;
        at += n;
    }
    ZLM_PrintText(lm, 0, "  - check code checksum");
    UInt8 sum[2] = {};
    // The board answers on the same id 0xF6 with its own sum of what it received, big-endian; a
    // mismatch stops before anything is flashed.
    rc = report(b, fn, false, 0xF6, sum, 2);
    if (rc != kZErr_OK) return rc;
    const UInt16 board = nkBytes_be16(sum);
    ZLM_PrintText(lm, 0, "    ct code checksum 0x%04X", board);
    if (board != checksum) return ZCT_FAIL(lm, fn, kZErr_invalidChecksum);
    // Targets 1 and 2 pass the image on to the device under test: the target byte is written to
    // 0xF7, then one result byte read back, where anything but 0 fails with invalidState.
    if (target == 1 || target == 2) {
        ZLM_PrintText(lm, 0, "  - download FW (CT->DUT)");
        UInt8 t = target, result = 0xFF;
        rc = report(b, fn, true, 0xF7, &t, 1);
        if (rc == kZErr_OK) rc = report(b, fn, false, 0xF7, &result, 1);
        if (rc != kZErr_OK) return rc;
        if (result != 0) return ZCT_FAIL(lm, fn, kZErr_invalidState);
    } else {
        // Target 0 (ZCT_FwDownload refuses above 2) writes flashKey big-endian to report 0xEE.
        ZLM_PrintText(lm, 0, "  - flash crestel FW");
        UInt8 key[4];
        nkBytes_putBe32(key, flashKey);
        rc = report(b, fn, true, 0xEE, key, 4);
        if (rc != kZErr_OK) return rc;
    }
    ZLM_PrintText(lm, 0, "  Done");
    return kZErr_OK;
}

// Seconds on the steady clock; ZCT_SetFixtureStat uses it when no clock was set.
double systemClock() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The board's part of its device's unplug, on the run loop that watches the device.
void onDeviceGone(const std::shared_ptr<ZelkCrestelLink>& link, const iZelk_UsbDevice* device) {
    tZelk_Crestel* b;
    {
        std::lock_guard<std::mutex> lock(link->m);
        b = link->board;
        // Clearing link->board here is what makes a later ZCT_Delete return without touching the
        // record.
        if (!b || b->usb != device) return;  // an owner's delete has the record, or a device replaced it
        link->board = nullptr;
        b->usb = nullptr;  // the device frees itself after this call
    }
    // The owner's notice runs before the sink and the delete; the wrapper's notice blocks on its
    // State lock while a wrapper call is under way, so the record is not freed under that call.
    if (b->ownerNotice) b->ownerNotice();
    if (b->sink) b->sink->OnCtDisconnected(b->boardId);
    ZLM_PrintText(b->lm, 2, "*** tZelk_Crestel disconnected ***");
    delete b;
}

}  // namespace

tZelk_Crestel* ZCT_Create(iZelk_LogManager* lm) {
    ZLM_PrintText(lm, 2, "*** create crestel ***");
    tZelk_Crestel* b = new (std::nothrow) tZelk_Crestel();
    if (!b) {
        ZCT_FAIL(lm, __func__, kZErr_memAllocationFailed);
        return nullptr;
    }
    b->lm = lm;
    // A record whose link no longer points back to it counts as claimed by the unplug path.
    b->link->board = b;
    return b;
}

void ZCT_Delete(tZelk_Crestel** handle) {
    if (!handle || !*handle) return;
    tZelk_Crestel* b = *handle;
    *handle = nullptr;
    ZLM_PrintText(b->lm, 2, "*** %s ***", "ZCT_Delete");
    iZelk_UsbDevice* d;
    {
        std::lock_guard<std::mutex> lock(b->link->m);
        if (b->link->board != b) return;  // the unplug has claimed it and frees it
        b->link->board = nullptr;
        // The device is taken out under the lock and deleted after the lock is released.
        d = b->usb;
        b->usb = nullptr;
        // Under the link's lock: the device's unplug cannot pass our handler before this.
        ZUSBD_ClaimForOwner(d);
    }
    ZUSBD_Delete(&d);
    delete b;
}

SInt32 ZCT_SetName(tZelk_Crestel* b, UInt32 id) {
    if (!b) return ZCT_FAIL(nullptr, __func__, kZErr_invalidParam);
    // The id handed to the sink's OnCtDisconnected.
    b->boardId = id;
    return kZErr_OK;
}

SInt32 ZCT_SetLogManager(tZelk_Crestel* b, iZelk_LogManager* lm) {
    if (!b) return ZCT_FAIL(nullptr, __func__, kZErr_invalidParam);
    b->lm = lm;
    return kZErr_OK;
}

// A null board yields null here rather than a reported fault.
iZelk_LogManager* ZCT_GetLogManager(tZelk_Crestel* b) { return b ? b->lm : nullptr; }

const tZelk_UsbDevInfo* ZCT_GetDeviceInfo(tZelk_Crestel* b) { return b ? &b->info : nullptr; }

SInt32 ZCT_AppendUsbDevice(tZelk_Crestel* b, iZelk_UsbDevice* device) {
    if (!b || !device) return ZCT_FAIL(b ? b->lm : nullptr, __func__, kZErr_invalidParam);
    iZelk_UsbDevice* previous;
    {
        std::lock_guard<std::mutex> lock(b->link->m);
        // A new device replaces the old one, which is deleted below; appending the device already
        // held keeps it and deletes nothing.
        previous = b->usb;
        b->usb = device;
        if (previous == device) previous = nullptr;
        ZUSBD_ClaimForOwner(previous);
        // Before anything can fail: the board keeps the device either way, and a
        // device that goes unheard frees itself under the board.
        std::shared_ptr<ZelkCrestelLink> link = b->link;
        // The handler holds the link by shared pointer, so it stays valid after the record is
        // freed; onDeviceGone ignores a device that is no longer the record's.
        ZUSBD_SetUnplugHandler(device, [link, device] { onDeviceGone(link, device); });
    }
    ZUSBD_Delete(&previous);
    // From here a failure returns its code with the device still held by the board.
    const SInt32 rc = ZUSBD_SetInterfaceNumber(device, kInterface);
    if (rc != kZErr_OK) return rc;
    b->info = *ZUSBD_GetDeviceInfo(device);
    UInt8 v[2] = {};
    // Report id 0xE1 read directly from the new device: two bytes, the firmware version
    // big-endian.
    const SInt32 vr = ZUSBD_GetReport(device, 0x03E1, v, 2);
    if (vr != kZErr_OK) return vr;
    b->fwVersion = nkBytes_be16(v);
    ZLM_PrintText(b->lm, 2, "fw_ver: 0x%04X", b->fwVersion);
    return kZErr_OK;
}

SInt32 ZCT_SetEventCallbackFunction(tZelk_Crestel* b, ZCT_EventFunction function, void* userData) {
    // The function must be non-null; userData may be null.
    if (!b || !function) return ZCT_FAIL(b ? b->lm : nullptr, __func__, kZErr_invalidParam);
    b->eventFunction = function;
    b->eventData = userData;
    return kZErr_OK;
}

SInt32 ZCT_SetEventSink(tZelk_Crestel* b, iZelk_CrestelEventSink* sink) {
    if (!b || !sink) return ZCT_FAIL(b ? b->lm : nullptr, __func__, kZErr_invalidParam);
    b->sink = sink;
    return kZErr_OK;
}

SInt32 ZCT_GetReport(tZelk_Crestel* b, UInt8 id, void* buffer, UInt32 length) {
    return report(b, __func__, false, id, buffer, length);
}

SInt32 ZCT_SetReport(tZelk_Crestel* b, UInt8 id, const void* buffer, UInt32 length) {
    // A set-report only reads the bytes.
    return report(b, __func__, true, id, const_cast<void*>(buffer), length);
}

SInt32 ZCT_DutPowerControl(tZelk_Crestel* b, bool on) {
    if (!b) return ZCT_FAIL(nullptr, __func__, kZErr_invalidParam);
    ZLM_PrintText(b->lm, 2, "DUT Power %s", on ? "ON" : "OFF");
    UInt8 power = 0;
    // Read-modify-write of report 0xD2 with bit 7 as power and the other bits kept: 0x05 turned on
    // becomes 0x85, 0x85 turned off becomes 0x05.
    SInt32 rc = report(b, __func__, false, 0xD2, &power, 1);
    if (rc != kZErr_OK) return rc;
    power = on ? static_cast<UInt8>(power | 0x80) : static_cast<UInt8>(power & 0x7F);
    return report(b, __func__, true, 0xD2, &power, 1);
}

bool ZCT_GetDutPowerStatus(tZelk_Crestel* b) {
    UInt8 power = 0;
    // False on a failed read as well as when power is off.
    return report(b, __func__, false, 0xD2, &power, 1) == kZErr_OK && (power & 0x80) != 0;
}

SInt32 ZCT_ReadADC(tZelk_Crestel* b, UInt8 adcIndex, UInt8 channel, UInt8 samples, double* volts) {
    if (!b) return ZCT_FAIL(nullptr, __func__, kZErr_invalidParam);
    if (adcIndex > 1 || !volts) return ZCT_FAIL(b->lm, __func__, kZErr_invalidParam);
    // Zero samples is taken as one.
    const UInt8 count = samples == 0 ? 1 : samples;
    ZLM_PrintText(b->lm, 2, "ADC Voltage Data[%s, ch: %d, %d sample avg]", kCtAdcStr[adcIndex], channel, count);
    UInt8 request[3] = {adcIndex, count, channel};
    SInt32 rc = report(b, __func__, true, 0xE3, request, 3);
    if (rc != kZErr_OK) return rc;
    // Room for 255 two-byte samples, the most a UInt8 count asks for.
    UInt8 data[2 * 255];
    rc = report(b, __func__, false, 0xE3, data, 2u * count);
    if (rc != kZErr_OK) return rc;
    double sum = 0;
    for (UInt32 i = 0; i < count; ++i) {
        const UInt16 v = nkBytes_be16(data + 2 * i);
        ZLM_PrintString(b->lm, 2, "%d ", v);
        sum += v;
    }
    ZLM_PrintString(b->lm, 2, "\n");
    *volts = sum / count * kAdcScale[adcIndex];
    return kZErr_OK;
}

SInt32 ZCT_GetFixtureStat(tZelk_Crestel* b, UInt8* state) {
    if (!b) return ZCT_FAIL(nullptr, __func__, kZErr_invalidParam);
    if (!state) return ZCT_FAIL(b->lm, __func__, kZErr_invalidParam);
    return report(b, __func__, false, 0xE6, state, 1);
}

void ZCT_SetClock(tZelk_Crestel* b, std::function<double()> clock, std::function<void(UInt32)> sleep) {
    if (!b) return;
    // An empty function brings back the default steady clock or the 10 ms thread sleep.
    b->clock = std::move(clock);
    b->sleep = std::move(sleep);
}

SInt32 ZCT_SetFixtureStat(tZelk_Crestel* b, UInt8 state, UInt32 timeoutSec) {
    if (!b) return ZCT_FAIL(nullptr, __func__, kZErr_invalidParam);
    const std::function<double()> now = b->clock ? b->clock : systemClock;
    // Taken before the first read, so the time-out counts the whole call.
    const double start = now();
    UInt8 current = 0;
    SInt32 rc = report(b, __func__, false, 0xE6, &current, 1);
    if (rc != kZErr_OK) return rc;  // no stale state to compare with
    // A nonzero state already in place returns without a write; state 0 is always written.
    if (state != 0 && state == current) return kZErr_OK;
    UInt8 wanted = state;
    rc = report(b, __func__, true, 0xE6, &wanted, 1);
    if (rc != kZErr_OK) return rc;
    // Only the low 8 bits of timeoutSec count, so 300 waits 44 s and 256 does not wait; 0 returns
    // right after the write.
    const UInt8 timeout = static_cast<UInt8>(timeoutSec);
    if (timeout == 0) return kZErr_OK;
    // Polls every 10 ms; the deadline is checked after each poll, so at least one poll runs.
    for (;;) {
        if (b->sleep) b->sleep(10);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        UInt8 read = 0;
        if (report(b, __func__, false, 0xE6, &read, 1) == kZErr_OK) {  // a failed read is retried
            current = read;
            if (current == state) return kZErr_OK;
        }
        // Strictly past the deadline: with 5 s it gives up at the first poll after more than 5 s.
        if (now() - start > timeout) {
            ZLM_PrintError(b->lm, "[fixture set failed] newStat=0x%02X curStat=0x%02X", state, current);
            return ZCT_FAIL(b->lm, __func__, kZErr_timeout);
        }
    }
}

SInt32 ZCT_FwDownload(tZelk_Crestel* b, const char* path, UInt32 blockSize, UInt8 target, UInt32 flashKey) {
    static const char* const fn = "ZCT_FwDownload";
    if (!b) return ZCT_FAIL(nullptr, fn, kZErr_invalidParam);
    if (blockSize == 0 || !path || target > 2) return ZCT_FAIL(b->lm, fn, kZErr_invalidParam);
    iZelk_LogManager* lm = b->lm;
    ZLM_PrintText(lm, 0, "*** Download MT FW ***");
    // The text from the last "." on; the match below ignores case.
    const char* ext = ZUTIL_StrGoLastText(path, ".");
    if (!ext) {
        ZLM_PrintError(lm, "Unknown FW file extension");
        return ZCT_FAIL(lm, fn, kZErr_invalidParam);
    }
    const bool hex = strcasecmp(ext, ".hex") == 0;
    if (!hex && strcasecmp(ext, ".bin") != 0) {
        ZLM_PrintError(lm, "Unknown FW file extension (exp. '.hex' or '.bin')");
        return ZCT_FAIL(lm, fn, kZErr_invalidParam);
    }
    ZLM_PrintText(lm, 0, "  - load %s file", ext + 1);
    if (!ZUTIL_IsFileExist(path)) return ZCT_FAIL(lm, fn, kZErr_fileNotExist);
    FILE* f = std::fopen(path, "rb");
    if (!f) return ZCT_FAIL(lm, fn, kZErr_fileOpenFailed);
    const SInt64 size = ZUTIL_GetFileSize(f);
    if (size < 0) {
        std::fclose(f);
        return ZCT_FAIL(lm, fn, kZErr_fileReadFailed);
    }
    // Only a .bin file is bounded by size; a hex file's text is larger than the data it encodes.
    if (!hex && static_cast<UInt64>(size) > kImageCapacity) {  // no board takes more
        std::fclose(f);
        return ZCT_FAIL(lm, fn, kZErr_insufficientBufferSize);
    }
    const size_t fileSize = static_cast<size_t>(size);
    // The 1024 extra zero bytes follow the contents, so a hex file's text ends in a zero byte when
    // handed to the parser as a string.
    UInt8* file = static_cast<UInt8*>(std::calloc(fileSize + 1024, 1));
    if (!file) {
        std::fclose(f);
        return ZCT_FAIL(lm, fn, kZErr_memAllocationFailed);
    }
    const size_t got = std::fread(file, 1, fileSize, f);
    std::fclose(f);
    if (got != fileSize) {
        std::free(file);
        return ZCT_FAIL(lm, fn, kZErr_fileReadFailed);
    }

    UInt8* image = file;
    UInt64 imageSize = fileSize;
    if (hex) {
        ZLM_PrintText(lm, 0, "  - parse hex to bin");
        image = static_cast<UInt8*>(std::calloc(kImageCapacity + 1024, 1));
        if (!image) {
            std::free(file);
            return ZCT_FAIL(lm, fn, kZErr_memAllocationFailed);
        }
        UInt64 dataBytes = kImageCapacity, extent = 0;
        const SInt32 rc = ZUTIL_ParseIntelHexFile(reinterpret_cast<const char*>(file), image, &dataBytes, &extent);
        // The file buffer is freed whether or not parsing succeeds.
        std::free(file);
        if (rc != kZErr_OK) {
            std::free(image);
            return rc;
        }
        // Gaps between records are zeros: the image runs to its highest byte, not to the count of data bytes.
        imageSize = extent;
    }

    // The image is the file buffer for .bin and the parsed buffer for hex; either is freed once
    // here.
    const SInt32 rc = sendImage(b, fn, image, imageSize, blockSize, target, flashKey);
    std::free(image);
    return rc;
}

// ================================================================ Zelk_Crestel

Zelk_Crestel::Zelk_Crestel() { init(nullptr); }
Zelk_Crestel::Zelk_Crestel(iZelk_LogManager* lm) { init(lm); }

void Zelk_Crestel::init(iZelk_LogManager* lm) {
    tZelk_Crestel* ct = ZCT_Create(lm);
    // When creation fails state_->ct stays null and every method returns its fallback.
    if (!ct) return;
    // The board tells us first when it goes; the state outlives this object for that call.
    std::shared_ptr<State> state = state_;
    // The lambda holds the State, so the notice can still run after this wrapper is gone.
    ct->ownerNotice = [state] {
        std::lock_guard<std::mutex> lock(state->m);
        state->ct = nullptr;
    };
    std::lock_guard<std::mutex> lock(state_->m);
    state_->ct = ct;
}

Zelk_Crestel::~Zelk_Crestel() {
    // Held through the delete: an unplug that claimed the record first waits here
    // before it frees it, so the delete never reads a freed record.
    std::lock_guard<std::mutex> lock(state_->m);
    // ZCT_Delete also clears state_->ct.
    ZCT_Delete(&state_->ct);
}

// Holds the State lock for the whole call, so an unplug's owner notice waits until the call
// returns; returns none once the board is gone or was never made.
#define ZCT_FORWARD(call, none)                     \
    std::lock_guard<std::mutex> lock(state_->m);    \
    if (!state_->ct) return none;                   \
    return call

SInt32 Zelk_Crestel::SetName(UInt32 id) { ZCT_FORWARD(ZCT_SetName(state_->ct, id), kZErr_invalidParam); }
const tZelk_UsbDevInfo* Zelk_Crestel::GetDeviceInfo() { ZCT_FORWARD(ZCT_GetDeviceInfo(state_->ct), nullptr); }
iZelk_LogManager* Zelk_Crestel::GetLogManager() { ZCT_FORWARD(ZCT_GetLogManager(state_->ct), nullptr); }
SInt32 Zelk_Crestel::AppendUsbDevice(iZelk_UsbDevice* device) {
    ZCT_FORWARD(ZCT_AppendUsbDevice(state_->ct, device), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::SetEventSink(iZelk_CrestelEventSink* sink) {
    ZCT_FORWARD(ZCT_SetEventSink(state_->ct, sink), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::FwDownload(const char* path, UInt32 blockSize, UInt8 target, UInt32 flashKey) {
    ZCT_FORWARD(ZCT_FwDownload(state_->ct, path, blockSize, target, flashKey), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::ctGetReport(UInt8 id, void* buffer, UInt32 length) {
    ZCT_FORWARD(ZCT_GetReport(state_->ct, id, buffer, length), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::ctSetReport(UInt8 id, const void* buffer, UInt32 length) {
    ZCT_FORWARD(ZCT_SetReport(state_->ct, id, buffer, length), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::ctReadADC(UInt8 adcIndex, UInt8 channel, UInt8 samples, double* volts) {
    ZCT_FORWARD(ZCT_ReadADC(state_->ct, adcIndex, channel, samples, volts), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::ctGetFixtureStat(UInt8* state) {
    ZCT_FORWARD(ZCT_GetFixtureStat(state_->ct, state), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::ctSetFixtureStat(UInt8 state, UInt32 timeoutSec) {
    ZCT_FORWARD(ZCT_SetFixtureStat(state_->ct, state, timeoutSec), kZErr_invalidParam);
}
SInt32 Zelk_Crestel::DutPowerControl(bool on) { ZCT_FORWARD(ZCT_DutPowerControl(state_->ct, on), kZErr_invalidParam); }
bool Zelk_Crestel::GetDutPowerStatus() { ZCT_FORWARD(ZCT_GetDutPowerStatus(state_->ct), false); }
tZelk_Crestel* Zelk_Crestel::ctPtr() { ZCT_FORWARD(state_->ct, nullptr); }
#undef ZCT_FORWARD
