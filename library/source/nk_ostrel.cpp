// Calibration test board: feature reports on interface position 2, with the
// firmware's status byte read after the commands.
#include "nk_ostrel.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "nk_bytes.h"
#include "nk_error.h"

// Every operation: a valid board that is not going away, one operation at a time.
#define NK_OSTREL_OP()                                                \
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);                    \
    std::lock_guard<std::recursive_mutex> opLock(_opMtx);             \
    if (_gone.load()) return kNKErr_objectNotAvailable

namespace {

// Each request value is this ORed with a report id, so id 0x8C goes out as 0x038C.
constexpr u16 kFeature = 0x0300;
// Bulk transfers move at most this many bytes per report, and i2c_set_data lays out its packets at
// this stride.
constexpr size_t kPacket = 64;

}  // namespace

CNK_ostrel::CNK_ostrel(u32 device) : CNK_usb(device) { init(); }

CNK_ostrel::CNK_ostrel(u16 vendorId, u16 productId, u8 port) : CNK_usb(vendorId, productId, port) { init(); }

// Runs in both constructors and talks to the board directly through CNK_usb, without the operation
// lock. The cached members are assigned only after both reads succeed, so any failure leaves
// _boardWord at -1 and _boardText zeroed.
void CNK_ostrel::init() {
    NK_CLASS_NAME();
    _boardWord = -1;
    std::memset(_boardText, 0, sizeof(_boardText));
    u16 rc = setInterfaceNumber(2);
    NK_GUARD_VOID(!rc, NK_REPORT(rc, "setInterfaceNumber(2)"));
    u8 word[2] = {0xFF, 0xFF};
    u8 text[32] = {};
    rc = CNK_usb::getRequest(kFeature | kNKOstrel_reportBoardWord, word, sizeof(word));
    NK_GUARD_VOID(!rc, NK_REPORT(rc, "getReport(0x8C)"));
    rc = CNK_usb::getRequest(kFeature | kNKOstrel_reportBoardText, text, sizeof(text));
    NK_GUARD_VOID(!rc, NK_REPORT(rc, "getReport(0x8F)"));
    // The two bytes are read little-endian and then taken as signed, e.g. {0x34, 0x12} gives
    // 0x1234 and {0xFF, 0xFF} gives -1.
    _boardWord = static_cast<i16>(nkBytes_le16(word));
    std::memcpy(_boardText, text, sizeof(text));
}

CNK_ostrel::~CNK_ostrel() {
    claimDestruction();
    _boardWord = -1;
    std::memset(_boardText, 0, sizeof(_boardText));
}

u16 CNK_ostrel::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// The flag is set before the lock is taken. An operation queued on the lock checks _gone only
// after acquiring it, so it leaves with objectNotAvailable instead of touching the board.
void CNK_ostrel::deviceGone() {
    _gone = true;
    // Waits for the operation in flight; later ones see _gone and leave.
    std::lock_guard<std::recursive_mutex> lock(_opMtx);
}

// Takes no lock itself: only getReport and setReport call it, and they already hold _opMtx. A null
// buffer or zero length fails with invalidParam before any transfer.
u16 CNK_ostrel::featureReport(bool set, u8 id, void* data, size_t length) {
    const char* op = set ? "setReport" : "getReport";
    NK_CHECK_OR_RETURN_IN(op, data && length != 0, kNKErr_invalidParam, "data!=NULL && length>0");
    const u16 rc =
        set ? CNK_usb::setRequest(kFeature | id, data, length) : CNK_usb::getRequest(kFeature | id, data, length);
    if (rc) NK_REPORT_IN(op, rc, op);
    return rc;
}

u16 CNK_ostrel::getReport(u8 id, void* data, size_t length) {
    NK_OSTREL_OP();
    return featureReport(false, id, data, length);
}

u16 CNK_ostrel::setReport(u8 id, void* data, size_t length) {
    NK_OSTREL_OP();
    return featureReport(true, id, data, length);
}

// Reads the firmware's one-byte result of the previous command. A transfer error is returned as
// is, and any nonzero status becomes actionFailed.
u16 CNK_ostrel::getFunctionReturn() {
    NK_OSTREL_OP();
    u8 status = 0xFF;
    const u16 rc = CNK_usb::getRequest(kFeature | kNKOstrel_reportStatus, &status, 1);
    NK_CHECK_OR_RETURN(!rc, rc, "getFunctionReturn");
    NK_CHECK_OR_RETURN(status == 0, kNKErr_actionFailed, "ostrelFwReturn==0");
    return kNKErr_OK;
}

