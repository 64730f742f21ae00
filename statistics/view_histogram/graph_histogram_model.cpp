// The histogram's data and its drawing, apart from the widget that shows them.
#include "graph_histogram_model.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ZelkMath.h"
#include "ZelkUtilDraw.h"
#include "draw/pf_draw.h"
#include "number/pf_number.h"

namespace {

// kZelk_noValue marks an absent value or limit; every comparison with it in this file goes through
// this test.
bool isSet(double v) { return v != kZelk_noValue; }

// The rows of a category read: its last test of each unit, or every test.
size_t rowsOf(const tCsv_categoryDataInfo& c, bool lastOnly) {
    // lastOnly picks the _final counts, which match the strArr_final and datArr_final rows that
    // gatherValues reads.
    return lastOnly ? c.data_count_final : c.data_count;
}

// Colours of the categories when the page sets the title (the correlation page's graphs).
const float kExternalColours[25][3] = {
    {0.8f, 0.2f, 0}, {0, 0.8f, 1},    {0, 0.6f, 0},    {0, 0.4f, 0.4f}, {0, 0.4f, 1},    {0, 0, 0.8f},
    {0.4f, 0.2f, 0.6f}, {0.8f, 0, 0.6f}, {1, 0.2f, 0},  {1, 0.4f, 1},    {0, 0.8f, 0},    {0, 0.6f, 0.6f},
    {0, 0.6f, 1},    {0, 0, 1},       {0.6f, 0, 0.8f}, {1, 0, 0.6f},    {0.8f, 0.2f, 0.2f}, {0.6f, 0.4f, 0.2f},
    {0.8f, 0.6f, 0}, {0, 1, 0},       {0, 0.8f, 0.8f}, {1, 0.8f, 0},    {0.2f, 0.4f, 1}, {0.6f, 0.2f, 1},
    {1, 0, 1}};

// The largest point size from `start` down in steps of 0.1 at which the text is
// narrower than `room`; never below 1 point, where a plot with no room still ends.
double fitFont(pf::draw::Context& ctx, const char* text, double start, double room) {
    double size = start;
    ctx.setFont(pf::draw::kMonospaceFont, size);
    // Written as "not narrower" so that a NaN width also keeps shrinking; each step sets the font
    // again before measuring.
    while (size > 1.0 && !(ZUTIL_GetTextWidth(&ctx, text) < room)) {
        // The clamp stops the last step at 1: 1.05 becomes 1.0, not 0.95, and the loop then ends.
        size = std::max(1.0, size - 0.1);
        ctx.setFont(pf::draw::kMonospaceFont, size);
    }
    return size;
}

}  // namespace

double graph_histogram_tickStep(double dispLow, double dispHigh, int* outTickCount) {
    const double span = dispHigh - dispLow;
    // m is the larger magnitude of the two ends; its power of ten is the first step tried.
    double m = std::max(std::fabs(dispLow), std::fabs(dispHigh));
    int tickCount = 0;
    // Both ends 0 (or not finite): no power of ten to start from, so one unit.
    if (!(m > 0) || !std::isfinite(m) || !std::isfinite(span)) {
        // The tick count falls back to the span truncated and capped at a million, or 0 when the
        // span is not positive or not finite.
        if (outTickCount) *outTickCount = std::isfinite(span) && span > 0 ? static_cast<int>(std::min(span, 1e6)) : 0;
        return 1.0;
    }
    int k = 0;
    // For m above 1, k counts divisions until m is at most 1: m 250 gives 25, 2.5, 0.25 and k 3,
    // so the step starts at 1000; for m 0.05, k is -2 and the step starts at 0.01.
    if (m > 1) {
        while (m > 1) m /= 10, ++k;
    } else {
        while (m < 1) m *= 10, --k;
    }
    double step = std::pow(10.0, k);
    static const double divisors[3] = {2, 2.5, 2};
    // Dividing by 2, 2.5 and 2 in turn runs 1000, 500, 200, 100, so every step is 1, 2 or 5 times
    // a power of ten; with 0 to 250 the loop stops at 100 with a count of 2, ticks at 0, 100 and
    // 200.
    for (int i = 0; i < 33; ++i) {
        const double n = std::trunc(span / step);
        // The count is capped before the conversion to int so that a huge ratio cannot overflow.
        tickCount = n > 1e6 ? 1000000 : static_cast<int>(n);
        if (tickCount > 1) break;
        step /= divisors[i % 3];
    }
    if (outTickCount) *outTickCount = tickCount;
    return step;
}

graph_histogramModel::graph_histogramModel() = default;

bool graph_histogramModel::setData_columnCount(int columnCount, const tCsv_columnItemInfo* columns, int categoryCount,
                                               const tCsv_categoryDataInfo* categories, const bool* selection) {
    // A rejected call leaves the previously stored table in place.
    if (!columns || !categories || columnCount <= 0 || categoryCount <= 0) {
        std::printf("[ERR] invalid param\n");
        return false;
    }
    _raw_columnCount = columnCount;
    _raw_columnInfo = columns;
    _raw_categoryCount = categoryCount;
    _raw_categoryInfo = categories;
    // selection may be null; every reader checks for that and then treats every category as
    // unselected.
    _categorySelection = selection;
    return false;
}

void graph_histogramModel::clearData() {
    // The window, the external title and the external bounds survive, and the slot vectors keep
    // their memory for reuse; with _allData null, render shows only the drop prompt.
    _raw_columnCount = 0;
    _raw_columnInfo = nullptr;
    _raw_categoryCount = 0;
    _raw_categoryInfo = nullptr;
    _categorySelection = nullptr;
    _categoryCount = 0;
    _rawDataCount = 0;
    _categoryData.clear();
    _allData = nullptr;
    _displayColumn = tCsv_columnItemInfo{};
    _strSummary.clear();
    _buckets.clear();
    _bucketCount = 0;
    _cpu = _cpl = _cpk = kZelk_noValue;
}

