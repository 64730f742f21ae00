// The transmittance item: the unit's spectra turned into transmittance curves,
// figures with their limits, the unit's files, and the curves left in the session
// for the repository item.
#include "CVLRA_cg_transmittance.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <limits>

#include "CVLRA_cg_testSession.h"
#include "CVLRA_error.h"
#include "nk_error.h"
#include "nk_file.h"
#include "nk_math.h"
#include "nk_utils.h"
#include "nk_velora_log.h"
#include "nk_velora_utils.h"

// Creates the item on the heap and returns it as its base type; the registration below is what
// hands this factory to the test framework.
CNK_testItem* CVLRA_cg_transmittance_create() { return new CVLRA_cg_transmittance(); }

namespace {
// Runs during static initialisation, before main; the comma expression only gives the registration
// call a value to be stored.
[[maybe_unused]] const bool g_registered =
    (nkTest_registerTestClass("CVLRA_cg_transmittance", &CVLRA_cg_transmittance_create), true);

// Both limits of every data symbol start as NaN, and NaN is also what clears a limit for the
// three-point case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// At the station each point's wavelengths must reach down to at least this value and up to at
// least kMaxWl, so the 2 nm grid never lies outside a measured span.
constexpr float kMinWl = 400.0f;
constexpr float kMaxWl = 1100.0f;
// Grid index of 550 nm: 400 + 2 * 75 = 550. Each tilt figure is a sample divided by the same
// curve's sample here.
constexpr int kIdx550 = 75;

using nk_velora::logValid;

// Little-endian reads from bytes already known to be there.
u32 readU32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
// Takes the four bytes in little-endian order, whatever the host's byte order, and copies the bit
// pattern into a float; memcpy avoids reading the integer through a float pointer.
float readF32(const u8* p) {
    const u32 v = readU32(p);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

// The format attribute lets the compiler check the arguments against the format string.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    // Longer output is cut to 1023 characters by vsnprintf; the table and CSV rows built with it
    // are far shorter.
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// Minimum, maximum and mean of raw minus smoothed, for the filter log lines.
void logFilterError(CNK_logManager* lm, int k, const std::vector<float>& raw, const std::vector<float>& smooth) {
    // Needs smooth to be at least as long as raw; every caller passes a smoothed copy of raw
    // itself, which has the same size.
    std::vector<float> d(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) d[i] = raw[i] - smooth[i];
    logValid(lm, "* Filter T at TP%d with ERR_MIN %5.3f, ERR_MAX %5.3f, ERR_AVG %5.3f", k,
         nkMath_min<float>(d.data(), d.size(), nullptr), nkMath_max<float>(d.data(), d.size(), nullptr),
         nkMath_avg<float>(d.data(), d.size()));
}

// Why a spectrum cannot be evaluated at all, or null: a reading that is not a
// number, or wavelengths that do not strictly ascend (the resampler walks them in
// order), would pass the range check and give a plausible but wrong curve.
const char* spectrumFault(const t_vlraAtstPoint& p) {
    // rawT is not checked here: it is derived from these four vectors, so a non-finite reading
    // shows up in one of them.
    for (const std::vector<float>* v : {&p.wl, &p.dark, &p.white, &p.measured})
        for (float f : *v)
            if (!std::isfinite(f)) return "std::isfinite(wl, dark, white, measured)";
    // Equal neighbours fail as well. A spectrum of zero or one sample never enters the loop and
    // passes.
    for (size_t i = 1; i < p.wl.size(); ++i)
        if (!(p.wl[i - 1] < p.wl[i])) return "wl[i-1] < wl[i]";
    return nullptr;
}

// The output has the input's size; the window is handed unchanged to the fit filter.
std::vector<float> smoothed(const std::vector<float>& in, int window) {
    std::vector<float> out(in.size());
    _linear_fit_filter(in.data(), out.data(), static_cast<int>(in.size()), window);
    return out;
}

}  // namespace

// Symbol wavelengths step by 50 nm from 400: j = 0 gives 400, j = 3 gives 550. On the 2 nm grid
// that is index 25 * j, the index recordAtstSymbols reads.
int nkVlra_atstSymbolWl(int j) { return 400 + 50 * j; }

// Three points take the middle three of the five weights; any other count takes the first
// min(count, kVLRA_atstMaxPoints) of them. For example, four points get {2.53, 14.26, 17.5,
// 10.96}.
std::vector<float> nkVlra_atstWeights(size_t count) {
    if (count == 3) return {14.26f, 17.5f, 10.96f};
    const float all[kVLRA_atstMaxPoints] = {2.53f, 14.26f, 17.5f, 10.96f, 0.36f};
    return std::vector<float>(all, all + std::min<size_t>(count, kVLRA_atstMaxPoints));
}

// Layout: byte 0 is the point count; each block is a 17-byte head (index byte, u32 sample count,
// then x, y, a as floats) followed by n samples of 16 bytes (wl, dark, white, measured). Two
// passes: the first checks the whole frame, the second fills points, so a refused frame leaves
// points empty.
u16 nkVlra_parseAtst(const u8* payload, size_t length, std::vector<t_vlraAtstPoint>& points, t_vlraAtstRun run) {
    points.clear();
    if (!payload || length < 1) return kNKErr_invalidDataSize;
    const bool offline = run == t_vlraAtstRun::offline;
    const unsigned count = payload[0];
    // The count is one byte, so offline it can reach 255. At the station it must lie between 1 and
    // kVLRA_atstMaxPoints.
    if (count < 1 || (!offline && count > kVLRA_atstMaxPoints)) return kNKErr_invalidDataSize;
    // First the frame alone: every block's length, in 64 bits, against what is left.
    u64 offset = 1;
    u32 firstN = 0;
    for (unsigned k = 0; k < count; ++k) {
        if (length - offset < 17) return kNKErr_invalidDataSize;
        const u8* b = payload + offset;
        const u32 n = readU32(b + 1);
        // An index byte of zero is refused, so every decoded point has an index of at least 1.
        if (b[0] == 0) return kNKErr_invalidDataSize;
        if (k == 0) firstN = n;
        // Every block must carry the first block's sample count; evaluation relies on all points
        // sharing one size.
        if (n != firstN) return kNKErr_invalidDataSize;
        // The station refuses an empty spectrum by its range check; offline there is
        // none, and a record must not claim a transmittance that was never measured.
        if (offline && n == 0) return kNKErr_invalidDataSize;
        // Computed in 64 bits because 16 * n can pass 32 bits when n is near 2^32. For example, n
        // = 2 gives 17 + 32 = 49 bytes.
        const u64 block = 17 + 16 * u64(n);
        if (block > length - offset) return kNKErr_invalidDataSize;
        offset += block;
    }
    // Trailing bytes after the last block refuse the frame as surely as missing ones.
    if (offset != length) return kNKErr_invalidDataSize;

    points.resize(count);
    offset = 1;
    for (t_vlraAtstPoint& p : points) {
        const u8* b = payload + offset;
        const u32 n = readU32(b + 1);
        p.index = b[0];
        p.x = readF32(b + 5);
        p.y = readF32(b + 9);
        p.a = readF32(b + 13);
        for (auto* v : {&p.wl, &p.dark, &p.white, &p.measured, &p.rawT}) v->resize(n);
        const u8* s = b + 17;
        for (u32 i = 0; i < n; ++i, s += 16) {
            p.wl[i] = readF32(s);
            p.dark[i] = readF32(s + 4);
            p.white[i] = readF32(s + 8);
            p.measured[i] = readF32(s + 12);
            // Percent of the lamp signal above dark. For example, dark 10, white 110 and measured
            // 60 give (60 - 10) / (110 - 10) * 100 = 50.
            p.rawT[i] = (p.measured[i] - p.dark[i]) / (p.white[i] - p.dark[i]) * 100.0f;
        }
        // Advances by the same block size the first pass accepted.
        offset += 17 + 16 * u64(n);
    }
    return 0;
}

// Reports of the evaluation's steps name the evaluation, whichever step found the fault.
#define ATST_REPORT_FN(code, cond) \
    nkDebug_printError(nullptr, __FILE__, nullptr, "nkVlra_evaluateAtst", __LINE__, (uint16_t)(code), (cond))
// Like ATST_REPORT_FN, but it takes a log manager; the _FN form always passes none.
#define ATST_REPORT(lm, code, cond) \
    nkDebug_printError((lm), __FILE__, nullptr, "nkVlra_evaluateAtst", __LINE__, (uint16_t)(code), (cond))

namespace {

// The readings' sanity check: each point's wavelength span, then (offline at
// once, at the station after every range check) its dark and white statistics.
u16 checkReadings(CNK_logManager* lm, const std::vector<t_vlraAtstPoint>& points, bool offline) {
    // The caller has already made sure points is not empty and that every point has n samples.
    const size_t count = points.size();
    const size_t n = points[0].wl.size();
    auto logReadings = [&](size_t k) {
        const t_nkMathStat d = nkMath_stat<float>(points[k].dark.data(), n);
        const t_nkMathStat w = nkMath_stat<float>(points[k].white.data(), n);
        logValid(lm, "* TP%d Dark  MIN %5.3f, MAX %5.3f, AVG %5.3f, STDEV %5.3f", int(k), d.min, d.max, d.avg, d.stdev);
        logValid(lm, "* TP%d White MIN %5.3f, MAX %5.3f, AVG %5.3f, STDEV %5.3f", int(k), w.min, w.max, w.avg, w.stdev);
    };
    logValid(lm, "** Raw Spectrometer reading sanity check");
    for (size_t k = 0; k < count; ++k) {
        const t_nkMathStat st = nkMath_stat<float>(points[k].wl.data(), n);
        logValid(lm, "* TP%d Wavelength  MIN %5.3f, MAX %5.3f", int(k), st.min, st.max);
        const char* fault = spectrumFault(points[k]);
        // The log manager is passed to the report only when nkObj_isValid accepts it.
        NK_GUARD(!fault, ATST_REPORT(nkObj_isValid(lm) ? lm : nullptr, kNKErr_invalidTestCondition, fault),
            kNKErr_invalidTestCondition);
        // Offline the stored spectrum is taken as it is, point by point.
        if (offline) {
            logReadings(k);
            continue;
        }
        // A spectrum without one valid wavelength covers nothing.
        NK_GUARD(st.min <= kMinWl,
            ATST_REPORT_FN(kNKErr_invalidTestCondition, "stat_wl.min <= minWl"), kNKErr_invalidTestCondition);
        NK_GUARD(st.max >= kMaxWl,
            ATST_REPORT_FN(kNKErr_invalidTestCondition, "stat_wl.max >= maxWl"), kNKErr_invalidTestCondition);
    }
    // At the station the dark and white statistics are logged only after every point has passed
    // its range check.
    if (!offline)
        for (size_t k = 0; k < count; ++k) logReadings(k);
    return 0;
}

// The lamp curve of the first point, normalised to its largest finite value, and
// the diagnostic smoothing of the points' own samples (logged only).
void referenceAndRawFilter(CNK_logManager* lm, const std::vector<t_vlraAtstPoint>& points, t_vlraAtstEval& ev) {
    // Built from the first point only. For example, white minus dark of 50, 200 and 100 becomes
    // 0.25, 1 and 0.5 after division by the peak of 200.
    const size_t n = points[0].wl.size();
    const t_vlraAtstPoint& first = points[0];
    ev.reference.resize(n);
    for (size_t i = 0; i < n; ++i) ev.reference[i] = first.white[i] - first.dark[i];
    const float peak = static_cast<float>(nkMath_max<float>(ev.reference.data(), n, nullptr));
    for (float& r : ev.reference) r /= peak;

    logValid(lm, "* Filter Raw Transmittance Data");
    for (size_t k = 0; k < points.size(); ++k) {
        const std::vector<float> wide = smoothed(points[k].rawT, 20);
        const std::vector<float> narrow = smoothed(points[k].rawT, 5);
        std::vector<float> s(n);
        // Where the lamp gives at least 0.2 of its peak, the narrow 5-sample window is used;
        // elsewhere the wide 20-sample window is used. The result only feeds the error log line
        // and is not kept.
        for (size_t i = 0; i < n; ++i) s[i] = double(ev.reference[i]) >= 0.2 ? narrow[i] : wide[i];
        logFilterError(lm, int(k), points[k].rawT, s);
    }
}

// Each point's raw transmittance and the reference resampled onto the 2 nm grid.
u16 resampleToGrid(CNK_logManager* lm, const std::vector<t_vlraAtstPoint>& points, t_vlraAtstEval& ev) {
    // Grid index i is wavelength 400 + 2 * i nm. The resampled curves, the figures and the CSVs
    // all share this grid.
    logValid(lm, "** Raw Data Interpolation for %dnm to %dnm with %dnm step", 400, 1100, 2);
    ev.grid.resize(kVLRA_atstGridCount);
    for (int i = 0; i < kVLRA_atstGridCount; ++i) ev.grid[i] = 400.0f + 2.0f * float(i);
    const int ni = static_cast<int>(points[0].wl.size());
    // One resampled row per point, in packet order; later steps address points by this order, not
    // by their index byte.
    ev.resampled.assign(points.size(), std::vector<float>(kVLRA_atstGridCount));
    for (size_t k = 0; k < points.size(); ++k) {
        const u16 rc = nkMath_interpolationLinear(points[k].wl.data(), points[k].rawT.data(), ni, ev.grid.data(),
                                                  kVLRA_atstGridCount, ev.resampled[k].data());
        NK_GUARD(rc == 0, ATST_REPORT_FN(rc, ""), rc);
    }
    ev.referenceGrid.resize(kVLRA_atstGridCount);
    // The reference is interpolated on the first point's wavelengths, because it was built from
    // that point's white and dark.
    const u16 rc = nkMath_interpolationLinear(points[0].wl.data(), ev.reference.data(), ni, ev.grid.data(),
                                              kVLRA_atstGridCount, ev.referenceGrid.data());
    NK_GUARD(rc == 0, ATST_REPORT_FN(rc, ""), rc);
    return 0;
}

// The final curves: a white unit is smoothed less, and left unsmoothed where its
// signal is weak.
void filterFinalCurves(CNK_logManager* lm, int cgColor, t_vlraAtstEval& ev) {
    // Colour 1 halves the wide window, from 20 to 10 samples.
    const bool white = cgColor == 1;
    const int window = white ? 10 : 20;
    logValid(lm, "* Filter Transmittance Data");
    ev.finalT.assign(ev.resampled.size(), std::vector<float>(kVLRA_atstGridCount));
    for (size_t k = 0; k < ev.resampled.size(); ++k) {
        const std::vector<float> wide = smoothed(ev.resampled[k], window);
        const std::vector<float> narrow = smoothed(ev.resampled[k], 5);
        for (int i = 0; i < kVLRA_atstGridCount; ++i) {
            // For colour 1, grid indices 0 to 25 (400 to 450 nm) keep the resampled value
            // unsmoothed.
            if (white && i <= 25)
                ev.finalT[k][i] = ev.resampled[k][i];
            else
                ev.finalT[k][i] = double(ev.referenceGrid[i]) >= 0.2 ? narrow[i] : wide[i];
        }
        logFilterError(lm, int(k), ev.resampled[k], ev.finalT[k]);
    }
}

// The figures across the points: mean, spread, variation and tilt per grid index,
// and for CG type 2 the weighted curve.
void figuresAcrossPoints(int cgType, t_vlraAtstEval& ev) {
    // Every row of finalT has kVLRA_atstGridCount samples; weighted is filled only for CG type 2,
    // so it stays empty for other types.
    const size_t count = ev.finalT.size();
    ev.mean.resize(kVLRA_atstGridCount);
    ev.stdev.resize(kVLRA_atstGridCount);
    ev.tiltMean.resize(kVLRA_atstGridCount);
    ev.variation.assign(count, std::vector<float>(kVLRA_atstGridCount));
    ev.tilt.assign(count, std::vector<float>(kVLRA_atstGridCount));
    const std::vector<float> weights = nkVlra_atstWeights(count);
    if (cgType == 2) ev.weighted.resize(kVLRA_atstGridCount);
    std::vector<float> across(count);
    for (int i = 0; i < kVLRA_atstGridCount; ++i) {
        for (size_t k = 0; k < count; ++k) across[k] = ev.finalT[k][i];
        const double mean = nkMath_avg<float>(across.data(), count);
        ev.mean[i] = static_cast<float>(mean);
        ev.stdev[i] = static_cast<float>(nkMath_stdev<float>(across.data(), count, mean));
        for (size_t k = 0; k < count; ++k) {
            // Deviation from the mean across points in percent. For example, T = 45 with a mean of
            // 50 gives -10.
            ev.variation[k][i] = (ev.finalT[k][i] - ev.mean[i]) / ev.mean[i] * 100.0f;
            // Divides by the same curve's value at 550 nm. For example, T = 40 where T at 550 nm
            // is 50 gives 80.
            ev.tilt[k][i] = ev.finalT[k][i] / ev.finalT[k][kIdx550] * 100.0f;
        }
        if (cgType == 2) {
            float sum = 0, wsum = 0;
            for (size_t k = 0; k < count; ++k) {
                sum += weights[k] * ev.finalT[k][i];
                wsum += weights[k];
            }
            // Weighted mean over the points. With three points the weights are {14.26, 17.5,
            // 10.96}, so the middle point counts most.
            ev.weighted[i] = sum / wsum;
        }
    }
    // Averages each grid index's tilt over all points once every tilt row is filled.
    for (int i = 0; i < kVLRA_atstGridCount; ++i) {
        for (size_t k = 0; k < count; ++k) across[k] = ev.tilt[k][i];
        ev.tiltMean[i] = static_cast<float>(nkMath_avg<float>(across.data(), count));
    }
}

}  // namespace

// ev is reset first, so a refused evaluation leaves nothing from an earlier call. The order of
// steps matters: resampleToGrid interpolates the reference built by referenceAndRawFilter, and the
// final filter reads referenceGrid.
u16 nkVlra_evaluateAtst(CNK_logManager* lm, const std::vector<t_vlraAtstPoint>& points, int cgType, int cgColor,
                        t_vlraAtstEval& ev, t_vlraAtstRun run) {
    ev = t_vlraAtstEval{};
    const bool offline = run == t_vlraAtstRun::offline;
    const size_t count = points.size();
    // At the station an empty point list or more than kVLRA_atstMaxPoints points is refused.
    // Offline any non-zero count is allowed.
    if (count < 1 || (!offline && count > kVLRA_atstMaxPoints)) return kNKErr_invalidDataSize;
    const size_t n = points[0].wl.size();
    // The measured vector is not compared here; rawT is, and parsing sizes rawT together with
    // measured.
    for (const t_vlraAtstPoint& p : points)
        if (p.wl.size() != n || p.dark.size() != n || p.white.size() != n || p.rawT.size() != n)
            return kNKErr_invalidDataSize;
    if (const u16 rc = checkReadings(lm, points, offline)) return rc;
    referenceAndRawFilter(lm, points, ev);
    if (const u16 rc = resampleToGrid(lm, points, ev)) return rc;
    filterFinalCurves(lm, cgColor, ev);
    // Offline the evaluation stops at the final curves, so mean, stdev, variation, tilt and
    // weighted stay empty.
    if (offline) return 0;
    figuresAcrossPoints(cgType, ev);
    return 0;
}

// Fifty rows of zeros stand for 300 to 398 nm, then one row per grid index with one column per
// point. Every value carries a trailing comma, for example "0.0000000000,".
std::string nkVlra_atstTransCsv(const std::vector<std::vector<float>>& finalT) {
    std::string out;
    for (int wl = 300; wl < 400; wl += 2) {
        for (size_t k = 0; k < finalT.size(); ++k) out += fmt("%5.10f,", 0.0);
        out += '\n';
    }
    for (int i = 0; i < kVLRA_atstGridCount; ++i) {
        for (const auto& t : finalT) out += fmt("%5.10f,", double(t[i]));
        out += '\n';
    }
    return out;
}

// Uses the same 50 leading zero rows as the transmittance table, then one weighted value per line.
std::string nkVlra_atstWeightedCsv(const std::vector<float>& weighted) {
    std::string out;
    for (int wl = 300; wl < 400; wl += 2) out += fmt("%5.10f,\n", 0.0);
    for (float v : weighted) out += fmt("%5.10f,\n", double(v));
    return out;
}

// Three offset lines, then five labelled rows of the point's samples, each value followed by ", ".
std::string nkVlra_atstRawCsv(const t_vlraAtstPoint& p) {
    std::string out = fmt("x_offset, %f\n", double(p.x)) + fmt("y_offset, %f\n", double(p.y)) +
                      fmt("a_offset, %f\n", double(p.a));
    const std::pair<const char*, const std::vector<float>*> rows[] = {
        {"wavelength, ", &p.wl}, {"dark, ", &p.dark}, {"white, ", &p.white}, {"measure, ", &p.measured},
        {"transmittance, ", &p.rawT}};
    for (const auto& [label, values] : rows) {
        out += label;
        for (float v : *values) out += fmt("%f, ", double(v));
        out += '\n';
    }
    return out;
}

// ---------------------------------------------------------------- the item

CVLRA_cg_transmittance::CVLRA_cg_transmittance() { NK_CLASS_NAME(); }

CVLRA_cg_transmittance::~CVLRA_cg_transmittance() = default;

u16 CVLRA_cg_transmittance::setLogManager(CNK_logManager* lm) { return CVLRA_cg_testItem::setLogManager(lm); }

// Registers the symbols of all kVLRA_atstMaxPoints points, whatever a packet later carries.
// Without test data nothing is registered.
void CVLRA_cg_transmittance::registerDataSymbol() {
    if (!_testData) return;
    auto add = [&](const std::string& item, const char* unit) {
        _testData->addDataSymbol(_name, item, "double", kNaN, kNaN, unit, false);
    };
    for (int k = 1; k <= kVLRA_atstMaxPoints; ++k) {
        const std::string tp = "TP" + std::to_string(k);
        add(tp + "_XPOS", "px");
        add(tp + "_YPOS", "px");
        add(tp + "_APOS", "px");
        add(tp + "_T_PCT_410", "%");
        add(tp + "_T_PCT_420", "%");
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) add(tp + "_T_PCT_" + std::to_string(nkVlra_atstSymbolWl(j)), "%");
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) add(tp + "_TILT_" + std::to_string(nkVlra_atstSymbolWl(j)), "%");
        add(tp + "_T_PCT_VAR_410", "%");
        add(tp + "_T_PCT_VAR_420", "%");
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
            add(tp + "_T_PCT_VAR_" + std::to_string(nkVlra_atstSymbolWl(j)), "%");
    }
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) add("T_PCT_STDEV_" + std::to_string(nkVlra_atstSymbolWl(j)), "%");
    add("TP_PCT_AVG_410", "%");
    add("TP_PCT_AVG_420", "%");
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) add("TP_PCT_AVG_" + std::to_string(nkVlra_atstSymbolWl(j)), "%");
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) add("TP_TILT_AVG_" + std::to_string(nkVlra_atstSymbolWl(j)), "%");
}

