// The device under test: its test thread, its ZTCP connection sequence, the fixture
// requests of the device, its log FIFO and the log collection.
#include "ZelkDeviceUnderTest.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZelkError.h"
#include "ZelkFifo.h"
#include "ZelkPaths.h"
#include "ZelkUtil.h"

// The process environment, passed unchanged to each tool started by spawn.
extern char** environ;

// Indexed by station id. TestStart maps the script's station name to its index here, and entry 0
// is the answer for any name or id that does not match.
const char* const kStationIdStr[kZelk_stationNameCount] = {
    "UNKNOWN",          "TamberBoardCal",          "TamberModule_FLEX",     "TamberModule_SENSOR",
    "TamberModule_FOS", "TamberModule_MODULE",     "TamberModule_FINAL",    "TamberModule_REL",
    "TamberModule_TAMBER_IQC", "TamberModule_BOARD_IQC", "TamberPreCal",   "TamberCal",
    "TamberTest",       "TamberSystemRel",         "TouchTest",             "ProxCal",
    "ProxTest",         "ProxReleaseD",            "ProxCGTest",            "TamberPressure",
    "AlsCal",           "Alsar",                   "TamberAll",
};

const char* ZDUT_GetStationName(SInt32 stationId) {
    // The unsigned cast turns negative ids into large values, so one compare rejects both cases.
    // For example, -1 becomes 0xFFFFFFFF and gets entry 0.
    if (static_cast<UInt32>(stationId) >= static_cast<UInt32>(kZelk_stationNameCount)) return kStationIdStr[0];
    return kStationIdStr[stationId];
}

// Four rows of four bytes. connectSequence picks row id % 4, so ids 2 and 6 both get row 2.
const UInt8 kZelk_DutColorTable[4][4] = {
    {20, 228, 196, 255},
    {220, 20, 60, 255},
    {127, 255, 212, 255},
    {0, 0, 139, 255},
};

namespace {

// The longest serial that fits the system-info field together with its terminating zero.
constexpr size_t kSerialMax = sizeof(tZelk_SystemInfo::MultitouchSerialNumber) - 1;
// Texts put into the answer script must be shorter than this. usableScriptText refuses a text of
// this length or more.
constexpr size_t kCollectPathMax = 1024;
// Upper bound on the report size a device may name in a fixture report request. It also bounds the
// buffer serveFixture allocates.
constexpr UInt32 kReportLengthMax = 65535;

// Tool names in the tool folder.
constexpr const char* kCopyTool = "zelk_copy";
// Like kCopyTool, these are started from the tool folder by LogCollectionSrcPath.
constexpr const char* kAnswerTool = "zelk_answer";
constexpr const char* kRelayTool = "zelk_relay";

// Bytes are read as unsigned, so bytes of 0x80 and above are not taken as control characters. Only
// bytes below 0x20 and DEL count.
bool hasControl(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// A serial number names files: no folder part, no "..", no control characters, bounded.
bool usableSerial(const char* text) {
    // A null or empty serial is refused before any length is taken.
    if (!text || !*text) return false;
    // strnlen reads at most kSerialMax + 1 bytes. A text that is too long, or has no terminator
    // within that span, comes out one byte over and the size check below refuses it.
    const std::string s(text, strnlen(text, kSerialMax + 1));
    if (s.size() > kSerialMax) return false;
    // A slash would add a folder part and ".." would climb out of the log folder. The serial
    // becomes part of the log file name and the collection target folder.
    return s.find('/') == std::string::npos && s.find("..") == std::string::npos && !hasControl(s);
}

// A text that goes into the answer script between quotes.
bool usableScriptText(const char* text) {
    // A null or empty text is refused first.
    if (!text || !*text) return false;
    // The length is capped at kCollectPathMax. A capped result means the text is too long or
    // unterminated, and the next check refuses it.
    const std::string s(text, strnlen(text, kCollectPathMax));
    if (s.size() >= kCollectPathMax) return false;
    // Double quotes, backslashes, dollar signs and brackets are refused, so the text cannot end
    // the quotes it is placed between in the answer script.
    return !hasControl(s) && s.find('"') == std::string::npos && s.find('\\') == std::string::npos &&
           s.find('$') == std::string::npos && s.find('[') == std::string::npos;
}

// Null and empty paths both give "/". Any other path gets a trailing slash unless it already ends
// in one; "logs" becomes "logs/" while "logs/" stays as it is.
std::string withSlash(const char* path) {
    std::string p = path ? path : "";
    if (p.empty() || p.back() != '/') p.push_back('/');
    return p;
}

// Copies at most size - 1 bytes and always writes the final zero, so the field stays terminated
// even when the text is cut. A null text leaves the field empty. size must be at least 1.
void copyText(char* field, size_t size, const char* text) {
    std::strncpy(field, text ? text : "", size - 1);
    field[size - 1] = '\0';
}

// argv[0] serves as both the program path given to posix_spawn, which does not search PATH, and
// the child's first argument. The strings are borrowed from args for the length of the call.
// Returns -1 if the spawn fails, otherwise the child's pid.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
}

// waitpid is retried when a signal interrupts it. Returns the child's exit status when it exited
// normally, and -1 when it was killed by a signal or the wait failed.
int waitExit(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads four little-endian bytes. For example, 10 00 01 00 gives 0x00010010, which is 65552; that
// is above kReportLengthMax, so serveFixture refuses it.
UInt32 readLe32(const UInt8* p) {
    return UInt32(p[0]) | UInt32(p[1]) << 8 | UInt32(p[2]) << 16 | UInt32(p[3]) << 24;
}

}  // namespace

// The test info, which holds every item group, lives on the heap and is owned by this object.
Zelk_DeviceUnderTest::Zelk_DeviceUnderTest() : testInfo_(std::make_unique<tZelk_TestInfo>()) {}

Zelk_DeviceUnderTest::~Zelk_DeviceUnderTest() {
    // Clearing isRunning_ first makes aborted() true, so the test thread stops after its current
    // item and the join below can finish.
    isRunning_ = false;
    {
        std::lock_guard<std::mutex> hold(threadLock_);
        // A thread cannot join itself, so when the destructor runs on the test thread, that thread
        // is detached instead.
        if (thread_.joinable()) {
            // A listener that drops the device from its last message runs on the test thread.
            if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
            else thread_.join();
        }
    }
    // Handler, closed handler and project are swapped out under linkLock_ and released later.
    // Their deleters then run without linkLock_ held.
    HandlerPtr handler, closed;
    std::shared_ptr<Zelk_ProjectBase> project;
    std::shared_ptr<iZelk_Crestel> board;
    {
        std::lock_guard<std::mutex> hold(eventLock_);
        // Once closing_ is set, enterEvent refuses every new ZTCP event. The wait below therefore
        // only covers events that had already entered.
        closing_ = true;
    }
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        handler.swap(handler_);
        closed.swap(closed_);
        project.swap(project_);
        board = board_;
    }
    // The board's sink and the log relay are detached before the handler is freed, so neither
    // keeps calling into this object.
    if (board) board->SetEventSink(nullptr);
    if (iZelk_LogManager* lm = lm_.load()) ZLM_SetLogRelay(lm, 0, nullptr);
    handler.reset();  // closes and joins unless an event under way holds it
    closed.reset();
    {
        std::unique_lock<std::mutex> hold(eventLock_);
        // Events already in flight may still use a raw handler pointer from eventHandler. The
        // destructor waits until their count drops to zero.
        eventDone_.wait(hold, [&] { return eventsInFlight_ == 0; });
    }
    if (iZelk_UsbDevice* device = mtUsbDev_.load()) ZUSBD_SetEventSink(device, nullptr);
    // The exchange leaves fifo_ null, so a late OnLogStringUpdated or GetLogString sees no FIFO
    // rather than the freed one.
    tZelk_Fifo* fifo = fifo_.exchange(nullptr);
    ZUTIL_FIFO_Delete(&fifo);
}

