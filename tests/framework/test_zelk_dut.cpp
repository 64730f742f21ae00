// The device under test: the flow of a run over the six groups, local script lines,
// the start of a run with a USB device, the ZTCP connection sequence, the device's
// requests against a simulated device over loopback, and the log collection with
// recording tools.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ZelkDeviceUnderTest.h"
#include "ZelkError.h"
#include "ZelkPaths.h"
#include "ZelkTestScript.h"
#include "ZelkZtcpHandler.h"
#include "crestel_sim.h"
#include "nk_test_util.h"
#include "runloop/pf_runloop.h"
#include "usb/pf_usb.h"
#include "ztcp_device_sim.h"

using nktest::readFile;
using nktest::TempDir;
using nktest::writeFile;

namespace {

// Every wait in this file gives up after this many seconds, so a run that never ends fails its
// test instead of blocking the whole suite.
constexpr auto kDeadline = std::chrono::seconds(60);

// A project whose one command "Step label code" records the label and answers the code.
// A label "abort" aborts the run from inside its item; "hold" waits until released.
class FlowProject : public Zelk_ProjectBase {
public:
    // dut may be null, as in SettersAndTables; then an "abort" step records its label and returns
    // its code without aborting anything. The registered handler captures this, so the project
    // must live as long as any run that may call "Step".
    explicit FlowProject(Zelk_DeviceUnderTest* dut = nullptr) : dut_(dut) {
        RegisterCommand("Step", [this](char* argument) { return step(argument); });
    }
    const char* GetProjectName() override { return "FlowProject"; }
    // VersionMismatch compares this string with the script's testSwVersion, and GetSystemInfo
    // reports it as TestSwVersion.
    const char* GetVersionString() override { return "SW-1"; }
    // 91 is the only code this project treats as an orchel pass. The flow rows use it to send a
    // run to OnOrchelPass.
    bool IsOrchelPassErrorCode(SInt32 code) override { return code == 91; }

    // Returns a copy taken under the lock, so the test thread can read while the run thread
    // appends. The same holds for arguments().
    std::vector<std::string> labels() {
        std::lock_guard<std::mutex> hold(m_);
        return labels_;
    }
    // Each argument as the command received it.
    std::vector<std::string> arguments() {
        std::lock_guard<std::mutex> hold(m_);
        return arguments_;
    }
    // Wakes a step waiting inside "hold". released_ is never reset, so a later "hold" in the same
    // project goes straight on, as in the second run of StartWhileRunningAndAgain.
    void release() {
        std::lock_guard<std::mutex> hold(m_);
        released_ = true;
        cv_.notify_all();
    }
    // Returns false if no "hold" step is reached within kDeadline. Callers use it to know that the
    // run thread is inside an item.
    bool waitHeld() {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, kDeadline, [&] { return held_; });
    }

private:
    // sscanf takes at most 63 characters of label and then an int, skipping leading blanks and
    // tabs. For "\t c 7" the label is "c" and the code is 7. For an empty argument nothing
    // matches, so the label is "" and the code is 0, which is what ExecuteCommand expects for
    // "Step\t".
    SInt32 step(char* argument) {
        char label[64] = {};
        int code = 0;
        std::sscanf(argument, "%63s %d", label, &code);
        // Both vectors are pushed under one lock, so a reader never sees a label without its
        // argument. wait_for below releases m_ while it waits, so release() can take the lock and
        // set the flag.
        std::unique_lock<std::mutex> hold(m_);
        labels_.push_back(label);
        arguments_.push_back(argument);
        // TestAbort is called from the run's own thread, in the middle of an item. The abort row
        // expects the item to finish with its code and nothing after it to run.
        if (std::string(label) == "abort" && dut_) dut_->TestAbort();
        if (std::string(label) == "hold") {
            held_ = true;
            cv_.notify_all();
            // If nobody releases the step within kDeadline, it returns its code anyway rather than
            // hanging the run.
            cv_.wait_for(hold, kDeadline, [&] { return released_; });
        }
        // The returned code becomes the item's result: 0 passes it, 91 makes it orchel-passed and
        // any other value fails it, as ItemStates checks.
        return code;
    }
    // dut_ is not owned; it points at the device that runs this project, or is null.
    Zelk_DeviceUnderTest* dut_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> labels_, arguments_;
    bool held_ = false, released_ = false;
};

