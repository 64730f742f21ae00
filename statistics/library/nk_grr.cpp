// GR&R over library CSV tables.
#include "nk_grr.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "nk_error.h"

namespace {

// The single-precision 0.2 widened: the share of the test window a tester may deviate by default.
constexpr double kDefaultLimitShare = static_cast<double>(0.2f);

// Only the sentinel counts as absent here: a NaN is "present", and `given` is what filters it out.
inline bool present(double v) { return !(v == kNK_noValue); }
// A setting (sigma, limit) is there when it is neither the sentinel nor an empty
// or text cell, which the table reads as NaN: a missing setting takes its default.
inline bool given(double v) { return present(v) && !std::isnan(v); }

// The name is lower-cased in ASCII only, so "GOLD", "Golden" or any name holding those letters in
// any case matches.
bool containsGold(const std::string& name) {
    std::string low(name);
    for (char& c : low)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return low.find("gold") != std::string::npos;
}

// An item of column c with everything but its values and figures.
INK_grr_item itemFrame(const t_nkCsvColInfo& ci) {
    // An item is a GR&R item only when both its sigma and its limit are set. Sigma defaults to 3.
    // Without a set limit, one is derived from the test window: upper 10 and lower 0 give 10 ×
    // 0.2f, just above 2.0. With neither a limit nor both test limits, grrLimit keeps its default.
    INK_grr_item item;
    item.name = ci.title;
    item.isGrrItem = given(ci.grrStdev) && given(ci.grrLimit);
    item.sigma = given(ci.grrStdev) ? ci.grrStdev : 3.0;
    if (given(ci.grrLimit)) item.grrLimit = ci.grrLimit;
    else if (given(ci.upperLimit) && given(ci.lowerLimit))
        item.grrLimit = (ci.upperLimit - ci.lowerLimit) * kDefaultLimitShare;
    return item;
}

// For example, mean 5, stdev 0.1 and sigma 3 give bounds 5.3 and 4.7.
void setBounds(INK_grr_item& item) {
    item.upperBound = item.mean + item.sigma * item.stdev;
    item.lowerBound = item.mean - item.sigma * item.stdev;
}

// Item rule: figures of the module's own column statistics.
std::vector<INK_grr_item> moduleItems(CNK_csv& module) {
    std::vector<INK_grr_item> items;
    const std::vector<t_nkCsvColInfo>& info = module.getColInfo();
    const std::vector<t_nkCsvColStat>& stats = module.col_stat();
    // Only parametric columns become items. A column without statistics keeps the item's default
    // figures.
    for (size_t c = 0; c < info.size(); ++c) {
        if (!info[c].isParametric) continue;
        INK_grr_item item = itemFrame(info[c]);
        if (c < stats.size()) {
            item.values = stats[c].values;
            item.mean = stats[c].mean;
            item.stdev = stats[c].stdev;
        }
        setBounds(item);
        items.push_back(std::move(item));
    }
    return items;
}

// Pseudo-golden rule: the figures of the values within one standard deviation
// of the pooled mean, when at least three are; else the pooled figures.
std::vector<INK_grr_item> pooledItems(CNK_csv& module) {
    std::vector<INK_grr_item> items;
    const std::vector<t_nkCsvColInfo>& info = module.getColInfo();
    const std::vector<t_nkCsvColStat>& stats = module.col_stat();
    for (size_t c = 0; c < info.size(); ++c) {
        if (!info[c].isParametric) continue;
        INK_grr_item item = itemFrame(info[c]);
        if (c < stats.size()) {
            const t_nkCsvColStat& st = stats[c];
            std::vector<double> kept;
            // For example, values 1, 2, 3 and 10 have mean 4 and stdev about 4.08. The window 4 ±
            // 4.08 keeps 1, 2 and 3, whose mean 2 and sample stdev 1 replace the pooled figures.
            for (double v : st.values)
                if (st.mean - st.stdev <= v && v <= st.mean + st.stdev) kept.push_back(v);
            if (kept.size() >= 3) {
                double sum = 0.0;
                size_t n = 0;
                for (double v : kept)
                    if (present(v)) sum += v, ++n;
                item.mean = n ? sum / static_cast<double>(n) : std::nan("");
                double ss = 0.0;
                for (double v : kept)
                    if (present(v)) ss += (v - item.mean) * (v - item.mean);
                item.stdev = n >= 2 ? std::sqrt(ss / static_cast<double>(n - 1)) : 0.0;
                item.values = std::move(kept);
            } else {
                item.mean = st.mean;
                item.stdev = st.stdev;
                item.values = st.values;
            }
        }
        setBounds(item);
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace

INK_grr_item::~INK_grr_item() = default;
INK_grr_module::~INK_grr_module() = default;
INK_grr_tester::~INK_grr_tester() = default;

CNK_grr::CNK_grr() { NK_CLASS_NAME(); }

CNK_grr::~CNK_grr() = default;

u16 CNK_grr::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Both tables must be of their own type, and at least one tester group must come out. Each tester
// becomes a list of modules, one per serial number, with item figures from that module's rows. The
// golden reference is then chosen, and every other tester is judged against it.
u16 CNK_grr::load(CNK_csv& dataCsv, CNK_csv& grrConfigCsv) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(dataCsv.getType() == k_nkCsv_type_normal,
        kNKErr_invalidParam, "dataCsv.type()==k_nkCsv_type_normal");
    NK_CHECK_OR_RETURN(grrConfigCsv.getType() == k_nkCsv_type_grr_config,
        kNKErr_invalidParam, "grrConfigCsv.type()==k_nkCsv_type_grr_config");

    // The data table joined with the GR&R configuration, so each item's sigma and limit settings
    // reach the column info of the groups cut from it.
    CNK_csv combined = dataCsv + grrConfigCsv;
    std::vector<CNK_csv> testerTables = combined.getGroups("Station ID");
    // Grouped from the combined table too, so the testers keep the GR&R settings.
    if (testerTables.empty()) testerTables = combined.getGroups("TesterID");
    NK_CHECK_OR_RETURN(!testerTables.empty(), kNKErr_invalidParam, "csv_tester.size()>0");

    // Step by step into locals: a load that fails leaves the object as it was.
    std::vector<std::vector<CNK_csv>> moduleTables;
    std::vector<INK_grr_tester> testers;
    moduleTables.reserve(testerTables.size());
    testers.reserve(testerTables.size());
    for (CNK_csv& testerTable : testerTables) {
        // Group names are collected first, so a tester without serial-number groups can add its
        // own single name below.
        std::vector<CNK_csv> modules = testerTable.getGroups("SerialNumber");
        std::vector<std::string> names;
        for (const CNK_csv& m : modules) names.push_back(m.getGroupName());
        if (modules.empty()) {
            // One serial number tested again and again (a golden part, say): one module of it.
            const std::vector<t_nkCsvColInfo>& info = testerTable.getColInfo();
            size_t col = info.size();
            // The first column titled "SerialNumber" is taken. Without one, or without rows, the
            // load fails.
            for (size_t c = 0; c < info.size() && col == info.size(); ++c)
                if (info[c].title == "SerialNumber") col = c;
            NK_CHECK_OR_RETURN(col != info.size() && !testerTable.getStrRows().empty(),
                kNKErr_invalidParam, "csv_module[i].size()>0");
            const std::string& serial = testerTable.getStrRows().front()[col];
            // The module takes the first row's serial number. An empty cell becomes "N/A".
            names.push_back(serial.empty() ? std::string("N/A") : serial);
            modules.emplace_back(testerTable);
        }
        INK_grr_tester tester;
        tester.name = testerTable.getGroupName();
        for (size_t m = 0; m < modules.size(); ++m) {
            INK_grr_module module;
            module.name = names[m];
            module.items = moduleItems(modules[m]);
            tester.modules.push_back(std::move(module));
        }
        testers.push_back(std::move(tester));
        moduleTables.push_back(std::move(modules));
    }

    // All members are replaced together, only after every tester has been built.
    _combined = combined;
    _testerTables.swap(testerTables);
    _moduleTables.swap(moduleTables);
    _testers.swap(testers);

    // The first tester whose name contains "gold" becomes the reference and leaves the list of
    // judged testers. Without one, a pseudo-golden tester is built from the combined table, one
    // module per serial number pooling that serial's rows from all testers.
    const auto gold = std::find_if(_testers.begin(), _testers.end(),
                                   [](const INK_grr_tester& t) { return containsGold(t.name); });
    if (gold != _testers.end()) {
        _golden = std::move(*gold);
        _testers.erase(gold);
        _golden.isGolden = true;
    } else {
        _golden = INK_grr_tester();
        _golden.name = "pseudo golden tester";
        _golden.isGolden = true;
        for (CNK_csv& pool : _combined.getGroups("SerialNumber")) {
            INK_grr_module module;
            module.name = pool.getGroupName();
            module.hasGolden = true;
            module.items = pooledItems(pool);
            _golden.modules.push_back(std::move(module));
        }
    }
    for (INK_grr_tester& t : _testers) judge(t);
    return kNKErr_OK;
}

void CNK_grr::judge(INK_grr_tester& t) const {
    // Golden modules are matched by name. With duplicate names, emplace keeps the first.
    std::unordered_map<std::string, const INK_grr_module*> goldenModules;
    for (const INK_grr_module& g : _golden.modules) goldenModules.emplace(g.name, &g);

    t.judgedModules = 0;
    // Extremes start at ±1000, so the first item's percent errors replace them. A module or tester
    // with no matched items keeps these starting values.
    t.maxPctErr = -1000.0;
    t.minPctErr = 1000.0;
    bool anyJudged = false;
    for (INK_grr_module& m : t.modules) {
        const auto found = goldenModules.find(m.name);
        // A module whose serial number the golden tester lacks is skipped. It keeps its earlier
        // hasGolden and result.
        if (found == goldenModules.end()) continue;
        const INK_grr_module& g = *found->second;
        m.hasGolden = true;
        m.maxPctErr = -1000.0;
        m.minPctErr = 1000.0;
        std::unordered_map<std::string, const INK_grr_item*> goldenItems;
        for (const INK_grr_item& j : g.items) goldenItems.emplace(j.name, &j);
        bool anyResult = false, anyShort = false, anyFailed = false;
        for (INK_grr_item& item : m.items) {
            const auto j = goldenItems.find(item.name);
            if (j == goldenItems.end()) continue;
            // Percent error measures a bound's distance from the golden mean as a share of the
            // GR&R limit. Upper bound 5.3, golden mean 5.0 and limit 2 give +15 %; lower bound 4.7
            // gives −15 %, within ±100, so the item passes.
            const double ref = j->second->mean;
            item.goldenMean = ref;
            if (present(item.grrLimit)) {
                item.pctErrUpper = (item.upperBound - ref) / item.grrLimit * 100.0;
                item.pctErrLower = (item.lowerBound - ref) / item.grrLimit * 100.0;
            } else {
                item.pctErrUpper = item.pctErrLower = 0.0;
            }
            // The checks run in order: not a GR&R item, then too few values against
            // `_minValueCount`, then both percent errors within ±100.
            if (!item.isGrrItem) item.result = k_nkGrr_notEvaluated;
            else if (static_cast<i64>(item.values.size()) < _minValueCount) item.result = k_nkGrr_notEnoughData;
            else if (item.pctErrLower >= -100.0 && item.pctErrUpper <= 100.0) item.result = k_nkGrr_pass;
            else item.result = k_nkGrr_fail;
            anyResult = anyResult || item.result != k_nkGrr_notEvaluated;
            anyShort = anyShort || item.result == k_nkGrr_notEnoughData;
            anyFailed = anyFailed || item.result == k_nkGrr_fail;
            m.maxPctErr = std::max(m.maxPctErr, item.pctErrUpper);
            m.minPctErr = std::min(m.minPctErr, item.pctErrLower);
        }
        // Any item short of data makes the whole module short of data, ahead of any failed item.
        if (!anyResult) m.result = k_nkGrr_notEvaluated;
        else if (anyShort) m.result = k_nkGrr_notEnoughData;
        // A NaN percent error fails its item but moves no extreme: the item's own
        // verdict decides, or the module would pass over it.
        else if (anyFailed) m.result = k_nkGrr_fail;
        else if (m.minPctErr >= -100.0 && m.maxPctErr <= 100.0) m.result = k_nkGrr_pass;
        else m.result = k_nkGrr_fail;
        anyJudged = anyJudged || m.result != k_nkGrr_notEvaluated;
        t.maxPctErr = std::max(t.maxPctErr, m.maxPctErr);
        t.minPctErr = std::min(t.minPctErr, m.minPctErr);
    }
    if (!anyJudged) {
        t.result = k_nkGrr_notEvaluated;
        return;
    }
    // Only passed and failed modules count as judged. The count is reset above at the start of
    // each call.
    bool anyFailed = false;
    for (const INK_grr_module& m : t.modules) {
        if (m.result == k_nkGrr_fail || m.result == k_nkGrr_pass) ++t.judgedModules;
        anyFailed = anyFailed || m.result == k_nkGrr_fail;
    }
    // Too few judged modules against `_minJudgedModuleCount` outweighs any failure. Otherwise a
    // failed module fails the tester, and the tester's own extremes decide the rest.
    if (t.judgedModules < _minJudgedModuleCount) t.result = k_nkGrr_notEnoughData;
    else if (anyFailed) t.result = k_nkGrr_fail;  // a failed module fails its tester
    else if (t.minPctErr >= -100.0 && t.maxPctErr <= 100.0) t.result = k_nkGrr_pass;
    else t.result = k_nkGrr_fail;
}
