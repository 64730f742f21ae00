// The station window, offscreen: its buttons and fields pressed as an operator
// would, testers played by raw sockets on loopback.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QSettings>
#include <QImage>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "AppDelegate.h"
#include "CVLRA_cg_testSession.h"
#include "cvlra_ctcl.h"
#include "draw/pf_draw.h"
#include "net_test_util.h"
#include "nk_error.h"
#include "nk_graphics.h"
#include "nk_test_util.h"
#include "nk_view.h"
#include "station_peer.h"
#include "station_settings.h"
#include "textview/pf_textview.h"
#include "unit_tester.h"
#include "vdx.h"

namespace fs = std::filesystem;

namespace {

// Makes the one widget application on first use and returns it; a null result means that some
// other kind of application already exists.
QApplication* application() {
    // Static because QApplication keeps references to argc and argv for its whole life.
    static int argc = 1;
    static char arg0[] = "nk_station_tests";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QApplication(argc, argv);
    return qobject_cast<QApplication*>(QCoreApplication::instance());
}

// Run as one process, other tests draw charts before these, and drawing makes a GUI
// application without widgets when there is none. A run that includes a test of
// this file therefore makes the widget application before its first test.
class WidgetApplicationFirst : public ::testing::Environment {
public:
    // Walks every registered suite and test. At the first test from this file that the filter will
    // run, it makes the application and stops, so a run that selects none of these tests makes no
    // application here.
    void SetUp() override {
        const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const ::testing::TestInfo& test = *suite.GetTestInfo(j);
                // This match needs test.file() and __FILE__ to spell the same path.
                if (test.should_run() && std::string_view(test.file()) == __FILE__) {
                    application();
                    return;
                }
            }
        }
    }
};
// Registered during static initialisation; googletest takes ownership of the environment and calls
// SetUp before the first test.
[[maybe_unused]] ::testing::Environment* const g_widgetApplicationFirst =
    ::testing::AddGlobalTestEnvironment(new WidgetApplicationFirst);

// Polls cond every 5 ms while QTest::qWait keeps the GUI event loop turning, so queued work on the
// GUI thread can make cond true; returns false once timeoutMs has passed.
bool waitGui(const std::function<bool()>& cond, int timeoutMs = 60000) {
    QElapsedTimer t;
    t.start();
    while (!cond()) {
        if (t.elapsed() > timeoutMs) return false;
        QTest::qWait(5);
    }
    return true;
}

// A chart drawn first, as the station's items draw theirs, leaves the window its application.
TEST(StationWindowFirst, DrawingBeforeTheWindowLeavesAWidgetApplication) {
    // A 16 by 16 drawing with text, as the items' charts make; the window fixture below then
    // requires that the application is still a widget one.
    pf::draw::Context chart(16, 16);
    ASSERT_TRUE(chart.isValid());
    chart.drawText("T", 2, 12, 0);
    EXPECT_NE(application(), nullptr);
}

// Each test gets its own temp folder for logs, data and the settings file; the delegate is made by
// start(), not by SetUp.
class StationWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails when something made a non-widget application first, because application() then
        // returns null.
        ASSERT_NE(application(), nullptr) << "another test made a GUI application without widgets";
        logRoot = (dir.path() / "logs").string();
        fs::create_directories(logRoot);
        storePath = dir.file("defaults.ini");
    }
    // The delegate is destroyed here, while the temp folder it writes into still exists.
    void TearDown() override { app.reset(); }

    // A launched delegate with its window; `prepare` writes defaults before the window reads them.
    void start(const std::function<void(QSettings&)>& prepare = {}, StationSwitches switches = {}) {
        // The settings file is opened before the delegate exists, prepared, and then handed to the
        // window, which owns it from then on.
        auto store = std::make_unique<QSettings>(QString::fromStdString(storePath), QSettings::IniFormat);
        if (prepare) prepare(*store);
        lumbrel::StationSettings settings;
        settings.logRoot = logRoot;
        settings.dataRoot = (dir.path() / "data").string();
        settings.scriptPath = NK_STATION_SCRIPT;
        // The delegate is launched without a window first, and the window is attached to it
        // afterwards.
        app = std::make_unique<AppDelegate>(settings, switches);
        ASSERT_EQ(app->applicationDidFinishLaunching(), 0);
        app->createWindow(std::move(store));
        ASSERT_TRUE(app->hasWindow());
    }

    template <typename W>
    W* find(const char* name) {
        // A missing widget is reported as a failure, and null is returned.
        W* w = app->_window->findChild<W*>(QString::fromLatin1(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    // The launch button's text shows the server state: "Launch Server" when stopped, "Stop Server"
    // when listening.
    QString title() { return find<QPushButton>("_cbtn_launch")->text(); }
    std::string pane() { return app->_ctxt_log->view()->text(); }
    // A real mouse click at the button's centre, so its clicked signal and handler run as they do
    // for an operator.
    void press(const char* name) { QTest::mouseClick(find<QAbstractButton>(name), Qt::LeftButton); }
    void setText(const char* name, const QString& text) {
        QLineEdit* f = find<QLineEdit>(name);
        // setText emits textChanged but not editingFinished, so handlers tied only to the end of
        // editing do not run.
        f->setText(text);
    }
    // A second reader of the same file, which sees what the window has written out.
    QSettings stored() { return {QString::fromStdString(storePath), QSettings::IniFormat}; }

    nktest::TempDir dir;
    std::string logRoot;
    std::string storePath;
    std::unique_ptr<AppDelegate> app;
};

// Five bad ports must leave the server stopped; then two launch and stop rounds on fresh free
// ports must each listen, store the port and close every tester link.
TEST_F(StationWindow, LaunchesOnAFreePortStopsAndRefusesBadPorts) {
    start();
    ASSERT_EQ(title(), "Launch Server");
    // Not a number, beyond 16 bits, a system port: none launches.
    for (const char* bad : {"abc", "70000", "80", "", "6000x"}) {
        setText("_ctxt_port", QString::fromLatin1(bad));
        press("_cbtn_launch");
        EXPECT_EQ(title(), "Launch Server") << bad;
        EXPECT_TRUE(find<QLineEdit>("_ctxt_port")->isEnabled());
    }
    // The refusals are announced in the log pane, which the GUI loop fills, so the pane is polled.
    ASSERT_TRUE(waitGui([&] { return pane().find("Server Launch Failed") != std::string::npos; }));

    for (int round = 0; round < 2; ++round) {
        const uint16_t port = nettest::freePort();
        setText("_ctxt_port", QString::number(port));
        press("_cbtn_launch");
        ASSERT_EQ(title(), "Stop Server") << round;
        EXPECT_FALSE(find<QLineEdit>("_ctxt_port")->isEnabled());
        // Launching stores the port it used.
        EXPECT_EQ(stored().value("Server Port Number").toInt(), port);
        const int fd = nettest::rawConnect(port);
        EXPECT_GE(fd, 0);
        // The raw link is known to be accepted only once session 0 reports it running.
        ASSERT_TRUE(nettest::waitFor([&] { return app->sessions()[0]->isNtcpRunning(); }));

        press("_cbtn_launch");
        // The close callback gives the title back from the listener's thread, through the GUI loop.
        ASSERT_TRUE(waitGui([&] { return title() == "Launch Server"; }));
        EXPECT_TRUE(find<QLineEdit>("_ctxt_port")->isEnabled());
        EXPECT_TRUE(nettest::seesEof(fd)) << "stopping closes the testers' links";
        close(fd);
        // The listener is gone, so a new connection is refused and rawConnect returns a negative
        // value.
        EXPECT_LT(nettest::rawConnect(port), 0);
    }
    EXPECT_TRUE(waitGui([&] { return pane().find("Data Server Stopped") != std::string::npos; }));
}

// 16 threads print 1000 lines each through the log manager; every line must reach the pane exactly
// once, and each thread's lines in the order printed.
TEST_F(StationWindow, SixteenThreadsOfLogLinesReachThePaneOnceInOrder) {
    start();
    // The test runs on the GUI thread, so the pane cannot update while the printers run until the
    // test yields to the event loop.
    ASSERT_TRUE(QThread::currentThread() == application()->thread());
    constexpr int kThreads = 16, kLines = 1000;
    std::vector<std::thread> printers;
    for (int t = 0; t < kThreads; ++t)
        printers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) app->_lm->printText(kVL1, "relay t%02d line %04d", t, i);
        });
    // Joined before the GUI thread handles any event: a relay that waited for it would hang here.
    for (std::thread& p : printers) p.join();
    // Every thread's last line shown, then two more flushes that must add nothing.
    ASSERT_TRUE(waitGui(
        [&] {
            // Ready once the last line of each of the 16 threads is in the pane; all earlier lines
            // are checked afterwards.
            const std::string text = pane();
            for (int t = 0; t < kThreads; ++t) {
                char line[40];
                std::snprintf(line, sizeof(line), "relay t%02d line %04d\n", t, kLines - 1);
                if (text.find(line) == std::string::npos) return false;
            }
            return true;
        },
        60000));
    // 760 ms: two 330 ms flush periods and 100 ms to spare, so a duplicate from a late flush would
    // show.
    QTest::qWait(2 * 330 + 100);

    const std::string text = pane();
    for (int t = 0; t < kThreads; ++t) {
        size_t at = 0;
        // Each line is searched for only after the previous line of the same thread, which checks
        // the order, and again past its own position, which checks that it appears once.
        for (int i = 0; i < kLines; ++i) {
            char line[40];
            std::snprintf(line, sizeof(line), "relay t%02d line %04d\n", t, i);
            const size_t found = text.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "missing or out of order";
            ASSERT_EQ(text.find(line, found + 1), std::string::npos) << line << "shown twice";
            at = found + 1;
        }
    }
    // The memory label must read like "Mem: 12.3 MB", with one decimal place.
    EXPECT_TRUE(QString::fromStdString(find<QLabel>("_txt_memUsage")->text().toStdString())
                    .contains(QRegularExpression(QStringLiteral("^Mem: [0-9]+\\.[0-9] MB$"))))
        << find<QLabel>("_txt_memUsage")->text().toStdString();
}

