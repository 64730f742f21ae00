// The pieces every data page builds the same way.
#include "page_parts.h"

#include <QAbstractListModel>
#include <QComboBox>
#include <QDockWidget>
#include <QFrame>
#include <QHBoxLayout>
#include <QFile>
#include <QHeaderView>
#include <QMainWindow>
#include <QMimeData>
#include <QLabel>
#include <QSignalBlocker>
#include <QSettings>
#include <QSlider>
#include <QSplitter>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "AppUserDefaults.h"
#include "ZelkTextBox.h"
#include "draw/pf_draw.h"
#include "graph_base.h"
#include "morvell_app.h"
#include "textview/pf_textview.h"

namespace morvell::page {

// The old colours are dropped first, then each colour of the store's table becomes an rgb triple,
// in table order. The item settings are taken only when the stored value is a list; a missing key
// or any other type gives an empty list rather than an error.
void readStore(std::vector<tHist_rgb>& colours, QVariantList& itemSettings) {
    auto store = morvell::userDefaults();
    const morvell::ColorTable table = morvell::readColorTable(*store);
    colours.clear();
    for (const QColor& c : table) colours.push_back({c.red(), c.green(), c.blue()});
    const QVariant settings = store->value(QString::fromLatin1(kKeyParamDispSetting));
    itemSettings = settings.typeId() == QMetaType::QVariantList ? settings.toList() : QVariantList{};
}

// The family comes from the draw layer's monospace name, and the size is set in fractional points.
QFont monospaced(double points) {
    QFont f(QString::fromLatin1(pf::draw::kMonospaceFont));
    f.setPointSizeF(points);
    return f;
}

// Here each entry's tag equals its index. In kBucketEntries they differ: a stored setting of 4 is
// the entry "10/sd", with tag 10.
const PopUpEntry kDecimalEntries[7] = {{"0 dp", 0}, {"1 dp", 1}, {"2 dp", 2}, {"3 dp", 3},
                                       {"4 dp", 4}, {"5 dp", 5}, {"6 dp", 6}};
const PopUpEntry kBucketEntries[7] = {{"1/sd", 1},   {"2/sd", 2},   {"4/sd", 4},  {"5/sd", 5},
                                      {"10/sd", 10}, {"20/sd", 20}, {"50/sd", 50}};

// Each entry's tag is stored as the item's UserRole data, which tagOf reads back through
// currentData. The box is at least 5 characters wide and at most maxWidth; adding the first item
// makes it the current one.
QComboBox* popUp(QWidget* parent, const char* name, const PopUpEntry* entries, size_t count, int maxWidth) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (size_t i = 0; i < count; ++i) box->addItem(QString::fromLatin1(entries[i].title), entries[i].tag);
    box->setMinimumContentsLength(5);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setMaximumWidth(maxWidth);
    return box;
}

// The view is created without a parent, so the caller must place it. The column belongs to the
// view. The bar is added first, so it stays at the top and anything added to the column later goes
// below it.
QHBoxLayout* column(QWidget*& view, const char* name, QVBoxLayout*& column) {
    view = new QWidget;
    view->setObjectName(QString::fromLatin1(name));
    column = new QVBoxLayout(view);
    column->setContentsMargins(4, 4, 4, 4);
    column->setSpacing(4);
    auto* bar = new QHBoxLayout;
    bar->setSpacing(3);
    column->addLayout(bar);
    return bar;
}

namespace {

// The item pop-up's entries as two plain arrays: a standard item per entry costs
// several allocations, which a log of 10^5 items feels.
class ItemListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    // The list is flat: only the invalid root index has rows.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : int(_titles.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= _titles.size()) return {};
        // The box reads its shown text through these roles.
        if (role == Qt::DisplayRole || role == Qt::EditRole) return _titles[size_t(index.row())];
        // UserRole is the role currentData reads by default, so tagOf works on this box as it does
        // on a popUp box.
        if (role == Qt::UserRole) return _tags[size_t(index.row())];
        return {};
    }
    // A request that reaches past the end is refused as a whole. Both vectors are cut by the same
    // range so that they stay parallel. For example, row 2 with count 2 on 4 rows removes rows 2
    // and 3.
    bool removeRows(int row, int count, const QModelIndex& parent) override {
        if (parent.isValid() || row < 0 || count <= 0 || size_t(row) + size_t(count) > _titles.size()) return false;
        beginRemoveRows(parent, row, row + count - 1);
        _titles.erase(_titles.begin() + row, _titles.begin() + row + count);
        _tags.erase(_tags.begin() + row, _tags.begin() + row + count);
        endRemoveRows();
        return true;
    }
    // The whole list is replaced in one model reset, so the box handles a single change however
    // many entries there are.
    void reset(const std::vector<ItemEntry>& entries) {
        beginResetModel();
        _titles.clear();
        _tags.clear();
        _titles.reserve(entries.size());
        _tags.reserve(entries.size());
        for (const ItemEntry& e : entries) {
            _titles.push_back(e.title);
            _tags.push_back(e.tag);
        }
        endResetModel();
    }

