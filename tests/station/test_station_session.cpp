// The station's sessions in process: the delegate, its listener on loopback,
// raw-socket testers, and the session fields the setup item leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "AppDelegate.h"
#include "CVLRA_cg_setup.h"
#include "CVLRA_cg_testSession.h"
#include "CVLRA_example.h"
#include "net_test_util.h"
#include "nk_test_util.h"
#include "station_fixture.h"
#include "station_peer.h"
#include "unit_tester.h"

namespace fs = std::filesystem;
using namespace stationtest;

namespace {

// Reads the status of whatever item the session's control map holds for the "tscr" control; at()
// throws if the script mapped no item to that control.
t_nkTestStat initStatus(CVLRA_cg_testSession* s) { return s->_ctrlItemMap.at(kVLRA_ctrl_tscr)->testStatus(); }

// Fixture helpers over the launched station: sessions by index, raw links to its listening port,
// and lookups by serial number or by recorded error code.
struct Station : LaunchedStation {
    // No bounds check here: i must be below the delegate's session count.
    CVLRA_cg_testSession* session(int i) { return app->sessions()[i]; }
    // Returns a socket descriptor, negative when the connection fails, which is why callers assert
    // it is at least 0.
    int connect() { return nettest::rawConnect(settings.port); }
    // The index of the session that holds a link whose unit has this serial number.
    int sessionOf(const std::string& sn) {
        // Only sessions whose NTCP link is running are matched, so a session that still holds a
        // serial number after its link closed is not reported; -1 means no running session holds
        // it.
        for (int i = 0; i < AppDelegate::kSessionCount; ++i)
            if (session(i)->isNtcpRunning() && session(i)->_serialNumber == sn) return i;
        return -1;
    }
    // Linear scan of the error codes the session's test data recorded; a code recorded twice still
    // just gives true.
    bool hasError(CVLRA_cg_testSession* s, u32 code) {
        for (u32 c : s->_testData._errCodes)
            if (c == code) return true;
        return false;
    }
};

// The first link to a fresh station lands on session 0, so the fields checked below are read from
// session(0).
TEST_F(Station, SetupRepliesTheColourVersionAndRecordsTheNumber) {
    // Set on every session so the reply does not depend on which one takes the link; "1.23.45" is
    // recorded as the number 1.2345.
    for (auto* s : app->sessions()) s->_hostVersion = "1.23.45";
    const int fd = connect();
    ASSERT_GE(fd, 0);
    Reply r = exchange(fd, "tscr", 1, tscrPayload("CellV", 4, serial("Q2A5")));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.errc, 0);
    // A colour-0 unit gets "_CGB" appended to the host version in the reply text.
    EXPECT_STREQ(reinterpret_cast<const char*>(r.payload.data()), "1.23.45_CGB");
    CVLRA_cg_testSession* s = session(0);
    EXPECT_DOUBLE_EQ(s->_testData.getData("INIT", "HOST_VERSION", false), 1.2345);
    EXPECT_DOUBLE_EQ(s->_testData.getData("INIT", "CG2IS_DISTANCE", false), 3.5);
    EXPECT_EQ(s->_testData.getString("INIT", "CG_SN"), serial("Q2A5"));
    EXPECT_EQ(s->_cgType, 2);
    EXPECT_EQ(s->_cgColor, 0);
    EXPECT_EQ(s->_testerName, "CellV_4");
    EXPECT_EQ(s->_iqcMode, "IQC");
    EXPECT_TRUE(s->_UOPCheckPass);
    // The stored serial number is the first 17 characters of what the setup sent.
    EXPECT_EQ(s->_cgSn, serial("Q2A5").substr(0, 17));
    EXPECT_EQ(initStatus(s), kNkTestStat_PASS);

    // A colour-2 unit has no colour suffix.
    r = exchange(fd, "tscr", 2, tscrPayload("CellV", 4, serial("Y1C3")));
    EXPECT_STREQ(reinterpret_cast<const char*>(r.payload.data()), "1.23.45");

