// The station CSV writer against Python's csv reader, and its property-list
// converter against Python's plistlib.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <iterator>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "ZelkCsvManager.h"
#include "ZelkError.h"
#include "ZelkPaths.h"
#include "fifo_guard.h"
#include "nk_csv_append.h"
#include "nk_gtest_util.h"
#include "nk_locale_util.h"
#include "nk_test_util.h"

using nktest::TempDir;
using testing::HasSubstr;
using testing::Not;

namespace {

// Used only where a test checks whether a file exists, not what it holds.
bool exists(const std::string& path) { return std::filesystem::exists(path); }

// Builds one item with the given type, limits and value. The value-initialised item guarantees a
// terminating zero after the copied text: strncpy stops one byte short of the field, so text
// longer than the field is cut rather than left unterminated.
tZelk_CsvItem dataItem(const char* title, UInt32 type, double lower, double upper, double value,
                       const char* text = "") {
    tZelk_CsvItem item{};
    item.title = title;
    item.type = type;
    item.limitLower = lower;
    item.limitUpper = upper;
    item.value = value;
    std::strncpy(item.valueText, text, sizeof(item.valueText) - 1);
    return item;
}

// An attribute is a text item whose limits and value are zero. The writer prints its limit cells
// as "ATTRB" and its value cell as the text.
tZelk_CsvItem attribute(const char* title, const char* text) { return dataItem(title, kZCSV_Text, 0, 0, 0, text); }

// Creates a unit with fixed start and stop times, a time stamp of 123.4567 and a duration of 60.5.
// These are written as "123.457" and "60.500". A null tester drops the TesterID column, as the
// bare unit in the header test shows.
iZelk_CsvManager* unit(const char* serial, int code = 0, const char* errString = "", const char* tester = "T7") {
    return ZCSV_Create("Station", "1.2", serial, code, errString, "2026-12-11 09:00:00", "2026-12-11 09:01:00",
                       tester, 123.4567, 60.5);
}

// The record of the layout test: a tester, one attribute, one measured item.
iZelk_CsvManager* sampleUnit(const char* serial) {
    // The caller owns the returned record and must pass it to ZCSV_Delete. The checks below only
    // record failures, so a refused item still leaves a usable record.
    iZelk_CsvManager* csv = unit(serial);
    const tZelk_CsvItem fixture = attribute("Fixture", "F,1");
    const tZelk_CsvItem vbat = dataItem("vbat", kZCSV_Double, 3.0, 4.2, 3.7);
    EXPECT_EQ(ZCSV_AddItemAttr(csv, &fixture), kZErr_OK);
    EXPECT_EQ(csv->AddItemData(&vbat), kZErr_OK);  // the operation table is the same call
    return csv;
}

// The plist as "path=value" lines (dictionary keys in file order), and "keys=" of the root.
std::string flatPlist(const TempDir& dir, const std::string& plist) {
    // The Python script is written to the temporary folder and run on the plist. The output names
    // list entries by their index, so "0/Tests/2/testname" is the name of the third test of the
    // first unit. Other values print through str().
    const char* kFlatten = R"PY(
import plistlib, sys
sys.stdout.reconfigure(encoding="utf-8")
d = plistlib.load(open(sys.argv[1], "rb"))
print("keys=" + ",".join(d.keys()))
def walk(p, v):
    if isinstance(v, dict):
        for k, x in v.items(): walk(p + [k], x)
    elif isinstance(v, list):
        for i, x in enumerate(v): walk(p + [str(i)], x)
    else: print("/".join(p) + "=" + str(v))
walk([], d)
)PY";
    return nktest::runPython(dir, kFlatten, plist, "flatten.py");
}

// Points the var folder into a temporary folder for the conversion log.
struct VarFolder {
    // The folders are saved before the constructor body runs, so the destructor can restore them
    // even when a test fails part way.
    zelk::roots::Folders saved = zelk::roots::get();
    // Only the var folder changes. The conversion writes csv_to_plist.log there, which lets each
    // test read its own log from its temporary folder.
    explicit VarFolder(const std::string& var) {
        zelk::roots::Folders f = saved;
        f.var = var;
        zelk::roots::set(f);
    }
    ~VarFolder() { zelk::roots::set(saved); }
};

}  // namespace

// The writer is given "log" with no extension and reports "log.csv" as the file it used.
TEST(ZelkCsvWriter, WritesHeaderOnceThenOneLinePerUnit) {
    TempDir dir;
    iZelk_CsvManager* csv = sampleUnit("SN001");
    char used[2048] = {};
    // The first write creates the file with its four header lines and one unit line. The second
    // write below adds only the unit line, which is why the expected text ends with the line
    // twice.
    ASSERT_EQ(ZCSV_WriteCsvFileWithFinalFile(csv, dir.file("log").c_str(), false, used), kZErr_OK);
    EXPECT_EQ(std::string(used), dir.file("log.csv"));
    ASSERT_EQ(ZCSV_WriteCsvFile(csv, dir.file("log").c_str(), false), kZErr_OK);
    // ZCSV_Delete takes the pointer's address and nulls it. Deleting the null pointer again is a
    // no-op.
    ZCSV_Delete(&csv);
    EXPECT_EQ(csv, nullptr);
    ZCSV_Delete(&csv);  // nothing for none

    // The attribute text "F,1" arrives as "F;1", because a comma in a cell would split it. The
    // stamp keeps three places and the double keeps six. The header row ends in a trailing comma.
    const std::string line = "SN001,PASS,0,,2026-12-11 09:00:00,2026-12-11 09:01:00,123.457,60.500,T7,F;1,3.700000,\n";
    const std::string expected =
        "Station,Version:1.2,\n"
        "SerialNumber,overallResult,errCode,errString,startTime,stopTime,timeStamp,testTime,TesterID,Fixture,vbat,\n"
        "Upper Limit----->,,0,,,,,,NA,ATTRB,4.200000,\n"
        "Lower Limit----->,,0,,,,,,NA,ATTRB,3.000000,\n" +
        line + line;
    // The limit rows print NA for the tester column and ATTRB for the attribute. Their errCode
    // cell is 0.
    EXPECT_EQ(nktest::readFile(dir.file("log.csv")), expected);

    // The same bytes when the program runs with a decimal comma.
    {
        // GermanNumbers switches the process to a locale with a decimal comma when one is
        // installed. When none is installed, active() is false and both blocks are skipped,
        // because german.csv never appears.
        nktest::GermanNumbers german;
        if (german.active()) {
            iZelk_CsvManager* again = sampleUnit("SN001");
            // The same record is written twice, so the file must equal the expected header plus
            // two lines, byte for byte.
            ASSERT_EQ(ZCSV_WriteCsvFile(again, dir.file("german").c_str(), false), kZErr_OK);
            ASSERT_EQ(ZCSV_WriteCsvFile(again, dir.file("german").c_str(), false), kZErr_OK);
            ZCSV_Delete(&again);
        }
    }
    if (exists(dir.file("german.csv"))) {
        EXPECT_EQ(nktest::readFile(dir.file("german.csv")), expected);
    }

    // No tester identifier, no column; a failing unit says so.
    iZelk_CsvManager* bare = unit("SN002", 5, "timeout", nullptr);
    ASSERT_EQ(ZCSV_WriteCsvFile(bare, dir.file("bare.csv").c_str(), false), kZErr_OK);
    ZCSV_Delete(&bare);
    const std::vector<std::string> lines = nktest::splitLines(nktest::readFile(dir.file("bare.csv")));
    // The four header lines plus one unit line. Without a tester there are 8 fixed columns instead
    // of 9.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "SerialNumber,overallResult,errCode,errString,startTime,stopTime,timeStamp,testTime,");
    EXPECT_EQ(lines[4], "SN002,FAIL,5,timeout,2026-12-11 09:00:00,2026-12-11 09:01:00,123.457,60.500,");
}