// ---------------------------------------------------------------- the "atst" handler

// One "atst" packet on its way through the handler's steps: the packet, what it
// decodes to, what the evaluation makes of it, and the verdict so far.
struct CVLRA_cg_transmittance::AtstRun {
    const tNTCP_header* header = nullptr;
    const u8* payload = nullptr;
    // PLEN - 1: the checksum byte counted in PLEN is neither parsed nor saved.
    size_t length = 0;  // of the payload, without the checksum byte
    std::string folder, sn;
    double start = 0;
    std::vector<t_vlraAtstPoint> points;
    t_vlraAtstEval ev;
    // The limits in force before the three-point clearing, as (lower, upper) per item.
    std::vector<std::pair<std::string, std::pair<double, double>>> cleared;  // limits to put back
    // Kept apart from code so that finishAtst records no error code for such a packet, while
    // replyAtst still reports its error.
    u16 packetErr = 0;  // a packet without payload: refused without a verdict
    u16 code = 0;       // the verdict

    int count() const { return static_cast<int>(points.size()); }
    // With k < 0 the format receives folder and serial number only; otherwise the point number is
    // passed as well. Names are cut at 1023 characters.
    std::string unitFile(const char* format, int k = -1) const {
        char name[1024];
        if (k < 0)
            std::snprintf(name, sizeof(name), format, folder.c_str(), sn.c_str());
        else
            std::snprintf(name, sizeof(name), format, folder.c_str(), sn.c_str(), k);
        return std::string(name);
    }
};