// Records the progress calls that arrive on the run thread. outcome stays -1 until
// testFlowIsFinished delivers a result.
class ProgressRecorder : public ZelkTestProgressListener {
public:
    void setTotalNumberOfTests(SInt32 count) override {
        std::lock_guard<std::mutex> hold(m_);
        total = count;
    }
    // Receives the item's full script line, for example "Step t2 91", not just its label.
    void willStartTest(const std::string& text) override {
        std::lock_guard<std::mutex> hold(m_);
        started.push_back(text);
    }
    void testFlowIsFinished(SInt32 result) override {
        std::lock_guard<std::mutex> hold(m_);
        outcome = result;
        cv_.notify_all();
    }
    // The predicate outcome >= 0 works because every result checked here is 0, 1 or 2. If the run
    // does not finish within kDeadline, -1 comes back and the caller's comparison fails.
    SInt32 waitOutcome() {
        std::unique_lock<std::mutex> hold(m_);
        cv_.wait_for(hold, kDeadline, [&] { return outcome >= 0; });
        return outcome;
    }
    // The tests read total and started after waitOutcome has returned, when the run has already
    // made these calls.
    SInt32 total = -1;
    SInt32 outcome = -1;
    std::vector<std::string> started;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

// Collects the device's events: status names, backward-control requests and a count of log
// updates. Each one wakes waitFor.
class SinkRecorder : public iZelk_DutEventSink {
public:
    // Receives the device's name when a USB device goes, and the handler's id when a ZTCP link
    // closes (5 in ConnectSequence).
    void OnDutConnectionStatusUpdated(UInt32 name) override {
        std::lock_guard<std::mutex> hold(m_);
        status.push_back(name);
        cv_.notify_all();
    }
    void OnDutLogStringUpdated(UInt32) override {
        std::lock_guard<std::mutex> hold(m_);
        ++logUpdates;
        cv_.notify_all();
    }
    // The payload is copied with its explicit length, so bytes after a zero are kept.
    void OnDutBackwardControl(UInt32 name, UInt8 seq, const UInt8* payload, UInt32 length) override {
        std::lock_guard<std::mutex> hold(m_);
        backward.push_back({name, seq, std::string(reinterpret_cast<const char*>(payload), length)});
        cv_.notify_all();
    }
    int updates() {
        std::lock_guard<std::mutex> hold(m_);
        return logUpdates;
    }
    // The predicate runs while m_ is held, so it can read status, backward and logUpdates
    // directly. The result is false on timeout.
    template <typename P>
    bool waitFor(P predicate) {
        std::unique_lock<std::mutex> hold(m_);
        return cv_.wait_for(hold, kDeadline, predicate);
    }
    struct Backward {
        UInt32 name;
        UInt8 seq;
        std::string payload;
    };
    std::vector<UInt32> status;
    std::vector<Backward> backward;
    int logUpdates = 0;

private:
    std::mutex m_;
    std::condition_variable cv_;
};

class AlertRecorder : public iZelk_VersionAlert {
public:
    // Joins title, message and button with '|', so one string holds the whole alert, for example
    // "Firmware Error|...|OK".
    void ShowAlert(const char* title, const char* message, const char* button) override {
        shown.push_back(std::string(title) + "|" + message + "|" + button);
    }
    std::vector<std::string> shown;
};

// Fills the first lines.size() items of a fixed array; nothing checks that lines fit in it.
// snprintf cuts a name that is too long for testName. The items after the last line keep whatever
// makeInfo's value-initialised structure holds.
void setItems(tZelk_TestItem* items, const std::vector<std::string>& lines, UInt32 timeoutMsec = 60000) {
    for (size_t i = 0; i < lines.size(); ++i) {
        std::snprintf(items[i].testName, sizeof(items[i].testName), "%s", lines[i].c_str());
        items[i].timeoutMsec = timeoutMsec;
    }
}

// The groups are listed in the order the tests brace-initialise them: setup, test, result, onPass,
// onFail, onOrchelPass.
struct Script {
    std::vector<std::string> setup, test, result, onPass, onFail, onOrchelPass;
};

// The info is returned on the heap, so a test can pass its pointer to SetTestInfo, change fields
// and pass it again. The project name is always "Flow".
std::unique_ptr<tZelk_TestInfo> makeInfo(const Script& s) {
    auto info = std::make_unique<tZelk_TestInfo>();
    std::snprintf(info->projectName, sizeof(info->projectName), "Flow");
    setItems(info->setupItems, s.setup);
    setItems(info->testItems, s.test);
    setItems(info->resultItems, s.result);
    setItems(info->onPassItems, s.onPass);
    setItems(info->onFailItems, s.onFail);
    setItems(info->onOrchelPassItems, s.onOrchelPass);
    return info;
}

// Reads the device log until it holds `part`.
bool waitLog(Zelk_DeviceUnderTest& dut, std::string& log, const std::string& part) {
    // Each chunk GetLogString returns is appended to log, which the caller keeps across waits. A
    // later wait therefore also matches text that arrived earlier. The loop polls every 2 ms, a
    // null result adds nothing, and false comes back after kDeadline.
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    while (log.find(part) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        if (const char* t = dut.GetLogString()) log += t;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// ----------------------------------------------------------------------------- the flow

TEST(ZelkDut, FlowOverTheGroups) {
    // Each row gives the script, the continue-on-fail mode, the labels expected in order, and the
    // outcome: 0 pass, 1 fail, 2 abort. For example, in "setup fails", s2 returns 5: s3 and the
    // Test group are skipped, the Result item r1 still runs, and then OnFail runs "fail".
    const struct {
        const char* name;
        Script script;
        bool cof;
        std::vector<std::string> ran;
        SInt32 outcome;
    } rows[] = {
        {"all pass",
         {{"Step s1 0"}, {"Step t1 0", "Step t2 0"}, {"Step r1 0"}, {"Step pass 0"}, {"Step fail 0"}, {"Step op 0"}},
         false,
         {"s1", "t1", "t2", "r1", "pass"},
         0},
        {"setup fails: test skipped, result and OnFail run",
         {{"Step s1 0", "Step s2 5", "Step s3 0"}, {"Step t1 0"}, {"Step r1 0"}, {"Step pass 0"}, {"Step fail 0"}, {}},
         false,
         {"s1", "s2", "r1", "fail"},
         1},
        {"setup fails with an orchel code: OnOrchelPass",
         {{"Step s1 91"}, {"Step t1 0"}, {"Step r1 0"}, {"Step pass 0"}, {"Step fail 0"}, {"Step op 0"}},
         false,
         {"s1", "r1", "op"},
         1},
        {"orchel code in test: goes on, OnOrchelPass",
         {{}, {"Step t1 91", "Step t2 0"}, {}, {"Step pass 0"}, {"Step fail 0"}, {"Step op 0"}},
         false,
         {"t1", "t2", "op"},
         1},
        {"test fails: group ends",
         {{}, {"Step t1 7", "Step t2 0"}, {"Step r1 0"}, {"Step pass 0"}, {"Step fail 0"}, {"Step op 0"}},
         false,
         {"t1", "r1", "fail"},
         1},
        {"continue on fail: all run, first code picks the final group",
         {{}, {"Step t1 91", "Step t2 7", "Step t3 0"}, {}, {"Step pass 0"}, {"Step fail 0"}, {"Step op 0"}},
         true,
         {"t1", "t2", "t3", "op"},
         1},
        {"result failure replaces the code",
         {{}, {"Step t1 91"}, {"Step r1 4", "Step r2 0"}, {"Step pass 0"}, {"Step fail 0"}, {"Step op 0"}},
         false,
         {"t1", "r1", "fail"},
         1},
        {"final group fails",
         {{}, {"Step t1 0"}, {}, {"Step pass 3", "Step pass2 0"}, {}, {}},
         false,
         {"t1", "pass"},
         1},
        {"abort in test: nothing after the item",
         {{"Step s1 0"}, {"Step t1 0", "Step abort 0", "Step t3 0"}, {"Step r1 0"}, {"Step pass 0"}, {}, {}},
         false,
         {"s1", "t1", "abort"},
         2},
    };
    // Each row gets a new device and project, so labels and item states never carry over from one
    // row to the next.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Zelk_DeviceUnderTest dut;
        // The project gets the device so that an "abort" label can call TestAbort on the run that
        // executes it.
        auto project = std::make_shared<FlowProject>(&dut);
        auto info = makeInfo(r.script);
        ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
        dut.SetCofMode(r.cof);
        ProgressRecorder progress;
        // The start returns at once; the outcome arrives later through the listener on the run
        // thread.
        ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
        EXPECT_EQ(progress.waitOutcome(), r.outcome);
        // The finish message can arrive before the run thread has fully ended, so the test waits
        // for the end before checking IsRunning.
        dut.WaitForTestEnd();
        EXPECT_FALSE(dut.IsRunning());
        EXPECT_EQ(project->labels(), r.ran);
        // The total counts only Setup and Test items, including those a failure skips. In "setup
        // fails" it is 3 + 1 = 4, though only s1 and s2 of those ran.
        EXPECT_EQ(progress.total, SInt32(r.script.setup.size() + r.script.test.size()));
    }
}

// A script line longer than its item is refused when its turn comes: the item fails
// with 23 and a line naming it, and the head of the line never runs.
TEST(ZelkDut, TooLongScriptLineIsRefused) {
    // "Step long 0 " plus 250 'x' makes 262 characters, over the 255 allowed. The long line is the
    // tenth line of the file, and the log message names it so.
    TempDir dir;
    const std::string path = dir.file("long.zqs");
    writeFile(path, "[Project_Name] P\n[Station_Name] S\n[LogsFolder_DUT] a\n[LogsFolder_VESK] b\n"
                    "[StatFolder_VESK] c\n[Setup_Begin]\n[Setup_End]\n[Test_Begin]\nStep t1 0\n"
                    "Step long 0 " + std::string(250, 'x') + "\nStep t3 0\n[Test_End]\n[Result_Begin]\n[Result_End]\n"
                    "[OnPass_Begin]\nStep pass 0\n[OnPass_End]\n[OnFail_Begin]\nStep fail 0\n[OnFail_End]\n"
                    "[OnOrchelPass_Begin]\n[OnOrchelPass_End]\n");
    auto info = std::make_unique<tZelk_TestInfo>();
    ASSERT_EQ(ZPB_GetTestInfo(path.c_str(), info.get()), 0);
    Zelk_DeviceUnderTest dut;
    auto project = std::make_shared<FlowProject>(&dut);
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    // Continue-on-fail lets t3 run after the refused item; the failure then sends the run to
    // OnFail.
    dut.SetCofMode(true);
    ProgressRecorder progress;
    ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
    EXPECT_EQ(progress.waitOutcome(), 1);
    dut.WaitForTestEnd();
    EXPECT_EQ(project->labels(), (std::vector<std::string>{"t1", "t3", "fail"}));
    // testItems[1] is the refused line: it ran nothing locally but is still marked failed.
    EXPECT_EQ(dut.GetTestInfo().testItems[1].testStat, kZelk_itemFailed);
    std::string log;
    EXPECT_TRUE(waitLog(dut, log, "script line 10 is longer than 255 characters and is not run: \"Step long 0 xxx"));
}

// One run covers all the item states: 0 passed, 91 orchel-passed, 7 failed and ends the group, and
// t4 stays pending. r1's 4 fails it and picks OnFail, whose f1 fails with 2.
TEST(ZelkDut, ItemStates) {
    Zelk_DeviceUnderTest dut;
    auto project = std::make_shared<FlowProject>(&dut);
    auto info = makeInfo(
        {{"Step s1 0"}, {"Step t1 0", "Step t2 91", "Step t3 7", "Step t4 0"}, {"Step r1 4"}, {}, {"Step f1 2"}, {}});
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    ProgressRecorder progress;
    ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
    EXPECT_EQ(progress.waitOutcome(), 1);
    dut.WaitForTestEnd();
    const tZelk_TestInfo after = dut.GetTestInfo();
    EXPECT_EQ(after.setupItems[0].testStat, kZelk_itemPassed);
    EXPECT_EQ(after.testItems[0].testStat, kZelk_itemPassed);
    EXPECT_EQ(after.testItems[1].testStat, kZelk_itemOrchelPassed);
    EXPECT_EQ(after.testItems[2].testStat, kZelk_itemFailed);
    EXPECT_EQ(after.testItems[3].testStat, kZelk_itemPending);  // never reached
    EXPECT_EQ(after.resultItems[0].testStat, kZelk_itemFailed);  // its 4 picks OnFail
    EXPECT_EQ(after.onFailItems[0].testStat, kZelk_itemFailed);
    EXPECT_EQ(project->labels(), (std::vector<std::string>{"s1", "t1", "t2", "t3", "r1", "f1"}));
    // Setup and Test items are announced; the others are not.
    EXPECT_EQ(progress.started, (std::vector<std::string>{"Step s1 0", "Step t1 0", "Step t2 91", "Step t3 7"}));
}

// A start returns 25 before any test info or project is given, and 14 while a run is still active.
TEST(ZelkDut, StartWhileRunningAndAgain) {
    Zelk_DeviceUnderTest dut;
    EXPECT_EQ(dut.TestStart(), 25);  // no project yet
    auto project = std::make_shared<FlowProject>(&dut);
    auto info = makeInfo({{}, {"Step hold 0", "Step t2 0"}, {}, {}, {}, {}});
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    ASSERT_EQ(dut.TestStart(), 0);
    // Waiting until "hold" is reached ensures the run is inside an item before IsRunning and the
    // second start are checked.
    ASSERT_TRUE(project->waitHeld());
    EXPECT_TRUE(dut.IsRunning());
    EXPECT_EQ(dut.TestStart(), 14);
    project->release();
    dut.WaitForTestEnd();
    EXPECT_EQ(project->labels(), (std::vector<std::string>{"hold", "t2"}));
    // A finished run is joined and a new one starts.
    ProgressRecorder progress;
    // released_ stays set, so this run's "hold" passes at once, and the labels grow from two to
    // four.
    ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
    EXPECT_EQ(progress.waitOutcome(), 0);
    dut.WaitForTestEnd();
    EXPECT_EQ(project->labels().size(), 4u);
}

// A listener that starts the next run from the last message of a run: that message comes
// on the run's own thread, which must not wait for itself, nor for a caller waiting for it.
TEST(ZelkDut, NextRunStartedFromTheLastMessage) {
    // Starts a second run from inside the first run's finish message. Its own m_ and cv_ are
    // separate from ProgressRecorder's private ones.
    class Restarter : public ProgressRecorder {
    public:
        explicit Restarter(Zelk_DeviceUnderTest& dut) : dut_(dut) {}
        void testFlowIsFinished(SInt32 result) override {
            {
                std::lock_guard<std::mutex> hold(m_);
                outcomes.push_back(result);
                // Only the first outcome restarts, so exactly two runs happen; restart keeps the
                // code the nested TestStart returned.
                if (outcomes.size() == 1) restart = dut_.TestStart();
            }
            // The waiters are woken after the lock is released, so a woken waitRuns can take m_ at
            // once.
            cv_.notify_all();
        }
        bool waitRuns(size_t n) {
            std::unique_lock<std::mutex> hold(m_);
            return cv_.wait_for(hold, kDeadline, [&] { return outcomes.size() >= n; });
        }
        std::vector<SInt32> outcomes;
        SInt32 restart = -1;

    private:
        Zelk_DeviceUnderTest& dut_;
        std::mutex m_;
        std::condition_variable cv_;
    };
    Zelk_DeviceUnderTest dut;
    auto project = std::make_shared<FlowProject>(&dut);
    auto info = makeInfo({{}, {"Step t1 0"}, {}, {}, {}, {}});
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    Restarter restarter(dut);
    ASSERT_EQ(dut.TestStartWithProgressListener(&restarter), 0);
    dut.WaitForTestEnd();  // may wait while the last message starts the next run
    ASSERT_TRUE(restarter.waitRuns(2));
    // The second wait joins the run that was started from the first run's finish message.
    dut.WaitForTestEnd();
    EXPECT_EQ(restarter.restart, 0);
    EXPECT_EQ(restarter.outcomes, (std::vector<SInt32>{0, 0}));
    EXPECT_EQ(project->labels(), (std::vector<std::string>{"t1", "t1"}));
}

TEST(ZelkDut, AbortRightAfterStartAndDeleteMidRun) {
    {
        Zelk_DeviceUnderTest dut;
        auto project = std::make_shared<FlowProject>(&dut);
        // The first item holds until released, so the run cannot end before the abort.
        auto info = makeInfo({{"Step hold 0"}, {"Step t1 0"}, {}, {"Step p 0"}, {}, {}});
        ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
        ProgressRecorder progress;
        ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
        // The abort may come before the run thread starts the held setup item, or while it is
        // inside it. In the first case nothing is recorded; in the second, "hold" is recorded. The
        // release below lets a held item return in either case.
        dut.TestAbort();
        project->release();
        EXPECT_EQ(progress.waitOutcome(), 2);
        EXPECT_LE(project->labels().size(), 1u);  // at most the item under way when the abort came
    }
    // Deleting the device during an item lets the item end and the thread go.
    auto dut = std::make_unique<Zelk_DeviceUnderTest>();
    auto project = std::make_shared<FlowProject>(dut.get());
    auto info = makeInfo({{}, {"Step hold 0", "Step never 0"}, {}, {}, {}, {}});
    ASSERT_EQ(dut->SetTestInfo(info.get(), project), 0);
    ASSERT_EQ(dut->TestStart(), 0);
    ASSERT_TRUE(project->waitHeld());
    // Released once the deletion has begun (the run is then no longer running).
    Zelk_DeviceUnderTest* raw = dut.get();
    // The destructor cannot finish until the held item returns, so the object is still there while
    // this loop polls. Once IsRunning reads false, the release lets the item end and the
    // destruction complete.
    std::thread releaser([&] {
        while (raw->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        project->release();
    });
    // The destruction runs on this thread; "never" does not run afterwards.
    dut.reset();
    releaser.join();
    EXPECT_EQ(project->labels(), (std::vector<std::string>{"hold"}));
}

// A version the script expects and the device lacks shows the alert, runs nothing and fails.
TEST(ZelkDut, VersionMismatch) {
    // The script expects SW-2 while the project reports SW-1. One alert is shown, no item runs,
    // and the outcome is 1.
    Zelk_DeviceUnderTest dut;
    auto project = std::make_shared<FlowProject>(&dut);
    AlertRecorder alert;
    ASSERT_EQ(dut.SetVersionAlert(&alert), 0);
    auto info = makeInfo({{"Step s1 0"}, {"Step t1 0"}, {"Step r1 0"}, {"Step p 0"}, {"Step f 0"}, {}});
    std::snprintf(info->testSwVersion, sizeof(info->testSwVersion), "SW-2");
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    EXPECT_STREQ(dut.GetSystemInfo().TestSwVersion, "SW-1");
    EXPECT_STREQ(dut.GetSystemInfo().ZelkVersion, "ZELK-32.0.3");
    ProgressRecorder progress;
    ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
    EXPECT_EQ(progress.waitOutcome(), 1);
    dut.WaitForTestEnd();
    EXPECT_TRUE(project->labels().empty());
    EXPECT_EQ(alert.shown, (std::vector<std::string>{
                               "Firmware Error|TamberCal Version on Device (SW-1) does not match expected version from "
                               "the Host (SW-2).|OK"}));

    // The same script version and a matching framework version run.
    std::snprintf(info->testSwVersion, sizeof(info->testSwVersion), "SW-1");
    // With both versions matching, the same info runs and passes, and no second alert is added.
    std::snprintf(info->zelkVersion, sizeof(info->zelkVersion), "ZELK-32.0.3");
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    ProgressRecorder again;
    ASSERT_EQ(dut.TestStartWithProgressListener(&again), 0);
    EXPECT_EQ(again.waitOutcome(), 0);
    dut.WaitForTestEnd();
    EXPECT_EQ(alert.shown.size(), 1u);
}

// "SpecList" reaches the project's own command, which returns 17 because this project has no spec
// manager. The log holds a header and its cmd/arg lines.
TEST(ZelkDut, ExecuteCommand) {
    Zelk_DeviceUnderTest dut;
    auto project = std::make_shared<FlowProject>(&dut);
    auto info = makeInfo({});
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    ZLM_SetVerboseLevel(project->GetLogManager(), 2);
    std::string log;
    EXPECT_EQ(dut.ExecuteCommand("SpecList"), 17);  // reached the project: it has no spec manager
    ASSERT_TRUE(waitLog(dut, log, "*** [Zelk_ProjectBase SpecList:] ***\n"));
    EXPECT_NE(log.find("cmd=SpecList\narg=\n"), std::string::npos) << log;
    // One blank, a tab as much as a space, parts the command from its argument; the
    // argument keeps any further leading blanks and loses its trailing ones.
    const struct {
        const char* line;
        SInt32 code;
        const char* logged;
    } lines[] = {
        {"Step a 9  \t", 9, "cmd=Step\narg=a 9\n"},
        {"Step\tb 8", 8, "cmd=Step\narg=b 8\n"},
        {"Step \t c 7\t", 7, "cmd=Step\narg=\t c 7\n"},
        {"Step\t\td\t6", 6, "cmd=Step\narg=\td\t6\n"},
        {"Step  e 5", 5, "cmd=Step\narg= e 5\n"},
        {"Step\t", 0, "cmd=Step\narg=\n"},
        {"Step \t ", 0, "cmd=Step\narg=\n"},
    };
    // All lines share one log string, so each wait finds only its own new cmd/arg lines or ones
    // already gathered.
    for (const auto& l : lines) {
        EXPECT_EQ(dut.ExecuteCommand(l.line), l.code) << l.line;
        ASSERT_TRUE(waitLog(dut, log, l.logged)) << l.line << "\n" << log;
    }
    EXPECT_EQ(project->labels(), (std::vector<std::string>{"a", "b", "c", "d", "e", "", ""}));
    EXPECT_EQ(project->arguments(), (std::vector<std::string>{"a 9", "b 8", "\t c 7", "\td\t6", " e 5", "", ""}));
    // Unsupported commands are reported on stdout, so it is captured. Both the unregistered
    // "SetStationId" and the unknown "Nope" return 3, and the station id stays 0.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dut.ExecuteCommand("SetStationId 4"), 3);
    EXPECT_EQ(dut.ExecuteCommand("Nope"), 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERR] \"SetStationId\" is NOT supported by FlowProject\n"), std::string::npos);
    EXPECT_NE(out.find("[ERR] \"Nope\" is NOT supported by FlowProject\n"), std::string::npos);
    EXPECT_EQ(project->GetStationId(), 0);
}

// The default device name is 0xFFFFFFFF. Null arguments to the setters return 17. A
// backward-control response with no link returns 25.
TEST(ZelkDut, SettersAndTables) {
    Zelk_DeviceUnderTest dut;
    EXPECT_EQ(dut.GetDutName(), 0xFFFFFFFFu);
    dut.SetDutName(7);
    dut.SetDutLocationId(0x14200000);
    EXPECT_EQ(dut.GetDutName(), 7u);
    EXPECT_EQ(dut.GetDutLocationId(), 0x14200000u);
    EXPECT_EQ(dut.GetLogString(), nullptr);
    const std::string longest(63, 'A'), tooLong(64, 'A');
    // A serial number is refused with 17 when it is null, empty, contains "..", '/' or a newline,
    // or is 64 characters long; 63 is accepted. The cast makes the initializer list's element type
    // const char*.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "../x", "a/b", "..", "a\nb", tooLong.c_str()})
        EXPECT_EQ(dut.SetDutSerialNumber(bad), 17) << (bad ? bad : "null");
    EXPECT_EQ(dut.SetDutSerialNumber(longest.c_str()), 0);
    EXPECT_EQ(dut.GetDutSerialNumber(), longest);
    EXPECT_EQ(dut.SetTestInfo(nullptr, std::make_shared<FlowProject>()), 17);
    EXPECT_EQ(dut.SetEventSink(nullptr), 17);
    EXPECT_EQ(dut.SetCrestel(nullptr), 17);
    EXPECT_EQ(dut.SetZtcpHandler(nullptr), 17);
    EXPECT_EQ(dut.AppendMtUsbDevice(nullptr), 17);
    EXPECT_EQ(dut.SendBackwardControlResponseWithErrCode(1, 0, "x"), 25);

    EXPECT_STREQ(ZDUT_GetStationName(11), "TamberCal");
    EXPECT_STREQ(ZDUT_GetStationName(22), "TamberAll");
    // Only ids 11 and 22 have names here; 23, 24 and -1 all give "UNKNOWN".
    for (SInt32 id : {23, 24, -1}) EXPECT_STREQ(ZDUT_GetStationName(id), "UNKNOWN") << id;
}

// With a USB device a run opens the unit's log file, finds the station id and names the CSV file.
TEST(ZelkDut, StartWithUsbDevice) {
    // An unknown station name gives station id 0. statPathVesk ends in '/', and the CSV name is
    // that path plus the station name plus ".csv". logsPathVesk has no slash, and the log file is
    // at logsPathVesk/SN77.log.
    TempDir dir;
    const struct {
        const char* station;
        SInt32 id;
    } rows[] = {{"TamberCal", 11}, {"NoSuchStation", 0}, {"TamberAll", 22}};
    for (const auto& r : rows) {
        Zelk_DeviceUnderTest dut;
        auto project = std::make_shared<FlowProject>(&dut);
        auto info = makeInfo({{}, {"Step t 0"}, {}, {}, {}, {}});
        std::snprintf(info->stationName, sizeof(info->stationName), "%s", r.station);
        std::snprintf(info->logsPathVesk, sizeof(info->logsPathVesk), "%s", dir.path().c_str());
        std::snprintf(info->statPathVesk, sizeof(info->statPathVesk), "%s/", dir.path().c_str());
        ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
        // The test owns the device and deletes it only after the disconnect below has detached it.
        iZelk_UsbDevice* device = ZUSBD_Create(nullptr);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(dut.AppendMtUsbDevice(device), 0);
        // Attaching the same device a second time returns 17.
        EXPECT_EQ(dut.AppendMtUsbDevice(device), 17);  // already attached
        EXPECT_EQ(project->GetMtUsbDevice(), device);
        ASSERT_EQ(dut.SetDutSerialNumber("SN77"), 0);
        ProgressRecorder progress;
        ASSERT_EQ(dut.TestStartWithProgressListener(&progress), 0);
        EXPECT_EQ(progress.waitOutcome(), 0);
        dut.WaitForTestEnd();
        EXPECT_EQ(project->GetStationId(), r.id) << r.station;
        EXPECT_STREQ(project->GetSerialNumber(), "SN77");
        EXPECT_EQ(project->GetCsvFileName(), dir.path().string() + "/" + r.station + ".csv");
        EXPECT_NE(readFile(dir.file("SN77.log")).find("cmd=Step\narg=t 0\n"), std::string::npos);
        // The device goes: the project sees it go, the sink hears it.
        SinkRecorder sink;
        dut.SetDutName(3);
        ASSERT_EQ(dut.SetEventSink(&sink), 0);
        // An empty info record is enough to detach the device; the sink receives the device's
        // name, 3.
        dut.OnUsbDevDisconnected(tZelk_UsbDevInfo{});
        EXPECT_EQ(project->GetMtUsbDevice(), nullptr);
        EXPECT_EQ(sink.status, (std::vector<UInt32>{3}));
        ZUSBD_Delete(&device);
    }
    // A log folder that does not exist stops the start.
    Zelk_DeviceUnderTest dut;
    auto project = std::make_shared<FlowProject>(&dut);
    auto info = makeInfo({{}, {"Step t 0"}, {}, {}, {}, {}});
    std::snprintf(info->logsPathVesk, sizeof(info->logsPathVesk), "%s/missing", dir.path().c_str());
    ASSERT_EQ(dut.SetTestInfo(info.get(), project), 0);
    iZelk_UsbDevice* device = ZUSBD_Create(nullptr);
    ASSERT_EQ(dut.AppendMtUsbDevice(device), 0);
    ASSERT_EQ(dut.SetDutSerialNumber("SN1"), 0);
    // A log folder that does not exist makes the start return 31 before any item runs.
    EXPECT_EQ(dut.TestStart(), 31);
    EXPECT_FALSE(dut.IsRunning());
    EXPECT_TRUE(project->labels().empty());
    dut.OnUsbDevDisconnected(tZelk_UsbDevInfo{});
    ZUSBD_Delete(&device);
}

// ----------------------------------------------------------------------------- over ZTCP

namespace {

// Builds a system-info record and keeps only its first size bytes, at most the whole structure. A
// shorter size stands for a device that sends a short record. SystemConfiguration is filled to its
// end with no terminator.
ztcptest::Bytes sysInfoRecord(size_t size) {
    tZelk_SystemInfo info{};
    std::snprintf(info.ModelName, sizeof(info.ModelName), "M1");
    std::snprintf(info.SerialNumber, sizeof(info.SerialNumber), "SYS9");
    std::memset(info.SystemConfiguration, 'C', sizeof(info.SystemConfiguration));  // unterminated
    std::snprintf(info.MultitouchSerialNumber, sizeof(info.MultitouchSerialNumber), "TSN");
    std::snprintf(info.TestSwVersion, sizeof(info.TestSwVersion), "SW-1");
    const auto* p = reinterpret_cast<const uint8_t*>(&info);
    return ztcptest::Bytes(p, p + std::min(size, sizeof(info)));
}

// A device under test with a project, connected to the simulated device over loopback.
struct DutLink {
    // The members are built in declaration order: project needs dut to exist, and dut's event sink
    // must outlive it. Destruction runs in reverse, so project, then dut, then sink, then sim.
    ztcptest::DeviceSim sim;
    SinkRecorder sink;
    Zelk_DeviceUnderTest dut;
    std::shared_ptr<FlowProject> project = std::make_shared<FlowProject>(&dut);
    std::string log;
    iZelk_ZtcpHandler* h = nullptr;

