// The framework's USB device and monitor on the simulated bus, and the listing on the system's.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZelkError.h"
#include "ZelkLogManager.h"
#include "ZelkUsb.h"
#include "crestel_sim.h"
#include "net_test_util.h"
#include "runloop/pf_runloop.h"
#include "usb/pf_usb.h"
#include "usb_sim_fixture.h"
#include "zelk_log_capture.h"

namespace {

// Upper bound for every wait below; each wait returns as soon as its condition holds, so this only
// matters when something never arrives.
constexpr int kDeadlineMs = 60000;
// The vendor and product pair the monitor tests watch; boardSpec uses it unless given another
// product id.
constexpr UInt16 kVid = 0x7A10, kPid = 0x8130;

// Builds a readable simulated board whose description feeds every expectation below: bus 3, port
// 2, speed code 2, release 0x0107 and serial SN42. Its one configuration from boardConfig({3, 3})
// has two interfaces, as the last part of the report test shows.
pf::usb::sim::DeviceSpec boardSpec(uint16_t pid = kPid) {
    pf::usb::sim::DeviceSpec s;
    s.desc.readable = true;
    s.desc.name = "Sim Board";
    // Bus 3 and port 2 come back as locationId 0x03200000: the bus in the top byte and the first
    // port in the next nibble.
    s.desc.bus = 3;
    s.desc.ports = {2};
    s.desc.vendorId = kVid;
    s.desc.productId = pid;
    s.desc.speed = 2;
    s.desc.release = 0x0107;
    s.desc.serial = "SN42";
    s.configs.push_back(insttest::boardConfig({3, 3}));
    // Answering with the full wLength reports a complete transfer, so reports succeed unless a
    // test swaps in its own handler.
    s.control = [](const pf::usb::Setup& st, uint8_t*) { return int(st.wLength); };
    return s;
}

// What the device and monitor events did, in order.
struct Events : iZelk_UsbDeviceEventSink, iZelk_UsbMonitorEventSink {
    // Device and monitor callbacks can run on a watcher thread while the test thread reads, so
    // every access to the fields below takes this lock.
    std::mutex m;
    std::vector<std::string> order;
    // Only accepted devices are kept here, so the test can free what the monitor handed over.
    std::vector<iZelk_UsbDevice*> devices;
    // The thread of each connect call, checked against the thread that launched the monitor.
    std::vector<std::thread::id> threads;
    // Returned from OnUsbDevConnected; any nonzero value refuses the device.
    SInt32 answer = 0;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        order.push_back(s);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return order.size();
    }
    void OnUsbDevDisconnected(const tZelk_UsbDevInfo& info) override { add(std::string("sink:") + info.name); }
    // Records vid and pid in decimal through std::to_string, so expected strings must be built the
    // same way.
    SInt32 OnUsbDevConnected(iZelk_UsbDevice* device, UInt16 vid, UInt16 pid) override {
        std::lock_guard<std::mutex> g(m);
        order.push_back("connected:" + std::to_string(vid) + ":" + std::to_string(pid));
        threads.push_back(std::this_thread::get_id());
        // A refused device is not the sink's to keep, so its pointer is not stored.
        if (answer == 0) devices.push_back(device);
        return answer;
    }
};

// C-style unplug callback; user must point at an Events, which it marks with "callback" after the
// sink's entry.
void unplugCallback(void* user) { static_cast<Events*>(user)->add("callback"); }

// The fixture supplies plug and unplug on the simulated bus.
class ZelkUsb : public nktest::SimulatedUsbTest {};

}  // namespace

