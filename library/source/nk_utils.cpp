// Byte utilities, application paths, timestamps and system utilities.
#include "nk_utils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nk_file.h"

// ---------------------------------------------------------------- checksums

namespace {
// Works least-significant bit first: each byte is XORed into the low end, then eight shifts
// follow, each XORing in 0xA001 (the bit-reversed form of polynomial 0x8005) whenever a 1 bit
// falls out. The caller picks the starting value, so both public variants share this loop. A zero
// length returns crc unchanged.
u16 crc16Reflected(u16 crc, const u8* p, u64 length) {
    for (u64 i = 0; i < length; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1u) ? static_cast<u16>((crc >> 1) ^ 0xA001u) : static_cast<u16>(crc >> 1);
    }
    return crc;
}
}  // namespace

// Starts from 0xFFFF. A null pointer also returns 0xFFFF, the same result as an empty input, so
// the two cases cannot be told apart by the value alone.
u16 nkUtil_crc16(const void* data, u64 length) {
    if (!data) return 0xFFFF;
    return crc16Reflected(0xFFFF, static_cast<const u8*>(data), length);
}

// An empty vector gives 0xFFFF whether data() is null (the null check) or not (the loop never
// runs).
u16 nkUtil_crc16(const std::vector<u8>& data) { return nkUtil_crc16(data.data(), data.size()); }

// The same reflected CRC started from 0 instead of 0xFFFF; null and empty input both give 0.
u16 nkUtil_crc16_rev(const u8* data, u64 length) {
    if (!data) return 0;
    return crc16Reflected(0, data, length);
}

u16 nkUtil_crc16_rev(const std::vector<u8>& data) { return nkUtil_crc16_rev(data.data(), data.size()); }

// 32-bit FNV-1a: each byte is XORed in, then the hash is multiplied by the FNV prime, wrapping mod
// 2^32. Null returns the offset basis, the same as an empty input.
u32 nkUtil_hashFnv32(const u8* data, u32 length) {
    u32 hash = 0x811C9DC5u;
    if (!data) return hash;
    for (u32 i = 0; i < length; ++i) {
        hash ^= data[i];
        hash *= 16777619u;
    }
    return hash;
}

// Returns the two's-complement negation of the byte sum, so sum plus result is 0 mod 2^32. Bytes
// are signed: {1,2} sums to 3 and returns -3; a single 0xFF byte counts as -1 and returns 1. Null
// returns 0.
int nkUtil_checksum(const i8* data, u64 length) {
    if (!data) return 0;
    int sum = 0;
    // Wraps like the 8-bit arithmetic it stands for rather than overflowing.
    for (u64 i = 0; i < length; ++i) sum = static_cast<int>(static_cast<unsigned>(sum) + static_cast<unsigned>(static_cast<int>(data[i])));
    return static_cast<int>(0u - static_cast<unsigned>(sum));
}

// ---------------------------------------------------------------- hex dump

void nkUtil_printBinary(CNK_logManager* lm, t_nkVbsLvl level, const u8* data, u32 length) {
    // Prints nothing for an invalid log manager, null data or zero length.
    if (!nkObj_isValid(lm) || length == 0 || !data) return;
    std::string text;
    // Reserve estimate: per byte three hex characters plus one text character; per line an
    // 11-character offset prefix, "| " and a newline. Last-line padding can exceed it, and the
    // string then grows.
    text.reserve(static_cast<size_t>(length) * 4 + (length / 16 + 1) * 14);
    char cell[16];
    for (u32 start = 0; start < length; start += 16) {
        // Bytes on this line: 16, except possibly the last line. For length 20, start 0 takes 16
        // and start 16 takes 4.
        const u32 n = (length - start < 16) ? length - start : 16;
        const bool last = start + n == length;
        // Newlines go between lines; the final one is appended after the loop.
        if (start) text += '\n';
        // Offset of the line's first byte in eight hex digits, e.g. "[00000010] " on the second
        // line.
        std::snprintf(cell, sizeof(cell), "[%08X] ", start);
        text += cell;
        for (u32 i = 0; i < n; ++i) {
            std::snprintf(cell, sizeof(cell), "%02X ", data[start + i]);
            text += cell;
        }
        // The last line shows a blank as '.' too, so its trailing padding stays unambiguous.
        const u8 lowest = last ? 33 : 32;
        // Pads each missing cell with three spaces so '|' lines up with full lines; for length 20
        // the last line gets 12 pads, 36 spaces.
        if (last)
            for (u32 i = n; i < 16; ++i) text += "   ";
        text += "| ";
        for (u32 i = 0; i < n; ++i) {
            const u8 c = data[start + i];
            // Bytes outside the printable range show as '.'; on the last line the space (32) does
            // too.
            text += (c < lowest || c > 126) ? '.' : static_cast<char>(c);
        }
    }
    text += '\n';
    // The dump goes in as an argument to "%s", so a '%' among the data bytes is never read as a
    // format directive.
    lm->printString(level, "%s", text.c_str());
}

