/*
 * Wraps low-level USB devices for callers and coordinates an unplug with an owner's delete through
 * gate objects. A CNK_usbDevice links one CNK_usbDev and that device's gate under _linkMtx, and
 * registers itself as the device's callback so that an unplug arrives in onUsbDevDisconnected.
 * CNK_serialPort::create opens a CNK_serial on the device's tty path and moves the device link
 * into a new port, deleting the old wrapper. The detector builds a wrapper for each arriving
 * device and passes it to its listener. The load cell and board drivers each own a port or device,
 * and delete themselves when it disconnects.
 */
#include "nk_usbDevice.h"

#include <cstdio>

#include "nk_error.h"
#include "nk_unplug.h"
#include "usb/pf_usb.h"

namespace {

// The description lines of a device, in the order of its description.
void printDescription(CNK_logManager* lm, const t_nkUsbDevInfo& info) {
    // Nothing here checks the log manager; each caller tests it with nkObj_isValid before calling.
    lm->printText(kVL1, "[0x%08X]%s", info.locationID, info.name.c_str());
    lm->printText(kVL1, "\tVndrId:\t0x%04X (%s)", info.vendorId, info.vendorName.c_str());
    lm->printText(kVL1, "\tProdId:\t0x%04X (%s)", info.productId, info.productName.c_str());
    lm->printText(kVL1, "\tRelNum:\t0x%04X", info.releaseNumber);
    lm->printText(kVL1, "\tSpedId:\t0x%04X (%s)", info.speed, info.speedName.c_str());
    lm->printText(kVL1, "\tPtclId:\t0x%04X", info.protocol);
}

}  // namespace

// ================================================================ CNK_usbDevice

CNK_usbDevice::CNK_usbDevice() : _gate(std::make_shared<NK_unplugGate>()) { NK_CLASS_NAME(); }

// The device is released only if the gate grants this delete; the device info is reset either way.
CNK_usbDevice::~CNK_usbDevice() {
    claimDestruction();
    _info = t_nkUsbDevInfo();
}

// Decides once: while _destructMode is negative the gate is asked, and later calls return the
// stored answer, so the port destructor's call and then the base destructor's call ask the gate
// only once.
bool CNK_usbDevice::claimDestruction() {
    if (_destructMode < 0) {
        _destructMode = _gate->enterDestructor() ? 1 : 0;
        if (_destructMode == 1) detachDevice();
    }
    return _destructMode == 1;
}

u16 CNK_usbDevice::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Returns null when the low-level device cannot be made; otherwise the new wrapper holds it.
CNK_usbDevice* CNK_usbDevice::create(u32 usbDev) {
    CNK_usbDev* dev = CNK_usbDev::create(usbDev);
    if (!dev) return nullptr;
    CNK_usbDevice* d = new CNK_usbDevice();
    d->adopt(dev);
    return d;
}

// Links first, then registers as the device's callback with id 0, so an unplug reaches
// onUsbDevDisconnected only once the link is in place.
void CNK_usbDevice::adopt(CNK_usbDev* dev) {
    hold(dev, dev->_gate);
    dev->setCallback(0, this);
}

// The info is copied here, so devInfo() still reads after the device is gone.
void CNK_usbDevice::hold(CNK_usbDev* dev, std::shared_ptr<NK_usbDevGate> gate) {
    std::lock_guard<std::mutex> lock(_linkMtx);
    _dev = dev;
    _devGate = std::move(gate);
    _info = dev->devInfo;
}

// The link is taken out under the lock and released after it, since onUsbDevDisconnected takes the
// same lock. The listener is cleared too, so no notice follows a detach.
void CNK_usbDevice::detachDevice() {
    CNK_usbDev* dev;
    std::shared_ptr<NK_usbDevGate> gate;
    {
        std::lock_guard<std::mutex> lock(_linkMtx);
        dev = _dev;
        _dev = nullptr;
        gate = std::move(_devGate);
        _listener = nullptr;
    }
    // An unplug of the device may be under way on its run loop: a call of it into this
    // object finds our gate taken and returns; one of the two deletes the device.
    if (gate) CNK_usbDev::releaseByOwner(dev, gate, this);
}

// Empty when the device is gone or its path lookup fails; CNK_serialPort::create treats empty as
// device not found.
std::string CNK_usbDevice::ttyPath() {
    std::lock_guard<std::mutex> lock(_linkMtx);
    char path[1024];
    if (!_dev || _dev->getBsdPath(path, sizeof(path)) != kNKErr_OK) return {};
    return path;
}

// A null listener is accepted and makes unplugNotice return an empty function.
u16 CNK_usbDevice::setCallback(u32 id, INK_usbDeviceCallback* listener) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_linkMtx);
    _callbackId = id;
    _listener = listener;
    return kNKErr_OK;
}

