// The repository item: the unit's "CtCl" record downloaded at the end of the unit,
// checked, and compared with this station's transmittance as a tilt ratio.
#include "CVLRA_cg_vdx.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "CVLRA_cg_testSession.h"
#include "CVLRA_error.h"
#include "nk_error.h"
#include "nk_file.h"
#include "nk_utils.h"
#include "nk_velora_log.h"
#include "nk_vdx.h"

// Factory handed to nkTest_registerTestClass under the class name.
CNK_testItem* CVLRA_cg_vdx_create() { return new CVLRA_cg_vdx(); }

namespace {
// The comma expression runs the registration during this file's static initialisation and keeps
// true in an otherwise unused flag.
[[maybe_unused]] const bool g_registered = (nkTest_registerTestClass("CVLRA_cg_vdx", &CVLRA_cg_vdx_create), true);

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kGrid = ctcl::kValuesV3;  // the record's 300 to 1100 nm grid
// Grid index of 550 nm: the grid runs 300 + 2k nm, so k = (550 - 300) / 2 = 125.
constexpr int kIdx550 = 125;
// Points compared: Q holds three ratio rows, and tiltSymbols names TP1 to TP3.
constexpr int kTiltRows = 3;

using nk_velora::logValid;

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats printf-style into a 1024-byte buffer; vsnprintf cuts longer output there.
std::string fmt(const char* format, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    return buf;
}

// An empty setting is passed as a null pointer rather than an empty string.
const char* orNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

void report(CNK_logManager* lm, const char* func, int line, u16 code, const char* condition) {
    // A log manager that fails nkObj_isValid is passed as null.
    nkDebug_printError(nkObj_isValid(lm) ? lm : nullptr, __FILE__, "CVLRA_cg_vdx", func, line, code, condition);
}
// Expands at the call site, so the report names the calling function and line.
#define VDX_REPORT(lm, code, cond) report((lm), __func__, __LINE__, (code), (cond))

// The tilt symbols in the order they are recorded and checked.
struct TiltSymbol {
    std::string name;
    int row;
    int entry;  // on the record grid
};
// First come the 410 and 420 nm pair of every point, then each point's 400 to 1100 nm in 50 nm
// steps: 17 symbols a point, 51 in all. entry is (w - 300) / 2, so 410 nm gives 55 and 1100 nm
// gives 400.
std::vector<TiltSymbol> tiltSymbols() {
    std::vector<TiltSymbol> v;
    for (int n = 1; n <= kTiltRows; ++n) {
        const std::string tp = "TP" + std::to_string(n);
        v.push_back({tp + "_TILT_Ratio_410", n - 1, 55});
        v.push_back({tp + "_TILT_Ratio_420", n - 1, 60});
    }
    for (int n = 1; n <= kTiltRows; ++n)
        for (int w = 400; w <= 1100; w += 50)
            v.push_back({"TP" + std::to_string(n) + "_TILT_Ratio_" + std::to_string(w), n - 1, (w - 300) / 2});
    return v;
}

// A whole file or an error code: 0xE043 when it cannot be created, else 0xE044.
u16 writeWhole(CNK_logManager* lm, const std::string& path, const std::string& text) {
    const u16 rc = nkFile_writeReplacing(path, {{text.data(), text.size()}});
    if (rc == 0) return 0;
    const u16 err = rc == kNKErr_fileOpenFailed ? kNKErr_fileOpenFailed : kNKErr_fileWriteFailed;
    VDX_REPORT(lm, err, err == kNKErr_fileOpenFailed ? "fp!=NULL" : "fwrite==length");
    return err;
}

// Only the exact sizes of the two record layouts are accepted.
bool isRecordSize(size_t length) { return length == ctcl::kSizeV2 || length == ctcl::kSizeV3; }

}  // namespace