TEST_F(ZelkUsb, DescriptionFromTheRegistryAndTheNameTable) {
    pf::usb::sim::DeviceSpec s = boardSpec(kZelk_CrestelProductId);
    // 300-character name and serial show the info keeps only the first 127 characters of each.
    s.desc.name = std::string(300, 'n');
    s.desc.serial = std::string(300, 's');
    const pf::usb::Handle h = plug(s);
    iZelk_UsbDevice* d = ZUSBD_CreateForHandle(nullptr, h, false);
    ASSERT_NE(d, nullptr);
    const tZelk_UsbDevInfo* i = ZUSBD_GetDeviceInfo(d);
    EXPECT_EQ(std::string(i->name), std::string(127, 'n'));
    EXPECT_EQ(std::string(i->serialNumber), std::string(127, 's'));
    EXPECT_EQ(i->locationId, 0x03200000u);
    EXPECT_STREQ(i->vendorName, "Orchel Inc.");
    EXPECT_STREQ(i->productName, "Crestel Fixture Controller");
    EXPECT_STREQ(i->speedName, "Up to 480 Mb/sec");
    // Speed code 2 maps to the 480 Mb/sec text, and the product id picks the vendor and product
    // names from the name table.
    EXPECT_EQ(i->releaseNumber, 0x0107);  // the device descriptor's bcdDevice
    // The info keeps the bus handle the device was made from.
    EXPECT_EQ(i->registryObject, h);
    ZUSBD_Delete(&d);
    // Delete takes the pointer's address and clears it.
    EXPECT_EQ(d, nullptr);

    // Without name, serial or table row; speed names by code.
    struct Case {
        uint16_t vid, pid;
        uint8_t speed;
        const char *vendor, *product, *speedName;
    } cases[] = {
        {0x7A10, 0x0FFF, 1, "Orchel Inc.", "Unknown", "Up to 12 Mb/sec"},
        {0x3E41, 0x2514, 0, "Halvex Semiconductor", "Halvex USB 2.0 Hub", "Unknown"},
        {0x1234, 0x5678, 3, "Unknown", "Unknown", "Unknown"},
    };
    // Empty name and serial fall back to "Unknown" and "NA"; a known vendor with an unlisted
    // product gives "Unknown" product, and speed codes 0 and 3 have no text.
    for (const Case& c : cases) {
        pf::usb::sim::DeviceSpec bare = boardSpec();
        bare.desc.name.clear();
        bare.desc.serial.clear();
        bare.desc.vendorId = c.vid;
        bare.desc.productId = c.pid;
        bare.desc.speed = c.speed;
        iZelk_UsbDevice* b = ZUSBD_CreateForHandle(nullptr, plug(bare), false);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(b->info.name, "Unknown");
        EXPECT_STREQ(b->info.serialNumber, "NA");
        EXPECT_STREQ(b->info.vendorName, c.vendor);
        EXPECT_STREQ(b->info.productName, c.product);
        EXPECT_STREQ(b->info.speedName, c.speedName);
        ZUSBD_Delete(&b);
    }
    // A null device gives a null info rather than a crash.
    EXPECT_EQ(ZUSBD_GetDeviceInfo(nullptr), nullptr);
}