    // The device name 9 is what backward-control events report as their name.
    DutLink(const Script& script, size_t sysInfoSize = sizeof(tZelk_SystemInfo)) {
        auto info = makeInfo(script);
        EXPECT_EQ(dut.SetTestInfo(info.get(), project), 0);
        dut.SetDutName(9);
        EXPECT_EQ(dut.SetEventSink(&sink), 0);
        sim.setSysInfo(sysInfoRecord(sysInfoSize));
    }
    // The simulated device accepts on its own thread while the handler connects. join returns once
    // the link is accepted.
    void connect(SInt32 id) {
        h = ZGH_Create(project->GetLogManager());
        ASSERT_NE(h, nullptr);
        ZGH_SetName(h, id);
        ASSERT_EQ(dut.SetZtcpHandler(h), 0);
        std::thread accept([&] { sim.acceptHost(); });
        ASSERT_EQ(ZGH_ConnectAsync(h, "127.0.0.1", sim.port(), &dut, nullptr, nullptr, nullptr, nullptr), 0);
        accept.join();
    }
    // Keeps the text of every received "runc" packet, in order, including the two commands of the
    // connect sequence.
    std::vector<std::string> runCommands() {
        std::vector<std::string> out;
        for (const ztcptest::Packet& p : sim.received())
            if (p.control == ztcptest::ctrl("runc")) out.push_back(p.text());
        return out;
    }
};

}  // namespace

// A 200-byte record leaves every later field zero. After the two screen commands, the connect
// sequence sends sinf and cinf, each with a nonzero sequence number.
TEST(ZelkDutZtcp, ConnectSequence) {
    DutLink link({}, 200);  // a short record
    link.connect(5);
    ASSERT_TRUE(waitLog(link.dut, link.log, "[Display SN  ] NA\n"));
    const std::vector<ztcptest::Packet> got = link.sim.received();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text(), "SetScreenColor 220 20 60 255");  // slot 5 % 4 = 1
    EXPECT_EQ(got[1].text(), "SetScreenUnitName SLOT_5");
    EXPECT_EQ(got[2].control, ztcptest::ctrl("sinf"));
    EXPECT_EQ(got[3].control, ztcptest::ctrl("cinf"));
    EXPECT_EQ(got[3].payload, ztcptest::Bytes{8});
    for (const auto& p : got) EXPECT_NE(p.seq, 0);
    const tZelk_SystemInfo info = link.dut.GetSystemInfo();
    EXPECT_STREQ(info.ModelName, "M1");
    EXPECT_STREQ(info.SerialNumber, "SYS9");
    // The unterminated 'C' field comes back as 63 characters, so the device puts a terminator on
    // the field's last byte.
    EXPECT_EQ(std::string(info.SystemConfiguration), std::string(63, 'C'));  // terminated
    EXPECT_STREQ(info.MultitouchSerialNumber, "");  // beyond the 200 bytes: zero
    EXPECT_STREQ(info.TestSwVersion, "");
    // Empty fields print as "NA". The header carries the handler id 5, not the device name 9.
    EXPECT_NE(link.log.find("*** OnZmConnect [0x00000005] ***\n"), std::string::npos);
    EXPECT_NE(link.log.find("[Model Name  ] M1\n[Device Name ] NA\n[HW Config   ] " + std::string(63, 'C') +
                            "\n[System SN   ] SYS9\n[MLB SN      ] NA\n[Tamber SN    ] NA\n"),
              std::string::npos)
        << link.log;