// Writes one line per grid entry: the wavelength, then one value per row, each followed by a
// comma. A row shorter than the grid gives 0 past its end. Entry 125 starts "550.0000000000,".
std::string nkVlra_vdxTiltCsv(const std::vector<std::vector<float>>& rows) {
    std::string out;
    // Reserves about 20 bytes for the wavelength and 25 per value, so the appends rarely
    // reallocate.
    out.reserve(size_t(kGrid) * (20 + 25 * rows.size()));
    for (int k = 0; k < kGrid; ++k) {
        out += fmt("%5.10f,", double(300 + 2 * k));
        for (const auto& r : rows) out += fmt("%5.20f,", k < int(r.size()) ? double(r[size_t(k)]) : 0.0);
        out += '\n';
    }
    return out;
}

// ---------------------------------------------------------------- validation

u16 nkVlra_fetchVdxForValidation(CNK_logManager* lm, const std::string& sn, const std::string& folder, bool dryRun,
                                 const t_vlraVdxSource& source, t_cgCalData* record) {
    // Fills record from a download or, with dryRun, from <sn>_CtCl.bin in folder (or
    // <sn>_CtCl0.bin when accepted). A copy of the bytes goes to folder as <sn>_CtClx.bin before
    // the size check, so a refused record is kept too. record is written only by cgCalData_read.
    if (!record) return kNKErr_invalidParam;
    logValid(lm, "*** Handle VDXU *** ");
    logValid(lm, "* VDX Data Check: %s", sn.c_str());
    // The serial number names the record's files and its repository key.
    NK_GUARD(nkVdx_isKeyValid(sn.c_str()), VDX_REPORT(lm, kNKErr_invalidParam, "nkVdx_isKeyValid(sn)"),
             kNKErr_invalidParam);
    std::vector<u8> bytes;
    if (!dryRun) {
        const double t0 = nkTest_now();
        const std::string repoLog = source.repositoryLogFolder.empty()
                                        ? std::string()
                                        : source.repositoryLogFolder + "/" + sn + "_vdx.log";
        u8* data = nullptr;
        i32 length = 0;
        const u16 rc = nkVdx_getData(lm, kNKVdx_CtCl, sn.c_str(), &data, &length, nullptr, orNull(source.caUrl),
                                     orNull(source.dsUrl), orNull(source.trustObjectUrl),
                                     orNull(source.repositoryDryRunFolder), source.permission, 0, orNull(repoLog),
                                     kVL1);
        logValid(lm, "* IQC VDX Retrieve Finish in %fs", nkTest_now() - t0);
        // The download is copied and its buffer freed before the result is checked, so a failed
        // call still frees what it returned.
        if (data && length > 0) bytes.assign(data, data + length);
        std::free(data);
        NK_GUARD(rc == 0, VDX_REPORT(lm, rc, ""), rc);
    } else {
        NK_GUARD(!folder.empty() && nkFile_isFileExist(folder),
                 VDX_REPORT(lm, kNKErr_pathNotExist, "nkFile_isFileExist(vdxFolder)"), kNKErr_pathNotExist);
        std::printf("SN:%s\n", sn.c_str());
        std::fflush(stdout);
        std::vector<std::string> names = {sn + "_CtCl.bin"};
        if (source.acceptCtCl0) names.push_back(sn + "_CtCl0.bin");
        // Stays kNKErr_invalidCondition when no entry matches. The first matching file in
        // directory order decides, and the loop stops there.
        u16 rc = kNKErr_invalidCondition;
        for (const INK_dirEntry& e : nkDir_getDirEntry(folder)) {
            if (e.type != INK_dirEntry::kFile || std::find(names.begin(), names.end(), e.name) == names.end()) continue;
            const std::string path = folder + "/" + e.name;
            // The size is known before anything is read, so no file is read whole
            // only to be refused.
            if (!isRecordSize(nkFile_getFileSize(path))) {
                rc = kNKErr_invalidDataSize;
            } else {
                bytes = nkFile_readFile(path);
                // The bytes read are checked too, not only the size reported before the read.
                rc = isRecordSize(bytes.size()) ? 0 : kNKErr_invalidDataSize;
            }
            break;
        }
        NK_GUARD(rc == 0,
                 VDX_REPORT(lm, rc, rc == kNKErr_invalidCondition ? "vdxFile found" : "length==8106 || length==3598"),
                 rc);
    }

    // A download that returned nothing writes no copy and is refused by the size check below.
    if (!bytes.empty()) {
        const std::string copy = folder + "/" + sn + "_CtClx.bin";
        const u16 rc = nkUtil_saveBitStream(lm, copy.c_str(), bytes.data(), int(bytes.size()), kVL1);
        NK_GUARD(rc == 0, VDX_REPORT(lm, rc, ""), rc);
    }
    if (!isRecordSize(bytes.size())) {
        logValid(lm, "[Err] VDX Retrieval Data Size Mismatch: %d %d", int(bytes.size()), int(ctcl::kSizeV3));
        VDX_REPORT(lm, kNKErr_vdx_dataCheckFailed, "");
        return kNKErr_vdx_dataCheckFailed;
    }
    logValid(lm, "* VDX Data Size Comparison Pass");
    if (const u16 rc = cgCalData_read(lm, bytes.data(), bytes.size(), record)) return rc;
    cgCalData_display(lm, record);
    logValid(lm, "* VDX recv magic=0x%x ver=%d.%d", record->magic, record->versionMajor, record->versionMinor);
    return 0;
}