// Four stored ports: none, a system port, the lowest allowed port and a non-number; only 1024 is
// kept, and the other three give 61804.
TEST_F(StationWindow, DefaultsAreWrittenAndTheFieldsShowTheStoredEndpoints) {
    struct Case {
        QVariant storedPort;
        QString expected;
    };
    for (const Case& c : std::vector<Case>{{QVariant(), "61804"}, {1023, "61804"}, {1024, "1024"}, {"abc", "61804"}}) {
        // Each case starts from a deleted settings file, so no earlier case's defaults remain.
        app.reset();
        fs::remove(storePath);
        // The empty CA endpoint counts as unset and is replaced by the built-in one, the set
        // endpoint stays unset, and the custom get endpoint must be kept.
        start([&](QSettings& s) {
            if (c.storedPort.isValid()) s.setValue("Server Port Number", c.storedPort);
            s.setValue("VDX CA Server URL", "");
            s.setValue("VDX DS Get Server URL", "https://other.invalid:1");
        });
        EXPECT_EQ(find<QLineEdit>("_ctxt_port")->text(), c.expected) << c.storedPort.toString().toStdString();
        EXPECT_EQ(stored().value("Server Port Number").toString(), c.expected);
    }
    QSettings s = stored();
    EXPECT_EQ(s.value("VDX CA Server URL").toString(), lumbrel::kDefaultVdxCaUrl);
    EXPECT_EQ(s.value("VDX DS Set Server URL").toString(), lumbrel::kDefaultVdxDsUrl);
    EXPECT_EQ(s.value("VDX DS Get Server URL").toString(), "https://other.invalid:1");
    // The fields show the operator's stored endpoints (built-in ones where none was), and so do the sessions.
    EXPECT_EQ(find<QLineEdit>("_ctxt_vdxDsGetUrl")->text(), "https://other.invalid:1");
    EXPECT_EQ(find<QLineEdit>("_ctxt_vdxCaUrl")->text(), lumbrel::kDefaultVdxCaUrl);
    for (CVLRA_cg_testSession* session : app->sessions()) {
        const t_vlraOperatorSettings o = session->operatorSettings();
        EXPECT_EQ(o.vdxCaUrl, lumbrel::kDefaultVdxCaUrl);
        EXPECT_EQ(o.vdxDsGetUrl, "https://other.invalid:1");
        EXPECT_EQ(o.vdxTrustObjectUrl, lumbrel::kDefaultVdxTrustObjectUrl);
        EXPECT_TRUE(o.isHubrEnabled);
        EXPECT_FALSE(o.isDevelopmentMode);
        EXPECT_FALSE(o.vdxUploadOnFail);
        EXPECT_TRUE(o.vdxDryRunPath.empty());
    }
    // The window title is the product name followed by the version string.
    EXPECT_EQ(app->_window->windowTitle().toStdString(), std::string("Lumbrel IQC ") + lumbrel_version());
    QComboBox* level = find<QComboBox>("_ccmb_vdxLogLevel");
    // Eight log levels: LOG_WARNING is chosen by default and LOG_DEBUG is the last entry.
    ASSERT_EQ(level->count(), 8);
    EXPECT_EQ(level->currentText(), "LOG_WARNING");
    EXPECT_EQ(level->itemText(7), "LOG_DEBUG");
    // The development switches stay hidden until development mode is turned on.
    for (const char* hidden :
         {"_cbtn_vdxManualSet", "_cbtn_vdxDryrun", "_cbtn_vdxTestSet", "_cbtn_hubrEnable", "_cbtn_vdxUploadOnFail",
          "_cbtn_devMode"})
        EXPECT_TRUE(find<QWidget>(hidden)->isHidden()) << hidden;
    // Some log text was produced, either shown in the pane or still waiting in the delegate.
    EXPECT_NE(pane().size() + app->takeLogString().size(), 0u);
}

// The configuration sheet is window-modal, and a second press does not make another one; closing
// it applies the four endpoints to every session and writes them to the settings file.
TEST_F(StationWindow, ConfigurationSheetOpensOnceAndAppliesItsFourEndpoints) {
    start();
    // Shown first, because a child dialog counts as visible only once its window is.
    app->_window->show();
    QDialog* sheet = find<QDialog>("_cdlg_config");
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    press("_cbtn_config");
    press("_cbtn_config");
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(app->_cdlg_isOpen_config);
    // Both presses yield the single dialog that the window already holds.
    EXPECT_EQ(app->_window->findChildren<QDialog*>().size(), 1);

    const std::pair<const char*, const char*> fields[] = {
        {"_ctxt_vdxCaUrl", "https://ca.test.invalid:8443"},
        {"_ctxt_vdxDsSetUrl", "https://set.test.invalid:8443"},
        {"_ctxt_vdxDsGetUrl", "https://get.test.invalid:8443"},
        {"_ctxt_vdxTrObjUrl", "http://trust.test.invalid:8080/vdxtrustobject"},
    };
    for (const auto& [name, url] : fields) setText(name, QString::fromLatin1(url));
    press("_cbtn_configClose");
    // The close button hides the sheet and clears the open flag that the second press was checked
    // against.
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(app->_cdlg_isOpen_config);
    for (CVLRA_cg_testSession* session : app->sessions()) {
        const t_vlraOperatorSettings o = session->operatorSettings();
        EXPECT_EQ(o.vdxCaUrl, fields[0].second);
        EXPECT_EQ(o.vdxDsSetUrl, fields[1].second);
        EXPECT_EQ(o.vdxDsGetUrl, fields[2].second);
        EXPECT_EQ(o.vdxTrustObjectUrl, fields[3].second);
    }
    QSettings s = stored();
    EXPECT_EQ(s.value("VDX CA Server URL").toString(), fields[0].second);
    EXPECT_EQ(s.value("VDX DS Set Server URL").toString(), fields[1].second);
    EXPECT_EQ(s.value("VDX DS Get Server URL").toString(), fields[2].second);
    EXPECT_EQ(s.value("VDX TrustObject Server URL").toString(), fields[3].second);

    // Escape ends the sheet as its close button does, so it opens again.
    press("_cbtn_config");
    ASSERT_TRUE(sheet->isVisible());
    // Escape rejects the dialog, and the open flag is still cleared, so the next press would open
    // it again.
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(app->_cdlg_isOpen_config);
}