const char* graph_histogramModel::itemTitle() const {
    // Never null, so callers can format it or build a std::string from it directly.
    return _displayColumn.title ? _displayColumn.title : "";
}

void graph_histogramModel::setExternalTitle(const char* title) {
    if (!title) return;
    // At most 63 characters are read and everything from the first '.' is dropped, so "lot12.csv"
    // becomes "lot12"; a null title keeps the previous one.
    std::string t(title, strnlen(title, 63));
    const size_t dot = t.find('.');
    if (dot != std::string::npos) t.resize(dot);
    // A non-empty external title changes the colours, the title size, the sigma lines and the
    // context menu.
    _externalTitle = t;
}

void graph_histogramModel::setExternalBounds_boundHigh(double high, double low, double stdev) {
    // Each stays until set again; kZelk_noValue in any of them lets drawData fall back to the
    // data's own range and stdev.
    _ext_boundHigh = high;
    _ext_boundLow = low;
    _ext_stdev = stdev;
}

bool graph_histogramModel::setColumnToDisplay_columnIndex(int column, bool lastOnly, bool passOnly, int decimalPoint,
                                                          int bucketsPerStdev, int sigmaLineAt, bool displayTestLimit,
                                                          bool resetWindow) {
    const auto start = std::chrono::steady_clock::now();
    // Every exit reports the elapsed time through this lambda.
    auto done = [&] {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        pf::number::print(stdout, "data prep in %.3f sec\n", s);
        return false;
    };
    // An out-of-range column or no table leaves the model as it was.
    if (column < 0 || column >= _raw_columnCount || !_raw_columnInfo || !_raw_categoryInfo) return done();

    _sigmaLineAt = sigmaLineAt;
    // The decimals become a %.*f precision, so they are held to 0 through 20.
    _decimalPoint = std::clamp(decimalPoint, 0, 20);
    // A grid needs at least one bucket per standard deviation.
    _bucketsPerStdev = std::max(1, bucketsPerStdev);
    _displayTestLimit = displayTestLimit;
    // The indices are reset first because measureRecords sets only those whose limits exist.
    _cpu = _cpl = _cpk = kZelk_noValue;

    // On an allocation failure reserveSlots has already cleared the data.
    if (!reserveSlots(lastOnly)) return done();
    // _allData stays null while the records are rebuilt; it is set only once they are measured,
    // and drawData returns at once without it.
    _allData = nullptr;

    // A copy of the column's info, but its title and unit pointers still point into the caller's
    // table.
    _displayColumn = _raw_columnInfo[column];
    _upperLimit = _displayColumn.limit_upper;
    _lowerLimit = _displayColumn.limit_lower;

    // The order matters: the yields need the counts, measuring needs the values, and the summary
    // needs the statistics and _passOnly.
    gatherValues(column, lastOnly, passOnly);
    computeYields(passOnly);
    prepareColours(!_externalTitle.empty());
    measureRecords();
    _passOnly = passOnly;
    _allData = &_categoryData[0];
    writeSummary();
    drawData(resetWindow);
    return done();
}

// One record per category and slots for every value read: record 0 alone, or
// the other records laid one after another. False (the data cleared) when there is no room.
bool graph_histogramModel::reserveSlots(bool lastOnly) {
    // One category reserves its own rows; several reserve only those of categories 1 and on, since
    // record 0 then spans them: counts 10, 4 and 6 reserve 10 slots.
    const int n = _raw_categoryCount;
    size_t slots = 0;
    if (n == 1) {
        slots = rowsOf(_raw_categoryInfo[0], lastOnly);
    } else {
        for (int k = 1; k < n; ++k) slots += rowsOf(_raw_categoryInfo[k], lastOnly);
    }
    _categoryCount = n;
    // Taken from category 0's full count whatever lastOnly says.
    _rawDataCount = static_cast<int>(_raw_categoryInfo[0].data_count);
    try {
        _categoryData.assign(static_cast<size_t>(n), tCsv_categoryData{});
        // The slot vectors only grow, so earlier capacity is reused; since a resize can move them,
        // gatherValues sets every record's pointers afresh after this.
        if (_valueSlots.size() < slots) _valueSlots.resize(slots);
        if (_failSlots.size() < slots) _failSlots.resize(slots);
    } catch (const std::bad_alloc&) {
        clearData();
        return false;
    }
    return true;
}

// Each record's values and failed serials start where the previous record's end,
// so record 0 of several categories is simply all of them together.
void graph_histogramModel::gatherValues(int column, bool lastOnly, bool passOnly) {
    const int n = _categoryCount;
    size_t usedValues = 0, usedFails = 0;
    auto fill = [&](tCsv_categoryData& rec, const tCsv_categoryDataInfo& raw) {
        const size_t rows = rowsOf(raw, lastOnly);
        tCsv_strRow* str = lastOnly ? raw.strArr_final : raw.strArr;
        tCsv_datRow* dat = lastOnly ? raw.datArr_final : raw.datArr;
        rec.name = raw.name;
        rec.values = _valueSlots.data() + usedValues;
        rec.failSN = _failSlots.data() + usedFails;
        // A category without rows keeps a count of 0, but its pointers are set so the next record
        // starts correctly.
        if (!str || !dat) return;
        for (size_t r = 0; r < rows; ++r) {
            const double v = dat[r][column];
            // A missing value neither counts nor fails.
            if (v == kZelk_noValue) continue;
            // A value above the upper or below the lower limit fails; an unset limit never fails
            // anything.
            const bool fails = (isSet(_upperLimit) && v > _upperLimit) || (isSet(_lowerLimit) && v < _lowerLimit);
            // The first string of the row is kept as the failed unit's serial.
            if (fails) rec.failSN[rec.failCount++] = str[r][0];
            // With passOnly a failing value is only listed as a failure; otherwise it is also
            // counted.
            if (!fails || !passOnly) rec.values[rec.count++] = v;
        }
        // The next record starts right after this one's used slots, which stay within the reserved
        // total because each record uses at most its raw rows.
        usedValues += static_cast<size_t>(rec.count);
        usedFails += static_cast<size_t>(rec.failCount);
    };
    if (n == 1) {
        fill(_categoryData[0], _raw_categoryInfo[0]);
    } else {
        // Record 0 is not filled from its own raw rows: it spans every slot written for records 1
        // and on, so counts 3 and 5 give it a count of 8 from the first slot, named after raw
        // category 0.
        for (int k = 1; k < n; ++k) fill(_categoryData[size_t(k)], _raw_categoryInfo[k]);
        tCsv_categoryData& all = _categoryData[0];
        all.name = _raw_categoryInfo[0].name;
        all.values = _valueSlots.data();
        all.failSN = _failSlots.data();
        all.count = static_cast<int>(usedValues);
        all.failCount = static_cast<int>(usedFails);
    }
}

