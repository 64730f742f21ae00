// Opening several dropped logs and merging them into one file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "zelk_csv_test_util.h"

using namespace zcsvtest;

namespace {

// Turns the path list into the pointer array and count that mergeCsv_fileCount takes. The pointers
// borrow from the strings in `in`, which the caller holds for the whole call. In the tests below,
// `common` set to true keeps only the titles that every input shares. The merge's status code is
// returned unchanged.
int merge(const std::vector<std::string>& in, bool common, const std::string& out) {
    std::vector<const char*> p;
    for (const auto& s : in) p.push_back(s.c_str());
    return ZelkCsv::mergeCsv_fileCount(static_cast<int>(p.size()), p.data(), common, out.c_str());
}

// Python's csv reader: the number of cells of each line of a file.
std::string pythonCellCounts(const std::string& path) {
    // Starts nonzero, so the reply is replaced by "python failed" unless runCommand reports an
    // exit status of 0.
    int status = -1;
    std::string reply = nktest::runCommand(
        std::string(NK_PYTHON) + " " + NK_TEST_DATA_DIR + "/zelk_csv_oracle.py cells " + path, &status);
    while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
    // Trailing line ends were stripped so the reply can equal a plain list such as "3 3 3". On
    // failure the fixed text can never equal a count list, so the expectation fails visibly
    // instead of passing.
    return status == 0 ? reply : "python failed";
}

// The first input has a title line, markers spelled with a space before the arrow, a unit row and
// a GRR row. The second adds an "Upper ERS" marker and repeats Upper Limit with other values. The
// expected output drops the title line and the GRR row and writes every marker in compact form. A
// marker both files have keeps the first file's values (1,2, not 9,9), and the unit row becomes
// "Unit----->", listed after the limit and ERS rows.
TEST(ZelkCsvMerge, SameColumnsMarkersFromTheFirstRowsInOrder) {
    nktest::TempDir dir;
    nktest::writeFile(dir.file("a.csv"),
                      "CG Test,version=1,\n"
                      "SerialNumber,A,B\n"
                      "Upper Limit ----->,1,2\n"
                      "Lower Limit ----->,0,0\n"
                      "Measurement Unit ----->,V,mm\n"
                      "GRR Stdev----->,1,1\n"
                      "S1,1,2\n"
                      "S2,3,4\n");
    nktest::writeFile(dir.file("b.csv"),
                      "SerialNumber,A,B\n"
                      "Upper Limit----->,9,9\n"
                      "Upper ERS----->,7,7\n"
                      "S3,5,6\n");
    AlertCatcher alerts;
    // false selects all-columns mode; 0 is success.
    ASSERT_EQ(merge({dir.file("a.csv"), dir.file("b.csv")}, false, dir.file("m.csv")), 0);
    EXPECT_EQ(nktest::readFile(dir.file("m.csv")),
              "SerialNumber,A,B\n"
              "Upper Limit----->,1,2\n"
              "Lower Limit----->,0,0\n"
              "Upper ERS----->,7,7\n"
              "Unit----->,V,mm\n"
              "S1,1,2\n"
              "S2,3,4\n"
              "S3,5,6\n");
    EXPECT_TRUE(alerts.alerts.empty());
    // Reloading proves the merged file is itself a loadable log. There are three data rows, and
    // column 1 (A) keeps the upper limit 1 taken from the first input.
    const auto back = ZelkCsv::initWithCsvFile_filePathName(dir.file("m.csv").c_str(), false);
    ASSERT_TRUE(back->isValid());
    EXPECT_EQ(back->dataCnt(), 3);
    EXPECT_EQ(back->getColumnItem()[1].limit_upper, 1);
    // Runs only where a Python interpreter exists. Eight lines of three cells each shows that
    // every row, marker rows included, has as many cells as the header.
    if (nktest::havePython()) {
        EXPECT_EQ(pythonCellCounts(dir.file("m.csv")), "3 3 3 3 3 3 3 3");
    }
}

// In all-columns mode X, which only b.csv has, is placed between A and B where b.csv puts it, not
// appended at the end. S1 has no X value and gets "NA".
TEST(ZelkCsvMerge, UnionInsertsNewTitlesWhereTheOrderParts) {
    nktest::TempDir dir;
    nktest::writeFile(dir.file("a.csv"), "SerialNumber,A,B\nUpper Limit----->,1,2\nS1,1,2\n");
    // A later file naming a column twice contributes the first of them.
    nktest::writeFile(dir.file("b.csv"), "SerialNumber,A,X,B,A\nUpper Limit----->,1,8,2,1\nS2,5,7,6,99\n");
    ASSERT_EQ(merge({dir.file("a.csv"), dir.file("b.csv")}, false, dir.file("m.csv")), 0);
    EXPECT_EQ(nktest::readFile(dir.file("m.csv")),
              "SerialNumber,A,X,B\n"
              "Upper Limit----->,1,8,2\n"
              "S1,1,NA,2\n"
              "S2,5,7,6\n");
    // Four lines of four cells each, so the inserted column and the NA filler keep every row as
    // wide as the header.
    if (nktest::havePython()) {
        EXPECT_EQ(pythonCellCounts(dir.file("m.csv")), "4 4 4 4");
    }
}

// Logs whose only marker row is an empty unit row: the merged file keeps that row,
// the one that makes it a log, and loads with every row.
TEST(ZelkCsvMerge, AnEmptyUnitRowStaysWhenItIsTheOnlyMarker) {
    nktest::TempDir dir;
    nktest::writeFile(dir.file("a.csv"), "SerialNumber,VBAT\nUnit----->,\nS1,3.0\nS2,3.1\n");
    nktest::writeFile(dir.file("b.csv"), "SerialNumber,VBAT\nMeasurement Unit ----->,\nS3,3.2\n");
    // Both modes run on the same inputs and overwrite m.csv each time. In each mode the two
    // spellings of the unit row collapse into one "Unit----->" row with an empty cell, and the
    // reload sees three data rows without an alert.
    for (bool common : {false, true}) {
        SCOPED_TRACE(common ? "common columns" : "all columns");
        AlertCatcher alerts;
        ASSERT_EQ(merge({dir.file("a.csv"), dir.file("b.csv")}, common, dir.file("m.csv")), 0);
        EXPECT_EQ(nktest::readFile(dir.file("m.csv")), "SerialNumber,VBAT\nUnit----->,\nS1,3.0\nS2,3.1\nS3,3.2\n");
        const auto back = ZelkCsv::initWithCsvFile_filePathName(dir.file("m.csv").c_str(), false);
        ASSERT_TRUE(back->isValid());
        EXPECT_EQ(back->dataCnt(), 3);
        EXPECT_TRUE(alerts.alerts.empty());
    }
    // Beside a limit row, the empty unit row is still left out.
    nktest::writeFile(dir.file("c.csv"), "SerialNumber,VBAT\nUpper Limit----->,5\nS4,3.3\n");
    // With c.csv's upper limit row present, the output has no unit row: only the limit row sits
    // between the header and the data.
    ASSERT_EQ(merge({dir.file("a.csv"), dir.file("c.csv")}, false, dir.file("m.csv")), 0);
    EXPECT_EQ(nktest::readFile(dir.file("m.csv")), "SerialNumber,VBAT\nUpper Limit----->,5\nS1,3.0\nS2,3.1\nS4,3.3\n");
}

// In common mode B and Y, each present in only one file, are both dropped. A and C are matched by
// title rather than by position.
TEST(ZelkCsvMerge, CommonColumnsAlignedOrNot) {
    nktest::TempDir dir;
    nktest::writeFile(dir.file("a.csv"), "SerialNumber,A,B,C\nUpper Limit----->,1,2,3\nS1,1,2,3\n");
    nktest::writeFile(dir.file("b.csv"), "SerialNumber,A,Y,C\nUpper Limit----->,1,2,3\nS2,4,5,6\n");
    ASSERT_EQ(merge({dir.file("a.csv"), dir.file("b.csv")}, true, dir.file("m.csv")), 0);
    EXPECT_EQ(nktest::readFile(dir.file("m.csv")), "SerialNumber,A,C\nUpper Limit----->,1,3\nS1,1,3\nS2,4,6\n");
    // Columns in another order and one more: the titles all share, in the first file's order.
    nktest::writeFile(dir.file("c.csv"), "SerialNumber,C,Z,A\nUpper Limit----->,3,0,1\nS3,9,8,7\n");
    // c.csv lists C before A and adds Z. The output keeps a.csv's order A,C, and S3's values are
    // placed by title: A=7, C=9.
    ASSERT_EQ(merge({dir.file("a.csv"), dir.file("b.csv"), dir.file("c.csv")}, true, dir.file("m.csv")), 0);
    EXPECT_EQ(nktest::readFile(dir.file("m.csv")),
              "SerialNumber,A,C\nUpper Limit----->,1,3\nS1,1,3\nS2,4,6\nS3,7,9\n");
}

// Covers the status codes. 17 is a refusal before any reading: one file, more than 128 files, a
// null entry or a null output. 29 is a missing input, 87 means no input loaded, and 31 means the
// output cannot be written.
TEST(ZelkCsvMerge, RefusalsAndFailures) {
    nktest::TempDir dir;
    const std::string good = "SerialNumber,A\nUpper Limit----->,1\nS1,1\n";
    nktest::writeFile(dir.file("a.csv"), good);
    nktest::writeFile(dir.file("b.csv"), good);
    nktest::writeFile(dir.file("bad.csv"), "no table here\n");
    // A folder stands at out.csv, so writing a file under that name has to fail.
    std::filesystem::create_directory(dir.file("out.csv"));
    AlertCatcher alerts;
    // A single file is refused with 17 and no alert. The one alert counted next comes from the
    // 129-file call.
    EXPECT_EQ(merge({dir.file("a.csv")}, false, dir.file("m.csv")), 17);
    // More files than a merge takes: the user is told, once.
    EXPECT_EQ(merge(std::vector<std::string>(129, dir.file("a.csv")), false, dir.file("m.csv")), 17);
    ASSERT_EQ(alerts.alerts.size(), 1u);
    EXPECT_EQ(alerts.alerts[0].message, "at most 128 csv files are merged at once\n129 were dropped");
    alerts.alerts.clear();
    const std::string a = dir.file("a.csv");
    // The count says 2 but the second entry is null. This call and the one with a null output path
    // are both refused with 17.
    const char* nullEntry[] = {a.c_str(), nullptr};
    EXPECT_EQ(ZelkCsv::mergeCsv_fileCount(2, nullEntry, false, dir.file("m.csv").c_str()), 17);
    EXPECT_EQ(ZelkCsv::mergeCsv_fileCount(2, nullEntry, false, nullptr), 17);
    // A missing input returns 29, and none of these refusals raises an alert.
    EXPECT_EQ(merge({dir.file("a.csv"), dir.file("gone.csv")}, false, dir.file("m.csv")), 29);
    EXPECT_TRUE(alerts.alerts.empty());
    // An input that fails to load raises its own alert and adds nothing.
    ASSERT_EQ(merge({dir.file("bad.csv"), dir.file("a.csv")}, false, dir.file("m.csv")), 0);
    // bad.csv contributes nothing, so the output equals a.csv's content alone.
    EXPECT_EQ(nktest::readFile(dir.file("m.csv")), "SerialNumber,A\nUpper Limit----->,1\nS1,1\n");
    EXPECT_EQ(alerts.alerts.size(), 1u);
    // None loads: 87 and no file; a folder or a missing folder in the output's place: 31.
    EXPECT_EQ(merge({dir.file("bad.csv"), dir.file("bad.csv")}, false, dir.file("none.csv")), 87);
    EXPECT_FALSE(std::filesystem::exists(dir.file("none.csv")));
    // The folder standing at the output path is left in place.
    EXPECT_EQ(merge({dir.file("a.csv"), dir.file("b.csv")}, false, dir.file("out.csv")), 31);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("out.csv")));
    // An output path whose parent folder does not exist also returns 31.
    EXPECT_EQ(merge({dir.file("a.csv"), dir.file("b.csv")}, false, dir.file("nowhere/m.csv")), 31);
    // Five entries remain: a.csv, b.csv, bad.csv, the out.csv folder and the m.csv from the
    // successful merge. Any file left behind by the failed writes would raise the count.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 5);  // nothing left behind
}

