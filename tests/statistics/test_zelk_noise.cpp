// The noise figure of a recording in every sample format a recorder writes: one
// tone, written here in each, gives one figure; a format that is not read is
// refused and says which.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ZelkNoise.h"

namespace {

enum Layout { kPlain, kFloatWithFact, kExtensible };

void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
void tag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

// A mono file of `samples` (full scale 1) in the given format, laid out as
// recorders lay it out: floats with a "fact" chunk, wide PCM in the extensible form.
std::vector<uint8_t> wavFile(const std::vector<double>& samples, uint16_t code, uint16_t bits, Layout layout,
                             uint32_t rate = 48000) {
    std::vector<uint8_t> data;
    for (double s : samples) {
        if (code == 3 && bits == 32) {
            const float f = float(s);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            put32(data, u);
        } else if (code == 3) {
            uint64_t u;
            std::memcpy(&u, &s, 8);
            put32(data, uint32_t(u));
            put32(data, uint32_t(u >> 32));
        } else if (bits == 8) {
            data.push_back(uint8_t(std::lround(s * 127.0) + 128));
        } else {
            const int64_t v = std::llround(s * (std::pow(2.0, bits - 1) - 1));
            for (int k = 0; k < bits / 8; ++k) data.push_back(uint8_t(uint64_t(v) >> (8 * k)));
        }
    }
    std::vector<uint8_t> fmt;
    put16(fmt, layout == kExtensible ? 0xFFFE : code);
    put16(fmt, 1);
    put32(fmt, rate);
    put32(fmt, rate * bits / 8);
    put16(fmt, bits / 8);
    put16(fmt, bits);
    if (layout != kPlain) put16(fmt, layout == kExtensible ? 22 : 0);
    if (layout == kExtensible) {
        put16(fmt, bits);  // valid bits
        put32(fmt, 4);     // channel mask: front centre
        put16(fmt, code);  // the sub-format's first two bytes, then the rest of its GUID
        const uint8_t guid[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.insert(fmt.end(), guid, guid + 14);
    }
    std::vector<uint8_t> b;
    tag(b, "RIFF");
    put32(b, 0);
    tag(b, "WAVE");
    tag(b, "fmt ");
    put32(b, uint32_t(fmt.size()));
    b.insert(b.end(), fmt.begin(), fmt.end());
    if (layout == kFloatWithFact) {
        tag(b, "fact");
        put32(b, 4);
        put32(b, uint32_t(samples.size()));
    }
    tag(b, "data");
    put32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    const uint32_t riff = uint32_t(b.size() - 8);
    std::memcpy(b.data() + 4, &riff, 4);  // little-endian host
    return b;
}

// 150 ms of a 3 kHz tone at half scale with a little hiss.
std::vector<double> tone() {
    std::vector<double> s(7200);
    uint32_t seed = 7;
    for (size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        s[i] = 0.5 * std::sin(2 * M_PI * 3000.0 * double(i) / 48000.0) + 0.01 * (double(seed >> 8) / double(1 << 24) - 0.5);
    }
    return s;
}

}  // namespace

TEST(ZelkNoise, OneToneGivesOneFigureInEveryFormat) {
    const std::vector<double> s = tone();
    double avg = 0, reference = 0;
    ASSERT_TRUE(ZelkNoise_measureWav(wavFile(s, 1, 16, kPlain).data(), wavFile(s, 1, 16, kPlain).size(), &avg, &reference));
    // The running mean over 1 ms either side takes out three whole periods: what
    // stays is the tone itself, about 0.5 / sqrt(2) of full scale.
    EXPECT_NEAR(reference, 0.5 / std::sqrt(2.0) * 32767, 0.02 * 32767);
    const struct {
        const char* name;
        uint16_t code, bits;
        Layout layout;
        double tolerance;  // relative; 8 bits quantise coarsely
    } formats[] = {
        {"pcm8", 1, 8, kPlain, 0.01},          {"pcm24", 1, 24, kExtensible, 1e-4},
        {"pcm24plain", 1, 24, kPlain, 1e-4},   {"pcm32", 1, 32, kExtensible, 1e-4},
        {"float32", 3, 32, kFloatWithFact, 1e-4}, {"float64", 3, 64, kFloatWithFact, 1e-4},
        {"float32ext", 3, 32, kExtensible, 1e-4},
    };
    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        const std::vector<uint8_t> file = wavFile(s, f.code, f.bits, f.layout);
        double stdev = 0;
        std::string why;
        ASSERT_TRUE(ZelkNoise_measureWav(file.data(), file.size(), &avg, &stdev, &why)) << why;
        EXPECT_NEAR(stdev / reference, 1.0, f.tolerance);
    }
}

TEST(ZelkNoise, FormatsNotReadAreRefusedWithTheReason) {
    const std::vector<double> s = tone();
    const struct {
        std::vector<uint8_t> file;
        const char* why;
    } cases[] = {
        {wavFile(s, 6, 8, kPlain), "samples of format 0x0006, 8 bits are not read"},     // a-law
        {wavFile(s, 2, 16, kPlain), "samples of format 0x0002, 16 bits are not read"},    // ADPCM
        {wavFile(s, 3, 16, kPlain), "samples of format 0x0003, 16 bits are not read"},    // no such float
        {wavFile(s, 1, 24, kPlain, 5), "no sample in the first 100 ms"},
        {std::vector<uint8_t>(64, 0), "not a RIFF WAVE file"},
    };
    for (const auto& c : cases) {
        double avg = -1, stdev = -1;
        std::string why;
        EXPECT_FALSE(ZelkNoise_measureWav(c.file.data(), c.file.size(), &avg, &stdev, &why)) << c.why;
        EXPECT_EQ(why, c.why);
        EXPECT_EQ(stdev, -1);
    }
    // The data chunk missing: the file ends after its format.
    std::vector<uint8_t> cut = wavFile(s, 1, 16, kPlain);
    cut.resize(36);
    std::string why;
    EXPECT_FALSE(ZelkNoise_measureWav(cut.data(), cut.size(), nullptr, nullptr, &why));
    EXPECT_EQ(why, "no data chunk after the format");
}
