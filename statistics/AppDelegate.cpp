/*
 * Drives the main window of a statistics tool with Qt. The constructor sets the tool's folders
 * from a settings store, then builds the window, its File, View, Graph and Window menus, and the
 * hooks that follow the application. awakeFromResource fills in store defaults and shows the
 * stored page. Each page is made on first use from a factory table, with a placeholder label when
 * the factory gives nothing, and only one page's widget sits in the central layout at a time.
 * Graph menu commands go to the page on show. applicationDidFinishLaunching makes this window the
 * target of the tool's alerts, and the destructor tells every page made so far of termination,
 * exactly once.
 */
#include "AppDelegate.h"

#include <syslog.h>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QSettings>
#include <QThread>
#include <QVBoxLayout>

#include <cstring>
#include <filesystem>
#include <string>

#include "ZelkAlert.h"
#include "ZelkClock.h"
#include "ZelkPaths.h"
#include "view_correlation.h"
#include "view_grr.h"
#include "view_histogram.h"
#include "view_histogram_2.h"
#include "view_trend.h"

// This is the window that alerts are shown on. It stays null until applicationDidFinishLaunching
// runs, and the destructor clears it only when it still points at that delegate's window.
QMainWindow* _main_window = nullptr;

// The shell's trace lines name the class with the method, as the tool's other trace lines do.
#define TRACE(method) QUASTEL_TRACE("AppDelegate " method)

// Only the last path component of file is logged. Example: "/src/app/AppDelegate.cpp" becomes
// "AppDelegate.cpp". A null file or method logs as "".
void Quastel_trace(const char* file, const char* method, int line) {
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    syslog(LOG_NOTICE, "[%s %s:[%s]:%d]", zelk_clockStamp().c_str(), base, method ? method : "", line);
}

namespace {

// Pages whose issues have not landed: the page's name on an empty view, and
// every command accepted and ignored.
class PlaceholderPage : public Quastel_Page {
public:
    // The title is HTML-escaped before it goes into the rich-text label, so characters such as '&'
    // or '<' show as they are.
    PlaceholderPage(const char* name, const char* title) : view_(new QLabel) {
        view_->setObjectName(QString::fromLatin1(name));
        view_->setAlignment(Qt::AlignCenter);
        view_->setTextFormat(Qt::RichText);
        view_->setText(QStringLiteral("<h2>%1</h2><p>Not in this build yet.</p>").arg(QString::fromUtf8(title).toHtmlEscaped()));
    }
    // view_ is a QPointer, so it turns null if the label's parent widget deletes it first.
    // Deleting that null pointer then does nothing.
    ~PlaceholderPage() override { delete view_.data(); }
    QWidget* view() override { return view_; }
    void viewActivated() override {}
    void viewDeactivated() override {}
    void applicationWillTerminate(QObject*) override {}
    void OnMenu_command_up(QObject*) override {}
    void OnMenu_command_down(QObject*) override {}
    void OnMenu_command_bracket_left(QObject*) override {}
    void OnMenu_command_bracket_right(QObject*) override {}
    void OnMenu_command_shift_c(QObject*) override {}
    void OnMenu_option_up(QObject*) override {}
    void OnMenu_option_down(QObject*) override {}

private:
    QPointer<QLabel> view_;
};

template <typename Page>
Quastel_PageFactory page() {
    // Each call of the factory makes a new page of type Page.
    return [] { return std::unique_ptr<Quastel_Page>(new Page); };
}

Quastel_PageFactory placeholder(const char* name, const char* title) {
    // The pointers are captured as they are, not the text, so both strings must outlive the
    // factory.
    return [name, title] { return std::unique_ptr<Quastel_Page>(new PlaceholderPage(name, title)); };
}

// Tells the delegate that its window is closing.
class WindowWatch : public QObject {
public:
    WindowWatch(AppDelegate* owner, QObject* parent) : QObject(parent), owner_(owner) {}
    // Returning false lets the close event go on to the window. The filter only observes it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close && watched == owner_->window()) owner_->windowWillClose();
        return false;
    }

private:
    AppDelegate* owner_;
};