// ------------------------------------------------------------------ settings

SInt32 Zelk_DeviceUnderTest::SetDutSerialNumber(const char* text) {
    // The serial is checked before it is stored, because TestStart builds the log file name from
    // it.
    ZERR_CHECK_OR_RETURN(lm_.load(), usableSerial(text), kZErr_invalidParam);
    std::lock_guard<std::mutex> hold(infoLock_);
    copyText(sysInfo_.MultitouchSerialNumber, sizeof(sysInfo_.MultitouchSerialNumber), text);
    return kZErr_OK;
}

// Returns a copy taken under the lock, so the caller's string cannot change under a concurrent
// SetDutSerialNumber or OnZhClose.
std::string Zelk_DeviceUnderTest::GetDutSerialNumber() const {
    std::lock_guard<std::mutex> hold(infoLock_);
    return sysInfo_.MultitouchSerialNumber;
}

tZelk_SystemInfo Zelk_DeviceUnderTest::GetSystemInfo() const {
    std::lock_guard<std::mutex> hold(infoLock_);
    return sysInfo_;
}

tZelk_TestInfo Zelk_DeviceUnderTest::GetTestInfo() const {
    std::lock_guard<std::mutex> hold(infoLock_);
    return *testInfo_;
}

std::shared_ptr<Zelk_ProjectBase> Zelk_DeviceUnderTest::GetProject() const {
    std::lock_guard<std::mutex> hold(linkLock_);
    return project_;
}

std::shared_ptr<iZelk_Crestel> Zelk_DeviceUnderTest::GetCrestel() const {
    std::lock_guard<std::mutex> hold(linkLock_);
    return board_;
}

// The shared copy from handler() is destroyed when this returns. The raw pointer stays valid only
// as long as handler_ or another holder keeps the handler.
iZelk_ZtcpHandler* Zelk_DeviceUnderTest::GetZtcpHandler() const { return handler().get(); }

Zelk_DeviceUnderTest::HandlerPtr Zelk_DeviceUnderTest::handler() const {
    std::lock_guard<std::mutex> hold(linkLock_);
    return handler_;
}

// Order: copy the test info, switch the project and log manager, pass on a board set earlier, then
// record the host's versions in sysInfo_.
SInt32 Zelk_DeviceUnderTest::SetTestInfo(const tZelk_TestInfo* info, std::shared_ptr<Zelk_ProjectBase> project) {
    ZERR_CHECK_OR_RETURN(lm_.load(), info && project, kZErr_invalidParam);
    {
        std::lock_guard<std::mutex> hold(infoLock_);
        *testInfo_ = *info;
    }
    iZelk_LogManager* lm = project->GetLogManager();
    std::shared_ptr<iZelk_Crestel> board;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        project_ = project;
        board = board_;
    }
    // The previous log manager stops relaying only when it is a different one. Setting the same
    // project twice keeps the relay in place.
    iZelk_LogManager* previous = lm_.exchange(lm);
    if (previous && previous != lm) ZLM_SetLogRelay(previous, 0, nullptr);
    ZLM_SetLogRelay(lm, 0, this);
    // A board set before any project is handed to the project here.
    if (board) project->SetCrestel(board);
    std::lock_guard<std::mutex> hold(infoLock_);
    // The versions stored here are the host's. connectSequence later replaces sysInfo_ with the
    // device's own record, which checkVersions compares against the script.
    copyText(sysInfo_.ZelkVersion, sizeof(sysInfo_.ZelkVersion), ZERR_GetVersionStr());
    copyText(sysInfo_.TestSwVersion, sizeof(sysInfo_.TestSwVersion), project->GetVersionString());
    return kZErr_OK;
}

SInt32 Zelk_DeviceUnderTest::SetEventSink(iZelk_DutEventSink* sink) {
    ZERR_CHECK_OR_RETURN(lm_.load(), sink, kZErr_invalidParam);
    std::lock_guard<std::mutex> hold(linkLock_);
    sink_ = sink;
    return kZErr_OK;
}

SInt32 Zelk_DeviceUnderTest::SetVersionAlert(iZelk_VersionAlert* alert) {
    ZERR_CHECK_OR_RETURN(lm_.load(), alert, kZErr_invalidParam);
    std::lock_guard<std::mutex> hold(linkLock_);
    alert_ = alert;
    return kZErr_OK;
}

SInt32 Zelk_DeviceUnderTest::AppendMtUsbDevice(iZelk_UsbDevice* device) {
    // Only one USB device is held at a time. A second one is refused until OnUsbDevDisconnected
    // clears the first.
    ZERR_CHECK_OR_RETURN(lm_.load(), device && !mtUsbDev_.load(), kZErr_invalidParam);
    ZUSBD_SetEventSink(device, this);
    mtUsbDev_ = device;
    // The project receives the address of the atomic, not its value, so it also sees the null
    // written on disconnect.
    if (std::shared_ptr<Zelk_ProjectBase> project = GetProject()) project->SetMtUsbDev(&mtUsbDev_);
    return kZErr_OK;
}

// The sink is read under linkLock_ but called after the lock is released, so a sink that calls
// back into this object does not block on the non-recursive mutex.
void Zelk_DeviceUnderTest::connectionStatusUpdated(UInt32 name) {
    iZelk_DutEventSink* sink;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        sink = sink_;
    }
    if (sink) sink->OnDutConnectionStatusUpdated(name);
}

SInt32 Zelk_DeviceUnderTest::SetCrestel(std::shared_ptr<iZelk_Crestel> board) {
    ZERR_CHECK_OR_RETURN(lm_.load(), board, kZErr_invalidParam);
    std::shared_ptr<iZelk_Crestel> previous;
    std::shared_ptr<Zelk_ProjectBase> project;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        // The old board is taken out and the new one stored in a single locked step. The project
        // is read in the same step.
        previous.swap(board_);
        board_ = board;
        project = project_;
    }
    // A replaced board has its sink detached. The same board passed again is not detached, since
    // the next line sets its sink anyway.
    if (previous && previous != board) previous->SetEventSink(nullptr);
    const SInt32 code = board->SetEventSink(this);
    // If SetEventSink fails, its code is returned with board_ already set to the new board and the
    // project not told.
    ZERR_CHECK_OR_RETURN(lm_.load(), code == kZErr_OK, code);
    if (project) project->SetCrestel(board);
    connectionStatusUpdated(dutName_.load());
    return kZErr_OK;
}

