// The histogram page and its graph, offscreen: logs dropped as file URLs, the
// drawing probed in grab() pixels, the wheel, the file watch, settings kept per
// item, pictures read back by Pillow and recordings measured against numpy.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDockWidget>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTableWidget>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <cmath>
#include <filesystem>
#include <random>
#include <string_view>

#include "AppUserDefaults.h"
#include "ZelkAlert.h"
#include "ZelkCsv.h"
#include "ZelkTextBox.h"
#include "graph_base.h"
#include "morvell_gui_test_util.h"
#include "morvell_page_test_util.h"
#include "number/pf_number.h"
#include "textview/pf_textview.h"
#include "view_histogram.h"

namespace fs = std::filesystem;
using morvelltest::filesOf;
using morvelltest::waitGui;

namespace {

// A station log: Gain with limits 4..8 and ERS 3..9 in dB, Offset without limits,
// three configs and two testers, normal values from a fixed seed.
std::string stationLog(int rows, unsigned seed, double shift = 0, const char* serial = "SN") {
    // The fixed seed makes every value the same on each run, so the pictures, zoom spans and
    // bucket positions that later tests probe do not drift between runs.
    std::mt19937 rng(seed);
    // One distribution per config, picked by k = i % 3 below; shift moves all three means, so a
    // shift of 0.3 gives means 5.9, 6.3+0.3=6.6 and 5.3.
    std::normal_distribution<double> gain[3] = {std::normal_distribution<double>(5.6 + shift, 0.5),
                                                std::normal_distribution<double>(6.3 + shift, 0.4),
                                                std::normal_distribution<double>(5.0 + shift, 0.6)};
    std::normal_distribution<double> offset(0, 2);
    // The five-comma prefix on each limit row puts its value under the sixth column, Gain; the
    // empty cell after it leaves Offset without limits, while the Unit row gives both columns a
    // unit.
    std::string t = "CG Test,version=1,\nSerialNumber,TesterID,config,timeStamp,errCode,Gain,Offset\n"
                    "Upper Limit----->,,,,,8,\nLower Limit----->,,,,,4,\nUpper ERS----->,,,,,9,\n"
                    "Lower ERS----->,,,,,3,\nUnit----->,,,,,dB,mV\n";
    const char* cfg[3] = {"EVT", "DVT", "PVT"};
    for (int i = 0; i < rows; ++i) {
        // k cycles EVT, DVT, PVT row by row, and the tester below is 1 + (i / 3) % 2, so rows 0-2
        // go to CELL_1, 3-5 to CELL_2, 6-8 to CELL_1 again; row 4 is DVT on CELL_2.
        const int k = i % 3;
        // The serial is the prefix plus four digits, so row 0 of a default log is SN0000, which
        // the reload test rewrites; a second log made with "SB" gets serials that differ from the
        // first one's.
        t += pf::number::text("%s%04d,CELL_%d,%s,%d,0,%.4f,%.3f\n", serial, i, 1 + (i / 3) % 2, cfg[k], 1000 + i, gain[k](rng),
                              offset(rng));
    }
    return t;
}

class HistogramPage : public morvelltest::PageTest<view_histogram> {
protected:
    void SetUp() override {
        makeFolders(true);
        // The counter is static, so it is set back to zero before each page opens; the reload test
        // expects it to read zero right after a reload.
        view_histogram::s_fileChangeCount = 0;
        openPage();
    }

    graph_histogram* graph() const { return page->graph_histogram; }
    const graph_histogramModel& model() const { return graph()->model(); }