// The sink of the tool's alerts: a window-modal box with one button on the
// main window, which does not block the caller. Alerts raised off the GUI
// thread are shown from it.
void showAlert(const char* title, const char* message, const char* button) {
    // The text is copied into QStrings before the call may be queued, so the caller's buffers need
    // not outlive this function.
    const QString t = QString::fromUtf8(title), m = QString::fromUtf8(message), b = QString::fromUtf8(button);
    const auto show = [t, m, b] {
        auto* box = new QMessageBox(QMessageBox::Warning, t, t, QMessageBox::NoButton, _main_window);
        box->setObjectName(QStringLiteral("ZelkAlert"));
        box->setInformativeText(m);
        box->addButton(b, QMessageBox::AcceptRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // The box is window-modal when a main window exists and application-modal otherwise.
        // open() returns at once, and WA_DeleteOnClose frees the box after it closes.
        box->setWindowModality(_main_window ? Qt::WindowModal : Qt::ApplicationModal);
        box->open();
    };
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Widgets may only be made on the GUI thread. From any other thread the call is queued onto
    // the application object's thread. With no application, nothing is shown.
    if (QThread::currentThread() == app->thread())
        show();
    else
        QMetaObject::invokeMethod(app, show, Qt::QueuedConnection);
}

}  // namespace

// The five pages in the View menu's order, each made on first request.
AppDelegate::PageTable AppDelegate::defaultPages() {
    return {{
        {"view_histogram", page<view_histogram>()},
        {"view_correlation", page<view_correlation>()},
        {"view_trend", page<view_trend>()},
        {"view_grr", page<view_grr>()},
        {"view_histogram_2", page<view_histogram_2>()},
    }};
}

// A null store falls back to morvell::userDefaults(). The roots must be set before createWindow,
// which runs last in the constructor.
AppDelegate::AppDelegate(std::unique_ptr<QSettings> store, PageTable pages)
    : _program(QCoreApplication::applicationFilePath()),
      _store(store ? std::move(store) : morvell::userDefaults()),
      _pages(std::move(pages)) {
    // The tool's folders: each one the store names, else the built-in one.
    zelk::roots::Folders folders = zelk::roots::defaults();
    const std::pair<const char*, std::string*> keys[] = {
        {morvell::kKeyResourceFolder, &folders.resource}, {morvell::kKeyApplicationFolder, &folders.application},
        {morvell::kKeyToolFolder, &folders.tool},         {morvell::kKeyVarFolder, &folders.var},
        {morvell::kKeyTempFolder, &folders.temp},
    };
    // A key that is missing or holds an empty string keeps the built-in folder.
    for (const auto& [key, folder] : keys) {
        const QString v = _store->value(QString::fromLatin1(key)).toString();
        if (!v.isEmpty()) *folder = v.toStdString();
    }
    // A trailing '/' is added to the application folder, so "/opt/tool" becomes "/opt/tool/". An
    // empty value is left empty.
    if (!folders.application.empty() && folders.application.back() != '/') folders.application += '/';
    zelk::roots::set(folders);
    createWindow();
}

AppDelegate::~AppDelegate() {
    // Pages hear of the end even when the application never ran its loop.
    applicationWillTerminate();
    // The global and the alert sink are cleared only if they point at this delegate's window,
    // leaving another delegate's window in place.
    if (_main_window == _window) {
        _main_window = nullptr;
        ZelkAlert_setSink(nullptr);
    }
    // The current page pointer is dropped before the pages it points into are freed. The pages go
    // before the window, so each placeholder deletes its own label.
    _view_current = nullptr;
    _view_histogram.reset();
    _view_histogram_2.reset();
    _view_correlation.reset();
    _view_trend.reset();
    _view_grr.reset();
    delete _window;
    // The store is synced last, after everything that could write to it.
    _store->sync();
}

// The container comes first because the menus and hooks use _window as the context object of their
// connections.
void AppDelegate::createWindow() {
    createPageContainer();
    QMenuBar* bar = _window->menuBar();
    addFileMenu(bar);
    addViewMenu(bar);
    addGraphMenu(bar);
    addWindowMenu(bar);
    followApplication();
}