SInt32 Zelk_DeviceUnderTest::SetZtcpHandler(iZelk_ZtcpHandler* handler) {
    ZERR_CHECK_OR_RETURN(lm_.load(), handler, kZErr_invalidParam);
    HandlerPtr previous, closed;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        previous.swap(handler_);
        closed.swap(closed_);
        // Ownership passes to this object. The deleter calls ZGH_Delete when the last shared
        // holder lets go.
        handler_ = HandlerPtr(handler, [](iZelk_ZtcpHandler* h) { ZGH_Delete(&h); });
    }
    // The old and closed handlers are freed outside linkLock_. As the destructor notes, freeing
    // closes the handler and joins its thread.
    previous.reset();
    closed.reset();
    connectionStatusUpdated(dutName_.load());
    std::lock_guard<std::mutex> hold(infoLock_);
    // Item states go back to pending for the new connection. The test group is reset with
    // kZelk_testItemCount, the other groups with kZelk_setupItemCount.
    for (tZelk_TestItem* group : {testInfo_->setupItems, testInfo_->testItems, testInfo_->resultItems,
                                  testInfo_->onPassItems, testInfo_->onFailItems, testInfo_->onOrchelPassItems}) {
        const UInt32 count = group == testInfo_->testItems ? kZelk_testItemCount : kZelk_setupItemCount;
        for (UInt32 i = 0; i < count; ++i) group[i].testStat = kZelk_itemPending;
    }
    return kZErr_OK;
}

// ------------------------------------------------------------------ the run

SInt32 Zelk_DeviceUnderTest::TestStartWithProgressListener(ZelkTestProgressListener* listener) {
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        // The listener is stored before the run starts, so testProcedure picks it up.
        listener_ = listener;
    }
    return TestStart();
}

SInt32 Zelk_DeviceUnderTest::TestStart() {
    // threadLock_ is held for the whole start, so two concurrent calls cannot both create a
    // thread.
    std::lock_guard<std::mutex> start(threadLock_);
    ZERR_CHECK_OR_RETURN(lm_.load(), !isRunning_.load(), kZErr_alreadyRunning);
    if (thread_.joinable()) {
        // The last run has ended. Started from its own last message, its thread only unwinds.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }
    // No project means nothing to run, and the call returns before any thread is created.
    std::shared_ptr<Zelk_ProjectBase> project = GetProject();
    ZERR_CHECK_OR_RETURN(lm_.load(), project, kZErr_objectNotAvailable);

    // Only with a USB device attached does the run get a serial, station id, log file and CSV
    // file.
    if (mtUsbDev_.load()) {
        const std::string serial = GetDutSerialNumber();
        // The serial is checked again here because it becomes part of the log file name.
        ZERR_CHECK_OR_RETURN(lm_.load(), usableSerial(serial.c_str()), kZErr_invalidParam);
        project->SetSerialNumber(serial.c_str());
        std::string stationName, logsPath, statPath;
        {
            std::lock_guard<std::mutex> hold(infoLock_);
            // The fields may be filled to the end with no terminator, so strnlen bounds each read.
            stationName.assign(testInfo_->stationName, strnlen(testInfo_->stationName, sizeof(testInfo_->stationName)));
            logsPath.assign(testInfo_->logsPathVesk, strnlen(testInfo_->logsPathVesk, sizeof(testInfo_->logsPathVesk)));
            statPath.assign(testInfo_->statPathVesk, strnlen(testInfo_->statPathVesk, sizeof(testInfo_->statPathVesk)));
        }
        SInt32 stationId = 0;
        // Unknown names keep id 0 ("UNKNOWN"). For example, "TamberCal" matches index 11.
        for (SInt32 i = 0; i < kZelk_stationNameCount; ++i) {
            if (stationName == kStationIdStr[i]) {
                stationId = i;
                break;
            }
        }
        project->SetStationId(stationId);

        // For example, logs folder "logs" and serial "ABC" give "logs/ABC.log".
        std::string logFile = withSlash(logsPath.c_str()) + serial + ".log";
        SInt32 code = project->OpenLogFile(logFile.data());
        // The CSV file is named after the station: "stats" with "TamberCal" gives
        // "stats/TamberCal.csv".
        if (code == kZErr_OK) code = project->SetCsvFileName((withSlash(statPath.c_str()) + stationName + ".csv").c_str());
        if (code == kZErr_OK) code = project->SetMtUsbDev(&mtUsbDev_);
        // The first failing step's code is returned and no thread is started.
        if (code != kZErr_OK) return code;
    }

    isRunning_ = true;  // before the thread starts, so an abort right after this call holds
    try {
        // The lambda captures this, so the object must outlive the thread. The destructor joins
        // it, or detaches it when running on it.
        thread_ = std::thread([this] { testProcedure(); });
    } catch (const std::system_error&) {
        // std::thread throws system_error when no thread can be created. Clearing isRunning_ again
        // lets a later TestStart proceed.
        isRunning_ = false;
        ZERR_REPORT(lm_.load(), kZErr_threadCreationError);
        return kZErr_threadCreationError;
    }
    return kZErr_OK;
}

void Zelk_DeviceUnderTest::WaitForTestEnd() {
    // Joined outside the lock: the run's last message may start the next run.
    std::thread run;
    {
        std::lock_guard<std::mutex> hold(threadLock_);
        // The thread is moved out so it is joined without threadLock_ held. A call made from the
        // test thread itself does not join.
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) run = std::move(thread_);
    }
    if (run.joinable()) run.join();
}

// State writes take infoLock_ because GetTestInfo and SetZtcpHandler read or write the same items
// under it.
void Zelk_DeviceUnderTest::setState(tZelk_TestItem* item, SInt32 state) {
    std::lock_guard<std::mutex> hold(infoLock_);
    item->testStat = state;
}