// Each step runs only if the one before it returned true. Restoring the limits, finishing and
// replying happen after any break, so cleared limits never outlast the packet.
void CVLRA_cg_transmittance::handle_ntcp_packet(const tNTCP_header* header, const u8* payload) {
    NK_VALID_OR_RETURN_VOID();
    if (!_testSession || !_testData) return;
    AtstRun run = beginAtst(header, payload);
    // Each step says whether the packet goes on to the next.
    using Step = bool (CVLRA_cg_transmittance::*)(AtstRun&);
    for (Step step : {&CVLRA_cg_transmittance::decodeAtst, &CVLRA_cg_transmittance::evaluateAtstPacket,
                      &CVLRA_cg_transmittance::storeAtstPacket, &CVLRA_cg_transmittance::clearThreePointLimits,
                      &CVLRA_cg_transmittance::writeAtstFigures, &CVLRA_cg_transmittance::keepWeightedCurve,
                      &CVLRA_cg_transmittance::writeAtstTables, &CVLRA_cg_transmittance::recordAtstSymbols,
                      &CVLRA_cg_transmittance::checkAtstLimits})
        if (!(this->*step)(run)) break;
    // Puts back the limits clearThreePointLimits took away; when fewer or more than three points
    // arrive the list is empty.
    for (const auto& [item, limits] : run.cleared) _testData->overrideSpec(_name, item, limits.first, limits.second);
    finishAtst(run);
    replyAtst(run);
}