void AppDelegate::createPageContainer() {
    _window = new QMainWindow;
    _window->setObjectName(QStringLiteral("_window"));
    _view = new QWidget(_window);
    _view->setObjectName(QStringLiteral("_view"));
    auto* layout = new QVBoxLayout(_view);
    layout->setContentsMargins(0, 0, 0, 0);
    _window->setCentralWidget(_view);
    // 800 × 600 is also one of the Window menu sizes.
    _window->resize(800, 600);
}

QAction* AppDelegate::addMenuItem(QMenu* menu, const QString& text, const QKeySequence& keys, const QVariant& tag,
                                  void (AppDelegate::*action)(QObject*)) {
    QAction* a = menu->addAction(text);
    a->setShortcut(keys);
    // An application-wide shortcut fires whichever of the application's windows has focus.
    a->setShortcutContext(Qt::ApplicationShortcut);
    a->setData(tag);
    // With _window as the context object, the connection ends when the window is destroyed. The
    // action itself is passed as the sender so handlers can read its data tag.
    QObject::connect(a, &QAction::triggered, _window, [this, a, action] { (this->*action)(a); });
    return a;
}

void AppDelegate::addFileMenu(QMenuBar* bar) {
    QMenu* file = bar->addMenu(QStringLiteral("&File"));
    addMenuItem(file, QStringLiteral("New Window"), QKeySequence(QStringLiteral("Ctrl+N")), {}, &AppDelegate::newWindow)
        ->setObjectName(QStringLiteral("newWindow"));
    file->addSeparator();
    // Quit is added directly, not through addMenuItem, so its shortcut keeps Qt's default window
    // context and it carries no tag.
    QAction* quit = file->addAction(QStringLiteral("Quit"));
    quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    QObject::connect(quit, &QAction::triggered, _window, [] { QCoreApplication::quit(); });
}

void AppDelegate::addViewMenu(QMenuBar* bar) {
    QMenu* view = bar->addMenu(QStringLiteral("&View"));
    // "&&" makes the menu show a literal '&' ("GR&R") instead of marking a mnemonic. Each item's
    // tag is its page index, and the shortcuts run Ctrl+1, Ctrl+2 and so on.
    const char* titles[kPageCount] = {"Histogram", "Correlation", "Trend", "GR&&R", "Empty Page"};
    for (int i = 0; i < kPageCount; ++i)
        addMenuItem(view, QString::fromUtf8(titles[i]), QKeySequence(QStringLiteral("Ctrl+%1").arg(i + 1)), i,
                    &AppDelegate::changeView)
            ->setObjectName(QStringLiteral("changeView_%1").arg(i));
}

void AppDelegate::addGraphMenu(QMenuBar* bar) {
    QMenu* graph = bar->addMenu(QStringLiteral("&Graph"));
    struct Command {
        const char* text;
        const char* keys;
        const char* name;
        void (AppDelegate::*action)(QObject*);
    };
    const Command commands[] = {
        {"Previous Item", "Ctrl+Up", "OnMenu_command_up", &AppDelegate::OnMenu_command_up},
        {"Next Item", "Ctrl+Down", "OnMenu_command_down", &AppDelegate::OnMenu_command_down},
        {"Previous Setting", "Ctrl+[", "OnMenu_command_bracket_left", &AppDelegate::OnMenu_command_bracket_left},
        {"Next Setting", "Ctrl+]", "OnMenu_command_bracket_right", &AppDelegate::OnMenu_command_bracket_right},
        {"Copy Graph", "Ctrl+Shift+C", "OnMenu_command_shift_c", &AppDelegate::OnMenu_command_shift_c},
        {"Previous Tester", "Alt+Up", "OnMenu_option_up", &AppDelegate::OnMenu_option_up},
        {"Next Tester", "Alt+Down", "OnMenu_option_down", &AppDelegate::OnMenu_option_down},
    };
    for (const Command& c : commands) {
        addMenuItem(graph, QString::fromLatin1(c.text), QKeySequence(QString::fromLatin1(c.keys)), {}, c.action)
            ->setObjectName(QString::fromLatin1(c.name));
        // A separator follows Copy Graph, splitting the item and setting commands from the two
        // tester commands.
        if (c.action == &AppDelegate::OnMenu_command_shift_c) graph->addSeparator();
    }
}

