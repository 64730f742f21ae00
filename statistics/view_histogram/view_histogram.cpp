// The histogram page.
#include "view_histogram.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDockWidget>
#include <QFile>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantMap>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <bit>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string_view>

#include "AppUserDefaults.h"
#include "ZelkAlert.h"
#include "ZelkCsv.h"
#include "ZelkCsvText.h"
#include "ZelkNoise.h"
#include "ZelkTextBox.h"
#include "draw/pf_draw.h"
#include "file/pf_file.h"
#include "morvell_app.h"
#include "number/pf_number.h"
#include "page_parts.h"
#include "textview/pf_textview.h"

// One counter for every histogram page, not one per page. Each page's file timer hands it to
// WatchedFiles::settled together with 4, so it decides when a changed set is reloaded.
int view_histogram::s_fileChangeCount = 0;

namespace {

// The bytes of a recording, only when it is a regular file that reads whole.
bool readRecording(const std::string& path, std::vector<uint8_t>& bytes) {
    // A negative descriptor means the path did not open as a regular file. The caller then treats
    // the recording as skipped, without reading anything.
    const int fd = zcsv::openRegularFile(path.c_str());
    if (fd < 0) return false;
    bool ok = true;
    // The file is read in 64 KiB pieces and appended to `bytes`. The caller passes a fresh vector
    // for each recording, so the result holds only this file.
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t k = ::read(fd, chunk, sizeof chunk);
        // A read cut short by a signal is retried; it does not end the file.
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            // A zero read is the end of the file and gives true. A negative read with any other
            // error gives false, and whatever was appended so far is left in `bytes` for the
            // caller to discard.
            ok = k == 0;
            break;
        }
        bytes.insert(bytes.end(), chunk, chunk + k);
    }
    ::close(fd);
    return ok;
}

// The set-up and the limits box's last state are the process's, not a page's.
bool g_awakeDone = false;
// Shared by every page. _updateDispSetting compares the "Lmt" box against it, and only a change in
// the box triggers the stored per-item settings again. Its starting true matches the box, which
// starts checked.
bool g_lastTestLimitState = true;

using morvell::page::folderOf;
using morvell::page::kBucketEntries;
using morvell::page::kDecimalEntries;
using morvell::page::kKeyParamDispSetting;
using morvell::page::lastComponent;
using morvell::page::monospaced;
using morvell::page::tagOf;
using Entry = morvell::page::PopUpEntry;

// The tag of each entry is the number of sigma handed to the graph through tagOf. The starting
// index 4 chosen in awakeFromResource is "4 sig".
const Entry kSigmaEntries[] = {{"0 sig", 0}, {"1 sig", 1}, {"2 sig", 2}, {"3 sig", 3}, {"4 sig", 4}, {"5 sig", 5}, {"6 sig", 6}};

// A stored index, clamped into the pop-up's entries.
void selectStored(QComboBox* box, const QVariant& index) {
    // A stored value that is not an integer, or a pop-up with no entries, changes nothing.
    // Otherwise the index is clamped, so a stored 9 in this page's seven-entry sigma box selects
    // 6.
    bool ok = false;
    const int i = index.toInt(&ok);
    if (!ok || box->count() == 0) return;
    box->setCurrentIndex(std::clamp(i, 0, box->count() - 1));
}

bool isCsvName(const std::string& path) {
    // Only the text after the last dot counts, compared without case. "a.CSV" passes.
    // "dir.csv/file" compares "csv/file" and fails. A name with no dot fails.
    const size_t dot = path.rfind('.');
    return dot != std::string::npos && strcasecmp(path.c_str() + dot + 1, "csv") == 0;
}

// The ".csv" files among dropped paths; every path's name is logged.
std::vector<std::string> csvFilesOf(const std::vector<std::string>& paths) {
    // The kept paths stay in drop order. The first of them later leads the set and names the
    // folder of any merge.
    std::vector<std::string> kept;
    for (const std::string& p : paths) {
        std::printf("\t%s\n", lastComponent(p).c_str());
        if (isCsvName(p)) kept.push_back(p);
    }
    std::printf("%d csv files droped\n", int(kept.size()));
    return kept;
}

