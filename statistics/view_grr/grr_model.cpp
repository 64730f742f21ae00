// The GR&R page's data: criteria, analysis, choice, chart range and summaries.
#include "grr_model.h"

#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>

#include "ZelkClock.h"
#include "number/pf_number.h"

namespace {

using pf::number::text;

// A value counts as present unless it equals the kZelk_noValue marker, so NaN is present here;
// `measured` also rejects NaN, and chartRange needs that before it can do arithmetic on the mean
// and spread.
bool present(double v) { return v != kZelk_noValue; }
bool measured(double v) { return present(v) && !std::isnan(v); }

// Writes a LOG_NOTICE syslog line holding the clock stamp, the method text and the line number,
// labelled as coming from graph_grr.
void trace(const char* method, int line) {
    syslog(LOG_NOTICE, "[%s %s:[graph_grr %s]:%d]", zelk_clockStamp().c_str(), "graph_grr.cpp", method, line);
}

// The first golden sample of a tester, else its first sample.
grr_sample* referenceSample(grr_tester* t) {
    // A tester with no golden sample falls back to its first sample, so chartItem still has an
    // item to chart; chartItem checks the result for null.
    for (unsigned i = 0; i < t->sample_count(); ++i)
        if (t->sampleAt(i)->isGoldenSample()) return t->sampleAt(i);
    return t->sampleAt(0);
}

// Unlike referenceSample there is no fallback: a tester without a golden sample gets null, and
// grrSummary then lists no items for it.
grr_sample* firstGoldenSample(grr_tester* t) {
    for (unsigned i = 0; i < t->sample_count(); ++i)
        if (t->sampleAt(i)->isGoldenSample()) return t->sampleAt(i);
    return nullptr;
}

// A missing per-item result row reads as kGrrResult_unknown; the caller clamps that into the range
// of kGrrResultStr.
int entry2(const int* column, unsigned c) { return column ? column[c] : kGrrResult_unknown; }

}  // namespace

// `width` is used only for the "NA" case, where it pads the text to the conversion's own width.
// For example, ("%9.1f", 9, missing) gives "NA" right-aligned in 9 characters, so a table column
// stays aligned.
std::string grr_figure(const char* conversion, int width, double v) {
    if (!present(v)) return text("%*s", width, "NA");
    return text(conversion, v);
}

// A null row pointer gives the missing marker, which grr_figure then prints as "NA".
double grr_entry(const double* column, unsigned c) { return column ? column[c] : kZelk_noValue; }

grr_model::grr_model(std::string criteriaPath) : _criteriaFileName(std::move(criteriaPath)) {}

grr_model::~grr_model() {
    // The analysis borrows the criteria table's texts: it goes first.
    _manager.reset();
    _criteriaTable.reset();
}

// Clearing the name is how a criteria table that failed to load leaves nothing to watch.
void grr_model::openCriteria() {
    loadCriteria();
    if (!_criteriaTable || !_criteriaTable->isValid()) _criteriaFileName.clear();
}

void grr_model::loadCriteria() {
    // A new table only once the analysis that borrows the old one is gone.
    _manager.reset();
    // The manager was already reset above, so the old table can be replaced here while nothing
    // borrows it.
    _criteriaTable = ZelkCsv::initWithCsvFile_filePathName(_criteriaFileName.c_str(), false);
    // The title comes from the first cell only when the table is valid; otherwise it is the empty
    // string.
    const char* first = _criteriaTable && _criteriaTable->isValid() ? _criteriaTable->theFirstCellString() : nullptr;
    _title = first ? first : "";
}

