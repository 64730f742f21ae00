// A tester for a station running on this machine: sends whole units
// ("tscr", "atst", "unif", "tsed") as the station's own tests do and prints
// every reply.
//
//   nk_send_unit [--port N] [--cell NAME] [--id N] [--sn SERIAL] [--record LOG_ROOT]
//                [--units N] [--seed N]
//
// With --record, the station's log root is given and the station runs with
// --repository-dry-run: between "atst" and "unif" the unit's repository record
// is made from its own transmittance table, so that the unit can pass.
//
// Each unit's spectra carry a small noise drawn from --seed, so that many units
// give figures that spread as a line's do. With --units N, N units follow one
// another, each on a link of its own; their serial numbers count up in
// characters 16 and 17 of --sn: within the 17 characters the station keeps
// for submission, and clear of the date and configuration fields.
//
// Exit status: 0 when every unit was binned 'P', 1 when one was binned 'F',
// 2 for a usage error or a link that could not be made or broke off.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include "station_peer.h"
#include "unit_tester.h"

namespace {

constexpr const char* kUsage =
    "usage: nk_send_unit [--port N] [--cell NAME] [--id N] [--sn SERIAL] [--record LOG_ROOT] [--units N] [--seed N]\n";

int usage(const std::string& why) {
    std::fprintf(stderr, "nk_send_unit: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Characters 16 and 17 of a serial number (from 1), which --units counts up.
constexpr size_t kCountAt = 15, kCountWidth = 2;

// Standard normal numbers from the seed, the same on every machine (the
// library's own normal distribution may differ between implementations).
class Noise {
public:
    explicit Noise(uint32_t seed) : rng_(seed) {}
    float normal() {
        const double u1 = (double(rng_()) + 1.0) / 4294967297.0, u2 = double(rng_()) / 4294967296.0;
        return float(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
    }

private:
    std::mt19937 rng_;
};

// One unit's "atst": per test point a level and a tilt across the band, and a
// little noise on every sample; in transmittance fractions.
stationtest::Bytes noisySpectra(Noise& noise) {
    constexpr int kPoints = 3;
    float level[kPoints + 1], tilt[kPoints + 1];
    for (int k = 1; k <= kPoints; ++k) {
        level[k] = 0.006f * noise.normal();
        tilt[k] = 0.003f * noise.normal();
    }
    return stationtest::atstPayload(kPoints, [&](int k, float wl) {
        return level[k] + tilt[k] * (wl - 750.0f) / 350.0f + 0.0005f * noise.normal();
    });
}

bool number(const char* v, long lo, long hi, long* out) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (!*v || *end || errno || n < lo || n > hi) return false;
    *out = n;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 61804, id = 1, units = 1, seed = 1;
    std::string cell = "Cell", sn = "ABC7234WXYZQ2A501A", logRoot;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage("a value is missing after " + a);
        const char* v = argv[++i];
        if (a == "--port") {
            if (!number(v, 1, 65535, &port)) return usage("the port is one of 1 to 65535");
        } else if (a == "--id") {
            if (!number(v, 0, 255, &id)) return usage("the cell id is one of 0 to 255");
        } else if (a == "--units") {
            if (!number(v, 1, 99, &units)) return usage("the number of units is one of 1 to 99");
        } else if (a == "--seed") {
            if (!number(v, 0, 4294967295L, &seed)) return usage("the seed is one of 0 to 4294967295");
        } else if (a == "--cell") {
            cell = v;
        } else if (a == "--sn") {
            sn = v;
        } else if (a == "--record") {
            logRoot = v;
        } else {
            return usage("unknown option " + a);
        }
    }
    long first = 0;
    if (units > 1) {
        const std::string digits = sn.size() >= kCountAt + kCountWidth ? sn.substr(kCountAt, kCountWidth) : "";
        if (digits.size() != kCountWidth || !std::isdigit(u8(digits[0])) || !std::isdigit(u8(digits[1])) ||
            !number(digits.c_str(), 0, 99, &first))
            return usage("--units counts up characters 16 and 17 of the serial number: make them two digits");
        if (first + units - 1 > 99) return usage("the serial numbers of " + std::to_string(units) + " units from " +
                                                 digits + " do not fit in two digits");
    }

    Noise noise{static_cast<uint32_t>(seed)};
    int status = 0;
    for (long n = 0; n < units; ++n) {
        std::string unitSn = sn;
        if (units > 1) {
            const long count = first + n;  // at most 99, checked above
            unitSn[kCountAt] = char('0' + count / 10);
            unitSn[kCountAt + 1] = char('0' + count % 10);
        }
        const stationtest::Bytes atst = noisySpectra(noise);
        const int fd = nettest::rawConnect(uint16_t(port));
        if (fd < 0) {
            std::fprintf(stderr, "nk_send_unit: no station listens on port %ld of this machine\n", port);
            return 2;
        }
        std::printf("unit %s on tester cell %s_%ld, port %ld\n", unitSn.c_str(), cell.c_str(), id, port);
        std::function<void()> record;
        if (!logRoot.empty())
            record = [&] {
                const std::string path = stationtest::writeDryRunRecord(logRoot, cell, unitSn);
                if (path.empty())
                    std::printf("no transmittance table of %s under %s: no record\n", unitSn.c_str(), logRoot.c_str());
                else
                    std::printf("record %s written\n", path.c_str());
            };
        const stationtest::UnitReplies u =
            stationtest::sendUnit(fd, cell, u8(id), unitSn, true, record, 60000, atst);
        ::close(fd);
        const auto code = [](u16 c) { return c == 0xFFFF ? std::string("no reply") : std::to_string(c); };
        std::printf("tscr: %s, station version %s\n", code(u.tscr).c_str(), u.version.c_str());
        std::printf("atst: %s\n", code(u.atst).c_str());
        std::printf("unif: %s\n", code(u.unif).c_str());
        if (!u.post.ok) {
            std::printf("tsed: no reply\n");
            std::fflush(stdout);
            std::fprintf(stderr, "nk_send_unit: the station did not end unit %s\n", unitSn.c_str());
            return 2;
        }
        std::printf("tsed: %u %s, bin %c%s\n", unsigned(u.post.code), u.post.text.c_str(), u.post.bin,
                    u.closed ? ", link closed by the station" : "");
        if (u.post.bin != 'P') status = 1;
    }
    return status;
}