TEST(ZelkCsvWriter, CellTextsFollowTheirType) {
    // kZelk_noValue is the writer's marker for an absent limit or value, printed as NA.
    const double na = kZelk_noValue, inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const struct {
        UInt32 type;
        double lower, upper, value;
        const char* text;
        const char* cells;  // upper, lower, value
    } rows[] = {
        {kZCSV_Double, na, 1.5, na, "", "1.500000|NA|NA"},
        {kZCSV_UInt8, 0, 255, 300, "", "255|0|44"},  // through 32 bits to 8
        {kZCSV_UInt8, 0, 1e12, -1, "", "255|0|255"},  // clamped to 32 bits, then narrowed
        {kZCSV_SInt8, -128, 127, -129, "", "127|-128|127"},
        {kZCSV_UInt16, 0, 70000, 65537, "", "4464|0|1"},
        {kZCSV_SInt16, -1, 1, 40000.7, "", "1|-1|-25536"},
        {kZCSV_UInt32, -5, 1e10, 7.9, "", "4294967295|0|7"},
        {kZCSV_SInt32, -1e10, 1e10, -3.9, "", "2147483647|-2147483648|-3"},
        {kZCSV_UInt64, 0, 1e30, 12345678901234.0, "", "18446744073709551615|0|12345678901234"},
        {kZCSV_SInt64, -1e30, 1e30, -2, "", "9223372036854775807|-9223372036854775808|-2"},
        {kZCSV_Float, 0, 1e39, 0.1, "", "inf|0.000000|0.100000"},
        {kZCSV_Double, -inf, inf, nan, "", "inf|-inf|nan"},
        {kZCSV_SInt32, nan, -inf, inf, "", "-inf|nan|inf"},
        // Six places wherever they keep a nonzero value; more only where six would give
        // 0, as few as read back; none that fit: no value.
        {kZCSV_Double, 1e-70, 0.1 + 0.2, 5e-9, "", "0.300000|NA|0.000000005"},
        {kZCSV_Double, -4e-7, 2.0 / 3, -0.000001, "", "0.666667|-0.0000004|-0.000001"},
        {kZCSV_Float, 0, 1.0f / 3, 1e-7f, "", "0.333333|0.000000|0.0000001"},
        // "%lf" of 1e70 is 71 characters: no value rather than a cut, wrong number.
        {kZCSV_Double, -1e70, 1e55, 1e308, "", "10000000000000000102350670204085511496304388135324745728.000000|NA|NA"},
        {kZCSV_Text, 1, 2, 3, "", "NA|NA|NA"},
        {kZCSV_Text, 1, 2, 3, "ok, \"really\"\r\n", "NA|NA|ok; 'really'  "},
    };
    TempDir dir;
    iZelk_CsvManager* csv = unit("SN1");
    // All rows go into one unit as items titled "x", so row i lands in column 9 + i, after the
    // nine fixed columns SerialNumber through TesterID.
    for (const auto& row : rows) {
        const tZelk_CsvItem item = dataItem("x", row.type, row.lower, row.upper, row.value, row.text);
        ASSERT_EQ(ZCSV_AddItemData(csv, &item), kZErr_OK) << row.cells;
    }
    ASSERT_EQ(ZCSV_WriteCsvFile(csv, dir.file("types.csv").c_str(), false), kZErr_OK);
    ZCSV_Delete(&csv);
    const std::vector<std::string> lines = nktest::splitLines(nktest::readFile(dir.file("types.csv")));
    ASSERT_EQ(lines.size(), 5u);
    std::vector<std::vector<std::string>> cells;
    for (int l = 2; l <= 4; ++l) {
        std::vector<std::string> c;
        std::string cell;
        for (char ch : lines[l]) {
            // A cell is stored only at its closing comma. The trailing comma on every line
            // therefore ends the last cell, and nothing after it is kept.
            if (ch == ',') c.push_back(cell), cell.clear();
            else cell.push_back(ch);
        }
        cells.push_back(c);
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        const size_t col = 9 + i;
        // Guards the index before the three cells are read.
        ASSERT_LT(col, cells[2].size());
        EXPECT_EQ(cells[0][col] + "|" + cells[1][col] + "|" + cells[2][col], rows[i].cells) << "row " << i;
    }
}