// n must be below the device's interface count: with 2 interfaces, 0 and 1 are accepted and 2 is
// refused.
u16 CNK_usbDevice::setInterfaceNumber(u8 n) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_linkMtx);
    NK_CHECK_OR_RETURN(_dev && n < _dev->interfaceCount(), kNKErr_invalidCondition, "n<interfaceCount");
    _interface = n;
    return kNKErr_OK;
}

namespace {
// Refusals of the arguments keep their codes; whatever the transfer did is 0xE05A.
u16 requestCode(u16 rc) {
    // For example kNKErr_invalidParam comes back unchanged, while any code other than the three
    // listed here becomes kNKErr_usbDeviceRequest.
    if (rc == kNKErr_OK || rc == kNKErr_invalidPointer || rc == kNKErr_invalidParam) return rc;
    return kNKErr_usbDeviceRequest;
}
}  // namespace

// The transfer runs under _linkMtx, so an unplug cannot clear _dev mid-call; after an unplug the
// result is kNKErr_usbDeviceRequest.
u16 CNK_usbDevice::setRequest(u16 value, void* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_linkMtx);
    if (!_dev) return kNKErr_usbDeviceRequest;
    return requestCode(_dev->setInterfaceRequest(_interface, 0x09, value, data, length));
}

u16 CNK_usbDevice::getRequest(u16 value, void* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_linkMtx);
    if (!_dev) return kNKErr_usbDeviceRequest;
    return requestCode(_dev->getInterfaceRequest(_interface, 0x01, value, data, length));
}

// The closure copies the listener pointer, the id and the info, so it can run after this object is
// deleted. It is built under _linkMtx.
std::function<void()> CNK_usbDevice::unplugNotice(u32 id, const t_nkUsbDevInfo& info) {
    INK_usbDeviceCallback* listener = _listener;
    if (!listener) return {};
    return [listener, id, copy = info]() mutable { listener->onUsbDeviceDisconnected(id, copy); };
}

// Order matters: the local gate copy outlives a delete of this object. The link is cut and the
// notice built under the lock, then logged, and only then is teardown signalled, after which
// members are no longer touched.
void CNK_usbDevice::onUsbDevDisconnected(u32, t_nkUsbDevInfo& info) {
    const std::shared_ptr<NK_unplugGate> gate = _gate;
    if (!gate->beginUnplug()) return;  // an owner's delete has the object
    std::function<void()> notice;
    {
        std::lock_guard<std::mutex> lock(_linkMtx);
        _dev = nullptr;  // the device frees itself after this call
        notice = unplugNotice(_callbackId, info);
    }
    if (nkObj_isValid(logManager)) {
        printDescription(logManager, info);
        logManager->printText(kVL1, "\tSerial:\t%s", info.serial.c_str());
    }
    // From here the object may be an owner's to delete: only the gate and the notice are used.
    gate->tornDown();
    if (notice) notice();
    if (gate->mayDelete()) delete this;  // once, whatever the listener is (a port is its own)
    gate->finished();
}

// ================================================================ CNK_serialPort

CNK_serialPort* CNK_serialPort::create(CNK_usbDevice* usbDevice, u32 baudRate, t_nkSerialPortFormat format,
                                       u8 bufferSizeKB) {
    // The serial port is opened before the device is touched, so any failure up to here leaves
    // usbDevice as it was.
    NK_GUARD(nkObj_isValid(usbDevice), NK_REPORT_FN(kNKErr_invalidParam, "usbDevice!=NULL"), nullptr);
    const std::string path = usbDevice->ttyPath();
    NK_GUARD(!path.empty(), NK_REPORT_FN(kNKErr_serialCannotFindDevice, "strlen(pSP->_bsdPath)>0"), nullptr);
    CNK_serial* serial = CNK_serial::create(path.c_str(), baudRate, format, bufferSizeKB);
    if (!serial) return nullptr;  // the argument checks reported
    std::printf(". found \"%s\" for \"%s\"\n", path.c_str(), usbDevice->devInfo().name.c_str());

    // Nothing fails from here but an unplug: the device moves into the port and its old object goes.
    CNK_usbDev* dev;
    std::shared_ptr<NK_usbDevGate> gate;
    {
        // Only copied here; usbDevice keeps its link until the handover has succeeded.
        std::lock_guard<std::mutex> lock(usbDevice->_linkMtx);
        dev = usbDevice->_dev;
        gate = usbDevice->_devGate;
    }
    CNK_serialPort* port = nullptr;
    if (dev) {
        // Whole before the device can call it.
        port = new CNK_serialPort();
        port->_serial = serial;
        port->_bsdPath = path;
        port->hold(dev, gate);
        // The qualified call picks the base setter, which takes a device listener; the port's own
        // setter takes a serial listener and refuses null.
        port->CNK_usbDevice::setCallback(0, port);
        // A false return means an unplug has already begun on the old wrapper.
        if (!gate->handOverWhileAttached(0, port)) {
            // The unplug has begun: the old object hears it and frees itself as before.
            {
                std::lock_guard<std::mutex> lock(port->_linkMtx);
                port->_dev = nullptr;
                port->_devGate.reset();
            }
            // Cleared so the port's destructor does not delete the serial, which the failure
            // branch below deletes.
            port->_serial = nullptr;
            delete port;
            port = nullptr;
        }
    }
    if (!port) {  // unplugged in between: the old object is freeing itself
        delete serial;
        NK_REPORT_FN(kNKErr_serialCannotFindDevice, "usbDevice attached");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(usbDevice->_linkMtx);
        usbDevice->_dev = nullptr;
        usbDevice->_devGate.reset();
    }
    // Its delete finds no device to let go of; the unplug tells the port from here.
    delete usbDevice;
    return port;
}

