// USB layer of the library over pf::usb.
#include "nk_usb.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>

#include "nk_unplug.h"
#include "runloop/pf_runloop.h"
#include "usb/pf_usb.h"

namespace {

// Status codes returned by findNextInterfaceDescriptor: the first for input it cannot walk, the
// second when no further interface descriptor is found.
constexpr i32 kDevReturnBadArgument = static_cast<i32>(0xE00002C2);
constexpr i32 kDevUSBNotFound = static_cast<i32>(0xE000404E);
// Standard USB descriptor-type codes (configuration, interface) and the size an interface
// descriptor must have before its fields at offsets 2, 3 and 5 are read.
constexpr u8 kDescConfig = 2;
constexpr u8 kDescInterface = 4;
constexpr size_t kInterfaceDescLength = 9;
// Timeout passed to each control transfer, in both CNK_usbDev and CNK_usb.
constexpr unsigned kControlTimeoutMs = 5000;

// Properties are kept as ASCII of at most 255 characters; other bytes become '?'.
std::string asciiProperty(const std::string& s) {
    // Truncated first and then filtered, so the result is never longer than 255 characters; an
    // empty input stays empty.
    std::string out = s.substr(0, 255);
    for (char& c : out)
        if (static_cast<unsigned char>(c) > 0x7E || static_cast<unsigned char>(c) < 0x20) c = '?';
    return out;
}

// Only full and high speed have a text; every other speed value reads "Unknown".
const char* speedText(u8 speed) {
    switch (speed) {
    case pf::usb::kSpeedFull: return "Up to 12 Mb/sec";
    case pf::usb::kSpeedHigh: return "Up to 480 Mb/sec";
    default: return "Unknown";
    }
}

// Number and class of one interface, taken from bytes 2 and 5 of its interface descriptor.
struct InterfaceEntry {
    u8 number;
    u8 cls;
};

// The buffer of a control transfer: present, and 1 to 65535 bytes (wLength has 16
// bits). Reported as `obj`'s, under `func`.
u16 checkTransfer(CNK_baseObject* obj, const char* func, const void* data, size_t length) {
    // NK_GUARD reports through the object's own log manager and name, so a failed check appears
    // under the public method named by `func`.
    NK_GUARD(data,
        nkDebug_printError(obj->logManager, __FILE__, obj->name, func, __LINE__, kNKErr_invalidPointer, "data!=NULL"), kNKErr_invalidPointer);
    // Zero is refused as well, so every transfer moves at least one byte and wLength always fits
    // its 16 bits.
    NK_GUARD(length != 0 && length <= 0xFFFF,
        nkDebug_printError(obj->logManager, __FILE__, obj->name, func, __LINE__, kNKErr_invalidParam, "length>0"), kNKErr_invalidParam);
    return kNKErr_OK;
}

// Every interface descriptor (first alternate setting) of every configuration, in descriptor order.
i32 readInterfaces(pf::usb::Device& dev, std::vector<InterfaceEntry>& out) {
    const int configs = dev.configurationCount();
    // A negative count is the platform's error and is passed back unchanged; a descriptor that
    // cannot be read stops the whole walk.
    if (configs < 0) return configs;
    for (int c = 0; c < configs; ++c) {
        std::vector<u8> cfg;
        const int rc = dev.configDescriptor(c, cfg);
        if (rc != 0) return rc;
        const u8* cur = nullptr;
        const u8* next = nullptr;
        while (CNK_usbDev::findNextInterfaceDescriptor(cfg.data(), cfg.size(), cur, &next) == 0) {
            // Byte 3 is bAlternateSetting: only setting 0 is kept, so an interface with alternates
            // appears once. Entries from every configuration go into the same list.
            if (next[3] == 0) out.push_back({next[2], next[5]});
            // Each search restarts after the descriptor just found; the walk ends at the first
            // non-zero return, whether that is the end of the data or malformed data.
            cur = next;
        }
    }
    return 0;
}

}  // namespace

// ================================================================ descriptions

std::string t_nkUsbDevInfo::usbDevInfoStr() const {
    // snprintf truncates anything past 2047 characters and still terminates the text.
    char text[2048];
    std::snprintf(text, sizeof(text),
                  "[%s]\nioObject:   %d\nlocationID: 0x%08X\nvendor:     0x%04X [%s]\nproduct:    0x%04X [%s]\n"
                  "speed:      0x%02X [%s]\nprotocol:   0x%02X\nserial:     %s\n",
                  name.c_str(), static_cast<int>(ioObject), locationID, vendorId, vendorName.c_str(), productId,
                  productName.c_str(), speed, speedName.c_str(), protocol, serial.c_str());
    return text;
}