TEST(ZelkCsvWriter, RefusesWhatDoesNotFitWith17) {
    // The 256-character string is used both as a serial number and as a title, and both are
    // refused as too long.
    const std::string longText(256, 'a');
    const struct {
        const char *name, *version, *serial, *errString, *start, *stop;
        double stamp, duration;
    } creates[] = {
        {nullptr, "1", "S", "", "a", "b", 1, 1}, {"", "1", "S", "", "a", "b", 1, 1},
        {"N", nullptr, "S", "", "a", "b", 1, 1}, {"N", "1", nullptr, "", "a", "b", 1, 1},
        {"N", "1", "", "", "a", "b", 1, 1},      {"N", "1", "S", nullptr, "a", "b", 1, 1},
        {"N", "1", "S", "", nullptr, "b", 1, 1}, {"N", "1", "S", "", "a", nullptr, 1, 1},
        {"N", "1", "S", "", "a", "b", 0, 1},     {"N", "1", "S", "", "a", "b", 1, 0},
        {"N", "1", longText.c_str(), "", "a", "b", 1, 1}, {"N", "1", "S", "", "a", "b", 1e300, 1},
    };
    for (size_t i = 0; i < std::size(creates); ++i) {
        const auto& c = creates[i];
        EXPECT_EQ(ZCSV_Create(c.name, c.version, c.serial, 0, c.errString, c.start, c.stop, nullptr, c.stamp,
                              c.duration),
                  nullptr)
            << "create " << i;
    }

    iZelk_CsvManager* csv = unit("SN1");
    const tZelk_CsvItem good = dataItem("x", kZCSV_Double, 0, 1, 0.5);
    // Each copy breaks one rule: no title, an overlong title, the unknown type 11, or text filling
    // the whole field with no terminator.
    tZelk_CsvItem noTitle = good, longTitle = good, type11 = good, unended = good;
    noTitle.title = nullptr;
    longTitle.title = longText.c_str();
    type11.type = 11;
    unended.type = kZCSV_Text;
    std::memset(unended.valueText, 'v', sizeof(unended.valueText));
    const struct {
        iZelk_CsvManager* csv;
        const tZelk_CsvItem* item;
        bool attribute;
    } adds[] = {
        {nullptr, &good, false}, {csv, nullptr, false}, {csv, &noTitle, false}, {csv, &longTitle, false},
        {csv, &type11, false},   {csv, &unended, false},
        {nullptr, &good, true},  {csv, nullptr, true},  {csv, &longTitle, true}, {csv, &unended, true},
    };
    for (size_t i = 0; i < std::size(adds); ++i) {
        const auto& a = adds[i];
        EXPECT_EQ(a.attribute ? ZCSV_AddItemAttr(a.csv, a.item) : ZCSV_AddItemData(a.csv, a.item), kZErr_invalidParam)
            << "add " << i;
    }
    // No refused add counts, so both counts stay zero.
    EXPECT_EQ(ZCSV_GetDataCnt(csv), 0u);
    EXPECT_EQ(ZCSV_GetAttrCnt(csv), 0u);

    // A full record refuses the next item.
    const tZelk_CsvItem attr = attribute("a", "v");
    // kMaxAttr and kMaxData are separate limits. Filling one does not block the other, and the
    // next add past each limit is refused.
    for (UInt32 i = 0; i < iZelk_CsvManager::kMaxAttr; ++i) ASSERT_EQ(ZCSV_AddItemAttr(csv, &attr), kZErr_OK);
    EXPECT_EQ(ZCSV_AddItemAttr(csv, &attr), kZErr_invalidParam);
    for (UInt32 i = 0; i < iZelk_CsvManager::kMaxData; ++i) ASSERT_EQ(ZCSV_AddItemData(csv, &good), kZErr_OK);
    EXPECT_EQ(ZCSV_AddItemData(csv, &good), kZErr_invalidParam);
    EXPECT_EQ(ZCSV_GetAttrCnt(csv), iZelk_CsvManager::kMaxAttr);
    EXPECT_EQ(ZCSV_GetDataCnt(csv), iZelk_CsvManager::kMaxData);
    // A null record counts as zero items rather than failing.
    EXPECT_EQ(ZCSV_GetDataCnt(nullptr), 0u);

    // A 2048-character path is refused before any file is opened, like a null or empty path.
    const std::string longPath(2048, 'p');
    EXPECT_EQ(ZCSV_WriteCsvFile(nullptr, "/tmp/x", false), kZErr_invalidParam);
    EXPECT_EQ(ZCSV_WriteCsvFile(csv, nullptr, false), kZErr_invalidParam);
    EXPECT_EQ(ZCSV_WriteCsvFile(csv, "", false), kZErr_invalidParam);
    EXPECT_EQ(ZCSV_WriteCsvFile(csv, longPath.c_str(), false), kZErr_invalidParam);
    ZCSV_Delete(&csv);
}

TEST(ZelkCsvWriter, NamesFilesByVersionAndReportsFailedWrites) {
    TempDir dir;
    iZelk_CsvManager* csv = sampleUnit("SN1");
    const struct {
        const char* path;
        bool perVersion;
        const char* used;
    } names[] = {
        {"log.csv", true, "log_1.2.csv"},
        {"LOG.CSV.old", true, "LOG_1.2.csv"},
        {"plain", true, "plain_1.2.csv"},
        {"log", false, "log.csv"},
        {"data.CSV", false, "data.CSV"},
    };
    for (const auto& n : names) {
        // The buffer receives the path actually written. 2048 bytes matches the longest path the
        // writer accepts.
        char used[2048] = {};
        EXPECT_EQ(ZCSV_WriteCsvFileWithFinalFile(csv, dir.file(n.path).c_str(), n.perVersion, used), kZErr_OK);
        EXPECT_EQ(std::string(used), dir.file(n.used));
        EXPECT_TRUE(exists(dir.file(n.used))) << n.used;
    }

    // A folder at the file's name cannot be opened.
    ASSERT_EQ(mkdir(dir.file("folder.csv").c_str(), 0700), 0);
    EXPECT_EQ(ZCSV_WriteCsvFile(csv, dir.file("folder.csv").c_str(), false), kZErr_fileOpenFailed);

    // An existing empty file gets its header.
    nktest::writeFile(dir.file("empty.csv"), "");
    // A file that exists but is empty still gets the header, so it ends up identical to the
    // log.csv written above.
    ASSERT_EQ(ZCSV_WriteCsvFile(csv, dir.file("empty.csv").c_str(), false), kZErr_OK);
    EXPECT_EQ(nktest::readFile(dir.file("empty.csv")), nktest::readFile(dir.file("log.csv")));

    // A write that fails part way is reported, and nothing of its line stays.
    const std::string before = nktest::readFile(dir.file("log.csv"));
    // The size limit leaves room for only 10 more bytes, fewer than one unit line. The write must
    // fail and the file must be cut back to its earlier length.
    const SInt32 rtn = nktest::withFileSizeLimit(before.size() + 10, [&] {
        return ZCSV_WriteCsvFile(csv, dir.file("log.csv").c_str(), false);
    });
    EXPECT_EQ(rtn, kZErr_fileWriteFailed);
    EXPECT_EQ(nktest::readFile(dir.file("log.csv")), before);
    ZCSV_Delete(&csv);
}

