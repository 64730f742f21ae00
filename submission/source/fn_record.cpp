// The session's test record in the logging library, and the control-bit lists of
// the authentication library.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "fn_internal.h"
#include "tamsel.h"

// The process environment, handed to posix_spawn so that zip runs with the same variables as this
// process.
extern char** environ;

namespace ferrin {

namespace {

// Outside lists are bounded before they size anything: ids lie in 0..255.
constexpr unsigned long kMaxBits = 256;

// The logging library's rule for adds: success, and no error text to speak of.
bool accepted(const QB_reply* r) { return QB_success(r) && strnlen(QB_reply_getError(r), 2) < 2; }

const char* errorOf(const QB_reply* r) { return QB_reply_getError(r); }

void drop(QB_reply* r) { QB_reply_destroy(r); }

// Fetches one id list: the count first, then the arrays. The second answer may
// not claim more than the room given.
std::vector<int32_t> fetchList(bool (*call)(int*, unsigned long*)) {
    // The first call passes no array and only asks for the count; a failed call or a count of 0
    // gives an empty list.
    unsigned long n = 0;
    if (!call(nullptr, &n) || n == 0) return {};
    // The outside count is clamped before it sizes the buffer: a claimed 1000 becomes 256.
    n = std::min(n, kMaxBits);
    std::vector<int> ids(n, 0);
    // m carries the room in and the library's count out; a second answer of 5 into room for 3
    // keeps 3.
    unsigned long m = n;
    if (!call(ids.data(), &m)) return {};
    ids.resize(std::min(m, n));
    // Copies the int buffer into the int32_t vector the record stores.
    return {ids.begin(), ids.end()};
}

// Runs zip on `name` inside `parent` without a shell; true when it exited with 0.
bool runZip(const std::string& parent, const std::string& name, std::string& why) {
    // "./" keeps a name that starts with '-' from reading as an option.
    const std::string archive = "./" + name + ".zip";
    const std::string input = "./" + name;
    char* argv[] = {const_cast<char*>("zip"), const_cast<char*>("-r"), const_cast<char*>("-q"),
                    const_cast<char*>(archive.c_str()), const_cast<char*>(input.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        why = "cannot prepare zip";
        return false;
    }
    // The child changes into parent before zip starts, so the "./" archive and input paths resolve
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, parent.c_str());
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, which is why rc goes to
    // strerror below.
    const int rc = posix_spawn(&pid, "/usr/bin/zip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        why = std::string("cannot start zip: ") + std::strerror(rc);
        return false;
    }
    int status = 0;
    // A wait cut short by a signal is retried; any other wait error gives up on the child.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            why = "lost the zip process";
            return false;
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // A zip killed by a signal has no exit code and is reported as status -1.
        why = "zip ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return false;
    }
    return true;
}

}  // namespace

// Resets the per-run flags and lists; handle and errorText are left as they are.
void FN_TestRecord::clearLists() {
    started = 0;
    hasFailingItem = 0;
    allowedFailCount = -1;
    setsOwnBit = 0;
    checkIds.clear();
    checkNames.clear();
    clearOnPass.clear();
    clearOnFail.clear();
}

// The unit is started, then three attributes are added in order; any failure cancels and destroys
// the handle and leaves it null, and started becomes 1 only when all four steps succeed.
bool FN_TestRecord::start(const char* swVersion, const char* swName, const char* sn) {
    clearLists();
    QB_reply* r = QB_UUTStart(&handle);
    if (!QB_success(r)) {
        setText(errorText.data(), "Quenbar start fail: %s\n", errorOf(r));
        drop(r);
        drop(QB_UUTCancel(handle));
        QB_UID_destroy(handle);
        handle = nullptr;
        return false;
    }
    drop(r);
    // Short-circuits on the first failed attribute, whose reason addAttribute has already written
    // to errorText.
    if (!addAttribute("softwareversion", swVersion) || !addAttribute("softwarename", swName) ||
        !addAttribute("serialnumber", sn)) {
        drop(QB_UUTCancel(handle));
        QB_UID_destroy(handle);
        handle = nullptr;
        return false;
    }
    started = 1;
    return true;
}

bool FN_TestRecord::addAttribute(const char* name, const char* value) {
    // A null name or value is sent as an empty string.
    QB_reply* r = QB_addAttribute(handle, name ? name : "", value ? value : "");
    const bool ok = accepted(r);
    if (!ok) setText(errorText.data(), "Add attribute fail: %s\n", errorOf(r));
    drop(r);
    return ok;
}