u8 nkUsb_portOfLocation(u32 loc) {
    // 0 has no nibble to strip and would never leave the loop, so it maps straight to 255, the
    // same value as "any port".
    if (loc == 0) return 255;
    while ((loc & 0xF) == 0) loc >>= 4;
    // The lowest non-zero nibble, minus one: 0x14120000 is shifted to 0x1412, so the result is 2 -
    // 1 = 1.
    return static_cast<u8>((loc & 0xF) - 1);
}

t_nkUsbDevInfo nkUsb_getUsbDevInfo(u32 usbDev) {
    t_nkUsbDevInfo info;
    info.ioObject = usbDev;
    pf::usb::Description d;
    // On either failure the info comes back early with only ioObject filled in; callers then test
    // isValid.
    NK_GUARD(pf::usb::describe(usbDev, d), NK_REPORT_FN(kNKErr_devCreatePlugInInterfaceForService, "krtn==0"), info);
    NK_GUARD(d.readable, NK_REPORT_FN(kNKErr_queryInterface, "irtn==0"), info);
    // An empty name becomes "Unknown"; the other text properties may stay empty.
    info.name = d.name.empty() ? std::string("Unknown") : asciiProperty(d.name);
    info.locationID = pf::usb::locationId(d);
    info.vendorId = d.vendorId;
    info.productId = d.productId;
    info.releaseNumber = d.release;
    info.speed = d.speed;
    info.speedName = speedText(d.speed);
    info.protocol = d.protocol;
    info.vendorName = asciiProperty(d.vendorName);
    info.productName = asciiProperty(d.productName);
    info.serial = asciiProperty(d.serial);
    return info;
}

std::vector<t_nkUsbDevInfo> nkUsb_getUsbDevList() {
    std::vector<t_nkUsbDevInfo> out;
    for (u32 h : pf::usb::list()) {
        t_nkUsbDevInfo info = nkUsb_getUsbDevInfo(h);
        // Every handle from pf::usb::list is released here once its properties are copied, so the
        // returned list holds no handles that need releasing.
        pf::usb::release(h);
        if (info.isValid()) out.push_back(std::move(info));
    }
    return out;
}

namespace {

// The first readable device with these ids whose location `at` accepts, still
// retained (0 when none); every other handle is released.
u32 findDevice(u16 vendorId, u16 productId, const std::function<bool(u32 locationID)>& at) {
    u32 found = 0;
    for (u32 h : pf::usb::list()) {
        // Once a match is found, the rest of the loop only releases handles, so the first match in
        // list order wins.
        if (!found) {
            // An unreadable device is passed over; the search goes on.
            const t_nkUsbDevInfo info = nkUsb_getUsbDevInfo(h);
            if (info.isValid() && info.vendorId == vendorId && info.productId == productId && at(info.locationID)) {
                // Kept without release: the caller now owns this one reference.
                found = h;
                continue;
            }
        }
        pf::usb::release(h);
    }
    return found;
}

// Lets go of what the platform gave a device object: its removal watch, the open
// device and its handle.
void releasePlatform(pf::usb::WatchId& watch, std::unique_ptr<pf::usb::Device>& device, u32& handle) {
    // Each field is zeroed after it is let go, so a second call, from the destructor after the
    // unplug path for example, does nothing.
    if (watch) pf::usb::cancelWatch(watch);
    watch = 0;
    device.reset();
    if (handle) pf::usb::release(handle);
    handle = 0;
}

}  // namespace

// Port 255 matches any location; otherwise the port is derived with nkUsb_portOfLocation, so port
// 1 accepts location 0x14120000.
u32 nkUsb_getUsbDev(u16 vendorId, u16 productId, u8 port) {
    return findDevice(vendorId, productId,
                      [port](u32 loc) { return port == 255 || port == nkUsb_portOfLocation(loc); });
}

// ================================================================ arrival detection

namespace {

// One registration of nkUsb_deviceDetection: the id pair, who hears arrivals and the watch to
// cancel.
struct t_usbDeviceDetection {
    u16 vendorId;
    u16 productId;
    INK_usbDeviceDetectionCallback* callback;
    pf::usb::WatchId watch;
};

// Guards detectionList. Callbacks for devices already attached run outside it.
std::mutex g_detectionMutex;
std::vector<t_usbDeviceDetection>& detectionList() {
    // Allocated once and never freed, so no destructor runs on it at program exit.
    static std::vector<t_usbDeviceDetection>* list = new std::vector<t_usbDeviceDetection>;
    return *list;
}

void tellArrival(INK_usbDeviceDetectionCallback* callback, u32 usbDev) {
    // A device whose properties cannot be read is never reported.
    if (!nkUsb_getUsbDevInfo(usbDev).isValid()) return;
    callback->onUsbDeviceArrived(usbDev);
}

}  // namespace

