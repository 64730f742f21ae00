// Files of the station CSV writer load in the statistics tool's CSV model, and
// convert: the format is the contract between the two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "ZelkCsvManager.h"
#include "ZelkPaths.h"
#include "nk_gtest_util.h"
#include "nk_test_util.h"
#include "zelk_csv_test_util.h"

using zcsvtest::AlertCatcher;
using zcsvtest::col;

TEST(ZelkCsvWriterLoad, WrittenFileLoadsAndConverts) {
    nktest::TempDir dir;
    const std::string path = dir.file("units.csv");
    tZelk_CsvItem fixture{}, vbat{}, mode{};
    fixture.title = "Fixture";
    std::snprintf(fixture.valueText, sizeof(fixture.valueText), "F%d", 1);
    vbat.title = "vbat";
    vbat.type = kZCSV_Double;
    vbat.limitLower = 3.0;
    vbat.limitUpper = 4.2;
    mode.title = "mode";
    mode.type = kZCSV_Text;
    std::snprintf(mode.valueText, sizeof(mode.valueText), "%s", "fast");
    for (int u = 0; u < 3; ++u) {
        const std::string serial = "SN" + std::to_string(u);
        iZelk_CsvManager* csv = ZCSV_Create("Station", "1.2", serial.c_str(), 0, "", "09:00:00", "09:01:00", "T7",
                                            800000000.0 + u, 60.5);
        ASSERT_NE(csv, nullptr);
        vbat.value = 3.5 + 0.1 * u;
        ASSERT_EQ(ZCSV_AddItemAttr(csv, &fixture), kZErr_OK);
        ASSERT_EQ(ZCSV_AddItemData(csv, &vbat), kZErr_OK);
        ASSERT_EQ(ZCSV_AddItemData(csv, &mode), kZErr_OK);
        ASSERT_EQ(ZCSV_WriteCsvFile(csv, path.c_str(), false), kZErr_OK);
        ZCSV_Delete(&csv);
    }

    AlertCatcher alerts;
    const auto t = ZelkCsv::initWithCsvFile_filePathName(path.c_str(), false);
    ASSERT_TRUE(t->isValid());
    EXPECT_TRUE(alerts.alerts.empty());
    // The titles on the file's second line anchor the table (its row 0, the name line
    // before it kept only as the first cell); the two limit lines follow.
    EXPECT_STREQ(t->theFirstCellString(), "Station");
    EXPECT_EQ(t->rowIdx_title(), 0);
    EXPECT_STREQ(t->sArray()[0][0], "SerialNumber");
    EXPECT_EQ(t->rowIdx_limit_upper(), 1);
    EXPECT_EQ(t->rowIdx_limit_lower(), 2);
    EXPECT_EQ(t->dataRowStartIdx(), 3);
    EXPECT_EQ(t->dataCnt(), 3);
    EXPECT_EQ(t->colIdx_errCode(), col(*t, "errCode"));
    EXPECT_EQ(t->colIdx_TesterID(), col(*t, "TesterID"));
    EXPECT_EQ(t->colIdx_timeStamp(), col(*t, "timeStamp"));

    const int v = col(*t, "vbat"), f = col(*t, "Fixture"), m = col(*t, "mode");
    ASSERT_GE(v, 0);
    ASSERT_GE(f, 0);
    ASSERT_GE(m, 0);
    const tCsv_columnItemInfo* it = t->getColumnItem();
    EXPECT_TRUE(it[v].isParametric);
    EXPECT_EQ(it[v].limit_upper, 4.2);
    EXPECT_EQ(it[v].limit_lower, 3.0);
    EXPECT_FALSE(it[f].isParametric);  // an attribute is no measurement
    EXPECT_STREQ(it[f].limit_upper_text, "ATTRB");
    EXPECT_FALSE(it[m].isParametric);
    EXPECT_DOUBLE_EQ(t->dataDat()[2][v], 3.7);

    zelk::roots::Folders saved = zelk::roots::get(), folders = saved;
    folders.var = dir.path().string();
    zelk::roots::set(folders);
    EXPECT_EQ(ZCSV_CsvToPlist(path.c_str(), nullptr, false, false, false), kZErr_OK);
    zelk::roots::set(saved);
    EXPECT_TRUE(std::filesystem::exists(dir.file("units.plist")));
}

