// CSV files as other programs leave them: a spreadsheet's byte-order mark, CRLF
// line ends, an empty file made ahead of the first unit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "nk_csv.h"
#include "nk_test_util.h"
#include "plist/pf_plist.h"

using nktest::readFile;
using nktest::TempDir;
using nktest::writeFile;

namespace {
// The mark is put in front of otherwise identical text, so each test can check that a reader gets
// the same result with or without it.
const std::string kBom = "\xEF\xBB\xBF";
}  // namespace

// The loop feeds the same CRLF text twice, first plain and then behind the mark. Both passes must
// give the same station type, version, one data row and the value 5.5, so neither the mark nor a
// trailing carriage return may reach the first header cell or a number.
TEST(CsvFromOtherPrograms, StationReaderSkipsTheBomAndCarriageReturns) {
    TempDir dir;
    const std::string path = dir.file("log.csv");
    for (const std::string& bom : {std::string(), kBom}) {
        writeFile(path, bom +
                            "CG-Station,2.1.0\r\nSerialNumber,A,\r\nUpper Limit ----->,9,\r\nLower Limit ----->,1,\r\n"
                            "Measurement Unit ----->,mm,\r\nSN1,5.5,\r\n");
        CNK_csvParser p;
        // On failure the streamed size tells the passes apart: 0 for the plain pass, the mark's
        // length for the other.
        ASSERT_EQ(p.load(path.c_str(), kVL3), 0) << bom.size();
        EXPECT_EQ(p.getStationType(), "CG-Station");
        EXPECT_EQ(p.getSwVersion(), "2.1.0");
        // The lines before SN1 are the header, the two limits and the unit, so only SN1 counts as
        // a data row.
        EXPECT_EQ(p.getDataRow(), 1);
        EXPECT_EQ(p.getData(0, 1), 5.5);
    }
}

TEST(CsvFromOtherPrograms, TableSkipsTheBom) {
    TempDir dir;
    const std::string path = dir.file("t.csv");
    // Serial 1001 appears in two of the three rows, so grouping by SerialNumber gives two groups:
    // 1001 and 1002.
    writeFile(path, kBom + "SerialNumber,V\r\nUnit->,mm\r\n1001,1.5\r\n1002,2.5\r\n1001,3\r\n");
    CNK_csv t;
    ASSERT_EQ(t.load(path), 0);
    EXPECT_EQ(t.getColInfo()[0].title, "SerialNumber");
    EXPECT_FALSE(t.getColInfo()[0].isParametric);  // serial numbers are never measurements
    EXPECT_EQ(t.getColInfo()[1].unit, "mm");
    EXPECT_EQ(t.getGroups("SerialNumber").size(), 2u);

    // The product layout is recognised behind the mark: its limit row is no unit.
    writeFile(path, kBom + "Product,SerialNumber,V\nUpper Limit->,,2.5\nP1,SN1,1.5\n");
    // The expectations show the Product column dropped. Column 1 is V, whose upper limit is 2.5
    // from the limit line, and cell 0 of the single row is the serial SN1, not P1.
    CNK_csv p;
    ASSERT_EQ(p.load(path), 0);
    EXPECT_EQ(p.getColInfo()[1].upperLimit, 2.5);
    ASSERT_EQ(p.getStrRows().size(), 1u);
    EXPECT_EQ(p.getStrRows()[0][0], "SN1");
}

TEST(CsvFromOtherPrograms, UnitRowIsFoundByItsLabelOnly) {
    TempDir dir;
    const std::string path = dir.file("t.csv");
    // A serial number that holds "unit" is a unit under test, not the unit row.
    writeFile(path, "SerialNumber,V,W\nSN-unit-7,1.5,2.5\nMeasurement Unit----->,mm,V\nSN2,3,4\n");
    CNK_csv t;
    ASSERT_EQ(t.load(path), 0);
    // The Measurement Unit line sits after a data row yet is still removed, so the unit row is
    // found by its label and not by its position. The serial that merely contains "unit" stays a
    // row.
    ASSERT_EQ(t.getStrRows().size(), 2u);
    EXPECT_EQ(t.getStrRows()[0][0], "SN-unit-7");
    EXPECT_EQ(t.getColInfo()[1].unit, "mm");
    EXPECT_EQ(t.getColInfo()[2].unit, "V");

    // A serial containing "Unit" or "upper limit" in another case must not trigger the unit row or
    // the limit rows. Both stay data rows, the unit stays empty and the upper limit stays
    // kNK_noValue.
    writeFile(path, "SerialNumber,V\nSN-Unit-7,1.5\nSN-upper limit,3\n");
    CNK_csv u;
    ASSERT_EQ(u.load(path), 0);
    EXPECT_EQ(u.getStrRows().size(), 2u);
    EXPECT_EQ(u.getColInfo()[1].unit, "");
    EXPECT_EQ(u.getColInfo()[1].upperLimit, kNK_noValue);
}