// Majors 2 and 3 with minor 0 pass. Any other minor of those majors is logged with the upload hint
// and still returns 0. Every other major fails.
u16 nkVlra_vdxValidationVerdict(CNK_logManager* lm, const t_cgCalData& record) {
    const int major = record.versionMajor, minor = record.versionMinor;
    if ((major == 2 || major == 3) && minor == 0) {
        logValid(lm, "* VDX Data Version v%d.%d Check Pass.", major, 0);
        return 0;
    }
    if (major == 2 || major == 3) {
        logValid(lm, "* VDX Data Version v%d.%d Check Fail. Upload VDX v2.1.", major, minor);
        return 0;
    }
    logValid(lm, "[Err] VDX Data Version Check Fail.");
    VDX_REPORT(lm, kNKErr_vdx_dataCheckFailed, "");
    return kNKErr_vdx_dataCheckFailed;
}

u16 nkVlra_validateVDX(CNK_logManager* lm, const std::string& sn, const std::string& folder, bool dryRun,
                       const t_vlraVdxSource& source) {
    t_cgCalData record;
    // The record lives only for this call; only the verdict is returned.
    if (const u16 rc = nkVlra_fetchVdxForValidation(lm, sn, folder, dryRun, source, &record)) return rc;
    return nkVlra_vdxValidationVerdict(lm, record);
}

// ---------------------------------------------------------------- the item

CVLRA_cg_vdx::CVLRA_cg_vdx() { NK_CLASS_NAME(); }

CVLRA_cg_vdx::~CVLRA_cg_vdx() = default;

u16 CVLRA_cg_vdx::setLogManager(CNK_logManager* lm) { return CVLRA_cg_testItem::setLogManager(lm); }

// The confirm result is limited to exactly 1 and the fetched version to exactly 3.1, and the other
// symbols get NaN limits. Then come 17 tilt symbols per point, with the names tiltSymbols gives
// them.
void CVLRA_cg_vdx::registerDataSymbol() {
    if (!_testData) return;
    _testData->addDataSymbol(_name, "VDX_POST_VERSION", "double", kNaN, kNaN, "Version", false);
    _testData->addDataSymbol(_name, "VDX_CONFIRM_RESULT", "int8_t", 1, 1, "", false);
    _testData->addDataSymbol(_name, "VDX_CONFIRM_TIME", "double", kNaN, kNaN, "sec", false);
    _testData->addDataSymbol(_name, "VDX_VERSION_GET", "double", 3.1, 3.1, "Version", false);
    for (int n = 1; n <= kTiltRows; ++n) {
        const std::string tp = "TP" + std::to_string(n) + "_TILT_Ratio_";
        _testData->addDataSymbol(_name, tp + "410", "double", kNaN, kNaN, "%", false);
        _testData->addDataSymbol(_name, tp + "420", "double", kNaN, kNaN, "%", false);
        for (int w = 400; w <= 1100; w += 50)
            _testData->addDataSymbol(_name, tp + std::to_string(w), "double", kNaN, kNaN, "%", false);
    }
}

