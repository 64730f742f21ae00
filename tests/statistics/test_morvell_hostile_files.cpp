// The files a factory really has, dropped on the histogram page and loaded by the
// table model alone: logs still being written, logs of other programs, odd names
// and things that are no file at all. Every file is made here; none is kept.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QImage>
#include <QTimer>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ZelkAlert.h"
#include "ZelkCsv.h"
#include "morvell_gui_test_util.h"
#include "morvell_page_test_util.h"
#include "number/pf_number.h"
#include "view_histogram.h"
#include "zelk_csv_test_util.h"

namespace fs = std::filesystem;
using morvelltest::waitGui;
using zcsvtest::AlertCatcher;

namespace {

const char kHeader[] = "SerialNumber,TesterID,config,timeStamp,VBAT,IBAT\nUpper Limit----->,,,,5,2\n";

std::string row(int i) { return pf::number::text("SN%04d,T%d,A,%d,%d.%d,1.5\n", i, 1 + i % 2, 100 + i, 3 + i % 2, i % 10); }

std::string log(int rows, int from = 0) {
    std::string t = kHeader;
    for (int i = from; i < from + rows; ++i) t += row(i);
    return t;
}

// 200 short rows and one line of 10^6 cells: a megabyte that, laid out as every
// row times the widest, would be a table of gigabytes.
std::string wideLineLog() {
    std::string t = log(200);
    t += "SN9999,T1,A,1,";
    t.append(1000000, ',');
    t += "1\n";
    return t;
}

// Merged, these two would be a table of every row of the long one under every
// item of the wide one: 150 MB written, a gigabyte loaded.
std::string longNarrowLog() {  // about 120 KB: 5,000 rows of one item
    std::string t = "SerialNumber,TesterID,config,timeStamp,VBAT\nUpper Limit----->,,,,5\n";
    for (int i = 0; i < 5000; ++i) t += pf::number::text("SN%05d,T%d,A,%d,3.%d\n", i, 1 + i % 2, 100000 + i, i % 10);
    return t;
}

std::string shortWideLog() {  // about 130 KB: 2 rows of 10,000 items
    std::string titles = "SerialNumber,TesterID,config,timeStamp", limits = "Upper Limit----->,,,";
    for (int k = 0; k < 10000; ++k) titles += pf::number::text(",IT%04d", k), limits += ",5";
    std::string t = titles + "\n" + limits + "\n";
    for (int r = 0; r < 2; ++r) {
        t += pf::number::text("SW%d,T1,A,%d", r, 200000 + r);
        for (int k = 0; k < 10000; ++k) t += ",1";
        t += "\n";
    }
    return t;
}

// The resident memory a call takes at its peak, in a child process (the call's
// own effects stay there); -1 when the child failed.
long peakKiBOf(const std::function<void()>& call) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
        ::close(fds[0]);
        auto statusKiB = [](const char* key) {
            std::ifstream in("/proc/self/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
            return -1L;
        };
        long peak = -1;
        // The high-water mark starts again from what the child holds now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = statusKiB("VmRSS:");
        if (statusKiB("VmHWM:") <= before + 1024) {
            call();
            peak = statusKiB("VmHWM:") - before;
        }
        const ssize_t n = ::write(fds[1], &peak, sizeof peak);
        ::_exit(n == ssize_t(sizeof peak) ? 0 : 1);
    }
    ::close(fds[1]);
    long peak = -1;
    if (::read(fds[0], &peak, sizeof peak) != ssize_t(sizeof peak)) peak = -1;
    ::close(fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return peak;
}

struct Case {
    const char* name;
    // Makes the file(s) under `dir`; returns the paths to drop.
    std::function<std::vector<std::string>(const nktest::TempDir& dir)> make;
    bool loads;
    long rows;                 // data rows when it loads
    int cols;                  // columns when it loads
    const char* alert;         // a text of the refusal's alert, when refused
};

std::vector<std::string> one(const nktest::TempDir& dir, const std::string& name, const std::string& text) {
    nktest::writeFile(dir.file(name), text);
    return {dir.file(name)};
}

const std::vector<Case>& cases() {
    static const std::vector<Case> k = {
        {"empty file", [](auto& d) { return one(d, "empty.csv", ""); }, false, 0, 0, "empty.csv"},
        {"only a title row", [](auto& d) { return one(d, "title.csv", "SerialNumber,VBAT\n"); }, false, 0, 0,
         "title.csv"},
        {"a NUL byte", [](auto& d) { return one(d, "nul.csv", log(3).insert(60, 1, '\0')); }, false, 0, 0, "nul.csv"},
        // Its last line has no line end and is narrower: a row still being written,
        // so only the title remains.
        {"two lines, the last a torn one without its line end",
         [](auto& d) { return one(d, "two.csv", "SerialNumber,VBAT\nUpper Limit----->"); }, false, 0, 0, "two.csv"},
        // A whole row without a line end is a unit like any other.
        {"one unit, its row without a line end",
         [](auto& d) { return one(d, "oneunit.csv", log(1).substr(0, log(1).size() - 1)); }, true, 1, 6, nullptr},
        {"CR LF line ends",
         [](auto& d) {
             std::string t = log(5), crlf;
             for (char c : t) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return one(d, "crlf.csv", crlf);
         },
         true, 5, 6, nullptr},
        {"a 64 KiB cell",
         [](auto& d) {
             std::string t = log(4);
             t.replace(t.find("SN0002"), 6, "SN0002" + std::string(65536, 'x'));
             return one(d, "bigcell.csv", t);
         },
         true, 4, 6, nullptr},
        {"one cell of 64 KiB, nothing else",
         [](auto& d) { return one(d, "onecell.csv", std::string(65536, 'x') + "\n"); }, false, 0, 0, "onecell.csv"},
        {"a path with spaces and non-ASCII letters",
         [](auto& d) {
             fs::create_directories(d.file("Prüf daten"));
             return one(d, "Prüf daten/Lötstation 3 — Linie Ä.csv", log(7));
         },
         true, 7, 6, nullptr},
        {"a half row being written",
         [](auto& d) { return one(d, "live.csv", log(6) + "SN0006,T1,A,10"); }, true, 6, 6, nullptr},
        {"a short row inside the log",
         [](auto& d) { return one(d, "short.csv", log(3) + "SN0003,T1\n" + row(4)); }, false, 0, 0,
         "line 6 has 2 cells, fewer than the 6 of line 1"},
        {"one line of a million cells",
         [](auto& d) { return one(d, "wide.csv", wideLineLog()); }, false, 0, 0, "line 203 is the widest, with 1000005 cells"},
        {"a FIFO named .csv",
         [](auto& d) {
             EXPECT_EQ(::mkfifo(d.file("fifo.csv").c_str(), 0600), 0);
             return std::vector<std::string>{d.file("fifo.csv")};
         },
         false, 0, 0, "not a regular file"},
        {"a folder named .csv",
         [](auto& d) {
             fs::create_directories(d.file("folder.csv"));
             return std::vector<std::string>{d.file("folder.csv")};
         },
         false, 0, 0, "not a regular file"},
        {"a byte-order mark", [](auto& d) { return one(d, "bom.csv", "\xEF\xBB\xBF" + log(4)); }, true, 4, 6, nullptr},
        // Merged with a plain log the anchor still matches: one title row, every row counted.
        {"a byte-order mark merged with a plain log",
         [](auto& d) {
             nktest::writeFile(d.file("m1.csv"), "\xEF\xBB\xBF" + log(4));
             nktest::writeFile(d.file("m2.csv"), log(3, 10));
             return std::vector<std::string>{d.file("m1.csv"), d.file("m2.csv")};
         },
         true, 7, 6, nullptr},
        // Each VBAT keeps its own cells in the merge (checked below).
        {"a title repeated within the first file, merged",
         [](auto& d) {
             nktest::writeFile(d.file("r1.csv"), "SerialNumber,TesterID,config,VBAT,VBAT\nUpper Limit----->,,,5,5\n"
                                                 "SN1,T1,A,1.5,2.5\nSN2,T1,A,1.6,2.6\n");
             nktest::writeFile(d.file("r2.csv"), "SerialNumber,TesterID,config,VBAT\nUpper Limit----->,,,5\n"
                                                 "SN3,T2,A,3.5\n");
             return std::vector<std::string>{d.file("r1.csv"), d.file("r2.csv")};
         },
         true, 3, 5, nullptr},
    };
    return k;
}

// The table the page holds, as the page's own merge would make it.
std::shared_ptr<ZelkCsv> loadAlone(const std::vector<std::string>& paths, const nktest::TempDir& dir) {
    if (paths.size() == 1) return ZelkCsv::initWithCsvFile_filePathName(paths[0].c_str(), false);
    std::vector<const char*> list;
    for (const std::string& p : paths) list.push_back(p.c_str());
    const std::string merged = dir.file("merged_alone.csv");
    if (ZelkCsv::mergeCsv_fileCount(int(list.size()), list.data(), false, merged.c_str()) != 0) return nullptr;
    return ZelkCsv::initWithCsvFile_filePathName(merged.c_str(), false);
}

class HostilePage : public morvelltest::PageTest<view_histogram> {
protected:
    void SetUp() override {
        makeFolders(true);
        view_histogram::s_fileChangeCount = 0;
        openPage();
    }
    const graph_histogramModel& model() const { return page->graph_histogram->model(); }
    bool drop(const std::vector<std::string>& paths) {
        auto* g = page->graph_histogram;
        return morvelltest::dropFiles(g, paths, QPoint(g->width() / 2, g->height() / 2));
    }
    // A good log on the page, a category chosen in its drawer.
    std::string showGoodLog() {
        const std::string good = file("good.csv");
        nktest::writeFile(good, log(12, 500));
        EXPECT_TRUE(drop({good}));
        EXPECT_EQ(model()._allData->count, 12);
        page->_categorySelection_tester[1] = true;
        return good;
    }
    void expectStillShowing(const std::string& good) {
        ASSERT_TRUE(model().hasData()) << "the page never empties";
        EXPECT_STREQ(page->_csv->filePathName(), good.c_str()) << "the previous table stays";
        EXPECT_EQ(model()._allData->count, 12);
        EXPECT_EQ(page->_inputFiles.files(), std::vector<std::string>{good});
        EXPECT_TRUE(page->_categorySelection_tester[1]) << "the drawer's choice stays";
    }
    // Reload ticks until the watch has taken the change (it waits for five).
    void ticks(int n = 5) {
        for (int i = 0; i < n; ++i) page->_onTimer_fileMonitor();
    }
};

TEST_F(HostilePage, EachFileLoadsOrIsRefusedWithOneAlertAndThePageKeepsWhatItShowed) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        nktest::TempDir dir;
        const std::vector<std::string> paths = c.make(dir);