    // The device closes: the handler goes, the record is cleared, the sink hears the handler's id.
    link.sim.closeConnection();
    // When the link closes, the sink receives the handler's id, 5. The handler is then removed and
    // the record cleared.
    ASSERT_TRUE(link.sink.waitFor([&] { return !link.sink.status.empty() && link.sink.status.back() == 5; }));
    EXPECT_EQ(link.dut.GetZtcpHandler(), nullptr);
    EXPECT_STREQ(link.dut.GetSystemInfo().ModelName, "");
}

TEST(ZelkDutZtcp, ConnectSequenceStopsAtFailure) {
    DutLink link({});
    // The simulated device answers 7 to the second screen command. The sequence stops there: no
    // sinf or cinf is sent, and no record is printed.
    link.sim.setRunReply("SetScreenUnitName SLOT_2", 7);
    link.connect(2);
    ASSERT_TRUE(waitLog(link.dut, link.log, "[Error,0x0007]"));
    EXPECT_EQ(link.runCommands(), (std::vector<std::string>{"SetScreenColor 127 255 212 255", "SetScreenUnitName SLOT_2"}));
    EXPECT_EQ(link.sim.received().size(), 2u);  // no sinf, no cinf
    EXPECT_EQ(link.log.find("[Model Name"), std::string::npos);
}

