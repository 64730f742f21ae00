// The GR&R page's data without a widget: the criteria table and the analysis of
// the measurement files built over it, the chosen item and tester, what a chart
// of that choice shows, and the two summary texts. The graph holds one and adds
// the drawing, the mouse, the drops and the file watch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ZelkGrr.h"

// What a chart of the chosen item and tester shows: the tester against the golden
// one, and one value range for both axes.
struct grr_chartItem {
    unsigned col = 0;
    grr_tester* T = nullptr;    // the tester shown (vertical)
    grr_tester* G = nullptr;    // the golden tester (horizontal)
    grr_tester* all = nullptr;  // every sample together
    const grr_data* d = nullptr;  // the item of the tester's reference sample
    const grr_data* a = nullptr;  // the item over all samples
    const char* itemTitle = "";
    const char* tName = "";
    const char* gName = "";
    unsigned goldenCount = 0;
    double k = 3;  // the spread bars' height in standard deviations
    double lo = 0, hi = 0;
};

class grr_model {
public:
    // The criteria table's path; nothing is read until openCriteria.
    explicit grr_model(std::string criteriaPath);
    ~grr_model();
    grr_model(const grr_model&) = delete;
    grr_model& operator=(const grr_model&) = delete;

    // Reads the criteria table the first time: one that does not load leaves the
    // name empty (nothing to watch).
    void openCriteria();
    // Reads the criteria table again; the analysis over the old one is dropped.
    void loadCriteria();
    // Builds the analysis of the measurement files (several are merged beside the
    // first) over the criteria. False, with the analysis on display kept, when
    // they do not make one. `fresh` forgets the choice; a reload keeps it where
    // it still exists.
    bool load(const std::vector<std::string>& paths, bool fresh);

    // The choice of item and tester; false when out of range or unchanged.
    bool selectColumn(int index);
    bool selectTester(int index);

    // The chosen item and tester with its names, or false when nothing drawable is chosen.
    bool chartItem(grr_chartItem& c) const;
    // The range of both axes: three deviations around the mean of all samples,
    // widened to the shown test limits and the GR&R limit. False when not finite.
    bool chartRange(grr_chartItem& c, bool withTestLimits) const;

    // Rebuilds the summaries when the choice or the files changed since; true when it did.
    bool refreshSummaries();

    ZelkGrr* manager() const { return _manager.get(); }
    const std::string& criteriaFileName() const { return _criteriaFileName; }
    const std::string& title() const { return _title; }
    int column() const { return _column; }
    int tester() const { return _tester; }
    const std::string& summaryFom() const { return _summaryFom; }
    const std::string& summaryGrr() const { return _summaryGrr; }

private:
    void buildSummaries();
    std::string fomSummary(grr_tester* T, const grr_column* column, unsigned col) const;
    std::string grrSummary() const;

    std::string _criteriaFileName;
    std::shared_ptr<ZelkCsv> _criteriaTable;
    std::unique_ptr<ZelkGrr> _manager;  // borrows the criteria table's texts
    std::string _title;  // the criteria table's first cell
    int _column = -1, _tester = -1;
    bool _summariesStale = false;
    std::string _summaryFom, _summaryGrr;
};

// A figure in its printf conversion, or "NA" in the same width when it is
// missing, so a column never shows a missing value as a number.
std::string grr_figure(const char* conversion, int width, double v);
// Column `c` of a per-item row of a tester, or missing when the row is.
double grr_entry(const double* column, unsigned c);
