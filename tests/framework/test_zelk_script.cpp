// The test-script parser on files written by the test: header values, groups,
// time-out tags, line ends and the limits of the record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "ZelkTestScript.h"
#include "fifo_guard.h"
#include "nk_test_util.h"

namespace {

// Each header value is read up to a comment. "Demo #the project" yields "Demo " with its trailing
// space, a tab may separate tag and value, and "//" starts a comment even inside a path, so the
// DUT folder reads as "/logs/dut". The first line is 33 characters including its newline, which
// LimitsOfTheRecord uses to drop it.
const char* const kHeader =
    "[Project_Name] Demo #the project\n"
    "[Station_Name]\tST-1\n"
    "[LogsFolder_DUT] /logs/dut//remote\n"
    "[LogsFolder_VESK] /logs/host\n"
    "[StatFolder_VESK] /stat\n"
    "[Test Version] 1.2.3\n";

// Builds the six groups in order: Setup, Test, Result, OnPass, OnFail, OnOrchelPass. The last end
// tag has no newline, so every script built here also tests a final line without a line end.
std::string groups(const std::string& test = "cmd1\n", const std::string& setup = "") {
    return "[Setup_Begin]\n" + setup + "[Setup_End]\n" + "[Test_Begin]\n" + test + "[Test_End]\n" +
           "[Result_Begin]\n[Result_End]\n[OnPass_Begin]\n[OnPass_End]\n" +
           "[OnFail_Begin]\n[OnFail_End]\n[OnOrchelPass_Begin]\n[OnOrchelPass_End]";
}

class ZelkTestScript : public ::testing::Test {
protected:
    ZelkTestScript() : info(new tZelk_TestInfo) {}
    SInt32 parse(const std::string& text) {
        // The same file name is written again on every parse, so each case replaces the previous
        // script.
        const std::string path = dir.file("testScript.zqs");
        nktest::writeFile(path, text);
        // Filling with 0x5A makes any field the parser leaves untouched visible as non-zero, so
        // expected empty strings and zero timeouts prove the parser cleared them.
        std::memset(info.get(), 0x5A, sizeof(*info));  // the parser must clear what it does not fill
        return ZPB_GetTestInfo(path.c_str(), info.get());
    }
    nktest::TempDir dir;
    std::unique_ptr<tZelk_TestInfo> info;
};

TEST_F(ZelkTestScript, HeaderValuesAndItems) {
    // Covers blank and "//" lines being skipped, a "#" comment cut off while the space before it
    // stays, and the timeout tag kept in the item's name.
    ASSERT_EQ(parse(std::string(kHeader) +
                    groups("run a [timeout=5000]\n\n// a comment\nrun b # note\n", "setup one\n")),
              0);
    EXPECT_STREQ(info->projectName, "Demo ");
    EXPECT_STREQ(info->stationName, "ST-1");
    EXPECT_STREQ(info->logsPathDut, "/logs/dut");
    EXPECT_STREQ(info->logsPathVesk, "/logs/host");
    EXPECT_STREQ(info->statPathVesk, "/stat");
    EXPECT_STREQ(info->testSwVersion, "1.2.3");
    // zelkVersion has no header line here and must come back empty, not as the fill pattern.
    EXPECT_STREQ(info->zelkVersion, "");
    EXPECT_STREQ(info->setupItems[0].testName, "setup one");
    EXPECT_STREQ(info->setupItems[1].testName, "");
    EXPECT_STREQ(info->testItems[0].testName, "run a [timeout=5000]");
    EXPECT_EQ(info->testItems[0].timeoutMsec, 5000u);
    EXPECT_EQ(info->testItems[0].testStat, 0);
    EXPECT_STREQ(info->testItems[1].testName, "run b ");
    // An item without a timeout tag gets 60000; an unused item slot keeps 0.
    EXPECT_EQ(info->testItems[1].timeoutMsec, 60000u);
    EXPECT_STREQ(info->testItems[2].testName, "");
    EXPECT_EQ(info->testItems[2].timeoutMsec, 0u);
    EXPECT_STREQ(info->resultItems[0].testName, "");
    EXPECT_STREQ(info->onOrchelPassItems[0].testName, "");
}

TEST_F(ZelkTestScript, TimeoutTags) {
    // The item's name always keeps the whole line. Only the parsed timeout differs: -1 falls back
    // to the 60000 default, an empty value gives 0, the tag name is matched in any case, oversized
    // numbers stop at 2147483647, and a tag missing its closing bracket still yields its digits.
    struct Case {
        const char* line;
        UInt32 timeout;
    } cases[] = {
        {"x [timeout=-1]", 60000},
        {"x [timeout=]", 0},
        {"x [TimeOut=250]", 250},
        {"x [timeout=99999999999999999999999]", 2147483647u},  // held, not wrapped
        {"x [timeout=4294967296]", 2147483647u},
        {"x [timeout=12", 12},
        {"x", 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(parse(std::string(kHeader) + groups(std::string(c.line) + "\n")), 0);
        EXPECT_STREQ(info->testItems[0].testName, c.line);
        EXPECT_EQ(info->testItems[0].timeoutMsec, c.timeout);
    }
}

TEST_F(ZelkTestScript, SyntaxFaults) {
    // Every case expects either 0 or 23. groups().substr(groups().find("[Test_Begin]")) drops the
    // default Setup group so that the case can supply its own. A begin tag is matched in any case
    // but an end tag is not, and an unclosed group, a missing group or a missing header value
    // other than the test version gives 23.
    const std::string h = kHeader;
    struct Case {
        const char* what;
        std::string text;
        SInt32 code;
    } cases[] = {
        {"lower-case begin tag is found", h + "[setup_begin]\nA\n[Setup_End]\n" + groups().substr(groups().find("[Test_Begin]")), 0},
        {"lower-case end tag is not", h + "[Setup_Begin]\nA\n[setup_end]\n" + groups().substr(groups().find("[Test_Begin]")), 23},
        {"end tag as the last line without newline", h + groups(), 0},
        {"group runs to the end of the text", h + "[Setup_Begin]\nA\n", 23},
        {"last line without newline", h + "[Setup_Begin]\nA", 23},
        {"begin tag on the last line", h + "[Setup_Begin]", 23},
        {"no such group", h + "[Test_Begin]\n[Test_End]\n", 23},
        {"project name missing", groups(), 23},
        {"value line without its end", "[Project_Name] x", 23},
        {"test version may be missing", "[Project_Name] p\n[Station_Name] s\n[LogsFolder_DUT] a\n"
                                        "[LogsFolder_VESK] b\n[StatFolder_VESK] c\n" + groups(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parse(c.text), c.code);
    }
}

TEST_F(ZelkTestScript, FailureKeepsWhatWasReadBefore) {
    // The Test group never ends, so parsing fails with 23. Values read before the failure stay in
    // place and the groups never reached are zeroed.
    ASSERT_EQ(parse(std::string(kHeader) + "[Setup_Begin]\nA\n[Setup_End]\n[Test_Begin]\nB\n"), 23);
    EXPECT_STREQ(info->projectName, "Demo ");
    EXPECT_STREQ(info->setupItems[0].testName, "A");
    EXPECT_STREQ(info->testItems[0].testName, "B");
    EXPECT_STREQ(info->resultItems[0].testName, "");  // zero, not the fill pattern
    EXPECT_EQ(info->resultItems[0].timeoutMsec, 0u);
}

TEST_F(ZelkTestScript, CrLfScriptReadsAsLf) {
    // The extra trailing newline gives the last end tag a line end, so that every line of the CRLF
    // copy ends in "\r\n".
    std::string lf = std::string(kHeader) + groups("run a [timeout=70]\n\nrun b\n", "s\n") + "\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    ASSERT_EQ(parse(crlf), 0);
    // No carriage return is left at the end of the values, names or timeout digits.
    EXPECT_STREQ(info->projectName, "Demo ");
    EXPECT_STREQ(info->testSwVersion, "1.2.3");
    EXPECT_STREQ(info->setupItems[0].testName, "s");
    EXPECT_STREQ(info->testItems[0].testName, "run a [timeout=70]");
    EXPECT_EQ(info->testItems[0].timeoutMsec, 70u);
    EXPECT_STREQ(info->testItems[1].testName, "run b");  // the empty CRLF line counts for nothing
    EXPECT_STREQ(info->testItems[2].testName, "");
}

TEST_F(ZelkTestScript, LimitsOfTheRecord) {
    std::string sixteen, seventeen;
    // The Setup group holds 16 items. Comments and blank lines take no slot, and a seventeenth
    // command gives 23 without anything being written past slot 15.
    for (int i = 0; i < 16; ++i) sixteen += "s" + std::to_string(i) + "\n";
    seventeen = sixteen + "one too many\n";
    ASSERT_EQ(parse(std::string(kHeader) + groups("t\n", sixteen + "// comments do not count\n\n")), 0);
    EXPECT_STREQ(info->setupItems[15].testName, "s15");
    EXPECT_EQ(parse(std::string(kHeader) + groups("t\n", seventeen)), 23);
    EXPECT_STREQ(info->setupItems[15].testName, "s15");  // nothing written past the group

    // Long values are cut to their fields. A command line longer than its item keeps
    // its head and is marked with its line number, so that it is refused, never run;
    // a comment past the cut still goes, and a line that fits once its comment is off counts.
    const std::string longLine(300, 'L');
    const std::string longName(40, 'N');
    // A 40-character project name replaces the header's first line. The name is cut to 31
    // characters and the command to 255. The timeout tag past the cut is still read, and
    // tooLongLine records the command's line number: 1 project, 2 to 6 the rest of the header, 7
    // and 8 the Setup group, 9 Test_Begin, 10 the command.
    ASSERT_EQ(parse("[Project_Name] " + longName + "\n" + std::string(kHeader).substr(33) +
                    groups(longLine + " [timeout=77] // tail\n")),
              0);
    EXPECT_EQ(std::string(info->projectName), longName.substr(0, 31));
    EXPECT_EQ(std::string(info->testItems[0].testName), longLine.substr(0, 255));
    EXPECT_EQ(info->testItems[0].timeoutMsec, 77u);
    EXPECT_EQ(info->testItems[0].tooLongLine, 10u);
    // 255 'f' characters fit exactly; 254 'c' characters fit once " // tail" is removed; the 256
    // 'g' line is too long and marked with its line number, 12.
    ASSERT_EQ(parse(std::string(kHeader) + groups(std::string(255, 'f') + "\n" + std::string(254, 'c') + " // tail\n" +
                                                  std::string(256, 'g') + "\n")),
              0);
    EXPECT_EQ(info->testItems[0].tooLongLine, 0u);  // 255 characters fit
    EXPECT_EQ(info->testItems[1].tooLongLine, 0u);
    EXPECT_EQ(info->testItems[2].tooLongLine, 12u);
    EXPECT_EQ(info->setupItems[0].tooLongLine, 0u);
    const std::string longPath = "/" + std::string(2000, 'p');
    // A 2001-character folder path is cut to 1023 characters without failing the parse.
    ASSERT_EQ(parse("[Project_Name] p\n[Station_Name] s\n[LogsFolder_DUT] " + longPath +
                    "\n[LogsFolder_VESK] b\n[StatFolder_VESK] c\n" + groups()),
              0);
    EXPECT_EQ(std::string(info->logsPathDut), longPath.substr(0, 1023));

    // 256 test items fill the test group exactly.
    std::string many;
    for (int i = 0; i < 256; ++i) many += "t" + std::to_string(i) + "\n";
    // 256 test items fill the group exactly; a 257th gives 23.
    ASSERT_EQ(parse(std::string(kHeader) + groups(many)), 0);
    EXPECT_STREQ(info->testItems[255].testName, "t255");
    EXPECT_EQ(parse(std::string(kHeader) + groups(many + "t256\n")), 23);
}

TEST_F(ZelkTestScript, FileFaults) {
    tZelk_TestInfo* none = nullptr;
    // A null path or a null record gives 17, and a missing file gives 29.
    EXPECT_EQ(ZPB_GetTestInfo(nullptr, info.get()), 17);
    EXPECT_EQ(ZPB_GetTestInfo(dir.file("x").c_str(), none), 17);
    EXPECT_EQ(ZPB_GetTestInfo(dir.file("missing.zqs").c_str(), info.get()), 29);
    const std::string locked = dir.file("locked.zqs");
    nktest::writeFile(locked, kHeader);
    // With no permission bits the file cannot be opened and the parser gives 31. The root user
    // ignores the permission bits, so that check runs only for other users.
    chmod(locked.c_str(), 0);
    if (geteuid() != 0) {
        EXPECT_EQ(ZPB_GetTestInfo(locked.c_str(), info.get()), 31);
    }
    EXPECT_EQ(ZPB_GetTestInfo(dir.path().c_str(), info.get()), 31);  // a folder is no file to read
    // Nor is a named pipe, and it is refused without waiting for a writer.
    SInt32 fromPipe = 0;
    // The parse runs under returnsWithFifoAt with a named pipe at the path. The test expects the
    // call to return and give 31.
    EXPECT_TRUE(nktest::returnsWithFifoAt(dir.file("pipe.zqs"),
                                          [&] { fromPipe = ZPB_GetTestInfo(dir.file("pipe.zqs").c_str(), info.get()); }));
    EXPECT_EQ(fromPipe, 31);
    // Text after a NUL byte is not part of the script.
    EXPECT_EQ(parse(std::string(kHeader) + std::string(1, '\0') + groups()), 23);
}

}  // namespace
