// The framework's plain helpers: array blocks, texts, checksums, files, Intel HEX,
// the multitouch tools and images.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ZelkPaths.h"
#include "ZelkUtil.h"
#include "nk_locale_util.h"
#include "nk_test_util.h"

using nktest::TempDir;

// The first argument picks the element type and the next two give the extents; the block returns
// nested pointers indexable like a C array of arrays.
TEST(ZelkUtil, ArrayBlockIndexesLikeNestedArrays) {
    const UInt16 dims[] = {3, 4};
    SInt32 size = 0;
    double** a = static_cast<double**>(ZUTIL_Mem_allc_aligned(9, 2, dims, &size));
    ASSERT_NE(a, nullptr);
    // 136 = 24 for three row pointers + 96 for twelve doubles + 16 of header and padding.
    EXPECT_EQ(size, 136);
    // The returned pointer is 8-byte aligned, so doubles are aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j) EXPECT_EQ(a[i][j], 0.0);
    // The data starts right after the three 8-byte row pointers, and a[2][3] is element 2 * 4 + 3
    // = 11 of it.
    EXPECT_EQ(&a[2][3], reinterpret_cast<double*>(reinterpret_cast<char*>(a) + 24) + 11);  // the last element
    a[2][3] = 7;
    ZUTIL_Mem_free_aligned(a);

    const UInt16 three[] = {2, 3, 5};
    UInt16*** b = static_cast<UInt16***>(ZUTIL_Mem_allc_aligned(2, 3, three, nullptr));
    ASSERT_NE(b, nullptr);
    b[1][2][4] = 0xBEEF;
    // 29 = 1 * 15 + 2 * 5 + 4: all elements lie in one row-major run, with no gaps between rows.
    EXPECT_EQ(&b[1][2][4] - &b[0][0][0], 29);
    ZUTIL_Mem_free_aligned(b);
    // Freeing null does nothing.
    ZUTIL_Mem_free_aligned(nullptr);
}

// The reported size is the layout's: header and padding room (16) plus the pointer
// tables plus the data, rounded down to a multiple of 8.
TEST(ZelkUtil, ArrayBlockSizeIsTheLayouts) {
    const struct {
        UInt32 type;
        std::vector<UInt16> dims;
        SInt32 size;
    } rows[] = {
        {9, {3, 4}, 136},        // 24 + 96 + 16
        {0, {3}, 16},            // 0 + 3 + 16 = 19
        {0, {2, 3}, 32},         // 16 + 6 + 16 = 38
        {2, {2, 3, 5}, 136},     // 8*(2+6) + 2*30 + 16 = 140
        {4, {5}, 32},            // 20 + 16 = 36
        {1, {1, 1, 1}, 32},      // 8*(1+1) + 1 + 16 = 33
        {8, {7}, 40},            // 28 + 16 = 44
    };
    // Each row allocates, checks the reported size and then writes the last data byte of the
    // layout.
    for (const auto& r : rows) {
        SInt32 size = -1;
        void* p = ZUTIL_Mem_allc_aligned(r.type, static_cast<UInt16>(r.dims.size()), r.dims.data(), &size);
        ASSERT_NE(p, nullptr) << r.type;
        EXPECT_EQ(size, r.size) << r.type << " " << r.dims.size();
        // The last data byte is usable: the allocation holds the whole layout.
        UInt64 elements = 1, tables = 0, rowsAbove = 1;
        // Total elements: for {2, 3, 5}, 30.
        for (size_t k = 0; k < r.dims.size(); ++k) elements *= r.dims[k];
        // Pointer tables for every level but the last, 8 bytes per pointer: for {2, 3, 5}, 8 * 2 +
        // 8 * 6 = 64.
        for (size_t k = 0; k + 1 < r.dims.size(); ++k) tables += 8 * (rowsAbove *= r.dims[k]);
        // For {2, 3, 5} with 2-byte elements the write lands at 64 + 30 * 2 - 1 = 123.
        static_cast<UInt8*>(p)[tables + elements * kDataSize[r.type] - 1] = 0xAB;
        ZUTIL_Mem_free_aligned(p);
    }
}