void graph_histogramModel::computeYields(bool passOnly) {
    for (int k = 0; k < _categoryCount; ++k) {
        tCsv_categoryData& rec = _categoryData[size_t(k)];
        // With pass-only the failures are not counted in `count`; they are still measured.
        const int measured = passOnly ? rec.count + rec.failCount : rec.count;
        // With passOnly, count 8 and 2 failures measure 10 and give 80 %; without it, count 10
        // with 2 failures gives the same; nothing measured gives NaN.
        rec.yield = measured > 0 ? static_cast<float>(measured - rec.failCount) * 100.0f / static_cast<float>(measured)
                                 : std::nan("");
    }
}

// Each record's extremes, mean and standard deviation; the capability indices from record 0.
void graph_histogramModel::measureRecords() {
    for (int k = 0; k < _categoryCount; ++k) {
        tCsv_categoryData& rec = _categoryData[size_t(k)];
        if (rec.count == 0) {
            // The yield stays: with pass-only a category whose units all failed was measured (0 %).
            rec.min = rec.max = rec.span = rec.avg = rec.stdev = std::nan("");
            continue;
        }
        // One call yields max, min, span, average and stdev over the record's values.
        ZMATH_FindMaxMinSpanAvgStdevRmsMedDouble_1D(rec.values, rec.count, 0, rec.count, &rec.max, &rec.min, &rec.span,
                                                    &rec.avg, &rec.stdev, nullptr, nullptr);
        // Record 0 holds all values, so the indices describe the whole item: upper 10, lower 5,
        // avg 7 and stdev 0.5 give Cpu 2, Cpl 1.333 and Cpk 1.333.
        if (k == 0) {
            if (isSet(_upperLimit)) _cpu = (_upperLimit - rec.avg) / (3 * rec.stdev);
            if (isSet(_lowerLimit)) _cpl = (rec.avg - _lowerLimit) / (3 * rec.stdev);
            if (isSet(_upperLimit) && isSet(_lowerLimit)) _cpk = std::min(_cpu, _cpl);
        }
    }
}

void graph_histogramModel::prepareColours(bool externalTitle) {
    int selected = 0;
    // Counted only when there is a selection.
    for (int k = 0; k < _categoryCount; ++k)
        if (_categorySelection && _categorySelection[k]) ++selected;
    for (int k = 0; k < _categoryCount; ++k) {
        tCsv_categoryData& rec = _categoryData[size_t(k)];
        // On the item's own graphs the table's colours wrap by index (three entries put category 4
        // on entry 1) and scale from 0-255 to 0-1; without a table every category is grey.
        if (!externalTitle) {
            if (colorTable && !colorTable->empty()) {
                const tHist_rgb& c = (*colorTable)[size_t(k) % colorTable->size()];
                rec.r = static_cast<float>(c.r) / 255.0f;
                rec.g = static_cast<float>(c.g) / 255.0f;
                rec.b = static_cast<float>(c.b) / 255.0f;
            } else {
                rec.r = rec.g = rec.b = 0.5f;
            }
        } else if (selected < 2) {
            const float* c = kExternalColours[k % 25];
            rec.r = c[0], rec.g = c[1], rec.b = c[2];
        } else if (k == 0) {
            rec.r = rec.g = rec.b = 0.5f;
        } else {
            const float* c = kExternalColours[(k + 1) % 25];
            rec.r = c[0], rec.g = c[1], rec.b = c[2];
        }
    }
}

void graph_histogramModel::writeSummary() {
    std::string& s = _strSummary;
    s = pf::number::text("[%s]\n", itemTitle());
    // The name column is as wide as the longest name, but at least 5.
    int w = 5;
    for (const tCsv_categoryData& rec : _categoryData)
        w = std::max(w, static_cast<int>(std::strlen(rec.name ? rec.name : "")));
    s += pf::number::text("%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t%*s\t\n", w, "", 8, "cnt", 8, "min", 8, "avg", 8, "max", 8,
                          "span", 8, "stdev", 8, "yield");
    for (const tCsv_categoryData& rec : _categoryData)
        s += pf::number::text("%*s\t%*d\t%*.3f\t%*.3f\t%*.3f\t%*.3f\t%*.3f\t%*.2f%%\t\n", w, rec.name ? rec.name : "", 8,
                              rec.count, 8, rec.min, 8, rec.avg, 8, rec.max, 8, rec.span, 8, rec.stdev, 8, rec.yield);
    // Record 0's failCount is the total, so 0 means no failures anywhere and the list is left out.
    if (_categoryData[0].failCount == 0) return;
    s += "\n- Failed SN -\n";
    // With several categories record 0 repeats them all, so its serials would appear twice.
    const size_t first = _categoryData.size() == 1 ? 0 : 1;
    for (size_t k = first; k < _categoryData.size(); ++k) {
        const tCsv_categoryData& rec = _categoryData[k];
        if (rec.failCount == 0) continue;
        // As in computeYields: with passOnly, 8 counted and 2 failed measure 10, a rate of 20.00
        // %.
        const int measured = _passOnly ? rec.count + rec.failCount : rec.count;
        const float rate = static_cast<float>(rec.failCount) * 100.0f / static_cast<float>(measured);
        s += pf::number::text("\n%s - failure rate = %6.2f%% [%dF/%d]", rec.name ? rec.name : "", static_cast<double>(rate),
                              rec.failCount, measured);
        for (int i = 0; i < rec.failCount; ++i) {
            // Four serials per line, each line indented by a tab.
            if (i % 4 == 0) s += "\n\t";
            s += rec.failSN[i] ? rec.failSN[i] : "";
            s += ", ";
        }
        s += "\n";
    }
}