Zelk_DeviceUnderTest::ItemRun Zelk_DeviceUnderTest::runItem(tZelk_TestItem* item, bool announce,
                                                             const RunLink& link) {
    // The name and limits are copied under the lock, so the rest of the item's run works on
    // copies.
    char text[sizeof(item->testName)];
    UInt32 timeoutMsec, tooLongLine;
    {
        std::lock_guard<std::mutex> hold(infoLock_);
        item->testStat = kZelk_itemRunning;
        std::memcpy(text, item->testName, sizeof(text));
        text[sizeof(text) - 1] = '\0';
        timeoutMsec = item->timeoutMsec;
        tooLongLine = item->tooLongLine;
    }
    ZelkTestProgressListener* listener;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        listener = listener_;
    }
    // Only setup and test items are announced: runSetup and runTests pass true, while the result
    // and final groups pass false.
    if (announce && listener) listener->willStartTest(text);

    ItemRun run;
    iZelk_LogManager* lm = lm_.load();
    HandlerPtr h = handler();
    // The item holds only the head of its line: running it would run another command.
    if (tooLongLine != 0) {
        ZLM_PrintError(lm, "script line %u is longer than %zu characters and is not run: \"%.40s...\"\n",
                       static_cast<unsigned>(tooLongLine), sizeof(item->testName) - 1, text);
        run.failed = true;
        run.result = run.failCode = kZErr_invalidScriptFormat;
        return run;
    }
    // A run that began on a device stays with it: after a hang-up (or with another
    // device connected since) its lines are no host commands.
    if (link.onDevice && (!h || h != link.handler.lock())) {
        ZLM_PrintError(lm, "device link gone: \"%s\" not run\n", text);
        run.failed = true;
        run.result = run.failCode = kZErr_socketClosed;
        return run;
    }
    // With a handler, the line goes to the device as a run command with the item's timeout.
    // Without one, it is run on the host through ExecuteCommand.
    if (h) {
        tZTCP_header* response = nullptr;
        const SInt32 sent = ZGH_SendCommand(h.get(), kZTCP_CTRL_RUN_COMMAND, text, UInt32(std::strlen(text)),
                                            &response, timeoutMsec);
        // A send that succeeds but brings no response counts as a failure with kZErr_Unknown.
        if (sent != kZErr_OK || !response) {
            run.failed = true;
            run.result = run.failCode = sent != kZErr_OK ? sent : kZErr_Unknown;
        } else {
            // The device's error field in the response becomes the item's result.
            run.result = response->error;
            run.failed = run.result != kZErr_OK;
            run.failCode = run.result;
        }
        // The response is freed on every path; free on null does nothing.
        std::free(response);
    } else {
        run.result = ExecuteCommand(text);
        run.failed = run.result != kZErr_OK;
        run.failCode = run.result;
    }
    return run;
}

// One run of the test flow: its item groups, the versions to compare, and what
// the run has found so far.
struct Zelk_DeviceUnderTest::TestRun {
    // A view of one item array. capacity is the array's size; count is how many items this run
    // will go through.
    struct Group {
        tZelk_TestItem* items;
        UInt32 capacity;
        UInt32 count = 0;  // the items before the first without a name
    };
    std::shared_ptr<Zelk_ProjectBase> project;
    // One view for each of the six item groups in the test info.
    Group setup{}, test{}, result{}, onPass{}, onFail{}, onOrchelPass{};
    std::string scriptSw, scriptZelk, deviceSw, deviceZelk;
    RunLink link;
    // Zero means nothing has failed yet. A nonzero failCode decides which final group runs and
    // makes the outcome a failure.
    SInt32 failCode = 0;
    bool finalFailed = false;
    bool versionMismatch = false;
    bool stop = false;
};

// Steps run in a fixed order: prepare, check versions, record the device link, setup, tests only
// if setup passed, results, final group, finish.
void Zelk_DeviceUnderTest::testProcedure() {
    TestRun run;
    run.project = GetProject();
    iZelk_LogManager* lm = lm_.load();
    ZelkTestProgressListener* listener;
    iZelk_VersionAlert* alert;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        listener = listener_;
        alert = alert_;
    }
    prepareRun(run);
    // The total counts setup and test items only. Result and final items are not announced.
    if (listener) listener->setTotalNumberOfTests(SInt32(run.setup.count + run.test.count));
    checkVersions(run, lm, alert);
    // The handler present at start is remembered. runItem refuses device lines once the current
    // handler is a different one.
    if (HandlerPtr h = handler()) {
        run.link.onDevice = true;
        run.link.handler = h;
    }
    // A version mismatch sets stop before anything runs. Every later loop checks stop, so no item
    // runs and finishRun reports a failure.
    run.stop = run.versionMismatch;
    if (runSetup(run)) runTests(run);
    runResults(run);
    runFinalGroup(run);
    finishRun(run, lm, listener);
}

bool Zelk_DeviceUnderTest::aborted() const { return !isRunning_.load(); }

// 1. States and the number of tests; the versions the script and the device name.
void Zelk_DeviceUnderTest::prepareRun(TestRun& run) {
    // The group pointers are taken outside the lock. Counting and the state resets run under it.
    tZelk_TestInfo& info = *testInfo_;
    run.setup = {info.setupItems, kZelk_setupItemCount, 0};
    run.test = {info.testItems, kZelk_testItemCount, 0};
    run.result = {info.resultItems, kZelk_resultItemCount, 0};
    run.onPass = {info.onPassItems, kZelk_onPassItemCount, 0};
    run.onFail = {info.onFailItems, kZelk_onFailItemCount, 0};
    run.onOrchelPass = {info.onOrchelPassItems, kZelk_onOrchelPassItemCount, 0};
    std::lock_guard<std::mutex> hold(infoLock_);
    TestRun::Group* groups[6] = {&run.setup, &run.test, &run.result, &run.onPass, &run.onFail, &run.onOrchelPass};
    for (TestRun::Group* g : groups) {
        while (g->count < g->capacity && g->items[g->count].testName[0] != '\0') ++g->count;
        for (UInt32 i = 0; i < g->count; ++i) g->items[i].testStat = kZelk_itemPending;
    }
    // The script's versions come from the test info and the device's from sysInfo_. All four are
    // copied under the same lock.
    run.scriptSw.assign(info.testSwVersion, strnlen(info.testSwVersion, sizeof(info.testSwVersion)));
    run.scriptZelk.assign(info.zelkVersion, strnlen(info.zelkVersion, sizeof(info.zelkVersion)));
    run.deviceSw.assign(sysInfo_.TestSwVersion, strnlen(sysInfo_.TestSwVersion, sizeof(sysInfo_.TestSwVersion)));
    run.deviceZelk.assign(sysInfo_.ZelkVersion, strnlen(sysInfo_.ZelkVersion, sizeof(sysInfo_.ZelkVersion)));
}

// 2. The versions the script expects.
void Zelk_DeviceUnderTest::checkVersions(TestRun& run, iZelk_LogManager* lm, iZelk_VersionAlert* alert) {
    // An empty expected version in the script turns that check off.
    const bool swDiffers = !run.scriptSw.empty() && run.scriptSw != run.deviceSw;
    const bool zelkDiffers = !run.scriptZelk.empty() && run.scriptZelk != run.deviceZelk;
    if (!swDiffers && !zelkDiffers) return;
    run.versionMismatch = true;
    // When both versions differ, the message shows the software versions.
    const std::string& device = swDiffers ? run.deviceSw : run.deviceZelk;
    const std::string& script = swDiffers ? run.scriptSw : run.scriptZelk;
    char message[256];
    // snprintf cuts the message to fit the 256-byte buffer, keeping the terminator.
    std::snprintf(message, sizeof(message),
                  "TamberCal Version on Device (%s) does not match expected version from the Host (%s).",
                  device.c_str(), script.c_str());
    ZLM_PrintError(lm, "%s", message);
    if (alert) alert->ShowAlert("Firmware Error", message, "OK");
}

