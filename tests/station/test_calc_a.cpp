// The a-factor calibration: the aggregation and its file as a table, the unit's
// factor, whole runs over a cell folder that Python writes (flat images and
// spectra whose factors are known in closed form), and a unit stored by the
// station from a tester run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "AppDelegate.h"
#include "CVLRA_cg_testSession.h"
#include "cvlra_calcA.h"
#include "net_test_util.h"
#include "nk_test_util.h"
#include "station_fixture.h"
#include "station_peer.h"

namespace fs = std::filesystem;
using namespace stationtest;

namespace {

// Header row of the a-factor file. Rows end in a carriage return, not a newline, and the
// aggregation table expects the written file to be exactly this header followed by one row.
const char* const kHeader = "Machine,a0,a1,Vendor,LightSourceSN,SpectrometerSN[0],SpectrometerSN[1],CalibrationDate\r";
const std::string kTestDir = NK_TEST_SOURCE_DIR;
// The Python script that `python` runs for the whole-run tests; its folder, kTestDir, also goes on
// sys.path when gen_small and packets are imported directly.
const std::string kFixture = kTestDir + "/calc_a_fixture.py";

// n copies of a, used to build a factor group of a chosen size.
std::vector<float> repeat(size_t n, float a) { return std::vector<float>(n, a); }

// A log manager whose lines are kept for the test.
struct Log : INK_logRelay {
    // Handed to the code under test. The constructor points its relay at this object, so every
    // line it prints also reaches onLogRelay.
    CNK_logManager lm;
    std::mutex mtx;
    std::string text;
    Log() {
        lm.setVerboseLevel(kVL1);
        lm.setLogRelay(this);
    }
    // Members are destroyed in reverse order, so lm outlives text and mtx; clearing the relay
    // first keeps it from calling back into them.
    ~Log() override { lm.setLogRelay(nullptr); }
    // Appends under mtx, so has can search text while a run is still printing.
    void onLogRelay(const char* t) override {
        std::lock_guard<std::mutex> g(mtx);
        text += t;
    }
    // Substring search over everything relayed so far. An empty string is found in any text, so an
    // empty expected line matches any log.
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(mtx);
        return text.find(s) != std::string::npos;
    }
};

// Tester ids split into a tester name and a socket: "cell07_12" gives "cell07" and 12. An empty,
// missing, non-numeric or negative socket, an extra underscore and socket 9999 are all rejected.
// Tester and socket are checked only on success.
TEST(CalcAPieces, TesterIdsMachinesAndBounds) {
    struct IdCase {
        const char* id;
        bool ok;
        const char* tester;
        int socket;
    } ids[] = {{"cell07_3", true, "cell07", 3},  {"cell07_12", true, "cell07", 12}, {"cell07_", false, "", 0},
               {"cell07", false, "", 0},         {"cell07_3x", false, "", 0},       {"cell07_-1", false, "", 0},
               {"a_b_2", false, "", 0},          {"cell07_9999", false, "", 0}};
    for (const IdCase& c : ids) {
        std::string tester;
        int socket = -1;
        EXPECT_EQ(nkVlra_splitTesterId(c.id, &tester, &socket), c.ok) << c.id;
        if (c.ok) {
            EXPECT_EQ(tester, c.tester) << c.id;
            EXPECT_EQ(socket, c.socket) << c.id;
        }
    }
    // The expectations take the first run of digits as a number ("cell07" gives 7, "x12y3" gives
    // 12). A name without digits gives -1.
    const std::map<std::string, int> machines = {{"cell07", 7}, {"CG05", 5}, {"cell", -1}, {"", -1}, {"x12y3", 12}};
    for (const auto& [name, id] : machines) EXPECT_EQ(nkVlra_machineIdOf(name), id) << name;

    // The bounds 0.85 and 1.15 themselves are outliers, while their float neighbours just inside
    // count. Zero and negatives never count.
    const std::map<float, bool> counted = {{0.85f, false},     {1.15f, false}, {0.8500001f, true}, {1.1499999f, true},
                                           {1.0f, true},       {0.0f, false},  {-1.0f, false}};
    for (const auto& [a, c] : counted) EXPECT_EQ(nkVlra_isCountedAFactor(a), c) << a;
    // NaN is checked on its own because it compares false with everything and cannot serve as a
    // map key.
    EXPECT_FALSE(nkVlra_isCountedAFactor(std::nanf("")));
}

