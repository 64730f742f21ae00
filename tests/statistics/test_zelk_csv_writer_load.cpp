// Files of the station CSV writer load in the statistics tool's CSV model, and
// convert: the format is the contract between the two.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include "ZelkCsvManager.h"
#include "ZelkPaths.h"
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

// What the writer writes reads back as the same number (as the same float for a
// float item), or as no value where no cell can hold it, and never as text that
// would take the column out of the numeric items.
TEST(ZelkCsvWriterLoad, SpecialValuesRoundTripAsNumbersOrNoValue) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const double dmin = std::numeric_limits<double>::denorm_min();
    const float fmin = std::numeric_limits<float>::denorm_min();
    const double NV = kZelk_noValue;
    const struct {
        const char* title;
        UInt32 type;
        double value;
        bool noValue;
    } cases[] = {
        {"v_nan", kZCSV_Double, nan, true},
        {"v_pinf", kZCSV_Double, inf, true},
        {"v_ninf", kZCSV_Double, -inf, true},
        {"v_pzero", kZCSV_Double, 0.0, false},
        {"v_nzero", kZCSV_Double, -0.0, false},
        {"v_denorm", kZCSV_Double, dmin, true},
        {"v_ndenorm", kZCSV_Double, -dmin, true},
        {"v_big", kZCSV_Double, 1e308, true},
        {"v_nbig", kZCSV_Double, -1e308, true},
        {"v_max", kZCSV_Double, std::numeric_limits<double>::max(), true},
        {"v_wide", kZCSV_Double, 1e55, false},
        {"v_plain", kZCSV_Double, -123.456, false},
        {"v_leak", kZCSV_Double, 5e-9, false},      // six places would make it 0
        {"v_fine", kZCSV_Double, 0.1 + 0.2, false},  // 0.30000000000000004
        {"v_small", kZCSV_Double, 1.5e-70, true},   // more places than a cell holds
        {"v_fnan", kZCSV_Float, nan, true},
        {"v_fninf", kZCSV_Float, -1e39, true},
        {"v_fpinf", kZCSV_Float, 1e39, true},
        {"v_fdenorm", kZCSV_Float, double(fmin), false},
        {"v_fnzero", kZCSV_Float, -0.0, false},
        {"v_fplain", kZCSV_Float, 3.5, false},
        {"v_fthird", kZCSV_Float, 1.0 / 3.0, false},
    };
    nktest::TempDir dir;
    const std::string path = dir.file("special.csv");
    // Unit 0 measures 1.5 everywhere, unit 1 the special value, with it as limits too.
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
        const double got = t->dataDat()[1][k];
        auto same = [&](double x) {
            if (c.noValue) return x == NV;
            const bool equal = c.type == kZCSV_Float ? float(x) == float(c.value) : x == c.value;
            return x != NV && equal && std::signbit(x) == std::signbit(c.value);
        };
        EXPECT_TRUE(same(got)) << got;
        // A limit reads back the same way, except that a signed 0 is the writer's "no limit".
        const double limit = items[k].limit_upper;
        EXPECT_TRUE(same(limit) || (c.value == 0 && std::signbit(c.value) && limit == NV)) << limit;
        EXPECT_EQ(items[k].limit_lower, limit);
    }
}