TEST(CsvFromOtherPrograms, EmptyTestDataFileGetsItsHeader) {
    TempDir dir;
    const std::string path = dir.file("units.csv");
    // A zero-byte file already exists before the first write, as a program that makes the file
    // ahead of time would leave it.
    writeFile(path, "");
    t_nkDataItem gain{};
    gain.name = "Gain";
    gain.dataType = kNKDT_double;
    gain.limitLower = 1;
    gain.limitUpper = 4;
    gain.value = 2.5;
    CNK_csvWriter w;
    ASSERT_EQ(w.addData(&gain), 0);
    ASSERT_EQ(w.write(path.c_str(), "St", "1.0", "SN1", 0, "", "a", "b", 0, 0), 0);
    ASSERT_EQ(w.write(path.c_str(), "St", "1.0", "SN2", 0, "", "a", "b", 0, 0), 0);
    const std::vector<std::string> lines = nktest::splitLines(readFile(path));
    // Six lines: title, column names, upper and lower limit, then one row each for SN1 and SN2.
    ASSERT_EQ(lines.size(), 6u);
    // The title comes first and no blank line precedes it, so the empty file was given a fresh
    // header rather than appended to.
    EXPECT_EQ(lines[0], "St,Version:1.0,");
    EXPECT_EQ(lines[1].rfind("SerialNumber,", 0), 0u);
    // With a null output path, the property list goes beside the CSV with its extension replaced.
    // The read below relies on that name.
    ASSERT_EQ(nkUtil_csvToPlist(path.c_str(), nullptr, false, false, false), 0);
    pf::plist::Value v;
    ASSERT_TRUE(pf::plist::readFile(dir.file("units.plist"), v));
    EXPECT_EQ(v.size(), 2u);
}

TEST(CsvFromOtherPrograms, CsvToPlistTakesCrlfAndManyUnits) {
    TempDir dir;
    const std::string path = dir.file("many.csv");
    std::string text = "St,Version:1.0,\r\nSerialNumber,overallResult,errCode,errString,startTime,stopTime,timeStamp,"
                       "testTime,Gain,\r\nUpper Limit----->,,0,,,,,,4,\r\nLower Limit----->,,0,,,,,,1,\r\n";
    // Gain is i % 6 and cycles through 0..5 across the rows; the checks below look only at the
    // last unit.
    const int units = 3000;
    for (int i = 0; i < units; ++i) text += "SN" + std::to_string(i) + ",PASS,0,,a,b,0.000,1.000," + std::to_string(i % 6) + "\r\n";
    writeFile(path, text);
    ASSERT_EQ(nkUtil_csvToPlist(path.c_str(), nullptr, false, false, false), 0);
    pf::plist::Value v;
    std::string err;
    ASSERT_TRUE(pf::plist::readFile(dir.file("many.plist"), v, &err)) << err;
    ASSERT_EQ(v.size(), static_cast<size_t>(units));
    // Records are keyed by the zero-based row index as a decimal string, so SN2999 is found under
    // "2999".
    const pf::plist::Value& last = *v.find(std::to_string(units - 1));
    EXPECT_EQ(last.find("Attributes")->find("serialnumber")->str(), "SN" + std::to_string(units - 1));
    // Gain is the last test of each record, after the fixed columns.
    const pf::plist::Value& gain = last.find("Tests")->items().back();
    EXPECT_EQ(gain.find("testname")->str(), "Gain");
    EXPECT_EQ(gain.find("value")->str(), std::to_string((units - 1) % 6));
    // For the last unit, 2999 % 6 = 5, which is above the upper limit 4, so FAIL is expected.
    // Values 1..4 would pass; 0 and 5 fail.
    EXPECT_EQ(gain.find("result")->str(), (units - 1) % 6 >= 1 && (units - 1) % 6 <= 4 ? "PASS" : "FAIL");
}

// What is no file: a FIFO would wait for a writer forever, a folder reads nothing.
TEST(CsvFromOtherPrograms, TableRefusesAFifoAndAFolderWithoutWaiting) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
    std::filesystem::create_directories(dir.file("folder.csv"));
    for (const char* name : {"fifo.csv", "folder.csv"}) {
        CNK_csv t;
        // Loading must return kNKErr_fileOpenFailed rather than block on the FIFO or read an empty
        // folder, and must leave no column info behind.
        EXPECT_EQ(t.load(dir.file(name)), kNKErr_fileOpenFailed) << name;
        EXPECT_TRUE(t.getColInfo().empty()) << name;
    }
}