CNK_serialPort::CNK_serialPort() { NK_CLASS_NAME(); }

// claimDestruction runs first; the exclusive lock then waits for Open, Read, Write and the others,
// which each hold the shared lock.
CNK_serialPort::~CNK_serialPort() {
    claimDestruction();
    std::unique_lock<std::shared_mutex> lock(_opMtx);  // reads in flight end first
    delete _serial;
    _serial = nullptr;
}

// The serial gets the log manager only if this object accepted it.
u16 CNK_serialPort::setLogManager(CNK_logManager* lm) {
    const u16 rc = acceptLogManager(lm);
    if (rc == kNKErr_OK && _serial) _serial->setLogManager(lm);
    return rc;
}

// The serial listener is stored under its own mutex; the port then registers itself as the
// device-level listener, so an unplug reaches it.
u16 CNK_serialPort::setCallback(u32 id, INK_serialPortCallback* listener) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(listener, kNKErr_invalidPointer, "callback!=NULL");
    {
        std::lock_guard<std::mutex> lock(_listenerMtx);
        _serialListener = listener;
    }
    return CNK_usbDevice::setCallback(id, this);
}

// Reached when the port is its own device listener; it only forwards to the serial listener.
void CNK_serialPort::onUsbDeviceDisconnected(u32 id, t_nkUsbDevInfo& info) {
    if (std::function<void()> notice = unplugNotice(id, info)) notice();
}

std::function<void()> CNK_serialPort::unplugNotice(u32 id, const t_nkUsbDevInfo&) {
    // Only tells: the device object frees the whole port afterwards.
    std::lock_guard<std::mutex> lock(_listenerMtx);
    INK_serialPortCallback* listener = _serialListener;
    if (!listener) return {};
    return [listener, id] { listener->onSerialPortDisconnected(id); };
}

u16 CNK_serialPort::Open() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::shared_lock<std::shared_mutex> lock(_opMtx);
    return _serial->Open();
}

void CNK_serialPort::Close() {
    NK_VALID_OR_RETURN_VOID();
    std::shared_lock<std::shared_mutex> lock(_opMtx);
    _serial->Close();
}

u16 CNK_serialPort::Read(char* recvBuff, u32* pRecvLeng, const char* terminator, u32 timeoutMs) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::shared_lock<std::shared_mutex> lock(_opMtx);
    // A null terminator is passed as an empty string.
    return _serial->Read(recvBuff, pRecvLeng, const_cast<char*>(terminator ? terminator : ""), timeoutMs, 0);
}

u16 CNK_serialPort::clear_readBuffer() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::shared_lock<std::shared_mutex> lock(_opMtx);
    return _serial->clear_readBuffer();
}

u16 CNK_serialPort::Write(const u8* data, u32 length) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::shared_lock<std::shared_mutex> lock(_opMtx);
    return _serial->Write(const_cast<u8*>(data), length);
}

// ================================================================ listing and detection

u16 nkUsb_getUsbDeviceList(t_nkUsbDevInfo* table, u32* count) {
    // *count carries the table's room in and the number copied out. With room 2 and three devices,
    // two are copied, and the third returns kNKErr_invalidBufferSize with *count at 2.
    NK_CHECK_OR_RETURN_FN(table, kNKErr_invalidParam, "pDevTable!=NULL");
    NK_CHECK_OR_RETURN_FN(count, kNKErr_invalidParam, "pTableSize!=NULL");
    NK_CHECK_OR_RETURN_FN(*count >= 1, kNKErr_invalidParam, "*pTableSize>0");
    const u32 room = *count;
    *count = 0;
    for (const t_nkUsbDevInfo& info : nkUsb_getUsbDevList()) {
        NK_CHECK_OR_RETURN_FN(*count < room, kNKErr_invalidBufferSize, "*pTableSize>count");
        table[(*count)++] = info;
    }
    return kNKErr_OK;
}