TEST_F(ZelkUsb, ReportsGoOutAsExactSetupPacketsOnTheInterfaceInUse) {
    pf::usb::sim::DeviceSpec s = boardSpec();
    // Three interfaces this time, so interface number 2 exists and 3 does not.
    s.configs = {insttest::boardConfig({3, 2, 3})};
    int shortBy = 0;
    bool fail = false;
    // fail turns every transfer into a pipe error; an IN class request gets 0x5A in its first
    // byte; shortBy makes the device report fewer bytes than asked.
    s.control = [&](const pf::usb::Setup& st, uint8_t* data) {
        if (fail) return int(pf::usb::kErrPipe);
        if (st.bmRequestType == 0xA1) data[0] = 0x5A;
        return int(st.wLength) - shortBy;
    };
    iZelk_UsbDevice* d = ZUSBD_CreateForHandle(nullptr, plug(s), false);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ZUSBD_SetInterfaceNumber(d, 3), kZErr_noInterface);
    ASSERT_EQ(ZUSBD_SetInterfaceNumber(d, 2), kZErr_OK);
    UInt8 out[3] = {1, 2, 3}, in[2] = {};
    // A set report goes out as bmRequestType 0x21 with the HID SET_REPORT request 0x09, a get
    // report as 0xA1 with GET_REPORT 0x01; wValue is the report id as given and wIndex is the
    // interface chosen above.
    EXPECT_EQ(ZUSBD_SetReport(d, 0x03E3, out, 3), kZErr_OK);
    EXPECT_EQ(ZUSBD_GetReport(d, 0x03E1, in, 2), kZErr_OK);
    EXPECT_EQ(in[0], 0x5A);
    // The simulator logs every setup packet in order, so exactly two entries mean no hidden extra
    // transfers.
    const std::vector<pf::usb::Setup> log = pf::usb::sim::controlLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bmRequestType, 0x21);
    EXPECT_EQ(log[0].bRequest, 0x09);
    EXPECT_EQ(log[0].wValue, 0x03E3);
    EXPECT_EQ(log[0].wIndex, 2);
    EXPECT_EQ(log[0].wLength, 3);
    EXPECT_EQ(log[1].bmRequestType, 0xA1);
    EXPECT_EQ(log[1].bRequest, 0x01);
    EXPECT_EQ(log[1].wValue, 0x03E1);
    EXPECT_EQ(log[1].wIndex, 2);
    EXPECT_EQ(log[1].wLength, 2);

    // Short and failed transfers, and refusals before any transfer.
    struct Case {
        bool set;
        int shortBy;
        bool fail;
        void* data;
        UInt32 length;
        SInt32 code;
        size_t transfers;
    } cases[] = {
        {true, 1, false, out, 3, kZErr_usbDevicePowerOnFailed, 1},
        {false, 1, false, in, 2, kZErr_usbDeviceRequestFailed, 1},
        {true, 0, true, out, 3, kZErr_usbDeviceRequestFailed, 1},
        {false, 0, true, in, 2, kZErr_usbDeviceRequestFailed, 1},
        {true, 0, false, nullptr, 3, kZErr_invalidParam, 0},
        {false, 0, false, in, 0, kZErr_invalidParam, 0},
    };
    for (const Case& c : cases) {
        // Clearing per case makes the transfer count below belong to that case alone.
        pf::usb::sim::clearControlLog();
        shortBy = c.shortBy;
        fail = c.fail;
        // A short or failed transfer costs exactly one packet; a null buffer or zero length is
        // refused with no packet at all.
        EXPECT_EQ(c.set ? ZUSBD_SetReport(d, 0x0300, c.data, c.length) : ZUSBD_GetReport(d, 0x0300, c.data, c.length),
                  c.code);
        EXPECT_EQ(pf::usb::sim::controlLog().size(), c.transfers);
    }
    // A null device is refused for reports, callbacks and sinks alike.
    EXPECT_EQ(ZUSBD_SetReport(nullptr, 0, out, 1), kZErr_invalidParam);
    EXPECT_EQ(ZUSBD_SetCallback(nullptr, nullptr, nullptr), kZErr_invalidParam);
    EXPECT_EQ(ZUSBD_SetEventSink(nullptr, nullptr), kZErr_invalidParam);
    ZUSBD_Delete(&d);

    // Two interfaces: the third is not there.
    iZelk_UsbDevice* two = ZUSBD_CreateForHandle(nullptr, plug(boardSpec()), false);
    ASSERT_NE(two, nullptr);
    // The default board has two interfaces, so 2 is out of range and 1 is accepted.
    EXPECT_EQ(ZUSBD_SetInterfaceNumber(two, 2), kZErr_noInterface);
    EXPECT_EQ(ZUSBD_SetInterfaceNumber(two, 1), kZErr_OK);
    ZUSBD_Delete(&two);
}