// The item list of a table: its parametric items (only those with a limit when
// `specOnly`), a repeated title listed once, at its last column's place. The
// titles listed so far are found through one open-addressed array of entry
// positions: no allocation per title, which a log of 10^5 items feels.
std::vector<morvell::page::ItemEntry> itemEntriesOf(const ZelkCsv& csv, bool specOnly) {
    std::vector<morvell::page::ItemEntry> entries;
    const tCsv_columnItemInfo* items = csv.getColumnItem();
    const size_t n = size_t(csv.columnItem_count());
    std::vector<std::string_view> titles;
    std::vector<char> dropped;
    // The table size is a power of two of at least 2n+2 slots, so at most half of it is ever
    // filled and the probe below always reaches a free slot. With n = 3 it is bit_ceil(8) = 8
    // slots and mask 7; with n = 0 it is 2 slots.
    const size_t mask = std::bit_ceil(2 * n + 2) - 1;
    constexpr size_t kFree = SIZE_MAX;
    // Each slot holds the position in `entries` of the title last seen there, or kFree.
    std::vector<size_t> seen(mask + 1, kFree);
    for (size_t i = 0; i < n; ++i) {
        const tCsv_columnItemInfo& c = items[i];
        // Non-parametric columns never enter the list. With `specOnly`, neither does a column
        // whose two limits both hold kZelk_noValue.
        if (!c.isParametric) continue;
        if (specOnly && c.limit_upper == kZelk_noValue && c.limit_lower == kZelk_noValue) continue;
        // The view points into the table's own title text, so the table must outlive this call. A
        // null title counts as the empty title, so all untitled items collapse into one.
        const std::string_view title = c.title ? c.title : "";
        size_t h = std::hash<std::string_view>{}(title) & mask;
        while (seen[h] != kFree && titles[seen[h]] != title) h = (h + 1) & mask;
        // A repeat marks the earlier entry dropped, and the slot then points at the new one.
        // Titles A, B, A at columns 0, 1, 2 keep B(1) and A(2), so the last column's place wins.
        if (seen[h] != kFree) dropped[seen[h]] = 1;
        seen[h] = entries.size();
        // Each entry carries its column index, which the item pop-up returns as currentData and
        // _updateDispSetting hands to the graph.
        entries.push_back({QString::fromUtf8(title.data(), qsizetype(title.size())), int(i)});
        titles.push_back(title);
        dropped.push_back(0);
    }
    size_t kept = 0;
    // The compaction keeps the surviving entries in column order.
    for (size_t k = 0; k < entries.size(); ++k)
        if (!dropped[k]) entries[kept++] = std::move(entries[k]);
    entries.resize(kept);
    return entries;
}

}  // namespace

// The widgets must exist before awakeFromResource sets their starting states.
view_histogram::view_histogram() {
    buildLayout();
    awakeFromResource();
}

view_histogram::~view_histogram() {
    // The timer stops first, so no reload can start while the page is torn down. The graph then
    // lets go of the table's records before the table member is released.
    _fileMonitor->stop();
    if (graph_histogram) graph_histogram->clearData();
    delete popover;
    delete drawer_selection;
    delete _view;
    delete text_view;
}

void view_histogram::buildLayout() {
    QVBoxLayout* column = nullptr;
    QHBoxLayout* bar = morvell::page::column(_view, "view_histogram", column);

    const char* segmentTitles[3] = {"ALL", "Config", "Tester"};
    // The three segments act as one radio group: selectSegment checks only the clicked button.
    // Clicking a segment that is already checked leaves it checked, and setDisplayMode then
    // ignores the unchanged mode.
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(QString::fromLatin1(segmentTitles[i]), _view);
        b->setObjectName(QStringLiteral("segment_displayMode_%1").arg(i));
        b->setCheckable(true);
        b->setFont(monospaced(9));
        b->setMinimumWidth(0);
        b->setMaximumWidth(46);
        QObject::connect(b, &QPushButton::clicked, b, [this, i] {
            selectSegment(i);
            OnSeg_viewSelection(i);
        });
        segment_displayMode[size_t(i)] = b;
        bar->addWidget(b);
    }
    popbtn_specItem = morvell::page::specItemPopUp(_view, 6, [this] { OnSpecItemSelection(); });
    bar->addWidget(popbtn_specItem, 1);

    // Builds one checkable toggle and adds it to the bar.
    auto option = [&](QPushButton*& b, const char* name, const char* title) {
        b = new QPushButton(QString::fromLatin1(title), _view);
        b->setObjectName(QString::fromLatin1(name));
        b->setCheckable(true);
        b->setFont(monospaced(9));
        b->setMinimumWidth(0);
        b->setMaximumWidth(40);
        bar->addWidget(b);
    };
    option(button_lastOnly, "button_lastOnly", "Last");
    option(button_passOnly, "button_passOnly", "Pass");
    option(button_specItemOnly, "button_specItemOnly", "Spec");
    // Last and Pass only redraw the current item. Spec changes which items are listed, so it
    // reloads the files.
    QObject::connect(button_lastOnly, &QPushButton::clicked, button_lastOnly, [this] { UpdateDispSetting(); });
    QObject::connect(button_passOnly, &QPushButton::clicked, button_passOnly, [this] { UpdateDispSetting(); });
    QObject::connect(button_specItemOnly, &QPushButton::clicked, button_specItemOnly, [this] { OnSpecItemOnly(); });
    check_testLimit = new QCheckBox(QStringLiteral("Lmt"), _view);
    check_testLimit->setObjectName(QStringLiteral("check_testLimit"));
    check_testLimit->setChecked(true);
    check_testLimit->setFont(monospaced(9));
    QObject::connect(check_testLimit, &QCheckBox::clicked, check_testLimit, [this] { UpdateDispSetting(); });
    bar->addWidget(check_testLimit);

    popbtn_decimalPoint = morvell::page::popUp(_view, "popbtn_decimalPoint", kDecimalEntries, 64);
    popbtn_bucketCount = morvell::page::popUp(_view, "popbtn_bucketCount", kBucketEntries, 64);
    popbtn_sigmaLine = morvell::page::popUp(_view, "popbtn_sigmaLine", kSigmaEntries, 64);
    for (QComboBox* box : {popbtn_decimalPoint, popbtn_bucketCount, popbtn_sigmaLine}) {
        // activated is sent only for a user's choice, not for setCurrentIndex. The defaults and
        // stored indices set in code therefore trigger no redraw of their own.
        QObject::connect(box, &QComboBox::activated, box, [this](int) { UpdateDispSetting(); });
        bar->addWidget(box);
    }

    splitView = morvell::page::graphOverText(
        _view, column,
        [this](QSplitter* split) {
            // The graph widget is created inside the splitter; the page keeps the pointer.
            graph_histogram = new ::graph_histogram(split);
            graph_histogram->setObjectName(QStringLiteral("graph_histogram"));
            // The divider stays at least 200 below the graph's top.
            graph_histogram->setMinimumHeight(200);
            return graph_histogram;
        },
        text_view);
    drawer_selection = morvell::page::drawer("Category", "drawer_selection", "Category", 150, table_view);
    // The timer's callback decides whether the watched files changed and reloads them.
    _fileMonitor = morvell::WatchedFiles::timer(_view, [this] { _onTimer_fileMonitor(); });
    // Each slider move in the colour popover goes to OnSlider_categoryColor.
    popover = morvell::page::categoryPopover(popoverContent, [this](QSlider* s) { OnSlider_categoryColor(s); });
}