    // 232 bytes: the defaults of the two floats.
    r = exchange(fd, "tscr", 3, tscrPayload("CellV", 4, serial("Q2A5"), 232));
    // The cut payload is still accepted: errc stays 0 and only the two floats fall back.
    EXPECT_EQ(r.header.errc, 0);
    EXPECT_DOUBLE_EQ(s->_testData.getData("INIT", "CG2IS_DISTANCE", false), 1.0);
    EXPECT_DOUBLE_EQ(s->_testData.getData("INIT", "TEST_CYCLETIME", false), 10.0);

    // 17 characters fail the check: the reply is still 0, 5 is recorded.
    const std::string sn17 = serial("Q2A5").substr(0, 17);
    // Same link and same session: the unit is replaced by one whose serial number is too short.
    r = exchange(fd, "tscr", 4, tscrPayload("CellV", 4, sn17));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.errc, 0);
    // The refusal is carried in the reply text, "UNDEFINED" in place of the version, not in the
    // header.
    EXPECT_STREQ(reinterpret_cast<const char*>(r.payload.data()), "UNDEFINED");
    EXPECT_TRUE(hasError(s, kNKErr_invalidParam));
    // The short serial number is kept although the check failed.
    EXPECT_EQ(s->_cgSn, sn17);
    EXPECT_EQ(initStatus(s), kNkTestStat_FAIL);
    close(fd);
}

// Only the shape digit, dot, two digits, dot, two digits is accepted; each bad string breaks it
// one way: empty, one-digit groups, a two-digit first group, a letter, dashes, a three-digit last
// group.
TEST(StationVersion, FormsOfTheVersionText) {
    double v = 0;
    EXPECT_TRUE(nkVlra_hostVersionNumber("1.23.45", &v));
    EXPECT_DOUBLE_EQ(v, 1.2345);
    for (const char* bad : {"", "1.2.3", "12.34.56", "1.23.4x", "1-23-45", "1.23.456"})
        EXPECT_FALSE(nkVlra_hostVersionNumber(bad, &v)) << bad;
    // versionReply fills a 32-byte field: an empty version becomes "UNDEFINED", and a 40-character
    // one is cut to 31 characters with a NUL in the last byte.
    u8 field[32];
    nkVlra_versionReply("", field);
    EXPECT_STREQ(reinterpret_cast<char*>(field), "UNDEFINED");
    nkVlra_versionReply(std::string(40, '7'), field);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(field)), std::string(31, '7'));
    EXPECT_EQ(field[31], 0);
}

// With _isOfflineRun set the setup still runs to PASS, but nothing is written back to the tester.
TEST_F(Station, OfflineRunSendsNothing) {
    const int fd = connect();
    ASSERT_GE(fd, 0);
    // Waits until session 0 owns the link, so the flag is set on the session that handles the
    // packet.
    ASSERT_TRUE(nettest::waitFor([&] { return session(0)->isNtcpRunning(); }));
    session(0)->_isOfflineRun = true;
    nettest::RawPacket p;
    p.ctrl = nettest::fourCC("tscr");
    p.seqn = 1;
    p.payload = tscrPayload("CellO", 1, serial("Q2A6"));
    ASSERT_TRUE(nettest::sendAll(fd, p.bytes()));
    EXPECT_TRUE(nettest::waitFor([&] { return initStatus(session(0)) == kNkTestStat_PASS; }));
    // No byte arrives within 500 ms, so no reply was sent.
    EXPECT_TRUE(nettest::recvN(fd, 1, 500).empty());
    // Not even the transport error of an empty payload.
    p.payload.clear();
    ASSERT_TRUE(nettest::sendAll(fd, p.bytes()));
    EXPECT_TRUE(nettest::recvN(fd, 1, 500).empty());
    // The flag is cleared again before the link closes.
    session(0)->_isOfflineRun = false;
    close(fd);
}

