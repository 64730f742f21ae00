// The trend page.
#include "view_trend.h"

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
#include <QSlider>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstdio>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "ZelkAlert.h"
#include "ZelkCsv.h"
#include "ZelkMath.h"
#include "ZelkTextBox.h"
#include "draw/pf_draw.h"
#include "number/pf_number.h"
#include "page_parts.h"
#include "textview/pf_textview.h"

// Connects the trend model to the page's widgets: stage files dropped on the graph or changed on
// disk are loaded into the model, the pop-up is filled with the items the loaded stages share, and
// the trend of the chosen item is rebuilt. Control runs from a drop or a watch tick through
// _handleFileDrop_fileName to _updateData, which refills the pop-up and calls OnSpecItemSelection;
// _updateDispSetting then builds the trend, hands the graph its sorted list, adopts it into the
// model and refreshes the table and summary. The graph keeps pointers into the model's entries, so
// each path that drops entries first hands the graph an empty list.
int view_trend::s_fileChangeCount = 0;

namespace {

using morvell::page::lastComponent;
using morvell::page::monospaced;

}  // namespace

// viewDidLoad configures the widgets buildLayout creates, so the layout must come first.
view_trend::view_trend() {
    buildLayout();
    viewDidLoad();
}

// The timer stops first so no tick reloads a stage while the page is being torn down.
view_trend::~view_trend() {
    _fileMonitor->stop();
    // The graph forgets the entries before they go.
    graph_trend->setData_title("", nullptr, 0, {});
    delete popover;
    delete drawer_selection;
    delete _view;
    delete text_view;
}

void view_trend::buildLayout() {
    QVBoxLayout* column = nullptr;
    QHBoxLayout* bar = morvell::page::column(_view, "view_trend", column);

    popbtn_specItem = morvell::page::specItemPopUp(_view, 6, [this] { OnSpecItemSelection(); });
    bar->addWidget(popbtn_specItem, 1);

    // Each option is a checkable button at most 48 wide, added to the top bar in call order.
    auto option = [&](QPushButton*& b, const char* name, const char* title, const char* tip) {
        b = new QPushButton(QString::fromLatin1(title), _view);
        b->setObjectName(QString::fromLatin1(name));
        b->setCheckable(true);
        b->setFont(monospaced(9));
        b->setMinimumWidth(0);
        b->setMaximumWidth(48);
        b->setToolTip(QString::fromLatin1(tip));
        bar->addWidget(b);
    };
    option(button_showSpecParam, "button_showSpecParam", "Spec", "Display Spec Item Only");
    option(button_doSort, "button_doSort", "Sort", "Sort by Stdev");
    option(button_selection, "button_selection", "List", "Module List");
    // The limits filter changes the item list; the sort only the order of this item's entries.
    QObject::connect(button_showSpecParam, &QPushButton::clicked, button_showSpecParam, [this] { UpdateDispSetting(); });
    QObject::connect(button_doSort, &QPushButton::clicked, button_doSort, [this] { OnSpecItemSelection(); });
    QObject::connect(button_selection, &QPushButton::clicked, button_selection, [this] { onBtn_showModuleList(); });
    text_sampleCount = new QLabel(_view);
    text_sampleCount->setObjectName(QStringLiteral("text_sampleCount"));
    text_sampleCount->setFont(monospaced(9));
    text_sampleCount->setMinimumWidth(90);
    bar->addWidget(text_sampleCount);

    // The graph is made inside the callback so the splitter is its parent, above the text view.
    splitView = morvell::page::graphOverText(
        _view, column,
        [this](QSplitter* split) {
            graph_trend = new ::graph_trend(split);
            graph_trend->setObjectName(QStringLiteral("graph_trend"));
            graph_trend->setMinimumHeight(200);
            return graph_trend;
        },
        text_view);
    drawer_selection = morvell::page::drawer("Samples", "drawer_selection", "Samples", 170, table_view);
    // Each tick of this timer calls _onTimer_fileMonitor to check the stage files.
    _fileMonitor = morvell::WatchedFiles::timer(_view, [this] { _onTimer_fileMonitor(); });
    popover = morvell::page::categoryPopover(popoverContent, [this](QSlider* s) { OnSlider_categoryColor(s); });
}

