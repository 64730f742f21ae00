// Multimeter board against its model on the simulated USB bus, its bulk channel a pseudo-terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "marlet_sim.h"
#include "nk_marlet.h"
#include "runloop/pf_runloop.h"
#include "unplug_window.h"

using insttest::MarletModel;
using Bytes = std::vector<uint8_t>;

namespace {

// Stands in as a board owner. It keeps the id passed to the disconnect callback and counts the
// calls. The id starts at 99, so a test can see that the callback set it to 0.
struct Owner : INK_marletCallback {
    std::atomic<int> told{0};
    u32 id = 99;
    void onMarletDisconnected(u32 i, t_nkUsbDevInfo&) override {
        id = i;
        ++told;
    }
};

// Each test gets a freshly plugged simulated device and a board made on it. A test that needs a
// different model setting (firmware version) calls TearDown, changes the model, then calls SetUp,
// so that a new board reads the new values.
class Marlet : public ::testing::Test {
protected:
    void SetUp() override {
        pf::usb::useSimulated(true);
        // These 32 bytes are what boardSn() returns in DmmAdcLdoAndGpioBytes.
        model.reports[0x8F] = Bytes(32, 'S');
        handle = pf::usb::sim::plug(model.spec(0x05AC, 0x1234));
        board = CNK_marlet::create(CNK_usbDev::create(0x05AC, 0x1234, 0));
        ASSERT_NE(board, nullptr);
        // The log is cleared after creation, so commands() in a test holds only what that test
        // causes. The firmware version read still shows up as the first command of the first gated
        // call.
        model.clearLog();
    }
    void TearDown() override {
        // board is null when a test has taken it over or the board has freed itself on unplug.
        // TearDown then skips both the release and the delete.
        if (board) board->releaseResource();
        delete board;
        if (handle) pf::usb::sim::unplug(handle);
        // Pumps the run loop so that the unplug notifications queued above are delivered before
        // the next SetUp or the end of the test.
        pf::runloop::runFor(20);
    }
    MarletModel model;
    pf::usb::Handle handle = 0;
    CNK_marlet* board = nullptr;
};

// 62 bytes: one packet without the flag; 63: a flagged full packet and 3 bytes; R in both.
TEST_F(Marlet, SpiPackets) {
    // out[i] = 0xA0 + i, so each byte shows which position it came from: out[61] is 0xDD and
    // out[62] is 0xDE.
    Bytes out(63);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xA0 + i);
    u8 in[70] = {};
    // 0x105 & 0x3F is 5. The first packet carries it as header bytes 0x00 0x05 (no flag, high byte
    // 0). The 2 header bytes plus 62 data bytes fill exactly 64, so out[61] lands at index 63.
    ASSERT_EQ(board->spi_sendRecv(out.data(), 62, in, 0x105 & 0x3F), 0);
    auto c = model.commands();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_TRUE(c[0].spi && c[0].set);
    ASSERT_EQ(c[0].bytes.size(), 64u);
    EXPECT_EQ(c[0].bytes[0], 0x00);
    EXPECT_EQ(c[0].bytes[1], 0x05);
    EXPECT_EQ(c[0].bytes[63], out[61]);
    // The second command is the read that fetches the 5 bytes back, not a SET.
    EXPECT_FALSE(c[1].set);

    model.clearLog();
    u8 big[300];
    // 63 bytes no longer fit one packet. The header becomes 0x81 0x2C: the high bit is the flag
    // and the rest is 300 = 0x12C split into high byte 1 and low byte 0x2C. The leftover byte
    // out[62] follows in a 3-byte packet.
    ASSERT_EQ(board->spi_sendRecv(out.data(), 63, big, 300), 0);
    c = model.commands();
    // The 300 bytes to receive come back in five reads: 64 × 4 = 256, plus 44.
    ASSERT_EQ(c.size(), 2u + 5u);  // two packets, then 64 x 4 + 44
    EXPECT_EQ(c[0].bytes[0], 0x81);
    EXPECT_EQ(c[0].bytes[1], 0x2C);
    EXPECT_EQ(c[1].bytes, (Bytes{0x01, 0x2C, out[62]}));
    EXPECT_EQ(c.back().bytes.size(), 44u);

