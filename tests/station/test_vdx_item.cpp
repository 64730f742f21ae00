// The repository item in a station session on loopback: the unit's record from
// the cell's dry-run folder or through the repository stand-in, its size and
// version verdicts, and the tilt ratio against the curves the transmittance
// item left in the session, with its two CSV files read back by Python's csv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppDelegate.h"
#include "CVLRA_cg_testSession.h"
#include "CVLRA_cg_vdx.h"
#include "CVLRA_error.h"
#include "cvlra_ctcl.h"
#include "net_test_util.h"
#include "nk_test_util.h"
#include "station_fixture.h"
#include "station_peer.h"

namespace fs = std::filesystem;
using namespace stationtest;

namespace {

// A smooth transmittance curve in percent, different per point.
float curve(int point, float wl) { return 40.0f + 0.02f * (wl - 300.0f) + 8.0f * std::sin(wl / 90.0f + float(point)); }

// A record whose row r holds `scale` times the curve of point r + shift on the 300..1100 nm grid.
std::vector<u8> recordBytes(u8 major, u8 minor, int shift = 0, float scale = 0.9f, int zeroEntries = 0) {
    // Value-initialised, so every field the code below does not set is zero in the written image.
    t_cgCalData rec{};
    rec.magic = ctcl::kMagic;
    rec.versionMajor = major;
    rec.versionMinor = minor;
    rec.cgType = 2;
    std::snprintf(rec.testerId, sizeof(rec.testerId), "upstream");
    // The layout is taken after the version fields are set because it depends on them; values is
    // the number of entries per row and firstNm the wavelength of entry 0, entry i lying at
    // firstNm + 2·i nm.
    const t_cgCalRowLayout layout = cgCalData_rowLayout(rec);
    for (int r = 0; r < ctcl::kRows; ++r) {
        std::vector<float> row(size_t(layout.values));
        for (int i = 0; i < layout.values; ++i)
            row[size_t(i)] = i < zeroEntries ? 0.0f : scale * curve(r + shift, float(layout.firstNm + 2 * i));
        cgCalData_setRow(rec, r, row.data(), row.size());
    }
    std::vector<u8> bytes = cgCalData_write(rec);
    // Any major other than 3 is cut to kSizeV2 bytes, the 3598-byte size the verdict tests use for
    // version 2; a major-3 record keeps its full written size.
    if (major != 3) bytes.resize(ctcl::kSizeV2);
    return bytes;
}

// Numeric cells of a CSV, one vector per printed line; columns is taken from the first row only.
struct CsvTable {
    int rows = 0;
    int columns = 0;  // of the first row, the empty cell after the last comma not counted
    std::vector<std::vector<double>> cells;
};

// The file as Python's csv module reads it.
CsvTable pythonCsv(const fs::path& file, const fs::path& scratch) {
    CsvTable t;
    const std::string script = scratch.string() + "/read_csv.py";
    // The script exits non-zero when a row lacks the empty cell after its last comma or holds a
    // cell float() cannot parse; otherwise it prints each row's values space-separated, a NaN as
    // nan.
    nktest::writeFile(script,
                      "import csv, sys\n"
                      "with open(sys.argv[1], newline='') as f:\n"
                      "    rows = list(csv.reader(f))\n"
                      "for r in rows:\n"
                      "    assert r[-1] == '', r\n"
                      "    print(' '.join(repr(float(c)) for c in r[:-1]))\n");
    int status = -1;
    // The path is single-quoted so the shell passes it as one argument even when it holds spaces.
    const std::string out = nktest::runCommand(std::string(NK_PYTHON) + " " + script + " '" + file.string() + "'", &status);
    // A non-zero status fails the test, but parsing still goes on with whatever was printed.
    EXPECT_EQ(status, 0) << out;
    for (const std::string& line : nktest::splitLines(out)) {
        if (line.empty()) continue;
        std::vector<double> row;
        std::istringstream ls(line);
        // Each token is one cell; nan becomes a quiet NaN so tests can check it with std::isnan.
        for (std::string cell; ls >> cell;) row.push_back(cell == "nan" ? std::nan("") : std::stod(cell));
        t.cells.push_back(row);
    }
    t.rows = int(t.cells.size());
    t.columns = t.cells.empty() ? 0 : int(t.cells[0].size());
    return t;
}

// Each test launches a station, in dry-run mode unless a subclass says otherwise, and drives its
// first session: openUnit sets the unit up over a raw socket, localCurves and storeRecord supply
// both sides of the comparison, and run calls the VDXU item directly.
struct VdxItem : LaunchedStation {
    int fd = -1;
    // Sequence number of the next packet on fd, advanced by each exchange.
    u8 seqn = 1;
    std::string sn = serial("Q2A5");