TEST(CalcAPieces, OnlyTheStationsOwnStatisticsFilesAreRead) {
    // Accepted names are CGCal_ plus black, white, idS or unknown, ending exactly in ".csv". The
    // statistics tool's _processed and merged copies, extra or upper-case extensions, a prefix, a
    // missing part and an unknown kind are all rejected.
    const std::map<std::string, bool> names = {
        {"CGCal_black_1.23.45_CGB.csv", true},   {"CGCal_white_1.23.45_CGW.csv", true},
        {"CGCal_idS_1.23.45.csv", true},         {"CGCal_unknown_.csv", true},
        {"CGCal_black_1.23.45_CGB_processed.csv", false},
        {"_CSV_FILE_MERGED_.csv", false},        {"_CSV_FILE_MERGED_corr_1.csv", false},
        {"CGCal_black_1.23.45_CGB.csv.bak", false}, {"CGCal_black_1.23.45_CGB.CSV", false},
        {"copy of CGCal_black_1.23.45_CGB.csv", false}, {"CGCal_black.csv", false},
        {"CGCal_grey_1.23.45.csv", false},       {"CGCal_black_1.23.45_CGB.csv.plist", false}};
    for (const auto& [name, own] : names) EXPECT_EQ(nkVlra_isStatisticsFileName(name), own) << name;
}