        // The table model alone.
        {
            AlertCatcher alerts;
            const auto t = loadAlone(paths, dir);
            if (c.loads) {
                ASSERT_TRUE(t && t->isValid());
                EXPECT_EQ(t->dataCnt(), c.rows);
                EXPECT_EQ(t->columnItem_count(), c.cols);
                EXPECT_STREQ(t->getColumnItem()[0].title, "SerialNumber") << "no byte-order mark in the first title";
                EXPECT_TRUE(alerts.alerts.empty());
            } else {
                EXPECT_TRUE(!t || !t->isValid());
                ASSERT_EQ(alerts.alerts.size(), 1u);
                EXPECT_EQ(alerts.alerts[0].title, "Invalid CSV File");
                EXPECT_NE(alerts.alerts[0].message.find(paths[0]), std::string::npos) << alerts.alerts[0].message;
                EXPECT_NE(alerts.alerts[0].message.find(c.alert), std::string::npos) << alerts.alerts[0].message;
            }
        }

        // The page, showing a good log first.
        const std::string good = dir.file("good.csv");
        nktest::writeFile(good, log(12, 500));
        ASSERT_TRUE(drop({good}));
        ASSERT_EQ(model()._allData->count, 12);
        page->_categorySelection_tester[1] = true;  // a category chosen in the drawer
        AlertCatcher alerts;
        drop(paths);
        ASSERT_TRUE(model().hasData()) << "the page never empties";
        if (c.loads) {
            EXPECT_EQ(page->_csv->dataCnt(), c.rows);
            EXPECT_TRUE(alerts.alerts.empty());
        } else {
            EXPECT_STREQ(page->_csv->filePathName(), good.c_str()) << "the previous table stays";
            EXPECT_EQ(model()._allData->count, 12);
            EXPECT_EQ(page->_inputFiles.files(), std::vector<std::string>{good});
            EXPECT_TRUE(page->_categorySelection_tester[1]) << "the drawer's choice stays";
            ASSERT_EQ(alerts.alerts.size(), 1u);
            EXPECT_NE(alerts.alerts[0].message.find(c.alert), std::string::npos) << alerts.alerts[0].message;
            if (std::string(c.name) == "one line of a million cells") {
                // What the user sees after the refusal: the good log's histogram.
                fs::create_directories(NK_SCREENSHOT_DIR);
                QCoreApplication::processEvents();
                EXPECT_TRUE(window->grab().toImage().save(
                    QStringLiteral(NK_SCREENSHOT_DIR "/morvell_histogram_after_refused_drop.png")));
            }
        }
    }
}

