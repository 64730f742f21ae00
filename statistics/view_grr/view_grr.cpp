// The GR&R page.
#include "view_grr.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMainWindow>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ZelkTextBox.h"
#include "draw/pf_draw.h"
#include "morvell_app.h"
#include "number/pf_number.h"
#include "page_parts.h"
#include "textview/pf_textview.h"
#include "watched_files.h"

namespace {

using morvell::page::monospaced;

// An item appears in the item list when it is parametric, except the one titled NVM_RETENTION
// (compared case-insensitively). Both the list built at a drop and the filtered lists use this
// rule.
bool listed(const grr_data& d) {
    return d.isParametric && !(d.title && strcasecmp(d.title, "NVM_RETENTION") == 0);
}

}  // namespace

view_grr::view_grr() {
    // The widgets must exist before awakeFromResource sets their starting state.
    buildLayout();
    awakeFromResource();
}

view_grr::~view_grr() {
    // The timer is stopped first, so its callback, which writes into text_view and text_summary,
    // cannot run while they are being deleted.
    fileMonitor->stop();
    delete dialog_summary;
    delete drawer_tester_list;
    delete _view;
    delete text_view;
    delete text_summary;
}

void view_grr::buildLayout() {
    QVBoxLayout* column = nullptr;
    // Returns the toolbar row and sets `column` through the reference to the page's vertical
    // layout.
    QHBoxLayout* bar = morvell::page::column(_view, "view_grr", column);

    popbtn_specItem = morvell::page::specItemPopUp(_view, 8, [this] { OnSpecItemSelection(); });
    bar->addWidget(popbtn_specItem, 1);

    // Each call adds its button to `bar`, so the order of the calls below sets the order on the
    // toolbar.
    auto button = [&](QPushButton*& b, const char* name, const char* title, bool checkable, const char* tip) {
        b = new QPushButton(QString::fromLatin1(title), _view);
        b->setObjectName(QString::fromLatin1(name));
        b->setCheckable(checkable);
        b->setFont(monospaced(9));
        b->setToolTip(QString::fromLatin1(tip));
        bar->addWidget(b);
    };
    button(button_specItemOnly, "button_specItemOnly", "Spec", true, "Display Spec Item Only");
    button(button_grrItemOnly, "button_grrItemOnly", "GRR", true, "Display GRR Item Only");
    // The Spec and GRR buttons are made exclusive by their handlers, which uncheck each other.
    QObject::connect(button_specItemOnly, &QPushButton::clicked, button_specItemOnly, [this] { OnBtn_specItemOnly(); });
    QObject::connect(button_grrItemOnly, &QPushButton::clicked, button_grrItemOnly, [this] { OnBtn_grrItemOnly(); });
    auto check = [&](QCheckBox*& c, const char* name, const char* title, const char* tip) {
        c = new QCheckBox(QString::fromLatin1(title), _view);
        c->setObjectName(QString::fromLatin1(name));
        c->setChecked(true);
        c->setFont(monospaced(9));
        c->setToolTip(QString::fromLatin1(tip));
        // Both checkboxes run the same handler, which reads both states, so either click updates
        // both settings of the graph.
        QObject::connect(c, &QCheckBox::clicked, c, [this] { OnBtn_showTestLimit(); });
        bar->addWidget(c);
    };
    check(check_showTestLimit, "check_showTestLimit", "Lmt", "Show Test Limit");
    check(check_showLimitText, "check_showLimitText", "Txt", "Show Limit Text");
    button(button_show_summary, "button_show_summary", "Summary", false, "GRR Summary");
    button(button_save_image, "button_save_image", "Save", false, "Save Image");
    QObject::connect(button_show_summary, &QPushButton::clicked, button_show_summary, [this] { OnBtn_showSummary(); });
    QObject::connect(button_save_image, &QPushButton::clicked, button_save_image, [this] { OnBtn_saveImage(); });

    splitter = morvell::page::graphOverText(
        _view, column,
        [this](QSplitter* split) {
            graph_grr = new ::graph_grr(split);
            graph_grr->setObjectName(QStringLiteral("graph_grr"));
            // The divider stays at least 200 below the graph's top.
            graph_grr->setMinimumHeight(int(splitView(0)));
            return graph_grr;
        },
        text_view, 4);

    drawer_tester_list = morvell::page::drawer("Tester", "drawer_tester_list", "Category", 150, table_view);
    // Wide enough for a tester's name and count: the graph keeps the rest of the window.
    table_view->setMaximumWidth(190);

    // The dialog starts without a parent; OnBtn_showSummary attaches it to the main window the
    // first time it is shown.
    dialog_summary = new QDialog;
    dialog_summary->setObjectName(QStringLiteral("dialog_summary"));
    dialog_summary->setWindowTitle(QStringLiteral("GRR Summary"));
    dialog_summary->setWindowModality(Qt::WindowModal);
    dialog_summary->resize(560, 420);
    auto* panel = new QVBoxLayout(dialog_summary);
    text_summary = new ZelkNSTextView;
    text_summary->view()->widget()->setObjectName(QStringLiteral("text_summary"));
    panel->addWidget(text_summary->view()->widget(), 1);
    auto* close = new QPushButton(QStringLiteral("Close"), dialog_summary);
    close->setObjectName(QStringLiteral("button_close_summary"));
    // The Close button runs the same toggle as the Summary button; because the dialog is open at
    // that point, the toggle hides it.
    QObject::connect(close, &QPushButton::clicked, close, [this] { OnBtn_showSummary(); });
    panel->addWidget(close, 0, Qt::AlignRight);
    // Closing the dialog another way resets the flag, so the next press of Summary opens it
    // instead of hiding it.
    QObject::connect(dialog_summary, &QDialog::rejected, dialog_summary, [this] { isDialogOpen_summary = false; });

    // The summaries follow the choice at the file watch's pace.
    fileMonitor = morvell::WatchedFiles::timer(_view, [this] { onTimer(); });
}