// ---------------------------------------------------------------- bit-stream files

namespace {
// The opening, progress and summary lines of one bit-stream operation.
class BitStreamRun {
public:
    // Records the start time for the summary and prints the opening banner. Each exit of the
    // bit-stream functions goes through finish or fail, so the summary line appears once per call.
    BitStreamRun(CNK_logManager* lm, t_nkVbsLvl level, const char* op)
        : lm_(lm), level_(level), op_(op), start_(std::chrono::steady_clock::now()) {
        print("\n* %s *", op_);
    }
    // Forwards the caller's format and arguments unchanged. Since the format is not a literal, the
    // format warnings are switched off only around this call. Nothing is printed for an invalid
    // log manager.
    template <typename... A>
    void print(const char* format, A... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
        if (nkObj_isValid(lm_)) lm_->printText(level_, format, args...);
#pragma GCC diagnostic pop
    }
    // Reports the failed condition under this file's name with the caller's function and line,
    // then prints the FAILED summary. It returns code unchanged so callers can return it directly.
    u16 fail(const char* func, int line, u16 code, const char* condition) {
        nkDebug_printError(nkObj_isValid(lm_) ? lm_ : nullptr, __FILE__, nullptr, func, line, code, condition);
        return finish(code);
    }
    // Prints the errno text, so it must run right after the failed open, before another call can
    // change errno.
    u16 cannotOpen(const char* func, int line, const char* path) {
        print(". File Cannot open %s : %s", path, std::strerror(errno));
        return fail(func, line, kNKErr_fileOpenFailed, "fp!=NULL");
    }
    // Opens a regular file for a load and gives its size; else the failure, reported.
    u16 openForLoad(const char* func, int line, const char* path, FILE** fp, u64* size) {
        print("file: %s", path);
        *fp = std::fopen(path, "r");
        if (!*fp) return cannotOpen(func, line, path);
        struct stat st;
        // A path that opens but is not a regular file, such as a directory, is closed and refused
        // with *fp reset to null. st_size is therefore only used for regular files.
        if (fstat(fileno(*fp), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fclose(*fp);
            *fp = nullptr;
            return fail(func, line, kNKErr_fileSizeGetFailed, "S_ISREG(st.st_mode)");
        }
        *size = static_cast<u64>(st.st_size);
        return kNKErr_OK;
    }
    u16 finish(u16 code) {
        // Seconds since construction, shown with three decimals in the summary.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        print("* %s %s [in %.3f sec] *", op_, code ? "FAILED" : "OK", seconds);
        return code;
    }

private:
    CNK_logManager* lm_;
    t_nkVbsLvl level_;
    const char* op_;
    std::chrono::steady_clock::time_point start_;
};

// Adds the calling function's name and the current line to the report.
#define NK_BS_FAIL(run, code, cond) (run).fail(__func__, __LINE__, (code), (cond))

}  // namespace

// Needs length of at least 1 and non-null data and path. The bytes go to nkFile_writeReplacing as
// a single span.
u16 nkUtil_saveBitStream(CNK_logManager* lm, const char* path, const u8* data, int length, t_nkVbsLvl level) {
    BitStreamRun run(lm, level, "nkUtil_saveBitStream");
    if (length < 1 || !data || !path) return NK_BS_FAIL(run, kNKErr_invalidParam, "pData!=NULL && length>0 && path!=NULL");
    run.print("file: %s", path);
    const u16 rc = nkFile_writeReplacing(path, {{data, static_cast<size_t>(length)}});
    // Open failures are reported with the errno text. kNKErr_fileRemoveFailed is reported as a
    // failed rename. Any other nonzero code comes back as kNKErr_fileWriteFailed.
    switch (rc) {
        case kNKErr_OK:
            return run.finish(kNKErr_OK);
        case kNKErr_fileOpenFailed:
            return run.cannotOpen(__func__, __LINE__, path);
        case kNKErr_fileRemoveFailed:
            return NK_BS_FAIL(run, rc, "rename(temp,path)==0");
        default:
            return NK_BS_FAIL(run, kNKErr_fileWriteFailed, "writeLeng==length");
    }
}

// On success *ppData holds a calloc'd buffer that the caller frees with free, and *pLength holds
// its size in bytes. Failures before allocation leave *ppData and *pLength untouched.
u16 nkUtil_getBitStream(CNK_logManager* lm, const char* path, void** ppData, u32* pLength, t_nkVbsLvl level) {
    BitStreamRun run(lm, level, "nkUtil_getBitStream");
    if (!path || !ppData || !pLength) return NK_BS_FAIL(run, kNKErr_invalidParam, "path!=NULL && ppData!=NULL && pLength!=NULL");
    u64 sz = 0;
    FILE* fp = nullptr;
    if (const u16 rc = run.openForLoad(__func__, __LINE__, path, &fp, &sz)) return rc;
    // *pLength is a u32, so larger files are refused before anything is allocated.
    if (sz > UINT32_MAX) {
        std::fclose(fp);
        return NK_BS_FAIL(run, kNKErr_invalidBufferSize, "sz<=UINT32_MAX");
    }
    *ppData = std::calloc(sz ? static_cast<size_t>(sz) : 1, 1);
    // The calloc asks for at least 1 byte, so an empty file still succeeds with a non-null buffer
    // and *pLength 0.
    if (!*ppData) {
        std::fclose(fp);
        return NK_BS_FAIL(run, kNKErr_memoryAllocationFailed, "*ppData!=NULL");
    }
    const size_t readLeng = std::fread(*ppData, 1, static_cast<size_t>(sz), fp);
    std::fclose(fp);
    // A short read frees the buffer and nulls *ppData; *pLength keeps its old value.
    if (readLeng != sz) {
        std::free(*ppData);
        *ppData = nullptr;
        return NK_BS_FAIL(run, kNKErr_fileReadFailed, "readLeng==sz");
    }
    *pLength = static_cast<u32>(sz);
    return run.finish(kNKErr_OK);
}

// *pLength is the capacity of pBuffer on entry and the byte count read on success. Every failure
// leaves it as given.
u16 nkUtil_loadBitStream(CNK_logManager* lm, const char* path, u8* pBuffer, int* pLength, t_nkVbsLvl level) {
    BitStreamRun run(lm, level, "nkUtil_loadBitStream");
    if (!path || !pBuffer || !pLength || *pLength < 1)
        return NK_BS_FAIL(run, kNKErr_invalidParam, "path!=NULL && pBuffer!=NULL && pLength!=NULL && *pLength>0");
    u64 sz = 0;
    FILE* fp = nullptr;
    if (const u16 rc = run.openForLoad(__func__, __LINE__, path, &fp, &sz)) return rc;
    // A file larger than the capacity is refused before any read: capacity 100 with a 120-byte
    // file gives kNKErr_invalidBufferSize.
    if (sz > static_cast<u64>(*pLength)) {
        std::fclose(fp);
        return NK_BS_FAIL(run, kNKErr_invalidBufferSize, "sz<=*pLength");
    }
    const size_t readLeng = std::fread(pBuffer, 1, static_cast<size_t>(sz), fp);
    std::fclose(fp);
    // After a short read pBuffer may already hold part of the file.
    if (readLeng != sz) return NK_BS_FAIL(run, kNKErr_fileReadFailed, "readLeng==sz");
    *pLength = static_cast<int>(sz);
    return run.finish(kNKErr_OK);
}

// ---------------------------------------------------------------- scrambled files

namespace {
// Serves both as the header that marks a scrambled file and as the repeating XOR key.
constexpr u8 kSeed[4] = {0x3A, 0x97, 0xD2, 0x4E};
constexpr size_t seed_sz = sizeof(kSeed);
// Size of the CRC-16 trailer that ends every scrambled file.
constexpr size_t kCrcSize = 2;

// XORs byte i with kSeed[i % 4], so a second pass restores the input and one function both
// scrambles and unscrambles. Positions count from the buffer start, so the payload must be passed
// without its header.
void scramble(u8* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] ^= kSeed[i % seed_sz];
}
}  // namespace