// Script lines go to the device as run commands; its codes and silence decide the items.
TEST(ZelkDutZtcp, RunCommandsAndTimeOut) {
    // The device answers 91 to "test two" and never answers "test three". Without
    // continue-on-fail, the silent item fails and ends the group, and the first code, 91, picks
    // OnOrchelPass.
    const Script script{{"setup one"}, {"test two", "test three"}, {}, {"pass"}, {"fail"}, {"orchel"}};
    DutLink link(script);
    link.sim.setRunReply("test two", 91);
    link.sim.setSilent("test three");
    link.connect(0);
    ASSERT_TRUE(waitLog(link.dut, link.log, "[Display SN  ]"));
    // The silent item gets 50 ms.
    auto info = makeInfo(script);
    info->testItems[1].timeoutMsec = 50;
    ASSERT_EQ(link.dut.SetTestInfo(info.get(), link.project), 0);
    ProgressRecorder progress;
    ASSERT_EQ(link.dut.TestStartWithProgressListener(&progress), 0);
    EXPECT_EQ(progress.waitOutcome(), 1);
    link.dut.WaitForTestEnd();
    const std::vector<std::string> sent = link.runCommands();
    ASSERT_GE(sent.size(), 2u);
    // The first two run commands come from the connect sequence, so the script's lines start at
    // index 2.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + 2, sent.end()),
              (std::vector<std::string>{"setup one", "test two", "test three", "orchel"}));
    const tZelk_TestInfo after = link.dut.GetTestInfo();
    EXPECT_EQ(after.testItems[0].testStat, kZelk_itemOrchelPassed);
    EXPECT_EQ(after.testItems[1].testStat, kZelk_itemFailed);  // 28: not an orchel code
    EXPECT_TRUE(link.project->labels().empty());  // nothing ran locally
}