void CVLRA_cg_vdx::displayVDXData(const t_cgCalData* record) { cgCalData_display(_logManager, record); }

// Builds the repository source from the session when there is one, and otherwise leaves it
// default. A null serial number or folder is passed as an empty string.
u16 CVLRA_cg_vdx::validateVDX(CNK_logManager* lm, const char* serialNumber, const char* folder, bool dryRun) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (const u16 rc = setLogManager(lm)) return rc;
    t_vlraVdxSource source;
    if (CVLRA_cg_testSession* s = _testSession) {
        source.caUrl = s->_vdxCaUrl;
        source.dsUrl = s->_vdxDsSetUrl;
        source.trustObjectUrl = s->_vdxTrustObjectUrl;
        // A non-empty _vdxDryRunPath only switches the source; the folder used is _vdxDataPath.
        if (!s->_vdxDryRunPath.empty()) source.repositoryDryRunFolder = s->_vdxDataPath;
        source.permission = static_cast<vdx_permission*>(s->_vdxPermission);
        source.repositoryLogFolder = s->_logPath;
    }
    return nkVlra_validateVDX(_logManager, serialNumber ? serialNumber : "", folder ? folder : "", dryRun, source);
}

// One run of the repository item: the unit, the downloaded record, and how the
// run ends so far.
struct CVLRA_cg_vdx::VdxRun {
    std::string sn, folder;
    double t0 = 0;
    u16 code = 0;
    bool reported = false;  // the ending already has its report line
    const char* condition = "";
    u8* data = nullptr;  // the download, freed by the item
    i32 length = 0;
    t_cgCalData rec;

    // Folder "L", sn "S1" and suffix "_vdx.log" give "L/S1_vdx.log".
    std::string unitFile(const char* suffix) const { return folder + "/" + sn + suffix; }
    // Ends the run with `c`, to be reported at the end under `cond`.
    bool fail(u16 c, const char* cond = "") {
        code = c;
        condition = cond;
        // Returning false lets a step end with return run.fail(...), which stops the step loop in
        // performTest.
        return false;
    }
    // Ends the run with `c`, whose report line is already written.
    bool failReported(u16 c) {
        code = c;
        reported = true;
        return false;
    }
};

// Runs the steps in order, and the first that returns false stops the rest. Then the download is
// freed, an unreported failure is reported under its condition, the verdict is logged and the
// status set. recordError is called only on failure.
void CVLRA_cg_vdx::performTest(t_nkTestMode) {
    NK_VALID_OR_RETURN_VOID();
    CVLRA_cg_testSession* s = _testSession;
    // Without a session or test data nothing runs, and the status is left as it was.
    if (!s || !_testData) return;
    CNK_logManager* lm = _logManager;

    VdxRun run = beginVdx();
    // Each step says whether the run goes on to the next.
    using Step = bool (CVLRA_cg_vdx::*)(VdxRun&);
    for (Step step : {&CVLRA_cg_vdx::retrieveRecord, &CVLRA_cg_vdx::checkRecord, &CVLRA_cg_vdx::compareTilt})
        if (!(this->*step)(run)) break;

    std::free(run.data);
    // A step that set a code without a condition is reported with an empty one.
    if (run.code != 0 && !run.reported) VDX_REPORT(lm, run.code, run.condition);
    if (run.code != 0) _testData->recordError(run.code, nkError_getErrorString(run.code));
    const double elapsed = nkTest_now() - run.t0;
    const char* verdict = run.code == 0 ? "PASSED" : "FAILED";
    if (nkObj_isValid(s->_appLogManager))
        s->_appLogManager->printText(kVL1, "[T%d] *** VDX Data Posting Test %s  [in %.3f sec] ***", s->_testerCellId,
                                     verdict, elapsed);
    const char* errName = nkError_getErrorString(run.code);
    logValid(lm, "*** VDX Test %s  [in %.3f sec], ErrCode %d %s ***", verdict, elapsed, int(run.code),
             errName ? errName : "");
    setStatus(run.code == 0 ? kNkTestStat_PASS : kNkTestStat_FAIL);
}