bool graph_histogramModel::drawData(bool resetWindow) {
    // Cleared first so that every early return leaves _bucketCount at 0, and render then shows
    // only the drop prompt.
    _buckets.clear();
    _bucketCount = 0;
    if (!_allData) return false;
    const tCsv_categoryData& all = *_allData;
    // Without an average there is nothing to centre a grid on.
    if (!std::isfinite(all.avg) && !(isSet(_ext_boundLow) && isSet(_ext_boundHigh))) return false;
    // Without an average, the midpoint of the external bounds becomes the centre.
    const double avg = std::isfinite(all.avg) ? all.avg : (_ext_boundLow + _ext_boundHigh) / 2;

    double s = isSet(_ext_stdev) ? _ext_stdev : all.stdev;
    // An external stdev overrides the data's; 0 or not finite becomes 1.
    if (s == 0 || !std::isfinite(s)) s = 1;
    // Stdev 0.5 at 5 buckets per stdev gives buckets 0.1 wide.
    double w = s / _bucketsPerStdev;
    // A near-zero width, as with stdev 1e-7, falls back to a unit stdev so the range cannot need
    // an enormous number of buckets.
    if (w < 1e-6) {
        w = 1.0 / _bucketsPerStdev;
        s = 1;
    }

    double low;
    if (isSet(_ext_boundLow)) {
        low = _ext_boundLow;
    } else {
        // The range reaches 6 stdev below the average by default; with limits shown, the lower of
        // the test and ERS limits can stretch it to one stdev beyond, as can the data's minimum.
        double target = avg - 6 * s;
        if (_displayTestLimit) {
            const double m = (!isSet(_displayColumn.ers_lower) || _displayColumn.limit_lower <= _displayColumn.ers_lower)
                                 ? _displayColumn.limit_lower
                                 : _displayColumn.ers_lower;
            if (isSet(m) && m < target) target = m - s;
        }
        if (all.min < target) target = all.min - s;
        // As many whole widths below avg - w/2 as reach the target, counted, not stepped.
        low = avg - w / 2;
        // The average sits in the middle of one bucket: avg 10, width 1 and target 4 give low 9.5,
        // then 6 steps to 3.5; the extra width covers rounding that still leaves the target below.
        if (target < low) {
            const double steps = std::ceil((low - target) / w);
            low -= steps * w;
            if (target < low) low -= w;
        }
    }
    double high;
    if (isSet(_ext_boundHigh)) {
        high = _ext_boundHigh;
    } else {
        double target = avg + 6 * s;
        if (_displayTestLimit) {
            // On this side the higher of the test and ERS limits is taken.
            const double m = (!isSet(_displayColumn.ers_upper) || _displayColumn.ers_upper <= _displayColumn.limit_upper)
                                 ? _displayColumn.limit_upper
                                 : _displayColumn.ers_upper;
            if (isSet(m) && target < m) target = m + s;
        }
        if (target < all.max) target = all.max + s;
        high = avg + w / 2;
        if (high < target) {
            const double steps = std::ceil((target - high) / w);
            high += steps * w;
            if (high < target) high += w;
        }
    }
    if (!std::isfinite(low) || !std::isfinite(high) || !(high > low)) return false;

    double count = std::trunc((high - low) / w);
    // More than kMaxBuckets whole widths, or a NaN count, splits the same range into exactly
    // kMaxBuckets buckets.
    if (!(count <= kMaxBuckets)) {
        // A far limit or outlier: the same range in fewer, wider buckets.
        w = (high - low) / kMaxBuckets;
        count = kMaxBuckets;
    }
    _boundLow = low;
    _boundHigh = high;
    _bucketWidth = w;
    try {
        // One row of count buckets per category, with row k starting at k times count.
        _buckets.assign(size_t(_categoryCount) * static_cast<size_t>(count), 0u);
    } catch (const std::bad_alloc&) {
        _buckets.clear();
        return false;
    }
    _bucketCount = static_cast<unsigned>(count);
    for (int k = 0; k < _categoryCount; ++k) {
        const tCsv_categoryData& rec = _categoryData[size_t(k)];
        uint32_t* row = _buckets.data() + size_t(k) * _bucketCount;
        for (int i = 0; i < rec.count; ++i) {
            // Low 3.5 and width 1 put 9.7 in bucket 6; values below low or at or past high fall
            // outside and are skipped.
            const double j = std::trunc((rec.values[i] - low) / w);
            if (j >= 0 && j < _bucketCount) ++row[static_cast<size_t>(j)];
        }
    }
    // The window survives a rebuild so a zoom is kept when options change; it is reset only on
    // request or when unset.
    if (resetWindow || !isSet(_dispBoundLow) || !isSet(_dispBoundHigh)) {
        _dispBoundLow = low;
        _dispBoundHigh = high;
    }
    return true;
}