// The status byte is read only when the report transfer itself succeeded, so the first error wins.
u16 CNK_ostrel::getTesterInfo(u8 id, u8* data, u16 length) {
    NK_OSTREL_OP();
    const u16 rc = getReport(id, data, length);
    return rc ? rc : getFunctionReturn();
}

u16 CNK_ostrel::setTesterInfo(u8 id, u8* data, u16 length) {
    NK_OSTREL_OP();
    const u16 rc = setReport(id, data, length);
    return rc ? rc : getFunctionReturn();
}

// Splits the buffer into reports of up to kPacket bytes, e.g. 150 bytes go as 64, 64 and 22. The
// loop stops at the first failing piece. With checkStatus, the firmware status is read after every
// piece. _gone is checked between pieces, so a long transfer stops early once deviceGone has set
// it.
u16 CNK_ostrel::bulkTransfer(bool send, u8 id, void* data, size_t length, bool checkStatus) {
    const char* op = send ? "sendBulkData" : "recvBulkData";
    NK_CHECK_OR_RETURN_IN(op, data && length != 0, kNKErr_invalidParam,
                          send ? "sendData!=NULL && sendLeng>0" : "recvData!=NULL && recvLeng>0");
    u8* p = static_cast<u8*>(data);
    u16 rc = kNKErr_OK;
    for (size_t at = 0; at < length && rc == kNKErr_OK; at += kPacket) {
        if (_gone.load()) return kNKErr_objectNotAvailable;
        const size_t n = length - at < kPacket ? length - at : kPacket;
        rc = send ? CNK_usb::setRequest(kFeature | id, p + at, n) : CNK_usb::getRequest(kFeature | id, p + at, n);
        if (rc == kNKErr_OK && checkStatus) rc = getFunctionReturn();
        if (rc) NK_REPORT_IN(op, rc, send ? "sendBulkData transfer" : "recvBulkData transfer");
    }
    if (rc) NK_REPORT_IN(op, rc, op);
    return rc;
}

u16 CNK_ostrel::sendBulkData(u8 id, void* data, size_t length, bool checkStatus) {
    NK_OSTREL_OP();
    return bulkTransfer(true, id, data, length, checkStatus);
}

u16 CNK_ostrel::recvBulkData(u8 id, void* data, size_t length, bool checkStatus) {
    NK_OSTREL_OP();
    return bulkTransfer(false, id, data, length, checkStatus);
}

// The unnamed u8 argument is ignored. The command carries offset and length big-endian, e.g.
// offset 0x0104 becomes bytes 0x01, 0x04. The data is then pulled in 64-byte pieces, with a status
// check after each.
u16 CNK_ostrel::i2c_get_data(u8 bus, u8 deviceAddress, u16 offset, u8, void* data, u16 length) {
    NK_OSTREL_OP();
    NK_CHECK_OR_RETURN(data, kNKErr_invalidParam, "data!=NULL");
    u8 cmd[7] = {0x02, bus, deviceAddress, u8(offset >> 8), u8(offset), u8(length >> 8), u8(length)};
    u16 rc = setReport(kNKOstrel_reportI2c, cmd, sizeof(cmd));
    if (!rc) rc = getFunctionReturn();
    if (!rc) rc = recvBulkData(kNKOstrel_reportI2c, data, length, true);
    if (rc) NK_REPORT(rc, "i2c_get_data");
    return rc;
}

u16 CNK_ostrel::i2c_set_data(u8 bus, u8 deviceAddress, u16 offset, u8, void* data, u16 length) {
    NK_OSTREL_OP();
    NK_CHECK_OR_RETURN(data, kNKErr_invalidParam, "data!=NULL");
    // Packets of [0x03, 63 data bytes]; the last one carries the rest, unpadded.
    const size_t pieces = (size_t(length) + 62) / 63;
    std::vector<u8> packed(size_t(length) + pieces);
    const u8* src = static_cast<const u8*>(data);
    for (size_t i = 0; i < pieces; ++i) {
        const size_t n = (i + 1 < pieces) ? 63 : size_t(length) - 63 * i;
        packed[kPacket * i] = 0x03;
        std::memcpy(&packed[kPacket * i + 1], src + 63 * i, n);
    }
    // The commit command with bus, address and big-endian offset is sent only after every data
    // piece was accepted with a good status.
    u16 rc = sendBulkData(kNKOstrel_reportI2c, packed.data(), packed.size(), true);
    if (!rc) {
        u8 commit[5] = {0x01, bus, deviceAddress, u8(offset >> 8), u8(offset)};
        rc = setReport(kNKOstrel_reportI2c, commit, sizeof(commit));
        if (!rc) rc = getFunctionReturn();
    }
    if (rc) NK_REPORT(rc, "i2c_set_data");
    return rc;
}

