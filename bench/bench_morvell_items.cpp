// The item pop-ups of a wide log: logs of 10,000, 100,000 and 200,000 measured
// columns (three units) dropped on the histogram, correlation and trend pages,
// offscreen, and the two parts of that on their own (the table's load, the
// pop-up's fill). Each page lists every column in its pop-up; filled in linear
// time, the ratios of the sizes stay near theirs (10 and 2) but for the caches,
// which hold the smallest log's tables and not the larger ones.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QMainWindow>
#include <QWidget>

#include "ZelkAlert.h"
#include "ZelkCsv.h"
#include "ZelkPaths.h"
#include "bench_ratio.h"
#include "page_parts.h"
#include "view_correlation.h"
#include "view_histogram.h"
#include "view_trend.h"

namespace {

// Makes a fresh directory under /tmp and sets it as the application root through zelk::roots,
// keeping the other roots as they were. The destructor removes the whole tree and ignores any
// error.
struct Folder {
    std::string dir;
    Folder() {
        char tmp[] = "/tmp/nkbench-items-XXXXXX";
        if (!mkdtemp(tmp)) std::abort();
        dir = tmp;
        zelk::roots::Folders roots = zelk::roots::get();
        roots.application = dir + "/";
        zelk::roots::set(roots);
    }
    ~Folder() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// A function-local static, made on the first call and destroyed at program exit, so every log of
// the run shares one directory that is removed at the end.
Folder& folder() {
    static Folder f;
    return f;
}

// A station log of `columns` measured items under limits, three units; written once per size.
const std::string& wideLog(long columns) {
    // Keyed by column count: a second call for the same size returns the path already written
    // without rewriting the file. References into a std::map stay valid across later inserts, so
    // callers may keep the one returned.
    static std::map<long, std::string> paths;
    auto it = paths.find(columns);
    if (it != paths.end()) return it->second;
    const std::string path = folder().dir + "/wide_" + std::to_string(columns) + ".csv";
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) std::abort();
    // For columns = 2 the file reads "SerialNumber,TesterID,config,ITEM_0,ITEM_1", then "Upper
    // Limit----->,,,2,2", "Lower Limit----->,,,0,0" and "SN0,T1,EVT,1.0,1.0" through SN2. Every
    // row has columns + 3 fields, the count BM_LoadOnly checks.
    std::fputs("SerialNumber,TesterID,config", fp);
    for (long c = 0; c < columns; ++c) std::fprintf(fp, ",ITEM_%ld", c);
    std::fputs("\nUpper Limit----->,,", fp);
    for (long c = 0; c < columns; ++c) std::fputs(",2", fp);
    std::fputs("\nLower Limit----->,,", fp);
    for (long c = 0; c < columns; ++c) std::fputs(",0", fp);
    // Each unit row writes its newline first, so the file's last row needs the single newline
    // written after the loop.
    for (int u = 0; u < 3; ++u) {
        std::fprintf(fp, "\nSN%d,T1,EVT", u);
        for (long c = 0; c < columns; ++c) std::fprintf(fp, ",1.%d", u);
    }
    std::fputs("\n", fp);
    std::fclose(fp);
    return paths.emplace(columns, path).first->second;
}

// The load's trace lines go to standard output; keep them out of the table.
struct QuietStdout {
    int saved = -1, devNull = -1;
    QuietStdout() {
        // Flushing before the swap sends text already buffered to the real output. Flushing again
        // in the destructor drops the quieted text into /dev/null before descriptor 1 is restored.
        // dup2 swaps the descriptor itself, so writes that bypass stdio are silenced too. If
        // /dev/null cannot be opened, output is left as it was.
        std::fflush(stdout);
        saved = dup(STDOUT_FILENO);
        devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devNull >= 0) dup2(devNull, STDOUT_FILENO);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        if (saved >= 0) dup2(saved, STDOUT_FILENO);
        // dup2 gave descriptor 1 its own copy, so closing both saved descriptors leaves it usable.
        for (int fd : {saved, devNull})
            if (fd >= 0) close(fd);
    }
};

// Qt requires argc and argv to outlive the QApplication, hence the statics. The application is
// made on the first call and shared by every benchmark that builds widgets.
QApplication& app() {
    static int argc = 1;
    static char name[] = "bench_morvell_items";
    static char* argv[] = {name, nullptr};
    static QApplication a(argc, argv);
    return a;
}