void view_histogram::awakeFromResource() {
    QUASTEL_TRACE("view_histogram awakeFromResource");
    // Set here and not read anywhere on this page.
    g_awakeDone = true;
    // Loads the colour table and the stored per-item settings from the user store before any
    // drawing uses them.
    morvell::page::readStore(_colorTable, _userParamSetting);
    // Rebuilds both selection arrays at the current maximum, with only category 0 on.
    resetSelections(_categoryCountMax);

    text_view->configureTextFormat(pf::draw::kMonospaceFont, 10, 4096);
    text_view->appendStr("Test String\n");
    popbtn_specItem->clear();
    // Every control stays disabled until a table loads. _handleFileDrop_fileNameCount enables
    // them.
    popbtn_specItem->setEnabled(false);
    popbtn_specItem->setToolTip(QStringLiteral("Column Item Selection"));
    const std::pair<QPushButton*, const char*> options[] = {{button_lastOnly, "Last Test\nResult Only"},
                                                            {button_passOnly, "Passing Test\nResult Only"},
                                                            {button_specItemOnly, "Display Spec Item Only"}};
    for (const auto& [b, tip] : options) {
        b->setEnabled(false);
        b->setChecked(false);
        b->setToolTip(QString::fromLatin1(tip));
    }
    // Goes back to ALL. If the mode is already 0, nothing happens.
    setDisplayMode(0);
    for (QPushButton* s : segment_displayMode) {
        s->setEnabled(false);
        s->setChecked(false);
        s->setToolTip(QStringLiteral("Display Mode\nSelection"));
    }
    const std::tuple<QComboBox*, int, const char*> pops[] = {{popbtn_decimalPoint, 1, "Decimal Point\nSelection"},
                                                             {popbtn_bucketCount, 2, "Bucket/Stdev\nSelection"},
                                                             {popbtn_sigmaLine, 4, "Sigma Line\nSelection"}};
    for (const auto& [box, index, tip] : pops) {
        // These indices are the same defaults that resetDisplayControls restores on a fresh load.
        box->setCurrentIndex(index);
        box->setEnabled(false);
        box->setToolTip(QString::fromLatin1(tip));
    }
    for (QComboBox* box : {popbtn_specItem, popbtn_decimalPoint, popbtn_bucketCount, popbtn_sigmaLine})
        box->setFont(monospaced(9));
    // The graph gets the page as its sink and a pointer to the page's colour table. The table must
    // live as long as the graph draws.
    graph_histogram->evtSink = this;
    graph_histogram->setColorTable(&_colorTable);
}

void view_histogram::resetSelections(int size) {
    _categoryCountMax = size;
    // The `()` value-initialises both arrays to false. The old arrays are freed here, so the graph
    // has to be handed modeSelection again afterwards; _update_data does this right after growing
    // them. A size of 0 would make the write of category 0 out of range.
    _categorySelection_config.reset(new bool[size_t(size)]());
    _categorySelection_tester.reset(new bool[size_t(size)]());
    _categorySelection_config[0] = true;
    _categorySelection_tester[0] = true;
}

bool* view_histogram::modeSelection() const {
    // Mode 2 uses the tester choices. Modes 0 and 1 share the config array.
    return _displayMode == 2 ? _categorySelection_tester.get() : _categorySelection_config.get();
}

int view_histogram::selectedSegment() const {
    // The first checked segment, or -1 when none is checked.
    for (int i = 0; i < 3; ++i)
        if (segment_displayMode[size_t(i)]->isChecked()) return i;
    return -1;
}

void view_histogram::selectSegment(int segment) {
    for (int i = 0; i < 3; ++i) segment_displayMode[size_t(i)]->setChecked(i == segment);
}

// ---- the shell's commands

void view_histogram::viewActivated() {
    morvell::page::resizeWindow(_view, 640, 480);
}

void view_histogram::viewDeactivated() { drawer_selection->hide(); }

