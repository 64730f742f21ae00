// The noise measure of recorded taps.
#include "ZelkNoise.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ZelkMath.h"
#include "number/pf_number.h"

namespace {

// Bytes are assembled least significant first, so the file's little-endian fields read the same on
// any host.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// The WAVE format codes for integer PCM and IEEE float, and the extensible marker whose real code
// sits in its sub-format.
constexpr uint16_t kPcm = 1, kFloat = 3, kExtensible = 0xFFFE;

// The format of one file once resolved: `data` points into the caller's buffer, and `bytes` is the
// data chunk's size cut down to what the buffer holds.
struct Format {
    uint16_t code = 0, bits = 0;
    uint32_t rate = 0;
    const uint8_t* data = nullptr;
    uint64_t bytes = 0;
};

bool fail(std::string* why, const std::string& text) {
    if (why) *why = text;
    return false;
}

// The format and the data of the file's chunks, the extensible form resolved to its sub-format.
bool parse(const uint8_t* wav, size_t size, Format& f, std::string* why) {
    if (size < 12 || std::memcmp(wav, "RIFF", 4) != 0 || std::memcmp(wav + 8, "WAVE", 4) != 0)
        return fail(why, "not a RIFF WAVE file");
    bool haveFormat = false;
    // Each chunk is an 8-byte header (four-letter id, little-endian size) followed by its body. A
    // chunk too short to read is stepped over.
    for (size_t at = 12; at + 8 <= size;) {
        const uint32_t declared = le32(wav + at + 4);
        const size_t body = at + 8;
        // A declared size past the end of the buffer is cut to the bytes left, so no read goes
        // beyond `size`.
        const uint64_t held = std::min<uint64_t>(declared, size - body);
        // Format code is at body offset 0, rate at 4 and bits per sample at 14. An extensible
        // chunk carries its sub-format code in the first two bytes at offset 24.
        if (std::memcmp(wav + at, "fmt ", 4) == 0 && held >= 16) {
            f.code = le16(wav + body);
            f.rate = le32(wav + body + 4);
            f.bits = le16(wav + body + 14);
            if (f.code == kExtensible && held >= 26) f.code = le16(wav + body + 24);
            haveFormat = true;
        } else if (std::memcmp(wav + at, "data", 4) == 0) {
            // A data chunk met before any format chunk ends the walk, and the call fails with "no
            // format chunk".
            if (!haveFormat) break;
            f.data = wav + body;
            f.bytes = held;
            return true;
        }
        // Bodies are padded to an even length, so a declared size of 3 moves the walk to body + 4.
        at = body + declared + (declared & 1);
        if (at < body) break;  // a size that wraps
    }
    return fail(why, haveFormat ? "no data chunk after the format" : "no format chunk");
}

// Sample i, in units of a 16-bit sample.
double sample16(const Format& f, const uint8_t* p) {
    // Floats have full scale 1 and are multiplied by 32768. 8-bit samples are unsigned around 128,
    // so 255 gives (255 − 128) × 256 = 32512. The three 24-bit bytes fill the top of an int32 and
    // are shifted back down by 8 to carry the sign: bytes 00 00 80 give −8388608, and /256 gives
    // −32768.
    if (f.code == kFloat) {
        if (f.bits == 32) {
            float v;
            std::memcpy(&v, p, 4);
            return double(v) * 32768.0;
        }
        double v;
        std::memcpy(&v, p, 8);
        return v * 32768.0;
    }
    switch (f.bits) {
        case 8: return (double(p[0]) - 128.0) * 256.0;
        case 16: return double(int16_t(le16(p)));
        case 24: return double(int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8) / 256.0;
        default: return double(int32_t(le32(p))) / 65536.0;
    }
}

}  // namespace

bool ZelkNoise_measureWav(const uint8_t* wav, size_t size, double* outAvg, double* outStdev, std::string* why) {
    Format f;
    if (!wav || !parse(wav, size, f, why)) return false;
    const bool readable = (f.code == kPcm && (f.bits == 8 || f.bits == 16 || f.bits == 24 || f.bits == 32)) ||
                          (f.code == kFloat && (f.bits == 32 || f.bits == 64));
    if (!readable) return fail(why, pf::number::text("samples of format 0x%04X, %u bits are not read", f.code, f.bits));
    const uint32_t rate = f.rate;
    const size_t width = f.bits / 8;
    const uint64_t samples = f.bytes / width;
    // The first 100 ms, counted in single precision as the recordings were always measured.
    const float wanted = static_cast<float>(rate) * 100.0f / 1000.0f;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(wanted), samples);
    if (n == 0) return fail(why, "no sample in the first 100 ms");
    // The half width of the averaging window in samples, about one millisecond: 44100 Hz gives 2 ×
    // 44100 / 1000 = 88, halved to 44.
    const int64_t h = int64_t(2 * uint64_t(rate) / 1000) / 2;

    // Running sums, so each window mean costs two lookups: prefix[k] is the sum of the first k
    // samples.
    std::vector<double> prefix(n + 1, 0.0);
    for (uint64_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + sample16(f, f.data + i * width);
    std::vector<double> y(n);
    const int64_t count = static_cast<int64_t>(n);
    for (int64_t m = 0; m < count; ++m) {
        const int64_t lo = std::max<int64_t>(0, m - h);
        // Below 1000 samples a second the window would be empty: it keeps the sample itself.
        const int64_t hi = std::max(std::min(count, m + h), m + 1);
        // The window runs from m − h up to, but not including, m + h. It is clipped at both ends
        // of the 100 ms, so edge samples average over fewer neighbours.
        const double mean = (prefix[size_t(hi)] - prefix[size_t(lo)]) / double(hi - lo);
        // The sample itself (the difference of two neighbouring prefix sums) minus the mean of its
        // window.
        y[size_t(m)] = (prefix[size_t(m) + 1] - prefix[size_t(m)]) - mean;
    }
    double avg = 0, stdev = 0;
    // The math routine takes an SInt32 count, so the length is capped at INT32_MAX.
    const SInt32 len = static_cast<SInt32>(std::min<uint64_t>(n, INT32_MAX));
    // Only the mean and the standard deviation of the residuals are asked for. Every other output
    // is passed as null.
    ZMATH_FindMaxMinSpanAvgStdevRmsMedDouble_1D(y.data(), len, 0, len, nullptr, nullptr, nullptr, &avg, &stdev, nullptr,
                                                nullptr);
    if (outAvg) *outAvg = avg;
    if (outStdev) *outStdev = stdev;
    return true;
}
