// The trend page's data: stage tables, common items, entries and the summary.
#include "trend_model.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "ZelkCsv.h"
#include "ZelkMath.h"
#include "number/pf_number.h"

namespace {

// Rows after the entries in `_entries`.
enum SummaryRow { kRowMax = 0, kRowMin, kRowAvg, kRowStdev, kRowSpan, kSummaryRows };

// A lower-case copy of `text`, empty for null. Each char goes through unsigned char before
// std::tolower, because a negative char value is not a valid argument to it.
std::string lowered(const char* text) {
    std::string s = text ? text : "";
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parametric columns of a table by title ignoring case; the first of a title wins.
// The lowered titles are found through one open-addressed array of their columns:
// no allocation per title, which a log of 10^5 items feels.
class ParametricColumns {
public:
    // A negative column count is taken as zero. The slot array is the next power of two at or
    // above 2n+2, so it always has more slots than keys and a probe always reaches an empty slot.
    // Example: 5 columns give 12, rounded to 16 slots, mask 15; no columns still give 2 slots.
    explicit ParametricColumns(const ZelkCsv& t) {
        const int n = std::max(0, t.columnItem_count());
        const tCsv_columnItemInfo* cols = t.getColumnItem();
        _keys.resize(size_t(n));
        _mask = std::bit_ceil(2 * size_t(n) + 2) - 1;
        _slots.assign(_mask + 1, -1);
        // Columns that are not parametric or have no title keep an empty key and no slot. A later
        // column with the same lowered title probes to the earlier one's slot and is not entered,
        // so the first column of a title wins.
        for (int c = 0; c < n; ++c) {
            if (!cols[c].isParametric || !cols[c].title) continue;
            _keys[size_t(c)] = lowered(cols[c].title);
            size_t h = slotOf(_keys[size_t(c)]);
            if (_slots[h] < 0) _slots[h] = c;
        }
    }
    // The first parametric column of the lowered title `key`, -1 when there is none.
    int find(const std::string& key) const { return _slots[slotOf(key)]; }

private:
    // Linear probing from the hash: the probe stops at an empty slot (-1) or at the slot whose
    // column has this key. So find returns the column when the key is present and -1 when it is
    // not.
    size_t slotOf(const std::string& key) const {
        size_t h = std::hash<std::string>{}(key) & _mask;
        while (_slots[h] >= 0 && _keys[size_t(_slots[h])] != key) h = (h + 1) & _mask;
        return h;
    }
    std::vector<std::string> _keys;  // per column; empty for a column not listed
    std::vector<int> _slots;
    size_t _mask = 0;
};

// The five statistics of `values` (the missing value skipped) into the summary rows at `slot`.
void statisticsInto(std::vector<double>& values, tTrend_entry* rows, double tTrend_entry::*field) {
    // Every result starts as kZelk_noValue, so an empty `values` leaves all five summary cells
    // missing.
    double mx = kZelk_noValue, mn = kZelk_noValue, span = kZelk_noValue, avg = kZelk_noValue, sd = kZelk_noValue;
    if (!values.empty())
        ZMATH_FindMaxMinSpanAvgStdevRmsMedDouble_1D(values.data(), SInt32(values.size()), 0, SInt32(values.size()), &mx,
                                                    &mn, &span, &avg, &sd, nullptr, nullptr);
    rows[kRowMax].*field = mx;
    rows[kRowMin].*field = mn;
    rows[kRowAvg].*field = avg;
    rows[kRowStdev].*field = sd;
    rows[kRowSpan].*field = span;
}

// A cell of the summary: the number, or "NA".
std::string cell(double v, bool shown) {
    // Each cell is a tab and a 7-wide field: 1.5 prints as "\t  1.500". "NA" appears for a stage
    // that is not shown or a missing value.
    return shown && v != kZelk_noValue ? pf::number::text("\t%7.3f", v) : pf::number::text("\t%7s", "NA");
}

// The summary table of the item: entries in display order, then the stage statistics and limits.
std::string summaryText(const std::string& title, const std::vector<tTrend_entry>& entries, int n,
                        const std::vector<const tTrend_entry*>& sorted,
                        const std::array<tTrend_stepInfo, kTrend_stageCount>& steps) {
    // With no entries the summary is only the title and the notice.
    std::string t = pf::number::text("[%s]\n", title.c_str());
    if (n <= 0) return t + "\n!!!NO MODULE TO CORRELATE!!!\n";
    t += pf::number::text("%d samples\n", n);
    t += pf::number::text("%4s\t%-18s", "idx", "sn");
    for (int s = 0; s < kTrend_stageCount; ++s) t += pf::number::text("\t%7d", s);
    t += pf::number::text("\t%7s\t%7s\t%7s\n", "avg", "span", "stdev");
    t += "--------------------------\n";
    for (int i = 0; i < n; ++i) {
        // `sorted` holds the display order, and its first n pointers are the entries.
        const tTrend_entry& e = *sorted[size_t(i)];
        t += pf::number::text("%4d\t%-18s ", e.index, e.sn.c_str());
        for (int s = 0; s < kTrend_stageCount; ++s) t += cell(e.value[size_t(s)], true);
        t += pf::number::text("\t%7.3f\t%7.3f\t%7.3f\n", e.avg, e.span, e.stdev);
    }
    t += "--------------------------\n";
    // The five summary rows, indexed by SummaryRow. Unlike `sorted`, they include the span row.
    const tTrend_entry* rows = entries.data() + n;
    // `of` maps an accessor of a row to the printed value. Stage cells get the NA rule; the last
    // three columns are printed as numbers with no NA check.
    auto row = [&](const std::string& name, auto&& of) {
        t += pf::number::text("\t%22s", name.c_str());
        for (int s = 0; s < kTrend_stageCount; ++s)
            t += cell(of([&](const tTrend_entry& r) { return r.value[size_t(s)]; }), steps[size_t(s)].isValid);
        t += pf::number::text("\t%7.3f\t%7.3f\t%7.3f\n", of([](const tTrend_entry& r) { return r.avg; }),
                              of([](const tTrend_entry& r) { return r.span; }),
                              of([](const tTrend_entry& r) { return r.stdev; }));
    };
    auto plain = [&](SummaryRow which) {
        return [&rows, which](auto&& field) { return field(rows[which]); };
    };
    // Average plus k deviations, per field. Example: avg 10, stdev 0.5 and k = -2 give 9.000.
    auto sigma = [&](double k) {
        return [&rows, k](auto&& field) { return field(rows[kRowAvg]) + k * field(rows[kRowStdev]); };
    };
    row("average", plain(kRowAvg));
    row("stdev", plain(kRowStdev));
    row(pf::number::text("-%d sigma", 2), sigma(-2));
    row("min", plain(kRowMin));
    row("max", plain(kRowMax));
    row("span", plain(kRowSpan));
    row(pf::number::text("+%d sigma", 2), sigma(2));
    // Upper limits first, then lower, each on its own line.
    for (int upper = 1; upper >= 0; --upper) {
        t += pf::number::text("\t%22s", upper ? "upperLimit" : "lowerLimit");
        for (int s = 0; s < kTrend_stageCount; ++s) {
            const tTrend_stepInfo& st = steps[size_t(s)];
            t += cell(upper ? st.upperLimit : st.lowerLimit, st.isValid);
        }
        t += "\n";
    }
    return t;
}

// The summary rows after the `n` entries: per stage over the entries' values,
// and over their avg, span and stdev.
void addSummaryRows(std::vector<tTrend_entry>& entries, int n, const std::array<tTrend_stepInfo, kTrend_stageCount>& steps) {
    // Appends the summary rows after the n entries, numbered n, n+1 and so on. Every value starts
    // missing, so stages that are not valid stay missing.
    entries.resize(size_t(n) + kSummaryRows);
    tTrend_entry* rows = entries.data() + n;
    for (int k = 0; k < kSummaryRows; ++k) {
        rows[k].index = n + k;
        rows[k].value.fill(kZelk_noValue);
    }
    std::vector<double> values;
    values.reserve(size_t(n));
    // Statistics per valid stage over all n entries. Entries from followSerials carry a value at
    // every valid stage, because earlier stages are invalid and later ones must hold the serial
    // number.
    for (int s = 0; s < kTrend_stageCount; ++s) {
        if (!steps[size_t(s)].isValid) continue;
        values.clear();
        for (int i = 0; i < n; ++i) values.push_back(entries[size_t(i)].value[size_t(s)]);
        double mx = kZelk_noValue, mn = kZelk_noValue, span = kZelk_noValue, avg = kZelk_noValue, sd = kZelk_noValue;
        // With no entries, ZMATH is not called and the stage's summary cells stay missing.
        if (n > 0)
            ZMATH_FindMaxMinSpanAvgStdevRmsMedDouble_1D(values.data(), n, 0, n, &mx, &mn, &span, &avg, &sd, nullptr, nullptr);
        rows[kRowMax].value[size_t(s)] = mx;
        rows[kRowMin].value[size_t(s)] = mn;
        rows[kRowAvg].value[size_t(s)] = avg;
        rows[kRowStdev].value[size_t(s)] = sd;
        rows[kRowSpan].value[size_t(s)] = span;
    }
    // The same five statistics over the entries' own avg, span and stdev fields, stored in those
    // fields of the summary rows.
    for (double tTrend_entry::*field : {&tTrend_entry::avg, &tTrend_entry::span, &tTrend_entry::stdev}) {
        values.clear();
        for (int i = 0; i < n; ++i) values.push_back(entries[size_t(i)].*field);
        statisticsInto(values, rows, field);
    }
}

// Display order: by stdev when asked, ties in list order; then four summary rows.
std::vector<const tTrend_entry*> displayOrder(const std::vector<tTrend_entry>& entries, int n, bool sortByStdev) {
    // Room for n entries plus four summary rows. graph_trend::setData_title needs at least count+4
    // pointers, and collectHighlighted reads them at n..n+3.
    std::vector<const tTrend_entry*> sorted;
    sorted.reserve(size_t(n) + 4);
    for (int i = 0; i < n; ++i) sorted.push_back(&entries[size_t(i)]);
    if (sortByStdev && n >= 2)
        std::stable_sort(sorted.begin(), sorted.end(), [](const tTrend_entry* a, const tTrend_entry* b) { return a->stdev < b->stdev; });
    const tTrend_entry* rows = entries.data() + n;
    // This order is the one collectHighlighted reads: max, min, avg, stdev. The span row is not
    // handed on.
    for (int k : {kRowMax, kRowMin, kRowAvg, kRowStdev}) sorted.push_back(&rows[k]);
    return sorted;
}

}  // namespace

// `stage` indexes _csv unchecked, so it must be below kTrend_stageCount.
trend_model::StageLoad trend_model::loadStage(const std::string& path, int stage) {
    // The new table is read before the old one goes: a file that does not load
    // leaves the stage showing what it showed, its alert saying why.
    std::shared_ptr<ZelkCsv> loaded = ZelkCsv::initWithCsvFile_filePathName(path.c_str(), true);
    // A failed load replaces nothing only when the stage already holds a valid table. Otherwise
    // the failed (possibly null) table takes the slot and the result is invalid.
    if (!(loaded && loaded->isValid() && loaded->config_count() > 0) && isStageValid(stage)) return StageLoad::kept;
    _csv[size_t(stage)] = std::move(loaded);
    return isStageValid(stage) ? StageLoad::valid : StageLoad::invalid;
}

// Valid means non-null, reported valid, and with at least one configuration.
bool trend_model::isStageValid(int stage) const {
    const auto& t = _csv[size_t(stage)];
    return t && t->isValid() && t->config_count() > 0;
}

int trend_model::validStageCount() const {
    int n = 0;
    for (int s = 0; s < kTrend_stageCount; ++s) n += isStageValid(s);
    return n;
}

// The lowest-numbered valid stage, or -1 when none is valid. Every stage before it is therefore
// invalid.
int trend_model::referenceStage() const {
    for (int s = 0; s < kTrend_stageCount; ++s)
        if (isStageValid(s)) return s;
    return -1;
}

// Items come in the reference's column order. Each must be found, ignoring case, as a parametric
// column of every later valid stage; earlier stages are invalid by definition of the reference.
std::vector<tTrend_item> trend_model::commonItems(bool limitedOnly) const {
    std::vector<tTrend_item> items;
    const int ref = referenceStage();
    if (ref < 0) return items;
    std::vector<ParametricColumns> others;
    for (int s = ref + 1; s < kTrend_stageCount; ++s)
        if (isStageValid(s)) others.emplace_back(*_csv[size_t(s)]);
    const ZelkCsv& t = *_csv[size_t(ref)];
    const tCsv_columnItemInfo* cols = t.getColumnItem();
    const ParametricColumns listed(t);
    for (int c = 0; c < t.columnItem_count(); ++c) {
        if (!cols[c].isParametric || !cols[c].title) continue;
        const std::string key = lowered(cols[c].title);
        // Skips a repeat of a title, so each title is listed once, at its first column.
        if (listed.find(key) != c) continue;
        const bool common = std::all_of(others.begin(), others.end(), [&](const auto& m) { return m.find(key) >= 0; });
        if (!common) continue;
        // limitedOnly drops items with neither an upper nor a lower limit.
        if (limitedOnly && cols[c].limit_upper == kZelk_noValue && cols[c].limit_lower == kZelk_noValue) continue;
        items.push_back({cols[c].title, c});
    }
    return items;
}

// Returns false only when fewer than two stages are valid, and then `out` is untouched. An unknown
// tag or a stage lacking the title still succeeds, with zero entries and all-missing summary rows.
bool trend_model::build(int tag, bool sortByStdev, tTrend_built& out) const {
    const int ref = referenceStage();
    if (ref < 0 || validStageCount() < 2) return false;
    std::array<int, kTrend_stageCount> column{};
    std::array<tTrend_stepInfo, kTrend_stageCount> steps{};
    std::string title;
    const bool haveItem = itemColumns(ref, tag, title, column, steps);
    std::vector<tTrend_entry> entries;
    bool allColumns = true;
    for (int s = 0; s < kTrend_stageCount; ++s)
        if (steps[size_t(s)].isValid && column[size_t(s)] < 0) allColumns = false;
    if (haveItem && allColumns) entries = followSerials(ref, tag, column, steps);
    const int n = int(entries.size());
    // Runs before the summary rows exist, so only real entries are matched.
    carryHighlights(entries);
    addSummaryRows(entries, n, steps);
    // `sorted` points into `entries`' buffer. Move-assigning the vector into `out` hands that
    // buffer over, and nothing resizes it afterwards, so the pointers stay good.
    std::vector<const tTrend_entry*> sorted = displayOrder(entries, n, sortByStdev);

    out.title = title;
    out.steps = steps;
    out.count = n;
    out.entries = std::move(entries);
    out.sorted = std::move(sorted);
    return true;
}

// The item by its title in the reference stage; each stage reads its own column
// of that title, and its limits there. False when `tag` is no item of the reference.
bool trend_model::itemColumns(int ref, int tag, std::string& title, std::array<int, kTrend_stageCount>& column,
                              std::array<tTrend_stepInfo, kTrend_stageCount>& steps) const {
    const ZelkCsv& refTable = *_csv[size_t(ref)];
    const bool haveItem = tag >= 0 && tag < refTable.columnItem_count();
    // A tag outside the reference's columns, or an untitled column, gives an empty title.
    title = haveItem && refTable.getColumnItem()[tag].title ? refTable.getColumnItem()[tag].title : "";
    const std::string key = lowered(title.c_str());
    column.fill(-1);
    for (int s = 0; s < kTrend_stageCount; ++s) {
        // Validity is set for every stage even without an item, so the graph and summary still
        // know which stages are loaded.
        steps[size_t(s)].isValid = isStageValid(s);
        if (!steps[size_t(s)].isValid || !haveItem) continue;
        // The reference uses `tag` itself. Other stages look the title up and get their first
        // column of it, or -1.
        column[size_t(s)] = s == ref ? tag : ParametricColumns(*_csv[size_t(s)]).find(key);
        if (column[size_t(s)] < 0) continue;
        const tCsv_columnItemInfo& c = _csv[size_t(s)]->getColumnItem()[column[size_t(s)]];
        steps[size_t(s)].upperLimit = c.limit_upper;
        steps[size_t(s)].lowerLimit = c.limit_lower;
    }
    return haveItem;
}

// The entries: each final serial number of the reference with a value, found by
// its exact text among the final rows of every later valid stage.
std::vector<tTrend_entry> trend_model::followSerials(int ref, int tag, const std::array<int, kTrend_stageCount>& column,
                                                     const std::array<tTrend_stepInfo, kTrend_stageCount>& steps) const {
    std::vector<tTrend_entry> entries;
    // The string_view keys point into the tables' serial strings. The maps live only for this
    // call, while _csv keeps the tables.
    std::array<std::unordered_map<std::string_view, double>, kTrend_stageCount> bySerial;
    for (int s = ref + 1; s < kTrend_stageCount; ++s) {
        if (!steps[size_t(s)].isValid) continue;
        // Only the first configuration's final rows are read, with the serial number in string
        // column 0.
        const tCsv_categoryDataInfo& all = _csv[size_t(s)]->getConfigInfo()[0];
        auto& m = bySerial[size_t(s)];
        m.reserve(all.data_count_final);
        for (size_t r = 0; r < all.data_count_final; ++r) {
            const double v = all.datArr_final[r][column[size_t(s)]];
            const char* sn = all.strArr_final[r][0];
            // emplace keeps the first row of a serial number that repeats within a stage.
            if (v != kZelk_noValue && sn) m.emplace(sn, v);
        }
    }
    const tCsv_categoryDataInfo& all = _csv[size_t(ref)]->getConfigInfo()[0];
    entries.reserve(all.data_count_final + kSummaryRows);
    // Every reference row with a value becomes a candidate, so a serial repeated in the reference
    // gives repeated entries.
    for (size_t r = 0; r < all.data_count_final; ++r) {
        const double v = all.datArr_final[r][tag];
        const char* sn = all.strArr_final[r][0];
        if (v == kZelk_noValue || !sn) continue;
        tTrend_entry e;
        e.value.fill(kZelk_noValue);
        e.value[size_t(ref)] = v;
        bool everywhere = true;
        // The search stops at the first later valid stage lacking the serial, and the entry is
        // dropped.
        for (int s = ref + 1; s < kTrend_stageCount && everywhere; ++s) {
            if (!steps[size_t(s)].isValid) continue;
            const auto it = bySerial[size_t(s)].find(sn);
            if (it == bySerial[size_t(s)].end())
                everywhere = false;
            else
                e.value[size_t(s)] = it->second;
        }
        if (!everywhere) continue;
        // The index is the position among kept entries. The graph sorts by it to recover list
        // order.
        e.index = int(entries.size());
        e.sn = sn;
        // Statistics over the whole value array; stages that are not valid hold kZelk_noValue.
        ZMATH_FindMaxMinSpanAvgStdevRmsMedDouble_1D(e.value.data(), kTrend_stageCount, 0, kTrend_stageCount, &e.max,
                                                    &e.min, &e.span, &e.avg, &e.stdev, nullptr, nullptr);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Highlights and colours of the kept entries carry over by exact serial number.
void trend_model::carryHighlights(std::vector<tTrend_entry>& entries) const {
    // Keys view the sn strings of the current _entries. Nothing changes them during this const
    // call.
    std::unordered_map<std::string_view, const tTrend_entry*> marked;
    for (int i = 0; i < _entryCount; ++i)
        if (_entries[size_t(i)].isSelected || _entries[size_t(i)].hasColor) marked.emplace(_entries[size_t(i)].sn, &_entries[size_t(i)]);
    if (marked.empty()) return;
    for (tTrend_entry& e : entries) {
        const auto it = marked.find(e.sn);
        if (it == marked.end()) continue;
        // Both flags and the colour are copied, even when hasColor is false.
        e.isSelected = it->second->isSelected;
        e.hasColor = it->second->hasColor;
        e.r = it->second->r, e.g = it->second->g, e.b = it->second->b;
    }
}

// Moving the built vector keeps its buffer, so _entries_sorted still points into _entries. The
// summary text is rebuilt from the adopted data.
void trend_model::adopt(tTrend_built&& built) {
    _entries = std::move(built.entries);
    _entries_sorted = std::move(built.sorted);
    _entryCount = built.count;
    _stepInfo = built.steps;
    _title = built.title;
    _summary = summaryText(_title, _entries, _entryCount, _entries_sorted, _stepInfo);
}

// The tables, the stage information and the summary text are left as they were.
void trend_model::clearTrend() {
    _entries.clear();
    _entries_sorted.clear();
    _entryCount = 0;
    _title.clear();
}

// Drops every loaded table. The title, stage information and summary text stay.
void trend_model::clearAll() {
    for (auto& t : _csv) t.reset();
    _entries.clear();
    _entries_sorted.clear();
    _entryCount = 0;
}

// `index` counts entries in list order; summary rows are out of range. The first highlight of an
// uncoloured entry gives it red, and removing a highlight keeps its colour.
bool trend_model::toggleHighlight(int index) {
    if (index < 0 || index >= _entryCount) return false;
    tTrend_entry& e = _entries[size_t(index)];
    e.isSelected = !e.isSelected;
    if (e.isSelected && !e.hasColor) {
        e.r = 1, e.g = 0, e.b = 0;
        e.hasColor = true;
    }
    return true;
}

// Only the three components change; hasColor and the highlight stay as they were.
bool trend_model::setColour(int index, float r, float g, float b) {
    if (index < 0 || index >= _entryCount) return false;
    tTrend_entry& e = _entries[size_t(index)];
    e.r = r;
    e.g = g;
    e.b = b;
    return true;
}