void view_histogram::applicationWillTerminate(QObject*) {
    QUASTEL_TRACE("view_histogram applicationWillTerminate");
    // The timer stops, and the graph forgets the records before the table is released. The count
    // of -1 marks that the page holds no input.
    _fileMonitor->stop();
    graph_histogram->clearData();
    _csv.reset();
    _inputFiles.clear();
    _inputFileCount = -1;
}

void view_histogram::OnMenu_command_up(QObject*) {
    // The item is redrawn only when the pop-up's choice actually moved.
    if (morvell::page::choosePrevious(popbtn_specItem)) OnSpecItemSelection();
}

void view_histogram::OnMenu_command_down(QObject*) {
    if (morvell::page::chooseNext(popbtn_specItem)) OnSpecItemSelection();
}

void view_histogram::OnMenu_command_bracket_left(QObject*) {
    // "[" steps to the next bucket entry and "]" to the previous one. At either end nothing
    // changes and nothing is redrawn.
    const int i = popbtn_bucketCount->currentIndex();
    if (i + 1 >= popbtn_bucketCount->count()) return;
    popbtn_bucketCount->setCurrentIndex(i + 1);
    UpdateDispSetting();
}

void view_histogram::OnMenu_command_bracket_right(QObject*) {
    const int i = popbtn_bucketCount->currentIndex();
    if (i <= 0) return;
    popbtn_bucketCount->setCurrentIndex(i - 1);
    UpdateDispSetting();
}

void view_histogram::OnMenu_command_shift_c(QObject*) { graph_histogram->copyToClipboard(nullptr); }

void view_histogram::OnMenu_option_up(QObject*) {}
void view_histogram::OnMenu_option_down(QObject*) {}

// ---- files

bool view_histogram::OnFileDrop(const QMimeData* pasteboard) {
    // A drop without URLs is still answered true, like every other drop here, and leaves the page
    // as it was.
    if (!pasteboard || !pasteboard->hasUrls()) return true;
    const std::vector<std::string> paths = morvell::page::localFiles(pasteboard);
    // A refused drop leaves the page as it was, its category choice too.
    const std::vector<bool> config(_categorySelection_config.get(), _categorySelection_config.get() + _categoryCountMax),
        tester(_categorySelection_tester.get(), _categorySelection_tester.get() + _categoryCountMax);
    for (bool* s : {_categorySelection_config.get(), _categorySelection_tester.get()}) {
        std::fill(s, s + _categoryCountMax, false);
        s[0] = true;
    }
    // Only a refused or failed load puts the saved choices back.
    if (!_handleFileDrop_fileNameCount(paths, true)) {
        std::copy(config.begin(), config.end(), _categorySelection_config.get());
        std::copy(tester.begin(), tester.end(), _categorySelection_tester.get());
    }
    return true;
}

bool view_histogram::_handleFileDrop_fileNameCount(const std::vector<std::string>& paths, bool fresh) {
    const std::vector<std::string> kept = csvFilesOf(paths);
    // A drop without any ".csv" file is refused before anything is read.
    if (kept.empty()) return false;

    DroppedSet set{kept, morvell::WatchedFiles::stampsOf(kept), false};
    // The merge runs only for two or more files. On success, `set` then leads with the merged
    // file.
    if (kept.size() > 1 && !mergeDropped(kept, fresh, set)) return false;

    // The new table is read before the old one goes: a file that does not load
    // (a log caught mid-write, a file the user dropped by mistake) leaves the
    // page showing what it showed, its alert saying why.
    std::shared_ptr<ZelkCsv> loaded = ZelkCsv::initWithCsvFile_filePathName(set.list[0].c_str(), true);
    // A table counts as usable only when it is valid and holds at least one config and at least
    // one tester.
    const bool usable = loaded && loaded->isValid() && loaded->config_count() > 0 && loaded->tester_count() > 0;
    // An unusable table replaces the current one only when the current one is itself missing or
    // invalid. The page then shows an empty item list and no text.
    if (!usable && _csv && _csv->isValid()) {
        _inputFiles.keepAfterFailedReload(fresh, set.list, set.stamps);
        return false;
    }

    // Watching pauses while the tables swap and resumes at the end, for every outcome that gets
    // past the check above.
    _fileMonitor->stop();
    adoptTable(set, std::move(loaded));
    // After a load that gave no items, the next good one lists them as a drop does.
    if (usable && popbtn_specItem->count() == 0) fresh = true;

    // A plain reload (fresh false) of a usable table keeps the item list, its choice and the
    // Last/Pass states.
    if (fresh || !usable) resetItemList(usable);
    // Last, Pass and Spec are enabled even for an unusable table.
    for (QPushButton* b : {button_lastOnly, button_passOnly, button_specItemOnly}) b->setEnabled(true);
    resetDisplayControls(fresh, usable);
    if (usable) {
        // A fresh load resets the window and applies the item's stored settings.
        _update_data(fresh);
    } else {
        text_view->reset();
        table_view->setRowCount(0);
    }
    _fileMonitor->start();
    return true;
}

