// The demo's statistics files (tests/data/demo, as scripts/demo.sh leaves them) on
// the histogram page, against a second reading of the same files by Python: pandas
// where it is installed, else Python's csv reader.
#include <gtest/gtest.h>

#include <QComboBox>

#include <filesystem>
#include <string>
#include <vector>

#include "morvell_gui_test_util.h"
#include "morvell_page_test_util.h"
#include "number/pf_number.h"
#include "view_histogram.h"
#include "zelk_csv_test_util.h"

namespace fs = std::filesystem;
using zcsvtest::AlertCatcher;

namespace {

// The item the units without a repository record fail.
constexpr char kItem[] = "VDXU::VDX_CONFIRM_RESULT";

std::string demoFile(const std::string& cell) { return std::string(NK_TEST_DATA_DIR) + "/demo/" + cell + ".csv"; }

std::string oracle(const std::string& args) {
    int status = -1;
    std::string reply =
        nktest::runCommand(std::string(NK_PYTHON) + " " + NK_TEST_DATA_DIR + "/zelk_csv_oracle.py " + args, &status);
    while (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return status == 0 ? reply : "python failed: " + reply;
}

class DemoLogs : public morvelltest::PageTest<view_histogram> {
protected:
    void SetUp() override {
        if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
        makeFolders(true);
        view_histogram::s_fileChangeCount = 0;
        openPage();
    }
    const graph_histogramModel& model() const { return page->graph_histogram->model(); }
    bool drop(const std::vector<std::string>& paths) {
        auto* g = page->graph_histogram;
        return morvelltest::dropFiles(g, paths, QPoint(g->width() / 2, g->height() / 2));
    }
    void chooseItem(const char* title) {
        const int i = page->popbtn_specItem->findText(QString::fromLatin1(title));
        ASSERT_GE(i, 0) << title;
        page->popbtn_specItem->setCurrentIndex(i);
        page->OnSpecItemSelection();
    }
    // What the page shows of the item, in the form of the oracle's "units" line.
    std::string shown() const {
        const auto& all = *model()._allData;
        return pf::number::text("%ld %d %d %.2f", long(page->_csv->dataCnt()), all.count, all.failCount, all.yield);
    }
};

// The LINE3 file ended without its last line end, as many programs save a file:
// its last unit, a failed one, is counted.
TEST_F(DemoLogs, ALastUnitWithoutItsLineEndIsCounted) {
    std::string text = nktest::readFile(demoFile("LINE3"));
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    const std::string path = file("LINE3.csv");
    nktest::writeFile(path, text);
    AlertCatcher alerts;
    ASSERT_TRUE(drop({path}));
    chooseItem(kItem);
    EXPECT_EQ(shown(), "12 12 2 83.33");
    EXPECT_EQ(shown(), oracle("units " + path + " " + kItem));
    EXPECT_NE(model().summaryText().find("83.33%"), std::string::npos) << model().summaryText();
    EXPECT_TRUE(alerts.alerts.empty());
}

// The three cells dropped together: merged beside them, every row of each under
// the same titles, as Python reads the files.
TEST_F(DemoLogs, TheThreeCellsMergeAsPythonReadsThem) {
    std::vector<std::string> paths;
    std::string expected;
    for (const char* cell : {"GOLD1", "LINE2", "LINE3"}) {
        paths.push_back(file(std::string(cell) + ".csv"));
        fs::copy_file(demoFile(cell), paths.back());
        const std::string rows = oracle("rows " + paths.back());
        ASSERT_EQ(rows.rfind("SerialNumber\t", 0), 0u) << rows.substr(0, 200);
        // The titles once, then each file's rows.
        expected += expected.empty() ? rows : rows.substr(rows.find('\n'));
    }
    AlertCatcher alerts;
    ASSERT_TRUE(drop(paths));
    const std::string merged = file("_CSV_FILE_MERGED_.csv");
    ASSERT_TRUE(fs::exists(merged));
    EXPECT_TRUE(oracle("rows " + merged) == expected) << "the merged file's rows differ from the three files'";
    chooseItem(kItem);
    EXPECT_EQ(shown(), "36 36 3 91.67");
    EXPECT_EQ(shown(), oracle("units " + merged + " " + kItem));
    EXPECT_EQ(page->_inputFiles.files().size(), 4u) << "the merged file and its three sources are watched";
    EXPECT_TRUE(alerts.alerts.empty());
}

// The three cells dropped again with the merged file of the earlier drop, first
// or last: the merge would replace that file before reading it. The drop is
// refused with the alert any merged file among dropped files gets; the file
// stays as it was and the page shows what it showed.
TEST_F(DemoLogs, AnEarlierMergedFileAmongTheDropIsRefusedAndKept) {
    std::vector<std::string> cells;
    for (const char* cell : {"GOLD1", "LINE2", "LINE3"}) {
        cells.push_back(file(std::string(cell) + ".csv"));
        fs::copy_file(demoFile(cell), cells.back());
    }
    ASSERT_TRUE(drop(cells));
    const std::string merged = file("_CSV_FILE_MERGED_.csv");
    const std::string before = nktest::readFile(merged);
    ASSERT_FALSE(before.empty());
    chooseItem(kItem);
    const ZelkCsv* table = page->_csv.get();
    const std::vector<std::string> watched = page->_inputFiles.files();
    std::vector<std::string> mergedLast = cells, mergedFirst = cells;
    mergedLast.push_back(merged);
    mergedFirst.insert(mergedFirst.begin(), merged);
    for (const auto& paths : {mergedLast, mergedFirst}) {
        SCOPED_TRACE(paths[0]);
        AlertCatcher alerts;
        drop(paths);
        ASSERT_EQ(alerts.alerts.size(), 1u);
        EXPECT_EQ(alerts.alerts[0].title, "Invalid CSV File");
        EXPECT_EQ(alerts.alerts[0].message, "the input file is merged file\nfile name: " + merged);
        EXPECT_TRUE(nktest::readFile(merged) == before) << "the merged file is kept byte for byte";
        EXPECT_EQ(page->_csv.get(), table);
        EXPECT_EQ(page->_inputFiles.files(), watched);
        EXPECT_EQ(page->popbtn_specItem->currentText().toStdString(), kItem);
        EXPECT_EQ(shown(), "36 36 3 91.67");
    }
}

}  // namespace