double graph_histogramModel::valueAtX(double x) const {
    // Until a render has given a positive scale there is no mapping, and kZelk_noValue says so;
    // otherwise this undoes Frame::xOf.
    if (!(_xs > 0)) return kZelk_noValue;
    return (x - _plotX0) / _xs + _dispBoundLow;
}

bool graph_histogramModel::scrollWheel(double dy, double dx) {
    // Nothing can zoom before drawData has built buckets.
    if (!_allData || !zoomEnabled || _bucketCount == 0) return false;
    // Rounding to whole notches makes a delta under half a notch do nothing.
    dy = std::round(dy);
    dx = std::round(dx);
    const double s = _allData->stdev;
    const double lowIn = _dispBoundLow, highIn = _dispBoundHigh;
    const double span = highIn - lowIn;
    double low = lowIn, high = highIn;
    // The larger of the two deltas decides between zooming and panning.
    if (std::fabs(dy) >= std::fabs(dx)) {
        // Each notch changes the span by a tenth of a stdev, and it never goes below one stdev:
        // span 6, stdev 1 and 2 notches give 6.2.
        const double newSpan = span + dy * s / 10;
        if (newSpan >= s && span > 0) {
            double at = _dispMousePtX;
            if (!isSet(at) || !std::isfinite(at)) at = (lowIn + highIn) / 2;
            // The ends move in proportion so the value under the pointer stays put: 5 within 2 to
            // 8, span 6 to 6.2, gives 1.9 to 8.1.
            low += (at - lowIn) * (span - newSpan) / span;
            high -= (highIn - at) * (span - newSpan) / span;
        }
        // Clamping to the bucket range makes zooming out stop at the full range.
        low = std::max(low, _boundLow);
        high = std::min(high, _boundHigh);
    } else {
        const double shift = dx * static_cast<double>(0.01f) * s;
        // At an edge the window is set flush against it with its span unchanged instead of moving
        // part of the way; positive dx moves it toward lower values.
        if (low - shift < _boundLow) {
            low = _boundLow;
            high = _boundLow + span;
        } else if (high - shift > _boundHigh) {
            low = _boundHigh - span;
            high = _boundHigh;
        } else {
            low -= shift;
            high -= shift;
        }
    }
    // Unchanged ends return false so the widget can skip the repaint.
    if (low == lowIn && high == highIn) return false;
    _dispBoundLow = low;
    _dispBoundHigh = high;
    return true;
}

// What one drawing works from: the view's size, the selected categories' largest
// count, the plot rectangle, the window of values shown and the two scales.
struct graph_histogramModel::Frame {
    double W = 0, H = 0;
    int p = 0;  // decimals of the labels
    uint32_t maxCount = 0;
    int shown = 0;  // selected categories
    double labelWidth = 0;  // the widest legend label
    bool legend = false, external = false;
    double titleBand = 0;  // room of the title above the statistics line
    double x0 = 0, y0 = 0, pw = 0, ph = 0;
    double statSize = 0;  // the statistics line's point size, also the count labels'
    double dispLow = 0, dispHigh = 0, xs = 0, ys = 0;

    // dispLow 0, xs 2 and x0 65 put the value 10 at x 85.
    double xOf(double v) const { return (v - dispLow) * xs + x0; }
};

void graph_histogramModel::render(pf::draw::Context& ctx, const tHist_viewState& view) {
    Frame f;
    f.W = ctx.width();
    f.H = ctx.height();
    drawBackground(ctx, f, view);
    // Without data or buckets only the background and the drop prompt are drawn.
    if (!_allData || _bucketCount == 0) {
        drawDropPrompt(ctx, f);
        return;
    }
    // Layout needs the legend and label width measured here, and drawAxes later needs the statSize
    // set by the statistics line.
    measureCategories(ctx, f);
    layoutPlot(f);
    drawTitle(ctx, f);
    drawStatisticsLine(ctx, f);
    f.dispLow = _dispBoundLow;
    f.dispHigh = _dispBoundHigh;
    // When the plot or window is too small, _xs is set to 0 so valueAtX gives no value; only the
    // title and statistics show.
    if (f.ph < 0 || f.pw <= 0 || !(f.dispHigh > f.dispLow)) {
        _xs = 0;
        return;
    }
    drawAxes(ctx, f);
    drawValueAxis(ctx, f);
    drawBins(ctx, f);
    if (view.normalCurve) drawNormalCurve(ctx, f);
    drawAverageAndSigmaLines(ctx, f);
    drawLimits(ctx, f);
    drawLegend(ctx, f);
    drawMouseReadout(ctx, f, view);
}

// White, with the dashed drop frame while files are dragged over the view.
void graph_histogramModel::drawBackground(pf::draw::Context& ctx, const Frame& f, const tHist_viewState& view) {
    ctx.setFillColor(1, 1, 1, 1);
    ctx.fillRect(0, 0, f.W, f.H);
    if (!view.dragEntered) return;
    // 24 on, 4 off; the frame is inset by 4 so the 4-wide stroke stays inside the view.
    static const double dash[2] = {24, 4};
    ctx.saveState();
    ctx.setDash(dash, 2, 0);
    ctx.setLineWidth(4);
    ctx.setFillColor(1, 0.8, 0, 0.05);
    ctx.fillRoundedRect(4, 4, f.W - 8, f.H - 8, 10);
    ctx.setStrokeColor(1, 0.8, 0, 0.3);
    ctx.strokeRoundedRect(4, 4, f.W - 8, f.H - 8, 10);
    ctx.restoreState();
}

void graph_histogramModel::drawDropPrompt(pf::draw::Context& ctx, const Frame& f) {
    ctx.setFont(pf::draw::kMonospaceFont, 25);
    ctx.setFillColor(1, 0, 0, 0.75);
    ZUTIL_DrawText(&ctx, "DROP CSV FILE", 0, f.W / 2, (f.H - 25) / 2);
}