void view_trend::viewDidLoad() {
    QUASTEL_TRACE("view_trend viewDidLoad");
    table_view->horizontalHeader()->setVisible(false);
    // Starts with the graph holding an empty list and the sample table emptied, before any stage
    // loads.
    clearTrend();
    popbtn_specItem->clear();
    popbtn_specItem->setEnabled(false);
    popbtn_specItem->setFont(monospaced(9));
    popbtn_specItem->setToolTip(QStringLiteral("Column Item Selection"));
    text_view->configureTextFormat(pf::draw::kMonospaceFont, 10, 4096);
    text_sampleCount->clear();
    // These stay disabled until _updateData finds two valid stages; the list button waits for a
    // built trend.
    for (QPushButton* b : {button_showSpecParam, button_selection, button_doSort}) b->setEnabled(false);
    graph_trend->setEvtSink(this);
    for (morvell::WatchedFiles& stage : _stageFiles) stage.clear();
    _fileMonitor->start();
}

// ---- the shell's commands

void view_trend::viewActivated() {
    morvell::page::resizeWindow(_view, 800, 460);
}

void view_trend::viewDeactivated() {
    drawer_selection->hide();
    button_selection->setChecked(false);
}

// The graph is emptied before the model clears, so it never holds pointers to freed entries.
void view_trend::applicationWillTerminate(QObject*) {
    QUASTEL_TRACE("view_trend applicationWillTerminate");
    _fileMonitor->stop();
    graph_trend->setData_title("", nullptr, 0, {});
    _model.clearAll();
}

// The trend is rebuilt only when the choice actually moved.
void view_trend::OnMenu_command_up(QObject*) {
    if (morvell::page::choosePrevious(popbtn_specItem)) OnSpecItemSelection();
}

void view_trend::OnMenu_command_down(QObject*) {
    if (morvell::page::chooseNext(popbtn_specItem)) OnSpecItemSelection();
}

void view_trend::OnMenu_command_bracket_left(QObject*) {}
void view_trend::OnMenu_command_bracket_right(QObject*) {}
void view_trend::OnMenu_command_shift_c(QObject*) { graph_trend->copyToClipboard(nullptr); }
void view_trend::OnMenu_option_up(QObject*) {}
void view_trend::OnMenu_option_down(QObject*) {}

// ---- stage files

bool view_trend::OnFileDrop(const QMimeData* pasteboard, int stage) {
    bool ok = false;
    // Only a stage index in range and a drop with URLs are tried; several files are refused with
    // an alert, and no local file just reports failure.
    if (pasteboard && pasteboard->hasUrls() && stage >= 0 && stage < kTrend_stageCount) {
        const std::vector<std::string> paths = morvell::page::localFiles(pasteboard);
        if (paths.size() == 1)
            ok = _handleFileDrop_fileName(paths[0], stage, true);
        else if (paths.size() > 1)
            ZelkAlert_show("Multiple CSV File", "one csv file per stage\n");
    }
    std::printf("drop %s\n", ok ? "success" : "failed");
    return ok;
}