// Development mode shows its switches and reaches all sixteen sessions; each switch's state is
// then checked in every session's operator settings.
TEST_F(StationWindow, SwitchesReachAllSixteenSessions) {
    start();
    app->_window->show();
    // Counts the sessions whose operator settings satisfy pred; true only when all kSessionCount
    // of them do.
    auto all = [&](const std::function<bool(const t_vlraOperatorSettings&)>& pred) {
        int n = 0;
        for (CVLRA_cg_testSession* session : app->sessions()) n += pred(session->operatorSettings());
        return n == AppDelegate::kSessionCount;
    };
    const char* const devSwitches[] = {"_cbtn_vdxManualSet", "_ctxt_vdxBinPathInput", "_cbtn_vdxDryrun",
                                       "_cbtn_vdxTestSet", "_cbtn_hubrEnable"};

    // setChecked alone does not emit clicked, so the handler is called directly.
    find<QCheckBox>("_cbtn_devMode")->setChecked(true);
    app->OnBtn_devMode();
    EXPECT_TRUE(app->_isDevelopmentMode);
    EXPECT_EQ(find<QLabel>("_txt_testInfo")->text(), "!!! Development Mode !!!");
    for (const char* name : devSwitches) EXPECT_TRUE(find<QWidget>(name)->isVisible()) << name;
    EXPECT_TRUE(all([](const auto& o) { return o.isDevelopmentMode; }));

    struct Case {
        const char* box;
        bool on;
        std::function<bool(const t_vlraOperatorSettings&)> holds;
    };
    const std::string root = logRoot;
    const std::vector<Case> cases = {
        {"_cbtn_hubrEnable", false, [](const auto& o) { return !o.isHubrEnabled; }},
        {"_cbtn_hubrEnable", true, [](const auto& o) { return o.isHubrEnabled; }},
        {"_cbtn_vdxDryrun", true, [&](const auto& o) { return o.vdxDryRunPath == root; }},
        {"_cbtn_vdxDryrun", false, [](const auto& o) { return o.vdxDryRunPath.empty(); }},
        {"_cbtn_vdxUploadOnFail", true, [](const auto& o) { return o.vdxUploadOnFail; }},
        {"_cbtn_vdxUploadOnFail", false, [](const auto& o) { return !o.vdxUploadOnFail; }},
    };
    for (const Case& c : cases) {
        QCheckBox* box = find<QCheckBox>(c.box);
        // Made visible because upload-on-failure is not among the switches that development mode
        // shows.
        box->setVisible(true);
        // Clicked only when the state differs, so each case lands on its wanted state whatever the
        // previous case left.
        if (box->isChecked() != c.on) box->click();
        ASSERT_EQ(box->isChecked(), c.on);
        EXPECT_TRUE(all(c.holds)) << c.box << " " << c.on;
    }

    QCheckBox* random = find<QCheckBox>("_cbtn_vdxTestOnRandomData");
    // Random data disables the serial-number field and makes the binary path read-only; a second
    // click undoes both.
    random->click();
    EXPECT_FALSE(find<QLineEdit>("_ctxt_vdxSnInput")->isEnabled());
    EXPECT_TRUE(find<QLineEdit>("_ctxt_vdxBinPathInput")->isReadOnly());
    random->click();
    EXPECT_TRUE(find<QLineEdit>("_ctxt_vdxSnInput")->isEnabled());
    EXPECT_FALSE(find<QLineEdit>("_ctxt_vdxBinPathInput")->isReadOnly());

    // The handler is called directly again, since setChecked does not click.
    find<QCheckBox>("_cbtn_devMode")->setChecked(false);
    app->OnBtn_devMode();
    EXPECT_EQ(find<QLabel>("_txt_testInfo")->text(), "");
    for (const char* name : devSwitches) EXPECT_TRUE(find<QWidget>(name)->isHidden()) << name;
    EXPECT_TRUE(all([](const auto& o) { return !o.isDevelopmentMode; }));
    // The switches announce themselves in the pane through the GUI loop, so the pane is polled.
    ASSERT_TRUE(waitGui([&] { return pane().find("*** VDX Use Random Data for Testing") != std::string::npos; }));
    EXPECT_NE(pane().find("*** VDX Enable Upload on Failure"), std::string::npos);
}

// Termination saves the port and the CA, set and trust-object endpoints from the fields, but not
// the get endpoint, which stays at the default written at start.
TEST_F(StationWindow, ClosingStoresThePortAndThreeEndpoints) {
    start();
    setText("_ctxt_port", "40404");
    setText("_ctxt_vdxCaUrl", "https://ca.closing.invalid");
    setText("_ctxt_vdxDsSetUrl", "https://set.closing.invalid");
    setText("_ctxt_vdxDsGetUrl", "https://get.closing.invalid");
    setText("_ctxt_vdxTrObjUrl", "http://trust.closing.invalid/vdxtrustobject");
    // Terminating also removes the window.
    app->applicationWillTerminate();
    EXPECT_FALSE(app->hasWindow());
    QSettings s = stored();
    EXPECT_EQ(s.value("Server Port Number").toString(), "40404");
    EXPECT_EQ(s.value("VDX CA Server URL").toString(), "https://ca.closing.invalid");
    EXPECT_EQ(s.value("VDX DS Set Server URL").toString(), "https://set.closing.invalid");
    EXPECT_EQ(s.value("VDX TrustObject Server URL").toString(), "http://trust.closing.invalid/vdxtrustobject");
    // The data-store "get" endpoint is not stored at the end.
    EXPECT_EQ(s.value("VDX DS Get Server URL").toString(), lumbrel::kDefaultVdxDsUrl);
}

// Values typed by the operator and saved at termination are shown by the next window and reach the
// sessions.
TEST_F(StationWindow, TheOperatorsEndpointsAndPortSurviveARestart) {
    start();
    setText("_ctxt_port", "40405");
    setText("_ctxt_vdxCaUrl", "https://ca.operator.invalid");
    setText("_ctxt_vdxDsSetUrl", "https://set.operator.invalid");
    setText("_ctxt_vdxTrObjUrl", "http://trust.operator.invalid/vdxtrustobject");
    app->applicationWillTerminate();
    // The old delegate is destroyed before the second start opens the same settings file.
    app.reset();
    start();
    EXPECT_EQ(find<QLineEdit>("_ctxt_port")->text(), "40405");
    EXPECT_EQ(find<QLineEdit>("_ctxt_vdxCaUrl")->text(), "https://ca.operator.invalid");
    EXPECT_EQ(find<QLineEdit>("_ctxt_vdxDsSetUrl")->text(), "https://set.operator.invalid");
    EXPECT_EQ(find<QLineEdit>("_ctxt_vdxTrObjUrl")->text(), "http://trust.operator.invalid/vdxtrustobject");
    // Session 15, the last one, has the stored set endpoint too.
    EXPECT_EQ(app->sessions()[15]->operatorSettings().vdxDsSetUrl, "https://set.operator.invalid");
    // Closed again untouched, they are still the operator's.
    app->applicationWillTerminate();
    EXPECT_EQ(stored().value("VDX CA Server URL").toString(), "https://ca.operator.invalid");
}

// Runs with and without a port on the command line while the file holds 50505: the field shows
// 40406 when a port is given and 50505 otherwise.
TEST_F(StationWindow, APortOnTheCommandLineIsTheOneTheWindowShows) {
    for (const bool given : {true, false}) {
        app.reset();
        auto store = std::make_unique<QSettings>(QString::fromStdString(storePath), QSettings::IniFormat);
        store->setValue("Server Port Number", 50505);
        std::vector<std::string> args = {"--log-root", logRoot, "--data-root", (dir.path() / "data").string()};
        if (given) args.insert(args.end(), {"--port", "40406"});
        const lumbrel::CommandLine cmd = lumbrel::parseCommandLine(args);
        // resolveSettings combines the parsed arguments with the stored values; the store is
        // handed to the window afterwards.
        lumbrel::StationSettings settings = lumbrel::resolveSettings(cmd, *store);
        settings.scriptPath = NK_STATION_SCRIPT;
        app = std::make_unique<AppDelegate>(settings, StationSwitches{});
        ASSERT_EQ(app->applicationDidFinishLaunching(), 0);
        app->createWindow(std::move(store));
        EXPECT_EQ(find<QLineEdit>("_ctxt_port")->text(), given ? "40406" : "50505");
        // The field's editing finishes when it only loses the focus (as when the window
        // closes): the stored port stays the operator's.
        emit find<QLineEdit>("_ctxt_port")->editingFinished();
        // The command-line port is shown but never written back over the stored one.
        EXPECT_EQ(stored().value("Server Port Number").toInt(), 50505) << given;
    }
}