    model.clearLog();
    // A null receive buffer with length 0 sends a single command: the two zero header bytes, then
    // the four data bytes.
    ASSERT_EQ(board->spi_sendRecv(out.data(), 4, nullptr, 0), 0);  // sends only
    c = model.commands();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].bytes, (Bytes{0, 0, 0xA0, 0xA1, 0xA2, 0xA3}));
    // A receive count of 0x8000 is refused, and so is a null send buffer, before anything is sent.
    EXPECT_EQ(board->spi_sendRecv(out.data(), 4, big, 0x8000), kNKErr_invalidParam);
    EXPECT_EQ(board->spi_sendRecv(nullptr, 4, big, 1), kNKErr_invalidPointer);
    // 0.05 is refused. 2.55 is accepted and reaches the board as the single byte 25.
    EXPECT_EQ(board->spi_set_speed(0.05f), kNKErr_invalidParam);
    ASSERT_EQ(board->spi_set_speed(2.55f), 0);
    EXPECT_EQ(model.commands().back().bytes, (Bytes{25}));
}

// Above 1041 passes; a version that cannot be read (0xFFFF) lets the command go to the board.
TEST_F(Marlet, FirmwareGates) {
    // Firmware version the model reports, paired with the code expected from both gated calls.
    struct Case {
        int fw;
        u16 rc;
    };
    // 1041 is refused and 1042 passes. -1 makes the model's version unreadable: fwVersion() then
    // gives 0xFFFF, and the commands are sent anyway.
    for (const Case& k : {Case{1041, kNKErr_notSupported}, Case{1042, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(k.fw);
        // Rebuilding the board makes it read the version the model has just been given.
        TearDown();
        model.fwVersion = k.fw;
        SetUp();
        EXPECT_EQ(board->ldo_set_voltage(1, 3.3f), k.rc);
        t_nkMarlet_dmm_reading r;
        EXPECT_EQ(board->dmm_get_reading(0, true, 2, &r), k.rc);
        size_t sets = 0;
        // Counts the SET transfers. Refused calls must put none on the bus; passing ones put one
        // LDO SET and three DMM SETs.
        for (const auto& t : model.transfers()) sets += t.set;
        EXPECT_EQ(sets, k.rc ? 0u : 4u);  // one LDO command, three DMM commands
        if (k.fw < 0) {
            EXPECT_EQ(board->fwVersion(), 0xFFFF);
        }
    }
    // Runs on the board of the last case. Channel 3 is refused, while channels 0, 1 and 2 are
    // accepted elsewhere in these tests.
    EXPECT_EQ(board->ldo_set_voltage(3, 1.0f), kNKErr_invalidParam);
}

TEST_F(Marlet, DmmAdcLdoAndGpioBytes) {
    // Report 0x82 carries the reading, copied whole into r.raw.
    model.reports[0x82] = Bytes(32, 0x5A);
    t_nkMarlet_dmm_reading r{};
    ASSERT_EQ(board->dmm_get_reading(2, true, 7, &r), 0);
    auto c = model.commands();
    ASSERT_EQ(c.size(), 5u);  // version, three SETs, the reading
    // The three SETs carry the last argument 7 with code 0x09, then channel 2 with codes 0x07 and
    // 0x01.
    EXPECT_EQ(c[1].bytes, (Bytes{7, 0x09}));
    EXPECT_EQ(c[2].bytes, (Bytes{2, 0x07}));
    EXPECT_EQ(c[3].bytes, (Bytes{2, 0x01}));
    EXPECT_EQ(r.raw[31], 0x5A);
    // Channel 4 is refused, and so is a null result pointer.
    EXPECT_EQ(board->dmm_get_reading(4, true, 7, &r), kNKErr_invalidParam);
    EXPECT_EQ(board->dmm_get_reading(0, true, 7, nullptr), kNKErr_invalidPointer);
    // A model refusal of report 0x82 becomes kNKErr_actionFailed. A refusal of 0x84 is passed back
    // as its own value, 0x42.
    model.refusals[0x82] = 3;
    EXPECT_EQ(board->dmm_get_fullReading(0, false, 4, 1, &r), kNKErr_actionFailed);
    model.refusals[0x84] = 0x42;
    EXPECT_EQ(board->dmm_set_volDac(1, 2), 0x42);  // the board's own code

    // The ADC reading arrives as the 8 bytes of a double in host byte order, and the caller gets
    // it as a float.
    const double v = 1.75;
    Bytes d(8);
    std::memcpy(d.data(), &v, 8);
    model.reports[0x81] = d;
    float f = 0;
    // Channels 3 and 12 are refused, and MCU_AD1 is accepted.
    EXPECT_EQ(board->adc_get_reading(3, &f), kNKErr_invalidParam);
    EXPECT_EQ(board->adc_get_reading(12, &f), kNKErr_invalidParam);
    ASSERT_EQ(board->adc_get_reading(MCU_AD1, &f), 0);
    EXPECT_FLOAT_EQ(f, 1.75f);

    model.clearLog();
    ASSERT_EQ(board->ldo_set_voltage(2, 1.5f), 0);
    c = model.commands();
    ASSERT_EQ(c.size(), 1u);
    // Expected LDO command: the channel byte, then the 8 bytes of the voltage as a double.
    Bytes ldo = {2};
    const double lv = 1.5;
    ldo.resize(9);
    std::memcpy(ldo.data() + 1, &lv, 8);
    EXPECT_EQ(c[0].bytes, ldo);

    // A report byte of 1 reads as on. After a refusal the call fails and sets the output to 0xFF.
    model.reports[0x80] = {1};
    u8 on = 0;
    ASSERT_EQ(board->gpi_get_status(9, &on), 0);
    EXPECT_EQ(on, 1);
    model.refusals[0x80] = 1;
    EXPECT_EQ(board->gpi_get_status(9, &on), kNKErr_actionFailed);
    EXPECT_EQ(on, 0xFF);
    EXPECT_EQ(std::string(board->boardSn()), std::string(32, 'S'));
}

TEST_F(Marlet, CalibrationBlockGetAndSet) {
    // Fills the block with i * 13 (mod 256), so a shifted or dropped byte changes the compare.
    for (size_t i = 0; i < model.calBlock.size(); ++i) model.calBlock[i] = uint8_t(i * 13);
    auto cal = std::make_unique<t_dmm_cal_data>();
    ASSERT_EQ(board->dmm_get_calData(cal.get()), 0);
    EXPECT_TRUE(std::equal(model.calBlock.begin(), model.calBlock.end(), cal->raw));
    auto c = model.commands();
    // One SET of 0x86, then 178 reads: 177 × 64 + 16 = 11344 bytes, the same size calWritten must
    // have below.
    ASSERT_EQ(c.size(), 1u + 178u);  // SET 0x86, then 177 x 64 + 16
    EXPECT_EQ(c[1].bytes.size(), 64u);
    EXPECT_EQ(c.back().bytes.size(), 16u);

    model.clearLog();
    for (auto& b : cal->raw) b = uint8_t(~b);
    // The inverted block makes the write differ from what the model already holds.
    ASSERT_EQ(board->dmm_set_calData(cal.get()), 0);
    c = model.commands();
    // A start command {0x00}, 181 data packets, and an end command with id 0x85. model.calWritten
    // gathers what arrives.
    ASSERT_EQ(c.size(), 1u + 181u + 1u);  // start, 181 packets, end
    EXPECT_EQ(c[0].bytes, (Bytes{0x00}));
    EXPECT_EQ(c[181].bytes[0], 0x01);
    EXPECT_EQ(c.back().id, 0x85);
    ASSERT_EQ(model.calWritten.size(), 11344u);
    EXPECT_TRUE(std::equal(model.calWritten.begin(), model.calWritten.end(), cal->raw));

    u32 n = 0;
    u8 b[4];
    // A length of 0 is refused before the buffer is used, and so is a null buffer.
    EXPECT_EQ(board->readBuffer(b, &n), kNKErr_invalidParam);
    EXPECT_EQ(board->readBuffer(nullptr, &n), kNKErr_invalidPointer);
    EXPECT_EQ(board->dmm_get_calData(nullptr), kNKErr_invalidPointer);
    // failAt makes the model fail one transfer, counted from 0 (0 is the version read in
    // ReportsNameTheCallersOperation). 3 falls early in the calibration write, which then ends
    // with kNKErr_usbSetReportError.
    model.failAt = 3;
    model.clearLog();
    EXPECT_EQ(board->dmm_set_calData(cal.get()), kNKErr_usbSetReportError);
}

TEST_F(Marlet, I2cAndRelayBoardSequences) {
    Bytes data(70);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    // 70 bytes for register 0x1ABCD, flagged. They go out as a 64-byte and a 12-byte packet, then
    // a final command that ends with the register's low 16 bits, 0xAB 0xCD.
    ASSERT_EQ(board->i2c_set_data(0x50, 0x1ABCD, true, data.data(), u16(data.size())), 0);
    auto c = model.commands();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].bytes.size(), 64u);
    EXPECT_EQ(c[0].bytes[2], 0x03);
    EXPECT_EQ(c[1].bytes.size(), 9u + 3u);
    EXPECT_EQ(c[2].bytes, (Bytes{0xAB, 0xCD, 0x04, 0x51}));

    model.clearLog();
    u8 in[100];
    // Register 0x10203, unflagged, 100 bytes. A setup command carries the low register bytes and
    // the length 100, and the data comes back as 64 + 36.
    ASSERT_EQ(board->i2c_get_data(0x50, 0x10203, false, in, 100), 0);
    c = model.commands();
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0].bytes, (Bytes{0x02, 0x03, 0x02, 0x51, 0x00, 100}));
    EXPECT_EQ(c[2].bytes.size(), 36u);
    // 0x20000 is refused, while 0x1ABCD and 0x10203 are accepted.
    EXPECT_EQ(board->i2c_get_data(0x50, 0x20000, false, in, 4), kNKErr_invalidParam);

    model.clearLog();
    // Mask 0x0F with false gives two pairs of commands: a write and then a read command for each
    // of two targets. The first writes 0x00 and the second 0xF0. Each pair also does one status
    // read, so there are 6 transfers in all.
    ASSERT_EQ(board->relayBoard_ctrl(0x0F, false), 0);
    c = model.commands();
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].bytes, (Bytes{0x00, 0x00, 0x01, 0x27, 0x03, 0x01, 0x00}));
    EXPECT_EQ(c[1].bytes, (Bytes{0x00, 0x00, 0x01, 0x27, 0x01, 0x01}));
    EXPECT_EQ(c[2].bytes, (Bytes{0x00, 0x09, 0x01, 0x27, 0x03, 0x01, 0xF0}));
    EXPECT_EQ(c[3].bytes, (Bytes{0x00, 0x09, 0x01, 0x27, 0x01, 0x01}));
    EXPECT_EQ(model.transfers().size(), 6u);  // two status reads
}