TEST(HostileFiles, ATitleRepeatedInTheFirstFileKeepsEachColumnsCellsInTheMerge) {
    nktest::TempDir dir;
    nktest::writeFile(dir.file("r1.csv"), "SerialNumber,TesterID,VBAT,VBAT\nUpper Limit----->,,5,6\n"
                                          "SN1,T1,1.5,2.5\nSN2,T1,1.6,2.6\n");
    // The later file names VBAT twice as well: its first VBAT is the one it contributes.
    nktest::writeFile(dir.file("r2.csv"), "SerialNumber,VBAT,TesterID,VBAT\nUpper Limit----->,5,,7\nSN3,3.5,T2,9.9\n");
    const char* paths[] = {dir.file("r1.csv").c_str(), dir.file("r2.csv").c_str()};
    const std::string p0 = dir.file("r1.csv"), p1 = dir.file("r2.csv");
    paths[0] = p0.c_str();
    paths[1] = p1.c_str();
    for (bool commonOnly : {false, true}) {
        SCOPED_TRACE(commonOnly ? "common columns" : "all columns");
        const std::string out = dir.file(commonOnly ? "common.csv" : "all.csv");
        ASSERT_EQ(ZelkCsv::mergeCsv_fileCount(2, paths, commonOnly, out.c_str()), 0);
        EXPECT_EQ(nktest::readFile(out), "SerialNumber,TesterID,VBAT,VBAT\nUpper Limit----->,,5,6\n"
                                         "SN1,T1,1.5,2.5\nSN2,T1,1.6,2.6\nSN3,T2,3.5,3.5\n");
    }
}