// 3. Setup: the first failure ends it and skips Test. True when it passed.
bool Zelk_DeviceUnderTest::runSetup(TestRun& run) {
    bool setupPassed = true;
    for (UInt32 i = 0; !run.stop && i < run.setup.count; ++i) {
        tZelk_TestItem* item = &run.setup.items[i];
        const ItemRun r = runItem(item, true, run.link);
        // Each item ends passed or failed. A setup failure's code always replaces failCode.
        setState(item, r.failed ? kZelk_itemFailed : kZelk_itemPassed);
        if (r.failed) {
            run.failCode = r.failCode;
            setupPassed = false;
        }
        // Abort is checked after the item, so the item under way always finishes first.
        if (aborted()) run.stop = true;
        if (r.failed) break;
    }
    return setupPassed;
}

// 4. Test: a failure ends it unless the station tests on after failures, or the
// failure's code counts as a pass of its own.
void Zelk_DeviceUnderTest::runTests(TestRun& run) {
    for (UInt32 i = 0; !run.stop && i < run.test.count; ++i) {
        tZelk_TestItem* item = &run.test.items[i];
        const ItemRun r = runItem(item, true, run.link);
        bool goOn = true;
        if (!r.failed) {
            setState(item, kZelk_itemPassed);
        } else {
            // Only the first test failure's code is kept. Tests run only after setup passed, so
            // failCode is still zero on entry.
            if (run.failCode == 0) run.failCode = r.failCode;
            // A failure whose code the project counts as an orchel pass is marked as such, and the
            // loop goes on.
            if (run.project && run.project->IsOrchelPassErrorCode(r.result)) {
                setState(item, kZelk_itemOrchelPassed);
            } else {
                setState(item, kZelk_itemFailed);
                // A real failure ends the loop unless COF mode is set.
                goOn = isCofMode_.load();
            }
        }
        if (aborted()) run.stop = true;
        if (!goOn) break;
    }
}

// 5. Result: always, unless aborted.
void Zelk_DeviceUnderTest::runResults(TestRun& run) {
    // Results run even after a setup or test failure; only an abort or a version mismatch skips
    // them. A result failure replaces failCode.
    for (UInt32 i = 0; !run.stop && i < run.result.count; ++i) {
        tZelk_TestItem* item = &run.result.items[i];
        const ItemRun r = runItem(item, false, run.link);
        setState(item, r.failed ? kZelk_itemFailed : kZelk_itemPassed);
        if (r.failed) run.failCode = r.failCode;
        if (aborted()) run.stop = true;
        if (r.failed) break;
    }
}

// 6. The final group by the outcome.
void Zelk_DeviceUnderTest::runFinalGroup(TestRun& run) {
    // failCode 0 selects onPass. A code the project counts as an orchel pass selects onOrchelPass,
    // and any other code selects onFail. For example, a test that failed with such a code runs
    // onOrchelPass.
    const TestRun::Group& last = run.failCode == 0 ? run.onPass
                                 : (run.project && run.project->IsOrchelPassErrorCode(run.failCode)) ? run.onOrchelPass
                                                                                                      : run.onFail;
    for (UInt32 i = 0; !run.stop && i < last.count; ++i) {
        tZelk_TestItem* item = &last.items[i];
        const ItemRun r = runItem(item, false, run.link);
        setState(item, r.failed ? kZelk_itemFailed : kZelk_itemPassed);
        // A failure in the final group leaves failCode as it is but still makes the outcome 1.
        if (r.failed) run.finalFailed = true;
        if (aborted()) run.stop = true;
        if (r.failed) break;
    }
}

// 8. The outcome. A version mismatch ran nothing, which is no pass.
void Zelk_DeviceUnderTest::finishRun(const TestRun& run, iZelk_LogManager* lm, ZelkTestProgressListener* listener) {
    // Outcome 0 is a pass, 1 a failure and 2 an abort. An abort takes precedence over any failure.
    const bool wasAborted = aborted();
    SInt32 outcome = 0;
    if (wasAborted) {
        ZLM_PrintText(lm, 0, "ABORTED");
        outcome = 2;
    } else if (run.failCode != 0 || run.finalFailed || run.versionMismatch) {
        outcome = 1;
    }
    // isRunning_ is cleared before the listener is told, so the listener may call TestStart, which
    // then detaches this thread.
    isRunning_ = false;
    if (listener) listener->testFlowIsFinished(outcome);
}

SInt32 Zelk_DeviceUnderTest::ExecuteCommand(const char* line) {
    iZelk_LogManager* lm = lm_.load();
    ZLM_PrintText(lm, 2, "*** %s ***", "[Zelk_DeviceUnderTest ExecuteCommand:]");
    const std::string text = line ? line : "";
    // The command word ends at the first blank, a space or a tab; that one blank parts
    // it from the argument, whose own leading blanks are its text.
    const size_t blank = text.find_first_of(" \t");
    // For example, "Wait  5 " gives command "Wait" and, after trimming the trailing blanks below,
    // argument " 5".
    const std::string command = text.substr(0, blank);
    std::string argument = blank == std::string::npos ? "" : text.substr(blank + 1);
    while (!argument.empty() && (argument.back() == ' ' || argument.back() == '\t')) argument.pop_back();
    ZLM_PrintText(lm, 2, "cmd=%s\narg=%s", command.c_str(), argument.c_str());

    std::shared_ptr<Zelk_ProjectBase> project = GetProject();
    // Project commands are looked up with a trailing colon, so "Wait" is asked for as "Wait:".
    const std::string name = command + ":";
    if (project && project->RespondsToCommand(name.c_str())) return project->PerformCommand(name.c_str(), argument.c_str());
    // An unsupported command is reported on stdout and returns kZErr_notSupported.
    std::printf("[ERR] \"%s\" is NOT supported by %s\n", command.c_str(), project ? project->GetProjectName() : "");
    std::fflush(stdout);
    return kZErr_notSupported;
}

// ------------------------------------------------------------------ the device log