// Each thread writes 50 units through its own record, so the file holds 800 unit lines after one
// header. A header written twice, or lines interleaved between threads, fails the Python checks.
TEST(ZelkCsvConcurrency, SixteenThreadsWriteWholeLinesToOneFile) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    const std::string path = dir.file("shared.csv");
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([t, &path] {
            for (int i = 0; i < 50; ++i) {
                char serial[32];
                // Serials run T00-00 through T15-49, and every one must appear exactly once.
                std::snprintf(serial, sizeof(serial), "T%02d-%02d", t, i);
                iZelk_CsvManager* csv = sampleUnit(serial);
                EXPECT_EQ(ZCSV_WriteCsvFile(csv, path.c_str(), false), kZErr_OK);
                ZCSV_Delete(&csv);
            }
        });
    for (std::thread& th : threads) th.join();
    // The header must appear once. Every row from the column titles on must have the same number
    // of cells, and each unit line must carry "F;1" and "3.700000" in columns 9 and 10.
    const char* kCheck = R"PY(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline="")))
assert rows[0] == ["Station", "Version:1.2", ""], rows[0]
assert [r[0] for r in rows].count("SerialNumber") == 1
assert len(rows) == 4 + 16 * 50, len(rows)
assert all(len(r) == len(rows[1]) for r in rows[1:]), set(len(r) for r in rows[1:])
assert sorted(r[0] for r in rows[4:]) == sorted(f"T{t:02d}-{i:02d}" for t in range(16) for i in range(50))
assert all(r[9] == "F;1" and r[10] == "3.700000" for r in rows[4:])
print("ok")
)PY";
    EXPECT_EQ(nktest::runPython(dir, kCheck, path), "ok\n");
}

// ================================================================ the converter

namespace {

// Two units: the first passes but fails its item "cur", the second fails its error code.
void writeTwoUnits(const std::string& path) {
    // The attribute text holds the XML special characters <, & and >, which must reach the plist
    // unchanged.
    const tZelk_CsvItem line = attribute("Line", "L<&>1");
    const tZelk_CsvItem config = dataItem("config", kZCSV_Text, 0, 0, 0, "C1");
    const tZelk_CsvItem vbat = dataItem("vbat", kZCSV_Double, 3.0, 4.2, 3.7);
    // An item with all three values missing. The converter gives it no record unless asked to keep
    // missing values.
    const tZelk_CsvItem missing = dataItem("gain", kZCSV_Double, kZelk_noValue, kZelk_noValue, kZelk_noValue);
    // "cur" has only a lower limit of 1. Unit 0's value 0 fails it, and unit 1's value 5 passes.
    const tZelk_CsvItem cur1 = dataItem("cur", kZCSV_SInt32, 1, kZelk_noValue, 0);
    const tZelk_CsvItem cur2 = dataItem("cur", kZCSV_SInt32, 1, kZelk_noValue, 5);
    const tZelk_CsvItem mode = dataItem("mode", kZCSV_Text, 0, 0, 0, "x<y & z>w");
    for (int u = 0; u < 2; ++u) {
        // The second unit fails through error code 5 with the text "timeout" while its items pass.
        iZelk_CsvManager* csv = u == 0 ? unit("SN-A") : unit("SN-B", 5, "timeout");
        // Return values are not checked here; every item used is valid.
        ZCSV_AddItemAttr(csv, &line);
        ZCSV_AddItemData(csv, &config);
        ZCSV_AddItemData(csv, &vbat);
        ZCSV_AddItemData(csv, &missing);
        ZCSV_AddItemData(csv, u == 0 ? &cur1 : &cur2);
        ZCSV_AddItemData(csv, &mode);
        ASSERT_EQ(ZCSV_WriteCsvFile(csv, path.c_str(), false), kZErr_OK);
        ZCSV_Delete(&csv);
    }
}

}  // namespace

TEST(ZelkCsvToPlist, ConvertsEachUnitWithItsTests) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string csv = dir.file("units.csv");
    writeTwoUnits(csv);
    // A null output path puts the plist next to the input, with its extension changed: units.csv
    // becomes units.plist.
    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), nullptr, false, false, false), kZErr_OK);
    const std::string flat = flatPlist(dir, dir.file("units.plist"));

    // The root is a dictionary keyed by unit index, "0" and "1".
    EXPECT_THAT(flat, HasSubstr("keys=0,1\n"));
    // Unit 0: attributes, then result and times, then the two time records first.
    EXPECT_THAT(flat, HasSubstr("0/Attributes/serialnumber=SN-A\n0/Attributes/softwarename=Station\n"
                                "0/Attributes/softwareversion=1.2\n0/Attributes/Line=L<&>1\n"
                                "0/OverallResult=PASS\n0/startTime=2026-12-11 09:00:00\n"
                                "0/stopTime=2026-12-11 09:01:00\n"
                                "0/Tests/0/testname=timeStamp\n0/Tests/0/upperlimit=NA\n0/Tests/0/lowerlimit=NA\n"
                                "0/Tests/0/value=123.457\n0/Tests/0/priority=0\n0/Tests/0/result=PASS\n"
                                "0/Tests/0/failure_message=Failed timeStamp\n"
                                "0/Tests/1/testname=testTime\n"));
    // Then the items: "config", a missing value and texts that are no numbers give no record.
    EXPECT_THAT(flat, HasSubstr("0/Tests/2/testname=vbat\n0/Tests/2/upperlimit=4.200000\n"
                                "0/Tests/2/lowerlimit=3.000000\n0/Tests/2/value=3.700000\n0/Tests/2/priority=0\n"
                                "0/Tests/2/result=PASS\n0/Tests/2/failure_message=Failed vbat\n"));
    // The lower limit alone fails 0.
    EXPECT_THAT(flat, HasSubstr("0/Tests/3/testname=cur\n0/Tests/3/upperlimit=NA\n0/Tests/3/lowerlimit=1\n"
                                "0/Tests/3/value=0\n0/Tests/3/priority=0\n0/Tests/3/result=FAIL\n"
                                "0/Tests/3/failure_message=Failed cur\n"));
    // None of these appear as a value. Text items and the missing "gain" give no test. TesterID,
    // "Line" and the overall result column become no test values either, since "Line" appears only
    // as a key under Attributes.
    for (const char* none : {"=config", "=gain", "=mode", "=TesterID", "=Line", "=overallResult"})
        EXPECT_THAT(flat, Not(HasSubstr(none))) << none;
    // The error code comes last; without an error text it has no message.
    EXPECT_THAT(flat, HasSubstr("0/Tests/4/testname=errCode\n0/Tests/4/upperlimit=0\n0/Tests/4/lowerlimit=0\n"
                                "0/Tests/4/value=0\n0/Tests/4/priority=0\n0/Tests/4/result=PASS\n1/"));
    // Unit 1 fails its error code, which carries the text.
    EXPECT_THAT(flat, HasSubstr("1/OverallResult=FAIL\n"));
    // Unit 1's "cur" holds 5, above its lower limit, so it passes.
    EXPECT_THAT(flat, HasSubstr("1/Tests/3/testname=cur\n1/Tests/3/upperlimit=NA\n1/Tests/3/lowerlimit=1\n"
                                "1/Tests/3/value=5\n1/Tests/3/priority=0\n1/Tests/3/result=PASS\n"));
    // The failing error code's message joins the code and the error text.
    EXPECT_THAT(flat, HasSubstr("1/Tests/4/testname=errCode\n1/Tests/4/upperlimit=0\n1/Tests/4/lowerlimit=0\n"
                                "1/Tests/4/value=5\n1/Tests/4/priority=0\n1/Tests/4/result=FAIL\n"
                                "1/Tests/4/failure_message=err[5]=timeout\n"));
    // Each unit has exactly five tests: two times, vbat, cur and errCode.
    EXPECT_THAT(flat, Not(HasSubstr("/Tests/5/")));
}