// openCsvFile receives the dropped paths. The inputs include a mixed-case extension, a .txt file,
// a file in a subfolder, a file named like the merge output, and 200 files to exceed the limit.
TEST(ZelkCsvOpen, DroppedFilesCheckedMergedAndLoaded) {
    nktest::TempDir dir;
    std::filesystem::create_directory(dir.file("other"));
    const std::string good = "SerialNumber,A,B\nUpper Limit----->,1,2\nS1,1,2\n";
    for (const char* n : {"a.csv", "b.CSV", "c.txt", "other/d.csv", "_csv_file_merged_.csv"})
        nktest::writeFile(dir.file(n), good);
    std::vector<std::string> many;
    for (int i = 0; i < 200; ++i) {
        many.push_back("many" + std::to_string(i) + ".csv");
        nktest::writeFile(dir.file(many.back()), good);
    }
    struct Case {
        std::vector<std::string> names;
        const char* title;
        std::string message;
    };
    // Each refused drop must return null and raise exactly one alert. The merged-name case uses
    // the title "Invalid CSV File" and the others "CSV File Drop Error". The multi-folder message
    // names both folders.
    const Case refused[] = {
        {{"a.csv", "_csv_file_merged_.csv"}, "Invalid CSV File",
         "the input file is merged file\nfile name: " + dir.file("_csv_file_merged_.csv")},
        {{"a.csv", "c.txt"}, "CSV File Drop Error", "the input contains non-csv file\nfile name: " + dir.file("c.txt")},
        {{"a.csv", "other/d.csv"}, "CSV File Drop Error",
         "csv files from multiple path\n" + dir.path().string() + "\n" + dir.file("other")},
        // More than a merge takes: the alert names the count the user dropped.
        {many, "CSV File Drop Error", "at most 128 csv files are merged at once\n200 were dropped"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.message);
        AlertCatcher alerts;
        std::vector<std::string> full;
        std::vector<const char*> p;
        for (const auto& n : c.names) full.push_back(dir.file(n));
        for (const auto& f : full) p.push_back(f.c_str());
        EXPECT_EQ(ZelkCsv::openCsvFile(p.data(), p.size()), nullptr);
        ASSERT_EQ(alerts.alerts.size(), 1u);
        EXPECT_EQ(alerts.alerts[0].title, c.title);
        EXPECT_EQ(alerts.alerts[0].message, c.message);
    }
    // The upper-case name is where a merge writes its result, as the two-file load below shows. A
    // refused drop must not create it.
    EXPECT_FALSE(std::filesystem::exists(dir.file("_CSV_FILE_MERGED_.csv"))) << "a refused drop writes nothing";
    // One path is loaded as it is, whatever its name.
    const std::string txt = dir.file("c.txt");
    const char* one[] = {txt.c_str()};
    // A single path skips the extension check, so c.txt loads as a table.
    const auto single = ZelkCsv::openCsvFile(one, 1);
    ASSERT_NE(single, nullptr);
    EXPECT_TRUE(single->isValid());
    // Two good ones: merged beside them (in common-columns mode) and loaded.
    const std::string a = dir.file("a.csv"), b = dir.file("b.CSV");
    const char* two[] = {a.c_str(), b.c_str()};
    // "b.CSV" passes the extension check regardless of letter case. The merge is written as
    // _CSV_FILE_MERGED_.csv in the inputs' folder, and the returned table reports that path with
    // one data row from each input.
    const auto merged = ZelkCsv::openCsvFile(two, 2);
    ASSERT_NE(merged, nullptr);
    ASSERT_TRUE(merged->isValid());
    EXPECT_EQ(merged->dataCnt(), 2);
    EXPECT_EQ(std::string(merged->filePathName()), dir.file("_CSV_FILE_MERGED_.csv"));
    // A null path array is refused with null even though the count is 2.
    EXPECT_EQ(ZelkCsv::openCsvFile(nullptr, 2), nullptr);
}