    void SetUp() override { launch(true); }
    void launch(bool dryRun) {
        StationSwitches switches;
        switches.repositoryDryRun = dryRun;
        launchStation(app, settings, switches);
    }
    void TearDown() override {
        // The unit's socket is closed before the station it is connected to is torn down.
        if (fd >= 0) close(fd);
        LaunchedStation::TearDown();
    }
    // Tests use the first session and need the station to have at least one.
    CVLRA_cg_testSession* s() { return app->sessions()[0]; }
    // Looked up by name among the session's items; nullptr when absent, which run turns into a
    // failed expectation and 0xFFFF.
    CVLRA_cg_vdx* item() {
        for (CNK_testItem* i : s()->_items)
            if (i->_name == "VDXU") return dynamic_cast<CVLRA_cg_vdx*>(i);
        return nullptr;
    }
    void openUnit() {
        fd = nettest::rawConnect(settings.port);
        ASSERT_GE(fd, 0);
        // The tscr setup packet for unit sn must be accepted with error code 0 and must leave the
        // session's record folder path set, since storeRecord writes there.
        const Reply r = exchange(fd, "tscr", seqn++, tscrPayload("CellV", 4, sn));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.header.errc, 0);
        ASSERT_FALSE(s()->_vdxDataPath.empty());
    }
    // The curves the transmittance item leaves: `points` curves from `firstNm` on the 2 nm grid.
    void localCurves(int points, int firstNm = 400) {
        // Replaces whatever curves an earlier case left; with firstNm 400 the grid has (1100 −
        // 400) / 2 + 1 = 351 wavelengths, and point p holds curve(p, wl), so it matches record row
        // p when the record has no shift.
        s()->_final_wl.clear();
        for (int wl = firstNm; wl <= 1100; wl += 2) s()->_final_wl.push_back(float(wl));
        s()->_final_T.assign(size_t(points), {});
        for (int p = 0; p < points; ++p)
            for (float wl : s()->_final_wl) s()->_final_T[size_t(p)].push_back(curve(p, wl));
        // The declared point count is kept equal to the number of curves; one refusal case breaks
        // this agreement.
        s()->_total_test_point = u32(points);
    }
    void storeRecord(const std::vector<u8>& bytes) {
        // Named <serial>_CtCl.bin in the folder the setup packet reported, where the item reads
        // the unit's record in dry run.
        nktest::writeFile(s()->_vdxDataPath + "/" + sn + "_CtCl.bin", std::string(bytes.begin(), bytes.end()));
    }
    // Runs the item as the post item does; its first recorded error, or 0.
    u16 run() {
        CVLRA_cg_vdx* v = item();
        EXPECT_NE(v, nullptr);
        if (!v) return 0xFFFF;
        // Errors of earlier runs are cleared so front() is this run's first error.
        s()->_testData._errCodes.clear();
        s()->_testData._errStrs.clear();
        v->performTest(kNkTestMode_PROD);
        const u16 code = s()->_testData._errCodes.empty() ? 0 : u16(s()->_testData._errCodes.front());
        // The item's status must agree with the error list: pass exactly when nothing was
        // recorded.
        EXPECT_EQ(v->testStatus(), code == 0 ? kNkTestStat_PASS : kNkTestStat_FAIL);
        return code;
    }
    double value(const std::string& symbol) { return s()->_testData.getData("VDXU", symbol, false); }
    // Files the item writes beside the unit's log, named by serial number and suffix.
    fs::path unitFile(const std::string& suffix) { return fs::path(s()->_logPath) / (sn + suffix); }
    std::string unitLog() { return nktest::readFile(unitFile(".log").string()); }
};

TEST_F(VdxItem, DeclaresItsFiftyFiveSymbols) {
    size_t count = 0;
    // Counts the rows of the session's data table declared under the item name VDXU.
    for (const t_nkTestData& d : s()->_testData._testDataTable) count += d.testName == "VDXU";
    EXPECT_EQ(count, size_t(kVLRA_vdxSymbolCount));
    EXPECT_EQ(s()->_testData.get_LSL("VDXU", "VDX_VERSION_GET"), 3.1);
    EXPECT_EQ(s()->_testData.getDataType("VDXU", "VDX_CONFIRM_RESULT"), "int8_t");
    EXPECT_EQ(s()->_testData.getDataUnit("VDXU", "TP3_TILT_Ratio_1100"), "%");
}