// The session's curves and point count are emptied at the start, so a packet that fails leaves
// none from an earlier packet for the repository item.
CVLRA_cg_transmittance::AtstRun CVLRA_cg_transmittance::beginAtst(const tNTCP_header* header, const u8* payload) {
    CVLRA_cg_testSession* s = _testSession;
    setStatus(kNkTestStat_TESTING);
    logValid(_logManager, "*** Handle ATST *** ");
    AtstRun run;
    run.start = nkTest_now();
    s->_total_test_point = 0;
    s->_final_T.clear();
    s->_final_wl.clear();
    run.header = header;
    run.payload = payload;
    // Unit files go to the session's log folder, named by the item's serial number.
    run.folder = s->_logPath;
    run.sn = _serialNumber;
    return run;
}

bool CVLRA_cg_transmittance::decodeAtst(AtstRun& run) {
    CNK_logManager* lm = _logManager;
    // Without a header, a payload or any payload bytes, the packet gets no verdict, only the
    // packet error.
    if (!run.header || !run.payload || run.header->PLEN == 0) {
        logValid(lm, "[Err] ntcp_err=%d", kNKErr_invalidSpiResponse);
        run.packetErr = kNKErr_invalidSpiResponse;
        return false;
    }
    run.length = run.header->PLEN - 1;
    // The whole frame is checked before anything is kept, so a bad packet never
    // replaces the unit's stored one.
    if (nkVlra_parseAtst(run.payload, run.length, run.points) != 0) {
        run.code = kNKErr_invalidDataSize;
        NK_REPORT_IN("handle_ntcp_packet", run.code, "total_len==pHdr->PLEN-1");
        return false;
    }
    logValid(lm, " *** Total Test Points %d", run.count());
    for (const t_vlraAtstPoint& p : run.points) {
        logValid(lm, "* Test Points %d, %d Wavelength Samples", p.index, int(p.wl.size()));
        logValid(lm, "* X offset %5.3f, Y offset %5.3f, A offset %5.3f", double(p.x), double(p.y), double(p.a));
        // Positions are recorded under the packet's index byte, while every other symbol is named
        // by the point's order in the packet. Index bytes of 6 or more record no position.
        if (p.index < 6) {
            const std::string tp = "TP" + std::to_string(p.index);
            _testData->recordData(_name, tp + "_XPOS", double(p.x));
            _testData->recordData(_name, tp + "_YPOS", double(p.y));
            _testData->recordData(_name, tp + "_APOS", double(p.a));
        }
    }
    return true;
}

