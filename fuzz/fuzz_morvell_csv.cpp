// The statistics tool's CSV model loading arbitrary text: it never crashes, never
// reads outside the text, and a loaded table's categories account for every row.
// Every table that loads also goes through the GR&R model, without criteria and
// with criteria made from its own titles. An input with a split line is also two
// files, merged (all titles, then the common ones) and the merged file loaded.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "ZelkAlert.h"
#include "ZelkCsv.h"
#include "ZelkGrr.h"

namespace {

// The scratch folder of this process, removed when it ends.
std::string g_dir;

// The line that splits an input into the two files to merge.
constexpr std::string_view kSplit = "\n--merge--\n";

void check(bool ok) {
    if (ok) return;
    // The abort ends the process past its exit handlers: the scratch folder goes first.
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    std::abort();
}

void checkCategories(const ZelkCsv& t, int count, const tCsv_categoryDataInfo* info) {
    check(count >= 1 && info != nullptr);
    const size_t n = static_cast<size_t>(t.dataCnt());
    check(info[0].data_count == n && info[0].data_count_final <= n);
    size_t rows = 0, finals = 0;
    for (int k = 1; k < count; ++k) {
        rows += info[k].data_count;
        finals += info[k].data_count_final;
        check(info[k].data_count >= 1 && info[k].data_count_final <= info[k].data_count);
        check(info[k].strArr >= info[0].strArr && info[k].strArr + info[k].data_count <= info[0].strArr + n);
    }
    // Each category keeps its own last test of a serial, so a serial tested in two
    // categories is final in both but once in ALL.
    if (count > 1) check(rows == n && finals >= info[0].data_count_final && finals <= n);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < t.cols(); ++c) check(info[0].strArr[i][c] != nullptr);
}

// Criteria for every title of the table: limits present, empty and 0 in turn.
std::shared_ptr<ZelkCsv> criteriaFor(const ZelkCsv& t) {
    std::string titles = "GrrConfig", stdevs = "GRR Stdev----->", limits = "GRR Limit----->";
    const tCsv_columnItemInfo* items = t.getColumnItem();
    for (int c = 0; c < t.columnItem_count(); ++c) {
        titles += std::string(",") + (items[c].title ? items[c].title : "");
        stdevs += c % 4 == 1 ? "," : ",2";
        limits += c % 3 == 0 ? ",0.5" : c % 3 == 1 ? ",0" : ",";
    }
    limits += ",1";  // a last filled cell keeps the line as wide as the others
    titles += ",Z";
    stdevs += ",3";
    const std::string text = titles + "\n" + stdevs + "\n" + limits + "\n";
    auto crit = std::make_shared<ZelkCsv>();
    crit->load_csvText(text.data(), text.size(), "criteria.csv", false);
    return crit;
}

void checkGrr(const std::shared_ptr<ZelkCsv>& t, const std::shared_ptr<ZelkCsv>& criteria) {
    ZelkGrr g;
    if (criteria) g.setCsv(criteria);
    g.setCsv(t);
    if (!g.isValid()) return;
    check(g.tester_count() == static_cast<unsigned>(t->tester_count()) && g.getGoldenTester() != nullptr);
    check(g.column_count() == static_cast<unsigned>(t->columnItem_count()));
    for (unsigned k = 0; k < g.tester_count(); ++k) {
        grr_tester* tester = k == 0 ? g.getAllTester() : g.testerAt(k - 1);
        check(tester != nullptr && tester->isValid());
        check(tester->grr_result() >= 0 && tester->grr_result() <= 2 && tester->tester_type() <= 2);
        check(tester->golden_sample_count() <= tester->sample_count());
        size_t rows = 0;
        for (unsigned i = 0; i < tester->sample_count(); ++i) {
            grr_sample* s = tester->sampleAt(i);
            rows += s->test_count();
            check(s->data_count() == g.column_count() && s->grr_result() >= 0 && s->grr_result() <= 2);
            for (unsigned c = 0; c < s->data_count(); ++c) check(s->dataAt(c)->grr_result <= 2);
        }
        check(rows == tester->pTesterInfo()->data_count);
        for (unsigned c = 0; c < g.column_count(); ++c) check(tester->pGrrResult()[c] >= 0 && tester->pGrrResult()[c] <= 2);
    }
}

// What every table that loaded must hold, and its GR&R models.
void checkTable(const std::shared_ptr<ZelkCsv>& table) {
    const ZelkCsv& t = *table;
    check(t.dataCnt() >= 0 && t.dataCnt() <= t.dataCnt_total());
    check(t.columnItem_count() == t.cols() && t.cols() >= 1);
    checkCategories(t, t.config_count(), t.getConfigInfo());
    checkCategories(t, t.tester_count(), t.getTesterInfo());
    checkGrr(table, nullptr);
    checkGrr(table, criteriaFor(t));
}