// Everything starts disabled; the first fresh load enables it in OnCsvFileDropped.
void view_grr::awakeFromResource() {
    QUASTEL_TRACE("view_grr awakeFromResource");
    // The graph reports loads and summary rebuilds to this page through this sink.
    graph_grr->setEvtSink(this);
    popbtn_specItem->clear();
    popbtn_specItem->setEnabled(false);
    popbtn_specItem->setFont(monospaced(9));
    popbtn_specItem->setToolTip(QStringLiteral("Column Item Selection"));
    text_view->configureTextFormat(pf::draw::kMonospaceFont, 10, 4096);
    text_summary->configureTextFormat(pf::draw::kMonospaceFont, 10, 4096);
    button_show_summary->setEnabled(false);
    button_save_image->setEnabled(false);
    for (QPushButton* b : {button_specItemOnly, button_grrItemOnly}) b->setEnabled(false);
    for (QCheckBox* c : {check_showTestLimit, check_showLimitText}) c->setEnabled(false);
}

// ---- the shell's commands

void view_grr::viewActivated() {
    // The tester drawer is docked and shown only once an analysis with testers is loaded; it is
    // docked only if it is not already in the main window.
    if (graph_grr->grrMgr() && graph_grr->grrMgr()->getTesterCount() > 0) {
        if (_main_window && drawer_tester_list->parentWidget() != _main_window)
            _main_window->addDockWidget(Qt::RightDockWidgetArea, drawer_tester_list);
        drawer_tester_list->show();
    }
}

void view_grr::viewDeactivated() { drawer_tester_list->hide(); }

void view_grr::applicationWillTerminate(QObject*) {
    QUASTEL_TRACE("view_grr applicationWillTerminate");
    fileMonitor->stop();
}

void view_grr::OnMenu_command_up(QObject*) {
    // The item is applied only when the popup actually moved to another entry.
    if (morvell::page::choosePrevious(popbtn_specItem)) OnSpecItemSelection();
}