// Steps after the replays: groups averaged, machine named, the file written whole.
TEST(CalcAAggregation, VerdictAndFileAsATable) {
    const float nan = std::nanf("");
    // One call of nkVlra_saveAFactors: its two groups and tester name in, then the expected
    // verdict, whether the file is replaced, what it holds, the averages and one log line.
    struct Case {
        const char* what;
        std::vector<float> f0, f1;
        const char* tester;
        u16 verdict;
        bool written;
        bool ones;  // the file holds 1.0 for both groups, else the averages
        float avg0, avg1;
        const char* logLine;
    };
    // Returns a copy of a with b appended.
    auto cat = [](std::vector<float> a, const std::vector<float>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Below 100 counted factors in a group, the verdict is 3 and both columns are written as 1.0.
    // In the bounds case, group 0 has 102 values, of which the 100 inside count, averaging
    // 0.8500001. Group 1 drops 0.5, 2.0 and NaN from 103 values. An average of exactly 1.0 fails
    // with verdict 1 but is still written. Machine id -1 gives verdict 2 and leaves the file
    // alone.
    const std::vector<Case> cases = {
        {"exactly 100 in each group", repeat(100, 0.95f), repeat(100, 1.05f), "cell07", 0, true, false, 0.95f,
         1.05f, "* Calc A_factor Pass * . machineId = 7"},
        {"99 and 150", repeat(99, 0.95f), repeat(150, 1.05f), "cell07", 3, true, true, 0.95f, 1.05f,
         " . Socket group #1 (1,3,5,7) passed test count = 99"},
        {"bounds are outliers, just inside counts", cat(repeat(100, 0.8500001f), {0.85f, 1.15f}),
         cat(repeat(100, 1.1499999f), {0.5f, 2.0f, nan}), "cell07", 0, true, false, 0.8500001f,
         1.1499999f, " . Average of 100 a_factors[1]"},
        {"a group of outliers only", repeat(3, 0.5f), repeat(120, 1.05f), "cell07", 3, true, true, nan, 1.05f,
         " . Average of 0 a_factors[0] = nan"},
        {"an average of exactly 1.0", repeat(100, 1.0f), repeat(100, 1.05f), "cell07", 1, true, false, 1.0f,
         1.05f, "* Calc A_factor Fail * . machineId = 7"},
        {"no machine id", repeat(100, 0.95f), repeat(100, 1.05f), "cell", 2, false, false, 0.95f, 1.05f,
         "Invalid machineId = -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own folder, and the target is pre-filled with "old", so an unwritten
        // outcome shows as unchanged bytes.
        nktest::TempDir dir;
        const std::string out = dir.file("CG_a_factors.csv");
        nktest::writeFile(out, "old");
        Log log;
        t_vlraAFactorInput in;
        in.factors[0] = c.f0;
        in.factors[1] = c.f1;
        in.lastTesterName = c.tester;
        in.lightSourceSn = "LS-1";
        in.spectrometerSn[0] = "SP-A";
        in.spectrometerSn[1] = "SP-B";
        in.date = "20261210213000";
        const t_vlraAFactorOutcome o = nkVlra_saveAFactors(&log.lm, out, in);
        EXPECT_EQ(o.verdict, c.verdict);
        EXPECT_EQ(o.written, c.written);
        // A NaN average cannot go through EXPECT_NEAR, so it is checked with isnan; 2e-6 allows
        // for float summation.
        for (int g = 0; g < 2; ++g) {
            const float want = g ? c.avg1 : c.avg0;
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(o.average[g]));
            else EXPECT_NEAR(o.average[g], want, 2e-6);
        }
        EXPECT_TRUE(log.has(c.logLine)) << log.text;
        const std::string text = nktest::readFile(out);
        if (!c.written) {
            EXPECT_EQ(text, "old");
            continue;
        }
        // The expected row is rebuilt with the same "%5.10f" format, so the comparison is
        // byte-exact: machine id 7, the two values, an empty Vendor column, the serials and the
        // date copied verbatim.
        char row[256];
        std::snprintf(row, sizeof(row), "7,%5.10f,%5.10f,,LS-1,SP-A,SP-B,20261210213000\r",
                      c.ones ? 1.0 : double(o.average[0]), c.ones ? 1.0 : double(o.average[1]));
        EXPECT_EQ(text, std::string(kHeader) + row);
    }
}

TEST(CalcAAggregation, UnwritableTargetIsTheVerdictAndChangesNothing) {
    nktest::TempDir dir;
    t_vlraAFactorInput in;
    in.factors[0] = repeat(100, 0.95f);
    in.factors[1] = repeat(100, 1.05f);
    in.lastTesterName = "cell07";
    // A folder that is not there, and a name held by a folder (even root cannot
    // replace that with a file).
    const std::string missing = dir.file("CGResource/CG_a_factors.csv");
    // The folder at the target's own name holds a file, so the later checks can see the folder was
    // neither replaced nor emptied.
    const std::string taken = dir.file("CG_a_factors.csv");
    fs::create_directories(taken);
    nktest::writeFile(taken + "/keep", "k");
    for (const std::string& out : {missing, taken}) {
        // A null log manager is accepted, and both unwritable targets give a nonzero verdict with
        // written false.
        const t_vlraAFactorOutcome o = nkVlra_saveAFactors(nullptr, out, in);
        EXPECT_NE(o.verdict, 0) << out;
        EXPECT_FALSE(o.written);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "CGResource"));
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_EQ(nktest::readFile(taken + "/keep"), "k");
    size_t entries = 0;
    // Adding a bool to a size_t counts each entry other than the target's name, so any leftover
    // file beside the target fails the check.
    for (auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "CG_a_factors.csv";
    EXPECT_EQ(entries, 0u) << "no temporary file left";
}

// The unit's factor on a session's fields: flat map A, five flat curves T_j.
TEST(CalcAUnitFactor, SlopeOfTheFiveCurvesAgainstTheMap) {
    nktest::TempDir dir;
    // A fresh session starts with a unit factor of 0.0, the same value every spoiled case below
    // must return.
    CVLRA_cg_testSession s(0, dir.path().string(), NK_STATION_SCRIPT);
    EXPECT_EQ(s._unitAFactor, 0.0f);
    // Every field is set again on each call, so one spoil does not carry into the next case. The
    // wavelength grid runs from 400 to 1100 in steps of 2, across 351 points.
    auto fill = [&](float ratio, std::vector<float> ts) {
        s._unif_img_w = 320;
        s._unif_img_h = 12;
        s._unif_beam_size = 200.0f * 1000.0f;
        s._unif_pixel_density = 20.0f * 1000.0f;
        s._unif_centroid_wl = 551.0f;
        s._unif_t_map.assign(320 * 12, ratio);
        s._final_wl.clear();
        for (int k = 0; k < 351; ++k) s._final_wl.push_back(400.0f + 2.0f * k);
        s._final_T.clear();
        for (float t : ts) s._final_T.push_back(std::vector<float>(351, t));
    };
    fill(80.0f, {76, 77, 78, 79, 80});
    // Flat curves 76 to 80 average 78 against a map of 80 everywhere, giving 78 / 80 = 0.975.
    EXPECT_NEAR(nkVlra_unitAFactor(nullptr, s), 78.0 / 80.0, 1e-6);

    struct Bad {
        const char* what;
        std::function<void()> spoil;
    } bad[] = {
        {"no four-image request", [&] { s._unif_t_map.clear(); }},
        {"map of another size", [&] { s._unif_t_map.pop_back(); }},
        {"four curves", [&] { s._final_T.pop_back(); }},
        {"six curves", [&] { s._final_T.push_back(s._final_T[0]); }},
        {"beam outside the image", [&] { s._unif_pixel_density = 5.0f * 1000.0f; }},
        {"not on the 400 nm grid", [&] { s._final_wl[0] = 300.0f; }},
        {"all curves zero", [&] { s._unif_t_map.assign(320 * 12, 0.0f); }},
    };
    // Each spoil starts from the good fill, so only that one field differs from the case that
    // gives 0.975.
    for (const Bad& b : bad) {
        fill(80.0f, {76, 77, 78, 79, 80});
        b.spoil();
        EXPECT_EQ(nkVlra_unitAFactor(nullptr, s), 0.0f) << b.what;
    }
}

// Runs the fixture script with the given arguments. Stderr is merged into the returned text, so a
// failing assert prints the script's errors.
std::string python(const std::string& args, int* status) {
    return nktest::runCommand(std::string(NK_PYTHON) + " " + kFixture + " " + args + " 2>&1", status);
}

// Everything under a folder with its bytes, to see that a run leaves the input as it was.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) files[fs::relative(e.path(), root).string()] = nktest::readFile(e.path().string());
    return files;
}