// After the I2C read, which already checked status per piece, one more status byte is read.
u16 CNK_ostrel::getCalibrationData(u8* data, u16 length) {
    NK_OSTREL_OP();
    const u16 rc = i2c_get_data(kNKOstrel_calBus, kNKOstrel_calDevice, kNKOstrel_calOffset, 0, data, length);
    return rc ? rc : getFunctionReturn();
}

u16 CNK_ostrel::setCalibrationData(u8* data, u16 length) {
    NK_OSTREL_OP();
    const u16 rc = i2c_set_data(kNKOstrel_calBus, kNKOstrel_calDevice, kNKOstrel_calOffset, 0, data, length);
    return rc ? rc : getFunctionReturn();
}

// Every simple board command is the two bytes [code, value] on the command report, followed by a
// status read. The recursive mutex lets operations that already hold the lock call this.
u16 CNK_ostrel::command(const char* op, u8 code, u8 value) {
    NK_OSTREL_OP();
    u8 cmd[2] = {code, value};
    u16 rc = setReport(kNKOstrel_reportCommand, cmd, sizeof(cmd));
    if (!rc) rc = getFunctionReturn();
    if (rc) NK_REPORT(rc, op);
    return rc;
}

u16 CNK_ostrel::setGpio(u8 line, u8 level) { return command("setGpio", line, level); }
u16 CNK_ostrel::powerControl(u8 powerSwitch, u8 state) { return command("powerControl", powerSwitch, state); }
u16 CNK_ostrel::buzzerControl(u8 on) { return command("buzzerControl", 0x3A, on); }
u16 CNK_ostrel::lt1970Control(u8 value) { return command("lt1970Control", 0x78, value); }
u16 CNK_ostrel::driveOuputSelect(u8 output) { return command("driveOuputSelect", 0x2E, output); }

// Asks with value 0x02 for the line, then reads one byte back. Any nonzero byte is reported as
// level 1.
u16 CNK_ostrel::getGpio(u8 line, u8* level) {
    NK_OSTREL_OP();
    NK_CHECK_OR_RETURN(level, kNKErr_invalidParam, "level!=NULL");
    u16 rc = command("getGpio", line, 0x02);
    u8 b = 0;
    if (!rc) rc = getReport(kNKOstrel_reportCommand, &b, 1);
    if (rc) return rc;
    *level = b ? 1 : 0;
    return kNKErr_OK;
}

// Asserts with 0, waits 500 ms, then releases with 1. The operation lock is held throughout, so no
// other operation can reach the board while it is held in reset.
u16 CNK_ostrel::reset(const char* op, u8 code) {
    NK_OSTREL_OP();
    u16 rc = command(op, code, 0);
    if (rc) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // The release half counts too: a board left in reset is a failure.
    return command(op, code, 1);
}

u16 CNK_ostrel::resetSTM32() { return reset("resetSTM32", 0x1D); }
u16 CNK_ostrel::resetFT232() { return reset("resetFT232", 0x5F); }
u16 CNK_ostrel::resetDAC() { return reset("resetDAC", 0x62); }

// The model is always sent little-endian, whatever the host byte order.
u16 CNK_ostrel::setProductModel(t_ProductModel model) {
    NK_OSTREL_OP();
    u8 b[4];
    nkBytes_putLe32(b, model);
    u16 rc = setReport(kNKOstrel_reportProductModel, b, sizeof(b));
    if (!rc) rc = getFunctionReturn();
    if (rc) NK_REPORT(rc, "setProductModel");
    return rc;
}

// Triggers a measurement with two zero bytes on the same report id, checks status, then reads 8
// bytes back. On any failure *value is left untouched.
u16 CNK_ostrel::dmmMeas(const char* op, u8 id, double* value) {
    NK_OSTREL_OP();
    NK_CHECK_OR_RETURN(value, kNKErr_invalidParam, "value!=NULL");
    u8 trigger[2] = {0, 0};
    u16 rc = setReport(id, trigger, sizeof(trigger));
    if (!rc) rc = getFunctionReturn();
    u8 b[8] = {};
    if (!rc) rc = getReport(id, b, sizeof(b));
    NK_CHECK_OR_RETURN(!rc, rc, op);
    // The board sends an IEEE-754 double, little-endian.
    if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + 8);
    std::memcpy(value, b, sizeof(double));
    return kNKErr_OK;
}