TEST(ZelkCsvToPlist, OptionsShapeTheUnits) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string csv = dir.file("units.csv");
    writeTwoUnits(csv);
    const std::string out = dir.file("out.plist");

    // Last unit only, without the unit attributes: "0" is the second unit, with only its own attribute.
    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), out.c_str(), false, true, true), kZErr_OK);
    std::string flat = flatPlist(dir, out);
    // Even with only the last unit kept, it is keyed "0".
    EXPECT_THAT(flat, HasSubstr("keys=0\n0/Attributes/Line=L<&>1\n0/OverallResult=FAIL\n"));
    EXPECT_THAT(flat, Not(HasSubstr("serialnumber")));
    EXPECT_THAT(flat, Not(HasSubstr("softwarename")));

    // Stop at the first failure: unit 0 ends at "cur", its error record still last; unit 1
    // ends at its error code.
    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), out.c_str(), true, false, false), kZErr_OK);
    flat = flatPlist(dir, out);
    EXPECT_THAT(flat, HasSubstr("0/Tests/3/testname=cur\n"));
    EXPECT_THAT(flat, HasSubstr("0/Tests/3/result=FAIL\n0/Tests/3/failure_message=Failed cur\n"
                                "0/Tests/4/testname=errCode\n"));
    EXPECT_THAT(flat, HasSubstr("1/Tests/2/testname=errCode\n"));
    EXPECT_THAT(flat, Not(HasSubstr("0/Tests/5/")));
    EXPECT_THAT(flat, Not(HasSubstr("1/Tests/3/")));

    // Missing values kept, under the test name: "gain", judged as the missing value, passes.
    ASSERT_EQ(ZCSV_CsvToPlistFull(csv.c_str(), out.c_str(), false, false, false, true, true, "Final"), kZErr_OK);
    flat = flatPlist(dir, out);
    EXPECT_THAT(flat, HasSubstr("0/Tests/0/testname=Final\n0/Tests/0/subtestname=timeStamp\n"));
    EXPECT_THAT(flat, HasSubstr("0/Tests/3/testname=Final\n0/Tests/3/subtestname=gain\n0/Tests/3/upperlimit=NA\n"
                                "0/Tests/3/lowerlimit=NA\n0/Tests/3/value=NA\n0/Tests/3/priority=0\n"
                                "0/Tests/3/result=PASS\n0/Tests/3/failure_message=Failed gain\n"));
    EXPECT_THAT(flat, HasSubstr("0/Tests/5/testname=Final\n0/Tests/5/subtestname=errCode\n"));
    // A null or an empty test name is refused with these flags.
    EXPECT_EQ(ZCSV_CsvToPlistFull(csv.c_str(), out.c_str(), false, false, false, false, true, nullptr),
              kZErr_invalidParam);
    EXPECT_EQ(ZCSV_CsvToPlistFull(csv.c_str(), out.c_str(), false, false, false, false, true, ""),
              kZErr_invalidParam);
}

TEST(ZelkCsvToPlist, VerdictsFollowTheLimitsGiven) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    // Hand-made limits as other stations write them: each item's verdict and why.
    const std::string csv = dir.file("limits.csv");
    // The file has no errCode, errString or TesterID columns, so its items start at column 6. The
    // limit rows are titled "U" and "L" instead of the writer's own titles. "Version: 2.0" is read
    // with its blank dropped.
    nktest::writeFile(csv,
                      "S,Version: 2.0,\n"
                      "SerialNumber,overallResult,startTime,stopTime,timeStamp,testTime,a,b,c,d,e,f,g,\n"
                      "U,,,,,,NA,na,2,NA,x,1,1e1,\n"
                      "L,,,,,,1,NA,1,NA,0,NA,0,\n"
                      "SN,PASS,s,t,1.000,2.000,0.5,7,1.5,3,1,abc,10,\n");
    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), nullptr, false, false, false), kZErr_OK);
    const std::string flat = flatPlist(dir, dir.file("limits.plist"));
    EXPECT_THAT(flat, HasSubstr("0/Attributes/softwareversion=2.0\n"));
    // Item a: no upper limit, 0.5 below the lower limit 1, so it fails.
    EXPECT_THAT(flat, HasSubstr("0/Tests/2/testname=a\n0/Tests/2/upperlimit=NA\n0/Tests/2/lowerlimit=1\n"
                                "0/Tests/2/value=0.5\n0/Tests/2/priority=0\n0/Tests/2/result=FAIL\n"));
    // Item b: the lowercase "na" upper limit is taken as no limit and kept as written, so 7
    // passes.
    EXPECT_THAT(flat, HasSubstr("0/Tests/3/testname=b\n0/Tests/3/upperlimit=na\n0/Tests/3/lowerlimit=NA\n"
                                "0/Tests/3/value=7\n0/Tests/3/priority=0\n0/Tests/3/result=PASS\n"));
    EXPECT_THAT(flat, HasSubstr("0/Tests/4/testname=c\n0/Tests/4/upperlimit=2\n0/Tests/4/lowerlimit=1\n"
                                "0/Tests/4/value=1.5\n0/Tests/4/priority=0\n0/Tests/4/result=PASS\n"));
    // Item d has no limits at all and passes.
    EXPECT_THAT(flat, HasSubstr("0/Tests/5/testname=d\n0/Tests/5/upperlimit=NA\n0/Tests/5/lowerlimit=NA\n"
                                "0/Tests/5/value=3\n0/Tests/5/priority=0\n0/Tests/5/result=PASS\n"));
    // An upper limit "x" and a value "abc" pass their items over; 1e1 is a number.
    EXPECT_THAT(flat, HasSubstr("0/Tests/6/testname=g\n0/Tests/6/upperlimit=1e1\n0/Tests/6/lowerlimit=0\n"
                                "0/Tests/6/value=10\n0/Tests/6/priority=0\n0/Tests/6/result=PASS\n"));
    EXPECT_THAT(flat, Not(HasSubstr("0/Tests/7/")));
    // The log explains each skipped item, with the cell that could not be read as a number.
    const std::string log = nktest::readFile(dir.file("csv_to_plist.log"));
    EXPECT_THAT(log, HasSubstr("skipping item \"e\" w/ upper: \"x\"\n"));
    EXPECT_THAT(log, HasSubstr("skipping item \"f\" w/ data : \"abc\"\n"));
}

