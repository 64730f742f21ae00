/*
 * Tests the CSV writer, which appends one row per unit under a four-line head (title with version,
 * column names, upper limits, lower limits), and the converter that turns such a file into a
 * property list of per-unit records. A Station helper registers two attributes and three data
 * items the same way in every test, so column positions stay fixed: eight fixed columns, then
 * Fixture, Slot, Gain, Trim and Skew. Output is read back through the library's own CSV reader,
 * pf::plist, and Python's csv and plistlib when Python is present. Failures are forced with a
 * file-size limit, a write-fault hook, a log relay that writes from inside a report, and
 * concurrent threads, to check that rows are never lost, torn or interleaved.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <filesystem>
#include <future>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "file/pf_file.h"
#include "nk_csv.h"
#include "nk_data_item_util.h"
#include "nk_gtest_util.h"
#include "nk_test_util.h"
#include "own_temp_names.h"
#include "plist/pf_plist.h"

using nktest::dataItem;
using nktest::readFile;
using nktest::runPython;
using nktest::splitLines;
using nktest::TempDir;
using nktest::writeFile;

namespace {

// Writer with two attributes and three data items, as a station registers them.
struct Station {
    // Slot has no limits; its value 3 shows up as the row cell "3", and both limit rows show ATTRB
    // for attributes.
    t_nkDataItem attrs[2] = {dataItem("Fixture", k_nkDataType_string, kNK_noValue, kNK_noValue, kNK_noValue),
                             dataItem("Slot", kNKDT_u8, kNK_noValue, kNK_noValue, 3)};
    // Trim is an i8 holding 300, which the row prints as 44 (300 - 256), so values are cut to
    // their type's width. Skew is an i16: -1.9 prints as -1, and its missing lower limit prints as
    // NA.
    t_nkDataItem data[3] = {dataItem("Gain", kNKDT_double, 1, 4, 2.5), dataItem("Trim", kNKDT_i8, -100, 100, 300),
                            dataItem("Skew", kNKDT_i16, kNK_noValue, 5, -1.9)};
    CNK_csvWriter w;
    Station() {
        // The comma and newline in the Fixture text come out as "F1; rev B": the comma becomes a
        // semicolon and the newline a space, so the cell splits neither a column nor a line.
        std::snprintf(attrs[0].text, sizeof(attrs[0].text), "F1, rev\nB");
        // Columns follow registration order, attributes before data, after the eight fixed
        // columns. This puts Gain at column 10.
        for (auto& a : attrs) EXPECT_EQ(w.addAttr(&a), 0);
        for (auto& d : data) EXPECT_EQ(w.addData(&d), 0);
    }
    u16 write(const std::string& path, const char* sn, u16 err, const char* errString = "") {
        // The timestamp 789.5 and test time 4.25 appear in rows with three decimals, as 789.500
        // and 4.250.
        return w.write(path.c_str(), "CG Station", "1.4", sn, err, errString, "2026-01-02 03:04:05",
                       "2026-01-02 03:04:09", 789.5, 4.25);
    }
};

}  // namespace

TEST(CsvWriter, WritesHeaderOnceAndRowsReadBackByBothReaders) {
    TempDir dir;
    Station st;
    ASSERT_EQ(st.write(dir.file("log"), "SN1", 0), 0);  // ".csv" appended
    // The unmeasured value, NaN and infinity all come out as NA in SN2's row, as the Python read
    // shows.
    st.data[0].value = kNK_noValue;
    st.data[1].value = std::nan("");
    st.data[2].value = INFINITY;
    // The error code 0xE016 is written in decimal as 57366, and the row's result becomes FAIL. The
    // CR and LF in the error string each become a space, hence the two spaces in "out; of  spec".
    ASSERT_EQ(st.write(dir.file("log"), "SN2", 0xE016, "out, of\r\nspec"), 0);
    const std::string path = dir.file("log.csv");

    const std::vector<std::string> lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "CG Station,Version:1.4,");
    EXPECT_EQ(lines[1], "SerialNumber,overallResult,errCode,errString,startTime,stopTime,timeStamp,testTime,"
                        "Fixture,Slot,Gain,Trim,Skew,");
    // The errCode column carries limits 0 and 0. Gain, a double, prints with six decimals; Trim's
    // limits print as integers; Skew's missing lower limit is NA.
    EXPECT_EQ(lines[2], "Upper Limit----->,,0,,,,,,ATTRB,ATTRB,4.000000,100,5,");
    EXPECT_EQ(lines[3], "Lower Limit----->,,0,,,,,,ATTRB,ATTRB,1.000000,-100,NA,");
    EXPECT_EQ(lines[4].substr(0, 4), "SN1,");
    const std::string row1 = "SN1,PASS,0,,2026-01-02 03:04:05,2026-01-02 03:04:09,789.500,4.250,F1; rev B,3,2.500000,44,-1,";
    EXPECT_EQ(lines[4], row1);

    // Rows of the second write only; its cells never break the table.
    ASSERT_EQ(st.write(dir.file("LOG.CSV.bak"), "SN3", 0), 0);  // ".CSV" anywhere: name unchanged
    // Only SN3's file is checked here; log.csv, read next, still holds just the two earlier rows.
    EXPECT_TRUE(std::filesystem::exists(dir.file("LOG.CSV.bak")));

    CNK_csv t;
    ASSERT_EQ(t.load(path), 0);
    ASSERT_EQ(t.getStrRows().size(), 2u);
    // Row 1 is SN2, and column 3 is errString.
    EXPECT_EQ(t.getStrRows()[1][3], "out; of  spec");
    EXPECT_EQ(t.getStrRows()[1][2], "57366");
    // Column 10 is Gain: eight fixed columns plus two attributes before it.
    EXPECT_EQ(t.getColInfo()[10].upperLimit, 4.0);
    EXPECT_TRUE(t.getColInfo()[10].isParametric);

    if (nktest::havePython()) {
        // Python's csv module reports the record count and the number of distinct field counts
        // among the lines after the title. "6 1" means every one of those lines has the same
        // number of cells. The trailing comma yields an empty last field, hence the final "|".
        const std::string out = runPython(dir,
                                          "import csv,sys\n"
                                          "r=list(csv.reader(open(sys.argv[1],newline='')))\n"
                                          "print(len(r),len(set(map(len,r[1:]))));print('|'.join(r[5]))\n",
                                          path);
        EXPECT_EQ(out, "6 1\nSN2|FAIL|57366|out; of  spec|2026-01-02 03:04:05|2026-01-02 03:04:09|789.500|4.250|"
                       "F1; rev B|3|NA|NA|NA|\n");
    }
}

// A crash mid-append leaves the last row without its line end (or cut inside a
// cell): the next row still starts a line of its own, and a file that ends whole
// gets no blank line.
TEST(CsvWriter, RowAfterATornRowStandsOnItsOwnLine) {
    TempDir dir;
    Station st;
    const std::string path = dir.file("log.csv");
    // A cut of 1 removes only the final line end; a cut of 9 also cuts into the last cells of SN1.
    for (size_t cut : {size_t(1), size_t(9)}) {
        SCOPED_TRACE(cut);
        std::filesystem::remove(path);
        ASSERT_EQ(st.write(path, "SN1", 0), 0);
        const std::string whole = readFile(path);
        writeFile(path, whole.substr(0, whole.size() - cut));
        ASSERT_EQ(st.write(path, "SN2", 0), 0);
        ASSERT_EQ(st.write(path, "SN3", 0), 0);
        const std::vector<std::string> lines = splitLines(readFile(path));
        // Seven lines: four head lines, the torn SN1 row, then SN2 and SN3. There is no blank
        // line, and SN2 is not glued onto SN1.
        ASSERT_EQ(lines.size(), 7u);
        // The torn row keeps what survived, as a prefix of the original SN1 line.
        EXPECT_EQ(lines[4], splitLines(whole)[4].substr(0, lines[4].size()));
        EXPECT_EQ(lines[5].rfind("SN2,PASS,", 0), 0u) << lines[5];
        EXPECT_EQ(lines[6].rfind("SN3,PASS,", 0), 0u) << lines[6];
        // SN2 has as many commas as the column-name line, so it was written whole after the torn
        // row.
        EXPECT_EQ(std::count(lines[5].begin(), lines[5].end(), ','), std::count(lines[1].begin(), lines[1].end(), ','));
    }
}

TEST(CsvWriter, ValueCellPerType) {
    struct Case {
        t_nkDataType type;
        double value;
        const char* cell;
    } cases[] = {
        {kNKDT_u8, -1, "255"},
        {kNKDT_u16, 70000, "4464"},
        {kNKDT_u32, -1, "4294967295"},
        {kNKDT_i32, 3e9, "-1294967296"},
        {kNKDT_u64, 18446744073709549568.0, "18446744073709549568"},
        {kNKDT_i64, -9e18, "-9000000000000000000"},
        {kNKDT_float, 16777217, "16777216.000000"},  // single precision
        {kNKDT_double, 16777217.25, "16777217.250000"},
    };
    TempDir dir;
    std::vector<t_nkDataItem> items;
    // Every item is named "v" with no limits; the writer accepts the repeated name.
    for (const Case& c : cases) items.push_back(dataItem("v", c.type, kNK_noValue, kNK_noValue, c.value));
    CNK_csvWriter w;
    for (const auto& it : items) ASSERT_EQ(w.addData(&it), 0);
    const std::string path = dir.file("types.csv");
    ASSERT_EQ(w.write(path.c_str(), "T", "1", "SN", 0, "", "a", "b", 0, 0), 0);
    const std::vector<std::string> lines = splitLines(readFile(path));
    ASSERT_EQ(lines.size(), 5u);
    std::vector<std::string> cells;
    // The loop splits the row at commas and keeps cells from index 8 on, skipping the fixed
    // columns. The trailing comma makes the last find land at the end of the line, which ends the
    // loop.
    for (size_t p = 0, n = 0; p < lines[4].size(); ++n) {
        const size_t comma = lines[4].find(',', p);
        if (n >= 8) cells.push_back(lines[4].substr(p, comma - p));
        p = comma + 1;
    }
    ASSERT_EQ(cells.size(), std::size(cases));
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i], cases[i].cell) << i;
}

TEST(CsvWriter, RegistrationLimits) {
    CNK_csvWriter w;
    testing::internal::CaptureStderr();
    struct Case {
        u32 max;
        u16 code;
        u32 stored;
    } cases[] = {{100, 0, 2048}, {4095, 0, 4095}, {4096, kNKErr_invalidParam, 4095}, {0, kNKErr_invalidParam, 4095}};
    for (const Case& c : cases) {
        EXPECT_EQ(w.setEntryCntMax(c.max), c.code) << c.max;
        EXPECT_EQ(w.getEntryCntMax(), c.stored) << c.max;
    }
    // reset brings the maximum back to 2048.
    w.reset();
    EXPECT_EQ(w.getEntryCntMax(), 2048u);
    t_nkDataItem it = dataItem("x", kNKDT_double, 0, 1, 0);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(w.addData(&it), 0);
    // 2048 items fill the writer; the 2049th is refused.
    EXPECT_EQ(w.addData(&it), kNKErr_invalidCondition);
    // The array keeps the size it was made with.
    EXPECT_EQ(w.setEntryCntMax(4000), 0);
    // setEntryCntMax(4000) succeeds, but the next add is still refused.
    EXPECT_EQ(w.addData(&it), kNKErr_invalidCondition);
    EXPECT_EQ(w.addAttr(nullptr), kNKErr_invalidPointer);
    const std::string err = testing::internal::GetCapturedStderr();
    // Each refusal prints the failed condition text in quotes on stderr.
    EXPECT_NE(err.find("\"_dataCnt<_entryCntMax\""), std::string::npos);
    EXPECT_NE(err.find("\"entryCntMax<4096\""), std::string::npos);
}

TEST(CsvWriter, RefusesBadArgumentsAndKeepsTheFileOnFailure) {
    TempDir dir;
    Station st;
    const std::string p = dir.file("t.csv");
    struct Case {
        const char *path, *title, *version, *sn, *start, *stop;
        u16 code;
    } cases[] = {
        {"", "T", "V", "S", "a", "b", kNKErr_invalidPointer}, {p.c_str(), nullptr, "V", "S", "a", "b", kNKErr_invalidPointer},
        {p.c_str(), "T", "", "S", "a", "b", kNKErr_invalidPointer}, {p.c_str(), "T", "V", "", "a", "b", kNKErr_invalidCondition},
        {p.c_str(), "T", "V", "S", nullptr, "b", kNKErr_invalidCondition}, {p.c_str(), "T", "V", "S", "a", "", kNKErr_invalidCondition},
        {"/nonexistent-dir/t.csv", "T", "V", "S", "a", "b", kNKErr_fileOpenFailed},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases)
        EXPECT_EQ(st.w.write(c.path, c.title, c.version, c.sn, 0, nullptr, c.start, c.stop, 0, 0), c.code);
    EXPECT_FALSE(std::filesystem::exists(p));

    // A row that cannot be written whole is taken back; a new file is not left behind.
    ASSERT_EQ(st.write(p, "SN1", 0), 0);
    const std::string before = readFile(p);
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // The signal is ignored so that exceeding the size limit makes the write fail with an error
    // instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The limit is set below the file's current size, so appending to the existing file and
    // writing a new file's head must both fail.
    small.rlim_cur = before.size() - 10;  // below the old file: appending fails at once
    setrlimit(RLIMIT_FSIZE, &small);
    const u16 rowFailed = st.write(p, "SN2", 0);
    const u16 headerFailed = st.write(dir.file("fresh.csv"), "SN2", 0);
    // The old limit is restored before any assertion, so a failed check cannot leave later writes
    // limited.
    setrlimit(RLIMIT_FSIZE, &old);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rowFailed, kNKErr_fileWriteFailed);
    EXPECT_EQ(headerFailed, kNKErr_fileWriteFailed);
    // The existing file is unchanged byte for byte after the failed append.
    EXPECT_EQ(readFile(p), before);
    EXPECT_FALSE(std::filesystem::exists(dir.file("fresh.csv")));
}

namespace {

// Another program starts the file while this one writes its first rows: between
// this writer's look for the file and its rename.
std::string g_meanwhilePath, g_meanwhileText;
int startFileMeanwhile(const std::string& path) {
    // Installed as the write-fault hook, this creates the target file with another writer's
    // content, but only if the file is still missing, so it acts at most once per target.
    if (path == g_meanwhilePath && !std::filesystem::exists(path)) writeFile(path, g_meanwhileText);
    return 0;
}

}  // namespace

// A new file is made whole beside its place; one that another program made in the
// meantime is not replaced (its rows would be lost) but gets this writer's row.
TEST(CsvWriter, AFileStartedMeanwhileByAnotherProgramGetsTheRowNotReplaced) {
    TempDir dir;
    Station st;
    // A normal write prepares the other program's content: a complete head plus a THEIRS row.
    ASSERT_EQ(st.write(dir.file("theirs.csv"), "THEIRS", 0), 0);
    g_meanwhileText = readFile(dir.file("theirs.csv"));
    g_meanwhilePath = dir.file("day.csv");
    // The hook is active only around this one write.
    pf::file::setWriteFault(startFileMeanwhile);
    const u16 rc = st.write(g_meanwhilePath, "SN1", 0);
    pf::file::setWriteFault(nullptr);
    EXPECT_EQ(rc, 0);
    const std::vector<std::string> lines = splitLines(readFile(g_meanwhilePath));
    ASSERT_EQ(lines.size(), 6u);
    // The other program's five lines come first, intact, and SN1 follows as the sixth line.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), splitLines(g_meanwhileText));
    EXPECT_EQ(lines[5].rfind("SN1,PASS,", 0), 0u) << lines[5];
    // Only theirs.csv and day.csv remain, so the writer left no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

// A leftover of an earlier process with this one's id whose time reads newer than
// this process's start (a clock set back since the kill, a file server's clock
// ahead) is kept by the sweep; holding the name the day's first row would be
// written under, it must not cost that row.
TEST(CsvWriter, LeftoversTheSweepKeepsHoldingTheNextNamesCostNoRow) {
    TempDir dir;
    const std::string folder = dir.file("Statistics");
    std::filesystem::create_directory(folder);
    const unsigned long next = nktest::nextTempSerial(dir.path());
    ASSERT_GT(next, 0u);
    // The helpers place leftovers on the next eight temporary names in the folder. After the write
    // each must still read "half", so none was overwritten or removed, yet the row still landed.
    const std::vector<std::string> leftovers = nktest::leftoversOnTheNextNames(folder, next, 8);

    Station st;
    const std::string path = folder + "/day.csv";
    ASSERT_EQ(st.write(path, "SN1", 0), 0);
    for (const std::string& l : leftovers) EXPECT_EQ(readFile(l), "half") << l;
    // Without Python, the test is skipped after the checks above have run.
    if (!nktest::havePython()) GTEST_SKIP() << "no Debian python";
    const std::string out = runPython(dir,
                                      "import csv,sys\n"
                                      "r=list(csv.reader(open(sys.argv[1],newline='')))\n"
                                      "print(len(r),r[1][0],r[1][10],r[4][0],r[4][10])\n",
                                      path);
    // Five records: four head lines plus SN1. Column 10's header is Gain, and SN1's Gain is
    // 2.500000.
    EXPECT_EQ(out, "5 SerialNumber Gain SN1 2.500000\n");
}

TEST(CsvWriter, ConcurrentWritersNeverInterleave) {
    TempDir dir;
    const std::string path = dir.file("shared.csv");
    constexpr int kThreads = 6, kRows = 40;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Station st;  // a writer per thread, one file
            for (int r = 0; r < kRows; ++r) {
                const std::string sn = "T" + std::to_string(t) + "R" + std::to_string(r);
                EXPECT_EQ(st.write(path, sn.c_str(), 0), 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::vector<std::string> lines = splitLines(readFile(path));
    // One head plus 6 × 40 = 240 rows, so no row was lost and no head was repeated.
    ASSERT_EQ(lines.size(), 4u + kThreads * kRows);
    int headers = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("CG Station,", 0) == 0) ++headers;
        if (i >= 4) {
            // 13 commas per line: 8 fixed, 2 attribute and 3 data cells, each followed by a comma.
            // A mixed line would show a different count.
            EXPECT_EQ(std::count(lines[i].begin(), lines[i].end(), ','), 13) << lines[i];
        }
    }
    // Exactly one title line, although six writers may each have found the file missing.
    EXPECT_EQ(headers, 1);
}

namespace {

// Writes a row through another writer from inside the log relay, as a station
// window that logs to the summary CSV would.
struct RowFromRelay : INK_logRelay {
    Station other;
    std::string path;
    u16 got = 0xFFFF;
    void onLogRelay(const char*) override {
        // The sentinel 0xFFFF makes only the first relayed log line write a row; got then holds
        // that write's return code.
        if (got == 0xFFFF) got = other.write(path, "SN-relay", 0);
    }
};

}  // namespace

TEST(CsvWriter, FailureIsReportedAfterTheFileLockIsLetGo) {
    TempDir dir;
    CNK_logManager lm;
    lm.setVerboseLevel(kVL1);
    RowFromRelay relay;
    relay.path = dir.file("summary.csv");
    lm.setLogRelay(&relay);
    Station st;
    ASSERT_EQ(st.w.setLogManager(&lm), 0);

    testing::internal::CaptureStdout();
    // The failing write runs on its own thread. If its report ran while the file lock was held,
    // the relay's write would wait forever.
    auto failed = std::async(std::launch::async, [&] { return st.write("/nonexistent-dir/t.csv", "SN1", 0); });
    if (failed.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        std::fprintf(stderr, "write deadlocked: its report ran under the file lock\n");
        // A hung thread cannot be joined, so the process exits at once instead of hanging the test
        // run.
        std::_Exit(1);
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failed.get(), kNKErr_fileOpenFailed);
    // The relay's write returned 0, and the summary file holds its head plus the one SN-relay row.
    EXPECT_EQ(relay.got, 0);
    EXPECT_EQ(splitLines(readFile(relay.path)).size(), 5u);
}

// ================================================================ CSV to property list

namespace {

// Three units: one passing, one with Gain 5 above its limit 4 and an error, and
// one whose Gain was never measured.
std::string writeUnits(const TempDir& dir) {
    Station st;
    const std::string path = dir.file("units.csv");
    EXPECT_EQ(st.write(path, "SN1", 0), 0);
    // Gain 5 lies above its upper limit 4; error 7 comes with the message "gain high".
    st.data[0].value = 5;
    EXPECT_EQ(st.write(path, "SN2", 7, "gain high"), 0);
    // With Gain unmeasured, SN3's row holds NA for it.
    st.data[0].value = kNK_noValue;
    EXPECT_EQ(st.write(path, "SN3", 0), 0);
    return path;
}

}  // namespace

TEST(CsvToPlist, RecordsLoadInPlistlib) {
    if (!nktest::havePython()) GTEST_SKIP() << "no Debian python";
    TempDir dir;
    const std::string csv = writeUnits(dir);
    ASSERT_EQ(nkUtil_csvToPlist(csv.c_str(), nullptr, false, false, false), 0);
    const std::string out = runPython(dir,
                                      "import plistlib,sys\n"
                                      "d=plistlib.load(open(sys.argv[1],'rb'))\n"
                                      "print(sorted(d))\n"
                                      "u=d['1'];print(sorted(u['Attributes'].items()))\n"
                                      "print(u['OverallResult'],u['StartTime'],u['StopTime'])\n"
                                      "for t in u['Tests']: print(t['testname'],t['upperlimit'],t['lowerlimit'],"
                                      "t['value'],t['priority'],t['result'],t['failure_message'])\n"
                                      "print([t['testname'] for t in d['2']['Tests']])\n",
                                      dir.file("units.plist"));
    // Records are keyed 0..2. SN2's attributes include the registered attributes plus serial
    // number, software name and version. errCode's message combines the code and the error string
    // as err[7]=gain high. Every test carries a "Failed" message even when it passes. SN3's list
    // has no Gain because it was never measured.
    EXPECT_EQ(out,
              "['0', '1', '2']\n"
              "[('Fixture', 'F1; rev B'), ('Slot', '3'), ('serialnumber', 'SN2'), ('softwarename', 'CG Station'), "
              "('softwareversion', '1.4')]\n"
              "FAIL 2026-01-02 03:04:05 2026-01-02 03:04:09\n"
              "timeStamp NA NA 789.500 0 PASS Failed timeStamp\n"
              "testTime NA NA 4.250 0 PASS Failed testTime\n"
              "errCode 0 0 7 0 FAIL err[7]=gain high\n"
              "Gain 4.000000 1.000000 5.000000 0 FAIL Failed Gain\n"
              "Trim 100 -100 44 0 PASS Failed Trim\n"
              "Skew 5 NA -1 0 PASS Failed Skew\n"
              "['timeStamp', 'testTime', 'errCode', 'Trim', 'Skew']\n");
}

TEST(CsvToPlist, ConfigColumnsAndBareErrorCodes) {
    TempDir dir;
    const std::string csv = dir.file("c.csv"), out = dir.file("c.plist");
    writeFile(csv,
              "St,Version: 2.0 ,\n"
              "SerialNumber,overallResult,errCode,errString,startTime,stopTime,CONFIG,V,\n"
              "Upper Limit----->,,0,,,,9,9,\n"
              "Lower Limit----->,,0,,,,1,1,\n"
              "SN1,FAIL,12,,a,b,50,x,\n");
    // This CSV has no timeStamp or testTime columns, yet the expected tests still begin with
    // timeStamp and testTime.
    ASSERT_EQ(nkUtil_csvToPlist(csv.c_str(), out.c_str(), false, false, false), 0);
    pf::plist::Value v;
    std::string err;
    ASSERT_TRUE(pf::plist::readFile(out, v, &err)) << err;
    const pf::plist::Value& unit = *v.find("0");
    // ": 2.0 " loses only its leading space; the trailing space stays in the version.
    EXPECT_EQ(unit.find("Attributes")->find("softwareversion")->str(), "2.0 ");
    std::string tests;
    for (const auto& t : unit.find("Tests")->items())
        tests += t.find("testname")->str() + "=" + t.find("result")->str() + ":" + t.find("failure_message")->str() + " ";
    // CONFIG is passed over whatever it holds; V is not a number; no errString keeps the plain message.
    EXPECT_EQ(tests, "timeStamp=PASS:Failed timeStamp testTime=PASS:Failed testTime errCode=FAIL:Failed errCode ");
}

TEST(CsvToPlist, OptionsAndFailures) {
    TempDir dir;
    const std::string csv = writeUnits(dir);
    const std::string out = dir.file("o.plist");
    auto load = [&](pf::plist::Value& v) {
        std::string err;
        ASSERT_TRUE(pf::plist::readFile(out, v, &err)) << err;
    };
    auto testNames = [](const pf::plist::Value& unit) {
        std::string names;
        for (const auto& t : unit.find("Tests")->items()) names += t.find("testname")->str() + " ";
        return names;
    };

    // With the first two flags set, conversion stops at the first failing test per unit, and the
    // serial number is left out of the attributes.
    ASSERT_EQ(nkUtil_csvToPlist(csv.c_str(), out.c_str(), true, true, false), 0);
    pf::plist::Value v;
    load(v);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(testNames(*v.find("1")), "timeStamp testTime errCode ");  // stops at the failing errCode
    EXPECT_EQ(testNames(*v.find("2")), "timeStamp testTime errCode ");  // unmeasured Gain stops it too
    EXPECT_EQ(v.find("0")->find("Attributes")->find("serialnumber"), nullptr);  // simple
    EXPECT_EQ(v.find("0")->find("Attributes")->find("Slot")->str(), "3");

    // With only the third flag set, just the last unit, SN3, is written, under key 0.
    ASSERT_EQ(nkUtil_csvToPlist(csv.c_str(), out.c_str(), false, false, true), 0);
    load(v);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v.find("0")->find("Attributes")->find("serialnumber")->str(), "SN3");

    testing::internal::CaptureStderr();
    // The head lines without any unit: nothing is written.
    writeFile(dir.file("head.csv"), readFile(csv).substr(0, readFile(csv).find("SN1,")));
    // A file with no units gives kNKErr_dataCheckError and writes no property list.
    EXPECT_EQ(nkUtil_csvToPlist(dir.file("head.csv").c_str(), nullptr, false, false, false), kNKErr_dataCheckError);
    EXPECT_FALSE(std::filesystem::exists(dir.file("head.plist")));
    EXPECT_EQ(nkUtil_csvToPlist(nullptr, nullptr, false, false, false), kNKErr_invalidParam);
    EXPECT_EQ(nkUtil_csvToPlist(dir.file("none.csv").c_str(), nullptr, false, false, false), kNKErr_fileOpenFailed);
    // A unit line still being written is a format error, and the property list of
    // the last complete conversion stays as it was.
    writeFile(dir.file("open.csv"), readFile(csv) + "SN4,PASS");
    // The unfinished SN4 row fails the whole conversion, and o.plist still holds the one record
    // from the previous conversion.
    EXPECT_EQ(nkUtil_csvToPlist(dir.file("open.csv").c_str(), out.c_str(), false, false, false), kNKErr_invalidFormat);
    load(v);
    EXPECT_EQ(v.size(), 1u);
    // An output path inside a missing folder gives kNKErr_fileWriteFailed.
    EXPECT_EQ(nkUtil_csvToPlist(csv.c_str(), dir.file("no/such/dir.plist").c_str(), false, false, false),
              kNKErr_fileWriteFailed);
    testing::internal::GetCapturedStderr();

    // The default name replaces the extension of the file's own name only.
    std::filesystem::create_directories(dir.file("v1.2"));
    // The folder name contains a dot but the file has no extension, so the default output is
    // run.plist, not a name cut at the folder's dot.
    std::filesystem::copy_file(csv, dir.file("v1.2/run"));
    // An empty output path takes the default name, just as null does.
    ASSERT_EQ(nkUtil_csvToPlist(dir.file("v1.2/run").c_str(), "", false, false, false), 0);
    EXPECT_TRUE(std::filesystem::exists(dir.file("v1.2/run.plist")));
}