// Records each progress call (title, visible) in order under a mutex, and tests take the same
// mutex before reading seen.
struct Titles {
    std::mutex mtx;
    std::vector<std::pair<std::string, bool>> seen;
    void operator()(const std::string& t, bool visible) {
        std::lock_guard<std::mutex> g(mtx);
        seen.emplace_back(t, visible);
    }
};

struct CalcRun : ::testing::Test {
    nktest::TempDir dir;
    Log log;
    Titles titles;
    t_vlraCalcAOptions opt;
    void SetUp() override {
        fs::create_directories(dir.path() / "data/CGResource");
        fs::create_directories(dir.path() / "tmp");
        // The output lands in data/CGResource, which SetUp creates first; the station test shows
        // the path is dataRoot + "/CGResource/CG_a_factors.csv".
        opt.outputFile = nkVlra_aFactorsCsvPath((dir.path() / "data").string());
        opt.scriptFile = NK_STATION_SCRIPT;
        opt.tempFolder = (dir.path() / "tmp").string();
        opt.hostVersion = "1.23.45";
        opt.lm = &log.lm;
        // Titles holds a mutex and cannot be copied, so the callback reaches it through this.
        opt.progress = [this](const std::string& t, bool v) { titles(t, v); };
    }
    // Every run, including each early end, must leave the temp folder empty.
    bool tempEmpty() { return fs::is_empty(dir.path() / "tmp"); }
};