// Saved by a spreadsheet (a byte-order mark) and ended without a line end.
TEST(HostileFiles, ACriteriaFileTypedByHandKeepsItsLastLineWithoutLineEnd) {
    nktest::TempDir dir;
    const auto t = zcsvtest::loadText(dir, "crit.csv",
                                      "\xEF\xBB\xBFGrrConfig,VBAT,IBAT\r\nGRR Stdev----->,3,3\r\nGRR Limit----->,0.5,0.2");
    ASSERT_TRUE(t->isValid());
    EXPECT_EQ(t->csvType(), 1);
    EXPECT_STREQ(t->theFirstCellString(), "GrrConfig");
    EXPECT_DOUBLE_EQ(t->getColumnItem()[2].grr_limit, 0.2);
}

// The last line of a log without its line end: a whole row (as wide as the lines
// before it) is kept, for a file some program saved so never changes again; a
// narrower one is the torn row of a log being written, left out, and the next load
// takes it once it is whole. A merge carries what the load keeps.
TEST(HostileFiles, ALastLineWithoutLineEndIsKeptWhenWholeAndTakenOnceFinishedWhenTorn) {
    const auto crlf = [](const std::string& t) {
        std::string out;
        for (char c : t) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    const auto commaEnded = [](const std::string& t) {
        std::string out;
        for (char c : t) out += c == '\n' ? std::string(",\n") : std::string(1, c);
        return out;
    };
    const auto cut = [](const std::string& t, size_t n) { return t.substr(0, t.size() - n); };
    const std::string next = row(5);  // "SN0005,T2,A,105,4.5,1.5"
    struct LastLine {
        const char* name;
        std::string text;
        std::string rest;  // what the writer appends to finish the row; empty when whole
        long rows;         // rows the load keeps
    };
    const LastLine cases[] = {
        {"a whole row", cut(log(5), 1), "", 5},
        {"a whole row, CR LF ends", cut(crlf(log(5)), 2), "", 5},
        {"a whole row ended by its comma, as every line is", cut(commaEnded(log(5)), 1), "", 5},
        {"a whole row without the comma every other line ends in", cut(commaEnded(log(5)), 2), "", 5},
        {"a torn row, cut within a cell", log(5) + next.substr(0, 14), next.substr(14), 5},
        {"a torn row, cut after a comma", log(5) + next.substr(0, 10), next.substr(10), 5},
        {"a torn row, CR LF ends", crlf(log(5)) + next.substr(0, 11), crlf(next.substr(11)), 5},
    };
    for (const LastLine& c : cases) {
        SCOPED_TRACE(c.name);
        nktest::TempDir dir;
        const std::string path = dir.file("log.csv"), other = dir.file("other.csv");
        nktest::writeFile(path, c.text);
        nktest::writeFile(other, log(3, 100));
        AlertCatcher alerts;
        const auto lastRow = [](const ZelkCsv& t) {
            const long n = t.dataCnt();
            return std::make_pair(std::string(t.dataStr()[n - 1][0]), t.dataDat()[n - 1][4]);
        };
        const auto t = ZelkCsv::initWithCsvFile_filePathName(path.c_str(), false);
        ASSERT_TRUE(t->isValid());
        EXPECT_EQ(t->dataCnt(), c.rows);
        EXPECT_EQ(lastRow(*t), std::make_pair(std::string("SN0004"), 3.4)) << "the last whole row, read whole";
        EXPECT_TRUE(t->getColumnItem()[5].isParametric) << "no cell of a torn row";
        // Merged with another log, beside it: every row the load keeps.
        const char* paths[] = {path.c_str(), other.c_str()};
        ASSERT_EQ(ZelkCsv::mergeCsv_fileCount(2, paths, false, dir.file("merged.csv").c_str()), 0);
        const auto merged = ZelkCsv::initWithCsvFile_filePathName(dir.file("merged.csv").c_str(), false);
        EXPECT_EQ(merged->dataCnt(), c.rows + 3);
        if (!c.rest.empty()) {
            nktest::writeFile(path, c.text + c.rest);
            const auto finished = ZelkCsv::initWithCsvFile_filePathName(path.c_str(), false);
            ASSERT_TRUE(finished->isValid());
            EXPECT_EQ(finished->dataCnt(), c.rows + 1) << "taken once whole";
            EXPECT_EQ(lastRow(*finished), std::make_pair(std::string("SN0005"), 4.5));
        }
        EXPECT_TRUE(alerts.alerts.empty()) << alerts.alerts[0].message;
    }
}

// A writer appends whole rows, and now and then half a row that it finishes a
// little later, while the page reloads the log each time it changes.
TEST_F(HostilePage, ALogBeingWrittenNeverEmptiesThePageAndEndsWithEveryWholeRow) {
    const std::string path = file("live.csv");
    nktest::writeFile(path, log(5));
    ASSERT_TRUE(drop({path}));
    page->_fileMonitor->stop();  // the ticks below are the test's
    constexpr int kRows = 400;
    std::atomic<bool> done{false};
    std::atomic<bool> written{true};
    std::thread writer([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        for (int i = 5; i < kRows && fd >= 0 && written; ++i) {
            const std::string r = row(i);
            const size_t cut = i % 3 == 0 ? r.size() / 2 : r.size();
            written = ::write(fd, r.data(), cut) == ssize_t(cut);
            if (written && cut < r.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a reload may land here
                written = ::write(fd, r.data() + cut, r.size() - cut) == ssize_t(r.size() - cut);
            }
            if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        if (fd >= 0) ::close(fd);
        written = written && fd >= 0;
        done = true;
    });
    AlertCatcher alerts;
    long last = 5;
    int reloads = 0;
    while (!done) {
        const ZelkCsv* before = page->_csv.get();
        page->_onTimer_fileMonitor();
        reloads += page->_csv.get() != before;
        EXPECT_TRUE(model().hasData()) << "the page emptied after " << reloads << " reloads";
        EXPECT_GE(page->_csv->dataCnt(), last);
        last = page->_csv->dataCnt();
        if (HasFailure()) break;
    }
    writer.join();
    ASSERT_TRUE(written);
    ASSERT_TRUE(waitGui([&] {
        page->_onTimer_fileMonitor();
        return page->_csv->dataCnt() == kRows;
    })) << page->_csv->dataCnt() << " rows of " << kRows;
    EXPECT_EQ(model()._allData->count, kRows);
    EXPECT_TRUE(alerts.alerts.empty()) << alerts.alerts[0].message;
    std::printf("%d reloads while the log was written\n", reloads);
}

TEST_F(HostilePage, AReloadThatFailsKeepsTheTableAndSaysSoOncePerChange) {
    nktest::writeFile(file("a.csv"), log(10));
    nktest::writeFile(file("b.csv"), log(10, 100));
    ASSERT_TRUE(drop({file("a.csv"), file("b.csv")}));
    ASSERT_EQ(model()._allData->count, 20);
    page->_fileMonitor->stop();
    AlertCatcher alerts;
    // Neither loads now: the re-merge fails and the merged table stays.
    nktest::writeFile(file("a.csv"), "garbage\n");
    nktest::writeFile(file("b.csv"), "garbage\n");
    // Each change is said once: one alert for each file, naming it.
    const auto saidOnce = [&](size_t changes) {
        ASSERT_EQ(alerts.alerts.size(), 2 * changes);
        for (size_t k = 0; k < 2 * changes; ++k)
            EXPECT_NE(alerts.alerts[k].message.find(file(k % 2 ? "b.csv" : "a.csv")), std::string::npos)
                << alerts.alerts[k].message;
    };
    ticks(5);
    EXPECT_EQ(model()._allData->count, 20);
    saidOnce(1);
    ticks(40);  // quiet ticks: no retry, no further alert
    saidOnce(1);
    // Changed again, still bad: said again, once.
    nktest::writeFile(file("b.csv"), "garbage, more\n");
    ticks(45);
    saidOnce(2);
    EXPECT_EQ(model()._allData->count, 20);
    // Mended: taken.
    nktest::writeFile(file("a.csv"), log(10));
    nktest::writeFile(file("b.csv"), log(30, 100));
    ticks(5);
    EXPECT_EQ(model()._allData->count, 40);
    saidOnce(2);

    // A single watched log that turns bad: kept, one alert, no retry until it changes.
    nktest::writeFile(file("c.csv"), log(8));
    ASSERT_TRUE(drop({file("c.csv")}));
    alerts.alerts.clear();
    nktest::writeFile(file("c.csv"), log(2) + "SN0003,T1\n" + row(4));
    ticks(50);
    EXPECT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(model()._allData->count, 8);
}

// The load runs in a child under a few hundred megabytes of address space beyond
// what it has: the wide file is refused before its table is made, and the child
// lives to say so.
TEST(HostileFiles, AWideLineIsRefusedUnderAnAddressSpaceLimitNotKilled) {
    nktest::TempDir dir;
    nktest::writeFile(dir.file("wide.csv"), wideLineLog());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        {
            std::ifstream statm("/proc/self/statm");
            statm >> pages;
        }
        const rlim_t now = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE));
        const rlimit lim{now + (rlim_t(300) << 20), now + (rlim_t(300) << 20)};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(10);
        std::string said;
        ZelkAlert_setSink([&](const char*, const char* m, const char*) { said += m; });
        ZelkCsv t;
        const int code = t.load_csvFile(dir.file("wide.csv").c_str(), false);
        const bool named = said.find("line 203 is the widest") != std::string::npos;
        ::_exit(code == 0 ? 11 : !named ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit set, 11: loaded, 12: the alert named no widest line";
}

TEST(HostileFiles, ATableOfAFileStaysWithinItsBound) {
    // A plain log is far inside its bound; the wide one far outside.
    const size_t plain = 4u << 20;
    EXPECT_LT(ZelkCsv::loadBytes(plain, 40000, 40000, 20), ZelkCsv::loadBytesAllowed(plain) / 2);
    const size_t wide = wideLineLog().size();
    EXPECT_GT(ZelkCsv::loadBytes(wide, 202, 202, 1000005), 10 * ZelkCsv::loadBytesAllowed(wide));
    EXPECT_EQ(ZelkCsv::loadBytes(SIZE_MAX / 2, 1, SIZE_MAX / 4, SIZE_MAX / 4), SIZE_MAX) << "saturates";
}

// Dropped together, the long narrow log and the short wide one are refused before
// anything is written: one alert naming the wide one, no merged file, the page as
// it was, and the drop takes a few megabytes, not the gigabyte the merge would.
TEST_F(HostilePage, AMergeFarWiderThanItsFilesIsRefusedBeforeAnythingIsWritten) {
    const std::string good = showGoodLog();
    fs::create_directories(file("ab"));
    const std::string a = file("ab/A.csv"), b = file("ab/B.csv"), merged = file("ab/_CSV_FILE_MERGED_.csv");
    nktest::writeFile(a, longNarrowLog());
    nktest::writeFile(b, shortWideLog());
    {
        AlertCatcher alerts;
        drop({a, b});
        EXPECT_EQ(alerts.alerts.size(), 1u);
        for (const auto& alert : alerts.alerts) {
            EXPECT_EQ(alert.title, "CSV File Drop Error");
            EXPECT_NE(alert.message.find("the file that widens it most: " + b + " (10000 of its columns"),
                      std::string::npos)
                << alert.message;
        }
        EXPECT_FALSE(fs::exists(merged));
        expectStillShowing(good);
    }
    // The same drop again, in a child whose memory is measured. The child has none
    // of the threads the raster painter hands work to: its window is hidden, so
    // nothing is painted.
    const long peakKiB = peakKiBOf([&] {
        AlertCatcher alerts;
        window->hide();
        drop({a, b});
    });
    ASSERT_GE(peakKiB, 0) << "the child failed";
    EXPECT_LT(peakKiB, 300L * 1024) << "KiB at the drop's peak";
    EXPECT_FALSE(fs::exists(merged));
    std::printf("the refused drop took %ld KiB at its peak\n", peakKiB);
}

TEST_F(HostilePage, MoreThan128FilesAreRefusedWithOneAlert) {
    const std::string good = showGoodLog();
    fs::create_directories(file("many"));
    std::vector<std::string> paths;
    for (int i = 0; i < 130; ++i) {
        paths.push_back(file(pf::number::text("many/log%03d.csv", i)));
        nktest::writeFile(paths.back(), log(2, 10 * i));
    }
    AlertCatcher alerts;
    drop(paths);
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].title, "CSV File Drop Error");
    EXPECT_EQ(alerts.alerts[0].message, "at most 128 csv files are merged at once\n130 were dropped");
    EXPECT_FALSE(fs::exists(file("many/_CSV_FILE_MERGED_.csv")));
    expectStillShowing(good);
}

TEST_F(HostilePage, RecordingsThatAreNoFilesAreSkippedWithOneAlert) {
    nktest::writeFile(file("log.csv"), "SerialNumber,TesterID,config,timeStamp,errCode,X\n"
                                       "Upper Limit----->,,,,,9\nSN1,CELL_1,A,1,0,1\n");
    ASSERT_TRUE(drop({file("log.csv")}));
    fs::create_directories(file("waves/SN1/AlertMicroPulse0504Test-REF.wav"));
    ASSERT_EQ(::mkfifo(file("waves/SN1/AlertMiniPulse036Test-REF.wav").c_str(), 0600), 0);
    AlertCatcher alerts;
    ASSERT_TRUE(page->_process_wav_files());
    const auto lines = nktest::splitLines(nktest::readFile(file("noise.csv")));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[4], "SN1,tester,pass,st,ed,NA,NA,NA,NA,");
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_NE(alerts.alerts[0].message.find("-REF.wav"), std::string::npos);
}

}  // namespace