// Several files are merged into "_CSV_FILE_MERGED_.csv" beside the first, which
// leads the set. False when the merge fails: the files are kept to retry. A drop
// that holds that merged file itself is refused before it is removed.
bool view_histogram::mergeDropped(const std::vector<std::string>& kept, bool fresh, DroppedSet& set) {
    // The merged file lives in the first file's folder.
    const std::string target = folderOf(kept[0]) + "/_CSV_FILE_MERGED_.csv";
    if (ZelkCsv::refuseMergedInput(kept, target)) return false;
    std::error_code ec;
    // Any earlier merged file is removed before the merge. A failed removal is ignored through
    // `ec`.
    std::filesystem::remove(target, ec);
    std::vector<const char*> sources;
    for (const std::string& k : kept) sources.push_back(k.c_str());
    // A nonzero result from the merge counts as failure.
    const bool failed = ZelkCsv::mergeCsv_fileCount(int(sources.size()), sources.data(), false, target.c_str()) != 0;
    // The target leads the list even when the merge failed, so the kept set names the files that
    // were tried.
    set.list.insert(set.list.begin(), target);
    set.stamps.insert(set.stamps.begin(), morvell::FileStamp::of(target));
    if (failed) {
        _inputFiles.keepAfterFailedReload(fresh, set.list, set.stamps);
        return false;
    }
    // Only a merge that succeeded marks the set as merged. OnSpecItemOnly and the timer then drop
    // the target and merge the sources again.
    set.merged = true;
    return true;
}

// The set is watched and the table shown; the graph lets go of the old
// table's records before the table goes.
void view_histogram::adoptTable(const DroppedSet& set, std::shared_ptr<ZelkCsv> loaded) {
    // The page's input becomes the whole set, including the merged file when there is one.
    _inputFileCount = int(set.list.size());
    _inputFiles.watch(set.list, set.stamps);
    _inputIsMerged = set.merged;
    // The graph still points into the old table's records and selection, so it lets go of them
    // before `_csv` is replaced.
    graph_histogram->clearData();
    _csv = std::move(loaded);
}

void view_histogram::resetItemList(bool usable) {
    std::vector<morvell::page::ItemEntry> entries;
    // With no usable table, the pop-up is emptied and disabled.
    if (usable) entries = itemEntriesOf(*_csv, button_specItemOnly->isChecked());
    morvell::page::setItems(popbtn_specItem, entries);
    popbtn_specItem->setEnabled(usable);
    // A new item list starts with Last and Pass off.
    button_lastOnly->setChecked(false);
    button_passOnly->setChecked(false);
}

// The display modes the table has, and the settings boxes (back to their
// starting choices on a fresh load).
void view_histogram::resetDisplayControls(bool fresh, bool usable) {
    if (usable) {
        // Config and Tester are offered only when the table has more than one of them. A current
        // segment whose mode is gone falls back to ALL.
        segment_displayMode[0]->setEnabled(true);
        segment_displayMode[1]->setEnabled(_csv->config_count() > 1);
        segment_displayMode[2]->setEnabled(_csv->tester_count() > 1);
        const int s = selectedSegment();
        if ((s == 1 && _csv->config_count() <= 1) || (s == 2 && _csv->tester_count() <= 1)) {
            selectSegment(0);
            // A change of mode here already redraws once through setDisplayMode. The caller's
            // _update_data then follows.
            setDisplayMode(0);
        }
        if (fresh) {
            selectSegment(0);
            setDisplayMode(0);
        }
    }
    for (QComboBox* box : {popbtn_decimalPoint, popbtn_bucketCount, popbtn_sigmaLine}) box->setEnabled(true);
    // On a fresh load the three boxes go back to indices 1, 2 and 4, the same as in
    // awakeFromResource.
    if (fresh) {
        popbtn_decimalPoint->setCurrentIndex(1);
        popbtn_bucketCount->setCurrentIndex(2);
        popbtn_sigmaLine->setCurrentIndex(4);
    }
}

void view_histogram::OnSpecItemOnly() {
    // With no files loaded there is nothing to list again.
    if (_inputFiles.empty()) return;
    // A merged set is merged again from its sources.
    std::vector<std::string> again = _inputFiles.files();
    if (_inputIsMerged) again.erase(again.begin());
    // Loaded as fresh, resetItemList rereads the Spec button and rebuilds the list. The segment
    // and the boxes also return to their defaults.
    _handleFileDrop_fileNameCount(again, true);
}

void view_histogram::_onTimer_fileMonitor() {
    // A reload waits until the watched files changed and WatchedFiles::settled agrees. It is not
    // fresh, so the item, the options and the category choices stay.
    if (!_inputFiles.changed() || !morvell::WatchedFiles::settled(s_fileChangeCount, 4)) return;
    std::vector<std::string> again = _inputFiles.files();
    if (_inputIsMerged) again.erase(again.begin());
    _handleFileDrop_fileNameCount(again, false);
}

// ---- display

void view_histogram::setCategoryZeroColour() {
    // Category 0's colour is red in ALL mode, or when category 0 is the only one selected. In any
    // other case it is grey; with config 0 and config 2 selected, it is grey.
    if (_colorTable.empty()) return;
    bool red = _displayMode == 0;
    if (!red) {
        const bool* sel = modeSelection();
        // The count is bounded by both the graph's categories and the selection array, so neither
        // is read past its end.
        const int n = std::min(graph_histogram->categoryCount(), _categoryCountMax);
        int on = 0, which = -1;
        for (int k = 0; k < n; ++k)
            if (sel[k]) ++on, which = k;
        red = on == 1 && which == 0;
    }
    _colorTable[0] = red ? tHist_rgb{255, 0, 0} : tHist_rgb{128, 128, 128};
}