CVLRA_cg_vdx::VdxRun CVLRA_cg_vdx::beginVdx() {
    CVLRA_cg_testSession* s = _testSession;
    CNK_logManager* lm = _logManager;
    setStatus(kNkTestStat_TESTING);
    logValid(lm, "*** Handle VDXU *** ");
    // Reset to -1, so the VDX_VERSION_GET that retrieveRecord records shows -1 until checkRecord
    // reads the real version.
    s->_vdxVersion = -1.0;
    if (s->_hostVersion.find("DOE") != std::string::npos)
        logValid(lm, "* Lumbrel DOE overlay, Lumbrel SW version = %s", s->_hostVersion.c_str());
    if (s->_hostVersion.find("CarrierBuild") != std::string::npos)
        logValid(lm, "* Lumbrel CarrierBuild overlay, Lumbrel SW version = %s", s->_hostVersion.c_str());
    VdxRun run;
    run.t0 = nkTest_now();
    run.sn = _serialNumber;
    run.folder = s->_logPath;
    logValid(lm, "* IQC or OQC => Download VDX Data Check: %s", run.sn.c_str());
    return run;
}

// The unit's record downloaded, its figures recorded, and kept as "<sn>_CtCl0.bin".
bool CVLRA_cg_vdx::retrieveRecord(VdxRun& run) {
    CVLRA_cg_testSession* s = _testSession;
    CNK_logManager* lm = _logManager;
    // Without a unit's folder there is nowhere to keep the record or the repository log.
    if (run.folder.empty()) return run.fail(kNKErr_invalidCondition, "!_testSession->_logPath.empty()");
    const std::string repoLog = run.unitFile("_vdx.log");
    // The record is requested by serial number. run.data is freed in performTest whatever the
    // outcome.
    const u16 got = nkVdx_getData(lm, kNKVdx_CtCl, run.sn.c_str(), &run.data, &run.length, nullptr,
                                  orNull(s->_vdxCaUrl), orNull(s->_vdxDsSetUrl), orNull(s->_vdxTrustObjectUrl),
                                  s->_vdxDryRunPath.empty() ? nullptr : s->_vdxDataPath.c_str(),
                                  static_cast<vdx_permission*>(s->_vdxPermission), 0, repoLog.c_str(), kVL1);
    // A successful download records 1 here; checkRecord may set it back to 0.
    record("VDX_CONFIRM_RESULT", got == 0 ? 1.0 : 0.0);
    logValid(lm, "* IQC VDX Retrieve Finish in %fs", nkTest_now() - run.t0);
    record("VDX_CONFIRM_TIME", nkTest_now() - run.t0);
    record("VDX_VERSION_GET", s->_vdxVersion);
    // A download error ends the run with its own code and no condition.
    if (got != 0) return run.fail(got);
    // An empty record has nothing to keep; the size check refuses it.
    if (recordSize(run) > 0) {
        // A failed save ends the run with the save code, reported in performTest with an empty
        // condition.
        run.code = nkUtil_saveBitStream(lm, run.unitFile("_CtCl0.bin").c_str(), run.data, run.length, kVL1);
        if (run.code != 0) return false;
    }
    return true;
}

size_t CVLRA_cg_vdx::recordSize(const VdxRun& run) { return run.data && run.length > 0 ? size_t(run.length) : 0; }