// `fresh` is true for a user drop and false for a reload by the watch; the stamps are taken before
// loadStage reads the file.
bool view_trend::_handleFileDrop_fileName(const std::string& path, int stage, bool fresh) {
    if (stage < 0 || stage >= kTrend_stageCount) return false;
    morvell::WatchedFiles& watched = _stageFiles[size_t(stage)];
    const std::vector<std::string> files{path};
    const std::vector<morvell::FileStamp> stamps = morvell::WatchedFiles::stampsOf(files);
    const trend_model::StageLoad load = _model.loadStage(path, stage);
    // The model is unchanged, so the pop-up and the trend on display are left as they are.
    if (load == trend_model::StageLoad::kept) {
        watched.keepAfterFailedReload(fresh, files, stamps);
        return false;
    }
    const bool valid = load == trend_model::StageLoad::valid;
    // Only a valid table gets the file watched under its new stamps and its name shown in the
    // stage's zone.
    if (valid) {
        watched.watch(files, stamps);
        graph_trend->setFileName(lastComponent(path).c_str(), stage);
    } else {
        watched.keepAfterFailedReload(fresh, files, stamps);
    }
    // The stage's entries went with its table: the trend is built again or cleared.
    const int count = _model.validStageCount();
    std::printf("validFileCount = %d\n", count);
    // A user drop of a valid table resets the pop-up to its first item; a reload by the watch
    // keeps the item on display when the stages still share it.
    if (count > 1) {
        std::printf("identify items to correlate\n");
        _updateData(fresh && valid);
    } else {
        // With fewer than two valid stages build would fail, so the trend, the pop-up and the
        // summary are emptied instead.
        clearTrend();
        popbtn_specItem->clear();
        popbtn_specItem->setEnabled(false);
        text_view->reset();
    }
    return valid;
}

std::string view_trend::stageFile(int stage) const {
    const std::vector<std::string>& files = _stageFiles[size_t(stage)].files();
    return files.empty() ? std::string() : files[0];
}

// Reloads at most one stage per tick, the lowest-numbered one that changed, and only once settled
// approves the shared count.
void view_trend::_onTimer_fileMonitor() {
    // The first stage whose file changed; the stages share one count of ticks.
    int changed = -1;
    for (int s = 0; s < kTrend_stageCount && changed < 0; ++s)
        if (_stageFiles[size_t(s)].changed()) changed = s;
    if (changed < 0 || !morvell::WatchedFiles::settled(s_fileChangeCount, 4)) return;
    _handleFileDrop_fileName(stageFile(changed), changed, false);
}

// ---- items

void view_trend::_updateData(bool fresh) {
    // Items are offered only while there is a trend to show.
    if (_model.validStageCount() < 2) return;
    if (_model.referenceStage() < 0) return;

    // Without the fresh flag the item on display stays when the stages still have it.
    const QString before = popbtn_specItem->currentText();
    std::vector<morvell::page::ItemEntry> entries;
    for (const tTrend_item& item : _model.commonItems(button_showSpecParam->isChecked()))
        entries.push_back({QString::fromUtf8(item.title), item.column});
    morvell::page::setItems(popbtn_specItem, entries);
    // The first item by default, -1 when no item is common to the stages.
    int at = popbtn_specItem->count() > 0 ? 0 : -1;
    if (!fresh && !before.isEmpty()) {
        // MatchFixedString compares without letter case, as commonItems matches titles across
        // stages.
        const int same = popbtn_specItem->findText(before, Qt::MatchFixedString);
        if (same >= 0) at = same;
    }
    popbtn_specItem->setCurrentIndex(at);
    popbtn_specItem->setEnabled(popbtn_specItem->count() > 0);
    button_showSpecParam->setEnabled(true);
    button_doSort->setEnabled(true);
    // Runs even with nothing chosen: build then gets tag -1.
    OnSpecItemSelection();
}

// The Spec filter changes which items are offered, so the choice restarts at the first item.
void view_trend::UpdateDispSetting() { _updateData(true); }

void view_trend::OnSpecItemSelection() { _updateDispSetting(); }

// ---- the trend

void view_trend::clearTrend() {
    graph_trend->setData_title("", nullptr, 0, {});
    _model.clearTrend();
    text_sampleCount->clear();
    reloadTable();
}