TEST_F(CalcRun, CellFolderFromPythonGivesNumpysGroupAverages) {
    if (!nktest::havePython()) GTEST_SKIP();
    int status = -1;
    // Seed 17 makes the generator write the cell folder and expected.json under the test folder.
    std::string out = python("gen " + dir.path().string() + " 17", &status);
    ASSERT_EQ(status, 0) << out;
    opt.inputFolder = (dir.path() / "CGCal_20261210_cell07").string();
    const auto before = snapshot(opt.inputFolder);

    const t_vlraCalcAResult r = nkVlra_calcAFactors(opt);
    // On failure only the last 4000 characters of the log are printed.
    EXPECT_EQ(r.code, 0) << log.text.substr(log.text.size() > 4000 ? log.text.size() - 4000 : 0);
    EXPECT_TRUE(r.reachedFile);
    EXPECT_EQ(r.outcome.machineId, 7);
    EXPECT_EQ(r.title, "CalcA Pass!");
    // Rows of group 0: 105 + 2 outliers + 1 error row not naming the items; group 1
    // also has its unit without a stored "atst" and the last row.
    EXPECT_EQ(r.accepted[0], 108u);
    // count is what remains after outliers are dropped from the accepted rows: 108 give 106 in
    // group 0, and 110 give 107 in group 1.
    EXPECT_EQ(r.accepted[1], 110u);
    EXPECT_EQ(r.outcome.count[0], 106);
    EXPECT_EQ(r.outcome.count[1], 107);
    EXPECT_TRUE(log.has("* found Uniformity error on row"));
    EXPECT_TRUE(log.has("* found Transmitance error on row"));
    EXPECT_TRUE(log.has("[Caution] Skip outliers (a_factors < 0.85 or a_factors > 1.15)"));
    EXPECT_TRUE(log.has("found LightSourceSN  = LS-0042"));

    // The script compares the written file with expected.json and prints "OK " on a match.
    out = python("check " + opt.outputFile + " " + (dir.path() / "expected.json").string(), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("OK "), std::string::npos) << out;

    // The input gains only the run's log; the replay's own folders are gone.
    auto after = snapshot(opt.inputFolder);
    std::vector<std::string> added;
    // Every file that was there before must keep its bytes, and any new name is collected.
    for (const auto& [name, bytes] : after)
        if (!before.count(name)) added.push_back(name);
        else EXPECT_EQ(bytes, before.at(name)) << name;
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].rfind("Calculate_A_Factor_", 0), 0u) << added[0];
    EXPECT_NE(nktest::readFile(opt.inputFolder + "/" + added[0]).find("* Calc A_factor Pass *"), std::string::npos);
    EXPECT_TRUE(tempEmpty());

    // Progress opens with a hidden "CalcA In-Process!", passes "CalcA. 110/110" and ends with a
    // visible "CalcA Pass!".
    std::lock_guard<std::mutex> g(titles.mtx);
    ASSERT_GE(titles.seen.size(), 3u);
    EXPECT_EQ(titles.seen.front(), std::make_pair(std::string("CalcA In-Process!"), false));
    EXPECT_EQ(titles.seen.back(), std::make_pair(std::string("CalcA Pass!"), true));
    EXPECT_NE(std::find(titles.seen.begin(), titles.seen.end(), std::make_pair(std::string("CalcA. 110/110"), false)),
              titles.seen.end());
}

// A small cell folder: `units` rows of sockets 0 and 1, stored packets included.
std::string smallCell(const fs::path& root, int units) {
    // The generator's units are what the big test checks; here a copy of its first rows is enough.
    int status = -1;
    // Imports the fixture module directly to call gen_small. The folder path comes back on
    // success, else "FAILED " and the output, so callers assert that "FAILED" is absent.
    const std::string out = nktest::runCommand(std::string(NK_PYTHON) + " -c \"import sys; sys.path.insert(0, '" +
                                                   kTestDir +
                                                   "'); import calc_a_fixture as f; f.gen_small('" + root.string() +
                                                   "', " + std::to_string(units) + ")\" 2>&1",
                                               &status);
    return status == 0 ? (root / "CGCal_20261210_cell07").string() : "FAILED " + out;
}

