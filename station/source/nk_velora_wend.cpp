// Light-sensor packet, files and figures.
#include "nk_velora_wend.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "nk_error.h"
#include "nk_file.h"
#include "nk_filter.h"
#include "nk_utils.h"
#include "number/pf_number.h"

// Reports carry the module the station engineer knows these functions by: the packet
// parser belongs to the image pipeline's module, the rest to the utilities'.
#define WEND_REPORT(lm, code, cond) \
    nkDebug_printError((lm), "nk_velora_utils.cpp", nullptr, __func__, __LINE__, (u16)(code), (cond))
// Used like NK_GUARD elsewhere in the file: when cond fails the report is made and the code is
// handed back to the caller.
#define WEND_CHECK_OR_RETURN(lm, cond, code, text) NK_GUARD(cond, WEND_REPORT(lm, code, text), (code))
#define SPRP_REPORT(code, cond) \
    nkDebug_printError(nullptr, "nk_velora.cpp", nullptr, __func__, __LINE__, (u16)(code), (cond))

namespace {

// Packet head size. The parser reads the chip registers from bytes 0 to 4, the device id from the
// top six bits of byte 5, and the record count as a u16 at byte 7.
constexpr u64 kSprpHeadSize = 41;
// Record head size: a u16 step at 0, six floats at 2..25, up to six u16 channel counts at 26..37,
// and the u32 point count at 38..41.
constexpr u64 kSprpRecordHeadSize = 42;
// Each point is three floats, x, y and z, in that order.
constexpr u64 kSprpPointSize = 12;

// The value is copied out, not cast in place, because packet offsets such as pkt + 7 or rec + 38
// are not aligned for u16, u32 or float.
template <class T>
T readLE(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));  // the station's hosts are little-endian, as the packets
    return v;
}

// Wall-clock seconds since the reference epoch, as a double. The P2P file stores this value as its
// creation stamp and later compares against it for the file's age.
double nowSinceReference() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kNK_unixToReference;
}

// Largest valid value over all series (each series' own maximum first).
double maxOver(const std::vector<t_nkData_1d<double>>& series) {
    // Starting at NaN makes an empty list, or one where every series' maximum is NaN, return NaN.
    // For maxima 0.3, NaN and 0.8, the NaN is skipped and the result is 0.8.
    double m = std::numeric_limits<double>::quiet_NaN();
    for (const auto& s : series) {
        const double v = s.max();
        if (std::isnan(v)) continue;
        if (std::isnan(m) || v > m) m = v;
    }
    return m;
}

// Scales every value of every series in place. If maxOver gave NaN, then 1/NaN turns every value
// into NaN.
void scaleAll(std::vector<t_nkData_1d<double>>& series, double factor) {
    for (auto& s : series)
        for (double& v : s.data) v *= factor;
}

// Lines of a text file: at CR when the text holds one, else at LF. Lines that hold only
// blanks (the LF of a CR LF pair, the end of the file) are no lines.
std::vector<std::string> splitLines(const std::string& text) {
    // The whole text is scanned once to choose the separator. For "a\r\nb\r\n" the pieces are "a",
    // "\nb", "\n" and "". The last two are dropped as blank, and the LF left at the head of "\nb"
    // is trimmed later by parseRow.
    const char end = text.find('\r') != std::string::npos ? '\r' : '\n';
    std::vector<std::string> lines;
    size_t pos = 0;
    // Using <= also takes the piece after the last separator. When no separator is left, pos
    // becomes size + 1, which ends the loop.
    while (pos <= text.size()) {
        size_t next = text.find(end, pos);
        if (next == std::string::npos) next = text.size();
        std::string line = text.substr(pos, next - pos);
        if (line.find_first_not_of(" \t\r\n") != std::string::npos) lines.push_back(std::move(line));
        pos = next + 1;
    }
    return lines;
}

// Cells at ',', a trailing empty cell dropped; every cell must be one number.
bool parseRow(const std::string& line, std::vector<double>& row) {
    // The row is cleared first, so on false it holds only the cells before the bad one.
    row.clear();
    std::stringstream in(line);
    std::string cell;
    while (std::getline(in, cell, ',')) {
        // A blank cell, as in "1,,2", fails the whole row. getline does not yield an empty cell
        // after a final ',', so "1,2," gives two cells.
        const size_t first = cell.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) return false;
        char* stop = nullptr;
        // Leading blanks are skipped before parsing. The parse must then consume at least one
        // character, and only blanks may follow, so "1.5x" or "abc" fail the row.
        const double v = pf::number::parse(cell.c_str() + first, &stop);
        if (stop == cell.c_str() + first) return false;
        if (std::strspn(stop, " \t\r\n") != std::strlen(stop)) return false;
        row.push_back(v);
    }
    return true;
}

