// Test session: builds its items from a script, runs them on a worker thread
// or serves one NTCP connection, and relays item and log events to listeners.
#include "nk_testSession.h"

#include <exception>
#include <system_error>

// Asserts a non-negative index and a non-empty script name, then creates a log manager that the
// destructor later deletes. It builds one test item per script entry, in script order; each item
// gets the shared test data and the log manager, and registers this session as its callback, so
// item status changes arrive in onStatusUpdated.
CNK_testSession::CNK_testSession(long index, const std::string& name, const std::string& scriptFileName) {
    NK_CLASS_NAME();
    _index = index;
    if (!(index >= 0)) nkDebug_assertFail(__FILE__, this->name, __func__, __LINE__, "testSessionIdx>=0");
    if (scriptFileName.empty())
        nkDebug_assertFail(__FILE__, this->name, __func__, __LINE__, "scriptFileName.size()>0");

    _logManager = new CNK_logManager();
    _logManager->setLogRelay(this);
    _testData.setLogManager(_logManager);
    acceptLogManager(_logManager);
    _sessionName = name;
    // Qualified with CNK_ntcp so that the session's own setCallback, which registers listeners,
    // does not hide it; the link's connect, receive and close events then arrive in the onNtcp
    // handlers below.
    CNK_ntcp::setCallback(this);

    std::vector<INK_testItem> entries;
    const u16 err = nkTest_loadTestScript(scriptFileName, entries);
    if (err != kNKErr_OK) nkDebug_assertFail(__FILE__, this->name, __func__, __LINE__, "!err");

    for (size_t i = 0; i < entries.size(); ++i) {
        CNK_testItem* cls = nkTest_createTestClassInstance(entries[i].className);
        if (!cls) {
            NK_REPORT(kNKErr_objectCreationFailed, "cls!=NULL");
            break;  // the items made so far stay
        }
        // The item's index is its position in the script, so the first script entry is item 0.
        cls->_index = static_cast<i64>(i);
        // The pointer to _items is handed over while the vector is still growing; at this point it
        // holds only the items created before this one.
        cls->setItemInfo(entries[i], "", _sessionName, &_items);
        cls->setLogManager(_logManager);
        cls->_testData = &_testData;
        cls->registerDataSymbol();
        cls->setCallback(this);
        _items.push_back(cls);
    }
}

// Order matters: abort first so the worker loop stops taking items, then join it, then stop the
// link, and only then free the items and the log manager that both threads use.
CNK_testSession::~CNK_testSession() {
    if (!nkObj_isValid(this)) return;
    abortTest();
    {
        std::lock_guard<std::mutex> lock(_threadMutex);
        if (_thread.joinable()) {
            // Joining the current thread would throw std::system_error, so a session destroyed
            // from its own worker (for example by a listener in onTestEnd) detaches instead.
            if (_thread.get_id() == std::this_thread::get_id()) _thread.detach();
            else _thread.join();
        }
    }
    // The link's receive thread and its close handler end before the items go.
    shutdownAndWait();
    for (CNK_testItem* item : _items) delete item;
    _items.clear();
    // The test data and the relay are unhooked before the log manager is deleted, so neither keeps
    // the freed pointer.
    _testData.setLogManager(nullptr);
    _logManager->setLogRelay(nullptr);
    logManager = nullptr;
    delete _logManager;
    _logManager = nullptr;
}

u16 CNK_testSession::setLogManager(CNK_logManager* lm) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    return acceptLogManager(lm);
}

// Returns a copy taken under the lock, so callbacks run without _callbackMutex held and a listener
// may add or remove listeners during a notification without invalidating the loop.
std::vector<INK_testSession_callback*> CNK_testSession::listeners() {
    std::lock_guard<std::mutex> lock(_callbackMutex);
    return _callbacks;
}

// Null and already registered pointers are ignored, so each listener hears each event once.
void CNK_testSession::setCallback(INK_testSession_callback* callback) {
    NK_VALID_OR_RETURN_VOID();
    if (!callback) return;
    std::lock_guard<std::mutex> lock(_callbackMutex);
    for (INK_testSession_callback* cb : _callbacks)
        if (cb == callback) return;
    _callbacks.push_back(callback);
}

// Stops at the first match; setCallback refuses duplicates, so there is never a second one. An
// unknown pointer is a no-op.
void CNK_testSession::removeCallback(INK_testSession_callback* callback) {
    NK_VALID_OR_RETURN_VOID();
    std::lock_guard<std::mutex> lock(_callbackMutex);
    for (auto it = _callbacks.begin(); it != _callbacks.end(); ++it) {
        if (*it == callback) {
            _callbacks.erase(it);
            return;
        }
    }
}

