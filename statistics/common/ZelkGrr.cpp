// The GR&R model: testers and their samples from the measurement table, every
// sample judged against the golden sample of its serial number. Criteria and
// golden samples are found through maps built once per load, so a log of a
// million values is analysed in a fraction of a second.
#include "ZelkGrr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "ZelkAlert.h"
#include "ZelkClock.h"
#include "ZelkMath.h"
#include "nk_error.h"
#include "number/pf_number.h"

// Indexed by the tester type values: golden and psuedo_golden follow target, and "unknown" is
// last.
const char* const kTesterTypeStr[4] = {"target", "golden", "psuedo_golden", "unknown"};
// Indexed by the GR&R result values: unknown, then fail, then pass.
const char* const kGrrResultStr[3] = {"unknown", "fail", "pass"};

namespace {

const char kEmpty[] = "";
const char kAllSerial[] = "ALL";
// The single-precision 0.2 widened: the share of the test window a tester may deviate by default.
constexpr double kDefaultLimitShare = static_cast<double>(0.2f);
// The spread factor a column gets when its criteria give none, or when it has no criteria and is
// judged on its test window: a sample's bounds are its mean ± 3 standard deviations.
constexpr double kDefaultGrrStdev = 3.0;

inline bool present(double v) { return v != kZelk_noValue; }
// A mean that can be compared: present and a number.
inline bool measured(double v) { return present(v) && !std::isnan(v); }

// Lowers ASCII letters only, so that serials and titles match in any letter case. A null text
// gives an empty string.
std::string lowered(const char* s) {
    std::string out(s ? s : "");
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// A null text never matches. The match is a substring test, so "ALL" is found inside any longer
// name that holds those letters.
bool containsNoCase(const char* text, const char* word) {
    return text && lowered(text).find(lowered(word)) != std::string::npos;
}

// Prints a clock stamp, the file, the method and the line to standard output, for the constructor
// and destructor.
void trace(const char* method, int line) {
    std::printf("[%s %s:[ZelkGrr %s]:%d]\n", zelk_clockStamp().c_str(), "ZelkGrr.cpp", method, line);
}

// (bound − reference) × 100 over the limit; a limit of exactly 0 makes any
// deviation infinite, whatever its sign.
double pctErr(double bound, double reference, double limit) {
    // Example: bound 5.3, reference 5.1 and limit 0.5 give (0.2 × 100) / 0.5 = 40, meaning the
    // bound uses 40% of the allowed distance. A zero or NaN difference is returned unchanged, so
    // it stays 0 or NaN.
    double e = (bound - reference) * 100.0;
    if (e != 0.0 && !std::isnan(e)) e = limit == 0.0 ? std::numeric_limits<double>::infinity() : e / limit;
    return e;
}

// "No value" gives way to the first value; afterwards the larger / smaller wins.
inline void raise(double& extreme, double v) { extreme = !present(extreme) || v > extreme ? v : extreme; }
inline void lower(double& extreme, double v) { extreme = !present(extreme) || v < extreme ? v : extreme; }

}  // namespace

// ---------------------------------------------------------------- grr_sample

void grr_sample::setSample(const char* serialNumber, unsigned colCount, const tCsv_columnItemInfo* colInfo,
                           tCsv_strRow strRow, tCsv_datRow datRow) {
    // Every row must come with its serial, column info and both row arrays.
    NK_ASSERT_FN(serialNumber != nullptr && colInfo != nullptr && strRow != nullptr && datRow != nullptr);
    // The first row fixes the serial, the column count and the column info. Every later row must
    // repeat the same values, though the serial may be another pointer to equal text.
    if (_strRows.empty()) {
        _serial_number = serialNumber;
        _col_count = colCount;
        _col_info = colInfo;
    }
    NK_ASSERT_FN(_serial_number == serialNumber || std::strcmp(_serial_number, serialNumber) == 0);
    NK_ASSERT_FN(_col_count == colCount && _col_info == colInfo);
    NK_ASSERT_FN(_pData.empty());  // rows come before the statistics
    _strRows.push_back(strRow);
    _datRows.push_back(datRow);
    _isValid = true;
}

void grr_sample::computeStatistics() {
    // The statistics are computed once, on first use. After that setSample refuses rows, so rows
    // added later would never be counted.
    if (!_pData.empty() || _strRows.empty() || _col_count == 0) return;
    // Every column starts from a default grr_data. Non-parametric columns get only their title and
    // limits, and no statistics.
    _pData.assign(_col_count, grr_data());
    std::vector<double> values(_datRows.size());
    for (unsigned c = 0; c < _col_count; ++c) {
        const tCsv_columnItemInfo& ci = _col_info[c];
        grr_data& d = _pData[c];
        d.title = ci.title;
        d.isParametric = ci.isParametric;
        d.limit_upper = ci.limit_upper;
        d.limit_lower = ci.limit_lower;
        d.ers_limit_upper = ci.ers_upper;
        d.ers_limit_lower = ci.ers_lower;
        if (!ci.isParametric) continue;
        // Gathers column c of every row into one contiguous array. ZMATH then reads indices 0 to
        // size and fills max, min, avg and std.
        for (size_t r = 0; r < _datRows.size(); ++r) values[r] = _datRows[r][c];
        ZMATH_FindMaxMinSpanAvgStdevRmsMedDouble_1D(values.data(), static_cast<SInt32>(values.size()), 0,
                                                    static_cast<SInt32>(values.size()), &d.max, &d.min, nullptr,
                                                    &d.avg, &d.std, nullptr, nullptr);
    }
}

// Computes the statistics lazily. It returns null for a sample with no rows or no columns.
grr_data* grr_sample::getData() {
    computeStatistics();
    return _pData.empty() ? nullptr : _pData.data();
}

// Returns null for a column past the statistics, including when none could be computed.
grr_data* grr_sample::dataAt(unsigned column) {
    computeStatistics();
    return column < _pData.size() ? &_pData[column] : nullptr;
}

// ---------------------------------------------------------------- grr_tester

grr_tester::grr_tester(const tCsv_categoryDataInfo* testerInfo, unsigned colCount, const tCsv_columnItemInfo* colInfo) {
    setTesterInfo(testerInfo, colCount, colInfo);
}

void grr_tester::setTesterInfo(const tCsv_categoryDataInfo* testerInfo, unsigned colCount,
                               const tCsv_columnItemInfo* colInfo) {
    NK_ASSERT_FN(testerInfo != nullptr && colInfo != nullptr && testerInfo->name != nullptr);
    NK_ASSERT_FN(_tester_name == nullptr || std::string_view(_tester_name) == testerInfo->name);
    _pTesterInfo = testerInfo;
    _col_count = colCount;
    _col_info = colInfo;
    _tester_name = testerInfo->name;
    // "GOLD" is tested first, so a name holding both words is golden. Both tests ignore letter
    // case.
    _tester_type = containsNoCase(_tester_name, "GOLD")  ? kTesterType_golden
                   : containsNoCase(_tester_name, "ALL") ? kTesterType_psuedo_golden
                                                         : kTesterType_target;

    // Four blocks of colCount values each. evaluateTester uses them through column(0) to column(3)
    // as the per-column maximum % error, minimum % error, group average and golden group average.
    // All start as "no value".
    _pColumnBlock.assign(4 * size_t(colCount), kZelk_noValue);
    _pGrrResult.assign(colCount, kGrrResult_unknown);
    _grr_pct_err_max = _grr_pct_err_min = kZelk_noValue;
    _grr_result = kGrrResult_unknown;
    _golden_sample_count = 0;
    // Clears any earlier load, so setTesterInfo can be called again for the same tester name.
    _allSample = grr_sample();
    _allSample._strRows.reserve(testerInfo->data_count);
    _allSample._datRows.reserve(testerInfo->data_count);
    _samples.clear();

    std::unordered_map<std::string_view, size_t> bySerial;
    // Each row goes into the tester-wide "ALL" sample and also into the sample of its serial.
    for (size_t r = 0; r < testerInfo->data_count; ++r) {
        tCsv_strRow s = testerInfo->strArr[r];
        tCsv_datRow d = testerInfo->datArr[r];
        _allSample.setSample(kAllSerial, colCount, colInfo, s, d);
        // A null first cell (a short line in a wider file) is read as the empty serial.
        const char* serial = s[0] ? s[0] : kEmpty;
        // emplace keeps the first index, so the repeated rows of one serial all land in one
        // sample. Samples keep the order in which their serial first appears. The map's keys point
        // into the table's cell texts.
        const auto it = bySerial.emplace(serial, _samples.size());
        if (it.second) _samples.emplace_back();
        _samples[it.first->second].setSample(serial, colCount, colInfo, s, d);
    }
    _allSample.computeStatistics();
    for (grr_sample& sample : _samples) sample.computeStatistics();
    _isValid = true;
}

// ---------------------------------------------------------------- ZelkGrr

ZelkGrr::ZelkGrr() { trace("init", __LINE__); }

ZelkGrr::~ZelkGrr() { trace("dealloc", __LINE__); }

// A table that leaves the model invalid yields a null pointer instead of a half-built model.
std::unique_ptr<ZelkGrr> ZelkGrr::initWithCsv(const std::shared_ptr<ZelkCsv>& csv) {
    std::unique_ptr<ZelkGrr> grr(new ZelkGrr());
    grr->setCsv(csv);
    if (!grr->isValid()) grr.reset();
    return grr;
}

void ZelkGrr::fail(const char* message) { ZelkAlert_show("GRR CSV INPUT ERROR", message); }

void ZelkGrr::setCsv(const std::shared_ptr<ZelkCsv>& csv) {
    // A type 1 table is GR&R criteria. It is only remembered, and it must be given before the
    // measurement table, because criteria lookups are built from it during that later call.
    if (csv && csv->csvType() == 1) {
        _csvGrrConfig = csv.get();
        return;
    }
    _isValid = false;
    if (!csv) return fail("NULL CSV");
    // At least two testers and two columns are needed to compare anything.
    if (csv->tester_count() <= 1 || !csv->getTesterInfo()) return fail("No Tester Info Available");
    if (csv->columnItem_count() <= 1 || !csv->getColumnItem()) return fail("Column Count < 2");

    _golden = nullptr;
    _testers.clear();
    _columns.clear();
    // Held from here on: the testers built below borrow its rows, and they stay
    // readable after an input error.
    _csv = csv;
    _isGrrEnabled = false;
    const unsigned cols = static_cast<unsigned>(csv->columnItem_count());
    const tCsv_columnItemInfo* items = csv->getColumnItem();
    try {
        _columns.resize(cols);
    } catch (const std::bad_alloc&) {
        // On any failure below, _isValid stays false and one alert is raised.
        return fail("Memory Allocation Error: _pColumn");
    }
    for (unsigned c = 0; c < cols; ++c)
        _columns[c] = grr_column{items[c].title, items[c].isParametric, items[c].limit_upper, items[c].limit_lower};
    try {
        _testers.resize(static_cast<size_t>(csv->tester_count()));
    } catch (const std::bad_alloc&) {
        _columns.clear();
        return fail("Memory Allocation Error: _pTester");
    }
    // Each tester keeps pointers into csv's tester info and column items. The _csv reference keeps
    // these alive.
    for (size_t k = 0; k < _testers.size(); ++k) _testers[k].setTesterInfo(&csv->getTesterInfo()[k], cols, items);

    for (grr_tester& t : _testers) {
        if (t.tester_type() != kTesterType_golden) continue;
        // A second golden tester ends the setup. The model stays invalid, but the testers already
        // built remain.
        if (_golden) return fail("Multiple Golden Tester\nPlease correct the input csv files and try again\n");
        _golden = &t;
    }
    // With no tester named golden, the first tester is the reference.
    if (!_golden) _golden = &_testers[0];  // pseudo-golden: every tester's rows together

    // Built once: the first golden sample of each serial number in any letter case,
    // and the first criteria column of each title in any letter case.
    std::unordered_map<std::string, size_t> goldenBySerial;
    // emplace keeps the first sample of a serial that differs from another only in letter case.
    for (size_t i = 0; i < _golden->_samples.size(); ++i)
        goldenBySerial.emplace(lowered(_golden->_samples[i].serial_number()), i);
    std::unordered_map<std::string, int> criteriaByTitle;
    if (_csvGrrConfig && _csvGrrConfig->getColumnItem()) {
        const tCsv_columnItemInfo* crit = _csvGrrConfig->getColumnItem();
        for (int c = 0; c < _csvGrrConfig->columnItem_count(); ++c)
            if (crit[c].title) criteriaByTitle.emplace(lowered(crit[c].title), c);
    }

    // A spread factor, tolerance or test window below zero or not finite would turn
    // pass into fail and back: such an item is left unjudged, and said so once.
    std::vector<char> refused(cols, 0);
    std::string why;
    auto refuse = [&](unsigned c, const char* what, double v) {
        refused[c] = 1;
        why += pf::number::text("%s: %s %g\n", items[c].title ? items[c].title : "", what, v);
    };
    // "No value" is acceptable here. A missing spread later falls back to 3, and a missing limit
    // leaves the column without a pass.
    auto usable = [](double v) { return !present(v) || (std::isfinite(v) && v >= 0.0); };
    for (unsigned c = 0; c < cols; ++c) {
        const tCsv_columnItemInfo& it = items[c];
        if (!it.isParametric) continue;
        const auto found = it.title ? criteriaByTitle.find(lowered(it.title)) : criteriaByTitle.end();
        if (found != criteriaByTitle.end()) {
            const tCsv_columnItemInfo& ci = _csvGrrConfig->getColumnItem()[found->second];
            if (!usable(ci.grr_stdev))
                refuse(c, "GRR Stdev", ci.grr_stdev);
            else if (!usable(ci.grr_limit))
                refuse(c, "GRR Limit", ci.grr_limit);
        } else if (present(it.limit_upper) && present(it.limit_lower) && it.limit_upper != it.limit_lower) {
            // Example: upper 1 and lower 3 give a width of −2, which is refused. An infinite width
            // is refused too.
            const double width = it.limit_upper - it.limit_lower;
            if (!(std::isfinite(width) && width > 0.0)) refuse(c, "Upper Limit - Lower Limit", width);
        }
    }

    // Every tester is judged against the golden tester's samples, including the golden tester
    // itself.
    for (grr_tester& t : _testers) evaluateTester(t, goldenBySerial, criteriaByTitle, refused);
    // The model is valid even when some items were refused. The refused items simply stay
    // unjudged, and the alert below lists them.
    _isValid = true;
    if (!why.empty()) fail(("GRR criteria refused, these items are not judged:\n" + why).c_str());
}

void ZelkGrr::evaluateTester(grr_tester& t, const std::unordered_map<std::string, size_t>& goldenBySerial,
                             const std::unordered_map<std::string, int>& criteriaByTitle,
                             const std::vector<char>& refused) {
    const unsigned cols = t._col_count;
    double* pctMax = t.column(0);
    double* pctMin = t.column(1);
    double* groupAvg = t.column(2);
    double* groupAvgGolden = t.column(3);
    // Samples that entered each column's group averages.
    std::vector<unsigned> averaged(cols, 0);
    const tCsv_columnItemInfo* crit = _csvGrrConfig ? _csvGrrConfig->getColumnItem() : nullptr;

    // Only samples whose serial also has a golden sample, in any letter case, are judged. The
    // others keep their unknown result.
    t._golden_sample_count = 0;
    for (grr_sample& s : t._samples) {
        const auto match = goldenBySerial.find(lowered(s.serial_number()));
        if (match == goldenBySerial.end()) continue;
        grr_sample& g = _golden->_samples[match->second];
        s._isGoldenSample = true;
        ++t._golden_sample_count;
        grr_data* data = s.getData();
        const grr_data* goldenData = g.getData();
        if (!data || !goldenData) continue;
        // Stops at the golden sample's column count when that is smaller.
        for (unsigned c = 0; c < cols && c < g.data_count(); ++c) {
            if (c < refused.size() && refused[c]) continue;
            grr_data& d = data[c];
            const grr_data& gd = goldenData[c];
            // A column without a mean here or at the golden sample (all "NA") is judged on nothing.
            const bool hasStats = measured(d.avg) && measured(gd.avg);

            // Prints each compared column's title to standard output.
            std::printf("%s\n", d.title ? d.title : "");
            const auto found = d.title ? criteriaByTitle.find(lowered(d.title)) : criteriaByTitle.end();
            const bool isCriteria = found != criteriaByTitle.end();
            // A criteria item without a GR&R limit is still averaged, but it is never passed,
            // failed or counted in the % errors.
            const bool limitMissing = isCriteria && !present(crit[found->second].grr_limit);
            // The column's pass mark is set before any bound is checked. Only the % error test
            // further down turns it to fail.
            if (hasStats && !limitMissing) t._pGrrResult[c] = kGrrResult_pass;
            if (isCriteria) {
                const tCsv_columnItemInfo& ci = crit[found->second];
                d.isGrrParam = true;
                d.grr_stdev = present(ci.grr_stdev) ? ci.grr_stdev : kDefaultGrrStdev;
                d.grr_limit = ci.grr_limit;
                d.unit = ci.unit_text;
                _isGrrEnabled = true;
            } else if (present(d.limit_upper) && present(d.limit_lower) && d.limit_upper != d.limit_lower) {
                d.grr_stdev = kDefaultGrrStdev;
                // Example: limits 12 and 2 give a window of 10. The allowed deviation is 10 ×
                // 0.2f, a little over 2.0.
                d.grr_limit = (d.limit_upper - d.limit_lower) * kDefaultLimitShare;
                d.unit = kEmpty;
            } else {
                continue;
            }

            d.avg_golden = gd.avg;
            const bool reference = present(d.avg_golden);
            // The allowed band is centred on the golden sample's mean: golden mean 5.1 with limit
            // 0.5 gives 4.6 to 5.6.
            if (present(d.grr_limit) && reference) {
                d.grr_limit_upper = d.avg_golden + d.grr_limit;
                d.grr_limit_lower = d.avg_golden - d.grr_limit;
            }
            if (present(d.avg)) {
                // Example: mean 5, std 0.1 and spread 3 give bounds 5.3 and 4.7. These stay inside
                // 4.6 to 5.6, so the column does not fail here.
                d.bound_upper = d.avg + d.std * d.grr_stdev;
                d.bound_lower = d.avg - d.std * d.grr_stdev;
            }
            if (present(d.bound_upper) && (present(d.grr_limit_upper) || present(d.grr_limit_lower)) &&
                (d.bound_upper > d.grr_limit_upper || d.bound_lower < d.grr_limit_lower)) {
                // This failure marks only the column data and the sample. The tester's own results
                // change only through the % errors below.
                d.grr_result = kGrrResult_fail;
                s._grr_result = kGrrResult_fail;
            }
            // Without a limit there is nothing to divide by: the errors stay "no value".
            if (present(d.grr_limit) && present(d.bound_upper) && reference) {
                // With the example above, the upper error is 40 and the lower error is (4.7 − 5.1)
                // × 100 / 0.5 = −80.
                d.grr_pct_err_upper = pctErr(d.bound_upper, gd.avg, d.grr_limit);
                d.grr_pct_err_lower = pctErr(d.bound_lower, gd.avg, d.grr_limit);
            }

            // Only criteria items with means on both sides reach the group averages and the
            // tester's result. Test-window columns are judged per sample only.
            if (!d.isGrrParam || !hasStats) continue;
            groupAvg[c] = present(groupAvg[c]) ? groupAvg[c] + d.avg : d.avg;
            groupAvgGolden[c] = present(groupAvgGolden[c]) ? groupAvgGolden[c] + gd.avg : gd.avg;
            ++averaged[c];
            if (limitMissing) continue;
            // The first judged column makes the tester and the sample pass. A fail set earlier or
            // later is never undone here.
            if (t._grr_result == kGrrResult_unknown) t._grr_result = kGrrResult_pass;
            if (s._grr_result == kGrrResult_unknown) s._grr_result = kGrrResult_pass;
            // The extremes run over all of this tester's golden-matched samples. Once one sample
            // goes beyond ±100%, the column stays failed.
            raise(pctMax[c], d.grr_pct_err_upper);
            raise(t._grr_pct_err_max, d.grr_pct_err_upper);
            lower(pctMin[c], d.grr_pct_err_lower);
            lower(t._grr_pct_err_min, d.grr_pct_err_lower);
            // An error beyond ±100% means the bound lies outside the band around the golden mean.
            // In the example, 40 and −80 pass.
            if (pctMax[c] > 100.0 || pctMin[c] < -100.0) {
                t._pGrrResult[c] = kGrrResult_fail;
                t._grr_result = kGrrResult_fail;
            }
        }
    }
    // Only what was summed is averaged: a column no golden sample measured keeps "no value".
    for (unsigned c = 0; c < cols; ++c) {
        if (averaged[c] == 0) continue;
        // Example: sample means 5 and 7 summed to 12 over 2 samples give a group average of 6.
        groupAvg[c] /= averaged[c];
        groupAvgGolden[c] /= averaged[c];
    }
}