TEST_F(ZelkUsb, MonitorHandsPresentAndLaterDevicesOnTheLaunchingThreadOnly) {
    Events ev;
    // One matching device before the launch, and one whose product id the monitor must ignore.
    plug(boardSpec());
    plug(boardSpec(0x0001));  // other product: not watched
    iZelk_UsbMonitor* m = nullptr;
    std::atomic<bool> launched{false}, stop{false};
    std::thread::id loopThread;
    // The monitor is created, launched, served and deleted on this thread, whose run loop is the
    // only one that should deliver its callbacks.
    std::thread watcher([&] {
        loopThread = std::this_thread::get_id();
        m = ZUSBM_Create(nullptr);
        EXPECT_EQ(ZUSBM_Launch2(m, kVid, kPid, &ev), kZErr_OK);
        launched = true;
        while (!stop) pf::runloop::runFor(5);
        // Deleting on the launching thread, after its loop has stopped.
        ZUSBM_Delete(&m);
    });
    ASSERT_TRUE(nettest::waitFor([&] { return launched.load(); }, kDeadlineMs));
    // Count 1 right after the launch flag: the device already attached is reported inside Launch2
    // itself, not by a later loop turn.
    EXPECT_EQ(ev.count(), 1u);  // the device already attached, inside the launch
    plug(boardSpec());
    // Running the test thread's own loop must not deliver the new device; only the watcher's loop
    // does.
    pf::runloop::runFor(30);  // this thread's loop delivers nothing of the monitor's
    ASSERT_TRUE(nettest::waitFor([&] { return ev.count() == 2; }, kDeadlineMs));
    stop = true;
    watcher.join();
    {
        std::lock_guard<std::mutex> g(ev.m);
        // Every connect call, both the one inside the launch and the later one, ran on the
        // launching thread.
        for (const std::thread::id& t : ev.threads) EXPECT_EQ(t, loopThread);
        EXPECT_EQ(ev.order[0], "connected:" + std::to_string(kVid) + ":" + std::to_string(kPid));
    }
    // The owner's devices: freed by their owner, on this thread, with no watch left to run.
    for (iZelk_UsbDevice* d : ev.devices) ZUSBD_Delete(&d);
    // The watcher's delete cleared the shared pointer.
    EXPECT_EQ(m, nullptr);
}

TEST_F(ZelkUsb, RefusedDeviceIsDeletedAndNotReportedAgain) {
    Events ev;
    // A nonzero answer makes the monitor refuse, and delete, each arriving device.
    ev.answer = kZErr_invalidState;
    std::atomic<int> calls{0};
    // Counts its calls through user; its kZErr_OK answer would accept the device.
    auto arrival = [](void* user, iZelk_UsbDevice*, UInt16, UInt16) -> SInt32 {
        ++*static_cast<std::atomic<int>*>(user);
        return kZErr_OK;  // the sink's answer replaces this one
    };
    iZelk_UsbMonitor* m = ZUSBM_Create(nullptr);
    // A launch needs both a monitor and a function or sink.
    EXPECT_EQ(ZUSBM_Launch(m, kVid, kPid, nullptr, nullptr), kZErr_invalidParam);
    EXPECT_EQ(ZUSBM_Launch(nullptr, kVid, kPid, arrival, &calls), kZErr_invalidParam);
    ASSERT_EQ(ZUSBM_Launch2(m, kVid, kPid, &ev), kZErr_OK);
    const pf::usb::Handle h = plug(boardSpec());
    // This monitor was launched on this thread, so this thread's loop delivers its calls.
    ASSERT_TRUE(pf::runloop::runUntil([&] { return ev.count() == 1; }, kDeadlineMs));
    // Extra loop time shows the refused device is not offered a second time.
    pf::runloop::runFor(50);
    EXPECT_EQ(ev.count(), 1u);
    // The refused device holds no watch: unplugging it tells nobody (ASan: freed once).
    unplug(h);
    pf::runloop::runFor(30);
    // Still one event: the unplug of the refused device reached neither the sink nor a freed
    // device.
    EXPECT_EQ(ev.count(), 1u);

    // The function form: its answer counts when there is no sink.
    ASSERT_EQ(ZUSBM_Launch(m, kVid, kPid, arrival, &calls), kZErr_OK);
    // Relaunching the same monitor with the function form; a new device must reach arrival.
    plug(boardSpec());
    ASSERT_TRUE(pf::runloop::runUntil([&] { return calls == 1; }, kDeadlineMs));
    ZUSBM_Delete(&m);
    // A device plugged after the delete must not reach arrival.
    plug(boardSpec());
    pf::runloop::runFor(30);
    EXPECT_EQ(calls, 1);  // nothing after the delete
}