bool grr_model::load(const std::vector<std::string>& paths, bool fresh) {
    // These pointers stay valid only while `paths` is alive; openCsvFile gets them as an array
    // with a count.
    std::vector<const char*> list;
    for (const std::string& p : paths) list.push_back(p.c_str());
    const std::shared_ptr<ZelkCsv> table = ZelkCsv::openCsvFile(list.data(), list.size());
    std::unique_ptr<ZelkGrr> next;
    // The criteria table, when usable, is handed over before the measurement table.
    if (table && table->isValid()) {
        next = std::make_unique<ZelkGrr>();
        // A criteria table that did not load is no criteria: handed over it would be
        // taken for a measurement table and raise a false input error.
        if (_criteriaTable && _criteriaTable->isValid() && _criteriaTable->csvType() == 1)
            next->setCsv(_criteriaTable);
        else
            trace("loadFiles: no GR&R criteria", __LINE__);
        next->setCsv(table);
    }
    // On failure `_manager` is left as it was, so the analysis on display stays; a built but
    // invalid `next` is discarded here.
    if (!next || !next->isValid()) return false;
    _manager = std::move(next);
    if (_manager->getAllTester()) std::printf("%s\n", _manager->getAllTester()->tester_name());
    if (fresh) {
        _column = -1;
        _tester = -1;
    } else {
        // The same choice on the reloaded files, when it still exists.
        if (unsigned(_column) >= _manager->column_count()) _column = -1;
        if (unsigned(_tester) >= _manager->getTesterCount()) _tester = -1;
    }
    // The data changed even when the choice did not, so the summaries must be rebuilt.
    _summariesStale = true;
    return true;
}

bool grr_model::selectColumn(int index) {
    // The unsigned cast rejects negative indexes too. Picking the same index again returns false
    // and leaves the summaries untouched.
    if (!_manager || unsigned(index) >= _manager->column_count() || index == _column) return false;
    _column = index;
    _summariesStale = true;
    return true;
}

bool grr_model::selectTester(int index) {
    if (!_manager || unsigned(index) >= _manager->getTesterCount() || index == _tester) return false;
    _tester = index;
    _summariesStale = true;
    return true;
}

bool grr_model::chartItem(grr_chartItem& c) const {
    // The fields of `c` are filled in order and it returns at the first missing piece, so on false
    // `c` may be only partly set.
    if (!_manager || _column < 0 || _tester < 0) return false;
    c.col = unsigned(_column);
    if (c.col >= _manager->column_count() || unsigned(_tester) >= _manager->getTesterCount()) return false;
    c.T = _manager->testerAt(unsigned(_tester));
    c.G = _manager->getGoldenTester();
    c.all = _manager->getAllTester();
    if (!c.T || !c.G || !c.all) return false;
    grr_sample* S = referenceSample(c.T);
    grr_sample* A = c.all->getAllSample();
    c.d = S ? S->dataAt(c.col) : nullptr;
    c.a = A ? A->dataAt(c.col) : nullptr;
    if (!c.d || !c.a) return false;
    const char* title = _manager->columnAt(c.col)->title;
    c.itemTitle = title ? title : "";
    c.tName = c.T->tester_name() ? c.T->tester_name() : "";
    c.gName = c.G->tester_name() ? c.G->tester_name() : "";
    c.goldenCount = c.T->golden_sample_count();
    // A missing grr_stdev gives spread bars of three standard deviations.
    c.k = present(c.d->grr_stdev) ? c.d->grr_stdev : 3;
    return true;
}

bool grr_model::chartRange(grr_chartItem& c, bool withTestLimits) const {
    // This expects a `c` that chartItem filled successfully, because it dereferences c.a, c.d and
    // c.G.
    const grr_data* a = c.a;
    const grr_data* d = c.d;
    if (!measured(a->avg) || !measured(a->std)) return false;
    const double mean = a->avg, sd = a->std;
    // Worked example: mean 10 and sd 0.5 start at 8.5..11.5. An upper limit of 12 widens hi to
    // 12.5, and a grr_limit of 3 then widens the range to 7..13.
    double lo = mean - 3 * sd, hi = mean + 3 * sd;
    const grr_sample* g0 = c.G->sampleAt(0);
    // The golden tester's first sample supplies the other set of limits; the const_cast is needed
    // only because dataAt is not const.
    const grr_data* gd0 = g0 ? const_cast<grr_sample*>(g0)->dataAt(c.col) : nullptr;
    if (withTestLimits) {
        for (const grr_data* x : {gd0, d}) {
            if (!x) continue;
            if (present(x->limit_upper)) hi = std::max(hi, x->limit_upper + sd);
            if (present(x->limit_lower)) lo = std::min(lo, x->limit_lower - sd);
        }
    }
    if (present(d->grr_limit)) {
        hi = std::max(hi, mean + d->grr_limit);
        lo = std::min(lo, mean - d->grr_limit);
    }
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    // A span of at most 1% of |lo| counts as flat. For example, sd 0 at mean 5 gives 5..5, and 0
    // <= 0.05, so the range becomes 4.95..5.05. At mean 0 the half-width is 1e-9.
    if (hi - lo <= std::fabs(lo / 100)) {
        // All values alike: a small window around them, never of zero width.
        const double centre = (hi + lo) / 2;
        const double half = std::max(std::fabs(centre) / 100, 1e-9);
        lo = centre - half;
        hi = centre + half;
    }
    c.lo = lo;
    c.hi = hi;
    return true;
}