u16 nkUsb_deviceDetection(u16 vendorId, u16 productId, INK_usbDeviceDetectionCallback* callback) {
    NK_CHECK_OR_RETURN_FN(callback, kNKErr_invalidParam, "callback!=NULL");
    std::vector<u32> present;
    {
        std::lock_guard<std::mutex> lock(g_detectionMutex);
        // The same callback with the same id pair is not registered twice; the call still reports
        // success, and devices already attached are not reported again.
        for (const auto& d : detectionList()) {
            if (d.vendorId == vendorId && d.productId == productId && d.callback == callback) {
                std::printf("already registered [0x%04X | 0x%04X]\n", vendorId, productId);
                return kNKErr_OK;
            }
        }
        // The arrival watch is installed under the lock, and the devices already present come back
        // in `present`, with a handle for each that this function releases.
        const pf::usb::WatchId watch = pf::usb::watchArrival(
            vendorId, productId, [callback](u32 h) { tellArrival(callback, h); }, &present);
        NK_CHECK_OR_RETURN_FN(watch, kNKErr_devServiceAddMatchingNotification, "krtn==0");
        detectionList().push_back({vendorId, productId, callback, watch});
    }
    // Devices already attached are told inside the call, without the list lock.
    for (u32 h : present) {
        // Each handle is released right after its callback returns; a callback that keeps the
        // device must retain the handle itself.
        tellArrival(callback, h);
        pf::usb::release(h);
    }
    return kNKErr_OK;
}