// One session sees three setups in a row, and each failed one must clear what the passing unit
// left.
TEST_F(Station, AFailedUnitKeepsNothingOfTheUnitBefore) {
    const int fd = connect();
    ASSERT_GE(fd, 0);
    const std::string good = serial("Q2B0", "GOD");
    Reply r = exchange(fd, "tscr", 1, tscrPayload("CellF", 6, good));
    ASSERT_EQ(r.header.errc, 0);
    CVLRA_cg_testSession* s = session(0);
    // The passing unit left a log path and a HUBR host version that the next setup must not carry
    // over.
    ASSERT_FALSE(s->_logPath.empty());
    ASSERT_EQ(s->_hubrHostVersion, "1.00.00_CGW");

    // A date field fails: same session, new unit; the reply has no version of the last.
    const std::string badWeek = "BAD0004WXYZQ2B0JKL";
    r = exchange(fd, "tscr", 2, tscrPayload("CellF", 6, badWeek));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.errc, 0);
    EXPECT_STREQ(reinterpret_cast<const char*>(r.payload.data()), "UNDEFINED");
    EXPECT_EQ(s->_cgSn, badWeek.substr(0, 17));
    // 255 in both fields is also what a new session starts with (see the script test below), so
    // the failed unit is back to unset.
    EXPECT_EQ(s->_cgType, 255);
    EXPECT_EQ(s->_cgColor, 255);
    EXPECT_TRUE(s->_hubrHostVersion.empty());
    // The log path now names the new serial number, not the previous one.
    EXPECT_EQ(s->_logPath.find(good), std::string::npos);
    EXPECT_NE(s->_logPath.find(badWeek), std::string::npos);
    EXPECT_TRUE(hasError(s, kNKErr_snErr_invalidWeekCode));

    // A name that cannot name a folder: no unit at all.
    r = exchange(fd, "tscr", 3, tscrPayload("CellF", 6, "a/b"));
    // Unlike a failed serial-number check, a name that cannot be a folder is refused in the header
    // with errc 5 and leaves no unit open.
    EXPECT_EQ(r.header.errc, 5);
    EXPECT_TRUE(s->_logPath.empty());
    EXPECT_TRUE(s->_cgSn.empty());
    EXPECT_TRUE(s->_testerName.empty());
    EXPECT_FALSE(s->isUnitOpen());
    EXPECT_TRUE(hasError(s, kNKErr_invalidParam));
    EXPECT_EQ(initStatus(s), kNkTestStat_FAIL);
    // With no unit open, the end packet is refused with errc 7.
    r = exchange(fd, "tsed", 4, Bytes{1});
    EXPECT_EQ(r.header.errc, 7);
    close(fd);
}

// Holds a session's close handling until the test lets it go, to show that the
// session is not offered again until it is over.
struct SlowEnd : INK_testSession_callback {
    // These are atomics because the callback runs on the session's thread while the test polls
    // them.
    std::atomic<bool> entered{false}, release{false}, done{false};
    void onTestBegin(long) override {}
    void onTestEnd(long) override {
        entered = true;
        // Blocks the session's close handling until the test sets release.
        nettest::waitFor([&] { return release.load(); });
        done = true;
    }
    void onStatusUpdated(long, long) override {}
    void onLogStrUpdated(long, const char*) override {}
};