TEST_F(CalcRun, EarlyEndsShowTheButtonAndLeaveTheFile) {
    if (!nktest::havePython()) GTEST_SKIP();
    nktest::writeFile(opt.outputFile, "old");
    const fs::path empty = dir.path() / "empty";
    fs::create_directories(empty);
    const std::string oneGroup = smallCell(dir.path() / "one", 1);  // socket 0 only
    ASSERT_EQ(oneGroup.find("FAILED"), std::string::npos) << oneGroup;
    const std::string two = smallCell(dir.path() / "two", 4);
    ASSERT_EQ(two.find("FAILED"), std::string::npos) << two;

    // Already true before the run starts, so the stopped case ends at its first check of the flag.
    std::atomic<bool> stop{true};
    struct Case {
        const char* what;
        std::string folder;
        const std::atomic<bool>* stop;
        std::string script;
        u16 code;
        const char* title;
        const char* logLine;
    } cases[] = {
        {"missing folder", (dir.path() / "nowhere").string(), nullptr, NK_STATION_SCRIPT, kNKErr_pathNotExist,
         "CalcA Path ERR!", ""},
        {"empty folder", empty.string(), nullptr, NK_STATION_SCRIPT, kNKErr_invalidCondition, "CalcA No Record!",
         "[Error] Not enough record."},
        {"a group without units", oneGroup, nullptr, NK_STATION_SCRIPT, kNKErr_invalidCondition, "CalcA No Record!",
         "found 1 successful test records for socket 0"},
        {"stopped", two, &stop, NK_STATION_SCRIPT, kNKErr_testAborted, "CalcA Failed!", "stopped"},
        {"no script", two, nullptr, (dir.path() / "none.zqs").string(), kNKErr_pathNotExist, "CalcA Path ERR!",
         "scriptFile"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the titles are cleared between cases; opt keeps whatever the previous case set, so
        // folder, stop and script are all reassigned.
        titles.seen.clear();
        opt.inputFolder = c.folder;
        opt.stop = c.stop;
        opt.scriptFile = c.script;
        const t_vlraCalcAResult r = nkVlra_calcAFactors(opt);
        EXPECT_EQ(r.code, c.code);
        EXPECT_FALSE(r.reachedFile);
        EXPECT_EQ(nktest::readFile(opt.outputFile), "old");
        ASSERT_FALSE(titles.seen.empty());
        // Every early end's last title is visible, so the operator sees the button again.
        EXPECT_EQ(titles.seen.back(), std::make_pair(std::string(c.title), true));
        EXPECT_TRUE(log.has(c.logLine));
        EXPECT_TRUE(tempEmpty());
        // The window's next line stays out of the run's log.
        opt.lm->printText(kVL1, "after the run: %s", c.what);
        std::error_code ec;
        // The error_code form yields no entries for the missing folder instead of throwing.
        for (const auto& e : fs::directory_iterator(c.folder, ec)) {
            if (e.path().filename().string().rfind("Calculate_A_Factor_", 0) == 0) {
                EXPECT_EQ(nktest::readFile(e.path().string()).find("after the run"), std::string::npos);
            }
        }
    }
}

// The statistics tool leaves its copies beside a log it opened, and a file may
// name a unit run another already names: each unit run is replayed once, so the
// factors are those of the station's own file alone.
TEST_F(CalcRun, CopiesBesideTheStatisticsFileChangeNothing) {
    if (!nktest::havePython()) GTEST_SKIP();
    // Six units of sockets 0 and 1 give three accepted rows in each group, the baseline the copies
    // must match.
    const std::string cell = smallCell(dir.path() / "cell", 6);
    ASSERT_EQ(cell.find("FAILED"), std::string::npos) << cell;
    opt.inputFolder = cell;
    const t_vlraCalcAResult alone = nkVlra_calcAFactors(opt);
    ASSERT_TRUE(alone.reachedFile) << log.text;
    ASSERT_EQ(alone.accepted[0], 3u);
    ASSERT_EQ(alone.accepted[1], 3u);

    const fs::path stats = fs::path(cell) / "Statistics";
    const fs::path own = stats / "CGCal_black_1.23.45_CGB.csv";
    // The processed and merged copies are rejected by name. The white copy passes the name check
    // but names the same unit runs, so nothing is replayed twice.
    for (const char* copy : {"CGCal_black_1.23.45_CGB_processed.csv", "_CSV_FILE_MERGED_.csv",
                             "CGCal_white_1.23.45_CGW.csv"})
        fs::copy_file(own, stats / copy);
    const t_vlraCalcAResult withCopies = nkVlra_calcAFactors(opt);
    ASSERT_TRUE(withCopies.reachedFile) << log.text;
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(withCopies.accepted[g], alone.accepted[g]) << g;
        EXPECT_EQ(withCopies.input.factors[g], alone.input.factors[g]) << g;
        EXPECT_EQ(withCopies.outcome.count[g], alone.outcome.count[g]) << g;
        EXPECT_EQ(withCopies.outcome.sum[g], alone.outcome.sum[g]) << g;
    }
    // The rejected copies are not even reported as found in the log.
    EXPECT_FALSE(log.has("found _CSV_FILE_MERGED_.csv in /Statistics folder"));
    EXPECT_FALSE(log.has("found CGCal_black_1.23.45_CGB_processed.csv in /Statistics folder"));
}