// The selected categories: how many, their largest count and their widest label.
void graph_histogramModel::measureCategories(pf::draw::Context& ctx, Frame& f) const {
    // Label widths are measured at the legend's 10-point size.
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    for (int k = 0; k < _categoryCount; ++k) {
        if (!_categorySelection || !_categorySelection[k]) continue;
        ++f.shown;
        const uint32_t* row = bucketRow(k);
        // The largest bucket over the selected categories sets the count scale.
        f.maxCount = std::max(f.maxCount, *std::max_element(row, row + _bucketCount));
        const tCsv_categoryData& rec = _categoryData[size_t(k)];
        const std::string label = pf::number::text("%s:%d", rec.name ? rec.name : "", rec.count);
        f.labelWidth = std::max(f.labelWidth, ZUTIL_GetTextWidth(&ctx, label.c_str()));
    }
    // There is a legend when two or more are shown or record 0 is not selected; record 0 alone has
    // none.
    f.legend = f.shown >= 2 || !(_categorySelection && _categorySelection[0]);
    f.external = !_externalTitle.empty();
}

// The margins and the plot rectangle, kept for the mouse.
void graph_histogramModel::layoutPlot(Frame& f) {
    const tCsv_categoryData& all = *_allData;
    f.p = _decimalPoint;
    // The title band is 25 for an external title, 50 for a named item and 0 otherwise.
    f.titleBand = f.external ? 25 : (all.name && *all.name ? 50 : 0);
    // Shown limits take 10 more below the plot for their labels.
    const double L = _displayTestLimit ? 50 : 40;
    f.x0 = 65;
    f.y0 = L + 5;
    // Width 600 with an 80-wide label leaves 430; without a legend the margins total 115.
    f.pw = f.legend ? std::floor(f.W) - (std::floor(f.labelWidth) + 25 + 60 + 5) : std::floor(f.W) - 115;
    // Height 400 with a 50 band and limits shown leaves 285.
    f.ph = std::floor(f.H) - (f.titleBand + 10 + L + 5);
    _plotX0 = f.x0, _plotY0 = f.y0, _plotW = f.pw, _plotH = f.ph;
}

// The page's title, or the item's with its unit.
void graph_histogramModel::drawTitle(pf::draw::Context& ctx, const Frame& f) const {
    std::string title;
    double start;
    if (f.external) {
        title = _externalTitle;
        start = 10;
    } else {
        title = itemTitle();
        const char* unit = _displayColumn.unit_text;
        // The unit is appended unless empty or "NA" in any case.
        if (unit && *unit && strcasecmp(unit, "NA") != 0) title += pf::number::text(" [%s]", unit);
        start = 25;
    }
    const double titleSize = fitFont(ctx, title.c_str(), start, f.pw);
    ctx.setFillColor(0, 0, 0, 1);
    // The offset of half the shrinkage keeps a smaller title at the middle of its band.
    ZUTIL_DrawText(&ctx, title.c_str(), 0, f.x0 + f.pw / 2, (start - titleSize) / 2 + f.H - 5 - start);
}

// The statistics of all values with the capability index, in the longer or the shorter form.
void graph_histogramModel::drawStatisticsLine(pf::draw::Context& ctx, Frame& f) const {
    const tCsv_categoryData& all = *_allData;
    const int p = f.p;
    std::string line;
    if (detailedStatStringEnabled) {
        line = pf::number::text("sample=%d, min=%.*f, avg=%.*f, max=%.*f, span=%.*f, stdev=%.*f, 4sigma=%.*f", all.count,
                                p, all.min, p, all.avg, p, all.max, p, all.span, p, all.stdev, p, 4 * all.stdev);
        // Cpk is preferred when both limits exist, otherwise whichever single index was set.
        if (isSet(_cpk))
            line += pf::number::text(", Cpk=%.3f", _cpk);
        else if (isSet(_cpu))
            line += pf::number::text(", Cpu=%.3f", _cpu);
        else if (isSet(_cpl))
            line += pf::number::text(", Cpl=%.3f", _cpl);
    } else {
        line = pf::number::text("[%.*f : %.*f : %.*f] span=%.*f, stdev=%.*f", p, all.min, p, all.avg, p, all.max, p,
                                all.span, p, all.stdev);
    }
    // This size is kept for the count axis's labels too.
    f.statSize = fitFont(ctx, line.c_str(), 10, f.pw);
    ctx.setFillColor(0, 0, 0, 0.8);
    ZUTIL_DrawText(&ctx, line.c_str(), 0, f.x0 + f.pw / 2, f.H - f.titleBand);
}

// The two axes, the scales kept for the mouse, and the count axis's ends.
void graph_histogramModel::drawAxes(pf::draw::Context& ctx, Frame& f) {
    const double x0 = f.x0, y0 = f.y0, pw = f.pw, ph = f.ph;
    ctx.setLineCap(pf::draw::LineCap::round);
    ctx.setStrokeColor(0, 0, 0, 0.5);
    ctx.setLineWidth(0.5);
    ctx.setDash(nullptr, 0, 0);
    ZUTIL_DrawLine(&ctx, x0 - 5, y0 + ph, x0 - 5, y0);
    ZUTIL_DrawLine(&ctx, x0, y0 - 5, x0 + pw, y0 - 5);
    // A maxCount of 0 is taken as 1 so the count scale never divides by zero.
    f.ys = ph / (f.maxCount > 0 ? f.maxCount : 1);
    f.xs = pw / (f.dispHigh - f.dispLow);
    // Kept so that valueAtX can map the pointer after the drawing.
    _xs = f.xs;
    _ys = f.ys;

    ZUTIL_DrawLine(&ctx, x0 - 7, y0, x0 - 3, y0);
    ZUTIL_DrawLine(&ctx, x0 - 7, y0 + ph, x0 - 3, y0 + ph);
    ctx.setFillColor(0, 0, 0, 0.5);
    ctx.setFont(pf::draw::kMonospaceFont, f.statSize);
    ZUTIL_DrawText(&ctx, "0", 0, x0 - 11, y0 - f.statSize / 2 + 1);
    ZUTIL_DrawText(&ctx, pf::number::text("%u", f.maxCount).c_str(), 2, x0 - 11, y0 + ph - f.statSize / 2 + 1);
}