void Zelk_DeviceUnderTest::OnLogStringUpdated(UInt32, const char* text) {
    if (!text || !*text) return;
    tZelk_Fifo* fifo = fifo_.load();
    // The FIFO is created lazily. The second check under logTextLock_ stops two threads from each
    // creating one.
    if (!fifo) {
        std::lock_guard<std::mutex> hold(logTextLock_);
        fifo = fifo_.load();
        if (!fifo) {
            // The buffer has kLogSize + 1 bytes to hold GetLogString's terminator. It is set
            // before fifo_, so any caller that finds the FIFO also finds the buffer.
            logText_.reset(new (std::nothrow) char[kLogSize + 1]);
            if (logText_) fifo = ZUTIL_FIFO_Create(kLogSize);
            if (!fifo) return;
            fifo_ = fifo;
        }
    }
    const size_t length = std::strlen(text);
    // A text of kLogSize bytes or more is dropped whole, not cut.
    if (length >= kLogSize) return;
    UInt32 n = UInt32(length);
    // n goes in as the text length and comes back as the number of bytes written, with a wait
    // limit of 100.
    ZUTIL_FIFO_Write(fifo, reinterpret_cast<const UInt8*>(text), &n, 100);
    if (n == 0) return;  // no room, or the lock was not had in time: the text is dropped
    iZelk_DutEventSink* sink;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        sink = sink_;
    }
    // The sink is told only which device has new log text; it fetches the text through
    // GetLogString.
    if (sink) sink->OnDutLogStringUpdated(dutName_.load());
}

// Drains up to kLogSize bytes into the shared buffer and returns it. The next call reuses the same
// buffer.
const char* Zelk_DeviceUnderTest::GetLogString() {
    tZelk_Fifo* fifo = fifo_.load();
    if (!fifo) return nullptr;
    std::lock_guard<std::mutex> hold(logTextLock_);
    UInt32 n = kLogSize;
    logText_[0] = '\0';
    ZUTIL_FIFO_Read(fifo, reinterpret_cast<UInt8*>(logText_.get()), &n, 100);
    // n is the number of bytes read, so the terminator goes right after them. The buffer's extra
    // byte holds it even when n is kLogSize.
    logText_[n] = '\0';
    return logText_.get();
}

// ------------------------------------------------------------------ ZTCP events

// The handler whose event this is, held by this object. No shared reference is taken:
// one that outlived the object's own would free the handler on its own thread later,
// and whoever deletes the handler from elsewhere waits for this event first.
iZelk_ZtcpHandler* Zelk_DeviceUnderTest::eventHandler(SInt32 id) const {
    std::lock_guard<std::mutex> hold(linkLock_);
    // Events whose id is not the current handler's, such as those from a replaced handler, get
    // null.
    if (handler_ && handler_->id.load() == id) return handler_.get();
    return nullptr;
}

// Every successful enterEvent must be paired with leaveEvent. The destructor waits for the count
// to reach zero.
bool Zelk_DeviceUnderTest::enterEvent() {
    std::lock_guard<std::mutex> hold(eventLock_);
    if (closing_) return false;
    ++eventsInFlight_;
    return true;
}

void Zelk_DeviceUnderTest::leaveEvent() {
    {
        std::lock_guard<std::mutex> hold(eventLock_);
        --eventsInFlight_;
    }
    // Waiters are woken after the lock is released. Each wakes, rechecks eventsInFlight_ under the
    // lock and keeps waiting while it is nonzero.
    eventDone_.notify_all();
}

SInt32 Zelk_DeviceUnderTest::connectSequence(iZelk_ZtcpHandler* h, SInt32 id) {
    iZelk_LogManager* lm = lm_.load();
    // A device error in the reply becomes the code. The response is kept only when the caller
    // asked for it and the request succeeded; otherwise it is freed.
    const auto request = [&](UInt32 control, const void* payload, UInt32 length, tZTCP_header** response) {
        tZTCP_header* answer = nullptr;
        SInt32 code = ZGH_SendCommand(h, control, payload, length, &answer, kConnectTimeoutMsec);
        if (code == kZErr_OK && answer && answer->error != 0) code = answer->error;
        if (code != kZErr_OK || !response) {
            std::free(answer);
            answer = nullptr;
        }
        if (response) *response = answer;
        if (code != kZErr_OK) ZERR_REPORT_IN(lm, "[Zelk_DeviceUnderTest OnZhConnect:]", code);
        return code;
    };
    // The cast makes the modulo work on an unsigned value, so a negative id still picks one of the
    // rows 0 to 3.
    const UInt8* colour = kZelk_DutColorTable[UInt32(id) % 4];
    char command[96];
    std::snprintf(command, sizeof(command), "SetScreenColor %u %u %u %u", colour[0], colour[1], colour[2], colour[3]);
    ZLM_PrintText(lm, 1, "sending kZTCP_CTRL_RUN_COMMAND packet\n\t%s", command);
    // Each step returns at its first failure, and the steps after it are not sent.
    SInt32 code = request(kZTCP_CTRL_RUN_COMMAND, command, UInt32(std::strlen(command)), nullptr);
    if (code != kZErr_OK) return code;

    std::snprintf(command, sizeof(command), "SetScreenUnitName SLOT_%d", id);
    ZLM_PrintText(lm, 1, "sending kZTCP_CTRL_RUN_COMMAND packet\n\t%s", command);
    code = request(kZTCP_CTRL_RUN_COMMAND, command, UInt32(std::strlen(command)), nullptr);
    if (code != kZErr_OK) return code;

    ZLM_PrintText(lm, 1, "sending kZTCP_CTRL_GET_SYS_INFO packet\n");
    tZTCP_header* response = nullptr;
    code = request(kZTCP_CTRL_GET_SYS_INFO, nullptr, 0, &response);
    if (code != kZErr_OK) return code;
    tZelk_SystemInfo info{};
    // A short record is taken as far as it goes; every text stays terminated.
    const size_t length = std::min<size_t>(response->length, sizeof(info));
    // The record follows the header directly in the response.
    std::memcpy(&info, reinterpret_cast<const UInt8*>(response) + sizeof(tZTCP_header), length);
    std::free(response);
    // Each text field gets a zero at index 63, so a record without terminators still prints within
    // its fields.
    for (char* field : {info.ModelName, info.DeviceName, info.SystemConfiguration, info.SerialNumber,
                        info.MLBSerialNumber, info.MultitouchSerialNumber, info.DisplaySerialNumber, info.ZelkVersion,
                        info.TestSwVersion})
        field[63] = '\0';
    {
        std::lock_guard<std::mutex> hold(infoLock_);
        // The device's own record replaces sysInfo_, including the version strings SetTestInfo
        // stored for the host.
        sysInfo_ = info;
    }

    ZLM_PrintText(lm, 1, "sending kZTCP_CTRL_GET_CB_INFO packet\n");
    const UInt8 cbInfo = 8;
    code = request(kZTCP_CTRL_GET_CB_INFO, &cbInfo, 1, nullptr);
    if (code != kZErr_OK) return code;

    // Empty fields are logged as "NA".
    const auto na = [](const char* t) { return t[0] ? t : "NA"; };
    ZLM_PrintText(lm, 0, "[Model Name  ] %s", na(info.ModelName));
    ZLM_PrintText(lm, 0, "[Device Name ] %s", na(info.DeviceName));
    ZLM_PrintText(lm, 0, "[HW Config   ] %s", na(info.SystemConfiguration));
    ZLM_PrintText(lm, 0, "[System SN   ] %s", na(info.SerialNumber));
    ZLM_PrintText(lm, 0, "[MLB SN      ] %s", na(info.MLBSerialNumber));
    ZLM_PrintText(lm, 0, "[Tamber SN    ] %s", na(info.MultitouchSerialNumber));
    ZLM_PrintText(lm, 0, "[Display SN  ] %s", na(info.DisplaySerialNumber));

    // No script given yet: all zero but for the item states, which setting the handler
    // has already put to pending.
    bool empty;
    {
        // The test info is copied to the heap and its item states are cleared in the copy. The
        // object's own states are left untouched.
        auto probe = std::make_unique<tZelk_TestInfo>();
        {
            std::lock_guard<std::mutex> hold(infoLock_);
            *probe = *testInfo_;
        }
        for (tZelk_TestItem* group : {probe->setupItems, probe->testItems, probe->resultItems, probe->onPassItems,
                                      probe->onFailItems, probe->onOrchelPassItems}) {
            const UInt32 count = group == probe->testItems ? kZelk_testItemCount : kZelk_setupItemCount;
            for (UInt32 i = 0; i < count; ++i) group[i].testStat = 0;
        }
        const auto zero = std::make_unique<tZelk_TestInfo>();
        std::memset(zero.get(), 0, sizeof(tZelk_TestInfo));
        // The whole structure, state fields included, is compared byte by byte against a
        // zero-filled one.
        empty = std::memcmp(probe.get(), zero.get(), sizeof(tZelk_TestInfo)) == 0;
    }
    if (empty) {
        // The default script from the resource folder is loaded only when no test info was set.
        const std::string script = zelk::roots::get().resource + "/testScript.zqs";
        auto parsed = std::make_unique<tZelk_TestInfo>();
        code = ZPB_GetTestInfo(script.c_str(), parsed.get());
        // A parse failure is reported and returned without touching testInfo_.
        ZERR_CHECK_OR_RETURN_IN(lm, "[Zelk_DeviceUnderTest OnZhConnect:]", code == kZErr_OK, code);
        std::lock_guard<std::mutex> hold(infoLock_);
        *testInfo_ = *parsed;
    }
    return kZErr_OK;
}