u16 nkUsb_cancelDeviceDetection(INK_usbDeviceDetectionCallback* callback) {
    NK_CHECK_OR_RETURN_FN(callback, kNKErr_invalidParam, "callback!=NULL");
    std::lock_guard<std::mutex> lock(g_detectionMutex);
    auto& list = detectionList();
    // Every registration of this callback is removed, whatever its id pair; an unknown callback is
    // not an error.
    for (auto it = list.begin(); it != list.end();) {
        if (it->callback == callback) {
            pf::usb::cancelWatch(it->watch);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    return kNKErr_OK;
}

// ================================================================ CNK_usbDev

namespace {
// Called, when set, at the start of every CNK_usbDev::releaseByOwner.
std::atomic<void (*)()> g_ownerDeleteHook{nullptr};
}

void nkUnplug_setOwnerDeleteHook(void (*hook)()) { g_ownerDeleteHook.store(hook); }

// The gate is shared, so the removal closure can still consult it after the device object is
// deleted.
CNK_usbDev::CNK_usbDev() : _gate(std::make_shared<NK_usbDevGate>()) { NK_CLASS_NAME(); }

CNK_usbDev::~CNK_usbDev() {
    // false when an unplug path tore the object down already, or when this delete comes from that
    // path; in both cases nothing is left to release.
    if (_gate->enterDestructor()) {
        std::lock_guard<std::mutex> lock(_mtx);
        teardownLocked();
    }
}

u16 CNK_usbDev::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Callers hold _mtx. Teardown runs once, either here from the destructor or from onUnplugged, as
// decided by the gate.
void CNK_usbDev::teardownLocked() {
    releasePlatform(_notification, _device, _usbDev);
    _interfaceNumTotal = 0;
    magic = 0;
}

CNK_usbDev* CNK_usbDev::create(u32 usbDev) {
    // A zero handle is refused; create(vendor, product, location) passes zero when no device
    // matched.
    NK_GUARD(usbDev != 0, NK_REPORT_AS("CNK_usbDev", kNKErr_invalidParam, "usbDev!=0"), nullptr);
    t_nkUsbDevInfo info = nkUsb_getUsbDevInfo(usbDev);
    NK_GUARD(info.isValid(), NK_REPORT_AS("CNK_usbDev", kNKErr_invalidCondition, "devInfo.isValid()"), nullptr);
    CNK_usbDev* pUsbDev = new CNK_usbDev();
    pUsbDev->devInfo = info;
    // The object keeps its own reference to the handle, so the caller still releases its own
    // reference. A later delete on a failure path releases this one through teardownLocked.
    pf::usb::retain(usbDev);
    pUsbDev->_usbDev = usbDev;

    int err = 0;
    pUsbDev->_device = pf::usb::open(usbDev, &err);
    if (!pUsbDev->_device) {
        NK_REPORT_AS("CNK_usbDev", kNKErr_devCreatePlugInInterfaceForService, "krtn==0");
        // Still in kAlive, so the destructor tears down and releases the handle that was retained
        // above.
        delete pUsbDev;
        return nullptr;
    }
    std::vector<InterfaceEntry> intfs;
    // Any descriptor that cannot be read fails the whole create, even when earlier interfaces were
    // read.
    if (readInterfaces(*pUsbDev->_device, intfs) != 0) {
        NK_REPORT_AS("CNK_usbDev", kNKErr_queryInterface, "krtn==kDevReturnSuccess");
        delete pUsbDev;
        return nullptr;
    }
    // Each descriptor its own entry; a ninth and later are dropped.
    for (const InterfaceEntry& e : intfs) {
        if (pUsbDev->_interfaceNumTotal >= kMaxInterfaces) break;
        pUsbDev->_interfaces[pUsbDev->_interfaceNumTotal++] = {e.number, e.cls};
    }

    std::shared_ptr<NK_usbDevGate> gate = pUsbDev->_gate;
    // The closure holds the gate by shared_ptr but the device by raw pointer: the device is
    // touched only once beginUnplug has ruled out an owner's delete that had already begun.
    pUsbDev->_notification = pf::usb::watchRemoval(usbDev, [gate, pUsbDev] {
        if (gate->beginUnplug()) pUsbDev->onUnplugged(gate);
    });
    if (!pUsbDev->_notification) {
        NK_REPORT_AS("CNK_usbDev", kNKErr_devServiceAddInterestNotification, "");
        delete pUsbDev;
        return nullptr;
    }
    return pUsbDev;
}

CNK_usbDev* CNK_usbDev::create(u16 vendorId, u16 productId, u32 locationID) {
    // locationID 0 accepts any location.
    const u32 chosen =
        findDevice(vendorId, productId, [locationID](u32 loc) { return locationID == 0 || loc == locationID; });
    CNK_usbDev* dev = create(chosen);
    // create retained its own reference, so the one from findDevice is released whether or not
    // create succeeded.
    if (chosen) pf::usb::release(chosen);
    return dev;
}

void CNK_usbDev::releaseByOwner(CNK_usbDev* dev, const std::shared_ptr<NK_usbDevGate>& gate,
                                INK_usbDevCallback* owner) {
    // Order matters: the listener is released first, so the unplug path can no longer call the
    // owner; only then is the device claimed or left to the unplug path.
    if (void (*hook)() = g_ownerDeleteHook.load()) hook();
    gate->releaseListener(owner);
    // A null device still drops the listener; there is just nothing to delete.
    if (!dev) return;
    // Claimed, the device is alive (its unplug frees it only after mayDelete) and ours.
    if (gate->claimForOwner()) delete dev;
    // Returns once no unplug path is still using the device. For example, if the unplug already
    // decided to delete it, claimForOwner returns false and this waits until finished(); the gate
    // itself stays valid through the shared_ptr.
    gate->waitFinished();
}

void CNK_usbDev::onUnplugged(const std::shared_ptr<NK_usbDevGate>& gate) {
    // Copied so the listener still gets the device's details after the object may be gone.
    t_nkUsbDevInfo info;
    {
        // Requests in flight end before the device goes.
        std::lock_guard<std::mutex> lock(_mtx);
        info = devInfo;
        teardownLocked();
    }
    gate->tornDown();
    // From here an owner's delete may free the device: only the gate and the copy are
    // used. The listener is read at the call, so an owner that let go is not called.
    u32 id = 0;
    // Called without the gate's lock. releaseListener on another thread waits until leaveListener,
    // so an owner that is letting go never returns while this call is still under way.
    if (INK_usbDevCallback* callback = gate->enterListener(&id)) callback->onUsbDevDisconnected(id, info);
    gate->leaveListener();
    // When this path deletes the object, the destructor runs on this thread; enterDestructor sees
    // that this thread is the unplugger and returns false, so no second teardown happens.
    if (gate->mayDelete()) delete this;
    // Called after the delete, through the gate only; this wakes any owner blocked in waitFinished
    // or enterDestructor.
    gate->finished();
}

u16 CNK_usbDev::getInterfaceNumber(u8 interfaceClass, u8* pInterfaceNumber) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(pInterfaceNumber, kNKErr_invalidParam, "pInterfaceNumber!=NULL");
    *pInterfaceNumber = 0xFF;
    // The loop does not stop at the first match: when several interfaces share the class, the last
    // one in the table wins.
    for (int i = 0; i < _interfaceNumTotal; ++i)
        if (_interfaces[i].cls == interfaceClass) *pInterfaceNumber = _interfaces[i].number;
    // 0xFF is the value left when no entry had the class.
    NK_CHECK_OR_RETURN(*pInterfaceNumber != 0xFF, kNKErr_queryInterface, "*pInterfaceNumber!=0xFF");
    return kNKErr_OK;
}

u16 CNK_usbDev::getBsdPath(char* path, i32 size) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(path, kNKErr_invalidPointer, "path!=NULL");
    NK_CHECK_OR_RETURN(size > 0, kNKErr_invalidParam, "size>0");
    const std::string tty = pf::usb::ttyOf(_usbDev);
    NK_CHECK_OR_RETURN(!tty.empty(), kNKErr_cannotFindUsbDevice, "");
    // The path plus its terminator must fit: a 12-character path needs a size of at least 13.
    NK_CHECK_OR_RETURN(tty.size() < static_cast<size_t>(size), kNKErr_invalidBufferSize, "strlen(path)<size");
    std::memcpy(path, tty.c_str(), tty.size() + 1);
    return kNKErr_OK;
}