TEST(ZelkUtil, ArrayBlockRefusals) {
    // Sixteen maximal extents; a product this big must be refused rather than wrap to a small
    // allocation.
    const UInt16 big[16] = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535,
                            65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
    const UInt16 two[] = {2, 2};
    const struct {
        UInt32 type;
        UInt16 n;
        const UInt16* dims;
    } rows[] = {
        {10, 2, two}, {0, 0, two}, {0, 17, big}, {0, 2, nullptr},
        {0, 16, big},            // 16 extents of 65,535: far beyond any allocation, never a short one
        {9, 2, big},             // 65,535² doubles: over 32 bits
    };
    for (const auto& r : rows) {
        SInt32 size = -5;
        // On refusal the result is null and the size out-parameter is left untouched.
        EXPECT_EQ(ZUTIL_Mem_allc_aligned(r.type, r.n, r.dims, &size), nullptr) << r.type << " " << r.n;
        EXPECT_EQ(size, -5);
    }
}

TEST(ZelkUtil, SizeStrings) {
    const struct {
        UInt32 bytes;
        const char* text;
    } rows[] = {{0, "0 "}, {1024, "1024 "}, {1025, "1.001 K"}, {1048576, "1024.000 K"}, {1048577, "1.000 M"}};
    // German number formatting is active, yet the point stays a point.
    nktest::GermanNumbers german;
    for (const auto& r : rows) EXPECT_STREQ(ZUTIL_GetSizeString(r.bytes), r.text);
}

TEST(ZelkUtil, Numbers) {
    const struct {
        const char* text;
        bool numeric;
        double value;
    } rows[] = {
        {"12.5", true, 12.5}, {"-3", true, -3},     {"1.2.3", false, kZelk_noValue}, {"--1", false, kZelk_noValue},
        {"+1", false, kZelk_noValue}, {"1e5", false, kZelk_noValue}, {"na", true, kZelk_noValue},
        {"NA", true, kZelk_noValue},  {"", false, kZelk_noValue},    {"abc", false, kZelk_noValue},
        {"  7", false, kZelk_noValue}, {"-", true, kZelk_noValue},   {".", true, kZelk_noValue},
        {"1-2", true, 1},             {"5-", true, 5},               {".5", true, 0.5},
        {"-.25", true, -0.25},        {"n", false, kZelk_noValue},   {"nan", false, kZelk_noValue},
        {"0.1", true, 0.1},           {"123456789012345678901234567890", true, 1.2345678901234568e29},
    };
    nktest::GermanNumbers german;  // the user's decimal comma changes nothing
    for (const auto& r : rows) {
        EXPECT_EQ(ZUTIL_StrIsNumeric(r.text), r.numeric) << r.text;
        EXPECT_EQ(ZUTIL_StrGetValue(r.text), r.value) << r.text;
    }
    // 400 nines overflow a double and give HUGE_VAL, as "%lf" scanning does.
    const std::string huge(400, '9');  // beyond the double range: its infinity, as "%lf" gives
    EXPECT_EQ(ZUTIL_StrGetValue(huge.c_str()), HUGE_VAL);
    // Null text is not numeric and has no value.
    EXPECT_FALSE(ZUTIL_StrIsNumeric(nullptr));
    EXPECT_EQ(ZUTIL_StrGetValue(nullptr), kZelk_noValue);
}