// The record's size, table, version and download figures against their limits.
bool CVLRA_cg_vdx::checkRecord(VdxRun& run) {
    CVLRA_cg_testSession* s = _testSession;
    CNK_logManager* lm = _logManager;
    // A missing or empty download gives size 0, which fails the size check.
    const size_t size = recordSize(run);
    if (!isRecordSize(size)) {
        logValid(lm, "[Err] VDX Retrieval Data Size Mismatch: %d %d", int(size), int(ctcl::kSizeV3));
        record("VDX_CONFIRM_RESULT", 0.0);
        return run.fail(kNKErr_vdx_dataCheckFailed);
    }
    logValid(lm, "* VDX Data Size Comparison Pass");
    if (cgCalData_read(lm, run.data, size, &run.rec) != 0) {
        // A short image claiming version 3: its table would lie past its end.
        record("VDX_CONFIRM_RESULT", 0.0);
        return run.failReported(kNKErr_vdx_dataCheckFailed);
    }
    const t_cgCalData& rec = run.rec;
    displayVDXData(&rec);
    logValid(lm, "* VDX recv magic=0x%x ver=%d.%d", rec.magic, rec.versionMajor, rec.versionMinor);

    // The version is major + minor / 10, such as 3.1. Only 3.1 and 3.2 go on to the spec checks.
    s->_vdxVersion = double(rec.versionMajor) + double(rec.versionMinor) / 10.0;
    record("VDX_VERSION_GET", s->_vdxVersion);
    if (rec.versionMajor == 3 && (rec.versionMinor == 1 || rec.versionMinor == 2)) {
        logValid(lm, "* VDX Data Version v%d.%d Check Pass.", 3, rec.versionMinor);
    } else {
        logValid(lm, "[Err] VDX Data Version Check Fail.");
        record("VDX_CONFIRM_RESULT", 0.0);
        return run.fail(kNKErr_vdx_dataCheckFailed);
    }

    logValid(lm, "** Check Spec ***");
    // checkSpec sits left of each ||, so all three are checked even after a failure.
    bool failed = _testData->checkSpec(_name, "VDX_CONFIRM_RESULT", "%d") != 0;
    failed = _testData->checkSpec(_name, "VDX_CONFIRM_TIME", "%5.3f") != 0 || failed;
    failed = _testData->checkSpec(_name, "VDX_VERSION_GET", "%1.1f") != 0 || failed;
    if (failed) return run.fail(kNKErr_vdx_GET);
    return true;
}