void AppDelegate::addWindowMenu(QMenuBar* bar) {
    QMenu* window = bar->addMenu(QStringLiteral("&Window"));
    // Each size is tagged as width * 1000 + height. Example: 1024 × 768 becomes 1024768, which
    // changeWindowSize splits back as 1024768 / 1000 and 1024768 % 1000. This works while the
    // height stays below 1000.
    const int sizes[][2] = {{640, 480}, {800, 600}, {1024, 768}, {1280, 800}, {1440, 900}};
    for (const auto& s : sizes)
        addMenuItem(window, QStringLiteral("%1 \u00d7 %2").arg(s[0]).arg(s[1]), {}, s[0] * 1000 + s[1],
                    &AppDelegate::changeWindowSize)
            ->setObjectName(QStringLiteral("changeWindowSize_%1x%2").arg(s[0]).arg(s[1]));
}

void AppDelegate::followApplication() {
    _windowWatch = new WindowWatch(this, _window);
    _window->installEventFilter(_windowWatch);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, _window, [this] { applicationWillTerminate(); });
    // _hidden makes each transition fire once. The Will hook runs before the flag changes and the
    // Did hook after it.
    QObject::connect(qApp, &QGuiApplication::applicationStateChanged, _window, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationHidden && !_hidden) {
            applicationWillHide();
            _hidden = true;
            applicationDidHide();
        } else if (state != Qt::ApplicationHidden && _hidden) {
            applicationWillUnhide();
            _hidden = false;
            applicationDidUnhide();
        }
    });
}

// Any index that is not one of the first four maps to the histogram_2 slot. Callers check the
// range before calling.
std::unique_ptr<Quastel_Page>& AppDelegate::slot(int index) {
    switch (index) {
        case kPageHistogram: return _view_histogram;
        case kPageCorrelation: return _view_correlation;
        case kPageTrend: return _view_trend;
        case kPageGrr: return _view_grr;
        default: return _view_histogram_2;
    }
}

// Each default is written only when the key is missing, so values the user already stored are
// kept.
void AppDelegate::initializeUserDefault() {
    if (!_store->contains(QString::fromLatin1(morvell::kKeyDefaultView)))
        _store->setValue(QString::fromLatin1(morvell::kKeyDefaultView), 0);
    if (!_store->contains(QString::fromLatin1(morvell::kKeyColorTable))) {
        morvell::ColorTable table;
        for (size_t i = 0; i < table.size(); ++i) table[i] = QColor(kCategoryColor[i].r, kCategoryColor[i].g, kCategoryColor[i].b);
        morvell::writeColorTable(*_store, table);
    }
    _store->sync();
}

void AppDelegate::awakeFromResource() {
    TRACE("awakeFromResource");
    initializeUserDefault();
    _window->setWindowTitle(QStringLiteral("%1 v%2").arg(QString::fromLatin1(kMorvellName), QString::fromLatin1(kMorvellVersion)));
    // A stored page that is no page (a hand-edited store) would leave the window
    // empty: the first page is shown instead.
    bool ok = false;
    int index = _store->value(QString::fromLatin1(morvell::kKeyDefaultView)).toInt(&ok);
    // A stored value that is not a number, or is out of range, falls back to the histogram page.
    if (!ok || index < 0 || index >= kPageCount) index = kPageHistogram;
    changeViewController(index);
}

void AppDelegate::changeViewController(int index) {
    const std::string var = zelk::roots::get().var;
    std::error_code ec;
    // When the marker file is absent from the var folder, or the check fails, every request is
    // sent to the GRR page.
    if (!std::filesystem::exists(std::filesystem::path(var) / ".enableGrrSpecUpdate", ec)) index = kPageGrr;
    // A request for the page already on show does nothing, including the store write.
    if (unsigned(index) >= unsigned(kPageCount) || index == _index) return;

    auto* layout = static_cast<QVBoxLayout*>(_view->layout());
    // The old page's widget is taken out and hidden, and that page is deactivated before the new
    // one is activated.
    if (_view_current) {
        QWidget* leaving = _view_current->view();
        layout->removeWidget(leaving);
        leaving->hide();
        _view_current->viewDeactivated();
    }
    std::unique_ptr<Quastel_Page>& page = slot(index);
    // A page is made only on its first visit. A missing factory, or one that returns null, gives a
    // placeholder named by the table entry.
    if (!page) {
        const PageEntry& entry = _pages[size_t(index)];
        if (entry.make) page = entry.make();
        if (!page) page = placeholder(entry.name, entry.name)();
    }
    _view_current = page.get();
    QWidget* shown = page->view();
    layout->addWidget(shown);
    shown->show();
    // The choice is saved before activation, so the next launch opens on this page.
    _store->setValue(QString::fromLatin1(morvell::kKeyDefaultView), index);
    _store->sync();
    _view_current->viewActivated();
    _index = index;
}