u16 CNK_usbDev::request(u8 reqType, u8 req, u16 value, u16 index, u8 claimClass, void* data, u32 length) {
    // Callers hold _mtx; after teardown, _device is null and every request fails here.
    if (!_device) return kNKErr_objectNotAvailable;
    if (length > 0xFFFF) return kNKErr_invalidParam;
    _device->claimInterface(static_cast<u8>(index), claimClass);
    // length fits in 16 bits because the check above refused anything larger.
    const pf::usb::Setup setup{reqType, req, value, index, static_cast<u16>(length)};
    const int rc = _device->control(setup, static_cast<u8*>(data), kControlTimeoutMs);
    // Success means exactly `length` bytes moved; a short transfer counts as a failure.
    return rc == static_cast<int>(length) ? kNKErr_OK : kNKErr_usbDeviceRequest;
}

u16 CNK_usbDev::deviceRequest(const char* func, u8 reqType, u8 req, u16 value, void* data, u32 length) {
    // Arguments are checked before the lock, so a bad buffer is reported without waiting on a
    // transfer or an unplug under way.
    if (const u16 rc = checkTransfer(this, func, data, length)) return rc;
    std::lock_guard<std::mutex> lock(_mtx);
    // A device-level request uses wIndex 0 and claims with the first table entry's class, or 0
    // when the device listed no interfaces.
    const u8 cls = _interfaceNumTotal > 0 ? _interfaces[0].cls : 0;
    const u16 rc = request(reqType, req, value, 0, cls, data, length);
    if (rc) NK_REPORT_IN(func, rc, "");
    return rc;
}

u16 CNK_usbDev::interfaceRequest(const char* func, u8 reqType, u8 intfNum, u8 req, u16 value, void* data, u32 length,
                                 bool reportTransfer) {
    if (const u16 rc = checkTransfer(this, func, data, length)) return rc;
    std::lock_guard<std::mutex> lock(_mtx);
    // intfNum is a position in this object's table, not a USB interface number; the request's
    // wIndex is that entry's number. Position 1 sends to _interfaces[1].number.
    NK_CHECK_OR_RETURN_IN(func, intfNum < _interfaceNumTotal, kNKErr_usbInterfaceRequest, "intfNum<_interfaceNumTotal");
    const Intf& i = _interfaces[intfNum];
    const u16 rc = request(reqType, req, value, i.number, i.cls, data, length);
    if (rc && reportTransfer) NK_REPORT_IN(func, rc, "");
    return rc;
}

u16 CNK_usbDev::setRequest(u16 value, void* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // In the standard bmRequestType byte, 0x21 and 0xA1 differ only in the direction bit: out to
    // the device here, in to the host for getRequest.
    return deviceRequest(__func__, 0x21, 0x09, value, data, length);
}

u16 CNK_usbDev::getRequest(u16 value, void* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    return deviceRequest(__func__, 0xA1, 0x01, value, data, length);
}

u16 CNK_usbDev::setInterfaceRequest(u8 intfNum, u8 req, u16 value, void* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // A failed transfer is the caller's to report (the boards name the report).
    return interfaceRequest(__func__, 0x21, intfNum, req, value, data, length, false);
}

u16 CNK_usbDev::getInterfaceRequest(u8 intfNum, u8 req, u16 value, void* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    return interfaceRequest(__func__, 0xA1, intfNum, req, value, data, length, true);
}

void CNK_usbDev::setCallback(u32 id, INK_usbDevCallback* callback) {
    NK_VALID_OR_RETURN_VOID();
    // Only one listener at a time: a second non-null one is refused and logged, while null always
    // clears the slot.
    if (!_gate->setListener(id, callback) && nkObj_isValid(logManager))
        logManager->printText(kVL1, "[Err] %s Only Accept One Callback", name);
}

