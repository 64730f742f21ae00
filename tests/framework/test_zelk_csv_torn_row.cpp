// The framework's CSV writer appends through the library's row append: a row
// after one that a crash left without its line end still starts its own line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelkCsvManager.h"
#include "nk_test_util.h"

TEST(ZelkCsvTornRow, NextRowStandsOnItsOwnLine) {
    nktest::TempDir dir;
    const std::string path = dir.file("station.csv");
    auto write = [&](const char* serial) {
        iZelk_CsvManager* csv = ZCSV_Create("Station", "1.2", serial, 0, "", "2026-12-11 09:00:00",
                                            "2026-12-11 09:01:00", "T_1", 1765443600.0, 60.0);
        EXPECT_NE(csv, nullptr);
        const SInt32 rc = ZCSV_WriteCsvFile(csv, path.c_str(), false);
        ZCSV_Delete(&csv);
        return rc;
    };
    ASSERT_EQ(write("SN1"), 0);
    const std::string whole = nktest::readFile(path);
    ASSERT_EQ(whole.back(), '\n');
    nktest::writeFile(path, whole.substr(0, whole.size() - 4));  // cut inside the last row
    ASSERT_EQ(write("SN2"), 0);
    const std::vector<std::string> lines = nktest::splitLines(nktest::readFile(path));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[4].rfind("SN1,", 0), 0u);
    EXPECT_EQ(lines[5].rfind("SN2,PASS,", 0), 0u) << lines[5];
    EXPECT_LT(lines[4].size(), lines[5].size());
}