TEST(ZelkUtil, TextScanning) {
    // Overlapping matches count: "aa" occurs at offsets 0, 1 and 2 of "aaaa".
    EXPECT_EQ(ZUTIL_StrCheckTextCount("aaaa", "aa"), 3);
    EXPECT_EQ(ZUTIL_StrCheckTextCount("aaaa", ""), 0);  // an empty pattern matches nothing
    EXPECT_EQ(ZUTIL_StrCheckTextCount(nullptr, "a"), 0);
    const char* t = "key:  \tvalue rest";
    // Returns the text after the pattern and the blanks and tabs that follow it.
    EXPECT_STREQ(ZUTIL_StrGoAfter(t, "key:"), "value rest");
    EXPECT_EQ(ZUTIL_StrGoAfter(t, "none"), nullptr);
    // An empty pattern matches at the start: the text past its leading blanks.
    EXPECT_STREQ(ZUTIL_StrGoAfter(" \t x y", ""), "x y");
    // With an empty pattern and no leading blanks, the very same pointer comes back.
    EXPECT_EQ(ZUTIL_StrGoAfter(t, ""), t);
    EXPECT_STREQ(ZUTIL_StrGoAfter("", ""), "");
    EXPECT_EQ(ZUTIL_StrGoAfter(nullptr, ""), nullptr);
    EXPECT_STREQ(ZUTIL_StrGoLastText("abcabcab", "ab"), "ab");
    const char* hay = "abcabcab";
    // The last match of "ab" in "abcabcab" is at offset 6.
    EXPECT_EQ(ZUTIL_StrGoLastText(hay, "ab"), hay + 6);
    const char* aaaa = "aaaa";
    // The last, overlapping "aa" in "aaaa" starts at offset 2.
    EXPECT_EQ(ZUTIL_StrGoLastText(aaaa, "aa"), aaaa + 2);  // overlapping matches count
    EXPECT_EQ(ZUTIL_StrGoLastText("abc", ""), nullptr);
    EXPECT_STREQ(ZUTIL_StrGoNextWord("one  \t two"), "two");
    // With no next word the result is the empty end of the text, not null.
    EXPECT_STREQ(ZUTIL_StrGoNextWord("last"), "");
    EXPECT_STREQ(ZUTIL_StrGoNextLine("a\nb"), "b");
    // No newline means null.
    EXPECT_EQ(ZUTIL_StrGoNextLine("ab"), nullptr);
    EXPECT_STREQ(ZUTIL_StrSkipSpace(" \t x"), "x");
    // The extension is everything after the first point, even one inside a directory name.
    EXPECT_STREQ(ZUTIL_StrGetFileExtension("/a.b/c"), "b/c");
    EXPECT_EQ(ZUTIL_StrGetFileExtension("noext"), nullptr);
    // A name without any slash gives null; otherwise the text after the last slash.
    EXPECT_EQ(ZUTIL_StrGetFileName("name.csv"), nullptr);
    EXPECT_STREQ(ZUTIL_StrGetFileName("/x/name.csv"), "name.csv");
    char up[] = "abc-Xyz\xe9";
    // Only ASCII letters change; the byte 0xE9 stays as it is.
    ZUTIL_StrUpper(up);
    EXPECT_STREQ(up, "ABC-XYZ\xe9");
    ZUTIL_StrUpper(nullptr);

    char word[5] = "????";
    // Copies at most capacity minus one characters, here "long", then returns the next word past
    // the rest of this one and its blanks.
    EXPECT_STREQ(ZUTIL_StrGetCurrentWord("longword  next", word, sizeof(word)), "next");
    EXPECT_STREQ(word, "long");  // cut at the capacity, never past it
    // At the last word the word is still copied, but null comes back.
    EXPECT_EQ(ZUTIL_StrGetCurrentWord("end", word, sizeof(word)), nullptr);
    EXPECT_STREQ(word, "end");
}

TEST(ZelkUtil, ScannersReadWhatThePrintersWrite) {
    nktest::GermanNumbers german;
    SInt32 ints[6] = {-9, -9, -9, -9, -9, -9};
    const char* table = "[row00]\t1\t2\t3\n[row01]\t4\tx\t6\ntail";
    // Three columns and two rows read bottom-up: the first line fills the last row. The row labels
    // are skipped, and the result points past the last line.
    const char* after = ZUTIL_StrScanInt_2D(table, ints, 3, 2, true);
    EXPECT_STREQ(after, "tail");
    // Row00 lands in elements 3 to 5 and row01 in 0 to 2; "x" is not a number, so element 1 keeps
    // -9.
    const SInt32 expected[6] = {4, -9, 6, 1, 2, 3};  // bottom-up; "x" leaves its element
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ints[i], expected[i]) << i;
    // A row without a line end after it gives null.
    EXPECT_EQ(ZUTIL_StrScanInt_2D("[row00] 1 2", ints, 2, 1, false), nullptr);  // no line end

    float f[3] = {};
    // Tabs and runs of spaces both separate values, and the result points at the first unread
    // word.
    const char* rest = ZUTIL_StrScanFloat_1D("1.5\t-2.25  3 more", f, 3);
    EXPECT_EQ(f[0], 1.5f);
    EXPECT_EQ(f[1], -2.25f);
    EXPECT_EQ(f[2], 3.0f);
    EXPECT_STREQ(rest, "more");
    // Zero values to read returns the text unchanged.
    EXPECT_STREQ(ZUTIL_StrScanInt_1D("5", ints, 0), "5");
}