private:
    // These are parallel: index i of each vector is row i.
    std::vector<QString> _titles;
    std::vector<int> _tags;
};

}  // namespace

// The model is parented to the box and so dies with it. activated fires only on a user's pick, so
// setItems, choosePrevious and chooseNext never run onSelect. The index it carries is ignored, and
// onSelect reads the box itself.
QComboBox* specItemPopUp(QWidget* parent, int minLength, std::function<void()> onSelect) {
    auto* box = new QComboBox(parent);
    box->setObjectName(QStringLiteral("popbtn_specItem"));
    box->setMinimumContentsLength(minLength);
    box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    box->setModel(new ItemListModel(box));
    QObject::connect(box, &QComboBox::activated, box, [onSelect = std::move(onSelect)](int) { onSelect(); });
    return box;
}

void setItems(QComboBox* box, const std::vector<ItemEntry>& entries) {
    // dynamic_cast is used because ItemListModel declares no Q_OBJECT.
    if (auto* list = dynamic_cast<ItemListModel*>(box->model())) {
        list->reset(entries);
        // After the reset, the current entry is the first one, or none for an empty list.
        box->setCurrentIndex(box->count() > 0 ? 0 : -1);
        return;
    }
    // For other boxes: a QStandardItemModel gets every row in one appendRows call, and any other
    // model gets one addItem per entry.
    box->clear();
    auto* model = qobject_cast<QStandardItemModel*>(box->model());
    if (!model) {
        for (const ItemEntry& e : entries) box->addItem(e.title, e.tag);
    } else if (!entries.empty()) {
        QList<QStandardItem*> rows;
        rows.reserve(qsizetype(entries.size()));
        for (const ItemEntry& e : entries) {
            auto* item = new QStandardItem(e.title);
            item->setData(e.tag, Qt::UserRole);
            rows.append(item);
        }
        model->invisibleRootItem()->appendRows(rows);
    }
    box->setCurrentIndex(box->count() > 0 ? 0 : -1);
}

// makeGraph is given the splitter as its parent. The graph is added before the text, so stretch
// index 0 is the graph and 1 is the text. With the default of 3, the graph takes three quarters of
// any added height. Neither pane can be collapsed.
QSplitter* graphOverText(QWidget* parent, QVBoxLayout* column, const std::function<QWidget*(QSplitter*)>& makeGraph,
                         ZelkNSTextView*& text, int graphStretch) {
    auto* split = new QSplitter(Qt::Vertical, parent);
    split->setObjectName(QStringLiteral("splitView"));
    split->setChildrenCollapsible(false);
    QWidget* graph = makeGraph(split);
    text = new ZelkNSTextView;
    QWidget* textWidget = text->view()->widget();
    textWidget->setObjectName(QStringLiteral("text_view"));
    split->addWidget(graph);
    split->addWidget(textWidget);
    split->setStretchFactor(0, graphStretch);
    split->setStretchFactor(1, 1);
    column->addWidget(split, 1);
    return split;
}

// The dock has no parent until showDrawer docks it. With no features, it cannot be closed, moved
// or floated by the user. The table has one column and starts with 0 rows; its header label is set
// but not shown.
QDockWidget* drawer(const char* title, const char* name, const char* header, int minWidth, QTableWidget*& table) {
    auto* dock = new QDockWidget(QString::fromLatin1(title));
    dock->setObjectName(QString::fromLatin1(name));
    dock->setFeatures(QDockWidget::NoDockWidgetFeatures);
    dock->setAllowedAreas(Qt::RightDockWidgetArea);
    table = new QTableWidget(0, 1, dock);
    table->setObjectName(QStringLiteral("table_view"));
    table->setHorizontalHeaderLabels({QString::fromLatin1(header)});
    table->horizontalHeader()->setVisible(false);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setMinimumWidth(minWidth);
    // The buttons carry the selection; a selected cell would tint them through their colour.
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // The table never takes keyboard focus, so no cell cursor moves over the buttons.
    table->setFocusPolicy(Qt::NoFocus);
    dock->setWidget(table);
    dock->hide();
    return dock;
}