CNK_usbDeviceDetector::CNK_usbDeviceDetector() { NK_CLASS_NAME(); }

CNK_usbDeviceDetector::~CNK_usbDeviceDetector() { delete _detector; }

u16 CNK_usbDeviceDetector::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// A log manager is set only when given; on a failed launch the object is deleted and null is
// returned.
CNK_usbDeviceDetector* CNK_usbDeviceDetector::create(CNK_logManager* lm, u16 vendorId, u16 productId,
                                                     INK_usbDeviceDetectorCallback* listener) {
    CNK_usbDeviceDetector* d = new CNK_usbDeviceDetector();
    if (lm) d->setLogManager(lm);
    if (d->launch(vendorId, productId, listener) != kNKErr_OK) {
        delete d;
        return nullptr;
    }
    return d;
}

u16 CNK_usbDeviceDetector::launch(u16 vendorId, u16 productId, INK_usbDeviceDetectorCallback* listener) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // Refused here: the library's detector treats a zero id as a broken invariant.
    NK_CHECK_OR_RETURN(vendorId != 0, kNKErr_invalidParam, "vndrId!=0");
    NK_CHECK_OR_RETURN(productId != 0, kNKErr_invalidParam, "prodId!=0");
    NK_CHECK_OR_RETURN(listener, kNKErr_invalidParam, "callback!=NULL");
    // A second launch reuses the existing detector and replaces the listener.
    if (!_detector) _detector = new CNK_usbDevDetector();
    _listener = listener;
    return _detector->monitor(vendorId, productId, this);
}

// A new wrapper is made for each arrival and adopts the device; this object keeps no pointer to
// it.
void CNK_usbDeviceDetector::onUsbDevArrived(CNK_usbDev* dev) {
    CNK_usbDevice* device = new CNK_usbDevice();
    device->adopt(dev);
    if (nkObj_isValid(logManager)) {
        const t_nkUsbDevInfo& info = device->devInfo();
        logManager->printText(kVL1, "*** Detected ***");
        printDescription(logManager, info);
    }
    _listener->onUsbDeviceDetected(device);
}

// ================================================================ older drivers

CNK_futekLoadCell* CNK_futekLoadCell::create(CNK_serialPort* port) {
    NK_GUARD(nkObj_isValid(port), NK_REPORT_FN(kNKErr_invalidParam, "port!=NULL"), nullptr);
    CNK_futekLoadCell* cell = new CNK_futekLoadCell();
    cell->_port = port;
    return cell;
}

CNK_futekLoadCell::CNK_futekLoadCell() { NK_CLASS_NAME(); }

// This deletes the port given to create.
CNK_futekLoadCell::~CNK_futekLoadCell() { delete _port; }

u16 CNK_futekLoadCell::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

u16 CNK_futekLoadCell::setCallback(u32 id, INK_serialPortCallback* listener) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(listener, kNKErr_invalidPointer, "callback!=NULL");
    _listener = listener;
    return _port->setCallback(id, this);
}

// _port is cleared before the delete, so the destructor's delete _port frees nothing the port is
// still freeing.
void CNK_futekLoadCell::onSerialPortDisconnected(u32 id) {
    NK_VALID_OR_RETURN_VOID();
    _port = nullptr;  // the port frees itself when this returns
    if (_listener) _listener->onSerialPortDisconnected(id);
    delete this;
}

CNK_marlet* CNK_marlet::create(CNK_usbDevice* device) {
    NK_GUARD(nkObj_isValid(device), NK_REPORT_FN(kNKErr_invalidParam, "device!=NULL"), nullptr);
    CNK_marlet* board = new CNK_marlet();
    board->_device = device;
    return board;
}

CNK_marlet::CNK_marlet() { NK_CLASS_NAME(); }

// This deletes the device given to create.
CNK_marlet::~CNK_marlet() { delete _device; }

u16 CNK_marlet::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

u16 CNK_marlet::setCallback(u32 id, INK_usbDeviceCallback* listener) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(listener, kNKErr_invalidPointer, "callback!=NULL");
    _listener = listener;
    return _device->setCallback(id, this);
}

// _device is cleared before the delete so the destructor does not delete the device that is
// freeing itself.
void CNK_marlet::onUsbDeviceDisconnected(u32 id, t_nkUsbDevInfo& info) {
    NK_VALID_OR_RETURN_VOID();
    _device = nullptr;  // the device frees itself when this returns
    if (_listener) _listener->onUsbDeviceDisconnected(id, info);
    delete this;
}