u16 CNK_ostrel::dmmMeasVoltage(double* value) { return dmmMeas("dmmMeasVoltage", kNKOstrel_reportDmmVoltage, value); }
u16 CNK_ostrel::dmmMeasCurrent(double* value) { return dmmMeas("dmmMeasCurrent", kNKOstrel_reportDmmCurrent, value); }

u16 CNK_ostrel::dmmMeasResistance(double*) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // The board has no resistance report; the current exchange is no resistance.
    NK_REPORT(kNKErr_notSupported, "dmmMeasResistance");
    return kNKErr_notSupported;
}

// Each channel accepts only its own gain range: channel 0 takes 0–2, 1 takes 3–4, 2 takes 5–7 and
// 3 takes 8–10. Because channel is tested first, the tables are never indexed past 3. For example,
// channel 2 with gain 6 passes, and with gain 8 it is rejected.
u16 CNK_ostrel::inputGainControl(t_input_Channel channel, t_input_gain gain) {
    NK_OSTREL_OP();
    static const u8 first[4] = {0, 3, 5, 8};
    static const u8 last[4] = {2, 4, 7, 10};
    NK_CHECK_OR_RETURN(channel <= 3 && gain >= first[channel] && gain <= last[channel], kNKErr_invalidParam,
                       "channel and gain pair");
    if (channel == 0 && gain == 0) {
        u16 rc = setGpio(6, 0);
        if (!rc) rc = setGpio(7, 0);
        return rc;
    }
    return kNKErr_OK;
}

// The unnamed float argument is ignored. Samples go out as stored in host memory, 2 bytes each,
// without status checks. An empty vector is refused by bulkTransfer as invalidParam.
u16 CNK_ostrel::loadDriveSignalToOstrel(const std::vector<u16>& samples, float) {
    NK_OSTREL_OP();
    return sendBulkData(kNKOstrel_reportDriveSignal, const_cast<u16*>(samples.data()), samples.size() * 2, false);
}

u16 CNK_ostrel::SaveLUTtoBoard(const std::vector<i16>& lut) {
    NK_OSTREL_OP();
    return sendBulkData(kNKOstrel_reportLut, const_cast<i16*>(lut.data()), lut.size() * 2, false);
}

u16 CNK_ostrel::SaveClCalDatatoBoard(u8* data, u32 length) {
    NK_OSTREL_OP();
    return sendBulkData(kNKOstrel_reportClCalData, data, length, false);
}

u16 CNK_ostrel::SaveClCoefftoBoard(u8* data, u32 length) {
    NK_OSTREL_OP();
    return sendBulkData(kNKOstrel_reportClCoeff, data, length, false);
}

// Sends the mode as one byte and reads no status afterwards.
u16 CNK_ostrel::playOstrel(t_playMode mode) {
    NK_OSTREL_OP();
    u8 b = mode;
    return setReport(kNKOstrel_reportPlay, &b, 1);
}

// Each report is one flag byte followed by up to 63 data bytes, and chunk + 1 bytes are requested.
// For example, length 100 takes two reports of 64 and 38 bytes. A zero flag fails with
// invalidDataSize after that packet's data is copied, even on the last packet. The record is
// trimmed to the bytes actually copied, so on error the caller keeps the partial data. A zero
// length returns OK with an empty record.
u16 CNK_ostrel::getRecordFromOstrel(std::vector<u8>& record, size_t length, bool checkStatus, u8 id) {
    NK_OSTREL_OP();
    record.resize(length);
    size_t got = 0;
    u16 rc = kNKErr_OK;
    while (got < length) {
        if (_gone.load()) {
            rc = kNKErr_objectNotAvailable;
            break;
        }
        const size_t chunk = length - got < 63 ? length - got : 63;
        u8 pkt[64] = {};
        rc = getReport(id, pkt, chunk + 1);
        if (!rc && checkStatus) rc = getFunctionReturn();
        if (rc) {
            NK_REPORT(rc, "getRecordFromOstrel");
            break;
        }
        std::memcpy(record.data() + got, pkt + 1, chunk);
        got += chunk;
        if (pkt[0] == 0) {
            rc = kNKErr_invalidDataSize;
            NK_REPORT(rc, "pkt.flag>0");
            break;
        }
    }
    record.resize(got);
    return rc;
}