void view_histogram::setDisplayMode(int mode) {
    // Choosing the same mode again does nothing.
    if (mode == _displayMode) return;
    _displayMode = mode;
    // The category drawer is shown only for Config and Tester.
    morvell::page::showDrawer(_view, drawer_selection, mode == 1 || mode == 2);
    // The colour is set before the redraw, so the drawing already uses it.
    setCategoryZeroColour();
    _update_data(false);
}

void view_histogram::OnSeg_viewSelection(int segment) {
    if (segment < 0) return;
    setDisplayMode(segment);
}

void view_histogram::_update_data(bool fresh) {
    // Without a loaded, valid table that has configs and testers there is nothing to display.
    if (!_csv || !_csv->isValid() || _csv->config_count() <= 0 || _csv->tester_count() <= 0) return;
    // ALL shows a single category: the first entry of the config info.
    int count = 1;
    const tCsv_categoryDataInfo* categories = _csv->getConfigInfo();
    if (_displayMode == 1) {
        count = _csv->config_count();
    } else if (_displayMode == 2) {
        count = _csv->tester_count();
        categories = _csv->getTesterInfo();
    }
    // Selections grow but never shrink. Growing replaces both arrays and loses every choice except
    // category 0.
    if (count > _categoryCountMax) resetSelections(count);
    // The graph keeps the pointers into the table's columns, the categories and the selection
    // array, so all three must outlive its use of them.
    graph_histogram->setData_columnCount(_csv->columnItem_count(), _csv->getColumnItem(), count, categories,
                                         modeSelection());
    _updateDispSetting(fresh);
}

void view_histogram::_updateDispSetting(bool fresh) {
    // Nothing is drawn until an item is chosen.
    if (!_csv || popbtn_specItem->currentIndex() < 0) return;
    bool apply = fresh;
    // A change of the "Lmt" box counts like a fresh item: the stored settings apply and the window
    // resets.
    if (check_testLimit->isChecked() != g_lastTestLimitState) {
        g_lastTestLimitState = check_testLimit->isChecked();
        apply = true;
    }
    if (apply) {
        const QString title = popbtn_specItem->currentText();
        // The first stored entry whose "parameter" equals the item's title sets the three boxes.
        // Its stored pop-up indices are clamped by selectStored.
        for (const QVariant& v : _userParamSetting) {
            const QVariantMap entry = v.toMap();
            if (entry.value(QStringLiteral("parameter")).toString() != title) continue;
            selectStored(popbtn_decimalPoint, entry.value(QStringLiteral("hist_decimalPoint")));
            selectStored(popbtn_sigmaLine, entry.value(QStringLiteral("hist_stdevLinePos")));
            selectStored(popbtn_bucketCount, entry.value(QStringLiteral("hist_bucketCount")));
            break;
        }
    }
    // The column index comes from the item entry. The three box values are the entries' tags, not
    // their indices. `apply` doubles as the window reset.
    graph_histogram->setColumnToDisplay_columnIndex(popbtn_specItem->currentData().toInt(), button_lastOnly->isChecked(),
                                                    button_passOnly->isChecked(), tagOf(popbtn_decimalPoint),
                                                    tagOf(popbtn_bucketCount), tagOf(popbtn_sigmaLine),
                                                    g_lastTestLimitState, apply);
    text_view->reset();
    // The text view shows the graph's statistics for the item just prepared.
    text_view->appendStr(graph_histogram->summaryText().c_str(), 1);
    reloadCategoryTable();
}

void view_histogram::UpdateDispSetting() { _updateDispSetting(false); }

void view_histogram::OnSpecItemSelection() {
    // Logs the choice: the column tag, the index and the title.
    std::printf("spec item selected\n");
    std::printf("tag:%ld\n", long(popbtn_specItem->currentData().toInt()));
    std::printf("index:%ld\n", long(popbtn_specItem->currentIndex()));
    std::printf("index:%s\n", popbtn_specItem->currentText().toUtf8().constData());
    // A new item counts as fresh, so its stored settings apply and the window resets.
    _update_data(true);
}

void view_histogram::OnSaveCurrentSetting() {
    const QString title = popbtn_specItem->currentText();
    QVariantMap entry;
    entry[QStringLiteral("parameter")] = title;
    // Pop-up indices are stored, not tags. _updateDispSetting restores them as indices.
    entry[QStringLiteral("hist_decimalPoint")] = popbtn_decimalPoint->currentIndex();
    entry[QStringLiteral("hist_stdevLinePos")] = popbtn_sigmaLine->currentIndex();
    entry[QStringLiteral("hist_bucketCount")] = popbtn_bucketCount->currentIndex();
    // These keys are not set on this page. Each keeps the value of the existing entry for this
    // title, or -1 for a new one.
    const char* corr[] = {"corr_decimalPoint", "corr_stdevFilter", "corr_bucketCount"};
    int at = -1;
    for (int i = 0; i < _userParamSetting.size(); ++i)
        if (_userParamSetting[i].toMap().value(QStringLiteral("parameter")).toString() == title) {
            at = i;
            break;
        }
    for (const char* key : corr) {
        const QString k = QString::fromLatin1(key);
        entry[k] = at >= 0 ? _userParamSetting[at].toMap().value(k, -1) : QVariant(-1);
    }
    // The first entry with this title is replaced, so one title keeps one entry; an unknown title
    // is appended.
    if (at >= 0)
        _userParamSetting[at] = entry;
    else
        _userParamSetting.append(entry);
    auto store = morvell::userDefaults();
    // The whole list is written back under kKeyParamDispSetting and synced at once.
    store->setValue(QString::fromLatin1(kKeyParamDispSetting), _userParamSetting);
    store->sync();
}