bool CVLRA_cg_transmittance::evaluateAtstPacket(AtstRun& run) {
    // The unit's CG type and colour come from the session and choose the final filter and whether
    // a weighted curve is made.
    run.code = nkVlra_evaluateAtst(_logManager, run.points, _testSession->_cgType, _testSession->_cgColor, run.ev);
    // Only a failed readings check is reported here; a size refusal returns its code without a
    // report.
    if (run.code == kNKErr_invalidTestCondition) NK_REPORT_IN("handle_ntcp_packet", run.code, "");
    return run.code == 0;
}

// Kept only once the packet is accepted: a refused packet must not replace the
// unit's stored one, which the tables were made from (station/RULES.md, S8).
bool CVLRA_cg_transmittance::storeAtstPacket(AtstRun& run) {
    // The saved file holds the payload without its checksum byte, so it parses again with the same
    // length.
    const u16 saved = nkUtil_saveBitStream(_logManager, run.unitFile("%s/%s_atst.bin").c_str(), run.payload,
                                           static_cast<int>(run.length), kVL1);
    // The debug CSVs are numbered from 0, unlike the charts, which are numbered from 1. They are
    // written before the save result is checked.
    if (_testSession->_isDevelopmentMode) {
        for (size_t k = 0; k < run.points.size(); ++k) {
            const std::string text = nkVlra_atstRawCsv(run.points[k]);
            // A debug file that cannot be written is not the unit's fault.
            (void)nkFile_writeReplacing(run.unitFile("%s/%s_atst_raw_tp%d.csv", int(k)), {{text.data(), text.size()}});
        }
    }
    if (saved != 0) {
        run.code = saved;
        NK_REPORT_IN("handle_ntcp_packet", run.code, "");
        return false;
    }
    return true;
}