// A page's merge refuses only the file it would replace, however it is named in
// the drop; a merged file of another folder is an input like any other.
TEST(ZelkCsvOpen, AMergeRefusesTheFileItWouldReplace) {
    // The dropped path is compared with the merge target by the file it resolves to. The same file
    // reached through "other/.." or through a symlinked folder is refused, while a same-named file
    // in another folder is accepted as input. The alert quotes the path as it was dropped, not the
    // resolved one.
    nktest::TempDir dir;
    std::filesystem::create_directory(dir.file("other"));
    const std::string good = "SerialNumber,A\nUpper Limit----->,1\nS1,1\n";
    for (const char* n : {"a.csv", "_CSV_FILE_MERGED_.csv", "other/_CSV_FILE_MERGED_.csv"})
        nktest::writeFile(dir.file(n), good);
    // link points at the temporary folder itself, so link/_CSV_FILE_MERGED_.csv is the same file
    // as the merge target.
    std::filesystem::create_directory_symlink(dir.path(), dir.file("link"));
    const std::string merged = dir.file("_CSV_FILE_MERGED_.csv");
    struct Case {
        std::string path;
        bool refused;
    };
    const Case cases[] = {
        {merged, true},
        {dir.file("other/../_CSV_FILE_MERGED_.csv"), true},
        {dir.file("link/_CSV_FILE_MERGED_.csv"), true},
        {dir.file("other/_CSV_FILE_MERGED_.csv"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        AlertCatcher alerts;
        // A true return means the drop was refused.
        EXPECT_EQ(ZelkCsv::refuseMergedInput({dir.file("a.csv"), c.path}, merged), c.refused);
        if (!c.refused) {
            EXPECT_TRUE(alerts.alerts.empty());
            continue;
        }
        ASSERT_EQ(alerts.alerts.size(), 1u);
        EXPECT_EQ(alerts.alerts[0].title, "Invalid CSV File");
        EXPECT_EQ(alerts.alerts[0].message, "the input file is merged file\nfile name: " + c.path);
    }
}

}  // namespace