void writeFile(const std::string& path, std::string_view text) {
    FILE* fp = std::fopen(path.c_str(), "wb");
    check(fp != nullptr);
    check(std::fwrite(text.data(), 1, text.size(), fp) == text.size() || text.empty());
    check(std::fclose(fp) == 0);
}

// Whether a table is written back by the merge as it was read: a log with a marker
// row the merge carries (not the GR&R rows alone), no title empty, and no title or
// cell holding an arrow, which the load would take for a marker or for a file laid
// out by item.
bool writesBackAsRead(const ZelkCsv& t) {
    if (t.csvType() == 1) return false;
    if (t.rowIdx_limit_upper() < 0 && t.rowIdx_limit_lower() < 0 && t.rowIdx_ers_upper() < 0 &&
        t.rowIdx_ers_lower() < 0 && t.rowIdx_unit() < 0)
        return false;
    const auto plain = [](const char* cell) { return cell != nullptr && std::strstr(cell, "-->") == nullptr; };
    const tCsv_columnItemInfo* items = t.getColumnItem();
    for (int c = 0; c < t.cols(); ++c)
        if (!plain(items[c].title) || !*items[c].title) return false;
    for (long r = 0; r < t.dataCnt(); ++r)
        for (int c = 0; c < t.cols(); ++c)
            if (!plain(t.dataStr()[r][c])) return false;
    return true;
}

// The two files, each loaded alone and then merged: the merge is made when one of
// them loads, and a merge that was made loads as any table. Of files it writes back
// as read, with the same first title (the column whose cells begin the marker
// lines), the merged file holds every row each file kept (a merged table of one
// column writes a row of an empty cell as a blank line, which no load keeps).
void checkMerge(std::string_view first, std::string_view second) {
    const std::string a = g_dir + "/a.csv", b = g_dir + "/b.csv", merged = g_dir + "/merged.csv";
    writeFile(a, first);
    writeFile(b, second);
    const auto ta = ZelkCsv::initWithCsvFile_filePathName(a.c_str(), false);
    const auto tb = ZelkCsv::initWithCsvFile_filePathName(b.c_str(), false);
    check(ta && tb);
    // The merged file holds every row under every title: a few hundred bytes of wide
    // lines would merge into megabytes, and under the sanitizer's strict string
    // checks a load reads the rest of its text at each cell. Such pairs are not merged.
    long lines = 8, width = 0;
    for (const auto& t : {ta, tb})
        if (t->isValid()) lines += t->dataCnt(), width += t->cols();
    if (lines * width > 20000) return;
    const char* paths[] = {a.c_str(), b.c_str()};
    for (const bool commonOnly : {false, true}) {
        std::error_code ec;
        std::filesystem::remove(merged, ec);
        const int code = ZelkCsv::mergeCsv_fileCount(2, paths, commonOnly, merged.c_str());
        check((code == 0) == (ta->isValid() || tb->isValid()));
        if (code != 0) continue;
        const auto t = ZelkCsv::initWithCsvFile_filePathName(merged.c_str(), false);
        check(t != nullptr);
        const bool sameFirstTitle = !ta->isValid() || !tb->isValid() ||
                                    std::strcmp(ta->getColumnItem()[0].title, tb->getColumnItem()[0].title) == 0;
        if (sameFirstTitle && (!ta->isValid() || writesBackAsRead(*ta)) && (!tb->isValid() || writesBackAsRead(*tb))) {
            check(t->isValid());
            const long rows = (ta->isValid() ? ta->dataCnt() : 0) + (tb->isValid() ? tb->dataCnt() : 0);
            check(t->cols() == 1 || t->dataCnt_total() == rows);
        }
        if (t->isValid()) checkTable(t);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The load's progress lines and the alerts would drown the fuzzer's own output.
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    ZelkAlert_setSink([](const char*, const char*, const char*) {});
    char dir[] = "/tmp/fuzz_morvell_csv.XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    g_dir = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t split = text.find(kSplit);
    // The first file keeps its last line end.
    if (split != std::string_view::npos) checkMerge(text.substr(0, split + 1), text.substr(split + kSplit.size()));
    auto table = std::make_shared<ZelkCsv>();
    ZelkCsv& t = *table;
    const int code = t.load_csvText(text.data(), size, "fuzz.csv", false);
    check((code == 0) == t.isValid());
    if (!t.isValid()) {
        check(t.columnItem_count() == -1 && t.getColumnItem() == nullptr && t.config_count() == -1);
        return 0;
    }
    checkTable(table);
    return 0;
}