// Three points: the limits of points 4 and 5 and of the spread do not apply, for
// this check only; the handler puts them back after it.
bool CVLRA_cg_transmittance::clearThreePointLimits(AtstRun& run) {
    // Applies only to exactly three points; any other count keeps every limit.
    if (run.count() != 3) return true;
    std::vector<std::string> names;
    for (int k = 4; k <= 5; ++k) {
        const std::string tp = "TP" + std::to_string(k);
        for (const char* f :
             {"_XPOS", "_YPOS", "_APOS", "_T_PCT_410", "_T_PCT_420", "_T_PCT_VAR_410", "_T_PCT_VAR_420"})
            names.push_back(tp + f);
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) {
            const std::string wl = std::to_string(nkVlra_atstSymbolWl(j));
            names.push_back(tp + "_T_PCT_" + wl);
            names.push_back(tp + "_TILT_" + wl);
            names.push_back(tp + "_T_PCT_VAR_" + wl);
        }
    }
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
        names.push_back("T_PCT_STDEV_" + std::to_string(nkVlra_atstSymbolWl(j)));
    for (const std::string& item : names) {
        // The current limits are stored before being set to NaN, so the handler can restore each
        // one exactly.
        run.cleared.push_back({item, {_testData->get_LSL(_name, item), _testData->get_USL(_name, item)}});
        _testData->overrideSpec(_name, item, kNaN, kNaN);
    }
    return true;
}