i32 CNK_usbDev::findNextInterfaceDescriptor(const u8* config, size_t size, const u8* current, const u8** next) {
    // Needs at least the four bytes that hold the descriptor type and wTotalLength, and the buffer
    // must start with a configuration descriptor.
    if (!config || !next || size < 4 || config[1] != kDescConfig) return kDevReturnBadArgument;
    // wTotalLength is little-endian. The walk stops at the smaller of it and the buffer size, so a
    // header claiming more than was read cannot push the walk past the buffer.
    const size_t total = static_cast<size_t>(config[2] | (config[3] << 8));
    const u8* end = config + std::min(size, total);
    const u8* p;
    if (current) {
        // A restart point must itself be an interface descriptor inside the range with a usable
        // length, since the next search starts just past it.
        if (current < config || current + 2 > end || current[1] != kDescInterface || current[0] < 2)
            return kDevReturnBadArgument;
        p = current + current[0];
    } else {
        // With no restart point, the search starts after the configuration descriptor itself.
        p = config + config[0];
    }
    // Pointer arithmetic stays within [config, end]: every step is checked first.
    while (p < end && end - p >= 2) {
        const u8 len = p[0];
        // A zero length would never move the walk, so it ends the search.
        if (len == 0) return kDevUSBNotFound;
        if (p[1] == kDescInterface) {
            // An interface descriptor is returned only when all 9 of its bytes lie in range. For
            // example, with a total of 25 and a 9-byte configuration, a 9-byte interface and a
            // 7-byte endpoint, the first call returns offset 9 and the next call stops at the
            // endpoint.
            if (len < kInterfaceDescLength || static_cast<size_t>(end - p) < kInterfaceDescLength)
                return kDevUSBNotFound;
            *next = p;
            return 0;
        }
        // A descriptor that reaches or passes the end cannot be followed by another one, so the
        // search ends here.
        if (static_cast<size_t>(end - p) <= len) return kDevUSBNotFound;
        p += len;
    }
    return kDevUSBNotFound;
}

const u8* CNK_usbDev::nextDescriptor(const u8* descriptor) {
    // A zero length would return the same descriptor again, so it gives null instead.
    if (!descriptor || descriptor[0] == 0) return nullptr;
    return descriptor + descriptor[0];
}

const char* CNK_usbDev::getUSBErrorString(i32 code) {
    if (code == 0) return "kDevReturnSuccess";
    const char* n = pf::usb::errorName(code);
    // Codes the platform cannot name come back as "Unknown".
    return n ? n : "Unknown";
}

// ================================================================ CNK_usb

CNK_usb::CNK_usb(u32 ioObj) : _gate(std::make_shared<NK_unplugGate>()) {
    NK_CLASS_NAME();
    // The handle given here becomes the object's: init releases it on failure, and teardownLocked
    // releases it later.
    init(ioObj);
}

CNK_usb::CNK_usb(u16 vendorId, u16 productId, u8 port) : _gate(std::make_shared<NK_unplugGate>()) {
    NK_CLASS_NAME();
    // nkUsb_getUsbDev hands back a retained handle, or 0, which init reports and refuses. Port 255
    // accepts any location.
    init(nkUsb_getUsbDev(vendorId, productId, port));
}

void CNK_usb::init(u32 ioObj) {
    NK_GUARD_VOID(ioObj != 0, NK_REPORT_AS(name, kNKErr_invalidParam, "ioObj!=0"));
    int err = 0;
    std::unique_ptr<pf::usb::Device> device = pf::usb::open(ioObj, &err);
    if (!device) {
        NK_REPORT_AS(name, kNKErr_devCreatePlugInInterfaceForService, "krtn==0");
        pf::usb::release(ioObj);
        return;
    }
    // Read before the watch, but stored only once the watch exists: a failed init leaves every
    // member unset, so _device stays null and requests fail.
    t_nkUsbDevInfo info = nkUsb_getUsbDevInfo(ioObj);
    std::shared_ptr<NK_unplugGate> gate = _gate;
    const pf::usb::WatchId watch = pf::usb::watchRemoval(ioObj, [gate, this] {
        if (gate->beginUnplug()) onUnplugged(gate);
    });
    if (!watch) {
        NK_REPORT_AS(name, kNKErr_devServiceAddInterestNotification, "krtn==0");
        pf::usb::release(ioObj);
        return;
    }
    // Members are set only after every step succeeded.
    _ioObj = ioObj;
    _devInfo = std::move(info);
    _device = std::move(device);
    _notification = watch;
}