TEST_F(ZelkUsb, UnplugTellsSinkThenCallbackAndFreesTheDeviceOnce) {
    // Captures what the log manager writes, so the disconnect report can be searched below.
    nktest::ZelkLogCapture capture;
    iZelk_LogManager* lm = capture.lm();
    Events ev;
    const pf::usb::Handle h = plug(boardSpec());
    // Created with a log manager and true; the unplug then writes the report checked below.
    iZelk_UsbDevice* d = ZUSBD_CreateForHandle(lm, h, true);
    ASSERT_NE(d, nullptr);
    ZUSBD_SetEventSink(d, &ev);
    ZUSBD_SetCallback(d, unplugCallback, &ev);
    unplug(h);
    ASSERT_TRUE(pf::runloop::runUntil([&] { return ev.count() == 2; }, kDeadlineMs));
    // Extra loop time after two events catches any third, such as a repeated notice.
    pf::runloop::runFor(20);
    {
        std::lock_guard<std::mutex> g(ev.m);
        // The sink hears of the unplug before the callback runs.
        EXPECT_EQ(ev.order, (std::vector<std::string>{"sink:Sim Board", "callback"}));
    }
    const std::string log = capture.text();
    // The report gives the location in hex, the name, then tab-separated ids with their table
    // names, release, speed code with text, protocol and serial.
    EXPECT_NE(log.find("*** iZelk_UsbDevice disconnected ***\n[0x03200000]Sim Board\n\tVndrId:\t0x7A10 (Orchel Inc.)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("\tProdId:\t0x8130 (Touch Test Board)\n\tRelNum:\t0x0107\n\tSpedId:\t0x0002 (Up to 480 Mb/sec)\n"
                       "\tPtclId:\t0x0000\n\tSerlNr:\tSN42\n"),
              std::string::npos)
        << log;
}

namespace {
// An owner that breaks the rule and frees the device inside its own unplug call.
struct RudeOwner {
    iZelk_UsbDevice* device = nullptr;
    int calls = 0;
    // Frees the device from inside its own unplug callback; Delete also clears device.
    static void onUnplug(void* user) {
        auto* o = static_cast<RudeOwner*>(user);
        ++o->calls;
        ZUSBD_Delete(&o->device);
    }
};
}  // namespace

TEST_F(ZelkUsb, OwnerFreeingInsideTheUnplugCallIsStillOneFree) {
    RudeOwner owner;
    const pf::usb::Handle h = plug(boardSpec());
    owner.device = ZUSBD_CreateForHandle(nullptr, h, true);
    ASSERT_NE(owner.device, nullptr);
    ZUSBD_SetCallback(owner.device, RudeOwner::onUnplug, &owner);
    unplug(h);
    // One call and a cleared pointer; with AddressSanitizer a second free inside the library would
    // abort the run.
    ASSERT_TRUE(pf::runloop::runUntil([&] { return owner.calls == 1; }, kDeadlineMs));
    EXPECT_EQ(owner.device, nullptr);
}