// A crash mid-append leaves a torn row in the statistics file, and the station ends
// its line before the next unit's row: the torn row shows by its cell count and is
// left out, and every whole row still counts.
TEST_F(CalcRun, ATornRowInTheStatisticsFileCostsOnlyItself) {
    if (!nktest::havePython()) GTEST_SKIP();
    const std::string cell = smallCell(dir.path() / "cell", 6);
    ASSERT_EQ(cell.find("FAILED"), std::string::npos) << cell;
    opt.inputFolder = cell;
    const t_vlraCalcAResult whole = nkVlra_calcAFactors(opt);
    ASSERT_TRUE(whole.reachedFile) << log.text;
    ASSERT_EQ(whole.accepted[0], 3u);

    // The second unit's row torn halfway before the station wrote it again whole.
    const fs::path stats = fs::path(cell) / "Statistics" / "CGCal_black_1.23.45_CGB.csv";
    const std::string text = nktest::readFile(stats.string());
    const std::vector<std::string> lines = nktest::splitLines(text);
    // At least seven lines are needed for lines[6] to exist.
    ASSERT_GE(lines.size(), 7u);
    // The torn half is inserted before the first occurrence of that whole line. An 80-character
    // row gains a 40-character line just above it.
    const size_t at = text.find(lines[6] + "\n");
    ASSERT_NE(at, std::string::npos);
    nktest::writeFile(stats.string(), text.substr(0, at) + lines[6].substr(0, lines[6].size() / 2) + "\n" +
                                          text.substr(at));
    const t_vlraCalcAResult torn = nkVlra_calcAFactors(opt);
    ASSERT_TRUE(torn.reachedFile) << log.text;
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(torn.accepted[g], whole.accepted[g]) << g;
        EXPECT_EQ(torn.input.factors[g], whole.input.factors[g]) << g;
        EXPECT_EQ(torn.outcome.count[g], whole.outcome.count[g]) << g;
        EXPECT_EQ(torn.outcome.sum[g], whole.outcome.sum[g]) << g;
    }
}