// ---- categories

void view_histogram::reloadCategoryTable() {
    const int rows = graph_histogram->categoryCount();
    const tCsv_categoryData* data = graph_histogram->categoryData();
    const bool* sel = modeSelection();
    // Buttons are kept and refreshed: a reload runs inside a button's own click.
    const int before = table_view->rowCount();
    // Shrinking the row count lets the table discard the widgets of removed rows.
    table_view->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        auto* button = static_cast<ZelkCategoryButton*>(table_view->cellWidget(row, 0));
        // A button is created only for a row that is new or has none. Every other button is kept,
        // with its tag and connection, and only relabelled.
        if (!button || row >= before) {
            button = new ZelkCategoryButton;
            button->setFont(monospaced(9));
            button->setTag(row);
            button->setEventSink(this);
            QObject::connect(button, &QPushButton::clicked, button, [this, button] { OnCB_leftClick(button); });
            table_view->setCellWidget(row, 0, button);
        }
        const tCsv_categoryData& rec = data[row];
        // The label is "name:count", for example "all:120"; a null name shows as empty.
        button->setText(QString::fromUtf8(pf::number::text("%s:%d", rec.name ? rec.name : "", rec.count).c_str()));
        // The category's colour is shown at 0.4 alpha.
        button->setBackGroundColor(QColor::fromRgbF(rec.r, rec.g, rec.b, 0.4f));
        // A row beyond the selection array shows unchecked.
        button->setChecked(row < _categoryCountMax && sel[row]);
    }
}

void view_histogram::OnCB_leftClick(ZelkCategoryButton* button) {
    std::printf("left click\n");
    // Only rows that have a place in the selection array are read or written.
    const int rows = std::min(table_view->rowCount(), _categoryCountMax);
    auto buttonAt = [&](int row) { return static_cast<ZelkCategoryButton*>(table_view->cellWidget(row, 0)); };
    bool any = false;
    for (int row = 0; row < rows; ++row)
        if (buttonAt(row) && buttonAt(row)->isChecked()) any = true;
    // One category always stays shown.
    if (!any) button->setChecked(true);
    bool* sel = modeSelection();
    bool differs = false;
    // A click that leaves the buttons matching the selection ends here, with no redraw.
    for (int row = 0; row < rows && !differs; ++row) differs = buttonAt(row) && buttonAt(row)->isChecked() != sel[row];
    if (!differs) return;
    // The buttons' states become the mode's selection. Category 0's colour is set again before the
    // redraw.
    for (int row = 0; row < rows; ++row)
        if (buttonAt(row)) sel[row] = buttonAt(row)->isChecked();
    setCategoryZeroColour();
    _update_data(false);
}

void view_histogram::OnCB_rightClick(ZelkCategoryButton* button) {
    const int t = button->tag();
    // Category 0 and tags outside the graph's categories open no popover.
    if (t <= 0 || t >= graph_histogram->categoryCount()) return;
    const tCsv_categoryData& rec = graph_histogram->categoryData()[t];
    // Colours repeat through the table by index: with 8 colours, category 9 uses colour 1.
    const tHist_rgb& c = _colorTable[size_t(t) % _colorTable.size()];
    morvell::page::openCategoryPopover(popover, popoverContent, button, t,
                                       QStringLiteral("%1: %2").arg(QString::fromLatin1(_displayMode == 1 ? "config" : "tester"),
                                                                    QString::fromUtf8(rec.name ? rec.name : "")),
                                       {c.r, c.g, c.b});
}

void view_histogram::OnSlider_categoryColor(QSlider* slider) {
    // Each slider carries the category as its "tag" property.
    const int t = slider->property("tag").toInt();
    // Category 0's colour comes from setCategoryZeroColour and is never set here.
    if (t <= 0 || _colorTable.empty()) return;
    _colorTable[size_t(t) % _colorTable.size()] = {popoverContent->slider_r->value(), popoverContent->slider_g->value(),
                                                   popoverContent->slider_b->value()};
    // The colour is stored before the redraw, so it persists even if the page goes away.
    storeColorTable();
    _update_data(false);
}

void view_histogram::storeColorTable() {
    morvell::ColorTable table;
    // The fixed-size stored table is filled by cycling the page's colours. Four colours in eight
    // slots repeat once.
    for (size_t i = 0; i < table.size(); ++i) {
        const tHist_rgb& c = _colorTable[i % _colorTable.size()];
        table[i] = QColor(c.r, c.g, c.b);
    }
    auto store = morvell::userDefaults();
    morvell::writeColorTable(*store, table);
    store->sync();
}

// ---- recordings