TEST(ZelkCsvToPlist, FailuresKeepTheUnitsBeforeThem) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string good = dir.file("units.csv");
    writeTwoUnits(good);
    const std::string text = nktest::readFile(good);
    const std::vector<std::string> lines = nktest::splitLines(text);
    // The four header lines, each with its line end.
    const std::string head = lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n";
    const struct {
        const char* name;
        std::string csv;
        int code;
        const char* keys;  // of the list written, or none
    } rows[] = {
        {"missing", "", kZErr_fileOpenFailed, nullptr},
        {"three", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", -1, nullptr},
        {"open_head", head.substr(0, head.size() - 1), -1, nullptr},
        {"no_unit", head, kZErr_dataCheckError, nullptr},
        // The last unit still being written: the first is kept.
        {"open_unit", text.substr(0, text.size() - 1), kZErr_invalidFormat, "keys=0\n"},
        // A unit cut short lacks its required columns.
        {"short_unit", head + lines[4] + "\nSN-C,PASS\n", kZErr_invalidFormat, "keys=0\n"},
        // A torn row before a whole one: left out and reported, the next unit still converted.
        {"torn_first", head + "SN-C,PASS\n" + lines[4] + "\n", kZErr_invalidFormat, "keys=0\n"},
        // A unit written before the writer mended bytes that are not UTF-8 (here Latin-1).
        {"latin_unit", head + lines[4] + "\n" + lines[5].substr(0, 2) + "\xB5" + lines[5].substr(3) + "\n",
         kZErr_invalidFormat, "keys=0\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string csv = dir.file(std::string(row.name) + ".csv");
        // The plist's existence must match whether a key list is expected.
        if (row.code != kZErr_fileOpenFailed) nktest::writeFile(csv, row.csv);
        const std::string plist = dir.file(std::string(row.name) + ".plist");
        EXPECT_EQ(ZCSV_CsvToPlist(csv.c_str(), plist.c_str(), false, false, false), row.code);
        EXPECT_EQ(exists(plist), row.keys != nullptr);
        if (row.keys) {
            const std::string flat = flatPlist(dir, plist);
            EXPECT_THAT(flat, HasSubstr(row.keys));
            // Every case that writes a plist keeps the first unit, SN-A.
            EXPECT_THAT(flat, HasSubstr("0/Attributes/serialnumber=SN-A\n"));
        }
    }
    EXPECT_EQ(ZCSV_CsvToPlist(nullptr, nullptr, false, false, false), kZErr_invalidParam);
    // A folder opens but is no file.
    EXPECT_EQ(ZCSV_CsvToPlist(dir.path().c_str(), dir.file("folder.plist").c_str(), false, false, false),
              kZErr_fileOpenFailed);

    // A list that cannot be written is a failure.
    EXPECT_EQ(ZCSV_CsvToPlist(good.c_str(), dir.file("none/out.plist").c_str(), false, false, false),
              kZErr_fileWriteFailed);
    // The bad unit is named in the conversion's log by its line.
    EXPECT_THAT(nktest::readFile(dir.file("csv_to_plist.log")),
                HasSubstr("text that is not UTF-8 or holds a control character\n"
                          "unit on line 6 not converted [Error,0x0057] "));

    // A named pipe is no file to convert, and is refused without waiting for a writer.
    SInt32 fromPipe = 0;
    // returnsWithFifoAt puts a named pipe at the path and checks that the call returns. An open
    // that waited for a writer on the pipe would hang there.
    EXPECT_TRUE(nktest::returnsWithFifoAt(dir.file("pipe.csv"), [&] {
        fromPipe = ZCSV_CsvToPlist(dir.file("pipe.csv").c_str(), dir.file("pipe.plist").c_str(), false, false, false);
    }));
    EXPECT_EQ(fromPipe, kZErr_fileOpenFailed);
    EXPECT_FALSE(exists(dir.file("pipe.plist")));
}

// Asked for the last unit while the next one is still being written, the conversion
// takes the last whole unit: the list it had is not replaced by an empty one.
TEST(ZelkCsvToPlist, LastUnitOnlySkipsAUnitStillBeingWritten) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string csv = dir.file("units.csv");
    writeTwoUnits(csv);
    const std::string text = nktest::readFile(csv);
    const std::string plist = dir.file("units.plist");
    // Only the last unit, SN-B, is converted and keyed "0".
    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), plist.c_str(), false, false, true), kZErr_OK);
    EXPECT_THAT(flatPlist(dir, plist), HasSubstr("keys=0\n0/Attributes/serialnumber=SN-B\n"));

    // A third unit, half written.
    nktest::writeFile(csv, text + text.substr(text.rfind('\n', text.size() - 2) + 1, 12));
    // The unended unit is reported as invalidFormat. The plist still holds SN-B rather than an
    // empty list.
    EXPECT_EQ(ZCSV_CsvToPlist(csv.c_str(), plist.c_str(), false, false, true), kZErr_invalidFormat);
    EXPECT_THAT(flatPlist(dir, plist), HasSubstr("keys=0\n0/Attributes/serialnumber=SN-B\n"));
}