TEST_F(Marlet, FlaggedI2cNeedsFirmware1059) {
    TearDown();
    model.fwVersion = 1058;
    SetUp();
    u8 b[4] = {};
    // The first flagged call passes because the version has not been read yet. Later calls use the
    // version it read.
    EXPECT_EQ(board->i2c_get_data(0x50, 0, true, b, 4), 0);  // version not read yet: passes
    ASSERT_EQ(board->fwVersion(), 1058);
    EXPECT_EQ(board->i2c_get_data(0x50, 0, true, b, 4), kNKErr_notSupported);
    EXPECT_EQ(board->i2c_set_data(0x50, 0, true, b, 4), kNKErr_notSupported);
    // The unflagged form stays allowed on 1058.
    EXPECT_EQ(board->i2c_get_data(0x50, 0, false, b, 4), 0);
}

TEST_F(Marlet, BulkWritesAndReadsOverTheTty) {
    // Every byte value both ways: the tty passes binary data untranslated.
    Bytes out(1500);
    // 7 and 256 share no factor, so i * 7 over 1500 values hits every byte value.
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
    ASSERT_EQ(board->writeBufferBulk(out.data(), u32(out.size())), 0);
    // Asking for one byte more than was written shows that nothing extra crossed the tty.
    const std::string got = model.pty.receive(out.size() + 1, 300);
    ASSERT_EQ(got.size(), out.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), reinterpret_cast<const uint8_t*>(got.data())));
    // Each bulk write is started by HID command 0xB0 with the payload {0x00}.
    EXPECT_EQ(model.commands()[0].bytes, (Bytes{0x00}));
    EXPECT_EQ(model.commands()[0].id, 0xB0);

    model.clearLog();
    Bytes in(600, 0);
    model.pty.send(out.data(), 600);
    u32 n = 600;
    // Each bulk read is started by command 0xB1, which carries the requested length 600 = 0x258 as
    // four big-endian bytes.
    ASSERT_EQ(board->readBufferBulk(in.data(), &n, 2000), 0);
    EXPECT_EQ(n, 600u);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(model.commands()[0].id, 0xB1);
    EXPECT_EQ(model.commands()[0].bytes, (Bytes{0, 0, 0x02, 0x58}));

    // Some bytes by the time-out: 0; none: 0xE087 after at least 100 ms.
    model.pty.send("abc");
    n = 10;
    // A read that gets only some of its bytes by the time-out succeeds and sets n to the count it
    // got.
    EXPECT_EQ(board->readBufferBulk(in.data(), &n, 150), 0);
    EXPECT_EQ(n, 3u);
    const auto t0 = std::chrono::steady_clock::now();
    n = 10;
    // A time-out of 0 still waits at least about 100 ms; 95 ms allows for clock slack. It returns
    // kNKErr_serialReadTimeout with n = 0.
    EXPECT_EQ(board->readBufferBulk(in.data(), &n, 0), kNKErr_serialReadTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
    EXPECT_EQ(n, 0u);
    n = 0;
    // n = 0 is refused, and so is a null buffer.
    EXPECT_EQ(board->readBufferBulk(in.data(), &n, 100), kNKErr_invalidParam);
    EXPECT_EQ(board->readBufferBulk(nullptr, &n, 100), kNKErr_invalidPointer);

    // Stale input is drained.
    model.pty.send(std::string(3000, 'z'));
    // Gives the 3000 bytes time to reach the board's side, so that clearBulkBuffer has them to
    // drain.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(board->clearBulkBuffer(), 0);
    n = 1;
    EXPECT_EQ(board->readBufferBulk(in.data(), &n, 100), kNKErr_serialReadTimeout);

    // A status byte after the write is the board's own code.
    model.refusals[0xB0] = 0x21;
    // The refusal stays set on the model, so the write after reallocation returns 0x21 as well.
    EXPECT_EQ(board->writeBufferBulk(out.data(), 4), 0x21);

    // After release, every bulk call returns kNKErr_invalidCondition until allocateResource opens
    // the channel again.
    ASSERT_EQ(board->releaseResource(), 0);
    EXPECT_EQ(board->writeBufferBulk(out.data(), 4), kNKErr_invalidCondition);
    n = 4;
    EXPECT_EQ(board->readBufferBulk(in.data(), &n, 100), kNKErr_invalidCondition);
    EXPECT_EQ(board->clearBulkBuffer(), kNKErr_invalidCondition);
    // The channel opens again.
    ASSERT_EQ(board->allocateResource(), 0);
    ASSERT_EQ(board->writeBufferBulk(out.data(), 4), 0x21);
}