// True only when the first four bytes equal kSeed. A file shorter than that is reported as a
// failure and gives false.
bool nkUtil_isEncrypted(const std::string& fn) {
    NK_GUARD(nkFile_isFileExist(fn), NK_REPORT_FN(kNKErr_fileNotExist, "nkFile_isFileExist(fn)"), false);
    FILE* fp = std::fopen(fn.c_str(), "rb");
    NK_GUARD(fp, NK_REPORT_FN(kNKErr_fileOpenFailed, "fp!=NULL"), false);
    u8 head[seed_sz];
    const size_t rdsz = std::fread(head, 1, seed_sz, fp);
    std::fclose(fp);
    NK_GUARD(rdsz == seed_sz, NK_REPORT_FN(kNKErr_fileOpenFailed, "rdsz==seed_sz"), false);
    return std::memcmp(head, kSeed, seed_sz) == 0;
}

// Output layout: kSeed, the scrambled payload, then the CRC-16 (start 0xFFFF) of the scrambled
// payload, low byte first. An empty outPath is replaced by fn + ".enc", and the caller sees that
// path even if the call later fails.
u16 nkUtil_encrypt_file(const std::string& fn, std::string& outPath) {
    if (outPath.empty()) outPath = fn + ".enc";
    NK_CHECK_OR_RETURN_FN(nkFile_isFileExist(fn), kNKErr_fileNotExist, "nkFile_isFileExist(fn)");
    std::vector<u8> data = nkFile_readFile(fn);
    // Empty input is refused, so every file written here is at least 7 bytes: 4 header, 1 payload,
    // 2 CRC.
    NK_CHECK_OR_RETURN_FN(data.size() > 0, kNKErr_fileReadFailed, "data.size()>0");
    scramble(data.data(), data.size());
    const u16 crc = nkUtil_crc16(data);
    // Low byte first: crc 0x1234 is stored as {0x34, 0x12}.
    const u8 trailer[kCrcSize] = {static_cast<u8>(crc & 0xFF), static_cast<u8>(crc >> 8)};
    const u16 rc = nkFile_writeReplacing(outPath, {{kSeed, seed_sz}, {data.data(), data.size()}, {trailer, kCrcSize}});
    // Each failure is reported under the step it names; rc itself is returned unchanged.
    if (rc == kNKErr_fileOpenFailed) NK_REPORT_FN(rc, "fp!=NULL");
    else if (rc == kNKErr_fileWriteFailed) NK_REPORT_FN(rc, "writeLeng==size");
    else if (rc) NK_REPORT_FN(rc, "rename(temp,outPath)==0");
    return rc;
}