// The device hangs up in the middle of an item in continue-on-fail mode. The run began
// on that link: its remaining lines fail, every time, and none runs on the host (the
// project's "Step" would record it).
TEST(ZelkDutZtcp, HangUpMidItemFailsTheRestAndRunsNothingOnTheHost) {
    // The hang-up is repeated 20 times with a new link each time, to cover different timings.
    // Every remaining line then fails, and none of the "Step" lines runs on the host.
    const Script script{{}, {"test one", "hang up", "Step t3 0"}, {"Step result 0"}, {"Step pass 0"},
                        {"Step fail 0"}, {"Step orchel 0"}};
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        DutLink link(script);
        link.sim.setHangUp("hang up");
        link.connect(run);
        ASSERT_TRUE(waitLog(link.dut, link.log, "[Display SN  ]"));
        link.dut.SetCofMode(true);
        ProgressRecorder progress;
        ASSERT_EQ(link.dut.TestStartWithProgressListener(&progress), 0);
        EXPECT_EQ(progress.waitOutcome(), 1);
        link.dut.WaitForTestEnd();
        EXPECT_TRUE(link.project->labels().empty());
        // Only Test items are announced here, since this script has no Setup items.
        EXPECT_EQ(progress.started, (std::vector<std::string>{"test one", "hang up", "Step t3 0"}));
        const tZelk_TestInfo after = link.dut.GetTestInfo();
        EXPECT_EQ(after.testItems[0].testStat, kZelk_itemPassed);
        EXPECT_EQ(after.testItems[1].testStat, kZelk_itemFailed);
        EXPECT_EQ(after.testItems[2].testStat, kZelk_itemFailed);
        EXPECT_EQ(after.resultItems[0].testStat, kZelk_itemFailed);
        EXPECT_EQ(after.onFailItems[0].testStat, kZelk_itemFailed);
        // The failure chooses OnFail, so the OnPass item is never reached and stays pending.
        EXPECT_EQ(after.onPassItems[0].testStat, kZelk_itemPending);
    }
}