std::string CNK_testSession::cellTitle() const {
    std::lock_guard<std::mutex> lock(_cellTitleMutex);
    return _cellTitle;
}

void CNK_testSession::setCellTitle(const std::string& title) {
    std::lock_guard<std::mutex> lock(_cellTitleMutex);
    _cellTitle = title;
}

void CNK_testSession::onStatusUpdated(long itemIndex) {
    for (INK_testSession_callback* cb : listeners()) cb->onStatusUpdated(static_cast<long>(_index), itemIndex);
}

void CNK_testSession::onLogRelay(const char* text) {
    for (INK_testSession_callback* cb : listeners()) cb->onLogStrUpdated(static_cast<long>(_index), text);
}

// Runs with _threadMutex held by setupTestSession or performTest. It fails, logging under the
// caller's function, line and code, while the worker flag is set. Otherwise a still-joinable
// thread is joined, which waits for that thread's remaining work, such as its onTestEnd
// notifications.
bool CNK_testSession::joinFinishedWorker(const char* func, int line, u16 code) {
    NK_GUARD(!_isThreadRunning.load(),
        nkDebug_printError(logManager, __FILE__, name, func, line, code, "_isThreadRunning==false"), false);
    if (_thread.joinable()) {
        // A listener of the worker's own end cannot wait for that worker.
        NK_GUARD(_thread.get_id() != std::this_thread::get_id(),
            nkDebug_printError(logManager, __FILE__, name, func, line, code, "_thread.joinable()==false"), false);
        _thread.join();  // it has finished its walk and is leaving
    }
    return true;
}

// Every item is stamped with the current serial number and put back to NA.
void CNK_testSession::resetItems() {
    for (CNK_testItem* item : _items) {
        item->_serialNumber = _serialNumber;
        item->setStatus(kNkTestStat_NA);
    }
}

// The worker is joined before the data is cleared, so no running test writes into freshly reset
// items; an empty serial number is rejected only after that check.
u16 CNK_testSession::setupTestSession(const std::string& sn) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_threadMutex);
    if (!joinFinishedWorker(__func__, __LINE__, kNKErr_invalidStatus)) return kNKErr_invalidStatus;
    NK_CHECK_OR_RETURN(!sn.empty(), kNKErr_invalidParam, "sn.size()>0");
    _serialNumber = sn;
    _testData.reset();
    resetItems();
    return kNKErr_OK;
}

// Clears the serial number first, so resetItems stamps every item with an empty one.
void CNK_testSession::resetTestSession() {
    NK_VALID_OR_RETURN_VOID();
    _serialNumber.clear();
    _testData.reset();
    resetItems();
}

void CNK_testSession::setSerialNumber(const std::string& sn) {
    NK_VALID_OR_RETURN_VOID();
    // An empty serial number leaves the previous one in place.
    if (!sn.empty()) _serialNumber = sn;
}

// Precedence: running gives TESTING; no items gives PASS; any ABORTED item wins; otherwise the
// first FAIL or COF in item order. Example: [COF, FAIL] gives COF, and [FAIL, ABORTED] gives
// ABORTED. Items in NA or STANDBY count as PASS.
t_nkTestStat CNK_testSession::getStatus() {
    NK_VALID_OR_RETURN(kNkTestStat_NA);
    if (_isThreadRunning.load()) return kNkTestStat_TESTING;
    if (_items.empty()) return kNkTestStat_PASS;
    for (CNK_testItem* item : _items)
        if (item->testStatus() == kNkTestStat_ABORTED) return kNkTestStat_ABORTED;
    for (CNK_testItem* item : _items) {
        const t_nkTestStat st = item->testStatus();
        if (st == kNkTestStat_FAIL || st == kNkTestStat_COF) return st;
    }
    return kNkTestStat_PASS;
}

u16 CNK_testSession::performTest(t_nkTestMode mode) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    std::lock_guard<std::mutex> lock(_threadMutex);
    if (!joinFinishedWorker(__func__, __LINE__, kNKErr_threadAlreadyRunning)) return kNKErr_threadAlreadyRunning;
    // The mode is stored before the thread exists; workerRun reads it once at its start.
    _testMode = mode;
    _isThreadRunning.store(true);  // before the start, so a second call is refused at once
    try {
        _thread = std::thread(&CNK_testSession::workerRun, this);
    } catch (const std::system_error&) {
        // The flag is restored so a later call is not refused as already running.
        _isThreadRunning.store(false);
        NK_REPORT(kNKErr_threadCreationFailed, "thread constructor failed");
        return kNKErr_threadCreationFailed;
    }
    return kNKErr_OK;
}