void view_trend::_updateDispSetting() {
    // The item data is the item's column in the reference stage; -1 when nothing is chosen.
    const int tag = popbtn_specItem->currentIndex() >= 0 ? popbtn_specItem->currentData().toInt() : -1;
    tTrend_built next;
    // When build fails the previous trend stays on display.
    if (!_model.build(tag, button_doSort->isChecked(), next)) return;

    // 4 and 8. The graph takes the new list before the old one goes (the vectors'
    // buffers move with them, so the pointers stay good).
    graph_trend->setData_title(next.title.c_str(), next.steps.data(), next.count, next.sorted);
    _model.adopt(std::move(next));
    const int n = _model._entryCount;
    // For instance 12 entries give "12 samples".
    text_sampleCount->setText(QString::fromStdString(pf::number::text("%d samples", n)));
    reloadTable();
    button_selection->setEnabled(true);

    // 7. The summary table.
    const std::string& summary = _model._summary;
    // The summary is echoed to standard output as well as shown in the text box.
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    text_view->reset();
    text_view->appendStr(summary.c_str(), 1);
}

// ---- the module list

void view_trend::onBtn_showModuleList() {
    morvell::page::showDrawer(_view, drawer_selection, button_selection->isChecked());
}

void view_trend::reloadTable() {
    const int rows = _model._entryCount;
    // Buttons are kept and refreshed: a reload runs inside a button's own click.
    const int before = table_view->rowCount();
    // Shrinking drops the rows past `rows`; growing adds empty rows that get new buttons below.
    table_view->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        auto* button = static_cast<ZelkCategoryButton*>(table_view->cellWidget(row, 0));
        // A button is made only for a row without one or a row added by this reload.
        if (!button || row >= before) {
            button = new ZelkCategoryButton;
            button->setFont(monospaced(9));
            button->setEventSink(this);
            QObject::connect(button, &QPushButton::clicked, button, [this, button] { OnCB_leftClick(button); });
            table_view->setCellWidget(row, 0, button);
        }
        const tTrend_entry& e = _model._entries[size_t(row)];
        // The tag is the entry's index, which the click handlers pass back to the model.
        button->setTag(e.index);
        button->setText(QString::fromUtf8(pf::number::text("%3d %s", e.index, e.sn.c_str()).c_str()));
        // Highlighted rows show their own colour at 0.4 opacity; the others show white.
        button->setBackGroundColor(e.isSelected ? QColor::fromRgbF(e.r, e.g, e.b, 0.4f) : QColor::fromRgbF(1, 1, 1, 0.4f));
        button->setChecked(e.isSelected);
    }
}

void view_trend::OnCB_leftClick(ZelkCategoryButton* button) {
    // The model rejects an out-of-range tag, and then nothing is redrawn.
    if (!_model.toggleHighlight(button->tag())) return;
    graph_trend->redraw();
    reloadTable();
}

void view_trend::OnCB_rightClick(ZelkCategoryButton* button) {
    QUASTEL_TRACE("view_trend OnCB_rightClick");
    const int t = button->tag();
    // Only a highlighted entry can have its colour edited.
    if (t < 0 || t >= _model._entryCount || !_model._entries[size_t(t)].isSelected) return;
    const tTrend_entry& e = _model._entries[size_t(t)];
    // The entry's 0..1 components become 0..255 integers, truncated: 0.5 gives 127.
    morvell::page::openCategoryPopover(popover, popoverContent, button, t, QString::fromUtf8(e.sn.c_str()),
                                       {int(e.r * 255), int(e.g * 255), int(e.b * 255)});
}

void view_trend::OnSlider_categoryColor(QSlider* slider) {
    // A slider not yet tagged by a right click belongs to no row.
    const QVariant tag = slider->property("tag");
    const int t = tag.isValid() ? tag.toInt() : -1;
    // Dividing by 255 maps the slider values back to 0..1: 128 gives about 0.502; a slider tagged
    // -1 makes setColour fail.
    if (!_model.setColour(t, float(popoverContent->slider_r->value()) / 255.0f,
                          float(popoverContent->slider_g->value()) / 255.0f,
                          float(popoverContent->slider_b->value()) / 255.0f))
        return;
    graph_trend->redraw();
    reloadTable();
}