// The writer's cells through the file into the tool's loader, into pandas and into the
// property list: six places wherever they keep a nonzero value, the fewest further
// places that read back where six would give 0, no value where no cell holds the
// number; every item column stays numeric.
TEST(ZelkCsvWriterLoad, CellsKeepSixPlacesAndLoadAsNumbers) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double dmin = std::numeric_limits<double>::denorm_min();
    const float fmin = std::numeric_limits<float>::denorm_min();
    const std::string fminCell = "0." + std::string(44, '0') + "1";  // 1e-45, the nearest float
    const double NV = kZelk_noValue;
    const struct {
        const char* title;
        UInt32 type;
        double value;
        std::string cell;
    } cases[] = {
        {"v_third", kZCSV_Double, 2.0 / 3.0, "0.666667"},
        {"v_tenth", kZCSV_Double, 0.1, "0.100000"},
        {"v_half", kZCSV_Double, 1.5, "1.500000"},
        {"v_micro", kZCSV_Double, -0.000001, "-0.000001"},
        {"v_fine", kZCSV_Double, 0.1 + 0.2, "0.300000"},
        {"v_plain", kZCSV_Double, -123.456, "-123.456000"},
        {"v_wide", kZCSV_Double, 1e55, "10000000000000000102350670204085511496304388135324745728.000000"},
        {"v_leak", kZCSV_Double, 5e-9, "0.000000005"},  // six places would make it 0
        {"v_pico", kZCSV_Double, 1e-12, "0.000000000001"},
        {"v_nleak", kZCSV_Double, -4e-7, "-0.0000004"},
        {"v_third_leak", kZCSV_Double, 2e-7 / 3.0, "0.00000006666666666666667"},
        {"v_pzero", kZCSV_Double, 0.0, "0.000000"},
        {"v_nzero", kZCSV_Double, -0.0, "-0.000000"},
        {"v_huge", kZCSV_Double, 1e300, "NA"},  // more characters than a cell holds
        {"v_nbig", kZCSV_Double, -1e308, "NA"},
        {"v_max", kZCSV_Double, std::numeric_limits<double>::max(), "NA"},
        {"v_small", kZCSV_Double, 1.5e-70, "NA"},  // more places than a cell holds
        {"v_denorm", kZCSV_Double, dmin, "NA"},
        {"v_ndenorm", kZCSV_Double, -dmin, "NA"},
        {"v_nan", kZCSV_Double, nan, "nan"},
        {"v_pinf", kZCSV_Double, inf, "inf"},
        {"v_ninf", kZCSV_Double, -inf, "-inf"},
        {"v_fthird", kZCSV_Float, 1.0 / 3.0, "0.333333"},
        {"v_fplain", kZCSV_Float, 3.5, "3.500000"},
        {"v_fleak", kZCSV_Float, 1e-7, "0.0000001"},
        {"v_fdenorm", kZCSV_Float, double(fmin), fminCell},
        {"v_fnzero", kZCSV_Float, -0.0, "-0.000000"},
        {"v_fnan", kZCSV_Float, nan, "nan"},
        {"v_fpinf", kZCSV_Float, 1e39, "inf"},
        {"v_fninf", kZCSV_Float, -1e39, "-inf"},
    };
    nktest::TempDir dir;
    const std::string path = dir.file("special.csv");
    // Unit 0 measures 1.5 everywhere, unit 1 the value of its case, with it as limits too.
    for (int u = 0; u < 2; ++u) {
        iZelk_CsvManager* csv = ZCSV_Create("Station", "1", ("SN" + std::to_string(u)).c_str(), 0, "", "a", "b",
                                            nullptr, 800000000.0 + u, 1.0);
        ASSERT_NE(csv, nullptr);
        for (const auto& c : cases) {
            tZelk_CsvItem item{};
            item.title = c.title;
            item.type = c.type;
            item.limitLower = c.value;
            item.limitUpper = c.value;
            item.value = u == 0 ? 1.5 : c.value;
            ASSERT_EQ(ZCSV_AddItemData(csv, &item), kZErr_OK) << c.title;
        }
        ASSERT_EQ(ZCSV_WriteCsvFile(csv, path.c_str(), false), kZErr_OK);
        ZCSV_Delete(&csv);
    }

    // The file: the unit's cells and both limit lines.
    const std::vector<std::string> lines = nktest::splitLines(nktest::readFile(path));
    ASSERT_EQ(lines.size(), 6u);
    std::string expectUnit = "SN1,PASS,0,,a,b,800000001.000,1.000,", expectLimit;
    for (const auto& c : cases) expectLimit += c.cell + ",";
    expectUnit += expectLimit;
    EXPECT_EQ(lines[5], expectUnit);
    EXPECT_EQ(lines[2], "Upper Limit----->,,0,,,,,," + expectLimit);
    EXPECT_EQ(lines[3], "Lower Limit----->,,0,,,,,," + expectLimit);

    // The tool's loader: a number where the cell holds one, else no value.
    auto loaded = [&](const std::string& cell) {
        const bool none = cell == "NA" || cell == "nan" || cell == "inf" || cell == "-inf";
        return none ? NV : std::strtod(cell.c_str(), nullptr);
    };
    AlertCatcher alerts;
    const auto t = ZelkCsv::initWithCsvFile_filePathName(path.c_str(), false);
    ASSERT_TRUE(t->isValid());
    EXPECT_TRUE(alerts.alerts.empty());
    ASSERT_EQ(t->dataCnt(), 2);
    const tCsv_columnItemInfo* items = t->getColumnItem();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        const int k = col(*t, c.title);
        ASSERT_GE(k, 0);
        EXPECT_TRUE(items[k].isParametric);
        EXPECT_EQ(t->dataDat()[0][k], 1.5);
        const double want = loaded(c.cell), got = t->dataDat()[1][k];
        EXPECT_EQ(got, want);
        EXPECT_EQ(std::signbit(got), std::signbit(want));
        // More places than six are there only to give back the very value.
        if (const size_t dot = c.cell.find('.'); dot != std::string::npos && c.cell.size() - dot > 7) {
            EXPECT_TRUE(c.type == kZCSV_Float ? float(got) == float(c.value) : got == c.value) << got;
        }
        // A limit reads back the same way, except that a signed 0 is the writer's "no limit".
        const double limit = items[k].limit_upper;
        EXPECT_TRUE(limit == want || (c.value == 0 && std::signbit(c.value) && limit == NV)) << limit;
        EXPECT_EQ(items[k].limit_lower, limit);
    }

    if (!nktest::havePython()) return;  // the second readers below need Debian's python3 with pandas
    // pandas reads every item column as numbers, the same ones (no value as NaN or an infinity);
    // the property list's "value" text is the cell.
    zelk::roots::Folders saved = zelk::roots::get(), folders = saved;
    folders.var = dir.path().string();
    zelk::roots::set(folders);
    const std::string plist = dir.file("special.plist");
    EXPECT_EQ(ZCSV_CsvToPlistFull(path.c_str(), plist.c_str(), false, false, false, true, false, nullptr), kZErr_OK);
    zelk::roots::set(saved);
    const char* kRead = R"PY(
