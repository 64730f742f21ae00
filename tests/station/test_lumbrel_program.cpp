// The station program from outside: start, options, refusals, signals.
#include <gtest/gtest.h>

#include <QSettings>

#include <csignal>
#include <filesystem>
#include <map>

#include "lumbrel_process.h"
#include "net_test_util.h"
#include "unit_tester.h"

namespace {

using nktest::LumbrelProcess;

struct Program : ::testing::Test {
    nktest::TempDir dir;
    std::vector<std::string> headless(uint16_t port) {
        return {"--headless", "--port", std::to_string(port), "--log-root", dir.path().string(),
                "--repository-dry-run", "--no-submission"};
    }
};

TEST_F(Program, ListensAtOnceAndStopsCleanlyOnEitherSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        const uint16_t port = nettest::freePort();
        LumbrelProcess p(dir.path().string(), headless(port));
        ASSERT_TRUE(p.started());
        ASSERT_TRUE(p.waitForOutput("Data Server Launched")) << p.out() << p.err();
        const int fd = nettest::rawConnect(port);
        EXPECT_GE(fd, 0);
        if (fd >= 0) close(fd);
        EXPECT_EQ(p.stop(sig), 0) << p.err();
        EXPECT_TRUE(p.clean()) << p.err();
    }
}

TEST_F(Program, BadOptionsGiveUsageAndStatus2) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--headless", "--port", "0"}, {"--headless", "--port", "70000"}, {"--bogus"}, {"--port"}}) {
        LumbrelProcess p(dir.path().string(), args);
        EXPECT_EQ(p.wait(), 2) << args.back();
        EXPECT_NE(p.err().find("usage"), std::string::npos) << p.err();
    }
    // The offline mode names what it misses.
    LumbrelProcess post(dir.path().string(), {"--postprocess"});
    EXPECT_EQ(post.wait(), 2);
    EXPECT_NE(post.err().find("needs the folder of the stored packets"), std::string::npos) << post.err();
    EXPECT_NE(post.err().find("usage"), std::string::npos) << post.err();
}

TEST_F(Program, BusyPortFailsLaunchWithStatus1) {
    nettest::RawListener busy;
    LumbrelProcess p(dir.path().string(), headless(busy.port));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.out().find("Server Launch Failed"), std::string::npos) << p.out();
    EXPECT_TRUE(p.clean()) << p.err();
}