// A chart per test point, then the lamp's reference curve.
bool CVLRA_cg_transmittance::writeAtstFigures(AtstRun& run) {
    CNK_logManager* lm = _logManager;
    const t_vlraAtstEval& ev = run.ev;
    // Charts are numbered 1 to count, each drawing the resampled curve against the final one. The
    // first chart that fails stops the loop.
    for (int k = 1; k <= run.count(); ++k) {
        const std::string name = run.unitFile("%s/%s_T_tp%d.jpg", k);
        const u16 rc = nkFom_cg_saveTimage(lm, name.c_str(), ev.resampled[k - 1].data(), kVLRA_atstGridCount,
                                           ev.finalT[k - 1].data(), kVLRA_atstGridCount, ev.grid.data(),
                                           kVLRA_atstGridCount, "Wavelength", "Transmittance", "", 800, 600, kVL1);
        if (rc != 0) {
            run.code = rc;
            break;
        }
    }
    // The reference chart is drawn only when every point's chart succeeded.
    if (run.code == 0)
        run.code = nkFom_cg_saveTimage(lm, run.unitFile("%s/%s_Ref.jpg").c_str(), ev.referenceGrid.data(),
                                       kVLRA_atstGridCount, nullptr, 0, ev.grid.data(), kVLRA_atstGridCount,
                                       "Wavelength", "Normalized Photo Counts", "", 800, 600, kVL1);
    NK_GUARD(run.code == 0, NK_REPORT_IN("handle_ntcp_packet", run.code, ""), false);
    return true;
}

bool CVLRA_cg_transmittance::keepWeightedCurve(AtstRun& run) {
    // For other CG types the session's weighted curve is left as it was.
    if (_testSession->_cgType == 2) _testSession->_weighted_T = run.ev.weighted;
    return true;
}

bool CVLRA_cg_transmittance::writeAtstTables(AtstRun& run) {
    auto writeTable = [&](const std::string& name, const std::string& text) -> u16 {
        const u16 rc = nkFile_writeReplacing(name, {{text.data(), text.size()}});
        if (rc == 0) return 0;
        // Any failure other than a failed open is reported as a failed write.
        const u16 err = rc == kNKErr_fileOpenFailed ? kNKErr_fileOpenFailed : kNKErr_fileWriteFailed;
        // Reported from the lambda, as the station's logs have always named it.
        NK_REPORT(err, err == kNKErr_fileOpenFailed ? "fp!=NULL" : "fwrite==length");
        return err;
    };
    run.code = writeTable(run.unitFile("%s/%s_atst_trans.csv"), nkVlra_atstTransCsv(run.ev.finalT));
    // The weighted table is written only for CG type 2, and only when the transmittance table
    // succeeded.
    if (run.code == 0 && _testSession->_cgType == 2)
        run.code = writeTable(run.unitFile("%s/%s_atst_weightedT.csv"), nkVlra_atstWeightedCsv(run.ev.weighted));
    return run.code == 0;
}

// Data symbols; test points are named by their order in the packet.
bool CVLRA_cg_transmittance::recordAtstSymbols(AtstRun& run) {
    const t_vlraAtstEval& ev = run.ev;
    auto rec = [&](const std::string& item, float v) { _testData->recordData(_name, item, double(v)); };
    for (int k = 1; k <= run.count(); ++k) {
        const std::string tp = "TP" + std::to_string(k);
        const std::vector<float>& t = ev.finalT[k - 1];
        // Grid index 5 is 410 nm and index 10 is 420 nm: 400 + 2 * 5 = 410.
        rec(tp + "_T_PCT_410", t[5]);
        rec(tp + "_T_PCT_420", t[10]);
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) {
            const std::string wl = std::to_string(nkVlra_atstSymbolWl(j));
            // Index 25 * j is the symbol's wavelength: for j = 2, index 50 is 500 nm.
            rec(tp + "_T_PCT_" + wl, t[25 * j]);
            rec(tp + "_TILT_" + wl, ev.tilt[k - 1][25 * j]);
        }
    }
    rec("TP_PCT_AVG_410", ev.mean[5]);
    rec("TP_PCT_AVG_420", ev.mean[10]);
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j) {
        const std::string wl = std::to_string(nkVlra_atstSymbolWl(j));
        rec("T_PCT_STDEV_" + wl, ev.stdev[25 * j]);
        rec("TP_PCT_AVG_" + wl, ev.mean[25 * j]);
        rec("TP_TILT_AVG_" + wl, ev.tiltMean[25 * j]);
    }
    // Variations are recorded only after the averages, in their own pass over the points.
    for (int k = 1; k <= run.count(); ++k) {
        const std::string tp = "TP" + std::to_string(k);
        const std::vector<float>& v = ev.variation[k - 1];
        rec(tp + "_T_PCT_VAR_410", v[5]);
        rec(tp + "_T_PCT_VAR_420", v[10]);
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
            rec(tp + "_T_PCT_VAR_" + std::to_string(nkVlra_atstSymbolWl(j)), v[25 * j]);
    }
    return true;
}

