// Transmittance figures: calibration factor lookup, wavelength correlation,
// beam weighting, camera proportionality and the 2-D transmittance map.
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "CVLRA_error.h"
#include "nk_velora_log.h"
#include "nk_velora_utils.h"

using nk_velora::logLine;

namespace {

// The station's wavelength grid: 400 to 1100 nm in 2 nm steps.
constexpr size_t kGridCount = 351;

// A float that an int can hold, so the geometry casts stay defined.
bool fitsInt(double v) { return std::isfinite(v) && std::fabs(v) < 1e9; }

}  // namespace

// Looks up the calibration factor for a key of the form tester_bank. The tester part is everything
// before the first '_'. Its first run of digits picks the row of aFactors, and the bank's parity
// picks the column. For example, "T3_5" gives tester "T3", bank 5 and machine 3, so it reads
// aFactors[3][1]. A key with no '_', no digits after the '_', a negative bank, a machine out of
// range or a too-short row fails with kNKErr_A_Factor_NotAvailable.
u16 nkFom_cg_getAfactor(CNK_logManager* lm, const std::vector<std::vector<float>>& aFactors, const std::string& key,
                        float& aFactor) {
    // Default that every failure path leaves in place, except a zero table entry, which returns
    // with the output already set to 0.
    aFactor = 1.0f;
    const size_t us = key.find('_');
    // With no '_' the substring takes the whole key, and bank stays -1.
    const std::string tester = key.substr(0, us);
    long long bank = -1;
    if (us != std::string::npos) {
        const std::string bankText = key.substr(us + 1);
        char* end = nullptr;
        bank = std::strtoll(bankText.c_str(), &end, 10);
        // strtoll reports no digits by leaving end at the start; a leading '-' still parses, so
        // the bank >= 0 check below rejects it.
        if (end == bankText.c_str()) bank = -1;
    }
    NK_CHECK_OR_RETURN_TO(lm, bank >= 0, kNKErr_A_Factor_NotAvailable, "bank>=0");
    long long machineId = -1;
    const size_t digit = tester.find_first_of("0123456789");
    // Parsing starts at a digit, so the id is never negative; an overflowing run saturates and
    // then fails the size check.
    if (digit != std::string::npos) machineId = std::strtoll(tester.c_str() + digit, nullptr, 10);
    if (machineId != -1 && machineId < static_cast<long long>(aFactors.size())) {
        const std::vector<float>& row = aFactors[static_cast<size_t>(machineId)];
        // Even banks read column 0 and odd banks column 1, so each row needs at least two entries
        // for odd banks.
        const size_t column = static_cast<size_t>(bank % 2);
        NK_CHECK_OR_RETURN_TO(lm, row.size() > column, kNKErr_A_Factor_NotAvailable,
                              "a_factors[machineId].size()>bank%2");
        aFactor = row[column];
        logLine(lm, kVL1, "* TesterId %lld, BankId %lld, a_factor %f", machineId, bank, aFactor);
        // A zero entry in the table means no factor exists for that tester and bank.
        if (aFactor == 0.0f) {
            logLine(lm, kVL1, "[ERROR] a_factor is not available for %s", key.c_str());
            NK_VLRA_REPORT(lm, kNKErr_A_Factor_NotAvailable, "a_factor != 0.0f");
            return kNKErr_A_Factor_NotAvailable;
        }
        return kNKErr_OK;
    }
    NK_VLRA_REPORT(lm, kNKErr_A_Factor_NotAvailable, "machineId < a_factors.size() && machineId != -1");
    return kNKErr_A_Factor_NotAvailable;
}