// Tilt ratio: both spectra normalised at 550 nm, this station's over the record's,
// written as tables and checked per test point and wavelength.
bool CVLRA_cg_vdx::compareTilt(VdxRun& run) {
    CVLRA_cg_testSession* s = _testSession;
    CNK_logManager* lm = _logManager;
    logValid(lm, "* IQC or OQC => calculate Transmittance tilt ratio between local test data and VDX record ");
    // The points are limited to the record's row count.
    const int points = int(std::min<u32>(s->_total_test_point, ctcl::kRows));
    std::vector<std::vector<float>> R(static_cast<size_t>(points)), N(static_cast<size_t>(points));
    for (int p = 0; p < points; ++p) R[size_t(p)] = cgCalData_row(run.rec, p);
    const std::string vdxTable = run.unitFile("_atst_transVDX_forTiltRatio.csv");
    if (const u16 rc = writeWhole(lm, vdxTable, nkVlra_vdxTiltCsv(R))) return run.failReported(rc);
    logValid(lm, "* save CG T transmittance from VDX to %s", vdxTable.c_str());
    for (int p = 0; p < points; ++p) {
        N[size_t(p)] = R[size_t(p)];
        // Each record row is divided by its own value at 550 nm, so N is 1 there.
        for (float& v : N[size_t(p)]) v /= R[size_t(p)][kIdx550];
    }
    if (!localCurvesFit(run, points)) return false;

    const std::vector<float>& wl = s->_final_wl;
    const int offset = (int(wl[0]) - 300) / 2;  // 40 for 380 nm, 50 for 400 nm
    std::vector<std::vector<float>> L = N;
    for (int p = 0; p < points; ++p) {
        std::vector<float>& row = L[size_t(p)];
        const std::vector<float>& local = s->_final_T[size_t(p)];
        // Entries below the local start are zeroed, and the local curve is copied from offset on.
        // Entries past it keep N's values. The whole row is then divided by its value at 550 nm.
        std::fill(row.begin(), row.begin() + offset, 0.0f);
        for (size_t j = 0; j < wl.size() && offset + int(j) < kGrid; ++j) row[size_t(offset) + j] = local[j];
        const float at550 = row[kIdx550];
        for (float& v : row) v /= at550;
    }
    // With five points the middle three local points face the record's first three.
    std::vector<std::vector<float>> Q = N;
    const int shift = points == 5 ? 1 : 0;
    for (int i = 0; i < kTiltRows; ++i)
        for (int k = 0; k < kGrid; ++k)
            Q[size_t(i)][size_t(k)] = L[size_t(i + shift)][size_t(k)] / N[size_t(i)][size_t(k)];

    const std::string ratioTable = run.unitFile("_atst_trans_TiltRatio.csv");
    if (const u16 rc = writeWhole(lm, ratioTable, nkVlra_vdxTiltCsv(Q))) return run.failReported(rc);
    logValid(lm, "* save CG T transmittance tilt ratio between local test data and VDX record to %s",
             ratioTable.c_str());

    const std::vector<TiltSymbol> symbols = tiltSymbols();
    // Each symbol takes Q at its row and grid entry, so TP2_TILT_Ratio_1100 reads Q[1][400].
    for (const TiltSymbol& t : symbols) record(t.name.c_str(), double(Q[size_t(t.row)][size_t(t.entry)]));
    logValid(lm, "*** Check spec *** T transmittance tilt ratio [local test / VDX record]");
    bool tiltFailed = false;
    for (const TiltSymbol& t : symbols)
        if (_testData->checkSpec(_name, t.name, "%7.7f") != 0) tiltFailed = true;
    // The check lines show every ratio out of its limits.
    if (tiltFailed) run.failReported(kNKErr_t_pct_tilt_delta_OOS);
    logValid(lm, "* IQC or OQC => Skip VDX data uploading ");
    return true;
}

// The local curves must start where the record grid can take them, for the
// points this comparison knows, each covering the whole local grid.
bool CVLRA_cg_vdx::localCurvesFit(VdxRun& run, int points) {
    CVLRA_cg_testSession* s = _testSession;
    CNK_logManager* lm = _logManager;
    const std::vector<float>& wl = s->_final_wl;
    // Only 380 or 400 nm starts are taken, which give offsets 40 and 50 in compareTilt.
    if (wl.empty() || !(wl[0] == 380.0f || wl[0] == 400.0f)) {
        if (!wl.empty()) logValid(lm, "* Local test CG transmittance start from %d nm", int(wl[0]));
        return run.fail(kNKErr_invalidData, "(_testSession->_final_wl[0]==380) || (_testSession->_final_wl[0]==400)");
    }
    logValid(lm, "* Local test CG transmittance start from %d nm", int(wl[0]));
    if (!(s->_total_test_point == 3 || s->_total_test_point == 5))
        return run.fail(kNKErr_invalidData,
                        "(_testSession->_total_test_point == 3) || (_testSession->_total_test_point == 5)");
    // Every compared point needs a local curve at least as long as wl, so the copy in compareTilt
    // stays in range.
    bool complete = s->_final_T.size() >= size_t(points);
    for (int p = 0; complete && p < points; ++p) complete = s->_final_T[size_t(p)].size() >= wl.size();
    if (!complete)
        return run.fail(kNKErr_invalidData, "_testSession->_final_T[p].size() >= _testSession->_final_wl.size()");
    return true;
}

// Every figure is recorded under this item's name.
void CVLRA_cg_vdx::record(const char* item, double v) { _testData->recordData(_name, item, v); }