void view_grr::OnMenu_command_down(QObject*) {
    if (morvell::page::chooseNext(popbtn_specItem)) OnSpecItemSelection();
}

// These commands do nothing on this page.
void view_grr::OnMenu_command_bracket_left(QObject*) {}
void view_grr::OnMenu_command_bracket_right(QObject*) {}
void view_grr::OnMenu_command_shift_c(QObject*) { graph_grr->setDoCapture(); }

ZelkCategoryButton* view_grr::buttonAt(int row) const {
    // Gives null for a row outside the table; the callers check for null.
    return row >= 0 && row < table_view->rowCount() ? static_cast<ZelkCategoryButton*>(table_view->cellWidget(row, 0))
                                                     : nullptr;
}

void view_grr::OnMenu_option_up(QObject*) { stepTester(-1); }
void view_grr::OnMenu_option_down(QObject*) { stepTester(1); }

void view_grr::stepTester(int step) {
    const int rows = table_view->rowCount();
    if (rows == 0) return;
    // With no row checked, the last row counts as checked. For example, with 4 rows, a step of +1
    // gives (3+1+4)%4 = 0 and a step of -1 gives row 2. Adding `rows` keeps the modulo
    // non-negative.
    int on = rows - 1;
    for (int r = 0; r < rows; ++r)
        if (buttonAt(r) && buttonAt(r)->isChecked()) {
            on = r;
            break;
        }
    if (buttonAt(on)) buttonAt(on)->setChecked(false);
    chooseTester((on + step + rows) % rows);
}

void view_grr::chooseTester(int row) {
    ZelkCategoryButton* b = buttonAt(row);
    if (!b) return;
    // The row is checked first and then goes through the same handler as a mouse click.
    b->setChecked(true);
    OnCB_leftClick(b);
}

// ---- the graph's events

void view_grr::OnCsvFileDropped(bool fresh) {
    // A reload of changed files keeps the page as it is; only a drop or a criteria change rebuilds
    // the lists.
    if (!fresh) return;
    ZelkGrr* grr = graph_grr->grrMgr();
    if (!grr) return;
    // 1. Every parametric item of the manager.
    std::vector<morvell::page::ItemEntry> entries;
    for (unsigned c = 0; c < grr->column_count(); ++c) {
        const grr_column* col = grr->columnAt(c);
        // A temporary grr_data carries only the title and the parametric flag, so the same
        // `listed` rule can be applied to a column.
        grr_data d;
        d.title = col->title;
        d.isParametric = col->isParametric;
        if (listed(d)) entries.push_back({QString::fromUtf8(col->title ? col->title : ""), int(c)});
    }
    morvell::page::setItems(popbtn_specItem, entries);
    popbtn_specItem->setEnabled(true);
    OnSpecItemSelection();
    // 2. Buttons.
    button_show_summary->setEnabled(true);
    button_save_image->setEnabled(true);
    button_specItemOnly->setEnabled(true);
    button_specItemOnly->setChecked(false);
    button_grrItemOnly->setEnabled(grr->isGrrEnabled());
    button_grrItemOnly->setChecked(grr->isGrrEnabled());
    // When GR&R is on, the list is narrowed to the golden tester's GR&R items straight away.
    if (button_grrItemOnly->isChecked()) OnBtn_grrItemOnly();
    // 3. Limits.
    check_showTestLimit->setEnabled(true);
    check_showLimitText->setEnabled(true);
    // Sends both checkbox states to the graph.
    OnBtn_showTestLimit();
    // 4. The drawer, every button off, the table again (choosing the first tester).
    if (_main_window) {
        if (drawer_tester_list->parentWidget() != _main_window)
            _main_window->addDockWidget(Qt::RightDockWidgetArea, drawer_tester_list);
        drawer_tester_list->show();
    }
    for (int r = 0; r < table_view->rowCount(); ++r)
        if (buttonAt(r)) buttonAt(r)->setChecked(false);
    // The flag makes reloadTesterTable click row 0 once, after the new rows exist.
    _chooseFirstTester = true;
    reloadTesterTable();
    // 5. The window.
    if (_main_window) {
        const std::string& title = graph_grr->grrTitle();
        // The window title gets the criteria title after a dash, and only when that title is not
        // empty.
        _main_window->setWindowTitle(QString::fromUtf8(pf::number::text("%s v%s%s%s", kMorvellName, kMorvellVersion,
                                                                        title.empty() ? "" : " - ", title.c_str())
                                                           .c_str()));
        _main_window->resize(640, 550);
        _main_window->update();
    }
    // 6. The page's timer.
    fileMonitor->stop();
    fileMonitor->start();
}