// What a cell may hold: whole UTF-8 characters that XML allows. Each byte of anything
// else becomes U+FFFD (a control character a blank), so a property list can carry it.
TEST(ZelkCsvWriter, CellsHoldOnlyTextAPropertyListCarries) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    const struct {
        const char* what;
        std::string in, out;
    } rows[] = {
        {"separators and controls", "a,b\"c\rd\n\x01\te", "a;b'c d  \te"},
        {"whole characters", "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC2\xB5 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"Latin-1 byte", "5\xB5" "A", "5" + r + "A"},
        {"cut character at the end", "x\xE2\x82", "x" + r + r},
        {"overlong slash", "\xC0\xAF", r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"U+FFFE, which XML refuses", "\xEF\xBF\xBE", r + r + r},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(nkcsv::safeCell(row.in), row.out);
        // Whatever safeCell returns must pass the same check the converter applies.
        EXPECT_TRUE(nkcsv::isPlistText(nkcsv::safeCell(row.in)));
    }
    // The raw Latin-1 byte alone fails that check, which is why cells are mended before they are
    // written.
    EXPECT_FALSE(nkcsv::isPlistText("5\xB5"));
}

// A stray byte such as 0xB5 (a Latin-1 micro sign) in an error text, a serial number
// or a title must not cost the log its property list: the writer mends it, and every
// unit converts. Python's csv and plistlib read the files back.
TEST(ZelkCsvToPlist, BytesThatAreNoUtf8RoundTrip) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string csv = dir.file("micro.csv");
    // The title carries a lone byte, so the mended title must show up in the header and in the
    // test name.
    const tZelk_CsvItem current = dataItem("I_\xB5" "A", kZCSV_Double, 1, 5, 2);
    const tZelk_CsvItem site = attribute("Site", "\xC3\xA9" "cole \xE2\x82");  // a whole é, a cut character
    struct Unit {
        const char* serial;
        int code;
        const char* error;
    } units[] = {{"SN-1", 0, ""}, {"SN-\xB5" "2", 4, "over 5 \xB5" "A"}, {"SN-3", 0, ""}};
    for (const Unit& u : units) {
        iZelk_CsvManager* rec = unit(u.serial, u.code, u.error);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(ZCSV_AddItemAttr(rec, &site), kZErr_OK);
        ASSERT_EQ(ZCSV_AddItemData(rec, &current), kZErr_OK);
        ASSERT_EQ(ZCSV_WriteCsvFile(rec, csv.c_str(), false), kZErr_OK);
        ZCSV_Delete(&rec);
    }
    // The file is UTF-8 throughout: a strict reader takes it, the bytes replaced by U+FFFD.
    const char* kRead = R"PY(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], encoding="utf-8", errors="strict", newline="")))
sys.stdout.reconfigure(encoding="utf-8")
for r in rows[4:]: print("|".join(r[:4] + r[9:11]))
print(rows[1][10])
)PY";
    // The cut character at the end of "école" gives two U+FFFD, one per byte, and the lone bytes
    // one each.
    EXPECT_EQ(nktest::runPython(dir, kRead, csv, "read.py"),
              "SN-1|PASS|0||\u00e9cole \uFFFD\uFFFD|2.000000\n"
              "SN-\uFFFD2|FAIL|4|over 5 \uFFFDA|\u00e9cole \uFFFD\uFFFD|2.000000\n"
              "SN-3|PASS|0||\u00e9cole \uFFFD\uFFFD|2.000000\n"
              "I_\uFFFDA\n");

    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), nullptr, false, false, false), kZErr_OK);
    const std::string flat = flatPlist(dir, dir.file("micro.plist"));
    EXPECT_THAT(flat, HasSubstr("keys=0,1,2\n"));
    EXPECT_THAT(flat, HasSubstr("1/Attributes/serialnumber=SN-\uFFFD2\n"));
    EXPECT_THAT(flat, HasSubstr("1/Attributes/Site=\u00e9cole \uFFFD\uFFFD\n"));
    // Tests 0 and 1 are the times, 2 the item and 3 the error code, which carries the text with
    // its mended byte.
    EXPECT_THAT(flat, HasSubstr("1/Tests/2/testname=I_\uFFFDA\n"));
    EXPECT_THAT(flat, HasSubstr("1/Tests/3/failure_message=err[4]=over 5 \uFFFDA\n"));
    EXPECT_THAT(flat, HasSubstr("2/Attributes/serialnumber=SN-3\n"));

    // A header written by an older writer: its titles are mended, every unit still converts.
    std::string text = nktest::readFile(csv);
    const std::string mended = "I_\uFFFDA";
    // Only the first occurrence is replaced, which is the title in the header line. The unit lines
    // themselves stay mended.
    text.replace(text.find(mended), mended.size(), "I_\xB5" "A");
    nktest::writeFile(dir.file("old.csv"), text);
    ASSERT_EQ(ZCSV_CsvToPlist(dir.file("old.csv").c_str(), nullptr, false, false, false), kZErr_OK);
    const std::string old = flatPlist(dir, dir.file("old.plist"));
    // Every unit still converts, and the title is mended again while the file is read.
    EXPECT_THAT(old, HasSubstr("keys=0,1,2\n"));
    EXPECT_THAT(old, HasSubstr("0/Tests/2/testname=I_\uFFFDA\n"));
}