// Every failure is reported and returns an empty vector. The output is the unscrambled payload.
std::vector<u8> nkUtil_decrypt_file(const std::string& fn) {
    NK_GUARD(nkFile_isFileExist(fn), NK_REPORT_FN(kNKErr_fileNotExist, "nkFile_isFileExist(fn)"), {});
    // Too short to hold the seed and the CRC: refused before anything is read.
    const u64 size = nkFile_getFileSize(fn);
    NK_GUARD(size > 0, NK_REPORT_FN(kNKErr_fileReadFailed, "enc.size()>0"), {});
    NK_GUARD(size >= seed_sz + kCrcSize, NK_REPORT_FN(kNKErr_invalidDataSize, "enc.size()>=seed_sz+2"), {});
    // The size is checked again after the read because the file can change between the size query
    // and the read.
    std::vector<u8> enc = nkFile_readFile(fn);
    NK_GUARD(enc.size() >= seed_sz + kCrcSize, NK_REPORT_FN(kNKErr_fileReadFailed, "enc.size()>=seed_sz+2"), {});
    NK_GUARD(std::memcmp(kSeed, enc.data(), seed_sz) == 0,
             NK_REPORT_FN(kNKErr_invalidCondition, "!memcmp(seed,enc.data(),seed_sz)"), {});
    // Payload length without header and trailer; a 10-byte file gives n = 4.
    const size_t n = enc.size() - seed_sz - kCrcSize;
    const u16 crc = nkUtil_crc16(enc.data() + seed_sz, n);
    // The trailer is read low byte first, matching the layout encrypt writes.
    const u16 stored = static_cast<u16>(enc[enc.size() - 2] | (enc[enc.size() - 1] << 8));
    // The CRC covers the scrambled bytes and is checked before unscrambling, just as encrypt
    // computed it after scrambling.
    NK_GUARD(crc == stored, NK_REPORT_FN(kNKErr_invalidChecksum, "crc == *(uint16_t*)(enc.data()+enc.size()-2)"), {});
    // Only the payload is copied, so scrambling restarts at kSeed[0] on its first byte, the same
    // alignment encrypt used.
    std::vector<u8> plain(enc.begin() + seed_sz, enc.begin() + static_cast<ptrdiff_t>(seed_sz + n));
    scramble(plain.data(), plain.size());
    return plain;
}

// ================================================================ ring buffer