// Fits each even-indexed row of T against the reference row T[wl - 400], which has wl truncated,
// so 401.7 selects row 1. Fits are cleared first, and an empty T returns OK with none. One fit is
// pushed per row 0, 2, 4, ..., so a T of 701 rows gives 351 fits, one per entry of the 2 nm grid
// that nkFom_cg_get2dMap indexes.
u16 nkFom_cg_getTWavelengthCorrelationx(CNK_logManager* lm, const std::vector<std::vector<float>>& T, float wl,
                                        std::vector<t_nkMathLineFit>& fits) {
    fits.clear();
    if (T.empty()) return kNKErr_OK;
    const double offset = static_cast<double>(wl) - 400.0;
    NK_CHECK_OR_RETURN_TO(lm,
                          fitsInt(offset) && static_cast<long long>(offset) >= 0 &&
                          static_cast<size_t>(static_cast<long long>(offset)) < T.size(),
                          kNKErr_invalidParam, "refRow<T.size()");
    const std::vector<float>& ref = T[static_cast<size_t>(static_cast<long long>(offset))];
    // Ten points are trimmed: a line needs two more.
    for (size_t i = 0; i < T.size(); i += 2) {
        // Equal sizes let each removal index found in y also be erased from x, which keeps the
        // pairs aligned.
        NK_CHECK_OR_RETURN_TO(lm, T[i].size() >= 12 && T[i].size() == ref.size(), kNKErr_invalidParam,
                              "T[i].size()>=12 && T[i].size()==T[refRow].size()");
    }
    for (size_t i = 0; i < T.size(); i += 2) {
        std::vector<float> y = T[i], x = ref;
        // Five passes each drop the current largest and then the current smallest y, together with
        // the matching x, leaving size - 10 points.
        for (int t = 0; t < 5; ++t) {
            u64 at = 0;
            nkMath_max<float>(y.data(), y.size(), &at);
            y.erase(y.begin() + static_cast<long>(at));
            x.erase(x.begin() + static_cast<long>(at));
            nkMath_min<float>(y.data(), y.size(), &at);
            y.erase(y.begin() + static_cast<long>(at));
            x.erase(x.begin() + static_cast<long>(at));
        }
        // The line is fitted with the reference row's values as x and the row's own values as y.
        fits.push_back(nkMath_lineFit<float, float>(x.data(), y.data(), x.size()));
    }
    return kNKErr_OK;
}

// Gaussian density at distance d, with sigma equal to half the beam divided by 2.33 and rounded
// through float. The same formula is used inline for the camera weights below. For beam 10, sigma
// ≈ 2.146, and the peak value at d = 0 is about 0.186.
float nkFom_cg_beamWeighting(double d, int beam) {
    const double sigma = static_cast<float>(beam * 0.5 / 2.33);
    const double a = 1.0 / std::sqrt(2.0 * M_PI * sigma * sigma);
    return static_cast<float>(std::exp(-0.5 * d * d / sigma / sigma) * a);
}