bool grr_model::refreshSummaries() {
    // The rebuild happens only after load or a select call marked the texts stale; the true result
    // tells the caller there is something new to show.
    if (!_summariesStale) return false;
    buildSummaries();
    _summariesStale = false;
    return true;
}

void grr_model::buildSummaries() {
    if (!_manager || _column < 0 || _tester < 0) {
        // Nothing chosen in the files now loaded: the texts of earlier files would mislead.
        _summaryFom.clear();
        _summaryGrr.clear();
        return;
    }
    const unsigned col = unsigned(_column);
    grr_tester* T = _manager->testerAt(unsigned(_tester));
    const grr_column* column = _manager->columnAt(col);
    // If the tester or column cannot be found, both texts are left as they were.
    if (!T || !column) return;
    _summaryFom = fomSummary(T, column, col);
    _summaryGrr = grrSummary();
}

// The chosen tester's figures of the chosen item, sample by sample.
std::string grr_model::fomSummary(grr_tester* T, const grr_column* column, unsigned col) const {
    const char* itemTitle = column->title ? column->title : "";
    std::string f;
    // Masking with 3 keeps the index into kTesterTypeStr within 0..3, and the clamp on grr_result
    // keeps that index within 0..2.
    f = text("[%s]\nTesterID: %s [%s tester]\n\n", itemTitle, T->tester_name(), kTesterTypeStr[T->tester_type() & 3]);
    f += "GRR_GROUP_AVG   = " + grr_figure("%10f", 10, grr_entry(T->pGroupAverage(), col)) + "\n";
    f += "GRR_PCT_ERR_MAX = " + grr_figure("%9.1f", 9, grr_entry(T->pGrrPctErrMax(), col)) + "%\n";
    f += "GRR_PCT_ERR_MIN = " + grr_figure("%9.1f", 9, grr_entry(T->pGrrPctErrMin(), col)) + "%\n";
    f += text("GRR_RESULT      = %10s\n\n", kGrrResultStr[std::clamp(T->grr_result(), 0, 2)]);
    f += text("Sample Count    = %d\n", int(T->sample_count()));
    if (T->sample_count() > 0) {
        // The first column is at least 13 wide and grows to the longest serial number. The format
        // is built at run time; a 20-character serial gives "%-20s\t".
        int width = 13;
        for (unsigned i = 0; i < T->sample_count(); ++i)
            width = std::max(width, int(strlen(T->sampleAt(i)->serial_number())));
        const std::string first = text("%%-%ds\t", width);
        // Appends a heading and then one row per sample. `values` picks that table's fields and
        // `percent` appends "%" after each one. A sample with no data for the item gets only its
        // serial number.
        auto table = [&](const char* name, std::initializer_list<const char*> heads,
                         const std::function<std::vector<double>(const grr_data&)>& values, bool percent) {
            f += name;
            f += text(first.c_str(), "serail number");
            for (const char* h : heads) f += text("%13s\t", h);
            f += "\n-------------\n";
            for (unsigned i = 0; i < T->sample_count(); ++i) {
                grr_sample* sample = T->sampleAt(i);
                f += text(first.c_str(), sample->serial_number());
                const grr_data* d = sample->dataAt(col);
                if (d)
                    for (double v : values(*d)) f += grr_figure("%13f", 13, v) + (percent ? "%\t" : "\t");
                f += "\n";
            }
        };
        table("\n[GRR_CRITERIA_TABLE]\n", {"avg_golden", "grr_limit", "grr_limit_up", "grr_limit_dn"},
              [](const grr_data& d) { return std::vector<double>{d.avg_golden, d.grr_limit, d.grr_limit_upper, d.grr_limit_lower}; },
              false);
        table("\n[GRR_TEST_RESULT_TABLE]\n", {"avg", "stdev", "grr_stdev", "bound_up", "bound_dn"},
              [](const grr_data& d) {
                  return std::vector<double>{d.avg, d.std, d.grr_stdev, d.bound_upper, d.bound_lower};
              },
              false);
        table("\n[GRR_PCT_ERR_UPPER/LOWER]\n", {"pct_err_upper", "pct_err_lower"},
              [](const grr_data& d) { return std::vector<double>{d.grr_pct_err_upper, d.grr_pct_err_lower}; }, true);
        // These two rows and the group averages are per-tester figures, so they are printed once
        // rather than once per sample.
        f += "\n[GRR_PCT_ERR_MAX/MIN]\n";
        f += text("%s\t", "     pct_err_max") + grr_figure("%13f", 13, grr_entry(T->pGrrPctErrMax(), col)) + "% (exp.<= 100%)\n";
        f += text("%s\t", "     pct_err_min") + grr_figure("%13f", 13, grr_entry(T->pGrrPctErrMin(), col)) + "% (exp.>=-100%)\n";
        f += text("%s\t%s\n", "     grr", kGrrResultStr[std::clamp(T->grr_result(), 0, 2)]);
        f += "\n[GRR_GROUP_AVG]\n";
        f += text("%s\t", "group_avg_golden") + grr_figure("%13f", 13, grr_entry(T->pGroupAverage_golden(), col)) + "\n";
        f += text("%s\t", "       group_avg") + grr_figure("%13f", 13, grr_entry(T->pGroupAverage(), col)) + "\n";
    }

    return f;
}