import plistlib, sys
import pandas as pd
df = pd.read_csv(sys.argv[1], skiprows=[0, 2, 3], float_precision="round_trip")
tests = {t["testname"]: t["value"] for t in plistlib.load(open(sys.argv[2], "rb"))["1"]["Tests"]}
for name in df.columns:
    if name.startswith("v_"):
        print(name, df[name].dtype, repr(float(df[name][0])), repr(float(df[name][1])), tests.get(name, "-"))
)PY";
    const std::vector<std::string> read =
        nktest::splitLines(nktest::runPython(dir, kRead, path + " " + plist, "read.py"));
    ASSERT_EQ(read.size(), std::size(cases));
    for (size_t i = 0; i < read.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.title);
        std::istringstream in(read[i]);
        std::string title, dtype, first, second, value;
        in >> title >> dtype >> first >> second >> value;
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(dtype, "float64");
        EXPECT_EQ(std::strtod(first.c_str(), nullptr), 1.5);
        const double theirs = std::strtod(second.c_str(), nullptr), want = loaded(c.cell);
        if (want == NV)
            EXPECT_TRUE(std::isnan(theirs) || std::isinf(theirs)) << second;
        else
            EXPECT_TRUE(theirs == want && std::signbit(theirs) == std::signbit(want)) << second;
        // The converter passes over an item whose limits are neither a number nor "NA".
        const bool unreadLimits = c.cell == "nan" || c.cell == "inf" || c.cell == "-inf";
        EXPECT_EQ(value, unreadLimits ? "-" : c.cell);
    }
}