TEST_F(Program, WithoutADisplayItSaysSoAndServes) {
    const uint16_t port = nettest::freePort();
    LumbrelProcess p(dir.path().string(), {"--port", std::to_string(port), "--log-root", dir.path().string()},
                     {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    ASSERT_TRUE(p.waitForOutput("Data Server Launched")) << p.out() << p.err();
    EXPECT_NE(p.out().find("no display, starting headless"), std::string::npos);
    EXPECT_EQ(p.stop(), 0);
}

TEST_F(Program, WithADisplayTheWindowStartsAndWaitsForTheOperator) {
    const uint16_t port = nettest::freePort();
    LumbrelProcess p(dir.path().string(), {"--port", std::to_string(port), "--log-root", dir.path().string()},
                     {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_TRUE(p.waitForOutput("*** VDX Disable Upload on Failure")) << p.out() << p.err();
    EXPECT_EQ(p.out().find("starting headless"), std::string::npos);
    // The data server listens only once the operator presses "Launch Server".
    EXPECT_LT(nettest::rawConnect(port), 0);
    EXPECT_EQ(p.stop(SIGTERM), 0) << p.err();
    EXPECT_TRUE(p.clean()) << p.err();
    // The window stored the port field at its end.
    const QSettings stored(QString::fromStdString(dir.path().string() + "/config/Lumbrel/Lumbrel.conf"),
                           QSettings::IniFormat);
    EXPECT_EQ(stored.value("Server Port Number").toInt(), 61804);
}

TEST_F(Program, WithADisplayThatDoesNotAnswerItServesHeadless) {
    // A display number with no server behind it.
    int n = 57;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) ++n;
    const uint16_t port = nettest::freePort();
    LumbrelProcess p(dir.path().string(), {"--port", std::to_string(port), "--log-root", dir.path().string()},
                     {"DISPLAY=:" + std::to_string(n), "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="});
    ASSERT_TRUE(p.waitForOutput("Data Server Launched")) << p.out() << p.err();
    EXPECT_NE(p.out().find("no display, starting headless"), std::string::npos);
    const int fd = nettest::rawConnect(port);
    EXPECT_GE(fd, 0);
    if (fd >= 0) close(fd);
    EXPECT_EQ(p.stop(), 0) << p.err();
    EXPECT_TRUE(p.clean()) << p.err();
}

// The README's unit sender against the headless station: its exit status is the
// bin ('P' 0, 'F' 1) or a usage or link error (2); --units counts the serial
// numbers up, and the statistics file holds each unit's row with that bin.
TEST_F(Program, TheUnitSenderExitsWithTheBinAndCountsItsUnits) {
    const uint16_t port = nettest::freePort();
    const std::string logs = (dir.path() / "logs").string();
    LumbrelProcess p(dir.path().string(),
                     {"--headless", "--port", std::to_string(port), "--log-root", logs, "--data-root",
                      (dir.path() / "data").string(), "--repository-dry-run", "--no-submission"});
    ASSERT_TRUE(p.waitForOutput("Data Server Launched")) << p.out() << p.err();
    const std::string send = std::string(NK_SEND_UNIT_PATH) + " --port " + std::to_string(port);
    int status = -1;
    // With its repository record the unit passes: 'P', status 0.
    const std::string out = nktest::runCommand(send + " --cell Line1 --id 4 --record " + logs + " 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("unit ABC7234WXYZQ2A501A on tester cell Line1_4"), std::string::npos) << out;
    EXPECT_NE(out.find("tscr: 0, station version "), std::string::npos) << out;
    EXPECT_NE(out.find("atst: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("unif: 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("tsed: 0 "), std::string::npos) << out;
    EXPECT_NE(out.find(", bin P, link closed by the station"), std::string::npos) << out;
    // 'F', status 1: without its record the repository item finds none (592, vdx_no_entry);
    // a serial number that fails its check (5, invalidParam) fails the unit, record or not.
    const struct {
        const char* args;
        const char* tsed;
    } failing[] = {{" --cell Line9 --sn ABC7234WXYZQ2A577A", "tsed: 592 vdx_no_entry, bin F, link closed by the station"},
                   {" --cell Line8 --sn XYZ --record ", "tsed: 5 invalidParam, bin F, link closed by the station"}};
    for (const auto& f : failing) {
        std::string args = f.args;
        if (args.ends_with("--record ")) args += logs;
        const std::string failed = nktest::runCommand(send + args + " 2>&1", &status);
        EXPECT_EQ(status, 1) << failed;
        EXPECT_NE(failed.find(f.tsed), std::string::npos) << failed;
    }

    // Four units, each with its record: serials 05 to 08 in characters 16 and 17, one
    // passing row each in the cell's file (the station applies no figure limits).
    const std::string many = nktest::runCommand(
        send + " --cell Multi --id 2 --sn ABC7234WXYZQ2A505A --units 4 --seed 7 --record " + logs + " 2>&1", &status);
    EXPECT_EQ(status, 0) << many;
    std::map<std::string, char> bins;
    for (int n = 5; n <= 8; ++n) {
        const std::string sn = "ABC7234WXYZQ2A50" + std::to_string(n) + "A";
        const size_t at = many.find("unit " + sn + " on tester cell Multi_2");
        ASSERT_NE(at, std::string::npos) << many;
        const size_t bin = many.find(", bin ", at);
        ASSERT_NE(bin, std::string::npos) << many;
        bins[sn] = many[bin + 6];
    }
    std::string statistics;
    for (const auto& e : std::filesystem::recursive_directory_iterator(logs))
        if (e.path().parent_path().filename() == "Statistics" &&
            e.path().parent_path().parent_path().filename().string().ends_with("_Multi"))
            statistics = e.path().string();
    ASSERT_FALSE(statistics.empty());
    const std::string rows = stationtest::python(
        "import csv\n"
        "rows = list(csv.reader(open('" + statistics + "', newline='')))\n"
        "h = next(i for i, r in enumerate(rows) if r and r[0] == 'SerialNumber')\n"
        "st, tester = rows[h].index('Test Pass/Fail Status'), rows[h].index('TesterID')\n"
        "for r in rows[h + 1:]:\n"
        "    if r and '->' not in r[0]: print(r[0], r[st], r[tester])\n");
    std::string expected;
    for (const auto& [sn, bin] : bins) {
        EXPECT_EQ(bin, 'P') << sn << ": " << many;
        expected += sn + (bin == 'P' ? " PASS" : " FAIL") + " Multi_2\n";
    }
    EXPECT_EQ(rows, expected);
    // The spectra differ from unit to unit.
    std::map<std::string, std::string> tables;
    for (const auto& e : std::filesystem::recursive_directory_iterator(logs))
        if (e.path().filename().string().ends_with("_atst_trans.csv") &&
            e.path().string().find("/CGCal_") != std::string::npos && e.path().string().find("_Multi/") != std::string::npos)
            tables[e.path().filename().string()] = nktest::readFile(e.path().string());
    ASSERT_EQ(tables.size(), 4u);
    EXPECT_NE(tables.begin()->second, std::next(tables.begin())->second);

    // Usage errors: status 2, nothing sent.
    for (const char* args : {" --units 0", " --units 3 --sn ABC7234WXYZQ2A5XYA", " --units 2 --sn ABC7234WXYZQ2A599A",
                             " --seed x", " --bogus 1"}) {
        const std::string bad = nktest::runCommand(send + args + " 2>&1", &status);
        EXPECT_EQ(status, 2) << args << ": " << bad;
        EXPECT_NE(bad.find("usage: nk_send_unit"), std::string::npos) << bad;
    }
    EXPECT_EQ(p.stop(), 0) << p.err();
    EXPECT_TRUE(p.clean()) << p.err();
    // The charts were drawn with the application object the program made on its main thread.
    EXPECT_EQ(p.err().find("not created in the main() thread"), std::string::npos) << p.err();
    // No station listens: a link error, status 2.
    const std::string none = nktest::runCommand(send + " 2>&1", &status);
    EXPECT_EQ(status, 2) << none;
    EXPECT_NE(none.find("no station listens on port"), std::string::npos) << none;
}

}  // namespace