// Each new link is expected to take the lowest-numbered session that is not busy, and a session
// stays busy until its close handling has returned.
TEST_F(Station, BusySessionsAreSkippedAndFreedOnlyAfterTheirClose) {
    const int a = connect();
    const int b = connect();
    ASSERT_EQ(exchange(a, "tscr", 1, tscrPayload("C", 0, serial("Q2A0", "AAA"))).header.errc, 0);
    ASSERT_EQ(exchange(b, "tscr", 1, tscrPayload("C", 1, serial("Q2A0", "BBB"))).header.errc, 0);
    EXPECT_EQ(sessionOf(serial("Q2A0", "AAA")), 0);
    EXPECT_EQ(sessionOf(serial("Q2A0", "BBB")), 1);
    const int c = connect();
    ASSERT_EQ(exchange(c, "tscr", 1, tscrPayload("C", 2, serial("Q2A0", "CCC"))).header.errc, 0);
    EXPECT_EQ(sessionOf(serial("Q2A0", "CCC")), 2);

    // slow is declared before letGo, so letGo's destructor runs first and the callback is released
    // and finished before slow is destroyed.
    SlowEnd slow;
    // Let go on every way out: the held callback never outlives this frame.
    struct LetGo {
        SlowEnd& s;
        ~LetGo() {
            // release is set before any wait so that a blocked onTestEnd can return; done is
            // awaited only if the callback was entered, since otherwise it is never set.
            s.release = true;
            if (s.entered) nettest::waitFor([&] { return s.done.load(); });
        }
    } letGo{slow};
    // Installed after the three links are placed, so only session 0's close is held.
    session(0)->setCallback(&slow);
    close(a);
    // Session 0 is now inside its close handling, blocked in onTestEnd.
    ASSERT_TRUE(nettest::waitFor([&] { return slow.entered.load(); }));
    const int d = connect();
    ASSERT_EQ(exchange(d, "tscr", 1, tscrPayload("C", 3, serial("Q2A0", "DDD"))).header.errc, 0);
    EXPECT_FALSE(slow.done.load());
    // Session 0 is still busy, so d skips it and goes to session 3, the first one unused.
    EXPECT_EQ(sessionOf(serial("Q2A0", "DDD")), 3);
    slow.release = true;
    // Both the callback's return and the end of session 0's link are awaited before a new link is
    // tried.
    ASSERT_TRUE(nettest::waitFor([&] { return slow.done.load() && !session(0)->isNtcpRunning(); }));
    // Removed before slow goes out of scope, so the session keeps no pointer to it.
    session(0)->removeCallback(&slow);
    const int e = connect();
    ASSERT_EQ(exchange(e, "tscr", 1, tscrPayload("C", 4, serial("Q2A0", "EEE"))).header.errc, 0);
    // Session 0 is free again and is the lowest free session, so e takes it.
    EXPECT_EQ(sessionOf(serial("Q2A0", "EEE")), 0);
    for (int fd : {b, c, d, e}) close(fd);
}

// Collects the lines a session's log manager relays.
struct SessionLines : INK_testSession_callback {
    // onLogStrUpdated runs on the session's thread, so the text is guarded by a mutex against the
    // test's reads.
    std::mutex m;
    std::string text;
    void onTestBegin(long) override {}
    void onTestEnd(long) override {}
    void onStatusUpdated(long, long) override {}
    void onLogStrUpdated(long, const char* t) override {
        std::lock_guard<std::mutex> l(m);
        text += t;
    }
    bool has(const std::string& what) {
        std::lock_guard<std::mutex> l(m);
        return text.find(what) != std::string::npos;
    }
    std::string take() {
        std::lock_guard<std::mutex> l(m);
        // Returns the gathered text and empties the buffer in one locked step.
        return std::exchange(text, std::string());
    }
};

// Counts overlapping matches, because each search restarts one past the last hit: "aa" occurs
// twice in "aaa".
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The first unit's log is captured after it ends, then compared byte for byte after a stranger
// misuses the same session.
TEST_F(Station, AFinishedUnitsLogGetsNothingOfTheNextLinkOnItsSession) {
    const std::string sn = serial("Q2A0", "LOG");
    const int fd = connect();
    ASSERT_EQ(exchange(fd, "tscr", 1, tscrPayload("CellL", 5, sn)).header.errc, 0);
    EXPECT_TRUE(postReply(exchange(fd, "tsed", 2, Bytes{1})).ok);
    // After the end packet the station closes the link, which the test sees as end of file.
    EXPECT_TRUE(nettest::seesEof(fd));
    close(fd);
    ASSERT_TRUE(nettest::waitFor([&] { return !session(0)->isNtcpRunning(); }));
    fs::path log;
    // The whole log root is searched for the file named after the serial number; if several match,
    // the last one found is kept.
    for (auto& e : fs::recursive_directory_iterator(settings.logRoot))
        if (e.path().filename() == sn + ".log") log = e.path();
    ASSERT_FALSE(log.empty());
    const std::string before = nktest::readFile(log.string());
    ASSERT_NE(before.find("*** INIT Test PASSED ***"), std::string::npos);

    // A stranger on the same session: 16 KiB of zeros, a setup whose serial
    // number cannot name a folder, half a web request, then it hangs up.
    SessionLines lines;
    // Attached before the stranger connects, so every line its session relays is captured.
    session(0)->setCallback(&lines);
    const int stranger = connect();
    ASSERT_GE(stranger, 0);
    ASSERT_TRUE(nettest::sendAll(stranger, Bytes(16 * 1024, 0)));
    const Reply refusedSetup = exchange(stranger, "tscr", 3, tscrPayload("CellL", 5, "../" + sn));
    ASSERT_TRUE(refusedSetup.ok);
    // "../" followed by the serial number cannot name a folder, so the setup is refused with errc
    // 5 and no unit is opened.
    EXPECT_EQ(refusedSetup.header.errc, 5);
    const std::string web = "GET / HTTP/1.1\r\nHost: station\r\n\r\n";
    ASSERT_TRUE(nettest::sendAll(stranger, web.data(), web.size()));
    close(stranger);
    // Waits for both the session's end and the closing line, since the line is relayed from the
    // session's thread.
    ASSERT_TRUE(nettest::waitFor([&] {
        return !session(0)->isNtcpRunning() && lines.has(".connection closed by peer");
    }));
    session(0)->removeCallback(&lines);

    // The first unit's log is unchanged, so nothing of the stranger reached it.
    EXPECT_EQ(nktest::readFile(log.string()), before);
    // The junk is one line and a count, the hang-up a close, not a failure.
    const std::string said = lines.take();
    // The zeros give exactly one preamble error line; the rest are only counted in the
    // dropped-headers line.
    EXPECT_EQ(occurrences(said, "[NTCP ERR] invalid preamble"), 1u) << said;
    EXPECT_NE(said.find("[NTCP ERR] 1026 headers dropped on this connection"), std::string::npos) << said;
    EXPECT_NE(said.find(".connection closed by peer"), std::string::npos) << said;
    EXPECT_EQ(said.find("recv failed"), std::string::npos) << said;
    EXPECT_EQ(said.find("0xE09C"), std::string::npos) << said;
}