// Only sets a flag; the texts are copied on the next tick of the timer.
void view_grr::OnSelectionChanged() { updateString = true; }

void view_grr::onTimer() {
    if (!updateString) return;
    // The summary dialog's text is refreshed too, even while the dialog is hidden.
    text_view->reset();
    text_view->appendStr(graph_grr->summary_string_fom().c_str(), 1);
    text_summary->reset();
    text_summary->appendStr(graph_grr->summary_string_grr().c_str(), 1);
    updateString = false;
}

// ---- testers

int view_grr::numberOfRowsInTableView() const {
    return graph_grr->grrMgr() ? int(graph_grr->grrMgr()->getTesterCount()) : 0;
}

ZelkCategoryButton* view_grr::tableView(const char* column, int row) {
    ZelkGrr* grr = graph_grr->grrMgr();
    // Only the "Category" column is served. Each call makes a new button, which the caller takes
    // over with setCellWidget.
    if (!grr || !column || std::strcmp(column, "Category") != 0 || row < 0 || row >= numberOfRowsInTableView()) return nullptr;
    grr_tester* t = grr->testerAt(unsigned(row));
    auto* b = new ZelkCategoryButton;
    b->setCheckable(true);
    // The label is "<name>:<golden sample count>". The golden tester, a pass, a fail and anything
    // else each get their own background colour, with grey for anything else.
    b->setText(QString::fromUtf8(
        pf::number::text("%s:%d", t->tester_name() ? t->tester_name() : "", int(t->golden_sample_count())).c_str()));
    if (t == grr->getGoldenTester())
        b->setBackGroundColor(QColor::fromRgbF(1, 0.800000011920929f, 0, 1));
    else if (t->grr_result() == kGrrResult_pass)
        b->setBackGroundColor(QColor::fromRgbF(0, 0.800000011920929f, 0, 1));
    else if (t->grr_result() == kGrrResult_fail)
        b->setBackGroundColor(QColor::fromRgbF(1, 0.4000000059604645f, 0.20000000298023224f, 1));
    else
        b->setBackGroundColor(QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1));
    b->setFont(monospaced(9));
    // The tag is the tester's index, which the click handler passes on to the graph.
    b->setTag(row);
    b->setEventSink(this);
    QObject::connect(b, &QPushButton::clicked, b, [this, b] { OnCB_leftClick(b); });
    return b;
}

void view_grr::reloadTesterTable() {
    const int rows = numberOfRowsInTableView();
    // The choice survives the table's reload unless the load was fresh.
    std::vector<bool> on(size_t(rows), false);
    // Checked states are kept by row index for the rows the old and new tables share. For example,
    // 3 old rows with row 1 checked, reloaded to 5 rows, keep row 1 checked and leave rows 3 and 4
    // unchecked.
    for (int r = 0; r < std::min(rows, table_view->rowCount()); ++r) on[size_t(r)] = buttonAt(r) && buttonAt(r)->isChecked();
    table_view->setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        ZelkCategoryButton* b = tableView("Category", r);
        b->setChecked(on[size_t(r)]);
        table_view->setCellWidget(r, 0, b);
    }
    if (_chooseFirstTester && rows > 0) {
        _chooseFirstTester = false;
        chooseTester(0);
    }
}