void Zelk_DeviceUnderTest::OnZhConnect(SInt32 id) {
    // Events arriving after the destructor has begun are ignored.
    if (!enterEvent()) return;
    ZLM_PrintText(lm_.load(), 0, "*** OnZmConnect [0x%08X] ***", UInt32(id));
    // The connect sequence runs only for the current handler. Its result is reported inside
    // connectSequence and not used here.
    if (iZelk_ZtcpHandler* h = eventHandler(id)) connectSequence(h, id);
    leaveEvent();
}

void Zelk_DeviceUnderTest::serveFixture(iZelk_ZtcpHandler* h, const tZTCP_header* header, const UInt8* payload) {
    // With no payload the length is 0, so requests that need arguments are refused.
    const UInt32 length = payload ? header->length : 0;
    const UInt8 seq = header->seq;
    std::shared_ptr<iZelk_Crestel> board = GetCrestel();
    const auto answer = [&](SInt32 code, const void* data, UInt32 size) {
        // Data goes out only with an OK code. The code is cut to a single byte for the response.
        ZGH_SendResponse(h, seq, UInt8(code), code == kZErr_OK ? data : nullptr, code == kZErr_OK ? size : 0);
    };
    switch (header->control) {
    case kZTCP_CTRL_FIXTURE_GET_STATE: {
        UInt8 state = 0;
        const SInt32 code = board ? board->ctGetFixtureStat(&state) : kZErr_objectNotAvailable;
        answer(code, &state, 1);
        break;
    }
    case kZTCP_CTRL_FIXTURE_SET_STATE:
        // The request needs two payload bytes, both passed to the board.
        if (length < 2) return answer(kZErr_invalidParam, nullptr, 0);
        answer(board ? board->ctSetFixtureStat(payload[0], payload[1]) : kZErr_objectNotAvailable, nullptr, 0);
        break;
    case kZTCP_CTRL_FIXTURE_GET_REPORT: {
        if (length < 5) return answer(kZErr_invalidParam, nullptr, 0);
        // The payload is one byte of report id followed by the size, little-endian. For example,
        // 03 00 01 00 00 asks for report 3 with 256 bytes.
        const UInt32 size = readLe32(payload + 1);
        if (size > kReportLengthMax) return answer(kZErr_invalidParam, nullptr, 0);
        if (!board) return answer(kZErr_objectNotAvailable, nullptr, 0);
        std::vector<UInt8> buffer(size + 64u);
        const SInt32 code = board->ctGetReport(payload[0], buffer.data(), size);
        // Unlike answer, this sends the report bytes with whatever code the board returned.
        ZGH_SendResponse(h, seq, UInt8(code), size ? buffer.data() : nullptr, size);
        break;
    }
    case kZTCP_CTRL_FIXTURE_SET_REPORT: {
        if (length < 5) return answer(kZErr_invalidParam, nullptr, 0);
        const UInt32 size = readLe32(payload + 1);
        // The report data follows the 5-byte head. Since length is at least 5, length - 5 cannot
        // wrap, and a payload shorter than the named size is refused.
        if (size > kReportLengthMax || length - 5 < size) return answer(kZErr_invalidParam, nullptr, 0);
        answer(board ? board->ctSetReport(payload[0], payload + 5, size) : kZErr_objectNotAvailable, nullptr, 0);
        break;
    }
    case kZTCP_CTRL_FIXTURE_READ_ADC: {
        if (length < 3) return answer(kZErr_invalidParam, nullptr, 0);
        double volts = 0;
        const SInt32 code = board ? board->ctReadADC(payload[0], payload[1], payload[2], &volts) : kZErr_objectNotAvailable;
        // The reading is sent as the raw bytes of the host's double.
        answer(code, &volts, sizeof(volts));
        break;
    }
    // Other controls get no response.
    default:
        break;
    }
}

void Zelk_DeviceUnderTest::OnZhReceive(SInt32 id, const tZTCP_header* header, const UInt8* payload) {
    if (!header || !enterEvent()) return;
    ZLM_PrintText(lm_.load(), 1, "*** OnZmReceive [0x%08X] ***", UInt32(id));
    // A header with no payload is treated as a length of 0.
    const UInt32 length = payload ? header->length : 0;
    switch (header->control) {
    case kZTCP_CTRL_BACKWARD_CONTROL: {
        iZelk_DutEventSink* sink;
        {
            std::lock_guard<std::mutex> hold(linkLock_);
            sink = sink_;
        }
        if (sink) sink->OnDutBackwardControl(dutName_.load(), header->seq, payload, length);
        break;
    }
    case kZTCP_CTRL_LOG_TEXT:
        // The handler follows a payload with a zero byte.
        if (length > 0) OnLogStringUpdated(0, reinterpret_cast<const char*>(payload));
        break;
    case kZTCP_CTRL_FIXTURE_GET_STATE:
    case kZTCP_CTRL_FIXTURE_SET_STATE:
    case kZTCP_CTRL_FIXTURE_GET_REPORT:
    case kZTCP_CTRL_FIXTURE_SET_REPORT:
    case kZTCP_CTRL_FIXTURE_READ_ADC:
        // Fixture requests are served only for the current handler's id.
        if (iZelk_ZtcpHandler* h = eventHandler(id)) serveFixture(h, header, payload);
        break;
    default:
        break;
    }
    leaveEvent();
}