TEST_F(Station, ExampleItemAnswersEightZerosAndEndsTheLink) {
    // The example item cannot be built by name, so it is wired to session 0 by hand (session, test
    // data, item name), and then it registers its data symbols.
    EXPECT_FALSE(nkTest_isTestClassContructorAvailable("CVLRA_example"));
    CVLRA_cg_testSession* s = session(0);
    CVLRA_example ex;
    EXPECT_STREQ(ex.name, "CVLRA_example");
    ex._testSession = s;
    ex._testData = &s->_testData;
    ex._name = "EXAMPLE";
    ex.registerDataSymbol();
    EXPECT_EQ(s->_testData.getDataType("EXAMPLE", "FOM_1"), "uint8_t");
    EXPECT_EQ(s->_testData.getDataReportType("EXAMPLE", "FOM_1"), u32(kNkReportType_attribute));
    // A NaN lower limit means FOM_2 has no lower bound; its upper bound is 1.0.
    EXPECT_TRUE(std::isnan(s->_testData.get_LSL("EXAMPLE", "FOM_2")));
    EXPECT_EQ(s->_testData.get_USL("EXAMPLE", "FOM_2"), 1.0);
    EXPECT_EQ(s->_testData.getDataType("EXAMPLE", "FOM_6"), "double");
    EXPECT_EQ(s->_testData.get_LSL("EXAMPLE", "FOM_777777"), 0.0);
    EXPECT_EQ(s->_testData.getDataReportType("EXAMPLE", "FOM_777777"), u32(kNkReportType_param));

    const int fd = connect();
    // The link must be running on session 0 before the item's handler writes to it.
    ASSERT_TRUE(nettest::waitFor([&] { return s->isNtcpRunning(); }));
    tNTCP_header h{};
    h.NTCP = 0x4E544350u;
    h.CTRL = nettest::fourCC("exmp");
    h.SEQN = 9;
    const auto t0 = std::chrono::steady_clock::now();
    // The handler runs on its own thread so that the test can read the reply and the end of file
    // meanwhile; it is joined only after both.
    std::thread handler([&] { ex.handle_ntcp_packet(&h, nullptr); });
    const Reply r = readReply(fd);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.header.errc, 0);
    EXPECT_EQ(r.header.seqn, 9);
    // The reply echoes the request's sequence number 9 and carries eight zero bytes.
    EXPECT_EQ(r.payload, Bytes(8, 0));
    EXPECT_TRUE(nettest::seesEof(fd));
    // At least 10 ms pass between the start of the handler and the end of file.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(10));
    handler.join();
    EXPECT_EQ(ex.testStatus(), kNkTestStat_PASS);
    close(fd);
}