void FN_TestRecord::fetchControlBits() {
    // Station settings are read on every call; the lists below are replaced, never merged.
    allowedFailCount = StationFailCountAllowed();
    setsOwnBit = StationSetControlBit() ? 1 : 0;

    checkIds.clear();
    checkNames.clear();
    unsigned long n = 0;
    // As in fetchList, the null buffers only ask for the count.
    if (ControlBitsToCheck(nullptr, &n, nullptr) && n > 0) {
        n = std::min(n, kMaxBits);
        std::vector<int> ids(n, 0);
        std::vector<std::array<char, kNameSize>> names(n);
        // Each name buffer is zeroed and passed by pointer, so the library writes into the 64-byte
        // arrays that checkName later reads with a bound.
        for (auto& name : names) name.fill('\0');
        std::vector<char*> namePtrs(n);
        for (size_t i = 0; i < n; ++i) namePtrs[i] = names[i].data();
        unsigned long m = n;
        if (ControlBitsToCheck(ids.data(), &m, namePtrs.data())) {
            // A claimed count above the room is cut to it; when this second call fails, both lists
            // stay empty, since they were cleared above.
            m = std::min(m, n);
            checkIds.assign(ids.begin(), ids.begin() + static_cast<long>(m));
            checkNames.assign(names.begin(), names.begin() + static_cast<long>(m));
        }
    }
    clearOnPass = fetchList(ControlBitsToClearOnPass);
    clearOnFail = fetchList(ControlBitsToClearOnFail);
}

std::string FN_TestRecord::checkName(size_t i) const {
    if (i >= checkNames.size()) return {};
    // A name filling all 64 bytes without a NUL still yields 64 characters, never a read past the
    // array.
    return std::string(checkNames[i].data(), strnlen(checkNames[i].data(), kNameSize));
}

bool FN_TestRecord::healthQuery(const char* sn) {
    QB_reply* r = QB_amIOkay(handle, sn ? sn : "");
    if (QB_success(r)) {
        logLine("[FERRIN]QB_success returned TRUE!");
        drop(r);
        return true;
    }
    const char* err = errorOf(r);
    // Class 32 only changes the log line; both branches fail with the library's text.
    if (QB_reply_isOfClass(r, 32)) {
        logLine("[FERRIN]Process control fatal error!");
    } else {
        logLine("[FERRIN]Fatal error, but not process control!");
        logLine("[FERRIN]%s", err);
    }
    // Either way the failure keeps its reason, so the caller's text is never stale.
    setText(errorText.data(), "%s", err);
    std::fprintf(stderr, "libFerrin: %s\n", err);
    drop(r);
    return false;
}

bool FN_TestRecord::addResultItem(const std::string& testName, const std::string& subTest,
                                  const std::string& subSubTest, const std::string& result,
                                  const std::string& message, const std::string& priority, const std::string* value,
                                  const std::string& units, const std::string& lower, const std::string& upper) {
    // An empty test name is refused before anything is created, and no error text is set.
    if (testName.empty()) return false;
    // The failing flag is set before any library call, so a FAIL item that cannot be added still
    // makes finish commit the unit as failed.
    if (result == "FAIL") hasFailingItem = 1;

    QB_testSpec* spec = QB_testSpec_create();
    // The result is created only when the spec was; the fail lambda destroys whichever of the two
    // exist.
    QB_testResult* res = spec ? QB_testResult_create() : nullptr;
    auto fail = [&](const char* text) {
        setText(errorText.data(), "%s", text);
        if (spec) QB_testSpec_destroy(spec);
        if (res) QB_testResult_destroy(res);
        return false;
    };
    if (!spec) return fail("Could not create testSpec handle\n");
    if (!res) return fail("Could not create testResult handle\n");

    bool named = QB_testSpec_setTestName(spec, testName.c_str(), testName.size());
    // Sub and sub-sub names are optional and set only when non-empty, each step only if the
    // previous one succeeded.
    if (named && !subTest.empty()) named = QB_testSpec_setSubTestName(spec, subTest.c_str(), subTest.size());
    if (named && !subSubTest.empty())
        named = QB_testSpec_setSubSubTestName(spec, subSubTest.c_str(), subSubTest.size());
    if (!named) return fail("Could not set test name\n");

    // The priority must equal one of these strings exactly, so "5" or " 1" is refused.
    static const char* const kPriorities[] = {"0", "1", "2", "3", "4", "-2"};
    static const int kPriorityValues[] = {0, 1, 2, 3, 4, -2};
    bool priorityOk = false;
    for (size_t i = 0; i < 6; ++i) {
        if (priority == kPriorities[i]) {
            priorityOk = QB_testSpec_setPriority(spec, kPriorityValues[i]);
            break;
        }
    }
    if (!priorityOk) return fail("Could not set test priority\n");

    // "PASS" maps to 1, "FAIL" to 0 with its message, and any other text to 2.
    bool resultOk;
    if (result == "PASS") {
        resultOk = QB_testResult_setResult(res, 1);
    } else if (result == "FAIL") {
        resultOk = QB_testResult_setResult(res, 0) && QB_testResult_setMessage(res, message.c_str(), message.size());
    } else {
        resultOk = QB_testResult_setResult(res, 2);
    }
    if (!resultOk) return fail("Could not set test result\n");

    // Only parametric items carry a value, limits and units; empty limits or units go as
    // zero-length strings.
    if (value) {
        if (!QB_testResult_setValue(res, value->c_str(), value->size())) return fail("Could not set test value\n");
        if (!QB_testSpec_setLimits(spec, lower.c_str(), lower.size(), upper.c_str(), upper.size()))
            return fail("Could not set test limits\n");
        if (!QB_testSpec_setUnits(spec, units.c_str(), units.size())) return fail("Could not set test units\n");
    }

    QB_reply* r = QB_addResult(handle, spec, res);
    const bool ok = accepted(r);
    if (!ok) setText(errorText.data(), "Could not add test item to Quenbar: %s\n", errorOf(r));
    drop(r);
    // Spec and result are destroyed after the add, whether or not it was accepted.
    QB_testSpec_destroy(spec);
    QB_testResult_destroy(res);
    return ok;
}