// Does not wait. The worker checks the flag before each item, so no further item starts, wrap-up
// items included, and the worker then goes on to its final waits.
void CNK_testSession::abortTest() {
    NK_VALID_OR_RETURN_VOID();
    if (!_isThreadRunning.load()) return;
    for (CNK_testItem* item : _items) item->abortTest();
    _isThreadRunning.store(false);
}

void CNK_testSession::workerRun() {
    // One start time is shared by every item of the run.
    _testStartTime.store(nkTest_now());
    for (INK_testSession_callback* cb : listeners()) cb->onTestBegin(static_cast<long>(_index));

    const t_nkTestMode mode = _testMode;
    size_t i = 0;
    while (i < _items.size() && _isThreadRunning.load()) {
        CNK_testItem* item = _items[i];
        item->_testStartTime = _testStartTime.load();
        // Before a wrap-up item runs, each earlier item still TESTING or STANDBY is given
        // waitForCompletion(10.0).
        if (item->_type == kNkTestType_wrapup && i > 0) {
            for (size_t j = 0; j < i; ++j) {
                const t_nkTestStat st = _items[j]->testStatus();
                if (st == kNkTestStat_TESTING || st == kNkTestStat_STANDBY) _items[j]->waitForCompletion(10.0);
            }
        }
        _logManager->printText(kVL1, "*** %s ***\n", item->_name.c_str());
        item->performTest(mode);

        if (item->testStatus() == kNkTestStat_FAIL) {
            // Example in PROD mode with [setup, A, B, W1, W2], where W1 and W2 are wrap-up items:
            // if A fails, i jumps from 1 to 3, so B is skipped. With no wrap-up item left, i
            // becomes the size and the loop ends.
            if (mode == kNkTestMode_PROD || item->_type == kNkTestType_setup) {
                // On to the wrap-up section; a failed wrap-up item goes on with the next one.
                size_t next = i + 1;
                while (next < _items.size() && _items[next]->_type != kNkTestType_wrapup) ++next;
                i = next;
                continue;
            }
            // In any other mode, a failed non-setup item is marked COF and the run goes on with
            // the next item.
            item->setStatus(kNkTestStat_COF);
        }
        ++i;
    }
    for (CNK_testItem* item : _items) item->waitForCompletion(10.0);
    // The flag is cleared before onTestEnd, so a listener there sees getStatus other than TESTING.
    _isThreadRunning.store(false);
    for (INK_testSession_callback* cb : listeners()) cb->onTestEnd(static_cast<long>(_index));
}

bool CNK_testSession::isNtcpRunning() {
    NK_VALID_OR_RETURN(false);
    return isRunning();
}

u16 CNK_testSession::setSocket(int socket, CNK_logManager* log, t_nkVbsLvl level) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    // Hands the socket to the link; the peer is logged only on success and only when the given log
    // manager is valid.
    const u16 rc = Append(socket, nullptr);
    if (rc == kNKErr_OK) {
        if (nkObj_isValid(log)) log->printText(level, "\t[%d] client from [%s]", static_cast<int>(_index), getPeerName());
    } else {
        nkDebug_printError(log, __FILE__, name, __func__, __LINE__, rc, "");
    }
    return rc;
}

void CNK_testSession::logException(const char* what) {
    _logManager->printText(kVL1, "[Err] Exception for : %s !!!!", what);
}

// A new connection acts as a test start: items go back to NA and listeners get onTestBegin.
void CNK_testSession::onNtcpConnect(u32) {
    try {
        for (CNK_testItem* item : _items) item->setStatus(kNkTestStat_NA);
        for (INK_testSession_callback* cb : listeners()) cb->onTestBegin(static_cast<long>(_index));
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("unknown exception");
    }
    // Outside the try, so the start time is set even if a listener throws.
    _testStartTime.store(nkTest_now());
}

void CNK_testSession::onNtcpReceive(u32, const tNTCP_packet* packet) {
    // No exception may end the connection's receive thread.
    try {
        processNtcpPacket(&packet->header, packet->payload);
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("unknown exception");
    }
}

// A closed connection ends the run the same way, but the start time stays as it was.
void CNK_testSession::onNtcpClose(u32) {
    try {
        for (CNK_testItem* item : _items) item->setStatus(kNkTestStat_NA);
        for (INK_testSession_callback* cb : listeners()) cb->onTestEnd(static_cast<long>(_index));
    } catch (const std::exception& e) {
        logException(e.what());
    } catch (...) {
        logException("unknown exception");
    }
}