// Counts occurrences of what. The search restarts one character past each match, so overlapping
// matches count too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A refused status and a failed version read inside helpers are reported once each,
// under the operation the caller called.
TEST_F(Marlet, ReportsNameTheCallersOperation) {
    // A refused report 0x80 makes gpo_set_status fail. failAt = 0 fails the version read inside
    // ldo_set_voltage, which still returns 0 because an unreadable version passes the gate.
    model.refusals[0x80] = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(board->gpo_set_status(3, true), kNKErr_actionFailed);
    model.clearLog();
    model.failAt = 0;  // the version read
    EXPECT_EQ(board->ldo_set_voltage(0, 1.0f), 0);
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(text, "CNK_marlet::gpo_set_status()"), 1u) << text;
    EXPECT_EQ(count(text, "CNK_marlet::ldo_set_voltage()"), 1u) << text;
    // No helper name may appear: both errors are reported under the public call's name.
    for (const char* helper : {"::status()", "::hidGet()", "::hidSet()", "::firmwareGate()", "::readFwVersion()"})
        EXPECT_EQ(text.find(helper), std::string::npos) << helper << "\n" << text;
}

TEST_F(Marlet, CallbackLimit) {
    // 257 owners: ids 0 to 255 are accepted, and the 257th registration is refused with
    // kNKErr_invalidDataSize.
    Owner owners[257];
    for (int i = 0; i < 256; ++i) ASSERT_EQ(board->setCallback(u32(i), &owners[i]), 0);
    EXPECT_EQ(board->setCallback(256, &owners[256]), kNKErr_invalidDataSize);
    EXPECT_EQ(board->setCallback(1, nullptr), kNKErr_invalidPointer);
}