void Zelk_DeviceUnderTest::OnZhClose(SInt32 id) {
    if (!enterEvent()) return;
    ZLM_PrintText(lm_.load(), 1, "*** OnZmClose [0x%08X] ***", UInt32(id));
    // The handler is put aside rather than freed here: freed on its own thread it would
    // be gone only after this event, when the log manager it reports to may be gone too.
    // The one put aside before is freed now (from this other thread it is joined).
    HandlerPtr earlier;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        // Only the current handler is put aside. Closing an older id leaves the links unchanged
        // but still clears sysInfo_ and reports the change.
        if (handler_ && handler_->id.load() == id) {
            earlier.swap(closed_);
            closed_.swap(handler_);
        }
    }
    // The handler put aside earlier is freed outside linkLock_.
    earlier.reset();
    {
        std::lock_guard<std::mutex> hold(infoLock_);
        // The device record is cleared, so until the next connect sysInfo_ shows no device
        // versions.
        sysInfo_ = tZelk_SystemInfo{};
    }
    // The status update carries the closing handler's id, not dutName_.
    connectionStatusUpdated(UInt32(id));
    leaveEvent();
}

SInt32 Zelk_DeviceUnderTest::SendBackwardControlResponseWithErrCode(UInt8 seq, UInt8 code, const char* message) {
    HandlerPtr h = handler();
    ZERR_CHECK_OR_RETURN(lm_.load(), h, kZErr_objectNotAvailable);
    // The payload has a fixed size. The message is cut to fit and the rest stays zero.
    char payload[kBackwardControlPayload] = {};
    copyText(payload, sizeof(payload), message);
    return ZGH_SendResponse(h.get(), seq, code, payload, sizeof(payload));
}

// ------------------------------------------------------------------ disconnections

void Zelk_DeviceUnderTest::OnUsbDevDisconnected(const tZelk_UsbDevInfo&) {
    // The project holds the address of mtUsbDev_, so it sees the null as well. A new device can be
    // appended after this.
    mtUsbDev_ = nullptr;
    connectionStatusUpdated(dutName_.load());
}

void Zelk_DeviceUnderTest::OnCtDisconnected(UInt32) {
    std::shared_ptr<iZelk_Crestel> board;
    {
        std::lock_guard<std::mutex> hold(linkLock_);
        // The board is swapped out under the lock and released outside it. Its event sink is not
        // cleared here.
        board.swap(board_);
    }
    board.reset();
    connectionStatusUpdated(dutName_.load());
}

// ------------------------------------------------------------------ log collection

SInt32 Zelk_DeviceUnderTest::LogCollectionSrcPath(const char* src, const char* dst, const char* serial) {
    iZelk_LogManager* lm = lm_.load();
    // The serial must pass both checks, because it is used as a folder name and also placed in the
    // script text.
    ZERR_CHECK_OR_RETURN(lm,
                         usableScriptText(src) && usableScriptText(dst) && usableSerial(serial) &&
                         usableScriptText(serial),
                         kZErr_invalidParam);
    struct stat st{};
    // A missing destination is created with mode 0777, to which the process umask applies. EEXIST
    // is accepted in case another process creates it first. An existing path that is not a folder
    // is refused.
    if (stat(dst, &st) != 0) {
        ZERR_CHECK_OR_RETURN(lm, mkdir(dst, 0777) == 0 || errno == EEXIST, kZErr_pathNotExist);
    } else {
        ZERR_CHECK_OR_RETURN(lm, S_ISDIR(st.st_mode), kZErr_pathNotExist);
    }

    const zelk::roots::Folders roots = zelk::roots::get();
    const std::string tools = withSlash(roots.tool.c_str());
    // The answer script goes in a folder of our own: nobody else can swap it before it runs.
    std::string folder = withSlash(roots.temp.c_str()) + "zelk-collect-XXXXXX";
    // mkdtemp replaces the Xs in place, which the writable data() buffer allows.
    ZERR_CHECK_OR_RETURN(lm, mkdtemp(folder.data()), kZErr_fileOpenFailed);
    std::string scriptPath = folder + "/trsync-XXXXXX";
    // mkstemp creates and opens a new file with a unique name inside the private folder.
    const int fd = mkstemp(scriptPath.data());
    if (fd < 0) {
        rmdir(folder.c_str());
        ZERR_REPORT(lm, kZErr_fileOpenFailed);
        return kZErr_fileOpenFailed;
    }
    // Logs are copied into a folder named after the serial under the destination, for example
    // "out/ABC/".
    const std::string target = withSlash(dst) + serial + "/";
    // The script sets a limit, starts the copy tool with the source and target, answers the prompt
    // it waits for, then waits for the closing prompt.
    const std::string script = std::string("limit 70\n") + "start \"" + tools + kCopyTool + "\" -a -v \"" + src +
                               "\" \"" + target + "\"\n" + "await \"Password:\"\n" + "answer \"tembly\\r\"\n" +
                               "await \"$\"\n";
    // A short write counts as a failure, just like an error.
    const bool written = ::write(fd, script.data(), script.size()) == ssize_t(script.size());
    const bool closed = close(fd) == 0;
    const auto cleanUp = [&] {
        unlink(scriptPath.c_str());
        rmdir(folder.c_str());
    };
    // Mode 0700 gives only the owner read, write and execute rights on the script.
    if (!written || !closed || chmod(scriptPath.c_str(), 0700) != 0) {
        cleanUp();
        ZERR_REPORT(lm, kZErr_fileOpenFailed);
        return kZErr_fileOpenFailed;
    }

    // The relay is started before the answer tool and stopped once it ends. If the relay fails to
    // start, the copy is still attempted.
    const pid_t relay = spawn({tools + kRelayTool, "--offset", "10000", "873"});
    const pid_t answer = spawn({tools + kAnswerTool, scriptPath});
    SInt32 code = kZErr_OK;
    // A nonzero exit from the answer tool, or its death by a signal, gives kZErr_logCopyFailed.
    if (answer < 0) code = kZErr_processCreationError;
    else if (waitExit(answer) != 0) code = kZErr_logCopyFailed;
    if (relay > 0) {
        // The relay is sent SIGTERM and then reaped, so it does not remain as a zombie.
        kill(relay, SIGTERM);
        waitExit(relay);
    }
    // The script and its folder are removed on every path once the script was written.
    cleanUp();
    if (code != kZErr_OK) ZERR_REPORT(lm, code);
    return code;
}