// Items are found by their test name, and the order of sections does not matter: here the setup
// section comes last.
TEST(StationScript, ItemsAreFoundByTestNameAndAllFiveAreNeeded) {
    nktest::TempDir dir;
    const std::string script = dir.file("s.zqs");
    nktest::writeFile(script,
                      "[*** Test&Cal ***]\nT class=CVLRA_cg_transmittance\nUNIF class=CVLRA_cg_uniformity\n"
                      "[*** TestEnd ***]\nPOST class=CVLRA_cg_postData\nVDXU class=CVLRA_cg_vdx\n"
                      "[*** TestSetup ***]\nINIT class=CVLRA_cg_setup\n");
    {
        // Built in its own scope, so this session is destroyed before the second script is tried.
        CVLRA_cg_testSession s(0, dir.path().string(), script);
        // Five items are declared, but only four controls are mapped.
        EXPECT_EQ(s._ctrlItemMap.size(), 4u);
        EXPECT_EQ(s._ctrlItemMap.at(kVLRA_ctrl_tscr)->_name, "INIT");
        EXPECT_STREQ(s._ctrlItemMap.at(kVLRA_ctrl_tscr)->name, "CVLRA_cg_setup");
        EXPECT_EQ(s._ctrlItemMap.at(kVLRA_ctrl_tsed)->_name, "POST");
        EXPECT_EQ(s._cgType, 255);
        EXPECT_EQ(s._cgColor, 255);
        // isReadyToTest fills why when it refuses; here it accepts.
        std::string why;
        EXPECT_TRUE(s.isReadyToTest(why));
    }
    const std::string noVdx = dir.file("n.zqs");
    nktest::writeFile(noVdx,
                      "[*** TestSetup ***]\nINIT class=CVLRA_cg_setup\n[*** Test&Cal ***]\nT class=CVLRA_cg_transmittance\n"
                      "UNIF class=CVLRA_cg_uniformity\n[*** TestEnd ***]\nPOST class=CVLRA_cg_postData\n");
    // Without the VDXU item the constructor aborts on an index assertion; EXPECT_DEATH runs it in
    // a child process, so the test run survives.
    EXPECT_DEATH({ CVLRA_cg_testSession s(0, dir.path().string(), noVdx); }, "idx<_testItems.size\\(\\)");
}

}  // namespace

namespace {

// Two headless launches with opposite switch values; each must reach all 16 sessions, together
// with the delegate's shared log manager, CSV mutex and correction factor.
TEST(StationSwitches, HeadlessSwitchesReachEverySession) {
    nktest::TempDir dir;
    lumbrel::StationSettings settings;
    settings.logRoot = dir.path().string();
    settings.scriptPath = NK_STATION_SCRIPT;
    settings.port = nettest::freePort();
    // The delegate is local to each pass, so it is destroyed before the next pass launches on the
    // same port.
    for (bool on : {false, true}) {
        StationSwitches sw;
        sw.development = on;
        sw.hubrEnabled = !on;
        sw.repositoryDryRun = on;
        AppDelegate app(settings, sw);
        ASSERT_EQ(app.applicationDidFinishLaunching(), 0);
        ASSERT_EQ(app.sessions().size(), 16u);
        for (CVLRA_cg_testSession* s : app.sessions()) {
            EXPECT_EQ(s->_isDevelopmentMode, on);
            EXPECT_EQ(s->_isHubrEnabled, !on);
            // The dry-run path is the log root only when repositoryDryRun is set, and empty
            // otherwise.
            EXPECT_EQ(s->_vdxDryRunPath, on ? settings.logRoot : std::string());
            EXPECT_EQ(s->_hostVersion, "1.00.00");
            EXPECT_EQ(s->_appLogManager, app.logManager());
            EXPECT_EQ(s->_mtxCsvFile, &app._mtxCsvFile);
            EXPECT_EQ(s->_WhiteCGCorrectionFactor, &app._WhiteCGCorrectionFactor);
            EXPECT_FALSE(s->_vdxCaUrl.empty());
        }
    }
}

}  // namespace