// A unit the station stored from a tester's packets replays to its factor, and
// the run leaves the station's sessions and switches as they were.
TEST(CalcAStation, UnitsStoredByTheStationReplayToTheirFactors) {
    if (!nktest::havePython()) GTEST_SKIP();
    nktest::TempDir dir;
    lumbrel::StationSettings settings = stationSettingsIn(dir.path());
    fs::create_directories(settings.dataRoot + "/CGResource");
    std::unique_ptr<AppDelegate> app;
    StationSwitches sw;
    // The switches are set before launch because launchStation hands them to the new AppDelegate.
    sw.hubrEnabled = false;
    sw.repositoryDryRun = true;
    ASSERT_NO_FATAL_FAILURE(launchStation(app, settings, sw));

    // Packets of the fixture: unit 1 on socket 2 (a = 0.95), unit 2 on socket 3 (a = 1.05).
    int status = -1;
    const std::string packets = (dir.path() / "packets").string();
    const std::string gen = nktest::runCommand(std::string(NK_PYTHON) + " -c \"import sys; sys.path.insert(0, '" +
                                                   kTestDir +
                                                   "'); import calc_a_fixture as f; f.packets('" + packets + "')\" 2>&1",
                                               &status);
    ASSERT_EQ(status, 0) << gen;
    std::string cgCal;
    std::vector<float> expected;
    for (int u = 0; u < 2; ++u) {
        const std::string stem = packets + "/" + std::to_string(u);
        const std::string sn = nktest::readFile(stem + ".sn");
        expected.push_back(std::stof(nktest::readFile(stem + ".a")));
        auto bytes = [&](const char* ext) {
            const std::string t = nktest::readFile(stem + ext);
            return Bytes(t.begin(), t.end());
        };
        // Each unit uses its own raw connection to the station's port, closed after tsed.
        const int fd = nettest::rawConnect(settings.port);
        ASSERT_GE(fd, 0);
        if (u == 0) {
            // A connection that started near the end of its second: "%f" rounds its
            // time stamp up, the folder's name truncates it, unless both take the
            // whole second.
            CVLRA_cg_testSession* first = app->sessions()[0];
            // Waits until the session has stamped a real start time, then moves it to just under
            // the next whole second.
            ASSERT_TRUE(nettest::waitFor([&] { return first->_testStartTime.load() > 1e6; }));
            first->_testStartTime.store(std::floor(nkTest_now()) + 0.9999997);
        }
        Reply r = exchange(fd, "tscr", 1, bytes(".tscr"));
        ASSERT_TRUE(r.ok);
        CVLRA_cg_testSession* s = nullptr;
        // The session is found by its running state and serial number, since the test does not
        // choose which session takes the connection.
        for (auto* x : app->sessions())
            if (x->isNtcpRunning() && x->_serialNumber == sn) s = x;
        ASSERT_NE(s, nullptr);
        r = exchange(fd, "unif", 2, bytes(".unif"));
        ASSERT_TRUE(r.ok);
        r = exchange(fd, "atst", 3, bytes(".atst"));
        ASSERT_TRUE(r.ok);
        // The atst item must leave the five curves that the replay's factor needs.
        ASSERT_EQ(s->_final_T.size(), 5u);
        // Each unit overwrites this; the last unit's value is what calcAOptions receives.
        cgCal = s->_cgCalPath;
        // The post item ends the unit: its statistics row names the run folder.
        r = exchange(fd, "tsed", 4, Bytes{1});
        ASSERT_TRUE(r.ok);
        close(fd);
        // The unit's close handling is over before the next unit or the replay.
        ASSERT_TRUE(nettest::waitFor([&] { return !s->isNtcpRunning(); }));
    }

    // The HUBR setting of each session is recorded before the replay, so it can be compared
    // afterwards.
    std::vector<bool> hubr;
    for (auto* s : app->sessions()) hubr.push_back(s->operatorSettings().isHubrEnabled);
    Log log;
    // The options come from the station's settings; only the log manager is swapped for the test's
    // Log.
    t_vlraCalcAOptions opt = app->calcAOptions(cgCal);
    EXPECT_EQ(opt.outputFile, settings.dataRoot + "/CGResource/CG_a_factors.csv");
    opt.lm = &log.lm;
    const t_vlraCalcAResult r = nkVlra_calcAFactors(opt);
    ASSERT_TRUE(r.reachedFile) << log.text;
    ASSERT_EQ(r.input.factors[0].size(), 1u);
    ASSERT_EQ(r.input.factors[1].size(), 1u);
    // Each group holds one factor, which must match the fixture's .a value within 2e-6.
    EXPECT_NEAR(r.input.factors[0][0], expected[0], 2e-6);
    EXPECT_NEAR(r.input.factors[1][0], expected[1], 2e-6);
    // As in the aggregation table, a group below 100 counted factors gives verdict 3 while the
    // file is still written.
    EXPECT_EQ(r.outcome.verdict, 3);  // one unit per group is not a calibration
    EXPECT_EQ(r.outcome.machineId, 7);
    EXPECT_EQ(nktest::readFile(opt.outputFile).substr(0, std::strlen(kHeader)), kHeader);
    for (size_t i = 0; i < app->sessions().size(); ++i) {
        EXPECT_EQ(app->sessions()[i]->operatorSettings().isHubrEnabled, hubr[i]);
        EXPECT_FALSE(app->sessions()[i]->_isOfflineRun.load());
    }
    // The replay wrote nothing under the station's log root.
    size_t calDays = 0;
    for (auto& e : fs::directory_iterator(settings.logRoot))
        calDays += e.path().filename().string().rfind("CGCal_", 0) == 0;
    EXPECT_EQ(calDays, 1u);
    // The station is stopped before the asserts end and the locals go; app would be destroyed
    // before dir anyway, being declared after it.
    app.reset();
}

}  // namespace