TEST(ZelkUtil, Checksum) {
    // The negated sum of bytes read as signed: -(97 + 98 + 99) = -294.
    EXPECT_EQ(ZUTIL_CalculateChecksum("abc", 3), -294);
    const UInt8 ff = 0xFF;
    // 0xFF read as signed is -1, negated to 1.
    EXPECT_EQ(ZUTIL_CalculateChecksum(&ff, 1), 1);
    // A null buffer or zero length gives 0.
    EXPECT_EQ(ZUTIL_CalculateChecksum(nullptr, 3), 0);
    EXPECT_EQ(ZUTIL_CalculateChecksum("abc", 0), 0);
}

TEST(ZelkUtil, FilesOverFourGiB) {
    TempDir dir;
    const std::string path = dir.file("sparse.bin");
    nktest::writeFile(path, "head");
    // Truncating to 5 GiB + 3 makes a sparse file, so sizes past 32 bits are tested without
    // writing them.
    ASSERT_EQ(truncate(path.c_str(), (5ll << 30) + 3), 0);
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Moves the position first, to show the size call leaves it at the start.
    std::fgetc(f);
    EXPECT_EQ(ZUTIL_GetFileSize(f), (5ll << 30) + 3);
    EXPECT_EQ(std::fgetc(f), 'h');  // rewound
    std::fclose(f);
    EXPECT_EQ(ZUTIL_GetFileSize(nullptr), 0);
    EXPECT_TRUE(ZUTIL_IsFileExist(path.c_str()));
    // A directory counts as existing.
    EXPECT_TRUE(ZUTIL_IsFileExist(dir.path().c_str()));
    EXPECT_FALSE(ZUTIL_IsFileExist(dir.file("none").c_str()));
}