// Limits, family by family; the first failing family names the result. The
// evaluated curves stay in the session for the repository item, pass or fail.
bool CVLRA_cg_transmittance::checkAtstLimits(AtstRun& run) {
    // run.code is still 0 on arrival, since every earlier step stops the packet on any code. Each
    // family checks all its items without stopping early, so every out-of-limit item gets logged;
    // the first failing family, in the order here, names the verdict.
    CNK_logManager* lm = _logManager;
    const int count = run.count();
    logValid(lm, "** Check Spec ***");
    auto family = [&](const std::vector<std::string>& items, u16 familyCode) {
        bool failed = false;
        for (const std::string& item : items)
            if (_testData->checkSpec(_name, item, "%7.7f") != 0) failed = true;
        if (failed && run.code == 0) run.code = familyCode;
        return failed;
    };
    std::vector<std::string> items;
    for (int k = 1; k <= count; ++k)
        for (const char* f : {"_XPOS", "_YPOS", "_APOS"}) items.push_back("TP" + std::to_string(k) + f);
    family(items, kNKErr_position_OOS);
    items.clear();
    for (int k = 1; k <= count; ++k) {
        const std::string tp = "TP" + std::to_string(k);
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
            items.push_back(tp + "_T_PCT_" + std::to_string(nkVlra_atstSymbolWl(j)));
        items.push_back(tp + "_T_PCT_410");
        items.push_back(tp + "_T_PCT_420");
    }
    family(items, kNKErr_t_pct_OOS);
    items.clear();
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
        items.push_back("T_PCT_STDEV_" + std::to_string(nkVlra_atstSymbolWl(j)));
    family(items, kNKErr_t_pct_stdev_OOS);
    items.clear();
    for (int k = 1; k <= count; ++k)
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
            items.push_back("TP" + std::to_string(k) + "_TILT_" + std::to_string(nkVlra_atstSymbolWl(j)));
    family(items, kNKErr_t_pct_tilt_OOS);
    items.clear();
    for (int k = 1; k <= count; ++k) {
        const std::string tp = "TP" + std::to_string(k);
        items.push_back(tp + "_T_PCT_VAR_410");
        items.push_back(tp + "_T_PCT_VAR_420");
        for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
            items.push_back(tp + "_T_PCT_VAR_" + std::to_string(nkVlra_atstSymbolWl(j)));
    }
    family(items, kNKErr_t_pct_var_OOS);
    items = {"TP_PCT_AVG_410", "TP_PCT_AVG_420"};
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
        items.push_back("TP_PCT_AVG_" + std::to_string(nkVlra_atstSymbolWl(j)));
    const bool avgFailed = family(items, kNKErr_t_pct_avg_OOS);
    // The mean curve is checked before avgFailed is read, so its out-of-limit samples are logged
    // even when the average symbols already failed.
    if (meanCurveOutOfLimits(run.ev.mean) || avgFailed) {
        if (run.code == 0) run.code = kNKErr_t_pct_avg_OOS;
    }
    items.clear();
    for (int j = 0; j < kVLRA_atstSymbolWlCount; ++j)
        items.push_back("TP_TILT_AVG_" + std::to_string(nkVlra_atstSymbolWl(j)));
    family(items, kNKErr_t_pct_tilt_avg_OOS);

    CVLRA_cg_testSession* s = _testSession;
    // The curves reach the session whenever this step runs, whether or not the limits passed; an
    // earlier failed step leaves them empty from beginAtst.
    s->_total_test_point = static_cast<u32>(count);
    s->_final_T = run.ev.finalT;
    s->_final_wl = run.ev.grid;
    if (run.code != 0) NK_REPORT_IN("handle_ntcp_packet", run.code, "");
    return true;
}

// The mean curve from 400 to 900 nm against [0, the upper limit of TP_PCT_AVG_900],
// every sample out of it logged.
bool CVLRA_cg_transmittance::meanCurveOutOfLimits(const std::vector<float>& mean) {
    CNK_logManager* lm = _logManager;
    bool failed = false;
    // Grid indices 0 to 250 cover 400 to 900 nm (400 + 2 * 250 = 900). When the upper limit is not
    // a valid number, no sample is checked and the curve passes.
    const double upper = _testData->get_USL(_name, "TP_PCT_AVG_900");
    logValid(lm, "* Check TP_PCT_AVG_[400,900] with spec [0, %5.2f]", upper);
    if (nkMath_isValid(upper)) {
        for (int i = 0; i <= 250; ++i) {
            if (mean[i] < 0.0f || double(mean[i]) > upper) {
                logValid(lm, ". [Err] T::TP_PCT_AVG_%d: %f OOS [0, %5.2f]", 400 + 2 * i, double(mean[i]), upper);
                failed = true;
            }
        }
    }
    return failed;
}

// The verdict into the unit's record and the logs, and the item's status.
void CVLRA_cg_transmittance::finishAtst(const AtstRun& run) {
    CVLRA_cg_testSession* s = _testSession;
    // Only a verdict code goes into the record; a packet error records nothing.
    if (run.code != 0) _testData->recordError(run.code, nkError_getErrorString(run.code));
    const double elapsed = nkTest_now() - run.start;
    // The status passes only when there is neither a verdict code nor a packet error.
    const bool passed = run.code == 0 && run.packetErr == 0;
    const char* verdict = run.code == 0 ? "PASSED" : "FAILED";
    if (nkObj_isValid(s->sessionLogManager()))
        s->sessionLogManager()->printText(kVL1, "[T%d] *** Transmittance Test (%d) %s  [in %.3f sec] ***",
                                          s->_testerCellId, int(s->_total_test_point), verdict, elapsed);
    logValid(_logManager, "*** Transmittance Test (%d) %s  [in %.3f sec] ***", int(s->_total_test_point), verdict,
             elapsed);
    // A packet without payload is a failure too, though it records no code.
    setStatus(passed ? kNkTestStat_PASS : kNkTestStat_FAIL);
}

// A packet error goes out as the reply's header code with no body. A verdict, even a failing one,
// goes in replyVerdict's 31-byte body with header code 0, so reply never closes the link for it.
void CVLRA_cg_transmittance::replyAtst(const AtstRun& run) {
    if (run.packetErr != 0)
        reply(run.header, run.packetErr, nullptr, 0);
    else
        replyVerdict(run.header, run.code);
}