// A measurement that reads infinite or NaN could not pass: it is recorded as a failed
// item with its text, never passed over.
TEST(ZelkCsvToPlist, InfiniteAndNanValuesAreFailedItems) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string csv = dir.file("inf.csv");
    // As the writer puts them, and as a hand-edited or other station's file may.
    iZelk_CsvManager* rec = unit("SN-1");
    // The writer prints these as inf, -inf and nan. The line appended below writes the same
    // columns as NaN, -INF and Infinity, spellings the converter must also accept.
    const tZelk_CsvItem items[] = {
        dataItem("up", kZCSV_Double, 0, 10, std::numeric_limits<double>::infinity()),
        dataItem("down", kZCSV_Float, kZelk_noValue, kZelk_noValue, -std::numeric_limits<double>::infinity()),
        dataItem("none", kZCSV_Double, 0, 10, std::numeric_limits<double>::quiet_NaN()),
    };
    for (const tZelk_CsvItem& item : items) ASSERT_EQ(ZCSV_AddItemData(rec, &item), kZErr_OK);
    ASSERT_EQ(ZCSV_WriteCsvFile(rec, csv.c_str(), false), kZErr_OK);
    ZCSV_Delete(&rec);
    std::string text = nktest::readFile(csv);
    // In the appended line, the cells after tester T7 go to up, down and none in order.
    text += "SN-2,PASS,0,,s,t,1.000,2.000,T7,NaN,-INF,Infinity,\n";
    nktest::writeFile(csv, text);

    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), nullptr, false, false, false), kZErr_OK);
    const std::string flat = flatPlist(dir, dir.file("inf.plist"));
    const struct {
        const char* unit;
        const char* item;
        const char* value;
    } rows[] = {{"0", "up", "inf"},  {"0", "down", "-inf"}, {"0", "none", "nan"},
                {"1", "up", "NaN"}, {"1", "down", "-INF"}, {"1", "none", "Infinity"}};
    // Each unit's items take test indices 2, 3 and 4, after the two time records, so the index
    // wraps back to 2 at the start of the next unit.
    int index = 2;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.unit) + " " + r.item);
        const std::string at = std::string(r.unit) + "/Tests/" + std::to_string(index) + "/";
        EXPECT_THAT(flat, HasSubstr(at + "testname=" + r.item + "\n"));
        // The value text is kept as written in the file, and the item is failed with its message.
        EXPECT_THAT(flat, HasSubstr(at + "value=" + r.value + "\n" + at + "priority=0\n" + at + "result=FAIL\n" +
                                    at + "failure_message=Failed " + r.item + "\n"));
        index = index == 4 ? 2 : index + 1;
    }
    // With the stop option the first of them ends the unit's items.
    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), dir.file("stop.plist").c_str(), true, false, false), kZErr_OK);
    const std::string stopped = flatPlist(dir, dir.file("stop.plist"));
    EXPECT_THAT(stopped, HasSubstr("0/Tests/2/testname=up\n"));
    EXPECT_THAT(stopped, Not(HasSubstr("0/Tests/3/testname=down")));
}

// A device's colour codes in an error text (or an attribute) must not make the log
// file unconvertible for good: the writer blanks control characters but tab.
TEST(ZelkCsvToPlist, ControlCharactersInCellsStillConvert) {
    if (!nktest::havePython()) GTEST_SKIP() << "Debian python3 is not installed";
    TempDir dir;
    VarFolder var(dir.path().string());
    const std::string csv = dir.file("esc.csv");
    // The first unit is written plain, so the file already holds a header and one good unit before
    // the one with control bytes.
    iZelk_CsvManager* unitA = unit("SN-A");
    const tZelk_CsvItem plain = attribute("Slot", "1");
    ASSERT_EQ(ZCSV_AddItemAttr(unitA, &plain), kZErr_OK);
    ASSERT_EQ(ZCSV_WriteCsvFile(unitA, csv.c_str(), false), kZErr_OK);
    ZCSV_Delete(&unitA);
    // The error text holds escape bytes and \x01. The attribute holds a tab and a bell.
    iZelk_CsvManager* unitB = unit("SN-B", 3, "dev said \x1b[31mERR\x1b[0m\x01");
    const tZelk_CsvItem slot = attribute("Slot", "a\tb\x07");
    ASSERT_EQ(ZCSV_AddItemAttr(unitB, &slot), kZErr_OK);
    ASSERT_EQ(ZCSV_WriteCsvFile(unitB, csv.c_str(), false), kZErr_OK);
    ZCSV_Delete(&unitB);

    ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), nullptr, false, false, false), kZErr_OK);
    const std::string flat = flatPlist(dir, dir.file("esc.plist"));
    EXPECT_THAT(flat, HasSubstr("keys=0,1\n"));
    // The tab is kept and the bell becomes a blank.
    EXPECT_THAT(flat, HasSubstr("1/Attributes/Slot=a\tb \n"));
    // Each escape byte and the \x01 become a blank. The bracket codes after them stay as text.
    EXPECT_THAT(flat, HasSubstr("failure_message=err[3]=dev said  [31mERR [0m \n"));
}

TEST(ZelkCsvToPlist, LogsEachConversion) {
    TempDir dir;
    const std::string csv = dir.file("units.csv");
    writeTwoUnits(csv);
    {
        VarFolder var(dir.path().string());
        // The last-unit-only run converts SN-B, so the log shows errCode with value 5.
        ASSERT_EQ(ZCSV_CsvToPlist(csv.c_str(), nullptr, false, false, true), kZErr_OK);
        ASSERT_EQ(ZCSV_CsvToPlist(dir.file("missing.csv").c_str(), nullptr, false, false, false), kZErr_fileOpenFailed);
    }
    const std::string log = nktest::readFile(dir.file("csv_to_plist.log"));
    EXPECT_THAT(log, HasSubstr("[csv to plist coversion]\ninput fileName: " + csv + "\n[add attributes:Line]\n"
                               "[add data]\n"));
    // The overallResult column is logged as skipped because its upper-limit cell is empty.
    EXPECT_THAT(log, HasSubstr("skipping item \"overallResult\" w/ upper: \"\"\n"));
    // The items are numbered from 0 in the log, errCode first, unlike the order in the plist.
    EXPECT_THAT(log, HasSubstr("data[ 0] errCode, upper: 0, lower: 0, value: 5\n"));
    EXPECT_THAT(log, HasSubstr("data[ 1] vbat, upper: 4.200000, lower: 3.000000, value: 3.700000\n"));
    // Each conversion ends with its own result line, "OK" after the first, before the next one's
    // header.
    EXPECT_THAT(log, HasSubstr("\nOK\n[csv to plist coversion]\ninput fileName: " + dir.file("missing.csv") + "\n"));
    EXPECT_THAT(log, HasSubstr("[ERR] [Error,0x001F] fileOpenFailed [ZelkCsvManager.cpp:ZCSV_CsvToPlistFull:"));
    // The failed open of missing.csv is logged with its error and ends the log with "Conversion
    // Failed".
    EXPECT_THAT(log, testing::EndsWith("Conversion Failed\n"));

    // A log that cannot be opened leaves the conversion going.
    VarFolder var(dir.file("units.csv"));
    // The conversion still succeeds without its log and writes the plist.
    EXPECT_EQ(ZCSV_CsvToPlist(csv.c_str(), dir.file("unlogged.plist").c_str(), false, false, false), kZErr_OK);
    EXPECT_TRUE(exists(dir.file("unlogged.plist")));
}