void view_grr::OnCB_leftClick(ZelkCategoryButton* sender) {
    for (int r = 0; r < table_view->rowCount(); ++r)
        if (buttonAt(r) && buttonAt(r)->tag() != sender->tag()) buttonAt(r)->setChecked(false);
    graph_grr->setDispTesterIdx(sender->tag());
}

void view_grr::OnCB_rightClick(ZelkCategoryButton*) {}

// ---- items

void view_grr::OnSpecItemSelection() {
    // The popup's data holds the column index, not the entry's position; an empty popup (index -1)
    // is ignored.
    if (popbtn_specItem->currentIndex() < 0) return;
    graph_grr->setDispColIdx(popbtn_specItem->currentData().toInt());
}

void view_grr::fillItems(const grr_sample* sample, bool specOnly, bool grrOnly, int keepTag) {
    std::vector<morvell::page::ItemEntry> entries;
    grr_sample* s = const_cast<grr_sample*>(sample);
    for (unsigned c = 0; s && c < s->col_count(); ++c) {
        const grr_data* d = s->dataAt(c);
        if (!d || !listed(*d)) continue;
        // The Spec filter drops items that have neither an upper nor a lower test limit.
        if (specOnly && d->limit_upper == kZelk_noValue && d->limit_lower == kZelk_noValue) continue;
        if (grrOnly && !d->isGrrParam) continue;
        entries.push_back({QString::fromUtf8(d->title ? d->title : ""), int(c)});
    }
    morvell::page::setItems(popbtn_specItem, entries);
    const int keep = popbtn_specItem->findData(keepTag);
    // The earlier column is chosen again if it is still listed, otherwise the first entry, and -1
    // when the list is empty.
    popbtn_specItem->setCurrentIndex(keep >= 0 ? keep : popbtn_specItem->count() > 0 ? 0 : -1);
    OnSpecItemSelection();
}

void view_grr::OnBtn_specItemOnly() {
    ZelkGrr* grr = graph_grr->grrMgr();
    const int keep = popbtn_specItem->currentIndex() >= 0 ? popbtn_specItem->currentData().toInt() : -1;
    button_grrItemOnly->setChecked(false);
    grr_tester* g = grr ? grr->getGoldenTester() : nullptr;
    // The Spec list is built from the golden tester's all-samples entry, while the GRR list uses
    // its first sample.
    fillItems(g ? g->getAllSample() : nullptr, button_specItemOnly->isChecked(), false, keep);
}

void view_grr::OnBtn_grrItemOnly() {
    ZelkGrr* grr = graph_grr->grrMgr();
    const int keep = popbtn_specItem->currentIndex() >= 0 ? popbtn_specItem->currentData().toInt() : -1;
    button_specItemOnly->setChecked(false);
    grr_tester* g = grr ? grr->getGoldenTester() : nullptr;
    fillItems(g ? g->sampleAt(0) : nullptr, false, button_grrItemOnly->isChecked(), keep);
}

void view_grr::OnBtn_showTestLimit() {
    graph_grr->setShowTestLimit(check_showTestLimit->checkState() != Qt::Unchecked);
    graph_grr->setShowLimitText(check_showLimitText->checkState() != Qt::Unchecked);
}

void view_grr::OnBtn_showSummary() {
    if (!isDialogOpen_summary) {
        // Reparenting keeps the dialog's window flags, so it stays a separate window attached to
        // the main window.
        if (_main_window && dialog_summary->parentWidget() != _main_window)
            dialog_summary->setParent(_main_window, dialog_summary->windowFlags());
        dialog_summary->setWindowModality(Qt::WindowModal);
        dialog_summary->show();
        isDialogOpen_summary = true;
    } else {
        isDialogOpen_summary = false;
        dialog_summary->hide();
    }
}

// The image is written by the graph; see exportImage for its name and folder.
void view_grr::OnBtn_saveImage() { graph_grr->exportImage(); }