// A device request "hctr" arrives at the sink with the device name 9 and a sequence number. The
// answer carries error 4 and "on" in a 516-byte payload padded with zeros.
TEST(ZelkDutZtcp, BackwardControlAndLogText) {
    DutLink link({});
    link.connect(1);
    ASSERT_TRUE(waitLog(link.dut, link.log, "[Display SN  ]"));
    std::optional<ztcptest::Packet> answer;
    // The request blocks until its answer comes, so it runs on a separate thread while the test
    // answers.
    std::thread device([&] { answer = link.sim.request(ztcptest::ctrl("hctr"), ztcptest::bytesOf("power?")); });
    ASSERT_TRUE(link.sink.waitFor([&] { return !link.sink.backward.empty(); }));
    const SinkRecorder::Backward b = link.sink.backward[0];
    EXPECT_EQ(b.name, 9u);
    EXPECT_EQ(b.payload, "power?");
    EXPECT_EQ(link.dut.SendBackwardControlResponseWithErrCode(b.seq, 4, "on"), 0);
    device.join();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, 4);
    ASSERT_EQ(answer->payload.size(), 516u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->payload.data())), "on");
    EXPECT_EQ(answer->payload[515], 0);

    const int before = link.sink.updates();
    // Text sent as "logt" goes into the device log and raises the sink's update count.
    ASSERT_TRUE(link.sim.send(ztcptest::ctrl("logt"), ztcptest::bytesOf("device says hi\n")));
    ASSERT_TRUE(waitLog(link.dut, link.log, "device says hi\n"));
    EXPECT_TRUE(link.sink.waitFor([&] { return link.sink.logUpdates > before; }));
}

// Without a board, requests answer 25. Malformed ones answer 17 even without a board, so sizes are
// checked first. In ctgt, the four bytes after the report byte are a little-endian length: 0,0,1,0
// gives 65,536.
TEST(ZelkDutZtcp, FixtureRequests) {
    pf::usb::useSimulated(true);
    insttest::CrestelModel model;
    model.fixtureState = 3;
    const pf::usb::Handle handle = pf::usb::sim::plug(model.spec(kZelk_CrestelVendorId, kZelk_CrestelProductId));
    {
        DutLink link({});
        link.connect(0);
        ASSERT_TRUE(waitLog(link.dut, link.log, "[Display SN  ]"));
        auto req = [&](const char* code, const ztcptest::Bytes& payload) {
            std::optional<ztcptest::Packet> p = link.sim.request(ztcptest::ctrl(code), payload);
            EXPECT_TRUE(p) << code;
            return p ? *p : ztcptest::Packet{};
        };
        // Without a board, and malformed requests.
        const struct {
            const char* code;
            ztcptest::Bytes payload;
            uint8_t error;
        } rows[] = {
            {"ctfg", {}, 25},
            {"ctfs", {1, 1}, 25},
            {"ctfs", {1}, 17},
            {"ctgt", {0xE6, 1, 0, 0, 0}, 25},
            {"ctgt", {0xE6, 1, 0}, 17},
            {"ctgt", {0xE6, 0, 0, 1, 0}, 17},  // 65,536 bytes
            {"ctst", {0xE6, 2, 0, 0, 0, 9}, 17},  // one byte of two
            {"ctst", {0xE6, 1, 0, 0, 0, 9}, 25},
            {"ctra", {0, 1}, 17},
            {"ctra", {0, 1, 1}, 25},
        };
        for (const auto& r : rows) {
            const ztcptest::Packet p = req(r.code, r.payload);
            EXPECT_EQ(p.control, ztcptest::ctrl("rsps")) << r.code;
            EXPECT_EQ(p.error, r.error) << r.code << " " << r.payload.size();
            EXPECT_TRUE(p.payload.empty()) << r.code;
        }

        // The board is shared between the test, the device and the project; SetCrestel hands the
        // same pointer to the project.
        auto board = std::make_shared<Zelk_Crestel>(link.project->GetLogManager());
        ASSERT_EQ(board->AppendUsbDevice(ZUSBD_CreateForHandle(nullptr, handle, true)), 0);
        ASSERT_EQ(link.dut.SetCrestel(board), 0);
        EXPECT_EQ(link.project->GetCrestel(), board);
        ztcptest::Packet p = req("ctfg", {});
        EXPECT_EQ(p.error, 0);
        EXPECT_EQ(p.payload, ztcptest::Bytes{3});
        p = req("ctfs", {3, 1});
        EXPECT_EQ(p.error, 0);
        EXPECT_TRUE(p.payload.empty());
        p = req("ctgt", {0xE6, 1, 0, 0, 0});
        EXPECT_EQ(p.error, 0);
        EXPECT_EQ(p.payload, ztcptest::Bytes{3});  // report 0xE6 holds the fixture state
        model.adcSamples[0] = {1000, 1000, 1000, 1000};
        // The model's ADC samples are set first; the reply is 8 bytes holding one positive double.
        p = req("ctra", {0, 0, 4});
        EXPECT_EQ(p.error, 0);
        ASSERT_EQ(p.payload.size(), 8u);
        double volts = -1;
        std::memcpy(&volts, p.payload.data(), 8);
        EXPECT_GT(volts, 0);

        // The board goes: requests get 25 again. Once that answer is in, the request
        // before it has let go of the board too, and the project sees it gone.
        link.dut.OnCtDisconnected(0);
        EXPECT_EQ(link.dut.GetCrestel(), nullptr);
        board.reset();
        EXPECT_EQ(req("ctfg", {}).error, 25);
        EXPECT_EQ(link.project->GetCrestel(), nullptr);
    }
    // The simulated board is unplugged once the link is gone, and the run loop then runs for 20 so
    // the unplug can be handled.
    pf::usb::sim::unplug(handle);
    pf::runloop::runFor(20);
}