// Measures five beam spots on one image row and pairs each Gaussian-weighted camera mean with the
// matching T row interpolated at wl. It fits this call's pairs into slopeUnit, then appends them
// to camAll and tAll and fits everything gathered so far into slopeAll. The caller keeps camAll
// and tAll between calls and must pass them with equal sizes.
u16 nkFom_cg_getTCameraProportionality(CNK_logManager* lm, const float* image, u16 width, u16 height, float beamUm,
                                       float pixUm, float wl, const std::vector<std::vector<float>>& T,
                                       std::vector<double>& camAll, std::vector<double>& tAll, float* slopeUnit,
                                       float* slopeAll) {
    NK_CHECK_OR_RETURN_TO(lm, image && slopeUnit && slopeAll, kNKErr_invalidParam,
                          "image!=NULL && slopeUnit!=NULL && slopeAll!=NULL");
    NK_CHECK_OR_RETURN_TO(lm, T.size() <= 5 && camAll.size() == tAll.size(), kNKErr_invalidParam,
                          "T.size()<=5 && camAll.size()==tAll.size()");
    // Beam diameter in pixels. r is its integer half for the scan square, and R is the exact half
    // used for the disk test.
    const float beamPix = std::round(beamUm / pixUm);
    NK_CHECK_OR_RETURN_TO(lm, pixUm > 0 && fitsInt(beamPix) && beamPix >= 0, kNKErr_invalidParam,
                          "pixUm>0 && beamPix>=0");
    const int b = static_cast<int>(beamPix);
    const int r = b / 2;
    const double R = b * 0.5;
    const double sigma = static_cast<float>(R / 2.33);
    const double A = 1.0 / std::sqrt(2.0 * M_PI * sigma * sigma);
    // The image centre uses the width rounded down to even, so widths 1000 and 1001 both give 500.
    const float cx = static_cast<float>((width & ~1) / 2);
    const int cy = (height & ~1) / 2;

    int xc[5];
    for (int p = 0; p < 5; ++p) {
        // Spot centres sit at -3000, -1500, 0, 1500 and 3000 µm from the image centre, converted
        // to pixels and rounded.
        const float centre = std::round(static_cast<float>(p * 1500 - 3000) / pixUm + cx);
        // Every beam disk lies inside the image.
        NK_CHECK_OR_RETURN_TO(lm,
                              fitsInt(centre) && centre - r >= 0 && centre + r <= width && cy - r >= 0 &&
                              cy + r <= height,
                              kNKErr_invalidParam, "beam disk inside the image");
        xc[p] = static_cast<int>(centre);
    }
    const double wlOffset = static_cast<double>(wl) - 400.0;
    NK_CHECK_OR_RETURN_TO(lm, fitsInt(wlOffset) && wlOffset >= 0, kNKErr_invalidParam, "wl>=400");
    // Linear interpolation on a 2 nm grid. For wl 505 the offset is 105, so k = 52 and f = 1, and
    // t falls midway between row[52] and row[53].
    const int k = static_cast<int>(wlOffset * 0.5);
    const float f = static_cast<float>(wlOffset - 2 * k);
    for (const auto& row : T)
        NK_CHECK_OR_RETURN_TO(lm, row.size() > static_cast<size_t>(k) + 1, kNKErr_invalidParam, "T[j].size()>k+1");

    double cam[5];
    for (int p = 0; p < 5; ++p) {
        double num = 0, den = 0;
        // Scans the square [c - r, c + r) and keeps only pixels within R of the centre, each
        // weighted by the Gaussian, so cam is a weighted mean.
        for (int y = cy - r; y < cy + r; ++y)
            for (int x = xc[p] - r; x < xc[p] + r; ++x) {
                const double d = std::sqrt(static_cast<double>(x - xc[p]) * (x - xc[p]) +
                                           static_cast<double>(y - cy) * (y - cy));
                if (d > R) continue;
                const float w = static_cast<float>(std::exp(-0.5 * d * d / (sigma * sigma)) * A);
                num += static_cast<double>(w * image[static_cast<size_t>(y) * width + static_cast<size_t>(x)]);
                den += w;
            }
        cam[p] = num / den;
    }
    const int n = static_cast<int>(T.size());
    double t[5] = {};
    // T holds at most five rows, so t[j] stays in bounds; entries past n stay 0 and are never
    // passed on.
    for (int j = 0; j < n; ++j) {
        const auto& row = T[static_cast<size_t>(j)];
        t[j] = (row[static_cast<size_t>(k) + 1] - row[static_cast<size_t>(k)]) * 0.5f * f + row[static_cast<size_t>(k)];
    }

    double slope = 0.0;
    // slopeUnit is written before the result is checked, so it holds the slope even when the fit
    // fails.
    u16 rc = nkMath_lineRtoFitDouble(cam, t, n, &slope);
    *slopeUnit = static_cast<float>(slope);
    NK_CHECK_OR_RETURN_TO(lm, rc == kNKErr_OK, rc, "");
    logLine(lm, kVL1, ". proportionality is %f: %s", slope, "PASSD");

    // The first call seeds both vectors with a leading 0 that the overall fit skips by starting at
    // index 1.
    if (camAll.empty()) {
        camAll.push_back(0.0);
        tAll.push_back(0.0);
    }
    camAll.insert(camAll.end(), cam, cam + n);
    tAll.insert(tAll.end(), t, t + n);
    double overall = 0.0;
    rc = nkMath_lineRtoFitDouble(camAll.data() + 1, tAll.data() + 1, static_cast<int>(camAll.size() - 1), &overall);
    *slopeAll = static_cast<float>(overall);
    // With the seed and five beams per call, the size is 1 + 5m, so dividing by 5 logs m. After
    // three calls the size is 16, and it logs 3.
    logLine(lm, kVL1, ". overall proportionality (%d) is %f: %s", static_cast<int>(camAll.size()) / 5, overall,
            rc == kNKErr_OK ? "PASSD" : "FAIL");
    // The overall fit's code is returned, and slopeAll is written whatever that code is.
    return rc;
}

