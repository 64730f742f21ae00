// The summary CSV: byte layout, second readers, failures and concurrent appends.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nk_csv.h"
#include "nk_file.h"
#include "nk_gtest_util.h"
#include "nk_test.h"
#include "nk_test_util.h"

using nktest::readFile;
using nktest::runPython;
using nktest::TempDir;

namespace {

// kNone is passed as a limit to mean that the column has none.
constexpr double kNone = kNK_noValue;

// Local-time texts of the golden file are UTC.
struct UtcZone {
    // old and had record whether TZ was set, so the destructor can restore it or remove it. tzset
    // follows each change so that local-time conversions pick it up.
    std::string old;
    bool had = false;
    UtcZone() {
        if (const char* tz = std::getenv("TZ")) {
            old = tz;
            had = true;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (had) setenv("TZ", old.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
};

// Six symbols across two items cover double, signed and unsigned integers, string, float and
// uint64. The true on slot makes its upper-limit cell read ATTR (see the second test).
void declare(CNK_testData& td) {
    ASSERT_EQ(td.addDataSymbol("T1", "volt", "double", 1.5, 2.5, "V", false), 0);
    ASSERT_EQ(td.addDataSymbol("T1", "count", "int32_t", -3, 7, "", false), 0);
    ASSERT_EQ(td.addDataSymbol("T1", "name", "string", kNone, kNone, "", false), 0);
    ASSERT_EQ(td.addDataSymbol("T2", "slot", "uint8_t", 0, 1, "", true), 0);
    ASSERT_EQ(td.addDataSymbol("T2", "nolim", "float", kNone, std::nan(""), "mm", false), 0);
    ASSERT_EQ(td.addDataSymbol("T2", "big", "uint64_t", 0, 1.8446744073709552e19, "", false), 0);
}

// A NaN nolim is left unrecorded, so its cell stays empty. overwrite_for_summary_csv pins the time
// values to 800000000.0 and 12.3456, which makes every row reproducible byte for byte.
void unit(CNK_testData& td, double volt, double count, const std::string& name, double slot, double nolim,
          double big) {
    td.reset();
    td.recordData("T1", "volt", volt);
    td.recordData("T1", "count", count);
    td.recordData("T1", "name", name);
    td.recordData("T2", "slot", slot);
    if (!std::isnan(nolim)) td.recordData("T2", "nolim", nolim);
    td.recordData("T2", "big", big);
    td.overwrite_for_summary_csv(800000000.0, 12.3456);
}

}  // namespace

TEST(SummaryCsv, GoldenFileAndSecondReaders) {
    // Local-time texts must come out in UTC to match the golden file.
    UtcZone utc;
    TempDir dir;
    const std::string path = dir.file("summary.csv");
    CNK_testData td;
    declare(td);
    // The name holds a comma and a newline, which must be quoted. The value 9223372036854777856.0
    // is 2^63 + 2048, the next double above 2^63, so it lies beyond int64.
    unit(td, 2.0, 5, "ab,c\nd", 1, std::nan(""), 9223372036854777856.0);
    ASSERT_EQ(td.add_to_summary_csv(path, "SN1", "ST-01", "cfg,A", "CG Summary, v1", true, -1, true), 0);
    unit(td, 3.0, 5, "", 0, 0.25, 0);
    // The error text contains a comma, so errStr must be quoted too.
    td.recordError(0xE016, "volt, OOS");
    td.recordError(5, "second");
    ASSERT_EQ(td.add_to_summary_csv(path, "SN2", "ST-01", "cfg,A", "CG Summary, v1", true, -1, true), 0);
    unit(td, 3.0, 9, "x", 1, std::nan(""), 1);
    ASSERT_EQ(td.add_to_summary_csv(path, "SN3", "ST-01", "cfg,A", "CG Summary, v1", true, -1, true), 0);
    // Byte-exact comparison: any change to number format, quoting or column order breaks this
    // test.
    EXPECT_EQ(readFile(path), readFile(std::string(NK_TEST_DATA_DIR) + "/fw_summary_golden.csv"));

    if (nktest::havePython()) {
        // 8 rows: title, header, upper, lower and unit rows, then three units. Column 11 is
        // T1::volt here; with the failing-items column turned off it would be 10, as in the next
        // test.
        const std::string out = runPython(dir,
                                          "import csv, sys\n"
                                          "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                                          "assert len(rows) == 8, rows\n"
                                          "assert len({len(r) for r in rows[1:]}) == 1, [len(r) for r in rows]\n"
                                          "assert rows[1][11] == 'T1::volt' and rows[2][11] == '2.500000'\n"
                                          "assert rows[4][11] == 'V' and rows[5][11] == '2.000000'\n"
                                          "print('ok')\n",
                                          path);
        EXPECT_EQ(out, "ok\n");
    }
    CNK_csvParser parser;
    ASSERT_EQ(parser.load(path.c_str(), kVL1), 0);
    // The three unit rows are the data rows, indexed from 0, so row 1 is SN2 with volt 3.0.
    EXPECT_EQ(parser.getDataRow(), 3);
    const int volt = parser.findColIdx("T1::volt");
    ASSERT_GE(volt, 0);
    EXPECT_EQ(parser.getStr(1, volt), "3.000000");
}

TEST(SummaryCsv, WithoutFailingItemsAndNanAsEmpty) {
    TempDir dir;
    const std::string path = dir.file("s.csv");
    CNK_testData td;
    declare(td);
    unit(td, 2.0, 5, "n", 1, std::nan(""), 1);
    // Count 50 is above its upper limit of 7, so the unit FAILs, but with the failing-items column
    // off, nothing names the failing symbol.
    td.recordData("T1", "count", 50);  // failing, but no column for it
    ASSERT_EQ(td.add_to_summary_csv(path, "SN1", "ST-01", "", "", false, 0, false), 0);
    const std::vector<std::string> lines = nktest::splitLines(readFile(path));
    // Header, upper, lower and unit rows, plus one data row.
    ASSERT_EQ(lines.size(), 5u);  // no title line
    EXPECT_EQ(lines[0], "SerialNumber,Test Pass/Fail Status,errCode,errStr,TesterID,config,timeStamp,StartTime,"
                        "EndTime,TestTime,T1::volt,T1::count,T1::name,T2::slot,T2::nolim,T2::big");
    // nolim's NaN upper limit prints as nan. big's 1.8446744073709552e19, which is 2^64, prints as
    // 18446744073709551615, the uint64 maximum. The string column stays blank and slot reads ATTR.
    EXPECT_EQ(lines[1], "Upper Limit ----->,,,,,,,,,,2.500000,7,,ATTR,nan,18446744073709551615");
    EXPECT_EQ(lines[3], "Measurement Unit ----->,,,,,,,,,sec,V,,,,mm,");
    EXPECT_EQ(lines[4].substr(0, 13), "SN1,FAIL,-1,,");
    // The empty cell between 1 and 1 is the unrecorded nolim.
    EXPECT_EQ(lines[4].substr(lines[4].size() - 19), ",2.000000,50,n,1,,1");

    // maxFailingItems bounds the list.
    td.recordData("T1", "volt", 9.0);
    const std::string p2 = dir.file("s2.csv");
    ASSERT_EQ(td.add_to_summary_csv(p2, "SN2", "ST-01", "", "", true, 1, true), 0);
    EXPECT_NE(readFile(p2).find(",T1::volt;,9.000000,"), std::string::npos);
}

// A quote in tester text would make a standard reader join cells up to the next
// quote, rows and all: it is written as an apostrophe.
TEST(SummaryCsv, QuotesInTesterTextKeepEveryRowWhole) {
    if (!nktest::havePython()) GTEST_SKIP() << "no Python";
    TempDir dir;
    const std::string path = dir.file("quotes.csv");
    CNK_testData td;
    declare(td);
    // Quotes appear at the start, in the middle, and twice in one name.
    const char* names[] = {"TSW \"3.2", "plain", "x\"y\"", "last"};
    for (int u = 0; u < 4; ++u) {
        unit(td, 2.0, 5, names[u], 1, 0.5, 1);
        // The error text on the third unit carries quotes as well, to check errStr.
        if (u == 2) td.recordError(5, "bad \"x\"");
        ASSERT_EQ(td.add_to_summary_csv(path, "SN" + std::to_string(u), u == 0 ? "ST\"1" : "ST", "", "Day", true, -1,
                                        true),
                  0);
    }
    const std::string out = runPython(dir,
                                      "import csv, sys\n"
                                      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                                      "data = rows[5:]\n"
                                      "print(len(data), {len(r) for r in rows[1:]})\n"
                                      "h = rows[1]\n"
                                      "print([r[h.index('T1::name')] for r in data], data[0][h.index('TesterID')],\n"
                                      "      data[2][h.index('errStr')])\n",
                                      path);
    // Four data rows, and every row after the title has 17 cells. Quotes became apostrophes in
    // T1::name, TesterID and errStr, and errStr ends with a semicolon.
    EXPECT_EQ(out, "4 {17}\n[\"TSW '3.2\", 'plain', \"x'y'\", 'last'] ST'1 bad 'x';\n");
}

TEST(SummaryCsv, RefusalsAndUnopenableFile) {
    TempDir dir;
    CNK_logManager lm;
    CNK_testData td;
    td.setLogManager(&lm);
    // The log manager reports the failed open on stdout, so stdout is captured to check for it.
    testing::internal::CaptureStdout();
    // With no symbols declared, the call is refused with kNKErr_invalidCondition before any
    // argument is checked.
    EXPECT_EQ(td.add_to_summary_csv(dir.file("a.csv"), "SN", "T", "", "", true, -1, true), kNKErr_invalidCondition);
    declare(td);
    // An empty path, serial number or tester ID is each refused with kNKErr_invalidParam.
    EXPECT_EQ(td.add_to_summary_csv("", "SN", "T", "", "", true, -1, true), kNKErr_invalidParam);
    EXPECT_EQ(td.add_to_summary_csv(dir.file("a.csv"), "", "T", "", "", true, -1, true), kNKErr_invalidParam);
    EXPECT_EQ(td.add_to_summary_csv(dir.file("a.csv"), "SN", "", "", "", true, -1, true), kNKErr_invalidParam);
    EXPECT_EQ(td.add_to_summary_csv(dir.file("no/such/folder.csv"), "SN", "T", "", "", true, -1, true),
              kNKErr_fileOpenFailed);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("\"fp!=NULL\""), std::string::npos) << out;
    // No refusal creates the file.
    EXPECT_FALSE(nkFile_isFileExist(dir.file("a.csv")));
    EXPECT_GT(td._testTime, 0.0);  // the end was marked
}

TEST(SummaryCsv, FailedWriteTakesTheRowBack) {
    TempDir dir;
    const std::string path = dir.file("full.csv");
    CNK_testData td;
    declare(td);
    unit(td, 2.0, 5, "n", 1, 0.5, 1);
    ASSERT_EQ(td.add_to_summary_csv(path, "SN1", "T", "", "", true, -1, true), 0);
    const std::string before = readFile(path);
    testing::internal::CaptureStderr();
    // Allowing only 20 bytes beyond the current size makes the second row's write fail. The file
    // must then read exactly as before, with no partial row left.
    const u16 rc = nktest::withFileSizeLimit(before.size() + 20,
                                             [&] { return td.add_to_summary_csv(path, "SN2", "T", "", "", true, -1, true); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, kNKErr_fileWriteFailed);
    EXPECT_EQ(readFile(path), before);
}

// The day's first write killed part-way (here by the file size limit's signal, as
// a crash or a power cut would stop it): no file with a torn header stays for the
// day's rows to land under. The next unit starts the file afresh, whole, and the
// killed writer's temporary goes with it.
TEST(SummaryCsv, AFirstWriteKilledPartWayLeavesNoTornHeader) {
    TempDir dir;
    const std::string path = dir.file("day.csv");
    CNK_testData td;
    declare(td);
    unit(td, 2.0, 5, "n", 1, 0.5, 1);
    const pid_t child = fork();
    if (child == 0) {
        // The 60-byte limit stops the first write inside the header. Core dumps are turned off so
        // the deliberate kill leaves none behind.
        const struct rlimit noCore = {0, 0}, cut = {60, 60};
        setrlimit(RLIMIT_CORE, &noCore);
        // The default action of SIGXFSZ ends the process, just as a crash would.
        std::signal(SIGXFSZ, SIG_DFL);
        setrlimit(RLIMIT_FSIZE, &cut);
        td.add_to_summary_csv(path, "SN1", "ST-01", "", "Day", true, -1, true);
        // This line is reached only if the write was not killed, and the exit status 3 then fails
        // the check below.
        _exit(3);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must have died from SIGXFSZ rather than exiting.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    EXPECT_FALSE(std::filesystem::exists(path));

    unit(td, 3.0, 6, "m", 0, 0.5, 1);
    ASSERT_EQ(td.add_to_summary_csv(path, "SN2", "ST-01", "", "Day", true, -1, true), 0);
    std::vector<std::string> names;
    // Only day.csv remains, so the killed writer's temporary file has been removed.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"day.csv"});
    if (!nktest::havePython()) GTEST_SKIP() << "no Python";
    const std::string out = runPython(dir,
                                      "import csv, sys\n"
                                      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                                      "print(rows[0], len(rows), len(rows[1]), [len(r) for r in rows[2:]])\n"
                                      "print([r[0] for r in rows[2:]])\n",
                                      path);
    // Title, header, three limit rows and SN2 make 6 rows. The header and every later row have 17
    // cells, and SN1 is absent.
    EXPECT_EQ(out, "['Day', ''] 6 17 [17, 17, 17, 17]\n"
                   "['Upper Limit ----->', 'Lower Limit ----->', 'Measurement Unit ----->', 'SN2']\n");
}

TEST(SummaryCsv, ConcurrentAppendsAreWholeRows) {
    TempDir dir;
    const std::string path = dir.file("shared.csv");
    // 16 threads each append 50 rows to one file, each through its own CNK_testData.
    constexpr int kThreads = 16, kRows = 50;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CNK_testData td;  // one per session, as the station has
            td.addDataSymbol("T", "thread", "int32_t", kNone, kNone, "", false);
            td.addDataSymbol("T", "row", "int32_t", kNone, kNone, "", false);
            td.addDataSymbol("T", "pad", "string", kNone, kNone, "", false);
            for (int r = 0; r < kRows; ++r) {
                td.reset();
                td.recordData("T", "thread", t);
                td.recordData("T", "row", r);
                // Pad lengths run from 300 to 855 bytes (300 + 37 × 15), so rows differ in size,
                // and any interleaving would show up as a broken row.
                td.recordData("T", "pad", std::string(300 + 37 * t, 'x'));
                if (td.add_to_summary_csv(path, "SN" + std::to_string(t), "ST", "", "Shared", true, -1, true) != 0)
                    failures.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    if (!nktest::havePython()) GTEST_SKIP() << "no Python";
    // Exactly one title and one header, then 800 data rows of 14 cells each (11 fixed columns and
    // 3 symbols). Every (thread, row) pair must appear once, with the pad matching its thread.
    const std::string out = runPython(dir,
                                      "import csv, sys\n"
                                      "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                                      "assert rows[0] == ['Shared', ''], rows[0]\n"
                                      "assert sum(1 for r in rows if r and r[0] == 'SerialNumber') == 1\n"
                                      "data = rows[5:]\n"
                                      "assert len(data) == 800, len(data)\n"
                                      "assert all(len(r) == 14 for r in data)\n"
                                      "seen = {(r[11], r[12]) for r in data}\n"
                                      "assert seen == {(str(t), str(k)) for t in range(16) for k in range(50)}\n"
                                      "assert all(r[13] == 'x' * (300 + 37 * int(r[11])) for r in data)\n"
                                      "print('ok')\n",
                                      path);
    EXPECT_EQ(out, "ok\n");
}