void AppDelegate::changeView(QObject* sender) {
    const auto* action = qobject_cast<QAction*>(sender);
    bool ok = false;
    // Only a QAction sender with a non-negative integer tag changes the page. Anything else is
    // ignored.
    const int tag = action ? action->data().toInt(&ok) : -1;
    if (ok && tag >= 0) changeViewController(tag);
}

void AppDelegate::changeWindowSize(QObject* sender) {
    const auto* action = qobject_cast<QAction*>(sender);
    bool ok = false;
    const int tag = action ? action->data().toInt(&ok) : 0;
    // A sender with no valid positive tag is ignored. An unchanged size is not resized again.
    if (!ok || tag <= 0) return;
    const QSize size(tag / 1000, tag % 1000);
    if (_window->size() == size) return;
    _window->resize(size);
}

void AppDelegate::newWindow(QObject*) {
    TRACE("newWindow");
    // The program by its own path and no arguments: no shell reads the path.
    QProcess::startDetached(_program, {});
}

// The command is applied to the page on show and is dropped when no page is shown.
void AppDelegate::forward(void (Quastel_AppEvent::*command)(QObject*), QObject* sender) {
    if (_view_current) (_view_current->*command)(sender);
}

void AppDelegate::OnMenu_command_up(QObject* sender) { forward(&Quastel_AppEvent::OnMenu_command_up, sender); }
void AppDelegate::OnMenu_command_down(QObject* sender) { forward(&Quastel_AppEvent::OnMenu_command_down, sender); }
void AppDelegate::OnMenu_command_bracket_left(QObject* sender) {
    forward(&Quastel_AppEvent::OnMenu_command_bracket_left, sender);
}
void AppDelegate::OnMenu_command_bracket_right(QObject* sender) {
    forward(&Quastel_AppEvent::OnMenu_command_bracket_right, sender);
}
void AppDelegate::OnMenu_command_shift_c(QObject* sender) { forward(&Quastel_AppEvent::OnMenu_command_shift_c, sender); }
void AppDelegate::OnMenu_option_up(QObject* sender) {
    if (_view_current) _view_current->OnMenu_option_up(sender);
}
void AppDelegate::OnMenu_option_down(QObject* sender) {
    if (_view_current) _view_current->OnMenu_option_down(sender);
}

void AppDelegate::applicationWillFinishLaunching() { TRACE("applicationWillFinishLaunching"); }

// From this point, alerts from ZelkAlert open message boxes on this window.
void AppDelegate::applicationDidFinishLaunching() {
    _main_window = _window;
    ZelkAlert_setSink(showAlert);
}

void AppDelegate::applicationWillTerminate() {
    if (_terminated) return;
    _terminated = true;
    TRACE("applicationWillTerminate");
    QObject* notification = QCoreApplication::instance();
    // Every page made so far is told, not just the current one, with the application object as the
    // notification.
    for (Quastel_Page* page : {_view_histogram.get(), _view_histogram_2.get(), _view_correlation.get(), _view_trend.get(),
                               _view_grr.get()})
        if (page) page->applicationWillTerminate(notification);
}

void AppDelegate::applicationWillHide() { TRACE("applicationWillHide"); }
void AppDelegate::applicationDidHide() { TRACE("applicationDidHide"); }
void AppDelegate::applicationWillUnhide() { TRACE("applicationWillUnhide"); }
void AppDelegate::applicationDidUnhide() { TRACE("applicationDidUnhide"); }
void AppDelegate::windowWillClose() { TRACE("windowWillClose"); }