// Ticks and labels of the values; the step is worked out again only when the span changed.
void graph_histogramModel::drawValueAxis(pf::draw::Context& ctx, const Frame& f) {
    const double dispLow = f.dispLow, dispHigh = f.dispHigh;
    const double span = dispHigh - dispLow;
    // The step and count are worked out again only when the span differs from the last drawing; a
    // pan keeps the span and reuses them.
    if (span != _dspSpan_back) _tickStep = graph_histogram_tickStep(dispLow, dispHigh, &_tickCnt);
    const double step = _tickStep;
    // The first multiple of the step at or above dispLow: 130 with step 100 gives 200, and -130
    // gives -100.
    double first = std::trunc(dispLow / step) * step;
    if (dispLow > 0) first += step;
    ctx.setFont(pf::draw::kMonospaceFont, 9);
    for (int i = 0; i <= _tickCnt; ++i) {
        const double v = first + i * step;
        if (v > dispHigh) break;
        const double x = f.xOf(v);
        ZUTIL_DrawLine(&ctx, x, f.y0 - 7, x, f.y0 - 3);
        ZUTIL_DrawText(&ctx, pf::number::text("%.*f", f.p, v).c_str(), 0, x, f.y0 - 18);
    }
    _dspSpan_back = span;
}

// The buckets inside the window, category over category.
void graph_histogramModel::drawBins(pf::draw::Context& ctx, const Frame& f) const {
    const double dispLow = f.dispLow, dispHigh = f.dispHigh;
    const double low = _boundLow, w = _bucketWidth;
    // The first bucket whose left edge is at or past dispLow; the loops correct the rounding of
    // the division, so a bucket cut by the left edge is not drawn.
    double j0d = std::max(0.0, std::ceil((dispLow - low) / w));
    while (j0d > 0 && low + (j0d - 1) * w >= dispLow) j0d -= 1;
    while (low + j0d * w < dispLow) j0d += 1;
    // Buckets run below this index, so one cut by the right edge is left out: low 0, width 1 and
    // dispHigh 5.5 draw buckets 0 to 4.
    const double lastD = std::trunc((dispHigh - low) / w);
    for (int k = 0; k < _categoryCount; ++k) {
        if (!_categorySelection || !_categorySelection[k]) continue;
        const tCsv_categoryData& rec = _categoryData[size_t(k)];
        // The union is drawn fainter when other categories are drawn over it.
        const double alpha = k == 0 ? (f.shown >= 2 ? 0.1 : 0.2) : 0.3;
        ctx.setFillColor(rec.r, rec.g, rec.b, alpha);
        const uint32_t* row = bucketRow(k);
        for (double j = j0d; j < lastD && j < _bucketCount; j += 1) {
            const uint32_t c = row[static_cast<size_t>(j)];
            if (c == 0) continue;
            // Bars rise from y0 by count times ys; the half-pixel offset and 1 px less width leave
            // a gap between neighbours.
            ctx.fillRect((low + j * w - dispLow) * f.xs + f.x0 + 0.5, f.y0, w * f.xs - 1, c * f.ys);
        }
    }
}

// The normal curve of all values at half the largest count; a stdev of 0 has none.
void graph_histogramModel::drawNormalCurve(pf::draw::Context& ctx, const Frame& f) const {
    const tCsv_categoryData& all = *_allData;
    if (!(all.stdev > 0 && std::isfinite(all.stdev))) return;
    static const double dash[2] = {4, 2};
    const double low = _boundLow, w = _bucketWidth;
    // Dividing by the peak value makes the curve 1 at the average before it is scaled to half the
    // largest count.
    const double g0 = ZMATH_GaussianFunction(all.avg, all.stdev, all.avg);
    std::vector<double> xy;
    const double points = std::trunc((f.dispHigh - low) / w);
    // Points come one bucket width apart from the window's left end and stop at the plot's right
    // edge.
    for (double i = 0; i <= points && i * w * f.xs <= f.pw; i += 1) {
        xy.push_back(i * w * f.xs + f.x0);
        xy.push_back(ZMATH_GaussianFunction(all.avg, all.stdev, f.dispLow + i * w) / g0 * f.maxCount * 0.5 * f.ys + f.y0);
    }
    ctx.saveState();
    ctx.setDash(dash, 2, 0);
    ctx.setStrokeColor(all.r, all.g, all.b, 0.3);
    ctx.setLineWidth(0.75);
    ctx.strokePolyline(xy.data(), xy.size() / 2);
    ctx.restoreState();
}