CNK_fifo::CNK_fifo(u32 elementCount, u32 elementSize) {
    NK_CLASS_NAME();
    // Sizes and counts travel as u32: a block they cannot describe is refused too.
    const bool sizeOk = elementSize > 0 && elementCount <= UINT32_MAX / elementSize;
    // The division form tests elementCount * elementSize <= UINT32_MAX without overflowing;
    // element size 8 allows at most 536870911 elements.
    NK_ASSERT(elementCount > 0 && sizeOk);
    _elementSize = elementSize;
    // Byte size of the ring. One element slot always stays empty, so only elementCount - 1
    // elements fit: 4 elements of 8 bytes give 32 bytes, of which 24 are usable.
    _buffSize = static_cast<size_t>(elementCount) * elementSize;
    _buff = static_cast<u8*>(std::calloc(_buffSize, 1));
    NK_ASSERT(_buff != NULL);
}

// Nothing is freed for an object that no longer counts as valid.
CNK_fifo::~CNK_fifo() {
    if (!nkObj_isValid(this)) return;
    std::free(_buff);
    _buff = nullptr;
}

u16 CNK_fifo::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Takes as many whole elements as fit, possibly fewer than asked, and reports the accepted byte
// count back in *pWriteSz. A full buffer accepts 0 bytes and still returns OK. The requested size
// must be a multiple of the element size.
u16 CNK_fifo::write(const void* buff, u32* pWriteSz) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    NK_CHECK_OR_RETURN(buff, kNKErr_invalidPointer, "buff!=NULL");
    NK_CHECK_OR_RETURN(pWriteSz, kNKErr_invalidPointer, "pWriteSz!=NULL");
    NK_CHECK_OR_RETURN((*pWriteSz) % _elementSize == 0, kNKErr_invalidParam, "((*pWriteSz)%_elementSize)==0");
    // Bytes stored, with the wrap taken into account: buffSize 32, _rd 24, _wr 8 gives 32 - 16 =
    // 16.
    const size_t used = _wr >= _rd ? _wr - _rd : _buffSize - (_rd - _wr);
    // Keeping one element free means _wr == _rd can only mean empty. Because room is a multiple of
    // _elementSize, n stays a whole number of elements.
    const size_t room = _buffSize - used - _elementSize;  // one element always stays free
    const size_t n = std::min<size_t>(*pWriteSz, room);
    // Copies up to the physical end first, then the rest to the front; the second memcpy copies 0
    // bytes when there is no wrap. With buffSize 32, _wr 24 and n 16: 8 bytes go at the end, 8 at
    // the front, and _wr becomes 8.
    const size_t first = std::min(n, _buffSize - _wr);
    const u8* src = static_cast<const u8*>(buff);
    std::memcpy(_buff + _wr, src, first);
    std::memcpy(_buff, src + first, n - first);
    _wr = (_wr + n) % _buffSize;
    NK_ASSERT(n % _elementSize == 0 && _wr < _buffSize);
    *pWriteSz = static_cast<u32>(n);
    return kNKErr_OK;
}

// Copies out up to *pReadSz bytes of whole elements in FIFO order and sets *pReadSz to the bytes
// copied. An empty buffer gives 0 and OK.
u16 CNK_fifo::read(void* buff, u32* pReadSz) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_mtx);
    NK_CHECK_OR_RETURN(buff, kNKErr_invalidPointer, "buff!=NULL");
    NK_CHECK_OR_RETURN(pReadSz, kNKErr_invalidPointer, "pReadSz!=NULL");
    NK_CHECK_OR_RETURN((*pReadSz) % _elementSize == 0, kNKErr_invalidParam, "((*pReadSz)%_elementSize)==0");
    const size_t wanted = *pReadSz;
    const size_t used = _wr >= _rd ? _wr - _rd : _buffSize - (_rd - _wr);
    const size_t n = std::min(wanted, used);
    // Same two-part copy as write, starting from the read offset.
    const size_t first = std::min(n, _buffSize - _rd);
    u8* dst = static_cast<u8*>(buff);
    std::memcpy(dst, _buff + _rd, first);
    std::memcpy(dst + first, _buff, n - first);
    _rd = (_rd + n) % _buffSize;
    NK_ASSERT(n % _elementSize == 0);
    // The terminator only goes where the caller asked for room.
    if (n < wanted) dst[n] = 0;
    *pReadSz = static_cast<u32>(n);
    return kNKErr_OK;
}

// The size is in bytes, not elements.
u32 CNK_fifo::dataSize() {
    NK_VALID_OR_RETURN(0);
    std::lock_guard<std::mutex> lock(_mtx);
    return static_cast<u32>(_wr >= _rd ? _wr - _rd : _buffSize - (_rd - _wr));
}

// Drops all stored data by resetting both offsets; the buffer stays allocated.
void CNK_fifo::clear() {
    NK_VALID_OR_RETURN_VOID();
    std::lock_guard<std::mutex> lock(_mtx);
    _wr = _rd = 0;
}