namespace {

// One record with its checksum.
std::string record(unsigned type, unsigned address, const std::vector<UInt8>& data) {
    // An Intel HEX record checksum covers count, both address bytes, type and data; the record
    // ends with the low byte's two's complement. record(0, 0x000B, {1, 2, 3, 4}): 4 + 0 + 11 + 0 +
    // 10 = 0x19, checksum 0xE7.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    char head[16];
    std::snprintf(head, sizeof(head), ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
    std::string r = head;
    for (UInt8 b : data) {
        char x[3];
        std::snprintf(x, sizeof(x), "%02X", b);
        r += x;
        sum += b;
    }
    char c[4];
    // The final mask turns a low byte of 0 into 00 rather than 100.
    std::snprintf(c, sizeof(c), "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return r + c;
}

// The end-of-file record with type 01 and its checksum.
const std::string kEof = ":00000001FF\n";

}  // namespace

TEST(ZelkUtil, IntelHexCases) {
    const std::string data4 = record(0, 0x000B, {1, 2, 3, 4});
    std::string badSum = data4;
    // Flips the last checksum digit, just before the newline, so only the checksum is off.
    badSum[badSum.size() - 2] = badSum[badSum.size() - 2] == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string text;
        SInt32 code;
        UInt64 length;
    } rows[] = {
        {"ends one before the capacity", data4 + kEof, 0, 4},
        {"ends at the capacity", record(0, 0x000C, {1, 2, 3, 4}) + kEof, 19, 16},
        {"no end record", data4, 87, 16},
        {"checksum off", badSum + kEof, 22, 16},
        {"type 02", record(2, 0, {0, 0}) + kEof, 3, 16},
        {"type 04 short", record(4, 0, {1}) + kEof, 87, 16},
        {"type 04 long", record(4, 0, {0, 0, 0}) + kEof, 87, 16},
        {"type 04 base beyond the image", record(4, 0, {0, 1}) + record(0, 0, {1}) + kEof, 19, 16},
        {"no colon first", " " + data4 + kEof, 87, 16},
        {"blank inside a count", ": 4000B00" + data4.substr(9) + kEof, 87, 16},
        {"sign inside an address", ":04+00B00" + data4.substr(9) + kEof, 27, 16},
        {"ends inside a record", ":04000B000102", 87, 16},
        {"ends inside a digit", ":04000B0001020", 87, 16},
        {"start address ignored, lower case", record(5, 0, {0, 0, 0, 0}) + ":01000000aa55\n" + kEof, 0, 1},
        // The length counts data bytes read, so records over the same addresses may pass the capacity.
        {"the same addresses three times", record(0, 0, {1, 2, 3, 4, 5, 6, 7, 8}) + record(0, 0, {1, 2, 3, 4, 5, 6, 7, 8}) +
             record(0, 0, {1, 2, 3, 4, 5, 6, 7, 8}) + kEof, 0, 24},
    };
    for (const auto& r : rows) {
        // 0xEE fill shows which bytes the parser writes; a success with 4 bytes leaves zeros
        // everywhere but the record, not 0xEE.
        std::vector<UInt8> image(16, 0xEE);
        UInt64 length = 16;
        // On success length becomes the number of data bytes read; on each failure shown it stays
        // 16.
        EXPECT_EQ(ZUTIL_ParseIntelHexFile(r.text.c_str(), image.data(), &length), r.code) << r.name;
        EXPECT_EQ(length, r.length) << r.name;
        if (r.code == 0 && r.length == 4) {
            const std::vector<UInt8> expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0};
            EXPECT_EQ(image, expected);
        }
    }
    UInt64 length = 16;
    UInt8 image[16];
    // A null text, image or length gives code 17.
    EXPECT_EQ(ZUTIL_ParseIntelHexFile(nullptr, image, &length), 17);
    EXPECT_EQ(ZUTIL_ParseIntelHexFile(kEof.c_str(), nullptr, &length), 17);
    EXPECT_EQ(ZUTIL_ParseIntelHexFile(kEof.c_str(), image, nullptr), 17);
}

TEST(ZelkUtil, IntelHexBaseAndGapsMatchObjcopy) {
    TempDir dir;
    // Base 0 and three bytes at 0; the next record leaves 0x0003 to 0x00FF as a zero gap.
    std::string text = record(4, 0, {0, 0}) + record(0, 0x0000, {0x11, 0x22, 0x33});
    text += record(0, 0x0100, {0x44, 0x55});  // a gap of zeros between
    text += record(4, 0, {0x00, 0x01});       // base 0x10000
    text += record(0, 0x0002, {0x66, 0x77, 0x88, 0x99});
    text += kEof;
    const std::string hex = dir.file("fw.hex"), bin = dir.file("fw.bin");
    nktest::writeFile(hex, text);

    std::vector<UInt8> image(0x20000, 0xEE);
    // extent is the optional fourth argument: one past the highest address written.
    UInt64 length = image.size(), extent = 0;
    ASSERT_EQ(ZUTIL_ParseIntelHexFile(text.c_str(), image.data(), &length, &extent), 0);
    // 9 = 3 + 2 + 4 data bytes.
    EXPECT_EQ(length, 9u);
    // The last record starts at base 0x10000 + 2 and holds four bytes, so the extent is 0x10006.
    EXPECT_EQ(extent, 0x10006u);
    EXPECT_EQ(image[0x10002], 0x66);

    int status = -1;
    // objcopy's binary output covers the lowest to the highest written address and fills gaps with
    // zeros, the same image the parser should build.
    nktest::runCommand("objcopy -I ihex -O binary " + hex + " " + bin + " 2>&1", &status);
    // Where objcopy is unavailable or fails, the comparison is skipped rather than failed.
    if (status != 0) GTEST_SKIP() << "no objcopy";
    const std::string reference = nktest::readFile(bin);
    ASSERT_EQ(reference.size(), extent);
    // Data and zero gaps alike match byte for byte.
    EXPECT_EQ(std::memcmp(reference.data(), image.data(), extent), 0);
}