// As a Qt::Popup with no parent, it is its own top-level window. Each slider's handler receives
// that slider, so it can read the slider's tag property and value. The slider is the connection's
// context, so the connection ends with it.
QFrame* categoryPopover(categoryView*& content, std::function<void(QSlider*)> onSlider) {
    auto* popover = new QFrame(nullptr, Qt::Popup);
    popover->setObjectName(QStringLiteral("popover"));
    popover->setFrameShape(QFrame::Box);
    auto* layout = new QVBoxLayout(popover);
    content = new categoryView(popover);
    layout->addWidget(content);
    for (QSlider* s : {content->slider_r, content->slider_g, content->slider_b})
        QObject::connect(s, &QSlider::valueChanged, s, [onSlider, s](int) { onSlider(s); });
    return popover;
}

// The popover is sized first so that its width is current. Its right edge is then placed at the
// button's left edge, and its top at the button's bottom. For example, a button at global x 500
// with its bottom at y 300, and a popover 200 wide, put the popover's corner at (300, 300).
void openCategoryPopover(QFrame* popover, categoryView* content, const QWidget* button, int tag, const QString& label,
                         const int (&rgb)[3]) {
    content->label->setText(label);
    QSlider* sliders[3] = {content->slider_r, content->slider_g, content->slider_b};
    for (int i = 0; i < 3; ++i) {
        // Tagged first, so the moves below are this row's and write back what they read.
        sliders[i]->setProperty("tag", tag);
        // The blocker lasts for one loop pass, so each slider's signals come back right after its
        // value is set.
        QSignalBlocker quiet(sliders[i]);
        sliders[i]->setValue(rgb[i]);
    }
    const QPoint at = button->mapToGlobal(QPoint(0, button->height()));
    popover->adjustSize();
    popover->move(at.x() - popover->width(), at.y());
    popover->show();
}

// This is the shell's main window once it is set; otherwise it is the view's top-level window,
// which is the view itself when it stands alone.
QWidget* windowOf(QWidget* view) { return _main_window ? static_cast<QWidget*>(_main_window) : view->window(); }

void resizeWindow(QWidget* view, int width, int height) {
    QWidget* window = windowOf(view);
    // A view that is its own window is left at its size.
    if (window && window != view) window->resize(width, height);
}

// Hiding needs no window. addDockWidget is called only when the drawer is not already the main
// window's child, so showing it again does not dock it twice. Without a QMainWindow, a drawer that
// still has no parent shows as its own window.
void showDrawer(QWidget* view, QDockWidget* drawer, bool show) {
    if (!show) {
        drawer->hide();
        return;
    }
    auto* window = qobject_cast<QMainWindow*>(windowOf(view));
    if (window && drawer->parentWidget() != window) window->addDockWidget(Qt::RightDockWidgetArea, drawer);
    drawer->show();
}

bool choosePrevious(QComboBox* box) {
    const int i = box->currentIndex();
    // No entry (-1) and the first entry (0) both give false.
    if (i <= 0) return false;
    box->setCurrentIndex(i - 1);
    return true;
}

bool chooseNext(QComboBox* box) {
    const int i = box->currentIndex();
    // For example, with 3 entries and index 2, 2 + 1 >= 3, so false is returned.
    if (i < 0 || i + 1 >= box->count()) return false;
    box->setCurrentIndex(i + 1);
    return true;
}

// Non-local URLs are skipped, and the paths keep the drop's order. encodeName gives the file
// system's 8-bit form.
std::vector<std::string> localFiles(const QMimeData* data) {
    std::vector<std::string> paths;
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) paths.push_back(QFile::encodeName(url.toLocalFile()).toStdString());
    return paths;
}

std::string lastComponent(const std::string& path) {
    // Only '/' is a separator. "a/b/c.csv" gives "c.csv", and a trailing slash gives "".
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    // "a/b/c.csv" gives "a/b"; "/c.csv" gives "", because its slash is at index 0.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace morvell::page