TEST_F(VdxItem, SameShapeGivesRatioOneAndTheCsvsReadBack) {
    openUnit();
    const std::vector<u8> bytes = recordBytes(3, 1);
    storeRecord(bytes);
    // The record holds 0.9 times the local curves; normalised at 550 nm both sides give
    // T(λ)/T(550), so every ratio is 1 within the record's stored precision and exactly 1 at 550
    // nm.
    localCurves(3);
    EXPECT_EQ(run(), 0);

    // The item keeps a byte-for-byte copy of the record it read as <serial>_CtCl0.bin.
    EXPECT_EQ(nktest::readFile(unitFile("_CtCl0.bin").string()), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(value("VDX_CONFIRM_RESULT"), 1.0);
    EXPECT_EQ(value("VDX_VERSION_GET"), 3.1);
    EXPECT_EQ(s()->_vdxVersion, 3.1);
    EXPECT_GE(value("VDX_CONFIRM_TIME"), 0.0);
    for (int n = 1; n <= 3; ++n) {
        const std::string tp = "TP" + std::to_string(n) + "_TILT_Ratio_";
        EXPECT_EQ(value(tp + "550"), 1.0);
        for (const char* w : {"400", "410", "420", "700", "1100"}) EXPECT_NEAR(value(tp + w), 1.0, 1e-3) << tp << w;
    }

    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    const CsvTable ratio = pythonCsv(unitFile("_atst_trans_TiltRatio.csv"), dir.path());
    // 401 rows are the 300..1100 nm grid at 2 nm, row k at 300 + 2k nm; the local curves start at
    // 400 nm, which is row 50.
    ASSERT_EQ(ratio.rows, 401);
    ASSERT_EQ(ratio.columns, 4);  // wavelength and three points
    for (int k = 0; k < 401; ++k) {
        EXPECT_EQ(ratio.cells[size_t(k)][0], 300.0 + 2 * k);
        // Below 400 nm there is no local value to compare.
        for (int p = 1; p <= 3; ++p) EXPECT_NEAR(ratio.cells[size_t(k)][size_t(p)], k < 50 ? 0.0 : 1.0, 1e-3) << k;
    }
    // Row 125 is 550 nm, where both curves are normalised, so the ratio is exactly 1.
    for (int p = 1; p <= 3; ++p) EXPECT_EQ(ratio.cells[125][size_t(p)], 1.0);
    // The record's own curves in percent, as stored.
    const CsvTable fromRecord = pythonCsv(unitFile("_atst_transVDX_forTiltRatio.csv"), dir.path());
    ASSERT_EQ(fromRecord.rows, 401);
    ASSERT_EQ(fromRecord.columns, 4);
    // Row 200 is 700 nm; column 2 is record row 1, the curve of point 1 scaled by 0.9, within the
    // record's stored resolution.
    EXPECT_NEAR(fromRecord.cells[200][2], 0.9 * curve(1, 700.0f), 5e-3);
}

TEST_F(VdxItem, FivePointsCompareTheMiddleThreeWithTheRecordsFirstThree) {
    openUnit();
    // With shift 1 record row r holds curve(r + 1), so local points 1..3, the middle three of
    // five, match record rows 0..2 and give ratio 1.
    storeRecord(recordBytes(3, 1, /*shift=*/1));
    localCurves(5);
    EXPECT_EQ(run(), 0);
    for (int n = 1; n <= 3; ++n) EXPECT_NEAR(value("TP" + std::to_string(n) + "_TILT_Ratio_800"), 1.0, 1e-3);

    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    const CsvTable ratio = pythonCsv(unitFile("_atst_trans_TiltRatio.csv"), dir.path());
    ASSERT_EQ(ratio.rows, 401);
    // The wavelength column plus one column for each of the five points.
    ASSERT_EQ(ratio.columns, 6);
    // Rows 4 and 5 keep the record's curves normalised at 550 nm.
    for (int k : {50, 200, 400})
        for (int r : {3, 4})
            EXPECT_NEAR(ratio.cells[size_t(k)][size_t(r + 1)],
                        curve(r + 1, float(300 + 2 * k)) / curve(r + 1, 550.0f), 1e-3);
}

TEST_F(VdxItem, LocalCurvesFrom380nmFillTheGridFromEntry40) {
    openUnit();
    // Zeroing the first 10 entries covers 300..318 nm, a range where the local side has no values
    // either.
    storeRecord(recordBytes(3, 1, 0, 0.9f, /*zeroEntries=*/10));
    localCurves(3, 380);
    EXPECT_EQ(run(), 0);
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    const CsvTable ratio = pythonCsv(unitFile("_atst_trans_TiltRatio.csv"), dir.path());
    // Local values begin at row 40 (380 nm); rows below it compare 0 against the record.
    ASSERT_EQ(ratio.rows, 401);
    for (int p = 1; p <= 3; ++p) {
        EXPECT_TRUE(std::isnan(ratio.cells[5][size_t(p)]));  // 0 over a record entry of 0
        EXPECT_EQ(ratio.cells[20][size_t(p)], 0.0);           // no local value below 380 nm
        EXPECT_NEAR(ratio.cells[40][size_t(p)], 1.0, 1e-3);   // 380 nm
        EXPECT_EQ(ratio.cells[125][size_t(p)], 1.0);
    }
}

TEST_F(VdxItem, RecordVerdicts) {
    openUnit();
    // The local curves are valid in every case, so only the record decides the verdict.
    localCurves(3);
    struct Case {
        const char* what;
        std::vector<u8> bytes;  // empty: no record file
        u16 code;
        double confirm;
        // Expected VDX_VERSION_GET; -1 where the record's version is not taken.
        double version;
    };
    std::vector<u8> shortV3 = recordBytes(3, 1);
    shortV3.resize(ctcl::kSizeV2);  // claims version 3 in 3598 bytes
    // 3.2 is read and confirmed but fails the version limits; each size or version refusal leaves
    // the confirm result at 0.
    const Case cases[] = {
        {"3.2 fails the 3.1 limits", recordBytes(3, 2), kNKErr_vdx_GET, 1.0, 3.2},
        {"3.0", recordBytes(3, 0), kNKErr_vdx_dataCheckFailed, 0.0, 3.0},
        {"2.0 in 3598 bytes", recordBytes(2, 0), kNKErr_vdx_dataCheckFailed, 0.0, 2.0},
        {"3598 bytes claiming 3.1", shortV3, kNKErr_vdx_dataCheckFailed, 0.0, -1.0},
        {"wrong size", std::vector<u8>(100, 1), kNKErr_vdx_dataCheckFailed, 0.0, -1.0},
        {"no record", {}, kNKErr_vdx_no_entry, 0.0, -1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Outputs and the record of the previous case are removed first, so each case shows by
        // itself that no CSV was written.
        fs::remove(unitFile("_atst_trans_TiltRatio.csv"));
        fs::remove(unitFile("_atst_transVDX_forTiltRatio.csv"));
        fs::remove(s()->_vdxDataPath + "/" + sn + "_CtCl.bin");
        if (!c.bytes.empty()) storeRecord(c.bytes);
        EXPECT_EQ(run(), c.code);
        EXPECT_EQ(value("VDX_CONFIRM_RESULT"), c.confirm);
        EXPECT_NEAR(value("VDX_VERSION_GET"), c.version, 1e-12);
        // No verdict case writes either CSV, not even 3.2, whose record was read.
        EXPECT_FALSE(fs::exists(unitFile("_atst_trans_TiltRatio.csv")));
        EXPECT_FALSE(fs::exists(unitFile("_atst_transVDX_forTiltRatio.csv")));
    }
    // The size refusal logs the received size against 8106, the size of a version-3 record.
    EXPECT_NE(unitLog().find("[Err] VDX Retrieval Data Size Mismatch: 100 8106"), std::string::npos);
}

TEST_F(VdxItem, LocalDataThatCannotBeComparedGives4) {
    openUnit();
    // A valid 3.1 record, so each refusal comes from the local data alone; the cases run in turn
    // on one session, each rewriting the curves.
    storeRecord(recordBytes(3, 1));
    struct Case {
        const char* what;
        std::function<void(CVLRA_cg_testSession*)> set;
    };
    // Each case breaks one condition the passing tests keep: no curves at all, a start at 402 nm,
    // four points, a curve shorter than the grid, or fewer curves than _total_test_point.
    const Case cases[] = {
        {"no atst", [](CVLRA_cg_testSession* ss) {
             ss->_final_wl.clear();
             ss->_final_T.clear();
             ss->_total_test_point = 0;
         }},
        {"starts at 402 nm", [this](CVLRA_cg_testSession*) { localCurves(3, 402); }},
        {"four points", [this](CVLRA_cg_testSession*) { localCurves(4); }},
        {"a point shorter than the grid",
         [this](CVLRA_cg_testSession* ss) {
             localCurves(3);
             ss->_final_T[2].resize(100);
         }},
        {"fewer curves than points",
         [this](CVLRA_cg_testSession* ss) {
             localCurves(5);
             ss->_final_T.resize(2);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set(s());
        EXPECT_EQ(run(), kNKErr_invalidData);
    }
}

TEST_F(VdxItem, TiltOutOfLimitsGives40AfterCheckingEveryRatio) {
    openUnit();
    storeRecord(recordBytes(3, 1));
    localCurves(3);
    // Limits of 1.5..2.0 put these two ratios, both near 1, out of range while every other ratio
    // keeps its limits.
    s()->_testData.overrideSpec("VDXU", "TP1_TILT_Ratio_410", 1.5, 2.0);
    s()->_testData.overrideSpec("VDXU", "TP3_TILT_Ratio_1100", 1.5, 2.0);
    EXPECT_EQ(run(), kNKErr_t_pct_tilt_delta_OOS);
    // Every ratio is checked, and exactly the two out of their limits show them.
    std::vector<std::string> failing;
    int checked = 0;
    // Each checked ratio writes one log line naming VDXU::TP…; a failing one also carries its
    // limits after "(exp.".
    for (const std::string& line : nktest::splitLines(unitLog())) {
        if (line.find("VDXU::TP") == std::string::npos) continue;
        ++checked;
        if (line.find("(exp.") != std::string::npos) failing.push_back(line.substr(line.find("VDXU::")));
    }
    // 51 lines, one per TP ratio symbol, so the first failure does not end the checks.
    EXPECT_EQ(checked, 51);
    ASSERT_EQ(failing.size(), 2u);
    // The two failures appear in check order, TP1 before TP3.
    EXPECT_EQ(failing[0].rfind("VDXU::TP1_TILT_Ratio_410", 0), 0u) << failing[0];
    EXPECT_EQ(failing[1].rfind("VDXU::TP3_TILT_Ratio_1100", 0), 0u) << failing[1];
}

TEST_F(VdxItem, ATiltCsvThatCannotBeWrittenIsAnErrorAndNoPartFile) {
    openUnit();
    storeRecord(recordBytes(3, 1));
    localCurves(3);
    // A non-empty directory at the CSV's path cannot be replaced by a file.
    fs::create_directories(unitFile("_atst_trans_TiltRatio.csv") / "in-the-way");
    const u16 code = run();
    // Either the open or the write may be the step that fails; both codes are accepted.
    EXPECT_TRUE(code == kNKErr_fileOpenFailed || code == kNKErr_fileWriteFailed) << code;
    EXPECT_TRUE(fs::is_directory(unitFile("_atst_trans_TiltRatio.csv")));
    // No temporary file is left in the log folder after the failed write.
    for (const auto& e : fs::directory_iterator(s()->_logPath))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Through the repository stand-in rather than the dry-run folder.
struct VdxItemRepository : VdxItem {
    // Launched without dry run, so the item fetches the record through the configured repository
    // endpoints.
    void SetUp() override { launch(false); }
    // Points the session at dsUrl with a trust object file written here, and clears the dry-run
    // path.
    void endpoints(const std::string& dsUrl) {
        const std::string trust = dir.file("trust.der");
        nktest::writeFile(trust, "trust object\n");
        s()->updateOperatorSettings([&](t_vlraOperatorSettings& o) {
            o.vdxDryRunPath.clear();
            o.vdxDsSetUrl = dsUrl;
            o.vdxTrustObjectUrl = trust;
        });
    }
};

TEST_F(VdxItemRepository, NoEntryGives592AndNoAnswer590) {
    fs::create_directories(dir.path() / "store");
    openUnit();
    for (const auto& [url, code] : {std::pair<std::string, u16>{"file://" + dir.file("store"), kNKErr_vdx_no_entry},
                                    {"https://vdx-ds.station.invalid:8443", kNKErr_vdx_connection_timeout}}) {
        SCOPED_TRACE(url);
        endpoints(url);
        // The endpoints are taken at the setup packet.
        ASSERT_EQ(exchange(fd, "tscr", seqn++, tscrPayload("CellV", 4, sn)).header.errc, 0);
        localCurves(3);
        EXPECT_EQ(run(), code);
        // Neither failure confirms the record.
        EXPECT_EQ(value("VDX_CONFIRM_RESULT"), 0.0);
    }
    // The repository's own messages went to the unit's log of the download.
    EXPECT_NE(nktest::readFile(unitFile("_vdx.log").string()), "");
}

}  // namespace

namespace {

// Collects every line the log manager relays, so the test can search the validation's messages.
struct Lines : INK_logRelay {
    std::string text;
    void onLogRelay(const char* t) override { text += t; }
};

// The validation of one unit's record from a folder, as the item and the tools run it.
TEST(VdxValidation, DryRunVerdictsAndRefusals) {
    nktest::TempDir dir;
    CNK_logManager lm;
    Lines lines;
    lm.setLogRelay(&lines);
    const std::string folder = dir.path().string();
    const std::string sn = serial("Q2A5");
    auto store = [&](const std::string& name, const std::vector<u8>& bytes) {
        nktest::writeFile(folder + "/" + name, std::string(bytes.begin(), bytes.end()));
    };
    // A full-size record with one header byte changed; the case below names it 4.0.
    std::vector<u8> v4 = recordBytes(3, 0);
    v4[4] = 4;
    struct Case {
        const char* what;
        std::string file;
        std::vector<u8> bytes;
        u16 code;
        const char* line;
    };
    // 2.0 and 3.0 pass; 2.1 and 3.2 still return 0 but log a failed check with the upload hint;
    // 4.0 fails the data check; 8107 bytes, one more than a version-3 record, is a size error; a
    // lone _CtCl0.bin is refused by default.
    const Case cases[] = {
        {"2.0", sn + "_CtCl.bin", recordBytes(2, 0), 0, "* VDX Data Version v2.0 Check Pass."},
        {"3.0", sn + "_CtCl.bin", recordBytes(3, 0), 0, "* VDX Data Version v3.0 Check Pass."},
        {"2.1", sn + "_CtCl.bin", recordBytes(2, 1), 0, "* VDX Data Version v2.1 Check Fail. Upload VDX v2.1."},
        {"3.2", sn + "_CtCl.bin", recordBytes(3, 2), 0, "* VDX Data Version v3.2 Check Fail. Upload VDX v2.1."},
        {"4.0", sn + "_CtCl.bin", v4, kNKErr_vdx_dataCheckFailed, "[Err] VDX Data Version Check Fail."},
        {"wrong size", sn + "_CtCl.bin", std::vector<u8>(8107, 0), kNKErr_invalidDataSize, ""},
        {"only the item's copy", sn + "_CtCl0.bin", recordBytes(3, 0), kNKErr_invalidCondition, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All three names are cleared so only this case's file exists and any _CtClx.bin seen is
        // this run's copy.
        for (const char* suffix : {"_CtCl.bin", "_CtCl0.bin", "_CtClx.bin"}) fs::remove(folder + "/" + sn + suffix);
        store(c.file, c.bytes);
        lines.text.clear();
        EXPECT_EQ(nkVlra_validateVDX(&lm, sn, folder, true, {}), c.code);
        EXPECT_NE(lines.text.find(c.line), std::string::npos) << lines.text;
        // The copy for inspection is made for every record file of the right size.
        const bool sized = c.code != kNKErr_invalidDataSize && c.code != kNKErr_invalidCondition;
        EXPECT_EQ(nktest::readFile(folder + "/" + sn + "_CtClx.bin"),
                  sized ? std::string(c.bytes.begin(), c.bytes.end()) : std::string());
    }
    // The tools also take the item's copy.
    t_vlraVdxSource tools;
    tools.acceptCtCl0 = true;
    EXPECT_EQ(nkVlra_validateVDX(&lm, sn, folder, true, tools), 0);

    EXPECT_EQ(nkVlra_validateVDX(&lm, sn, folder + "/missing", true, {}), kNKErr_pathNotExist);
    // A parent step, a slash, a control character and an empty serial are each refused as an
    // invalid parameter.
    for (const std::string& bad : std::vector<std::string>{"../x", "a/b", std::string("a\x01") + "b", ""})
        EXPECT_EQ(nkVlra_validateVDX(&lm, bad, folder, true, {}), kNKErr_invalidParam) << bad;
}

}  // namespace