// ----------------------------------------------------------------------------- log collection

TEST(ZelkDut, LogCollection) {
    // The tool and temp folders are pointed into the temporary directory so that the scripts
    // written below stand in for the collection tools. The saved folders are restored at the end.
    TempDir dir;
    const zelk::roots::Folders saved = zelk::roots::get();
    zelk::roots::Folders f = saved;
    f.tool = dir.file("tools");
    f.temp = dir.file("tmp");
    std::filesystem::create_directories(f.tool);
    std::filesystem::create_directories(f.temp);
    zelk::roots::set(f);
    const std::string rec = dir.file("rec");
    std::filesystem::create_directories(rec);
    // The relay records its words and pid and stays until it is stopped; the interpreter
    // waits for the relay, records its words, its script and the script's mode, and
    // exits with the code in the file "exit".
    writeFile(f.tool + "/zelk_relay", "#!/bin/sh\necho \"$@\" > " + rec + "/relay.args\necho $$ > " + rec +
                                          "/relay.pid.tmp\nmv " + rec + "/relay.pid.tmp " + rec +
                                          "/relay.pid\nexec sleep 600\n");
    // The answer script waits for relay.pid. The relay writes its pid to a temporary file and then
    // renames it, so a present relay.pid always holds the whole pid.
    writeFile(f.tool + "/zelk_answer", "#!/bin/sh\nwhile [ ! -f " + rec + "/relay.pid ]; do sleep 0.01; done\necho \"$@\" > " +
                                           rec + "/answer.args\ncat \"$1\" > " + rec + "/script\nstat -c %a \"$1\" > " +
                                           rec + "/mode\nexit $(cat " + rec + "/exit)\n");
    // Both scripts must be executable for the device to start them.
    chmod((f.tool + "/zelk_relay").c_str(), 0755);
    chmod((f.tool + "/zelk_answer").c_str(), 0755);

    Zelk_DeviceUnderTest dut;
    const std::string dest = dir.file("logs");
    for (const int exitCode : {0, 1}) {
        SCOPED_TRACE(exitCode);
        // Removing relay.pid before each pass makes the answer script wait for this pass's relay,
        // not the previous pass's file.
        std::filesystem::remove(rec + "/relay.pid");
        writeFile(rec + "/exit", std::to_string(exitCode) + "\n");
        // The interpreter's exit code 0 gives 0; exit code 1 gives 6.
        EXPECT_EQ(dut.LogCollectionSrcPath("/var/logs/unit", dest.c_str(), "SN5"), exitCode == 0 ? 0 : 6);
        EXPECT_TRUE(std::filesystem::is_directory(dest));
        EXPECT_EQ(readFile(rec + "/relay.args"), "--offset 10000 873\n");
        const std::string answerArgs = readFile(rec + "/answer.args");
        EXPECT_EQ(answerArgs.rfind(f.temp + "/zelk-collect-", 0), 0u) << answerArgs;
        // The script file is created with mode 700, and the interpreter reads it through its first
        // argument.
        EXPECT_EQ(readFile(rec + "/mode"), "700\n");
        EXPECT_EQ(readFile(rec + "/script"), "limit 70\nstart \"" + f.tool + "/zelk_copy\" -a -v \"/var/logs/unit\" \"" +
                                                 dest + "/SN5/\"\nawait \"Password:\"\nanswer \"tembly\\r\"\nawait \"$\"\n");
        // The relay was stopped and reaped, the script removed.
        const pid_t relay = std::stoi(readFile(rec + "/relay.pid"));
        // kill with signal 0 fails because the relay was stopped and reaped. The empty temp folder
        // shows the script was removed.
        EXPECT_EQ(kill(relay, 0), -1);
        EXPECT_TRUE(std::filesystem::is_empty(f.temp));
    }
    // Null arguments, a serial with ".." or '$', and a source with a quote or a newline are all
    // refused with 17.
    for (const auto& bad : std::vector<std::vector<const char*>>{
             {nullptr, dest.c_str(), "SN5"}, {"/a", nullptr, "SN5"}, {"/a", dest.c_str(), nullptr},
             {"/a", dest.c_str(), "../x"}, {"/a\"; rm", dest.c_str(), "SN5"}, {"/a\n", dest.c_str(), "SN5"},
             {"/a", dest.c_str(), "S$N"}})
        EXPECT_EQ(dut.LogCollectionSrcPath(bad[0], bad[1], bad[2]), 17);
    // A destination whose parent does not exist returns 30; a missing interpreter tool returns 11.
    EXPECT_EQ(dut.LogCollectionSrcPath("/a", dir.file("no/such/parent").c_str(), "SN5"), 30);
    std::filesystem::remove(f.tool + "/zelk_answer");
    EXPECT_EQ(dut.LogCollectionSrcPath("/a", dest.c_str(), "SN5"), 11);
    zelk::roots::set(saved);
}

// A device that connects before any script was given reads the application's script.
TEST(ZelkDutZtcp, ScriptFromResourcesOnConnect) {
    // The resource root is pointed at a folder holding testScript.zqs, which the device reads when
    // a link connects while it has no script.
    TempDir dir;
    const zelk::roots::Folders saved = zelk::roots::get();
    zelk::roots::Folders f = saved;
    f.resource = dir.path().string();
    zelk::roots::set(f);
    writeFile(dir.file("testScript.zqs"),
              "[Project_Name] Res\n[Station_Name] TamberCal\n[LogsFolder_DUT] /d\n[LogsFolder_VESK] /v\n"
              "[StatFolder_VESK] /s\n[Test Version] 2.0\n[Setup_Begin]\n[Setup_End]\n[Test_Begin]\nprobe one\n"
              "[Test_End]\n[Result_Begin]\n[Result_End]\n[OnPass_Begin]\n[OnPass_End]\n[OnFail_Begin]\n[OnFail_End]\n"
              "[OnOrchelPass_Begin]\n[OnOrchelPass_End]\n");
    {
        DutLink link({});
        const tZelk_TestInfo zero{};
        // A zeroed info stands for "no script given", so the connection reads the file.
        ASSERT_EQ(link.dut.SetTestInfo(&zero, link.project), 0);
        link.connect(3);
        ASSERT_TRUE(waitLog(link.dut, link.log, "[Display SN  ]"));
        // The script is read right after the record is printed; wait for it to land.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        // The script lands after the record is printed, so the test polls until the project name
        // is no longer empty.
        while (link.dut.GetTestInfo().projectName[0] == '\0' && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const tZelk_TestInfo info = link.dut.GetTestInfo();
        EXPECT_STREQ(info.projectName, "Res");
        EXPECT_STREQ(info.stationName, "TamberCal");
        EXPECT_STREQ(info.testItems[0].testName, "probe one");
    }
    zelk::roots::set(saved);
}