// The average's line and the sigma lines each side, with their labels.
void graph_histogramModel::drawAverageAndSigmaLines(pf::draw::Context& ctx, const Frame& f) const {
    const tCsv_categoryData& all = *_allData;
    const double dispLow = f.dispLow, dispHigh = f.dispHigh;
    const int p = f.p;
    auto valueLine = [&](double v, const std::string& label) {
        const double x = f.xOf(v);
        ctx.setStrokeColor(all.r, all.g, all.b, 0.5);
        ctx.setLineWidth(0.5);
        ZUTIL_DrawLine(&ctx, x, f.y0 - 7, x, f.y0 + f.ph);
        ctx.setFillColor(all.r, all.g, all.b, 0.8);
        ctx.setFont(pf::draw::kMonospaceFont, 9);
        ZUTIL_DrawText(&ctx, label.c_str(), 0, x, f.y0 - 29.25);
    };
    // The average's line is drawn only strictly inside the window.
    if (dispLow < all.avg && all.avg < dispHigh) {
        ctx.setDash(nullptr, 0, 0);
        valueLine(all.avg, pf::number::text("%.*f[avg]", p, all.avg));
    }
    // Average 10, stdev 0.5 and lines at 3 give 8.5 "[-3s]" and 11.5 "[+3s]"; external titles, a
    // stdev of 0 or a setting of 0 show none.
    if (!f.external && all.stdev != 0 && _sigmaLineAt != 0) {
        static const double dash[2] = {2, 2};
        const int sn = _sigmaLineAt;
        for (int side = -1; side <= 1; side += 2) {
            const double v = all.avg + side * sn * all.stdev;
            if (!(dispLow < v && v < dispHigh)) continue;
            ctx.setDash(dash, 2, 0);
            valueLine(v, pf::number::text(side < 0 ? "%.*f[-%ds]" : "%.*f[+%ds]", p, v, sn));
        }
        ctx.setDash(nullptr, 0, 0);
    }
}

// The test limits in blue and the ERS limits in red, where they fall inside the window.
void graph_histogramModel::drawLimits(pf::draw::Context& ctx, const Frame& f) const {
    if (!_displayTestLimit) return;
    static const double dash[2] = {8, 4};
    struct Limit {
        double v;
        bool upper;
        double r, g, b;
    };
    const Limit limits[4] = {{_displayColumn.limit_upper, true, 0, 0, 1},
                             {_displayColumn.limit_lower, false, 0, 0, 1},
                             {_displayColumn.ers_upper, true, 1, 0, 0},
                             {_displayColumn.ers_lower, false, 1, 0, 0}};
    ctx.setFont(pf::draw::kMonospaceFont, 9);
    for (const Limit& l : limits) {
        // Unset limits and those outside the window are skipped.
        if (!isSet(l.v) || !(f.dispLow <= l.v && l.v <= f.dispHigh)) continue;
        const double x = f.xOf(l.v);
        ctx.setDash(dash, 2, 0);
        ctx.setStrokeColor(l.r, l.g, l.b, 0.75);
        ctx.setLineWidth(0.2);
        ZUTIL_DrawLine(&ctx, x, f.y0 - 7, x, f.y0 + f.ph);
        ctx.setFillColor(l.r, l.g, l.b, 0.8);
        if (l.upper)
            ZUTIL_DrawText(&ctx, pf::number::text("<< %.*f", f.p, l.v).c_str(), 1, x, f.y0 - 41.4);
        else
            ZUTIL_DrawText(&ctx, pf::number::text("%.*f >>", f.p, l.v).c_str(), 2, x, f.y0 - 41.4);
    }
    ctx.setDash(nullptr, 0, 0);
}

// A swatch and "name:count" of every selected category, right of the plot.
void graph_histogramModel::drawLegend(pf::draw::Context& ctx, const Frame& f) const {
    if (!f.legend) return;
    ctx.setFont(pf::draw::kMonospaceFont, 10);
    // The rows form a block centred on the plot's height, 12 apart going down: 3 rows, ph 285 and
    // y0 45 start at 199.5.
    const double top = f.shown * 10 + (f.ph - 12 * f.shown) / 2 + f.y0;
    int i = 0;
    for (int k = 0; k < _categoryCount; ++k) {
        if (!_categorySelection || !_categorySelection[k]) continue;
        const tCsv_categoryData& rec = _categoryData[size_t(k)];
        ctx.setFillColor(rec.r, rec.g, rec.b, 0.5);
        ctx.fillRect(f.x0 + f.pw + 5, top - 12 * i, 7, 7);
        ctx.setFillColor(0, 0, 0, 0.5);
        ZUTIL_DrawText(&ctx, pf::number::text("%s:%d", rec.name ? rec.name : "", rec.count).c_str(), 1,
                       f.x0 + f.pw + 17, top - 12 * i);
        ++i;
    }
}

// The value and count under the mouse with their guide lines; the value is kept for the page.
void graph_histogramModel::drawMouseReadout(pf::draw::Context& ctx, const Frame& f, const tHist_viewState& view) {
    const tCsv_categoryData& all = *_allData;
    const double x0 = f.x0, y0 = f.y0;
    // Worked out even outside the plot, so wheelEvent's fallback and the page always have a value.
    _dispMousePtX = (view.mouseX - x0) / f.xs + f.dispLow;
    const double mx = view.mouseX, my = view.mouseY;
    // Hidden while a drag is over the view or the pointer is outside the plot.
    if (view.dragEntered || !(mx >= x0 && mx <= x0 + f.pw && my >= y0 && my <= y0 + f.ph)) return;
    ctx.setFillColor(0, 0, 0, 0.5);
    ctx.setFont(pf::draw::kMonospaceFont, 9);
    // The pointer's distance from the average in stdevs.
    const double sigmas = (_dispMousePtX - all.avg) / all.stdev;
    ZUTIL_DrawText(&ctx, pf::number::text("%.*f [%.*f]", f.p, _dispMousePtX, f.p, sigmas).c_str(), 0, mx, 4.5);
    const std::string countText = pf::number::text("%d", static_cast<int>(std::lround((my - y0) / f.ys)));
    ZUTIL_DrawText(&ctx, countText.c_str(), 1, 4, my - 3.6);
    ctx.setStrokeColor(0, 0, 0, 0.16);
    ctx.setLineWidth(0.25);
    // The horizontal guide starts just right of the count text.
    ZUTIL_DrawLine(&ctx, ZUTIL_GetTextWidth(&ctx, countText.c_str()) + 9, my, x0 + f.pw, my);
    ZUTIL_DrawLine(&ctx, mx, y0 + f.ph, mx, 18);
}