bool view_histogram::_process_wav_files() {
    QUASTEL_TRACE("view_histogram _process_wav_files");
    // Measurement needs loaded files and a valid table with at least one config.
    if (_inputFiles.empty() || !_csv || !_csv->isValid() || _csv->config_count() <= 0) return false;
    std::string skipped;  // the first recording that was no regular file
    std::string unread;   // recordings left NA, said once for the whole log
    try {
        const std::string folder = folderOf(_inputFiles.files()[0]);
        // The result goes to "noise.csv" in the folder of the first input file, which for a merge
        // is the merged file's folder. The "rm -rf" line is only printed; ReplacingWrite does the
        // replacing below.
        const std::string output = folder + "/noise.csv";
        std::printf("%s\n%s\n", pf::number::text("rm -rf %s/noise.csv", folder.c_str()).c_str(), output.c_str());
        const std::string waves = folder + "/waves";
        static const char* const kNames[4] = {"AlertMicroPulse0504Test-REF.wav", "AlertMiniPulse036Test-REF.wav",
                                              "AlertPulseTest036WBrake-REF.wav", "AlertBoostedVibe0504Test-REF.wav"};
        // The output is a table of its own: a header, two limit rows that are all NA, then one row
        // per record.
        std::string out = pf::number::text("FACT,Version: %s %s\n", kMorvellName, kMorvellVersion);
        out += "SerialNumber,Station ID,Test Pass/Fail,StartTime,EndTime,microTap504_stdev,miniTap360_stdev,Tap360_stdev,"
               "BV504_stdev,\n";
        out += "Upper Limit----->,,,,,NA,NA,NA,NA,\n";
        out += "Lower Limit----->,,,,,NA,NA,NA,NA,\n";
        // Rows follow the records of config entry 0, and column 0 of each record is taken as the
        // serial number.
        const tCsv_categoryDataInfo& all = _csv->getConfigInfo()[0];
        std::printf("%s\n", all.name ? all.name : "");
        for (size_t r = 0; r < all.data_count; ++r) {
            const char* s = all.strArr[r][0] ? all.strArr[r][0] : "";
            out += pf::number::text("%s,tester,pass,st,ed,", s);
            std::printf("[%s]\n", s);
            // A serial number names a folder under waves only when it cannot leave it.
            const bool safe = *s && std::strchr(s, '/') == nullptr && std::strcmp(s, ".") != 0 && std::strcmp(s, "..") != 0;
            std::vector<std::filesystem::path> entries;
            std::error_code ec;
            if (safe)
                for (const auto& e : std::filesystem::directory_iterator(waves + "/" + s, ec)) entries.push_back(e.path());
            std::printf("entryCnt=%d\n", int(entries.size()));
            // One column per name, in kNames order, matching the four "_stdev" headers.
            for (const char* name : kNames) {
                std::string measure = "NA";
                for (size_t i = 0; i < entries.size(); ++i) {
                    const std::string entry = entries[i].filename().string();
                    // The first entry whose file name contains the name is the one used; any later
                    // matches are never tried.
                    if (entry.find(name) == std::string::npos) continue;
                    std::error_code kind;
                    std::printf("%4d\t%c\t%c\t%-20s\n", int(i), std::filesystem::is_regular_file(entries[i], kind) ? 'F' : '-',
                                std::filesystem::is_directory(entries[i], kind) ? 'D' : '-', entry.c_str());
                    // A folder or FIFO of that name is no recording: it is skipped, not
                    // read (reading a folder throws, opening a FIFO waits for a writer).
                    std::vector<uint8_t> bytes;
                    if (!readRecording(entries[i].string(), bytes)) {
                        // Only the first such path is kept for the alert. The column stays NA.
                        if (skipped.empty()) skipped = entries[i].string();
                        break;
                    }
                    double avg = 0, stdev = 0;
                    std::string why;
                    if (ZelkNoise_measureWav(bytes.data(), bytes.size(), &avg, &stdev, &why)) {
                        std::printf("%s", pf::number::text("\t\tavg2=%.3f,stdev2=%.3f\n", avg, stdev).c_str());
                        // The column holds the standard deviation with three decimals; the average
                        // is only logged.
                        measure = pf::number::text("%.3f", stdev);
                    } else {
                        // A recording that reads but cannot be measured stays NA, and its reason
                        // is collected for one alert.
                        unread += entries[i].string() + ": " + why + "\n";
                    }
                    break;
                }
                out += measure + ",";
            }
            out += "\n";
        }
        // The alerts come before the write, and they do not stop it.
        if (!skipped.empty())
            ZelkAlert_show("Noise Measurement",
                           ("A recording is not a regular file (or could not be read) and was skipped:\n" + skipped).c_str());
        if (!unread.empty()) ZelkAlert_show("Recording Not Measured", unread.c_str());
        pf::file::ReplacingWrite file(output);
        // True only when every byte is written and the replacement commits.
        return file.write(out.data(), out.size()) && file.commit() == pf::file::ReplacingWrite::Status::ok;
    } catch (const std::exception& e) {
        // Nothing may leave the page's handler: the recordings are refused as a whole.
        ZelkAlert_show("Noise Measurement", (std::string("The recordings could not be read:\n") + e.what()).c_str());
        // Any exception means no file is written by this call and false is returned.
        return false;
    }
}