void CNK_usb::claimDestruction() {
    // The gate's answer is cached: a second enterDestructor call would see kOwnerDeleted and wait
    // for a teardown that never comes. So this may run before the destructor, and the destructor
    // runs it again harmlessly.
    if (_destructMode < 0) _destructMode = _gate->enterDestructor() ? 1 : 0;
}

CNK_usb::~CNK_usb() {
    claimDestruction();
    if (_destructMode == 1) {
        std::lock_guard<std::mutex> lock(_mtx);
        teardownLocked();
    }
}

u16 CNK_usb::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

void CNK_usb::teardownLocked() {
    releasePlatform(_notification, _device, _ioObj);
    // -1 means no interface is chosen, so request refuses anything sent after teardown.
    _interfaceNumber = -1;
    magic = 0;
}

void CNK_usb::onUnplugged(const std::shared_ptr<NK_unplugGate>& gate) {
    deviceGone();
    std::vector<u32> ids;
    std::vector<INK_usbDeviceCallback*> callbacks;
    t_nkUsbDevInfo info;
    {
        std::lock_guard<std::mutex> lock(_mtx);
        // Copied under the lock and then called without it, so a callback can call back into this
        // object without deadlocking on _mtx.
        ids = _ids;
        callbacks = _callbacks;
        info = _devInfo;
        teardownLocked();
    }
    gate->tornDown();
    // _ids and _callbacks are appended and erased in pairs, so index i matches in both copies.
    for (size_t i = 0; i < callbacks.size(); ++i) callbacks[i]->onUsbDeviceDisconnected(ids[i], info);
    // A delete from here reaches the destructor, where claimDestruction gets false from the gate
    // because this thread is the unplugger; teardown is not repeated.
    if (gate->mayDelete()) delete this;
    gate->finished();
}

u16 CNK_usb::setInterfaceNumber(i32 number) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    NK_CHECK_OR_RETURN(_device, kNKErr_objectNotAvailable, "_device!=NULL");
    std::vector<InterfaceEntry> intfs;
    // Descriptors are read again on each call rather than cached.
    NK_CHECK_OR_RETURN(readInterfaces(*_device, intfs) == 0, kNKErr_objectCreationFailed, "");
    // number is a position in the descriptor-ordered list, not a USB interface number: -1 and 0
    // both pick the first entry.
    const size_t pos = number < 0 ? 0 : static_cast<size_t>(number);
    NK_CHECK_OR_RETURN(pos < intfs.size(), kNKErr_invalidCondition, "");
    NK_CHECK_OR_RETURN(_device->claimInterface(intfs[pos].number, intfs[pos].cls) == 0,
                       kNKErr_devCreatePlugInInterfaceForService, "");
    // A negative number picks the first interface; keep the position picked, so
    // that later requests see an interface chosen.
    _interfaceNumber = static_cast<i32>(pos);
    _usbInterfaceNumber = intfs[pos].number;
    _usbInterfaceClass = intfs[pos].cls;
    return kNKErr_OK;
}

u16 CNK_usb::request(u8 reqType, u8 req, u16 value, void* data, size_t length) {
    if (!nkObj_isValid(this)) return kNKErr_objectNotAvailable;
    if (const u16 rc = checkTransfer(this, __func__, data, length)) return rc;
    std::lock_guard<std::mutex> lock(_mtx);
    NK_CHECK_OR_RETURN(_device, kNKErr_objectNotAvailable, "_device!=NULL");
    // Nothing goes out before an interface is chosen: wIndex would name none.
    NK_CHECK_OR_RETURN(_interfaceNumber >= 0, kNKErr_invalidCondition, "_interfaceNumber>=0");
    // wIndex carries the USB interface number chosen by setInterfaceNumber.
    const pf::usb::Setup setup{reqType, req, value, _usbInterfaceNumber, static_cast<u16>(length)};
    const int rc = _device->control(setup, static_cast<u8*>(data), kControlTimeoutMs);
    NK_CHECK_OR_RETURN(rc == static_cast<int>(length), kNKErr_usbDeviceRequest, "");
    return kNKErr_OK;
}

u16 CNK_usb::setRequest(u16 value, void* data, size_t length) { return request(0x21, 0x09, value, data, length); }

u16 CNK_usb::getRequest(u16 value, void* data, size_t length) { return request(0xA1, 0x01, value, data, length); }