// Every tester but the golden one: its verdict and the GR&R items' errors.
std::string grr_model::grrSummary() const {
    std::string r = "GRR Summary\n";
    grr_tester* G = _manager->getGoldenTester();
    // The golden tester is skipped by pointer, so only the other testers get a block.
    for (unsigned k = 0; k < _manager->getTesterCount(); ++k) {
        grr_tester* t = _manager->testerAt(k);
        // Every tester but the golden one: a target named like "HALL-3" is one too.
        if (!t || t == G) continue;
        r += text("\nTesterID: %s [%s tester]\n\n", t->tester_name(), kTesterTypeStr[t->tester_type() & 3]);
        r += text("\tGRR Result     : %7s\n", kGrrResultStr[std::clamp(t->grr_result(), 0, 2)]);
        r += "\tGRR PCT_ERR_MIN: " + grr_figure("%7.1f", 7, t->grr_pct_err_min()) + "\n";
        r += "\tGRR PCT_ERR_MAX: " + grr_figure("%7.1f", 7, t->grr_pct_err_max()) + "\n\n";
        // The item rows come from the tester's first golden sample. A tester without one still
        // gets its header and verdict lines, but no item rows.
        grr_sample* s = firstGoldenSample(t);
        int width = 3;
        std::vector<unsigned> items;
        for (unsigned c = 0; s && c < s->data_count(); ++c) {
            const grr_data* d = s->dataAt(c);
            // Only GR&R items are listed, and the first column is widened to the longest title,
            // with a minimum of 3.
            if (!d->isGrrParam) continue;
            items.push_back(c);
            width = std::max(width, int(strlen(d->title ? d->title : "")));
        }
        const std::string first = text("\t%%-%ds\t", width);
        r += text(first.c_str(), "FOM");
        for (const char* h : {" grr_result", "pct_err_min", "pct_err_max"}) r += text("%s\t", h);
        r += "\n\t-------------\n";
        for (unsigned c : items) {
            const grr_data* d = s->dataAt(c);
            r += text(first.c_str(), d->title ? d->title : "");
            // The per-item verdict comes from the tester's result row and is clamped into the
            // string table's range like the overall verdict.
            r += text("%11s\t", kGrrResultStr[std::clamp(entry2(t->pGrrResult(), c), 0, 2)]);
            r += grr_figure("%11.1f", 11, grr_entry(t->pGrrPctErrMin(), c)) + "\t" + grr_figure("%11.1f", 11, grr_entry(t->pGrrPctErrMax(), c)) +
                 "\t\n";
        }
        r += "\n";
    }
    return r;
}