// Termination with every session linked and a tool running must stop the tool, close all sixteen
// links and drop the sessions.
TEST_F(StationWindow, TerminatesWithSixteenTestersConnectedAndAToolRunning) {
    start();
    const uint16_t port = nettest::freePort();
    setText("_ctxt_port", QString::number(port));
    press("_cbtn_launch");
    ASSERT_EQ(title(), "Stop Server");

    std::vector<int> testers;
    for (int t = 0; t < AppDelegate::kSessionCount; ++t) {
        const int fd = nettest::rawConnect(port);
        ASSERT_GE(fd, 0);
        testers.push_back(fd);
        // Every tester sends a setup with the same serial number; each lands on its own session
        // because each has its own link.
        const stationtest::Reply r = stationtest::exchange(
            fd, "tscr", 1, stationtest::tscrPayload("Cell" + std::to_string(t), uint8_t(t), "FVH1234567890ABCDEF"));
        EXPECT_TRUE(r.ok) << t;
    }
    for (CVLRA_cg_testSession* session : app->sessions()) EXPECT_TRUE(session->isNtcpRunning());

    std::atomic<int> rounds{0};
    // The tool loops until the stop flag it is given turns true, printing one line per round.
    ASSERT_TRUE(app->startTool([&](const std::atomic<bool>& stop) {
        while (!stop.load()) {
            app->_lm->printText(kVL1, "tool round %d on %zu sessions", rounds.load(), app->sessions().size());
            ++rounds;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }));
    // startTool refuses while another tool runs.
    EXPECT_FALSE(app->startTool([](const std::atomic<bool>&) {})) << "one tool at a time";
    // Waited on so that termination meets a tool that is well under way.
    ASSERT_TRUE(nettest::waitFor([&] { return rounds.load() > 5; }));

    app->applicationWillTerminate();
    // After termination no tool thread remains and the session list is empty.
    EXPECT_FALSE(app->isThreadRunning());
    EXPECT_TRUE(app->sessions().empty());
    for (int fd : testers) {
        // Every tester sees its link closed by the station.
        EXPECT_TRUE(nettest::seesEof(fd));
        close(fd);
    }
    QTest::qWait(50);  // a queued reset for a window that is gone is dropped
}

// The parse buttons read the files named in their fields and write into the log root: a CSV for
// the transmittance packet and one BMP for the uniformity image.
TEST_F(StationWindow, ParseButtonsWriteIntoTheLogRoot) {
    start();
    const std::string packet = dir.file("p_atst.bin");
    // One point, one sample.
    std::string bytes(1, '\1');
    bytes += std::string("\0\1\0\0\0", 5) + std::string(12, '\0');
    const float sample[4] = {400.0f, 1.0f, 11.0f, 6.0f};
    bytes.append(reinterpret_cast<const char*>(sample), sizeof(sample));
    nktest::writeFile(packet, bytes);
    setText("_ctxt_atstBin", QString::fromStdString(packet));
    press("_cbtn_parseAtst");
    // The transmittance row appears in raw_tp0.csv in the log root.
    EXPECT_NE(nktest::readFile(logRoot + "/raw_tp0.csv").find("transmittance, 50.000000, \n"), std::string::npos);

    const std::string unif = dir.file("p_unif.bin");
    std::string image(21, '\0');
    image[0] = 2;
    image[2] = 2;
    image += "\x10\x20\x30\x40";
    nktest::writeFile(unif, image);
    setText("_ctxt_unifBin", QString::fromStdString(unif));
    press("_cbtn_parseUnif");
    int bmps = 0;
    // Counts the files in the log root whose names end in "_unif.bmp"; exactly one must exist.
    for (const auto& e : fs::directory_iterator(logRoot)) bmps += e.path().string().ends_with("_unif.bmp");
    EXPECT_EQ(bmps, 1);
    // The parse also reports its point count in the pane.
    ASSERT_TRUE(waitGui([&] { return pane().find(" *** Total Test Points 1") != std::string::npos; }));
}

// The colour a test cell draws for an item status.
QColor cellColour(t_nkTestStat st) {
    if (st == kNkTestStat_PASS) return QColor::fromRgbF(0.4f, 1.0f, 0.2f);
    if (st == kNkTestStat_FAIL) return QColor::fromRgbF(1.0f, 0.4f, 0.2f);
    return QColor::fromRgbF(0.8f, 0.8f, 0.8f);
}

// Matches within 1 on each channel, since a colour given in floats can land one step off once
// painted in 8 bits; alpha is ignored.
bool near(QRgb got, const QColor& want) {
    return std::abs(qRed(got) - want.red()) <= 1 && std::abs(qGreen(got) - want.green()) <= 1 &&
           std::abs(qBlue(got) - want.blue()) <= 1;
}

// How far apart two colours are: the sum of their channels' differences.
int distance(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// Picture-level helpers: points inside a session's cell button, mapped into the grabbed image of
// the window.
struct StationCells : StationWindow {
    // at() throws if i is past the last button.
    nk_btnTestCell* button(size_t i) { return app->_automation->_btn.at(i); }
    // Item j's cell centre and a spot on the face left of the cells, in the window's picture.
    QPoint itemAt(size_t i, size_t j) {
        QWidget* w = button(i)->widget();
        const t_nkTestCellGeometry g = nk_btnTestCell::cellGeometry(button(i)->statusList().size(), w->width(), w->height());
        return w->mapTo(app->_window, QPoint(int(g.firstX + double(j) * g.pitch + g.side / 2), int(g.top + g.side / 2)));
    }
    // x = 12 lies on the button face to the left of the first cell, at the cells' mid height.
    QPoint faceAt(size_t i) {
        QWidget* w = button(i)->widget();
        const t_nkTestCellGeometry g = nk_btnTestCell::cellGeometry(button(i)->statusList().size(), w->width(), w->height());
        return w->mapTo(app->_window, QPoint(12, int(g.top + g.side / 2)));
    }
    // grab renders the window and its children into a pixmap even when it is not on screen.
    QImage picture() { return app->_window->grab().toImage(); }
    // A fresh free port is written into the port field and the launch button is pressed; the title
    // must then read "Stop Server".
    uint16_t launch() {
        const uint16_t port = nettest::freePort();
        setText("_ctxt_port", QString::number(port));
        press("_cbtn_launch");
        EXPECT_EQ(title(), "Stop Server");
        return port;
    }
};

// Cells map one to one to the sessions in order, and each has one status per item of its session.
TEST_F(StationCells, TheCellsAreTheSixteenSessionsInOrder) {
    start();
    ASSERT_NE(app->_automation, nullptr);
    // The automation view is placed inside the window's automation container.
    EXPECT_EQ(find<QWidget>("_view_automation")->findChild<QWidget*>("nk_view_automation"), app->_automation->view());
    ASSERT_EQ(app->_automation->_btn.size(), size_t(AppDelegate::kSessionCount));
    for (size_t i = 0; i < app->_automation->_btn.size(); ++i) {
        EXPECT_EQ(button(i)->testSession(), app->sessions()[i]) << i;
        EXPECT_EQ(button(i)->statusList().size(), app->sessions()[i]->_items.size()) << i;
        EXPECT_EQ(button(i)->title(), "TEST CELL");
    }
}

// Idle cells are grey; a setup fills cell 0's first item with its verdict and tints the cell's
// face; the close clears both.
TEST_F(StationCells, CellZeroShowsItsTesterAndTheTintGoesAtItsClose) {
    start();
    app->_window->show();
    const uint16_t port = launch();
    CVLRA_cg_testSession* s0 = app->sessions()[0];
    const size_t n = s0->_items.size();
    ASSERT_GT(n, 1u);
    // Reference picture before any tester connects, used for the face colour of idle cells.
    const QImage idle = picture();
    for (size_t j = 0; j < n; ++j) EXPECT_TRUE(near(idle.pixel(itemAt(0, j)), cellColour(kNkTestStat_NA))) << j;

    const int fd = nettest::rawConnect(port);
    ASSERT_GE(fd, 0);
    const stationtest::Reply r =
        stationtest::exchange(fd, "tscr", 1, stationtest::tscrPayload("Cell0", 0, "FVH1234567890ABCDEF"));
    EXPECT_TRUE(r.ok);
    const t_nkTestStat setup = s0->_items[0]->testStatus();
    // The setup item must have reached a verdict by the time its reply arrived.
    ASSERT_TRUE(setup == kNkTestStat_PASS || setup == kNkTestStat_FAIL) << kNkTestStatStr[setup];
    // The button's status list is updated through the GUI loop, so it is polled.
    ASSERT_TRUE(waitGui([&] { return button(0)->statusList()[0] == setup; }));
    const QImage served = picture();
    EXPECT_TRUE(near(served.pixel(itemAt(0, 0)), cellColour(setup)));
    for (size_t j = 1; j < n; ++j)
        EXPECT_TRUE(near(served.pixel(itemAt(0, j)), cellColour(s0->_items[j]->testStatus()))) << j;
    const QRgb tinted = served.pixel(faceAt(0));
    // A difference of at least 60, summed over the three channels, from the idle face.
    EXPECT_GE(distance(tinted, idle.pixel(faceAt(0))), 60) << "a connected cell stands out at a glance: "
                                                          << QColor(tinted).name().toStdString() << " on "
                                                          << QColor(idle.pixel(faceAt(0))).name().toStdString();
    // Red clearly above blue is taken here as amber.
    EXPECT_LT(qBlue(tinted) + 6, qRed(tinted)) << QColor(tinted).name().toStdString() << " is not amber";
    // The other cells have no tester.
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(served.pixel(faceAt(i)), idle.pixel(faceAt(i))) << i;

    close(fd);
    // The session must end before its button is reset.
    ASSERT_TRUE(nettest::waitFor([&] { return !s0->isNtcpRunning(); }));
    ASSERT_TRUE(waitGui([&] { return button(0)->statusList()[0] == kNkTestStat_NA; }));
    const QImage closed = picture();
    EXPECT_EQ(closed.pixel(faceAt(0)), idle.pixel(faceAt(0))) << "the tint goes at the close";
    for (size_t j = 0; j < n; ++j) EXPECT_TRUE(near(closed.pixel(itemAt(0, j)), cellColour(kNkTestStat_NA))) << j;
}

// After a unit's setup the button names the cell and the serial number; after the end it adds the
// bin verdict and keeps it until the next setup on that session.
TEST_F(StationCells, TheCellNamesItsUnitThenItsVerdictUntilTheNextUnit) {
    StationSwitches switches;
    switches.hubrEnabled = false;
    switches.repositoryDryRun = true;
    start({}, switches);
    app->_window->show();
    const uint16_t port = launch();
    const std::string first = stationtest::serial("Q2A5", "ABC", "JK1"), second = stationtest::serial("Q2A5", "ABC", "JK2");
    // The setup's cell "Cell7" and number 3 give the title line "Cell7_3".
    const QString unit = QString::fromStdString("Cell7_3\n" + first);
    const QString verdict = QString::fromStdString("Cell7_3  bin F\n" + first);

    int fd = nettest::rawConnect(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(stationtest::exchange(fd, "tscr", 1, stationtest::tscrPayload("Cell7", 3, first)).ok);
    EXPECT_EQ(QString::fromStdString(button(0)->title()), unit);
    // Only "tscr": the unit is incomplete and bins F.
    const stationtest::PostReply post = stationtest::postReply(stationtest::exchange(fd, "tsed", 2, nettest::Bytes{1}));
    ASSERT_TRUE(post.ok);
    EXPECT_EQ(post.bin, 'F');
    EXPECT_TRUE(nettest::seesEof(fd));
    close(fd);
    ASSERT_TRUE(nettest::waitFor([&] { return !app->sessions()[0]->isNtcpRunning(); }));
    ASSERT_TRUE(waitGui([&] { return button(0)->statusList()[0] == kNkTestStat_NA; }));
    // The items were reset at the close; the verdict stays on the button.
    EXPECT_EQ(QString::fromStdString(button(0)->title()), verdict);
    // The other fifteen buttons keep their default title.
    for (size_t i = 1; i < 16; ++i) EXPECT_EQ(button(i)->title(), "TEST CELL") << i;

    // A new link alone changes nothing; the next unit's "tscr" does.
    fd = nettest::rawConnect(port);
    ASSERT_GE(fd, 0);
    // The new link is on session 0 before the title is checked as unchanged.
    ASSERT_TRUE(nettest::waitFor([&] { return app->sessions()[0]->isNtcpRunning(); }));
    EXPECT_EQ(QString::fromStdString(button(0)->title()), verdict);
    ASSERT_TRUE(stationtest::exchange(fd, "tscr", 1, stationtest::tscrPayload("Cell7", 3, second)).ok);
    EXPECT_EQ(button(0)->title(), "Cell7_3\n" + second);
    close(fd);
}

// Refused packets are logged in the pane with the session (or, once a unit is set up, the tester
// number), the control name, the code and its error text.
TEST_F(StationCells, RefusedPacketsTellTheirReasonInTheWindowLog) {
    start();
    const uint16_t port = launch();
    const int fd = nettest::rawConnect(port);
    ASSERT_GE(fd, 0);
    // No unit yet, then a unit and a transmittance packet of one sample below the range.
    EXPECT_EQ(stationtest::exchange(fd, "atst", 1, stationtest::atstPayload(1)).header.errc, kNKErr_invalidCondition);
    ASSERT_TRUE(stationtest::exchange(fd, "tscr", 2, stationtest::tscrPayload("Cell4", 9, stationtest::serial("Q2A5"))).ok);
    // Two leading bytes of 1, then the sample count as a 4-byte little-endian value, then seven
    // floats.
    nettest::Bytes tiny = {1, 1};
    nettest::putLe(tiny, 1, 4);  // one sample
    const auto putFloat = [&](float f) {
        // The float's bits are copied into a u32 so that putLe writes them in little-endian order.
        u32 v;
        std::memcpy(&v, &f, 4);
        nettest::putLe(tiny, v, 4);
    };
    for (const float f : {1.5f, -2.0f, 0.25f, 100.0f, 1.0f, 11.0f, 6.0f}) putFloat(f);
    // The verdict leads the reply's body, or is the transport code.
    const stationtest::Reply r = stationtest::exchange(fd, "atst", 3, tiny);
    ASSERT_TRUE(r.ok);
    // A refusal comes either as a header code or as the first field of the reply body; either way
    // it must be a real error code, neither 0 nor 0xFFFF.
    const u16 code = r.header.errc != 0 ? r.header.errc : stationtest::postReply(r).code;
    ASSERT_NE(code, 0);
    ASSERT_NE(code, 0xFFFF);
    close(fd);
    // Before setup the line names "session 0"; after it, "T9" from the setup's tester number.
    const std::string noUnit = std::string("[session 0] 'atst' failed: ") + std::to_string(kNKErr_invalidCondition) +
                               " " + nkError_getErrorString(kNKErr_invalidCondition);
    const std::string refused =
        "[T9] 'atst' failed: " + std::to_string(code) + " " + nkError_getErrorString(code);
    // Both lines are relayed to the pane through the GUI loop.
    EXPECT_TRUE(waitGui([&] {
        const std::string p = pane();
        return p.find(noUnit) != std::string::npos && p.find(refused) != std::string::npos;
    })) << noUnit << "\n" << refused << "\n" << pane();
}

// Sixteen testers, each in its own state, fill the cells; once every cell is painted the window is
// grabbed, saved as a screenshot and checked.
TEST_F(StationCells, ScreenshotOfSixteenCellsAfterABatchOfUnits) {
    StationSwitches switches;
    switches.repositoryDryRun = true;
    switches.hubrEnabled = false;
    start({}, switches);
    app->_window->show();
    const uint16_t port = launch();
    // Cells 0 to 5 measure whole units, the even ones with their repository
    // record (they pass), the odd ones without (they fail); cells 6 to 13 send
    // only "tscr" and "tsed" (incomplete: they fail); cells 14 and 15 keep their
    // tester mid-unit. A tester holds its link until every link is open, so
    // that tester k is cell k.
    constexpr int kWhole = 6, kShort = 8, kOpen = 2;
    std::vector<int> links;
    for (int t = 0; t < kWhole + kShort + kOpen; ++t) {
        links.push_back(nettest::rawConnect(port));
        ASSERT_GE(links.back(), 0);
        // Each link waits until its session runs before the next one connects, so tester k is on
        // cell k.
        ASSERT_TRUE(nettest::waitFor([&] { return app->sessions()[size_t(t)]->isNtcpRunning(); })) << t;
    }
    std::vector<std::string> serials;
    // The serial numbers differ in their middle group: ABA, ABB and so on.
    for (int t = 0; t < kWhole + kShort + kOpen; ++t)
        serials.push_back(stationtest::serial("Q2A5", "AB" + std::string(1, char('A' + t)), "JKL"));
    std::vector<char> bins(16, 0);
    std::atomic<int> finished{0};
    std::vector<std::thread> testers;
    for (int t = 0; t < kWhole + kShort; ++t)
        testers.emplace_back([&, t] {
            const std::string cell = "Line" + std::to_string(t % 2 + 1);
            const std::string& sn = serials[size_t(t)];
            // Only even testers write a repository record in the dry-run folder, so only they can
            // pass.
            const auto record = [&] {
                if (t % 2 == 0) stationtest::writeDryRunRecord(logRoot, cell, sn);
            };
            // t < kWhole selects a whole unit; the other testers send only setup and end.
            const stationtest::UnitReplies u =
                stationtest::sendUnit(links[size_t(t)], cell, u8(t), sn, t < kWhole, record);
            // Each thread writes only its own element of bins, which is read after all threads are
            // joined.
            bins[size_t(t)] = u.post.bin;
            ++finished;
        });
    // Testers 14 and 15 only set up, which leaves their units open.
    for (int t = kWhole + kShort; t < kWhole + kShort + kOpen; ++t)
        ASSERT_TRUE(stationtest::exchange(links[size_t(t)], "tscr", 1,
                                          stationtest::tscrPayload("Line3", u8(t), serials[size_t(t)])).ok);
    // Waited on through the GUI loop, for up to 240 s and before any join, so the window keeps
    // running while the testers work.
    const bool done = waitGui([&] { return finished.load() == kWhole + kShort; }, 240000);
    for (std::thread& t : testers) t.join();
    ASSERT_TRUE(done);
    for (int t = 0; t < kWhole + kShort; ++t) {
        // Only even whole units pass.
        EXPECT_EQ(bins[size_t(t)], t < kWhole && t % 2 == 0 ? 'P' : 'F') << t;
        // A finished unit's link is closed, so its button must show no tester before its title is
        // read.
        ASSERT_TRUE(waitGui([&] { return !button(size_t(t))->isConnected(); })) << t;
        const std::string cell = "Line" + std::to_string(t % 2 + 1) + "_" + std::to_string(t);
        EXPECT_EQ(button(size_t(t))->title(), cell + "  bin " + bins[size_t(t)] + "\n" + serials[size_t(t)]) << t;
    }
    // Every button's status list must match its session's items before the picture is taken.
    ASSERT_TRUE(waitGui([&] {
        for (size_t i = 0; i < 16; ++i)
            for (size_t j = 0; j < app->sessions()[i]->_items.size(); ++j)
                if (button(i)->statusList()[j] != app->sessions()[i]->_items[j]->testStatus()) return false;
        return true;
    }));
    // The cells are painted at the window's next refresh.
    QImage shot;
    EXPECT_TRUE(waitGui([&] {
        shot = picture();
        for (size_t i = 0; i < 16; ++i)
            if (!near(shot.pixel(itemAt(i, 0)), cellColour(app->sessions()[i]->_items[0]->testStatus()))) return false;
        return true;
    }));
    fs::create_directories(NK_SCREENSHOT_DIR);
    // NK_SCREENSHOT_DIR is a string literal, joined to the file name at compile time.
    const QString path = QStringLiteral(NK_SCREENSHOT_DIR "/station_window.png");
    ASSERT_TRUE(shot.save(path));
    EXPECT_EQ(QImage(path).size(), shot.size());
    // The two testers mid-unit stand out from the finished cells; their setup cell shows its verdict.
    for (size_t i = 14; i < 16; ++i) {
        // Faces of the mid-unit cells are compared with cell 0, which has finished.
        EXPECT_GE(distance(shot.pixel(faceAt(i)), shot.pixel(faceAt(0))), 60) << i;
        EXPECT_TRUE(near(shot.pixel(itemAt(i, 0)), cellColour(app->sessions()[i]->_items[0]->testStatus()))) << i;
    }
    // Status cells large enough to read at a glance.
    const t_nkTestCellGeometry g = nk_btnTestCell::cellGeometry(button(0)->statusList().size(), button(0)->widget()->width(),
                                                                button(0)->widget()->height());
    // At least 12 pixels on a side.
    EXPECT_GE(g.side, 12.0);
    for (size_t i = 14; i < 16; ++i) close(links[i]);
    for (int t = 0; t < kWhole + kShort; ++t) close(links[size_t(t)]);
}

// The calibration runs as the tool: a missing cell folder ends it with an error title, and a press
// while another tool runs is refused.
TEST_F(StationWindow, CalibrationButtonRunsOnTheToolThreadAndShowsAgainAtItsEnd) {
    start();
    QPushButton* button = find<QPushButton>("_cbtn_calcA");
    ASSERT_TRUE(button->isEnabled());
    setText("_ctxt_calcABin", QString::fromStdString(dir.file("no-such-cell")));
    press("_cbtn_calcA");
    // The error title appears after the tool thread has ended.
    ASSERT_TRUE(waitGui([&] { return !app->isThreadRunning() && button->text() == "CalcA Path ERR!"; }));
    EXPECT_FALSE(button->isHidden());
    // A second run while one is busy does not start.
    ASSERT_TRUE(app->startTool([&](const std::atomic<bool>& stop) {
        while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }));
    // The tool slot is held by a tool that loops until stopped, so this press is refused and only
    // logs a line.
    press("_cbtn_calcA");
    ASSERT_TRUE(waitGui([&] { return pane().find("the calibration did not start") != std::string::npos; }));
    app->joinTool();
}

// The repository stand-in's store on a local folder, and the window's fields
// pointing the tools at it. A record may be a gate: a named pipe that the tool's
// download reads only once the test writes the record into it.
struct RepositoryTools : StationWindow {
    fs::path store, data;

    void SetUp() override {
        StationWindow::SetUp();
        store = dir.path() / "store";
        data = dir.path() / "data";
        fs::create_directories(store);
        fs::create_directories(data);
    }
    void point() {
        setText("_ctxt_vdxDsSetUrl", QString::fromStdString("file://" + store.string()));
        const std::string trust = dir.file("trust.der");
        nktest::writeFile(trust, "trust object\n");
        setText("_ctxt_vdxTrObjUrl", QString::fromStdString(trust));
    }
    static std::string record(const std::string& sn) {
        // A minimal record: magic, version 3.1 and the serial number, with everything else zero;
        // snprintf cuts a serial number that is longer than the field.
        t_cgCalData rec{};
        rec.magic = ctcl::kMagic;
        rec.versionMajor = 3;
        rec.versionMinor = 1;
        std::snprintf(rec.serialNumber, sizeof(rec.serialNumber), "%s", sn.c_str());
        const std::vector<u8> bytes = cgCalData_write(rec);
        // The serialised bytes as a string, so records compare directly with file contents.
        return {bytes.begin(), bytes.end()};
    }
    // The store names each record after its serial number, with "_CtCl.bin" appended.
    fs::path stored(const std::string& sn) { return store / (sn + "_CtCl.bin"); }
    // A cell folder as the station leaves it, of one unit that only set up and ended.
    fs::path cellFolderOfOneUnit(uint16_t port, const std::string& sn) {
        const int fd = nettest::rawConnect(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(stationtest::exchange(fd, "tscr", 1, stationtest::tscrPayload("CellV", 2, sn)).ok);
        EXPECT_TRUE(stationtest::postReply(stationtest::exchange(fd, "tsed", 2, nettest::Bytes{1})).ok);
        close(fd);
        // The cell folder is the first entry in the log root whose name starts with "CGCal_"
        // (rfind at 0 tests the prefix); an empty path means none was found.
        for (const auto& e : fs::directory_iterator(logRoot))
            if (e.path().filename().string().rfind("CGCal_", 0) == 0) return e.path();
        return {};
    }
    // A FIFO at the record's store path: a reader that opens it blocks until a writer appears. An
    // ASSERT in a void helper returns only from the helper.
    void gate(const std::string& sn) { ASSERT_EQ(mkfifo(stored(sn).c_str(), 0600), 0); }
    // Opens the gate for its first reader (until `done`): the pipe gives way to a
    // plain file of the same bytes, then the reader gets them.
    static std::thread feeder(const fs::path& pipe, const std::string& bytes, const std::atomic<bool>& done) {
        // Captures done by reference, so the caller's flag must outlive the thread; every caller
        // joins the thread before its flag goes.
        return std::thread([pipe, bytes, &done] {
            const fs::path plain = pipe.string() + ".plain";
            nktest::writeFile(plain.string(), bytes);
            while (!done.load()) {
                // Opening a FIFO for writing with O_NONBLOCK fails while no reader has it open, so
                // each failure means the tool has not reached the gate yet.
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                // The plain file takes the pipe's name before the write, so any later open of that
                // path reads the same bytes from a file.
                fs::rename(plain, pipe);
                EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
                ::close(fd);
                // One reader is fed, then the thread ends.
                return;
            }
        });
    }
    // `n` serial numbers in the store, the first behind a gate, listed in a file
    // (Windows line ends) that the serial-number field names.
    std::vector<std::string> downloadList(const std::string& tag, int n) {
        // The second part of each serial number is the tag followed by 10 + i: D10, D11 and D12
        // for tag "D".
        std::vector<std::string> serials;
        std::string text;
        for (int i = 0; i < n; ++i) {
            serials.push_back(stationtest::serial("Q2A5", tag + std::to_string(10 + i)));
            text += serials.back() + "\r\n";
            // Only the first record is a gate; the rest are plain files, ready in the store.
            if (i == 0) gate(serials[0]);
            else nktest::writeFile(stored(serials.back()).string(), record(serials.back()));
        }
        const std::string path = dir.file("serials.csv");
        nktest::writeFile(path, text);
        setText("_ctxt_vdxSnInput", QString::fromStdString(path));
        return serials;
    }
};

// A download held at its first record must block the button and every other tool; once the gate
// opens, all records land in the fixed vdxDataGet folder with one CSV row each.
TEST_F(RepositoryTools, DownloadFillsTheFixedFolderAndNoSecondToolStartsMeanwhile) {
    start();
    point();
    const std::vector<std::string> serials = downloadList("D", 3);
    const fs::path cell = dir.path() / "cell";
    fs::create_directories(cell / "Statistics");
    fs::create_directories(cell / "LogsFolder");
    setText("_ctxt_vdxPath", QString::fromStdString(cell.string()));

    QPushButton* button = find<QPushButton>("_cbtn_vdxTestGet");
    ASSERT_TRUE(button->isEnabled());
    press("_cbtn_vdxTestGet");
    // Held at the first record until the gate opens.
    EXPECT_FALSE(button->isEnabled());
    EXPECT_TRUE(app->isThreadRunning());
    // Every further start (a second download, a validation, a calibration, a direct handler call)
    // is refused while the download waits.
    press("_cbtn_vdxTestGet");
    press("_cbtn_vdxValidate");
    press("_cbtn_calcA");
    app->OnBtn_vdxTestGet();
    EXPECT_FALSE(button->isEnabled());
    ASSERT_TRUE(waitGui([&] {
        const std::string p = pane();
        return p.find("the validation did not start") != std::string::npos &&
               p.find("the calibration did not start") != std::string::npos &&
               p.find("the download did not start") != std::string::npos;
    })) << pane();
    // The refused validation wrote nothing in the cell folder.
    EXPECT_FALSE(fs::exists(cell / "vdxValidation.log"));
    EXPECT_EQ(find<QPushButton>("_cbtn_calcA")->text(), "Calc A factor");
    EXPECT_TRUE(button->text().startsWith("VDX DL")) << button->text().toStdString();

    std::atomic<bool> done{false};
    // The gate opens only after all refusals are seen, so each refusal met a running download.
    std::thread opener = feeder(stored(serials[0]), record(serials[0]), done);
    // Up to two minutes for the whole download; done then stops the feeder even if it never met a
    // reader.
    const bool ended = waitGui([&] { return button->isEnabled(); }, 120000);
    done = true;
    opener.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(app->isThreadRunning());
    EXPECT_EQ(button->text(), "VDX DL Pass!!!");
    // The station's own permission, built at launch, went with the requests.
    EXPECT_STREQ(vdx_test_lastClientOption("Permissions"), "CtCl:1:*;CtCl:0:*");
    const fs::path got = data / "vdxDataGet";
    for (const std::string& sn : serials)
        EXPECT_TRUE(nktest::readFile((got / (sn + "_CtCl.bin")).string()) == record(sn)) << sn;
    // The CSV check needs Python and is skipped without it.
    if (!nktest::havePython()) return;
    const std::string out = stationtest::python(
        "import csv\n"
        "rows = list(csv.reader(open('" + (got / "cg_vdxGet.csv").string() + "', newline='')))\n"
        "print(rows[0])\n"
        "for r in rows[1:]: print(r[0], r[2], r[3], r[4])\n");
    std::string expected = "['SerialNumber', 'StartTime', 'ErrCode', 'ErrString', 'VDXVer']\n";
    // Columns 0, 2, 3 and 4: the serial number, error code 0, "OK", and version 3.1 taken from the
    // record.
    for (const std::string& sn : serials) expected += sn + " 0 OK 3.1\n";
    EXPECT_EQ(out, expected);

    // The next tool starts once this one ended.
    press("_cbtn_vdxValidate");
    // With the download over, the validation starts and writes its log.
    ASSERT_TRUE(waitGui([&] { return find<QPushButton>("_cbtn_vdxValidate")->isEnabled(); }));
    EXPECT_TRUE(fs::exists(cell / "vdxValidation.log"));
}

// The validation runs on the tool thread, held at a trust-object gate, and the window must keep
// handling events meanwhile.
TEST_F(RepositoryTools, ValidateRunsOnTheToolThreadWhileTheWindowStaysLive) {
    StationSwitches switches;
    switches.hubrEnabled = false;
    start({}, switches);
    point();
    // Launched inside a lambda so that the port is a const value.
    const uint16_t port = [&] {
        const uint16_t p = nettest::freePort();
        setText("_ctxt_port", QString::number(p));
        press("_cbtn_launch");
        return p;
    }();
    ASSERT_EQ(title(), "Stop Server");
    const std::string sn = stationtest::serial("Q2A5", "V", "ABC");
    // A unit that only set up and ended leaves the cell folder that the validation reads.
    const fs::path cell = cellFolderOfOneUnit(port, sn);
    ASSERT_FALSE(cell.empty());
    nktest::writeFile(stored(sn).string(), record(sn));
    // The first transfer reads the trust object, a gate the test opens once the
    // press has come back (or after a while, so that a window that waits is seen).
    const fs::path trust = dir.path() / "trust.fifo";
    ASSERT_EQ(mkfifo(trust.c_str(), 0600), 0);
    setText("_ctxt_vdxTrObjUrl", QString::fromStdString(trust.string()));
    setText("_ctxt_vdxPath", QString::fromStdString(cell.string()));
    std::atomic<bool> released{false}, done{false};
    std::thread opener([&] {
        // The opener waits for the test's release or three seconds, whichever comes first, then
        // feeds the trust object to its first reader.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!released.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        feeder(trust, "trust\n", done).join();
    });
    QPushButton* button = find<QPushButton>("_cbtn_vdxValidate");
    press("_cbtn_vdxValidate");
    // Read right after the press, before any event is processed.
    const bool wasRunning = app->isThreadRunning();
    const bool wasDisabled = !button->isEnabled();
    // The window answers while the validation waits at the gate.
    QTimer tick;
    std::atomic<int> ticks{0};
    // A 10 ms timer counts ticks; three ticks within two seconds show that the validation did not
    // block the GUI loop.
    QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
    tick.start(10);
    const bool live = waitGui([&] { return ticks.load() >= 3; }, 2000);
    ASSERT_TRUE(waitGui([&] { return button->text() == "VDX Validating ...."; }));
    // Released only after the live check, so that check ran while the validation waited at the
    // gate.
    released = true;
    const bool ended = waitGui([&] { return button->isEnabled(); }, 120000);
    done = true;
    opener.join();
    EXPECT_TRUE(wasRunning);
    EXPECT_TRUE(wasDisabled);
    EXPECT_TRUE(live);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(app->isThreadRunning());
    EXPECT_TRUE(button->text().startsWith("VDX Validation ")) << button->text().toStdString();
    EXPECT_TRUE(fs::exists(cell / "vdxValidation.log"));
    // The unit's record was fetched into its run folder.
    bool fetched = false;
    // The fetched record is looked for anywhere under the cell's LogsFolder.
    for (const auto& e : fs::recursive_directory_iterator(cell / "LogsFolder"))
        fetched |= e.path().filename() == sn + "_CtClx.bin";
    EXPECT_TRUE(fetched);
}

// Three downloads at different log levels: LOG_ERR keeps neither info line, LOG_DEBUG keeps both,
// and LOG_INFO keeps only the copy line.
TEST_F(RepositoryTools, TheLogLevelChoiceFiltersTheRepositoryLog) {
    start();
    point();
    const std::string sn = stationtest::serial("Q2A5", "L", "ABC");
    nktest::writeFile(stored(sn).string(), record(sn));
    setText("_ctxt_vdxSnInput", QString::fromStdString(sn));
    QComboBox* level = find<QComboBox>("_ccmb_vdxLogLevel");
    QPushButton* button = find<QPushButton>("_cbtn_vdxTestGet");
    const fs::path log = data / "vdxDataGet" / "vdx.log";
    // Each choice as the operator makes it, then one download.
    auto downloadAt = [&](const char* name) {
        level->setCurrentIndex(level->findText(QString::fromLatin1(name)));
        // setCurrentIndex does not emit activated, which only a user's choice does, so the signal
        // is emitted here as the operator's pick.
        emit level->activated(level->currentIndex());
        // The log is removed before each download, so its text comes from that download alone.
        fs::remove(log);
        press("_cbtn_vdxTestGet");
        EXPECT_TRUE(waitGui([&] { return button->isEnabled() && !app->isThreadRunning(); }, 60000)) << name;
        EXPECT_EQ(button->text(), "VDX DL Pass!!!") << name;
        // An absent log reads as empty text.
        return fs::exists(log) ? nktest::readFile(log.string()) : std::string();
    };
    const std::string errorsOnly = downloadAt("LOG_ERR");
    const std::string debug = downloadAt("LOG_DEBUG");
    EXPECT_EQ(errorsOnly.find("vdx: copy CtCl/" + sn), std::string::npos) << errorsOnly;
    EXPECT_EQ(errorsOnly.find("vdx: client for"), std::string::npos) << errorsOnly;
    EXPECT_NE(debug.find("vdx: copy CtCl/" + sn), std::string::npos) << debug;
    EXPECT_NE(debug.find("vdx: client for"), std::string::npos) << debug;
    const std::string info = downloadAt("LOG_INFO");
    EXPECT_NE(info.find("vdx: copy CtCl/" + sn), std::string::npos) << info;
    EXPECT_EQ(info.find("vdx: client for"), std::string::npos) << info;
}

// Upload turns the dry-run box off while it runs, sends from the chosen folder, reads each record
// back through the get endpoint, and turns the box back on afterwards.
TEST_F(RepositoryTools, UploadReadsBackEachRecordWithTheDryRunBoxOffMeanwhile) {
    start();
    point();
    // The get endpoint points at the same store, so the read-back finds what was sent.
    setText("_ctxt_vdxDsGetUrl", QString::fromStdString("file://" + store.string()));
    // The trust object is a gate: the first transfer reads it, and cannot until the test writes it.
    const fs::path trust = dir.path() / "trust.fifo";
    ASSERT_EQ(mkfifo(trust.c_str(), 0600), 0);
    setText("_ctxt_vdxTrObjUrl", QString::fromStdString(trust.string()));
    // Development mode shows the dry-run box; the handler is called directly because setChecked
    // does not click.
    find<QCheckBox>("_cbtn_devMode")->setChecked(true);
    app->OnBtn_devMode();
    QCheckBox* dry = find<QCheckBox>("_cbtn_vdxDryrun");
    dry->click();
    ASSERT_TRUE(dry->isChecked());
    // The field shows the folder Upload sends from; the operator points it elsewhere.
    EXPECT_EQ(find<QLineEdit>("_ctxt_vdxBinPathInput")->text().toStdString(), (data / "vdxData").string());
    // A folder name with spaces in it.
    const fs::path input = dir.path() / "records to send";
    fs::create_directories(input);
    setText("_ctxt_vdxBinPathInput", QString::fromStdString(input.string()));
    const std::vector<std::string> keys = {stationtest::serial("Q2A5", "U10"), stationtest::serial("Q2A5", "U11")};
    for (const std::string& key : keys) nktest::writeFile((input / (key + "_CtCl.bin")).string(), record(key));

    QPushButton* button = find<QPushButton>("_cbtn_vdxManualSet");
    press("_cbtn_vdxManualSet");
    // The press returns with the button disabled; the box turns off later, through the GUI loop.
    EXPECT_FALSE(button->isEnabled());
    // Held at its first transfer: the box is off and the sessions follow it.
    ASSERT_TRUE(waitGui([&] { return !dry->isChecked(); }));
    for (CVLRA_cg_testSession* session : app->sessions()) EXPECT_TRUE(session->operatorSettings().vdxDryRunPath.empty());
    std::atomic<bool> done{false};
    std::thread opener = feeder(trust, "trust\n", done);
    const bool ended = waitGui([&] { return button->isEnabled(); }, 120000);
    done = true;
    opener.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(button->text(), "VDX Uploading Pass!!!");
    // The box is back on, and so is the sessions' dry-run path, the log root.
    EXPECT_TRUE(dry->isChecked());
    for (CVLRA_cg_testSession* session : app->sessions()) EXPECT_EQ(session->operatorSettings().vdxDryRunPath, logRoot);
    // Both records reached the store, none the dry-run folder.
    for (const std::string& key : keys) EXPECT_TRUE(nktest::readFile(stored(key).string()) == record(key)) << key;
    // Nothing went to the dry-run folder.
    EXPECT_TRUE(fs::is_empty(data / "vdxDataDry"));
    EXPECT_TRUE(waitGui([&] { return pane().find("* VDX Data Content Comparison Pass") != std::string::npos; }));
}

// Termination while a download of 40 records runs must stop and join the tool, and the CSV must
// hold only whole rows.
TEST_F(RepositoryTools, TerminationWhileADownloadRunsStopsAndJoinsIt) {
    start();
    point();
    const std::vector<std::string> serials = downloadList("T", 40);
    press("_cbtn_vdxTestGet");
    ASSERT_TRUE(app->isThreadRunning());

    // Termination finds the tool before its first unit, at the gate or past it;
    // it is stopped before its next unit and joined in every case.
    std::atomic<bool> done{false};
    // The gate opens concurrently with termination, so termination may find the tool at the gate
    // or past it.
    std::thread opener = feeder(stored(serials[0]), record(serials[0]), done);
    app->applicationWillTerminate();
    done = true;
    opener.join();
    EXPECT_FALSE(app->isThreadRunning());
    EXPECT_FALSE(app->hasWindow());
    QTest::qWait(50);  // titles queued for the button that is gone are dropped
    // Every row the run wrote is whole.
    const std::vector<std::string> rows = nktest::splitLines(nktest::readFile((data / "vdxDataGet/cg_vdxGet.csv").string()));
    ASSERT_GE(rows.size(), 1u);
    EXPECT_EQ(rows[0], "SerialNumber,StartTime,ErrCode,ErrString,VDXVer");
    for (size_t i = 1; i < rows.size(); ++i) {
        if (!rows[i].empty()) {
            // A whole row has five fields and so four commas; empty lines are skipped.
            EXPECT_EQ(std::count(rows[i].begin(), rows[i].end(), ','), 4) << rows[i];
        }
    }
}

// Three short tools in a row, each started once the last is no longer running; startTool must
// succeed every time, so a finished tool does not block the next.
TEST_F(StationWindow, AFinishedToolIsJoinedBeforeTheNext) {
    start();
    std::atomic<int> runs{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(nettest::waitFor([&] { return !app->isThreadRunning(); }));
        ASSERT_TRUE(app->startTool([&](const std::atomic<bool>&) { ++runs; }));
    }
    // The third tool is joined before the runs are counted.
    app->joinTool();
    EXPECT_EQ(runs.load(), 3);
}

}  // namespace