u16 CNK_usb::setCallback(u32 id, INK_usbDeviceCallback* callback) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(callback, kNKErr_invalidPointer, "callback!=NULL");
    std::lock_guard<std::mutex> lock(_mtx);
    // Only an identical (id, callback) pair is refused; the same callback under another id is
    // added again.
    for (size_t i = 0; i < _ids.size(); ++i) {
        NK_CHECK_OR_RETURN(_ids[i] != id || _callbacks[i] != callback, kNKErr_invalidParam, "idx>=_name.size()");
    }
    _ids.push_back(id);
    _callbacks.push_back(callback);
    return kNKErr_OK;
}

void CNK_usb::removeCallback(INK_usbDeviceCallback* callback) {
    NK_VALID_OR_RETURN_VOID();
    std::lock_guard<std::mutex> lock(_mtx);
    // Walks from the end so each erase leaves the indices still to be visited unchanged. Every
    // pair with this callback goes, whatever its id.
    for (size_t i = _ids.size(); i-- > 0;) {
        if (_callbacks[i] == callback) {
            _ids.erase(_ids.begin() + static_cast<std::ptrdiff_t>(i));
            _callbacks.erase(_callbacks.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

// ================================================================ detector

void t_nkUsbDeviceDetector::clear() {
    // Zeroed after cancelling, so a second clear does nothing.
    if (watch) pf::usb::cancelWatch(watch);
    watch = 0;
}

CNK_usbDevDetector::CNK_usbDevDetector() { NK_CLASS_NAME(); }

CNK_usbDevDetector::~CNK_usbDevDetector() {
    // An object that fails nkObj_isValid leaves its watches as they are.
    if (!nkObj_isValid(this)) return;
    for (auto& w : _watches) w.clear();
}

u16 CNK_usbDevDetector::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

u16 CNK_usbDevDetector::monitor(u16 vendorId, u16 productId, INK_usbDevDetectorCallback* callback) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (productId == 0) nkDebug_assertFail(__FILE__, "CNK_usbDeviceDetector", __func__, __LINE__, "prodId!=0");
    if (vendorId == 0) nkDebug_assertFail(__FILE__, "CNK_usbDeviceDetector", __func__, __LINE__, "vndrId!=0");
    NK_CHECK_OR_RETURN_NAMED(logManager, "CNK_usbDeviceDetector", __func__, callback, kNKErr_invalidParam,
                             "callback!=NULL");
    // One watch per id pair: the same pair is refused even with another callback, because arrivals
    // are routed to the first watch with matching ids.
    for (const auto& w : _watches) {
        NK_CHECK_OR_RETURN_NAMED(logManager, "CNK_usbDeviceDetector", __func__,
                                 w.vendorId != vendorId || w.productId != productId, kNKErr_invalidParam, "");
    }
    std::vector<u32> present;
    const pf::usb::WatchId watch = pf::usb::watchArrival(
        vendorId, productId,
        [this](u32 h) {
            // onUsbDevDetected releases every handle it is given, so an arriving handle is
            // retained first to balance that.
            pf::usb::retain(h);
            onUsbDevDetected({h});
        },
        &present);
    NK_CHECK_OR_RETURN_NAMED(logManager, "CNK_usbDeviceDetector", __func__, watch,
                             kNKErr_devServiceAddMatchingNotification, "");
    t_nkUsbDeviceDetector w;
    w.vendorId = vendorId;
    w.productId = productId;
    w.watch = watch;
    w.callback = callback;
    // The watch must be in _watches before the present devices are handed out: onUsbDevDetected
    // finds the callback there, and without a match it deletes the device.
    _watches.push_back(w);
    onUsbDevDetected(present);
    return kNKErr_OK;
}

void CNK_usbDevDetector::onUsbDevDetected(const std::vector<u32>& handles) {
    for (u32 h : handles) {
        CNK_usbDev* pDev = CNK_usbDev::create(h);
        // create kept its own reference, so the batch's handle is released whether or not the
        // device opened.
        pf::usb::release(h);
        // A device that cannot be opened is passed over; the rest of the batch is still handed out.
        if (!pDev) {
            NK_REPORT_AS("CNK_usbDeviceDetector", kNKErr_objectCreationFailed, "pDev!=NULL");
            continue;
        }
        std::fputs(pDev->devInfo.usbDevInfoStr().c_str(), stdout);
        INK_usbDevDetectorCallback* target = nullptr;
        for (const auto& w : _watches) {
            if (w.vendorId == pDev->devInfo.vendorId && w.productId == pDev->devInfo.productId) {
                target = w.callback;
                break;
            }
        }
        // The device goes to the callback of the first watch with matching ids; with none, it is
        // deleted here.
        if (target) target->onUsbDevArrived(pDev);
        else delete pDev;
    }
}