// Averages the image over a grid of boxes the shape of weight. Each box mean goes through all 351
// per-wavelength fits in kb, scaled by aFactor, and the results are combined as a weighted average
// using weight. The box means are appended to map2d row by row, and the 351 averaged values are
// appended to finalT. Both outputs grow, so earlier contents stay in front.
u16 nkFom_cg_get2dMap(CNK_logManager* lm, const float* image, u16 width, u16 height, float /*beamUm*/, float pixUm,
                      float /*wl*/, const std::vector<std::vector<float>>& weight,
                      const std::vector<t_nkMathLineFit>& kb, float aFactor, std::vector<float>& map2d,
                      std::vector<float>& finalT) {
    NK_CHECK_OR_RETURN_TO(lm, image && !weight.empty() && !weight[0].empty() && kb.size() >= kGridCount,
                          kNKErr_invalidParam, "image!=NULL && weight.size()>0 && kb.size()>=351");
    for (const auto& row : weight)
        NK_CHECK_OR_RETURN_TO(lm, row.size() == weight[0].size(), kNKErr_invalidParam, "weight rows of equal length");
    NK_CHECK_OR_RETURN_TO(lm, weight.size() <= INT_MAX && weight[0].size() <= INT_MAX, kNKErr_invalidParam,
                          "weight.size()<=INT_MAX");
    const int noPixX = static_cast<int>(weight[0].size()), noPixY = static_cast<int>(weight.size());
    logLine(lm, kVL1, "* NoPix_x %d, NoPix_y %d", noPixX, noPixY);
    // Box size in pixels. With noPixX 10 and pixUm 5, stepX is 744 and bxF = (7440 - 1488) / 10 /
    // 5 = 119.04, giving bx 119 and hx 59.
    const int stepX = 7440 / noPixX, stepY = 985 / noPixY;
    const float bxF = static_cast<float>(7440 - 2 * stepX) / static_cast<float>(noPixX) / pixUm;
    const float byF = static_cast<float>(985 - 2 * stepY) / static_cast<float>(noPixY) / pixUm;
    NK_CHECK_OR_RETURN_TO(lm, pixUm > 0 && fitsInt(bxF) && fitsInt(byF), kNKErr_invalidParam, "pixUm>0");
    const int bx = static_cast<int>(bxF), by = static_cast<int>(byF);
    const int hx = bx / 2, hy = by / 2;
    // Box centres step by the box size around the even-rounded image centre, shifted half a box
    // down, and the cast truncates toward zero. With 10 columns, column 0 sits at -5.5 × bx from
    // the centre.
    auto centreY = [&](int i) { return static_cast<long long>(((i - noPixY / 2) - 0.5) * by + (height & ~1) / 2); };
    auto centreX = [&](int j) { return static_cast<long long>(((j - noPixX / 2) - 0.5) * bx + (width & ~1) / 2); };
    // Every box ends inside the image; the last row and column end furthest.
    NK_CHECK_OR_RETURN_TO(lm, centreY(noPixY - 1) + hy <= height && centreX(noPixX - 1) + hx <= width,
                          kNKErr_invalidParam, "boxes end inside the image");

    std::vector<float> image2(static_cast<size_t>(noPixX) * static_cast<size_t>(noPixY));
    std::vector<double> sumTW(kGridCount, 0.0);
    double sumW = 0.0;
    for (int i = 0; i < noPixY; ++i) {
        const long long cyI = centreY(i);
        for (int j = 0; j < noPixX; ++j) {
            const long long cxJ = centreX(j);
            double sum = 0.0;
            long long count = 0;
            // Boxes are clipped at 0 on the low side only; the high side relies on the end check
            // above.
            for (long long y = std::max(0LL, cyI - hy); y < cyI + hy; ++y)
                for (long long x = std::max(0LL, cxJ - hx); x < cxJ + hx; ++x) {
                    sum += image[static_cast<size_t>(y) * width + static_cast<size_t>(x)];
                    ++count;
                }
            const float mean = static_cast<float>(sum / static_cast<double>(count));
            const float w = weight[static_cast<size_t>(i)][static_cast<size_t>(j)];
            image2[static_cast<size_t>(i) * static_cast<size_t>(noPixX) + static_cast<size_t>(j)] = mean;
            for (size_t m = 0; m < kGridCount; ++m) {
                // kb entry m maps a box mean to a value at grid wavelength m. Only the first 351
                // entries are read, even if kb is longer.
                const float t = static_cast<float>(mean * kb[m].slope * aFactor + kb[m].intercept);
                sumTW[m] += t * w;
            }
            sumW += w;
        }
    }
    logLine(lm, kVL1, "* image2: (first & last rows)");
    if (lm) {
        lm->print_1d(kVL1, image2.data(), noPixX, false, "%f ");
        lm->print_1d(kVL1, image2.data() + image2.size() - static_cast<size_t>(noPixX), noPixX, false, "%f ");
    }
    map2d.insert(map2d.end(), image2.begin(), image2.end());
    // Records where this call's values start, so the log shows only the newly appended 351 values.
    const size_t first = finalT.size();
    for (size_t m = 0; m < kGridCount; ++m) finalT.push_back(static_cast<float>(sumTW[m] / sumW));
    logLine(lm, kVL1, "* final2T: (first & last 10 samples)");
    if (lm) {
        lm->print_1d(kVL1, finalT.data() + first, 10, false, "%f ");
        lm->print_1d(kVL1, finalT.data() + first + kGridCount - 10, 10, false, "%f ");
    }
    return kNKErr_OK;
}