// Reads a whole text file; false when it cannot be opened.
bool readText(const char* path, std::string& text) {
    // Binary mode keeps every CR in the text, which is what lets splitLines choose CR as the
    // separator.
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) return false;
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool endsWith(const std::string& s, const char* tail) {
    const size_t n = std::strlen(tail);
    // The comparison is case-sensitive, so ".CSV" does not match ".csv".
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

// ---------------------------------------------------------------- identity

u32 nkFom_wend_formatChipID(const u8* chipIdRegs, t_VLRA_DEV_ID devId) {
    // A null register pointer is reported through the assert hook before any register is read.
    if (chipIdRegs == nullptr) nkDebug_assertFail("nk_velora_utils.cpp", nullptr, __func__, __LINE__, "chipIdRegs");
    // The 4-channel layout reads all five registers. Ids 54, 58 and 62 use only the first four
    // bytes, read as one little-endian u32, and every other id gives 0.
    const u32 r0 = chipIdRegs[0], r1 = chipIdRegs[1], r2 = chipIdRegs[2], r3 = chipIdRegs[3], r4 = chipIdRegs[4];
    switch (devId) {
        case kVLRA_devId_4ch:
            // Bits 4..7 of r0 go to bits 26..29 and bits 4..6 of r1 go to 23..25. Bits 6..7 of r2
            // go to 21..22 and bits 0..4 of r2 go to 16..20. r3 fills bits 8..15 and r4 fills bits
            // 0..7.
            return ((r0 << 22) & 0x3C000000u) | ((r1 & 0x70u) << 19) | ((r2 << 15) & 0x600000u) |
                   ((r2 & 0x1Fu) << 16) | (r3 << 8) | r4;
        case 54:
        case 58:
        case 62:
            return readLE<u32>(chipIdRegs);
        default:
            return 0;
    }
}

int nkFom_wend_formatESerialNumber(t_VLRA_DEV_ID devId, u32 chipId, char* eSnBuff, int eSnBuffLen) {
    if (eSnBuff == nullptr) nkDebug_assertFail("nk_velora_utils.cpp", nullptr, __func__, __LINE__, "eSnBuff");
    // "%02X-%08X" needs 11 characters plus the terminator when devId fits in two hex digits, which
    // holds for pkt[5] >> 2 (at most 63). The buffer must be larger than 12. Example: devId 54 and
    // chipId 0x1234 give "36-00001234". The return value is snprintf's character count.
    if (eSnBuffLen <= 12)
        nkDebug_assertFail("nk_velora_utils.cpp", nullptr, __func__, __LINE__, "eSnBuffLen > 12");
    return std::snprintf(eSnBuff, static_cast<size_t>(eSnBuffLen), "%02X-%08X", devId, chipId);
}

// ---------------------------------------------------------------- sweep packet

t_velora_data_SPRP& nkVlra_parse_SPRP(t_velora_data_SPRP& record, const u8* pkt, u64 length) {
    // The record is cleared first, so each guard that fails hands back an empty record rather than
    // one from an earlier packet.
    record.clear();
    NK_GUARD(pkt != nullptr, SPRP_REPORT(kNKErr_invalidParam, "pkt!=NULL"), record);
    NK_GUARD(length >= kSprpHeadSize, SPRP_REPORT(kNKErr_invalidDataSize, "length>=41"), record);
    // Every record is checked against the bytes left before any of it is read, in 64 bits:
    // a point count from the sensor can make 12 * n wrap a 32-bit size.
    const u16 recordCount = readLE<u16>(pkt + 7);
    {
        u64 pos = kSprpHeadSize;
        for (u16 r = 0; r < recordCount; ++r) {
            // pos never exceeds length. It starts at 41, which the guard above proved, and each
            // step adds only what the two checks in the loop proved fits. So length - pos cannot
            // wrap.
            NK_GUARD(length - pos >= kSprpRecordHeadSize,
                     SPRP_REPORT(kNKErr_invalidDataSize, "record header within the packet"), record);
            const u64 points = readLE<u32>(pkt + pos + 38);
            // The check is written as a division so nothing is multiplied. Example: length 107 at
            // pos 41 leaves (107 - 41 - 42) / 12 = 2, so a record of up to 2 points passes and 3
            // fails.
            NK_GUARD((length - pos - kSprpRecordHeadSize) / kSprpPointSize >= points,
                     SPRP_REPORT(kNKErr_invalidDataSize, "record points within the packet"), record);
            pos += kSprpRecordHeadSize + points * kSprpPointSize;
        }
    }

    // The device id is the top six bits of byte 5. It chooses both the chip-id layout and the
    // channel count below.
    record.devId = static_cast<t_VLRA_DEV_ID>(pkt[5] >> 2);
    record.chipIdRegs.assign(pkt, pkt + 5);
    record.chipId = nkFom_wend_formatChipID(record.chipIdRegs.data(), record.devId);
    char eSn[16];
    nkFom_wend_formatESerialNumber(record.devId, record.chipId, eSn, sizeof(eSn));
    record.eSn = eSn;
    // 4-channel devices get four channel series and every other id gets six.
    const size_t channels = record.devId == kVLRA_devId_4ch ? 4 : 6;
    record.chRaw.resize(channels);
    record.chNorm.resize(channels);

    // This second pass walks the same offsets without checks, relying on the first pass having
    // proved every record and point lies inside the packet.
    u64 pos = kSprpHeadSize;
    for (u16 r = 0; r < recordCount; ++r) {
        const u8* rec = pkt + pos;
        record.stepValue.push_back(readLE<u16>(rec));
        float figure[6];
        // All six record figures are kept per step. figure[2] is also the centre of the window
        // that z is integrated over below.
        for (int i = 0; i < 6; ++i) {
            figure[i] = readLE<float>(rec + 2 + 4 * i);
            record.stepFigure[i].push_back(figure[i]);
        }
        const u32 points = readLE<u32>(rec + 38);
        std::vector<double> xs, ys, zs;
        xs.reserve(points);
        ys.reserve(points);
        zs.reserve(points);
        float integral = 0.0f;
        float prevX = 0.0f, prevZ = 0.0f;
        for (u32 i = 0; i < points; ++i) {
            const u8* p = rec + kSprpRecordHeadSize + kSprpPointSize * i;
            const float x = readLE<float>(p), y = readLE<float>(p + 4), z = readLE<float>(p + 8);
            xs.push_back(x);
            ys.push_back(y);
            zs.push_back(z);
            // Only points with x within 30 of figure[2] add to the integral. The first point of
            // the record adds z alone; each later one adds a trapezoid back to the point before
            // it. Example: previous (500, 2) and current (502, 4) add (4 + 2) / 2 * 2 = 6.
            if (std::fabs(x - figure[2]) <= 30.0) {
                if (i == 0)
                    integral += z;
                else
                    integral = static_cast<float>(integral + (z + prevZ) * 0.5 * (x - prevX));
            }
            // prevX and prevZ move on for every point, whether or not it was inside the window.
            prevX = x;
            prevZ = z;
        }
        record.stepIntegral.push_back(integral);
        record.pointX.push_back(std::move(xs));
        record.pointY.push_back(std::move(ys));
        record.pointZ.push_back(std::move(zs));
        for (size_t c = 0; c < channels; ++c) {
            const u16 count = readLE<u16>(rec + 26 + 2 * c);
            record.chRaw[c].data.push_back(count);
            // Each channel count is divided by the step's integral. The raw count is kept beside
            // it in chRaw.
            record.chNorm[c].data.push_back(static_cast<float>(count) / integral);
        }
        pos += kSprpRecordHeadSize + kSprpPointSize * points;
    }

    // The series are scaled so the largest value across all channels is 1. They are then smoothed
    // with a 3-point window, and scaled again because smoothing lowers the peak.
    scaleAll(record.chNorm, 1.0 / maxOver(record.chNorm));
    for (auto& ch : record.chNorm) ch.data = nkMath_filter_window_1d(ch.data, 3, 0.4f);
    scaleAll(record.chNorm, 1.0 / maxOver(record.chNorm));
    return record;
}

// ---------------------------------------------------------------- P2P factor file

u16 nkFom_wend_loadP2PFactor(CNK_logManager* lm, const char* path, const t_nkP2PFactorInfo* info,
                             std::vector<float>& factor1, std::vector<float>& factor2) {
    WEND_CHECK_OR_RETURN(lm, path != nullptr, kNKErr_invalidParam, "path!=NULL");
    // An unreadable file and an empty file both give kNKErr_fileReadFailed.
    const std::vector<u8> data = nkFile_readFile(std::string(path));
    WEND_CHECK_OR_RETURN(lm, !data.empty(), kNKErr_fileReadFailed, "dataBuffer!=NULL");
    WEND_CHECK_OR_RETURN(lm, data.size() >= 9, kNKErr_invalidDataSize, "totalFileSz==dataBufferLen");
    // File layout: type byte at 0, float creation stamp at 1..4, u16 count n at 5..6, n floats of
    // factor1, n floats of factor2, then a u16 CRC.
    const u64 n = readLE<u16>(data.data() + 5);
    // The size must match the count exactly. Example: n = 3 needs 8 * 3 + 9 = 33 bytes.
    WEND_CHECK_OR_RETURN(lm, 8 * n + 9 == data.size(), kNKErr_invalidDataSize, "totalFileSz==dataBufferLen");
    // The CRC covers bytes 0 up to the start of the stored CRC, bytes 0..30 for n = 3, and is
    // stored right after them.
    const u64 crcEnd = 7 + 8 * n;
    WEND_CHECK_OR_RETURN(lm, nkUtil_crc16(data.data(), crcEnd) == readLE<u16>(data.data() + crcEnd),
                         kNKErr_invalidChecksum, "*pCrc==crc");
    // The age is checked only when info is given and maxAgeDays is nonzero, so a zero limit means
    // no expiry.
    if (info != nullptr && info->maxAgeDays != 0) {
        const double created = readLE<float>(data.data() + 1);
        // Seconds are turned into days. A file stamped 172800 s before now is 2 days old and fails
        // a limit of 1.
        const double ageDays = (nowSinceReference() - created) / 86400.0;
        if (ageDays > info->maxAgeDays) {
            if (nkObj_isValid(lm)) lm->printText(kVL1, "[Err] P2P Factor Expired");
            WEND_REPORT(lm, kNKErr_invalidDataSize, "ageDays<=maxAge");
            return kNKErr_invalidDataSize;
        }
    }
    // The outputs are written only after every check has passed, so on any error they keep their
    // earlier contents.
    factor1.resize(n);
    factor2.resize(n);
    if (n > 0) {
        std::memcpy(factor1.data(), data.data() + 7, 4 * n);
        std::memcpy(factor2.data(), data.data() + 7 + 4 * n, 4 * n);
    }
    return kNKErr_OK;
}

u16 nkFom_wend_saveP2PFactor(CNK_logManager* lm, const char* path, const t_nkP2PFactorInfo* info,
                             const std::vector<float>& factor1, const std::vector<float>& factor2) {
    // The count is a u16 and both arrays are written at its length: anything else would
    // write a file that cannot be read back as it was meant.
    WEND_CHECK_OR_RETURN(lm, path != nullptr && factor1.size() == factor2.size() && factor1.size() <= 0xFFFF,
                         kNKErr_invalidParam, "factor1.size()==factor2.size() && factor1.size()<=65535");
    const u16 n = static_cast<u16>(factor1.size());
    std::vector<u8> data;
    try {
        // The buffer is sized for the same layout that nkFom_wend_loadP2PFactor checks: 8 * n + 9
        // bytes.
        data.resize(8 * size_t(n) + 9);
    } catch (const std::bad_alloc&) {
        WEND_REPORT(lm, kNKErr_memoryAllocationFailed, "dataBuffer");
        return kNKErr_memoryAllocationFailed;
    }
    // With no info, the type byte is written as 0.
    data[0] = info ? info->type : 0;
    // The stamp is stored as a float, which is the width the loader reads back from bytes 1..4.
    const float created = static_cast<float>(nowSinceReference());
    std::memcpy(&data[1], &created, 4);
    std::memcpy(&data[5], &n, 2);
    if (n > 0) {
        std::memcpy(&data[7], factor1.data(), 4 * size_t(n));
        std::memcpy(&data[7 + 4 * size_t(n)], factor2.data(), 4 * size_t(n));
    }
    // The CRC is taken over everything before its own two bytes, matching the loader's crcEnd.
    const size_t crcEnd = 7 + 8 * size_t(n);
    const u16 crc = nkUtil_crc16(data.data(), crcEnd);
    std::memcpy(&data[crcEnd], &crc, 2);
    // The size is at most 8 * 65535 + 9, so the int cast cannot overflow.
    const u16 rtn = nkUtil_saveBitStream(lm, path, data.data(), static_cast<int>(data.size()), kVL2);
    if (rtn != kNKErr_OK) WEND_REPORT(lm, rtn, "nkUtil_saveBitStream()==0");
    return rtn;
}

// ---------------------------------------------------------------- CSV tables

u16 nkFom_wend_loadCMF(CNK_logManager* lm, const char* path, t_nkLightTable& cmf) {
    // The table is built apart from cmf and moved in only at the end, so every failure leaves cmf
    // empty.
    cmf.clear();
    std::string text;
    WEND_CHECK_OR_RETURN(lm, path != nullptr && readText(path, text), kNKErr_fileOpenFailed, "csvFile.good()");
    const std::vector<std::string> lines = splitLines(text);
    WEND_CHECK_OR_RETURN(lm, !lines.empty(), kNKErr_invalidData, "wlCnt");
    // Transposed storage: table[c] holds column c from every line. A line such as
    // "380,0.1,0.2,0.3" appends one value to each of the four columns.
    t_nkLightTable table(4);
    std::vector<double> row;
    for (const std::string& line : lines) {
        WEND_CHECK_OR_RETURN(lm, parseRow(line, row), kNKErr_invalidData, "every cell a number");
        WEND_CHECK_OR_RETURN(lm, row.size() == 4, kNKErr_invalidData, "lineBuffer.size()==4");
        for (size_t c = 0; c < 4; ++c) table[c].push_back(row[c]);
    }
    cmf = std::move(table);
    return kNKErr_OK;
}

namespace {

// The first column of each line is dropped. Each later column becomes one light source holding one
// value per line. Example: 3 lines of 4 cells give 3 sources of 3 values.
u16 loadDatabaseCsv(CNK_logManager* lm, const std::string& text, t_nkLightTable& lightDB) {
    const std::vector<std::string> lines = splitLines(text);
    WEND_CHECK_OR_RETURN(lm, !lines.empty(), kNKErr_invalidData, "wlCnt");
    std::vector<std::vector<double>> cells;
    cells.reserve(lines.size());
    std::vector<double> row;
    for (const std::string& line : lines) {
        WEND_CHECK_OR_RETURN(lm, parseRow(line, row), kNKErr_invalidData, "every cell a number");
        // Every line must have as many cells as the first, so the transposed table has no short
        // rows.
        WEND_CHECK_OR_RETURN(lm, cells.empty() || row.size() == cells.front().size(), kNKErr_invalidData,
                             "every line as long as the first");
        cells.push_back(row);
    }
    const size_t columns = cells.front().size();
    WEND_CHECK_OR_RETURN(lm, columns != 0, kNKErr_invalidData, "scCnt");
    // A file of one column returns OK with lightDB left empty. The caller cleared it before this
    // call.
    if (columns < 2) return kNKErr_OK;  // wavelengths only: no light source
    t_nkLightTable table(columns - 1, std::vector<double>(cells.size()));
    for (size_t l = 0; l < cells.size(); ++l)
        for (size_t c = 1; c < columns; ++c) table[c - 1][l] = cells[l][c];
    lightDB = std::move(table);
    return kNKErr_OK;
}

u16 loadDatabaseBin(CNK_logManager* lm, const char* path, t_nkLightTable& lightDB) {
    // The file is read here by path as bytes. The text that nkFom_wend_loadUserDatabase read only
    // showed that the file opens.
    const std::vector<u8> data = nkFile_readFile(std::string(path));
    WEND_CHECK_OR_RETURN(lm, !data.empty(), kNKErr_invalidData, "dataBuffer");
    // The head is read only once the file holds it; the size is computed in 64 bits, as
    // u16 x u32 x 8 can wrap 32 and pass the check.
    WEND_CHECK_OR_RETURN(lm, data.size() >= 6, kNKErr_invalidData, "expectedSz == dataSize");
    // Layout: a u16 count of values per row, a u32 row count, then rows * values doubles, one row
    // after another.
    const u64 values = readLE<u16>(data.data());
    const u64 rows = readLE<u32>(data.data() + 2);
    // Example: 2 values and 3 rows need 6 + 2 * 3 * 8 = 54 bytes exactly.
    WEND_CHECK_OR_RETURN(lm, values * rows * 8 + 6 == data.size(), kNKErr_invalidData, "expectedSz == dataSize");
    t_nkLightTable table(rows, std::vector<double>(values));
    const u8* p = data.data() + 6;
    for (auto& row : table) {
        if (values > 0) std::memcpy(row.data(), p, 8 * values);
        p += 8 * values;
    }
    lightDB = std::move(table);
    return kNKErr_OK;
}

}  // namespace

u16 nkFom_wend_loadUserDatabase(CNK_logManager* lm, const char* path, t_nkLightTable& lightDB) {
    std::string text;
    WEND_CHECK_OR_RETURN(lm, path != nullptr && readText(path, text), kNKErr_fileOpenFailed, "csvFile.good()");
    // lightDB is cleared only once the file has opened, so a missing file leaves the caller's
    // table as it was.
    lightDB.clear();
    const std::string name(path);
    // The loader is chosen by the path's suffix alone, whatever the contents are.
    if (endsWith(name, ".csv")) return loadDatabaseCsv(lm, text, lightDB);
    if (endsWith(name, ".bin")) return loadDatabaseBin(lm, path, lightDB);
    WEND_REPORT(lm, kNKErr_invalidData, "\".csv\" or \".bin\"");
    return kNKErr_invalidData;
}

u16 nkFom_wend_userDatabaseCsv2Bin(CNK_logManager* lm, const char* csvPath, const char* binPath) {
    WEND_CHECK_OR_RETURN(lm, binPath != nullptr, kNKErr_invalidParam, "binPath!=NULL");
    const bool log = nkObj_isValid(lm);
    if (log) lm->printText(kVL2, ". Converting Basebase csv....");
    const auto start = std::chrono::steady_clock::now();
    t_nkLightTable lightDB;
    // The input goes through the same suffix-based loader, so a ".bin" path is accepted here too.
    const u16 loaded = nkFom_wend_loadUserDatabase(lm, csvPath, lightDB);
    if (loaded != kNKErr_OK) return loaded;
    // A table with no sources, such as a one-column CSV, is refused here.
    WEND_CHECK_OR_RETURN(lm, !lightDB.empty(), kNKErr_invalidData, "lightDB.size()");
    // Every row has the first row's length, because both loaders build rows of one size, so the
    // front row stands for all of them.
    const u64 values = lightDB.front().size();
    WEND_CHECK_OR_RETURN(lm, values <= 0xFFFF, kNKErr_invalidParam, "values per row <= 65535");
    if (log) {
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lm->printText(kVL2, ". Convertion Done in %fs", secs);
        lm->printText(kVL2, ". Save Basebase Bin");
    }
    // The computation is in 64 bits. The total must fit an int because nkUtil_saveBitStream takes
    // the length as int.
    const u64 bytes = values * lightDB.size() * 8 + 6;
    WEND_CHECK_OR_RETURN(lm, bytes <= static_cast<u64>(std::numeric_limits<int>::max()), kNKErr_memoryAllocationFailed,
                         "binData");
    std::vector<u8> bin;
    try {
        bin.resize(bytes);
    } catch (const std::bad_alloc&) {
        WEND_REPORT(lm, kNKErr_memoryAllocationFailed, "binData");
        return kNKErr_memoryAllocationFailed;
    }
    // The head is written in the layout loadDatabaseBin reads: u16 values per row, then a u32 row
    // count.
    const u16 v16 = static_cast<u16>(values);
    const u32 rows = static_cast<u32>(lightDB.size());
    std::memcpy(&bin[0], &v16, 2);
    std::memcpy(&bin[2], &rows, 4);
    u8* p = bin.data() + 6;
    for (const auto& row : lightDB) {
        if (values > 0) std::memcpy(p, row.data(), 8 * values);
        p += 8 * values;
    }
    const u16 rtn = nkUtil_saveBitStream(lm, binPath, bin.data(), static_cast<int>(bin.size()), kVL2);
    if (rtn != kNKErr_OK) WEND_REPORT(lm, rtn, "nkUtil_saveBitStream()==0");
    return rtn;
}

// ---------------------------------------------------------------- CRE95+ / CRE97+

namespace {

// One error table as the CSV layout wants it: the header, then "%5.20f," per value.
u16 writeCreCsv(CNK_logManager* lm, const std::string& path, const char* header,
                const std::vector<std::vector<double>>& columns, size_t rows) {
    // Each cell is written with a trailing comma, so every line ends in ",". This matches the
    // header, which also ends in ",".
    std::string text = header;
    text += '\n';
    char cell[96];
    for (size_t r = 0; r < rows; ++r) {
        for (const auto& col : columns) {
            pf::number::format(cell, sizeof(cell), "%5.20f,", col[r]);
            text += cell;
        }
        text += '\n';
    }
    // An open failure is passed through as it is. Any other error from the write becomes
    // kNKErr_fileWriteFailed.
    const u16 rtn = nkFile_writeReplacing(path, {{text.data(), text.size()}});
    WEND_CHECK_OR_RETURN(lm, rtn != kNKErr_fileOpenFailed, kNKErr_fileOpenFailed, "fp!=NULL");
    WEND_CHECK_OR_RETURN(lm, rtn == kNKErr_OK, kNKErr_fileWriteFailed, "whole file written");
    return kNKErr_OK;
}

// Per compared channel and light source: how far the calibration's channel ratio
// to the reference channel is from the test's, as |cal / test - 1|. False, with
// the source logged, when a source gives the reference channel no signal.
bool creErrors(CNK_logManager* lm, const t_nkLightTable& cal, const t_nkLightTable& test,
               const t_nkLightTable& lightDB, const std::vector<size_t>& used, size_t ref, size_t wl,
               std::vector<std::vector<double>>& err) {
    // err gets one column per compared channel and one entry per light source.
    const size_t n = lightDB.size();
    err.assign(used.size(), std::vector<double>(n));
    for (size_t s = 0; s < n; ++s) {
        const double* src = lightDB[s].data();
        // A channel's signal under a source is the dot product of the source spectrum with the
        // channel response over the first wl wavelengths.
        const double calRef = nkMath_vectorDotD(src, cal[ref].data(), int(wl));
        const double testRef = nkMath_vectorDotD(src, test[ref].data(), int(wl));
        if (calRef == 0.0 || testRef == 0.0) {
            if (nkObj_isValid(lm))
                lm->printText(kVL1, "[Err] light source %d gives no reference-channel signal", int(s));
            return false;
        }
        for (size_t k = 0; k < used.size(); ++k) {
            const size_t c = used[k];
            const double calC = nkMath_vectorDotD(src, cal[c].data(), int(wl));
            const double testC = nkMath_vectorDotD(src, test[c].data(), int(wl));
            // Example: cal ratio 0.5 and test ratio 0.4 give |0.5 / 0.4 - 1| = 0.25.
            err[k][s] = std::fabs((calC / calRef) / (testC / testRef) - 1.0);
        }
    }
    return true;
}

// Selection sort, descending, first of equal values wins, for the first `passes`
// positions of each column.
void sortDescending(std::vector<std::vector<double>>& err, size_t passes) {
    for (auto& col : err) {
        const size_t n = col.size();
        // Only the first passes positions end up sorted. Those positions hold the column's largest
        // values in descending order.
        for (size_t k = 0; k < passes; ++k) {
            size_t best = k;
            for (size_t j = k + 1; j < n; ++j)
                if (col[j] > col[best]) best = j;
            std::swap(col[k], col[best]);
        }
    }
}

// The three-column form also prints each value's rank, as n + 1 - i95 out of n.
void logCre(CNK_logManager* lm, size_t channels, size_t n, size_t i95, size_t i97, const std::vector<double>& cre95,
            const std::vector<double>& cre97) {
    // The three-channel layout prints a rank column; the four-channel layout prints the values
    // only.
    if (channels == 3) {
        lm->printText(kVL1, "*                         CH1     |      CH2     |      CH3");
        lm->printText(kVL1, "* [%dth/%d]CRE95+  %5.10f | %5.10f | %5.10f", int(n + 1 - i95), int(n), cre95[0], cre95[1],
                      cre95[2]);
        lm->printText(kVL1, ". [%dth/%d]CRE97+  %5.10f | %5.10f | %5.10f", int(n + 1 - i97), int(n), cre97[0], cre97[1],
                      cre97[2]);
    } else {
        lm->printText(kVL1, "*              CH1     |      CH2     |      CH4     |      CH5");
        lm->printText(kVL1, "* CRE95+  %5.10f | %5.10f | %5.10f | %5.10f", cre95[0], cre95[1], cre95[2], cre95[3]);
        lm->printText(kVL1, ". CRE97+  %5.10f | %5.10f | %5.10f | %5.10f", cre97[0], cre97[1], cre97[2], cre97[3]);
    }
}

}  // namespace

u16 nkFom_wend_getVCRE(CNK_logManager* lm, const char* folder, const char* name, bool save, u8 snsrChannelCnt,
                       u8 /*unused*/, const t_nkLightTable& cal, const t_nkLightTable& test,
                       const t_nkLightTable& lightDB, std::vector<double>& cre95) {
    const bool log = nkObj_isValid(lm);
    const size_t n = lightDB.size();
    // The wavelength count is taken from the first light source and every response row is measured
    // against it.
    const size_t wl = n > 0 ? lightDB.front().size() : 0;
    if (log) lm->printText(kVL1, "* Calculate CRE95+ from %d light sources with %d wavelength", int(n), int(wl));
    const auto start = std::chrono::steady_clock::now();

    auto refuse = [&](const char* cond) {
        WEND_REPORT(lm, kNKErr_invalidData, cond);
        return kNKErr_invalidData;
    };
    if (n == 0) return refuse("lightDB.size()>0");
    if (cal.empty() || cal[0].size() != wl) return refuse("snsrSpectraRespCal[0].size()==ldbWlCnt");
    if (test.empty() || test[0].size() != wl) return refuse("snsrSpectraRespTest[0].size()==ldbWlCnt");
    if (snsrChannelCnt < 4) return refuse("snsrChannelCnt>=4");
    // cre95 is cleared only after the first checks, so those early refusals leave it unchanged.
    cre95.clear();

    // Channels compared, and the reference channel they are divided by.
    std::vector<size_t> used;
    size_t ref = 0;
    const char* header = nullptr;
    // With 4 channels, channels 1..3 are compared against channel 0. With 6 channels, channels 1,
    // 2, 4 and 5 are compared against channel 3.
    if (snsrChannelCnt == 4) {
        used = {1, 2, 3};
        ref = 0;
        header = "CRE_CH1,CRE_CH2,CRE_CH3,";
    } else if (snsrChannelCnt == 6) {
        used = {1, 2, 4, 5};
        ref = 3;
        header = "CRE_CH1,CRE_CH2,CRE_CH4,CRE_CH5,";
    } else {
        // Other counts of 4 or more return OK with cre95 empty.
        return kNKErr_OK;  // no layout for other counts: nothing to compare
    }

    // A percentile needs two sources at least; every row must cover the wavelengths.
    if (n < 2) return refuse("lightDB.size()>=2");
    if (cal.size() < snsrChannelCnt || test.size() < snsrChannelCnt)
        return refuse("response rows >= snsrChannelCnt");
    for (const auto& row : lightDB)
        if (row.size() < wl) return refuse("lightDB[s].size()>=ldbWlCnt");
    for (size_t c = 0; c < snsrChannelCnt; ++c)
        if (cal[c].size() < wl || test[c].size() < wl) return refuse("response rows >= ldbWlCnt");

    std::vector<std::vector<double>> err;
    if (!creErrors(lm, cal, test, lightDB, used, ref, wl, err)) return refuse("reference channel signal != 0");

    // Index by truncation. For n = 100, i95 = 95 and i97 = 97, so the values read below are col[5]
    // and col[3], the 6th and 4th largest.
    const size_t i95 = static_cast<size_t>(double(n) * 0.95);
    const size_t i97 = static_cast<size_t>(double(n) * 0.97);
    // A null folder or name counts as empty, so the files can land in "/" or be named by the
    // suffix alone.
    const std::string base = std::string(folder ? folder : "") + "/" + (name ? name : "");

    if (save) {
        const std::string path = base + "_CRE95_raw.csv";
        if (log) lm->printText(kVL1, "* save CRE raw data to %s", path.c_str());
        // The raw file is written before sorting, so it lists the sources in lightDB order.
        const u16 rtn = writeCreCsv(lm, path, header, err, n);
        if (rtn != kNKErr_OK) return rtn;
    }

    // Without the files only the passes that reach the percentile positions are made.
    sortDescending(err, save ? n : std::min(n, n + 1 - i95));
    std::vector<double> cre97;
    for (const auto& col : err) {
        cre95.push_back(col[n - i95]);
        cre97.push_back(col[n - i97]);
    }

    if (save) {
        const std::string path = base + "_CRE95_sorted.csv";
        if (log) lm->printText(kVL1, "* save CRE sorted data to %s", path.c_str());
        const u16 rtn = writeCreCsv(lm, path, header, err, n);
        if (rtn != kNKErr_OK) return rtn;
        if (log) {
            const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            lm->printText(kVL1, "* CRE95+ test completed [in %.3f sec]", secs);
        }
    }

    if (log) logCre(lm, used.size(), n, i95, i97, cre95, cre97);
    return kNKErr_OK;
}