namespace {

// A tool folder of shell scripts standing in for the multitouch tools.
struct ToolFolder {
    TempDir dir;
    // Saved at construction so the destructor can restore the folder roots for later tests.
    zelk::roots::Folders saved = zelk::roots::get();
    ToolFolder() {
        zelk::roots::Folders f = saved;
        f.tool = dir.path().string();
        zelk::roots::set(f);
    }
    ~ToolFolder() { zelk::roots::set(saved); }
    // Writes an executable sh script under the given tool name in the temporary folder.
    void tool(const char* name, const std::string& body) {
        const std::string path = dir.file(name);
        nktest::writeFile(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
    }
};

}  // namespace

TEST(ZelkUtil, MultitouchFirmwareVersion) {
    ToolFolder folder;
    // With no tool present the result is 0xFFFFFFFF.
    EXPECT_EQ(ZUTIL_GetMultitouchFirmwareVersion(1), 0xFFFFFFFFu);  // no tool
    // The argument reaches the tool as one word, and the output's tail past 1,024 bytes is dropped.
    folder.tool(kZelk_multitouchTestTool,
                "[ \"$1\" = -versions ] || exit 3\n"
                "echo 'Device list'\n"
                "echo 'Version 0x1A2B (0x3 kind), 12 X 34 ID 0x0000000100000002'\n"
                "echo 'Version 0x0C0D (0x105), 1 X 2 ID 0x0000000000000003'\n"
                "head -c 3000 /dev/zero | tr '\\0' 'z'; echo 'Version 0x7777 (0x9)'\n");
    // The tool is run with "-versions", and the argument selects the line whose kind in
    // parentheses matches: 0x3 gives 0x1A2B.
    EXPECT_EQ(ZUTIL_GetMultitouchFirmwareVersion(3), 0x1A2Bu);
    // Kind 0x105 matches the argument 5 by its low 8 bits.
    EXPECT_EQ(ZUTIL_GetMultitouchFirmwareVersion(5), 0x0C0Du);  // the kind's low 8 bits
    // 0x105 itself matches no line, since only the kind's low 8 bits are compared.
    EXPECT_EQ(ZUTIL_GetMultitouchFirmwareVersion(0x105), 0xFFFFFFFFu);
    // The kind 0x9 line comes after 3000 filler bytes, past the first 1,024 bytes of output that
    // are read.
    EXPECT_EQ(ZUTIL_GetMultitouchFirmwareVersion(9), 0xFFFFFFFFu);  // beyond the kept output
    folder.tool(kZelk_multitouchTestTool, "echo 'no versions here'\n");
    EXPECT_EQ(ZUTIL_GetMultitouchFirmwareVersion(3), 0xFFFFFFFFu);
}

TEST(ZelkUtil, MultitouchCriticalError) {
    ToolFolder folder;
    EXPECT_EQ(ZUTIL_GetMultitouchCriticalError(), 0xFFFFFFFFu);
    const struct {
        const char* output;
        UInt32 value;
    } rows[] = {
        {"report 0x7f\n0000: 01 02 0A FF 55\n", 0xFF0A0201u},
        {"0000: 1 2\n", 0x0201u},
        {"Error: no device\n0000: 01 02 03 04\n", 0xFFFFFFFFu},
        {"nothing\n", 0xFFFFFFFFu},
    };
    for (const auto& r : rows) {
        // The script prints its text only when run with exactly "get 0x7f" as its two arguments.
        folder.tool(kZelk_multitouchReportTool,
                    std::string("[ \"$1 $2\" = 'get 0x7f' ] || exit 3\nprintf '%s' '") + r.output + "'\n");
        // Up to four hex bytes after "0000:" read little-endian: 01 02 0A FF gives 0xFF0A0201 and
        // the fifth is ignored; "Error:" in the output gives 0xFFFFFFFF.
        EXPECT_EQ(ZUTIL_GetMultitouchCriticalError(), r.value) << r.output;
    }
    // The arguments arrive as an argument vector of two words, never split again by a shell.
    folder.tool(kZelk_multitouchReportTool, "echo \"0000: $# 00 00 00\"\n");
    // $# is 2, so the first byte and the value are 2.
    EXPECT_EQ(ZUTIL_GetMultitouchCriticalError(), 2u);
}

TEST(ZelkUtil, ImageFlipsAndCrops) {
    UInt8 img[16];
    for (int i = 0; i < 16; ++i) img[i] = static_cast<UInt8>(i);
    // The 2 by 2 window at (1, 1) of the 4 by 4 image holds 5, 6, 9, 10, packed to the start of
    // the buffer.
    ZUTIL_CropImageUInt8(img, 4, 4, 1, 1, 2, 2);
    EXPECT_EQ(std::vector<UInt8>(img, img + 4), (std::vector<UInt8>{5, 6, 9, 10}));

    UInt16 rows3[6] = {1, 2, 3, 4, 5, 6};
    // Width 2 and height 3: the three rows swap top for bottom.
    ZUTIL_FlipImageUInt16_Vertical(rows3, 2, 3);
    EXPECT_EQ(std::vector<UInt16>(rows3, rows3 + 6), (std::vector<UInt16>{5, 6, 3, 4, 1, 2}));
    // Every element size flips horizontally as whole elements, odd sizes included.
    for (UInt32 size : {1u, 2u, 3u, 4u, 6u, 8u}) {
        for (SInt32 width : {1, 4, 5}) {
            const SInt32 height = 3;
            std::vector<UInt8> image(static_cast<size_t>(width) * height * size), want(image.size());
            for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<UInt8>(i * 7 + 1);
            // The expected image mirrors each row element by element, copying size bytes at a
            // time.
            for (SInt32 y = 0; y < height; ++y)
                for (SInt32 x = 0; x < width; ++x)
                    std::memcpy(&want[(static_cast<size_t>(y) * width + (width - 1 - x)) * size],
                                &image[(static_cast<size_t>(y) * width + x) * size], size);
            ZUTIL_FlipImage_Horizontal(image.data(), size, width, height);
            EXPECT_EQ(image, want) << "element size " << size << ", width " << width;
        }
    }
    double d[6] = {1, 2, 3, 4, 5, 6};
    ZUTIL_FlipImage_Horizontal(d, sizeof(double), 3, 2);
    EXPECT_EQ(std::vector<double>(d, d + 6), (std::vector<double>{3, 2, 1, 6, 5, 4}));
    ZUTIL_FlipImage_Vertical(d, sizeof(double), 3, 2);
    EXPECT_EQ(std::vector<double>(d, d + 6), (std::vector<double>{6, 5, 4, 3, 2, 1}));

    // Three-byte elements crop as whole elements.
    UInt8 rgb[12] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    // Element size 3 in a 2 by 2 image; the 1 by 1 window at (1, 1) is the fourth element, {4, 4,
    // 4}.
    ZUTIL_CropImage(rgb, 3, 2, 2, 1, 1, 1, 1);
    EXPECT_EQ(std::vector<UInt8>(rgb, rgb + 3), (std::vector<UInt8>{4, 4, 4}));

    // Windows outside the image are refused: nothing moves.
    const struct {
        SInt32 x, y, w, h;
    } outside[] = {{3, 0, 2, 1}, {0, 3, 1, 2}, {-1, 0, 1, 1}, {0, 0, 5, 1}, {0, 0, 0, 1}};
    for (const auto& o : outside) {
        for (int i = 0; i < 16; ++i) img[i] = static_cast<UInt8>(i);
        ZUTIL_CropImageUInt8(img, 4, 4, o.x, o.y, o.w, o.h);
        // The generic crop with element size 1 must refuse the same windows.
        ZUTIL_CropImage(img, 1, 4, 4, o.x, o.y, o.w, o.h);
        for (int i = 0; i < 16; ++i) EXPECT_EQ(img[i], i) << o.x << "," << o.y;
    }
}