template <class Page, class Drop>
void dropOnPage(benchmark::State& state, Drop drop) {
    app();
    ZelkAlert_setSink([](const char*, const char*, const char*) {});
    const long columns = state.range(0);
    const std::string& path = wideLog(columns);
    QMainWindow window;
    auto page = std::make_unique<Page>();
    window.setCentralWidget(page->view());
    for (auto _ : state) {
        QuietStdout quiet;
        if (!drop(*page, path)) state.SkipWithError("the page refused the log");
        // The three leading fields are not items, so the pop-up must list exactly ITEM_0 to
        // ITEM_{columns-1}.
        if (page->popbtn_specItem->count() != columns) state.SkipWithError("not every item is listed");
    }
    page->applicationWillTerminate(nullptr);
    // Taking the view back means the window no longer owns it when the page is reset. The window
    // itself is destroyed later, at the end of the scope.
    window.takeCentralWidget();
    page.reset();
    ZelkAlert_setSink(nullptr);
    state.counters["items"] = double(columns);
}

void BM_HistogramItems(benchmark::State& state) {
    dropOnPage<view_histogram>(state, [](view_histogram& p, const std::string& path) {
        return p._handleFileDrop_fileNameCount({path}, true);
    });
}

void BM_CorrelationItems(benchmark::State& state) {
    dropOnPage<view_correlation>(state, [](view_correlation& p, const std::string& path) {
        // The correlation page takes two logs, in slots 0 and 1. The same file goes into both, and
        // only the second drop's result decides whether the run is skipped.
        p._handleFileDrop_fileNameCount(0, {path}, true);
        return p._handleFileDrop_fileNameCount(1, {path}, true);
    });
}

void BM_TrendItems(benchmark::State& state) {
    dropOnPage<view_trend>(state, [](view_trend& p, const std::string& path) {
        p._handleFileDrop_fileName(path, 0, true);
        return p._handleFileDrop_fileName(path, 1, true);
    });
}

// The parts on their own: the table's load, and the pop-up's fill from a list.
void BM_LoadOnly(benchmark::State& state) {
    const std::string& path = wideLog(state.range(0));
    for (auto _ : state) {
        QuietStdout quiet;
        const auto t = ZelkCsv::initWithCsvFile_filePathName(path.c_str(), false);
        // Here the three leading fields are counted, unlike in the pop-up check.
        if (!t || t->columnItem_count() != state.range(0) + 3) state.SkipWithError("load");
    }
}

void BM_PopUpOnly(benchmark::State& state) {
    app();
    std::vector<morvell::page::ItemEntry> entries;
    for (long c = 0; c < state.range(0); ++c) entries.push_back({QStringLiteral("ITEM_%1").arg(c), int(c)});
    QWidget parent;
    QComboBox* box = morvell::page::specItemPopUp(&parent, 6, [] {});
    for (auto _ : state) {
        // The box is refilled with the same list each iteration. The check after it requires the
        // box to hold exactly that list, not the list on top of the previous fill.
        morvell::page::setItems(box, entries);
        if (box->count() != state.range(0)) state.SkipWithError("fill");
    }
}

// UseRealTime measures wall-clock time rather than the main thread's CPU time.
BENCHMARK(BM_LoadOnly)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_PopUpOnly)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_HistogramItems)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_CorrelationItems)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_TrendItems)->Arg(10000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

// Each entry pairs a larger run with the run it is compared against: a tenfold step in items, then
// a twofold one.
int main(int argc, char** argv) {
    // 100,000 against 10,000 items, and 200,000 against 100,000 once neither fits the caches.
    return nkbench::runWithRatios(argc, argv,
                                  {{"BM_LoadOnly/100000", "BM_LoadOnly/10000", true},
                                   {"BM_LoadOnly/200000", "BM_LoadOnly/100000", true},
                                   {"BM_PopUpOnly/100000", "BM_PopUpOnly/10000", true},
                                   {"BM_PopUpOnly/200000", "BM_PopUpOnly/100000", true},
                                   {"BM_HistogramItems/100000", "BM_HistogramItems/10000", true},
                                   {"BM_HistogramItems/200000", "BM_HistogramItems/100000", true},
                                   {"BM_CorrelationItems/100000", "BM_CorrelationItems/10000", true},
                                   {"BM_CorrelationItems/200000", "BM_CorrelationItems/100000", true},
                                   {"BM_TrendItems/100000", "BM_TrendItems/10000", true},
                                   {"BM_TrendItems/200000", "BM_TrendItems/100000", true}});
}