    // Drops the files in the graph's middle.
    bool drop(const std::vector<std::string>& paths, Qt::DropActions actions = Qt::CopyAction) {
        // Drops at the widget centre with copy allowed by default; the result is the drop
        // helper's, and tests assert it is true whenever a log is meant to be taken.
        return morvelltest::dropFiles(graph(), paths, QPoint(graph()->width() / 2, graph()->height() / 2), actions);
    }
    // Writes a 600-row log from seed 7 and drops it; the checks use EXPECT so a failed load still
    // lets the caller's own checks run, and the path is returned for later rewrites.
    std::string loadLog(const std::string& name = "log.csv", int rows = 600) {
        const std::string path = file(name);
        nktest::writeFile(path, stationLog(rows, 7));
        EXPECT_TRUE(drop({path}));
        EXPECT_TRUE(model().hasData());
        return path;
    }
    void chooseItem(const char* title) {
        const int i = page->popbtn_specItem->findText(QString::fromLatin1(title));
        // An ASSERT in a void helper returns only from the helper, so a missing title fails the
        // test but the caller carries on.
        ASSERT_GE(i, 0) << title;
        page->popbtn_specItem->setCurrentIndex(i);
        // The index is set first and the selection handler is then called directly, so the page
        // applies the item as soon as this helper returns.
        page->OnSpecItemSelection();
    }
    void showMode(int segment) {
        QTest::mouseClick(page->segment_displayMode[size_t(segment)], Qt::LeftButton);
        // Confirms the click actually switched the page's mode before a test relies on the drawer
        // or categories of that mode.
        ASSERT_EQ(page->_displayMode, segment);
    }
    ZelkCategoryButton* categoryButton(int row) {
        // Column 0 of each category row holds the button; the static_cast relies on that cell
        // widget being a ZelkCategoryButton.
        return static_cast<ZelkCategoryButton*>(page->table_view->cellWidget(row, 0));
    }
    void wheel(double notchesY, double notchesX, double atValue) {
        const graph_histogramModel& m = model();
        // Maps a data value to a widget x with the model's own scale: with _dispBoundLow 4, _xs 50
        // and _plotX0 40, the value 5.6 lands at (5.6-4)*50+40 = 120.
        const double x = (atValue - m._dispBoundLow) * m._xs + m._plotX0;
        const QPointF pos(x, graph()->height() / 2.0);
        // Qt's angle delta counts 120 per wheel notch, so notchesY -1 sends -120 vertically; the
        // pixel delta stays zero so only the angle delta carries the motion.
        QWheelEvent e(pos, graph()->mapToGlobal(pos), QPoint(), QPoint(int(notchesX * 120), int(notchesY * 120)),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(graph(), &e);
    }
    // Pixel of the graph at drawing coordinates (origin bottom left).
    QColor at(const QImage& image, double x, double y) const {
        // Image rows count down from the top, so drawing y is flipped: in a 420-pixel-high
        // picture, y = 10 reads row 409.
        return image.pixelColor(int(x), image.height() - 1 - int(y));
    }
};

TEST_F(HistogramPage, DropsKeepCsvFilesMergeSeveralAndWatchThem) {
    fs::create_directories(file("in"));
    nktest::writeFile(file("in/a.csv"), stationLog(90, 1));
    // The upper-case .CSV extension is still taken as a log, and the "SB" serials keep the two
    // logs' rows apart in the merge.
    nktest::writeFile(file("in/b.CSV"), stationLog(60, 2, 0, "SB"));
    nktest::writeFile(file("in/c.txt"), "not a log\n");

    // Only text files: the page stays empty.
    drop({file("in/c.txt")});
    // -1 marks a page with nothing loaded; a drop holding only non-CSV files leaves it so.
    EXPECT_EQ(page->_inputFileCount, -1);
    EXPECT_FALSE(model().hasData());
    EXPECT_FALSE(page->popbtn_specItem->isEnabled());

    ASSERT_TRUE(drop({file("in/a.csv"), file("in/b.CSV"), file("in/c.txt")}));
    const std::string merged = file("in") + "/_CSV_FILE_MERGED_.csv";
    // The merged file is written next to the first source and listed first, ahead of the sources
    // in drop order; c.txt is left out.
    EXPECT_EQ(page->_inputFiles.files(), (std::vector<std::string>{merged, file("in/a.csv"), file("in/b.CSV")}));
    EXPECT_TRUE(fs::exists(merged));
    // 90 rows from a.csv plus 60 from b.CSV gives 150.
    EXPECT_EQ(model()._allData->count, 150) << "both logs in the merge";
    // Only Gain and Offset follow errCode in the header, so these two are the items, Gain first.
    EXPECT_EQ(page->popbtn_specItem->count(), 2);
    EXPECT_EQ(page->popbtn_specItem->currentText(), "Gain");
    EXPECT_TRUE(page->_fileMonitor && page->_fileMonitor->isActive());
    EXPECT_NE(page->text_view->view()->text().find("[Gain]"), std::string::npos);

    // Only text files again: the merged set stays loaded.
    drop({file("in/c.txt")});
    // Three counts the merged file and its two sources, kept from the earlier drop.
    EXPECT_EQ(page->_inputFileCount, 3);
    EXPECT_EQ(model()._allData->count, 150);

    // A source without copy: the graph takes no drop.
    std::unique_ptr<QMimeData> data(filesOf({file("in/a.csv")}));
    // The source offers only a move, so the graph must refuse the drag and not show its drag
    // state.
    QDragEnterEvent enter(QPoint(5, 5), Qt::MoveAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(graph(), &enter);
    EXPECT_FALSE(enter.isAccepted());
    EXPECT_FALSE(graph()->dragEntered());
}

TEST_F(HistogramPage, ARewriteReloadsOnTheFifthChangedTickKeepingItemAndZoom) {
    const std::string path = loadLog();
    chooseItem("Offset");
    // Zooms five notches in at the mean so the display bounds differ from the full range, which
    // lets the reload prove it keeps them.
    wheel(-5, 0, model()._allData->avg);
    const double low = model()._dispBoundLow, high = model()._dispBoundHigh;
    const ZelkCsv* before = page->_csv.get();
    // With the page's timer stopped, only the explicit calls below tick, so the count of changed
    // ticks is exact.
    page->_fileMonitor->stop();  // the ticks below are the test's

    // Same size, a new time within the second of the load: still a change.
    std::string text = nktest::readFile(path);
    // Replacing six characters with six keeps the file size, so the change can only be seen
    // through the write time or content.
    text.replace(text.find("SN0000"), 6, "SN9999");
    nktest::writeFile(path, text);
    // Four changed ticks in a row leave the loaded table in place.
    for (int tick = 1; tick <= 4; ++tick) {
        page->_onTimer_fileMonitor();
        EXPECT_EQ(page->_csv.get(), before) << "tick " << tick;
    }
    page->_onTimer_fileMonitor();
    EXPECT_NE(page->_csv.get(), before) << "the fifth changed tick reloads";
    EXPECT_EQ(page->popbtn_specItem->currentText(), "Offset");
    EXPECT_EQ(model()._dispBoundLow, low);
    EXPECT_EQ(model()._dispBoundHigh, high);
    EXPECT_EQ(view_histogram::s_fileChangeCount, 0);
    // Quiet ticks after the reload change nothing.
    const ZelkCsv* reloaded = page->_csv.get();
    // Six more ticks with no change in the file keep the table loaded at the reload.
    for (int tick = 0; tick < 6; ++tick) page->_onTimer_fileMonitor();
    EXPECT_EQ(page->_csv.get(), reloaded);

    // The page's own timer does the same.
    page->_fileMonitor->start();
    // A new log of another size, picked up by the running timer rather than by explicit ticks.
    nktest::writeFile(path, stationLog(300, 9));
    // Polls the event loop until the table object changes and the model has data again.
    ASSERT_TRUE(waitGui([&] { return page->_csv.get() != reloaded && model().hasData(); }));
    EXPECT_EQ(model()._allData->count, 300);
}

TEST_F(HistogramPage, AMergedSetReloadsByMergingItsSourcesAgain) {
    nktest::writeFile(file("a.csv"), stationLog(30, 1));
    nktest::writeFile(file("b.csv"), stationLog(30, 2, 0, "SB"));
    ASSERT_TRUE(drop({file("a.csv"), file("b.csv")}));
    page->_fileMonitor->stop();
    // Only one source changes; after five ticks the merge is redone from both sources, 30 + 90 =
    // 120 rows, and the file list still holds the merged file plus two sources.
    nktest::writeFile(file("b.csv"), stationLog(90, 3, 0, "SB"));
    for (int tick = 0; tick < 5; ++tick) page->_onTimer_fileMonitor();
    EXPECT_EQ(page->_inputFiles.files().size(), 3u);
    EXPECT_EQ(model()._allData->count, 120);
}

TEST_F(HistogramPage, ATableThatNoLongerLoadsKeepsTheLastGoodOneAndStaysWatched) {
    const std::string path = loadLog();
    page->_fileMonitor->stop();
    const ZelkCsv* good = page->_csv.get();
    // A file that no longer parses: after five ticks the previous table, its 600 rows and both
    // items stay.
    nktest::writeFile(path, "garbage\n");
    for (int tick = 0; tick < 5; ++tick) page->_onTimer_fileMonitor();
    EXPECT_EQ(page->_csv.get(), good);
    EXPECT_TRUE(model().hasData());
    EXPECT_EQ(model()._allData->count, 600);
    EXPECT_EQ(page->popbtn_specItem->count(), 2);
    // Fixed again: loaded again.
    nktest::writeFile(path, stationLog(60, 4));
    for (int tick = 0; tick < 5; ++tick) page->_onTimer_fileMonitor();
    EXPECT_TRUE(model().hasData());
    EXPECT_EQ(model()._allData->count, 60);
}

TEST_F(HistogramPage, SettingsOfAnItemAreSavedAndRestored) {
    loadLog();
    chooseItem("Gain");
    page->popbtn_decimalPoint->setCurrentIndex(3);
    // Pop-up index 3 gives three decimals and index 4 gives 10 buckets per standard deviation, as
    // the two checks below read back from the model after UpdateDispSetting.
    page->popbtn_bucketCount->setCurrentIndex(4);
    page->UpdateDispSetting();
    EXPECT_EQ(model()._decimalPoint, 3);
    EXPECT_EQ(model()._bucketsPerStdev, 10);
    // Saves the entry for the item shown, Gain.
    page->OnSaveCurrentSetting();

    chooseItem("Offset");
    EXPECT_EQ(page->popbtn_decimalPoint->currentIndex(), 3) << "Offset has no entry: the pop-ups stay";
    page->popbtn_decimalPoint->setCurrentIndex(0);
    chooseItem("Gain");
    EXPECT_EQ(page->popbtn_decimalPoint->currentIndex(), 3);
    EXPECT_EQ(page->popbtn_bucketCount->currentIndex(), 4);

    // Stored for the next page, with the correlation keys at -1; a stored index past
    // the entries is clamped.
    {
        // Scoped so the QSettings object is destroyed, writing its values out, before the new page
        // below reads the store.
        QSettings stored(QString::fromStdString(folders->storePath()), QSettings::NativeFormat);
        const QVariantList list = stored.value("paramDispSetting").toList();
        ASSERT_EQ(list.size(), 1);
        const QVariantMap e = list[0].toMap();
        EXPECT_EQ(e["parameter"].toString(), "Gain");
        EXPECT_EQ(e["hist_decimalPoint"].toInt(), 3);
        // An entry saved from this page stores -1 for the correlation keys.
        EXPECT_EQ(e["corr_bucketCount"].toInt(), -1);
        QVariantMap bad = e;
        bad["parameter"] = "Offset";
        // 99 is past the last decimal entry and -7 below the first; the new page is expected to
        // clamp them to the last and the first index.
        bad["hist_decimalPoint"] = 99;
        bad["hist_bucketCount"] = -7;
        stored.setValue("paramDispSetting", QVariantList{e, bad});
    }
    // The old view is taken out first because setCentralWidget would otherwise delete the widget
    // already in the window.
    window->takeCentralWidget();
    page = std::make_unique<view_histogram>();
    window->setCentralWidget(page->view());
    // The new page reads the stored entries, so Gain shows its saved decimal index 3 at once.
    loadLog("again.csv");
    EXPECT_EQ(page->popbtn_decimalPoint->currentIndex(), 3);
    chooseItem("Offset");
    EXPECT_EQ(page->popbtn_decimalPoint->currentIndex(), page->popbtn_decimalPoint->count() - 1);
    EXPECT_EQ(page->popbtn_bucketCount->currentIndex(), 0);
}

TEST_F(HistogramPage, CategoriesTheirButtonsColoursAndTheDrawer) {
    loadLog();
    EXPECT_FALSE(page->drawer_selection->isVisible());
    showMode(1);
    EXPECT_TRUE(page->drawer_selection->isVisible());
    // Four rows: ALL plus one for each of the three configs in the log.
    ASSERT_EQ(page->table_view->rowCount(), 4);
    // At first only ALL is checked.
    EXPECT_TRUE(categoryButton(0)->isChecked());
    EXPECT_FALSE(categoryButton(1)->isChecked());

    // Each step clicks one row and states every row's checked state and entry 0's red afterwards;
    // entry 0's red reads 255 only in the step that leaves ALL as the sole shown row.
    struct Step {
        const char* what;
        int click;
        std::vector<bool> states;
        int red;  // colour entry 0's red
    } steps[] = {
        {"show config 2 too", 2, {true, false, true, false}, 128},
        {"hide ALL: only config 2", 0, {false, false, true, false}, 128},
        {"hiding the only one shown checks it again", 2, {false, false, true, false}, 128},
        {"ALL again", 0, {true, false, true, false}, 128},
        {"hide config 2: only ALL, red", 2, {true, false, false, false}, 255},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Each click is checked twice: on the buttons and in the page's selection vector, which
        // must agree.
        QTest::mouseClick(categoryButton(s.click), Qt::LeftButton);
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(categoryButton(r)->isChecked(), s.states[size_t(r)]) << r;
            EXPECT_EQ(page->_categorySelection_config[size_t(r)], s.states[size_t(r)]) << r;
        }
        EXPECT_EQ(page->_colorTable[0].r, s.red);
    }

    // Right click on ALL: no pop-up; on a config: its colour in the sliders, and a move stored.
    QTest::mouseClick(categoryButton(0), Qt::RightButton);
    EXPECT_FALSE(page->popover->isVisible());
    QTest::mouseClick(categoryButton(1), Qt::RightButton);
    ASSERT_TRUE(page->popover->isVisible());
    EXPECT_TRUE(page->popoverContent->label->text().startsWith("config: "));
    EXPECT_EQ(page->popoverContent->slider_r->value(), page->_colorTable[1].r);
    EXPECT_EQ(page->popoverContent->slider_r->maximum(), 255);
    page->popoverContent->slider_g->setValue(17);
    // Hiding the pop-up commits the green value: the page's colour table, the stored user defaults
    // and the model, which holds the fraction 17/255, about 0.0667.
    page->popover->hide();
    EXPECT_EQ(page->_colorTable[1].g, 17);
    const morvell::ColorTable stored = morvell::readColorTable(*morvell::userDefaults());
    EXPECT_EQ(stored[1].green(), 17);
    EXPECT_NEAR(model()._categoryData[1].g, 17 / 255.0, 1e-6);

    // A button without a colour shows (1, 0.8, 0); a right click without a sink does nothing.
    ZelkCategoryButton plain;
    plain.resize(60, 20);
    QTest::mouseClick(&plain, Qt::RightButton);
    const QImage picture = plain.grab().toImage();
    EXPECT_EQ(picture.pixelColor(30, 3).rgb(), QColor::fromRgbF(1, 0.8f, 0).rgb());

    // Leaving the view hides the drawer again.
    page->viewDeactivated();
    EXPECT_FALSE(page->drawer_selection->isVisible());
}

TEST_F(HistogramPage, WheelZoomsAroundThePointerAndPansWithinTheGrid) {
    loadLog();
    const graph_histogramModel& m = model();
    // The standard deviation sets the zoom step and its floor, and the mean is where the pointer
    // sits for every notch.
    const double s = m._allData->stdev, avg = m._allData->avg;
    struct Row {
        const char* what;
        double dy, dx;
        int times;
    } rows[] = {
        {"zoom in one notch at avg", -1, 0, 1},
        {"zoom in until one stdev", -1, 0, 150},
        {"zoom out to the grid's ends", 20, 0, 30},
        {"zoom in, then pan left to the low end", -30, 0, 1},
        {"pan left to the low end", 0, 20, 100},
        {"pan right to the high end", 0, -20, 100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Bounds are read before each row, so each row's checks compare with the state the
        // previous row left.
        const double low0 = m._dispBoundLow, high0 = m._dispBoundHigh, span0 = high0 - low0;
        for (int i = 0; i < r.times; ++i) wheel(r.dy, r.dx, avg);
        // Lets any queued updates from the wheel events run before the bounds are read.
        QCoreApplication::processEvents();
        const double low = m._dispBoundLow, high = m._dispBoundHigh;
        // However far a row scrolls, the display bounds never leave the grid's outer bounds.
        EXPECT_GE(low, m._boundLow);
        EXPECT_LE(high, m._boundHigh);
        // The title is a char pointer, so it is wrapped in string_view to compare text rather than
        // addresses.
        if (std::string_view(r.what) == "zoom in one notch at avg") {
            // One notch in narrows the span by a tenth of a standard deviation: a span of 6 with
            // stdev 0.6 becomes 5.94.
            EXPECT_NEAR(high - low, span0 - s / 10, 1e-9);
            // The value under the pointer stays where it was.
            EXPECT_NEAR((avg - low) / (high - low), (avg - low0) / span0, 0.02);
        } else if (std::string_view(r.what) == "zoom in until one stdev") {
            // 150 notches stop at a span of at least one standard deviation and less than one more
            // step above it.
            EXPECT_GE(high - low, s);
            EXPECT_LT(high - low, s + s / 10);
        } else if (std::string_view(r.what) == "zoom out to the grid's ends") {
            EXPECT_EQ(low, m._boundLow);
            EXPECT_EQ(high, m._boundHigh);
        } else if (std::string_view(r.what).rfind("zoom in, then", 0) == 0) {
            EXPECT_LT(high - low, span0);
        } else if (std::string_view(r.what) == "pan left to the low end") {
            EXPECT_EQ(low, m._boundLow);
            EXPECT_NEAR(high - low, span0, 1e-9);
        } else {
            EXPECT_EQ(high, m._boundHigh);
            EXPECT_NEAR(high - low, span0, 1e-9);
        }
    }
    // Without zoom the wheel changes nothing.
    graph()->setZoomEnabled(false);
    const double low = m._dispBoundLow;
    wheel(-3, 0, avg);
    EXPECT_EQ(m._dispBoundLow, low);
}

TEST_F(HistogramPage, BarsLimitAndErsLinesInThePicture) {
    loadLog();
    // A fixed size so the line and bar probes see the same layout on every run.
    graph()->resize(700, 420);
    const QImage image = graph()->grab().toImage();
    const graph_histogramModel& m = model();
    ASSERT_EQ(image.width(), 700);
    auto xOf = [&](double v) { return (v - m._dispBoundLow) * m._xs + m._plotX0; };
    // Limit lines (blue) and ERS lines (red), dashed: some pixels of each column show them.
    struct Line {
        double v;
        bool blue;
    } lines[] = {{8, true}, {4, true}, {9, false}, {3, false}};
    for (const Line& l : lines) {
        int hits = 0;
        // Three pixel columns around each line, scanned over the plot height less 5 pixels at each
        // end; the line is dashed, so only part of the column shows it, and more than 20 hits are
        // needed.
        for (int dx = -1; dx <= 1; ++dx)
            for (double y = m._plotY0 + 5; y < m._plotY0 + m._plotH - 5; y += 1) {
                const QColor c = at(image, xOf(l.v) + dx, y);
                // Thin and translucent: tinted, not saturated.
                if (l.blue ? (c.blue() - c.red() > 25 && c.blue() - c.green() > 25)
                           : (c.red() - c.blue() > 25 && c.red() - c.green() > 25))
                    ++hits;
            }
        EXPECT_GT(hits, 20) << "line at " << l.v;
    }
    // The tallest bucket's bar fills to near the top of the plot; an empty bucket stays white.
    const uint32_t* row = m.bucketRow(0);
    const unsigned top = unsigned(std::max_element(row, row + m._bucketCount) - row);
    // The probe sits at the bucket's centre: with _boundLow 2.5, _bucketWidth 0.05 and top 60, the
    // value is 2.5 + 60.5*0.05 = 5.525.
    const double barX = xOf(m._boundLow + (top + 0.5) * m._bucketWidth);
    // Three pixels below the plot's top edge, which only the tallest bar reaches.
    const QColor bar = at(image, barX, m._plotY0 + m._plotH - 3);
    EXPECT_LT(bar.green(), 250) << "ALL's red bar";
    EXPECT_GT(bar.red(), bar.green());
    // Bucket 0's centre, three pixels above the plot's baseline; it is expected to show plain
    // white.
    const QColor empty = at(image, xOf(m._boundLow + 0.5 * m._bucketWidth), m._plotY0 + 3);
    EXPECT_EQ(empty.rgb(), QColor(Qt::white).rgb());
    // The key n draws the normal curve: pixels change; again removes it.
    QTest::keyClick(graph(), Qt::Key_N);
    EXPECT_TRUE(graph()->normalCurve());
    EXPECT_NE(graph()->grab().toImage(), image);
    QTest::keyClick(graph(), Qt::Key_N);
    QTest::keyClick(graph(), Qt::Key_X);
    EXPECT_FALSE(graph()->normalCurve());
    EXPECT_EQ(graph()->grab().toImage(), image);
}

TEST_F(HistogramPage, ContextMenuCopyAndExportedPictureDecode) {
    loadLog();
    QTest::mouseClick(graph(), Qt::RightButton, Qt::NoModifier, QPoint(100, 100));
    // The graph keeps the last menu it showed, so its actions can be read and the menu hidden
    // again.
    ASSERT_NE(graph()->lastContextMenu(), nullptr);
    QList<QAction*> actions = graph()->lastContextMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    // The save entry names the item shown.
    EXPECT_EQ(actions[0]->text(), "Save Settings for \"Gain\"");
    EXPECT_EQ(actions[1]->text(), "Copy Graph to ClipBoard");
    graph()->lastContextMenu()->hide();

    page->OnMenu_command_shift_c(nullptr);
    const QImage fromClipboard = morvelltest::clipboardPicture();
    ASSERT_FALSE(fromClipboard.isNull());
    // The clipboard holds a picture the size of the graph.
    EXPECT_EQ(fromClipboard.size(), graph()->size());

    graph()->exportImage();
    const std::string path = graph_exportPath("Gain");
    ASSERT_TRUE(fs::exists(path)) << path;
    // Starts at -1 so a command that never runs cannot pass as a zero status.
    int status = -1;
    // Pillow opens the exported file and prints its format and size, compared below with the
    // graph's size.
    const std::string reply = nktest::runCommand(std::string(NK_PYTHON) + " -c \"from PIL import Image; im = Image.open('" +
                                                     path + "'); im.load(); print(im.format, im.size[0], im.size[1])\"",
                                                 &status);
    EXPECT_EQ(status, 0) << reply;
    EXPECT_EQ(reply, pf::number::text("JPEG2000 %d %d\n", graph()->width(), graph()->height()));
    // A title with "/" stays in the folder.
    EXPECT_EQ(fs::path(graph_exportPath("a/b")).filename(), "a_b.jpeg");

    // With an external title the menu offers only the copy.
    graph()->setExternalTitle("input1.csv");
    QTest::mouseClick(graph(), Qt::RightButton, Qt::NoModifier, QPoint(100, 100));
    actions = graph()->lastContextMenu()->actions();
    ASSERT_EQ(actions.size(), 1);
    EXPECT_EQ(actions[0]->text(), "Copy Graph to ClipBoard");
    graph()->lastContextMenu()->hide();
}

TEST_F(HistogramPage, MenuCommandsStepItemsAndBuckets) {
    loadLog();
    EXPECT_EQ(page->popbtn_specItem->currentIndex(), 0);
    // Up at the first item stays there; down at the last item stays there too.
    page->OnMenu_command_up(nullptr);
    EXPECT_EQ(page->popbtn_specItem->currentIndex(), 0);
    page->OnMenu_command_down(nullptr);
    EXPECT_EQ(page->popbtn_specItem->currentText(), "Offset");
    EXPECT_STREQ(model().itemTitle(), "Offset");
    page->OnMenu_command_down(nullptr);
    EXPECT_EQ(page->popbtn_specItem->currentIndex(), 1);
    const int buckets = page->popbtn_bucketCount->currentIndex();
    // The left bracket steps the bucket pop-up one index up, the right bracket one down, and the
    // model takes the pop-up's data as its buckets per standard deviation.
    page->OnMenu_command_bracket_left(nullptr);
    EXPECT_EQ(page->popbtn_bucketCount->currentIndex(), buckets + 1);
    EXPECT_EQ(model()._bucketsPerStdev, page->popbtn_bucketCount->currentData().toInt());
    page->OnMenu_command_bracket_right(nullptr);
    page->OnMenu_command_bracket_right(nullptr);
    EXPECT_EQ(page->popbtn_bucketCount->currentIndex(), buckets - 1);

    // Spec items only: Offset has no limits and leaves the list.
    QTest::mouseClick(page->button_specItemOnly, Qt::LeftButton);
    EXPECT_EQ(page->popbtn_specItem->count(), 1);
    EXPECT_EQ(page->popbtn_specItem->currentText(), "Gain");
}

// The item list: parametric columns in file order, a repeated title once at its
// last column, spec-only keeping the items with a limit.
TEST_F(HistogramPage, ItemListTakesARepeatedTitleAtItsLastColumn) {
    // Columns: A at 3, B at 4, A again at 5, C at 6 and the text column NOTE at 7; the limit row
    // gives A, B and A a limit but not C.
    nktest::writeFile(file("rep.csv"), "SerialNumber,TesterID,config,A,B,A,C,NOTE\n"
                                       "Upper Limit----->,,,9,9,9,,\n"
                                       "SN1,T1,X,1,2,3,4,x\nSN2,T1,X,1,2,3,4,y\n");
    ASSERT_TRUE(drop({file("rep.csv")}));
    std::vector<std::pair<std::string, int>> listed;
    for (int i = 0; i < page->popbtn_specItem->count(); ++i)
        listed.emplace_back(page->popbtn_specItem->itemText(i).toStdString(), page->popbtn_specItem->itemData(i).toInt());
    // B keeps its column 4, A appears once at its last column 5, C follows at 6, and NOTE is not
    // listed; the item data holds the column.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"B", 4}, {"A", 5}, {"C", 6}}));
    QTest::mouseClick(page->button_specItemOnly, Qt::LeftButton);
    ASSERT_EQ(page->popbtn_specItem->count(), 2);
    EXPECT_EQ(page->popbtn_specItem->itemText(0), "B");
    EXPECT_EQ(page->popbtn_specItem->itemText(1), "A");
    // Spec-only drops C, the one item without a limit, and A's data still points at column 5.
    EXPECT_EQ(page->popbtn_specItem->findData(5), 1);
}

// Recordings written by Python's wave module, measured against numpy.
TEST_F(HistogramPage, RecordingsBecomeANoiseLogUnderTheirColumns) {
    nktest::writeFile(file("log.csv"), "CG Test,version=1,\nSerialNumber,TesterID,config,timeStamp,errCode,X\n"
                                       "Upper Limit----->,,,,,9\nSN1,CELL_1,A,1,0,1\nSN2,CELL_1,A,2,0,2\n");
    ASSERT_TRUE(drop({file("log.csv")}));
    // The script writes four recordings per serial in reversed order with a z-index prefix, at
    // rates 8000, 12000, 16000 and 20000, each a fifth of a second long, and prints the expected
    // noise per serial.
    const std::string script = R"PY(
import sys, wave, numpy as np
root = sys.argv[1]
rng = np.random.default_rng(5)
names = ["AlertMicroPulse0504Test-REF.wav", "AlertMiniPulse036Test-REF.wav",
         "AlertPulseTest036WBrake-REF.wav", "AlertBoostedVibe0504Test-REF.wav"]
def write(path, rate, samples):
    with wave.open(path, "wb") as w:
        w.setnchannels(1); w.setsampwidth(2); w.setframerate(rate)
        w.writeframes(samples.astype("<i2").tobytes())
def measure(samples, rate):
    n = min(int(np.float32(rate) * np.float32(100) / np.float32(1000)), len(samples))
    h = (2 * rate // 1000) // 2
    s = samples[:n].astype(float)
    y = [s[m] - s[max(0, m - h):min(n, m + h)].mean() for m in range(n)]
    return np.std(y, ddof=1)
out = {}
import os
# SN1: the four recordings, listed in another order than the columns; SN2: one missing, one cut short.
for sn in ("SN1", "SN2"):
    os.makedirs(f"{root}/waves/{sn}", exist_ok=True)
    row = []
    for i, name in enumerate(reversed(names)):
        if sn == "SN2" and name == names[1]:
            continue
        rate = 8000 + 4000 * i
        samples = (rng.normal(0, 300 + 100 * i, rate // 5)).round()
        path = f"{root}/waves/{sn}/z{i}_{name}"
        write(path, rate, samples)
        kept = samples
        if sn == "SN2" and name == names[2]:
            data = open(path, "rb").read()
            cut = 44 + 2 * 300
            open(path, "wb").write(data[:cut])
            kept = samples[:300]
        out[(sn, name)] = measure(kept, rate)
for sn in ("SN1", "SN2"):
    print(",".join("%.3f" % out[(sn, n)] if (sn, n) in out else "NA" for n in names))
)PY";
    // measure takes the first 100 ms (800 samples at 8000 Hz), subtracts from each sample the mean
    // of a window of h samples either side (h = 8 at 8000 Hz) and returns the sample standard
    // deviation.
    nktest::writeFile(file("make_waves.py"), script);
    int status = -1;
    const auto expected = nktest::splitLines(
        nktest::runCommand(std::string(NK_PYTHON) + " " + file("make_waves.py") + " " + folders->dir.path().string(), &status));
    ASSERT_EQ(status, 0);
    ASSERT_EQ(expected.size(), 2u);
    // SN2 skips the second name and has the third cut to 300 samples, 44 header bytes plus 2 bytes
    // per sample, so its line holds one NA.
    EXPECT_NE(expected[1].find("NA"), std::string::npos);

    // Returns true once noise.csv is written from the recordings found under each serial's folder.
    ASSERT_TRUE(page->_process_wav_files());
    const auto lines = nktest::splitLines(nktest::readFile(file("noise.csv")));
    ASSERT_EQ(lines.size(), 6u);
    // The four stdev columns follow the fixed name order in the script, not the order the files
    // were written in, and every line ends with a comma.
    EXPECT_EQ(lines[1], "SerialNumber,Station ID,Test Pass/Fail,StartTime,EndTime,microTap504_stdev,miniTap360_stdev,"
                        "Tap360_stdev,BV504_stdev,");
    EXPECT_EQ(lines[2], "Upper Limit----->,,,,,NA,NA,NA,NA,");
    // Tester, pass state and both times are filled with fixed placeholder words.
    EXPECT_EQ(lines[4], "SN1,tester,pass,st,ed," + expected[0] + ",");
    EXPECT_EQ(lines[5], "SN2,tester,pass,st,ed," + expected[1] + ",");
}

// A recording in float samples is measured like its 16-bit twin; one in a format
// that is not read stays NA, and one alert names it.
TEST_F(HistogramPage, RecordingsInOtherFormatsAreMeasuredOrNamed) {
    nktest::writeFile(file("log.csv"), "CG Test,version=1,\nSerialNumber,TesterID,config,timeStamp,errCode,X\n"
                                       "Upper Limit----->,,,,,9\nSN1,CELL_1,A,1,0,1\n");
    ASSERT_TRUE(drop({file("log.csv")}));
    const std::string script = R"PY(
import math, os, struct, sys
root = sys.argv[1]
os.makedirs(f"{root}/waves/SN1", exist_ok=True)
tone = [0.4 * math.sin(2 * math.pi * 1000 * i / 8000) + 0.05 * math.sin(i * 1.7) for i in range(1600)]
def write(name, code, bits, data):
    fmt = struct.pack("<HHIIHH", code, 1, 8000, 8000 * bits // 8, bits // 8, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    open(f"{root}/waves/SN1/{name}", "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)
write("AlertMicroPulse0504Test-REF.wav", 1, 16, struct.pack(f"<{len(tone)}h", *[round(v * 32767) for v in tone]))
write("AlertMiniPulse036Test-REF.wav", 3, 32, struct.pack(f"<{len(tone)}f", *tone))
write("AlertPulseTest036WBrake-REF.wav", 6, 8, bytes(len(tone)))
)PY";
    nktest::writeFile(file("make_waves.py"), script);
    int status = -1;
    nktest::runCommand(std::string(NK_PYTHON) + " " + file("make_waves.py") + " " + folders->dir.path().string(), &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> alerts;
    // The sink records each alert as title and message; it is reset right after, so no later alert
    // calls the lambda once the local vector is gone.
    ZelkAlert_setSink([&](const char* t, const char* m, const char*) { alerts.push_back(std::string(t) + ": " + m); });
    const bool written = page->_process_wav_files();
    ZelkAlert_setSink(nullptr);
    ASSERT_TRUE(written);
    const auto lines = nktest::splitLines(nktest::readFile(file("noise.csv")));
    ASSERT_EQ(lines.size(), 5u);
    std::vector<std::string> cells;
    // Splits the SN1 line on commas; the loop ends at the trailing comma, so no empty last cell is
    // added.
    for (size_t at = 0, next; at < lines[4].size(); at = next + 1) {
        next = lines[4].find(',', at);
        if (next == std::string::npos) next = lines[4].size();
        cells.push_back(lines[4].substr(at, next - at));
    }
    ASSERT_GE(cells.size(), 9u);
    const double pcm = std::stod(cells[5]), flt = std::stod(cells[6]);
    // The tone peaks near 0.45 of full scale, so the 16-bit value is well above 1000, and the
    // float one, read on the same scale, matches it to one part in a thousand.
    EXPECT_GT(pcm, 1000);
    EXPECT_NEAR(flt / pcm, 1.0, 1e-3);
    EXPECT_EQ(cells[7], "NA");
    EXPECT_EQ(cells[8], "NA");  // no recording at all: no alert
    // Only the unread format raises an alert; the missing fourth recording gives NA silently.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Recording Not Measured: " + file("waves/SN1/AlertPulseTest036WBrake-REF.wav") +
                             ": samples of format 0x0006, 8 bits are not read\n");
}

TEST_F(HistogramPage, Screenshots) {
    fs::create_directories(NK_SCREENSHOT_DIR);
    // Empty, during a drag.
    {
        std::unique_ptr<QMimeData> data(filesOf({file("x.csv")}));
        // A copy drag puts the empty graph into its drag state for the first picture; the leave
        // event clears it again.
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(graph(), &enter);
        ASSERT_TRUE(graph()->dragEntered());
        const QImage empty = window->grab().toImage();
        ASSERT_TRUE(empty.save(QStringLiteral(NK_SCREENSHOT_DIR "/morvell_histogram_drop.png")));
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(graph(), &leave);
        EXPECT_FALSE(graph()->dragEntered());
    }
    // A merged log per tester, three categories shown, sigma lines, the curve, the readout.
    nktest::writeFile(file("a.csv"), stationLog(400, 11));
    // The second log is shifted by 0.3 and uses "SB" serials so the two testers' distributions
    // differ visibly in the merge.
    nktest::writeFile(file("b.csv"), stationLog(200, 12, 0.3, "SB"));
    ASSERT_TRUE(drop({file("a.csv"), file("b.csv")}));
    showMode(2);
    window->resize(900, 600);
    QCoreApplication::processEvents();
    // Row 0 is already checked, so clicking every later row shows all categories.
    for (int r = 1; r < page->table_view->rowCount(); ++r) QTest::mouseClick(categoryButton(r), Qt::LeftButton);
    page->popbtn_sigmaLine->setCurrentIndex(3);
    page->UpdateDispSetting();
    QTest::keyClick(graph(), Qt::Key_N);
    const graph_histogramModel& m = model();
    // The pointer goes to the mean plus 0.4 at 60% of the plot's height; widget y counts from the
    // top, so the drawing y is subtracted from the height.
    QTest::mouseMove(graph(), QPoint(int((m._allData->avg + 0.4 - m._dispBoundLow) * m._xs + m._plotX0),
                                     graph()->height() - int(m._plotY0 + m._plotH * 0.6)));
    QCoreApplication::processEvents();
    const QImage shot = window->grab().toImage();
    ASSERT_TRUE(shot.save(QStringLiteral(NK_SCREENSHOT_DIR "/morvell_histogram.png")));
}

}  // namespace

namespace {

// The graph container: its picture exported over an older one, copied as TIFF only.
TEST_F(HistogramPage, GraphContainerExportsAndCopiesWhatItShows) {
    // A plain filled widget of one known colour, so the exported and copied pictures can be
    // checked pixel by pixel.
    graph_base base;
    base.resize(120, 80);
    base.setAutoFillBackground(true);
    QPalette palette = base.palette();
    palette.setColor(QPalette::Window, QColor(10, 200, 30));
    base.setPalette(palette);
    const std::string path = graph_exportPath("abc");
    EXPECT_EQ(path, folders->application() + "//abc.jpeg") << "the doubled separator is harmless";
    // An older file at the same path is written over by the export.
    nktest::writeFile(path, "old");
    base.exportImage("abc");
    int status = -1;
    const std::string reply = nktest::runCommand(
        std::string(NK_PYTHON) + " -c \"from PIL import Image; im = Image.open('" + path +
            "').convert('RGB'); print(im.size[0], im.size[1], *im.getpixel((60, 40)))\"",
        &status);
    EXPECT_EQ(status, 0) << reply;
    // Pillow reads back the full size and the fill colour at the centre.
    EXPECT_EQ(reply, "120 80 10 200 30\n");

    base.copyToClipboard(nullptr);
    palette.setColor(QPalette::Window, QColor(200, 10, 30));
    base.setPalette(palette);
    // Two copies in a row: the clipboard must hold the second, red one.
    base.copyToClipboard(nullptr);
    const QImage image = morvelltest::clipboardPicture();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.pixelColor(60, 40).rgb(), QColor(200, 10, 30).rgb()) << "the second copy only";

    categoryView popoverView;
    // A fresh pop-up view shows its default label and 0-255 sliders; a fresh surface already holds
    // a table object.
    EXPECT_EQ(popoverView.label->text(), "Popover View");
    for (QSlider* s : {popoverView.slider_r, popoverView.slider_g, popoverView.slider_b}) EXPECT_EQ(s->maximum(), 255);
    histogramView surface;
    EXPECT_NE(surface.csv(), nullptr);
}

}  // namespace