// The board goes while a read is under way, on the HID reports or waiting on the tty:
// the read ends early, every owner hears of it once (with id 0) and the board frees itself.
TEST_F(Marlet, UnplugInTheMiddleOfARead) {
    // One way to read: the call that runs on the reader thread, and a check on the model's log
    // that tells when the read has started.
    struct Case {
        const char* what;
        std::function<u16(CNK_marlet*)> read;
        std::function<bool()> underWay;
    };
    const Case cases[] = {
        {"reports",
         // Far more reports than a loaded machine's scheduler lets the reader get
         // through before the unplug: the read must still be under way then.
         [](CNK_marlet* b) {
             // 4,000,000 bytes means many reports, so the read cannot finish before the unplug.
             std::vector<u8> big(4000000);
             u32 n = u32(big.size());
             return b->readBuffer(big.data(), &n);
         },
         [&] { return model.transfers().size() > 20; }},
        {"tty",
         [](CNK_marlet* b) {
             u8 in[64];
             u32 n = sizeof(in);
             return b->readBufferBulk(in, &n, 20000);
         },
         [&] {
             // The tty read is under way once its 0xB1 command is the latest transfer.
             const auto t = model.transfers();
             return !t.empty() && t.back().id == 0xB1;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Owner owners[3];
        // All three owners are registered under id 7, and each must still be told once, with id 0.
        for (Owner& o : owners) ASSERT_EQ(board->setCallback(7, &o), 0);
        std::atomic<u16> rc{0};
        std::atomic<bool> done{false};
        const auto t0 = std::chrono::steady_clock::now();
        // The board pointer is captured by value, because the fixture's board is nulled below
        // while the thread still uses it.
        std::thread reader([&, b = board] {
            rc = c.read(b);
            done = true;
        });
        // Waits up to 5 s for the read to start, then unplugs either way.
        while (!c.underWay() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pf::usb::sim::unplug(handle);
        handle = 0;
        // Nulled so that TearDown neither releases nor deletes a board that frees itself.
        board = nullptr;  // it frees itself
        // The disconnect is delivered through the run loop, so this thread pumps it, for up to 60
        // s, until the last owner is told.
        ASSERT_TRUE(pf::runloop::runUntil([&] { return owners[2].told > 0; }, 60000));
        reader.join();
        // Pumps the loop a little more so that any repeated notification would show up in the
        // counts below.
        pf::runloop::runFor(20);
        EXPECT_TRUE(done);
        EXPECT_NE(rc, 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // not the 20 s time-out
        for (const Owner& o : owners) {
            EXPECT_EQ(o.told, 1);
            EXPECT_EQ(o.id, 0u);
        }
    }
}

// An owner deleting the board while its device's unplug is under way: one of the two
// frees it, never both (the owner keeps its pointer under its own lock and drops it when
// told); the sanitizers see any double free or late use.
TEST_F(Marlet, DeleteRacingAnUnplug) {
    // An owner that holds the board under its own mutex and drops the pointer when told of the
    // disconnect, so the deleter never deletes a board that has gone away.
    struct Holder : INK_marletCallback {
        std::mutex m;
        CNK_marlet* board = nullptr;
        std::atomic<int> told{0};
        void onMarletDisconnected(u32, t_nkUsbDevInfo&) override {
            std::lock_guard<std::mutex> l(m);
            board = nullptr;
            ++told;
        }
    };
    // The deleter waits 0, 100, 200, 300 or 400 µs, so the delete falls at different points of the
    // unplug across the 20 rounds.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TearDown();
        SetUp();
        Holder h;
        h.board = board;
        // The fixture lets go of the board, so only the holder's delete or the board's own release
        // can free it.
        board = nullptr;
        ASSERT_EQ(h.board->setCallback(0, &h), 0);
        std::atomic<bool> deleted{false};
        std::thread deleter([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
            std::lock_guard<std::mutex> l(h.m);
            if (h.board) {
                delete h.board;
                h.board = nullptr;
                deleted = true;
            }
        });
        pf::usb::sim::unplug(handle);
        handle = 0;
        pf::runloop::runFor(30);
        deleter.join();
        pf::runloop::runFor(10);
        EXPECT_LE(h.told, 1);
        // At most one notification, and either the owner was told or the deleter freed the board.
        EXPECT_TRUE(h.told == 1 || deleted);
    }
}

// The board's delete with its device's whole unplug in the window between taking the
// device from its link and settling with the unplug: the delete reads nothing of the
// freed device and the unplug no longer calls into the board.
TEST_F(Marlet, DeleteWithTheWholeUnplugInItsWindow) {
    const pf::usb::Handle h = handle;
    // The handle moves into the window's unplug, so TearDown does not unplug a second time.
    handle = 0;
    // Runs the unplug inside delete's window between taking the device from its link and settling
    // with the unplug. ranThrough() counts how many times that happened.
    nktest::UnplugInDeleteWindow window([h] { pf::usb::sim::unplug(h); });
    CNK_marlet* b = board;
    board = nullptr;
    std::atomic<bool> deleted{false};
    std::thread deleter([&] {
        delete b;
        deleted = true;
    });
    // The delete runs on another thread while this one pumps the run loop, for up to 60 s, so that
    // the unplug's run-loop work can go on.
    EXPECT_TRUE(pf::runloop::runUntil([&] { return deleted.load(); }, 60000));
    deleter.join();
    EXPECT_EQ(window.ranThrough(), 1);
}

}  // namespace

TEST(MarletCreate, NullDeviceAndABoardWithoutTty) {
    // A null device gives no board.
    EXPECT_EQ(CNK_marlet::create(nullptr), nullptr);
    pf::usb::useSimulated(true);
    MarletModel model;
    // The false argument plugs a device without a tty. Bulk calls then return
    // kNKErr_invalidCondition, and the EEPROM call returns kNKErr_notSupported.
    const pf::usb::Handle h = pf::usb::sim::plug(model.spec(0x05AC, 0x4321, false));
    CNK_marlet* board = CNK_marlet::create(CNK_usbDev::create(0x05AC, 0x4321, 0));
    ASSERT_NE(board, nullptr);
    u8 b[4];
    EXPECT_EQ(board->writeBufferBulk(b, 4), kNKErr_invalidCondition);
    EXPECT_EQ(board->eeprom_get_data(0, b, 4), kNKErr_notSupported);
    delete board;
    pf::usb::sim::unplug(h);
    pf::runloop::runFor(20);
}