bool FN_TestRecord::addBlobFolder(const char* path, char* callerText) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!path || !*path || !fs::exists(path, ec)) {
        setText(callerText, "Path for blob does not exist");
        return false;
    }
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes are trimmed first, so "/tmp/logs//" gives name "logs", zip "/tmp/logs.zip"
    // and zip run in "/tmp"; "/" keeps its one slash and has no name.
    const fs::path p(folder);
    const std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || name == "/") {
        setText(errorText.data(), "Could not zip blob folder: no folder name in %s\n", path);
        setText(callerText, "Unable to zip blob folder %s", path);
        return false;
    }
    // A bare relative name such as "logs" has no parent, so zip runs in the current directory.
    const std::string parent = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    const std::string zipPath = folder + ".zip";

    // A zip left from an earlier run would be updated, not replaced.
    fs::remove(zipPath, ec);
    std::string why;
    // Removing a zip that is not there is no error; only a failed removal stops the run.
    if (ec) why = "cannot remove old " + zipPath + ": " + ec.message();
    else if (runZip(parent, name, why) && !fs::is_regular_file(zipPath, ec)) why = "zip left no " + zipPath;
    if (!why.empty()) {
        setText(errorText.data(), "Could not zip blob folder: %s\n", why.c_str());
        setText(callerText, "Unable to zip blob folder %s", path);
        return false;
    }

    // The blob is named after the folder, without ".zip".
    QB_reply* r = QB_addBlob(handle, name.c_str(), zipPath.c_str());
    const bool ok = accepted(r);
    if (!ok) {
        setText(errorText.data(), "Could not add blob: %s\n", errorOf(r));
        setText(callerText, "Unable to add blob file to Quenbar");
    }
    drop(r);
    return ok;
}

bool FN_TestRecord::finish() {
    // Done comes first and commit only after it; the commit passes unless some item was FAIL.
    QB_reply* done = QB_UUTDone(handle);
    QB_reply* closing = nullptr;
    bool ok = false;
    if (QB_success(done)) {
        closing = QB_UUTCommit(handle, hasFailingItem ? 0 : 1);
        if (QB_success(closing)) ok = true;
        else setText(errorText.data(), "%s", errorOf(closing));
    } else {
        setText(errorText.data(), "%s", errorOf(done));
        // When done fails, a class 32 reply still commits the unit as failed; any other reply
        // cancels it.
        closing = QB_reply_isOfClass(done, 32) ? QB_UUTCommit(handle, 0) : QB_UUTCancel(handle);
    }
    drop(done);
    drop(closing);
    // On every path the handle is destroyed and the lists are cleared, while errorText keeps the
    // failure's reason.
    QB_UID_destroy(handle);
    handle = nullptr;
    clearLists();
    return ok;
}

void FN_TestRecord::cancel() {
    // Cancels whatever the handle holds, without checking the reply.
    drop(QB_UUTCancel(handle));
    QB_UID_destroy(handle);
    handle = nullptr;
    clearLists();
}

}  // namespace ferrin