// The owner deletes on another thread while the unplug runs on the watching thread.
TEST_F(ZelkUsb, UnplugRacingAnOwnersDeleteOnAnotherThread) {
    // Twenty rounds with different loop timings vary which of the unplug and the owner's delete
    // goes first.
    for (int round = 0; round < 20; ++round) {
        // Serializes the callback's clearing of held with the owner's delete, so the two never
        // touch held at once.
        std::mutex ownerLock;
        iZelk_UsbDevice* held = nullptr;
        struct Ctx {
            std::mutex* lock;
            iZelk_UsbDevice** held;
        } ctx{&ownerLock, &held};
        const pf::usb::Handle h = pf::usb::sim::plug(boardSpec());
        held = ZUSBD_CreateForHandle(nullptr, h, true);
        ASSERT_NE(held, nullptr);
        // Under the lock the callback only forgets the pointer; if it runs first, the owner's
        // Delete then gets a null pointer.
        ZUSBD_SetCallback(
            held,
            [](void* user) {
                auto* c = static_cast<Ctx*>(user);
                std::lock_guard<std::mutex> g(*c->lock);
                *c->held = nullptr;  // gone: drop the pointer, never free it here
            },
            &ctx);
        std::atomic<bool> go{false};
        // Spins until the unplug is issued, then deletes under the lock, possibly while the unplug
        // is being handled.
        std::thread owner([&] {
            while (!go) std::this_thread::yield();
            std::lock_guard<std::mutex> g(ownerLock);
            ZUSBD_Delete(&held);
        });
        pf::usb::sim::unplug(h);
        go = true;
        // round % 3 runs the loop for 0, 1 or 2 ms before the join, shifting when the unplug is
        // delivered against the delete.
        pf::runloop::runFor(round % 3);
        owner.join();
        // Delivers any unplug still pending after the owner's delete, which must find nothing left
        // to free.
        pf::runloop::runFor(5);
        EXPECT_EQ(held, nullptr);
    }
}

TEST_F(ZelkUsb, ListingFillsTheTableWithinItsRoom) {
    plug(boardSpec());
    plug(boardSpec(0x0002));
    pf::usb::sim::DeviceSpec unreadable = boardSpec(0x0003);
    unreadable.desc.readable = false;
    // The device cannot be described, so the listing must leave it out.
    plug(unreadable);
    plug(boardSpec(0x0004));
    tZelk_UsbDevInfo table[4] = {};
    UInt32 count = 4;
    // count carries the table's capacity in and the number of rows filled out.
    ASSERT_EQ(ZUSBM_GetUsbDeviceList(nullptr, table, &count), kZErr_OK);
    ASSERT_EQ(count, 3u);  // the unreadable one skipped
    // Rows keep plug order with the unreadable device dropped, so row 2 is product 0x0004.
    EXPECT_EQ(table[0].productId, kPid);
    EXPECT_EQ(table[2].productId, 0x0004);
    EXPECT_STREQ(table[1].serialNumber, "SN42");

    count = 1;
    // Three readable devices do not fit one row: refused, and count is left at 1.
    EXPECT_EQ(ZUSBM_GetUsbDeviceList(nullptr, table, &count), kZErr_insufficientBufferSize);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ZUSBM_GetUsbDeviceList(nullptr, nullptr, &count), kZErr_invalidParam);
    EXPECT_EQ(ZUSBM_GetUsbDeviceList(nullptr, table, nullptr), kZErr_invalidParam);
}

TEST(ZelkUsbSystem, ListingReadsThisMachinesBus) {
    pf::usb::useSimulated(false);
    size_t readable = 0;
    // Counts readable devices independently, releasing each handle, as the expected row count.
    for (pf::usb::Handle h : pf::usb::list()) {
        pf::usb::Description d;
        if (pf::usb::describe(h, d) && d.readable) ++readable;
        pf::usb::release(h);
    }
    // One spare row, so the call cannot fail for want of room.
    std::vector<tZelk_UsbDevInfo> table(readable + 1);
    UInt32 count = static_cast<UInt32>(table.size());
    const SInt32 rc = ZUSBM_GetUsbDeviceList(nullptr, table.data(), &count);
    pf::usb::useSimulated(true);
    ASSERT_EQ(rc, kZErr_OK);
    EXPECT_EQ(count, readable);
    for (UInt32 i = 0; i < count; ++i) {
        EXPECT_NE(table[i].name[0], '\0');
        // A listed device always has a name, even if only "Unknown", and a nonzero bus handle.
        EXPECT_NE(table[i].registryObject, 0u);
    }
}
