// The operator's repository tools without their window; see cvlra_vdx_tools.h.
#include "cvlra_vdx_tools.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "CVLRA_cg_vdx.h"
#include "cvlra_tscr.h"
#include "nk_csv.h"
#include "nk_csv_append.h"
#include "nk_error.h"
#include "nk_file.h"
#include "nk_utils.h"
#include "nk_velora_log.h"

namespace {

// Caps on how much a list file or an upload file may be before it is read into memory.
constexpr u64 kMaxListBytes = 16u << 20;    // a list of serial numbers, generously
constexpr u64 kMaxRecordBytes = 1u << 20;   // an upload file; records are 8106 bytes
// Wait between units in the batch loops.
constexpr auto kUnitPause = std::chrono::milliseconds(100);

CNK_logManager* usable(CNK_logManager* lm) { return nkObj_isValid(lm) ? lm : nullptr; }

using nk_velora::logValid;

#define VDX_TOOL_REPORT(lm, code, cond) NK_REPORT_TO(usable(lm), code, cond)

// Elapsed wall-clock seconds since `t0`, on the steady clock so clock changes do not skew it.
double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void show(const t_vdxToolProgress& progress, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Does nothing when no progress callback is set. Messages longer than 127 characters are
// truncated.
void show(const t_vdxToolProgress& progress, const char* format, ...) {
    if (!progress) return;
    char text[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    progress(text);
}

// Text of a list or a tester as one cell of a result row: nothing in it may start
// a new cell or a new line.
std::string csvCell(const std::string& text) {
    // For example, "A,B" becomes "A.B", so the row keeps its column count.
    std::string cell = nkVlra_printable(text);
    std::replace(cell.begin(), cell.end(), ',', '.');
    return cell;
}

// Points the window log's file at `path` for a run and gives the window its own
// file back at the end of the run, on every path.
class LogFileForRun {
public:
    // The log is redirected only when the log manager is usable. A reference to `settings` is
    // kept, so the settings must outlive this object.
    LogFileForRun(const t_vdxToolSettings& settings, const std::string& path) : settings_(settings) {
        if (usable(settings_.lm)) settings_.lm->setLogFileName(path.c_str());
    }
    ~LogFileForRun() {
        if (!usable(settings_.lm)) return;
        // Without a file of its own the window log stops writing to any: later
        // units and server starts never land in this run's log.
        if (settings_.windowLogFile.empty())
            settings_.lm->closeLogFile();
        else
            settings_.lm->setLogFileName(settings_.windowLogFile.c_str());
    }
    LogFileForRun(const LogFileForRun&) = delete;
    LogFileForRun& operator=(const LogFileForRun&) = delete;

private:
    // Held by reference and read again by the destructor to find the window's own log file.
    const t_vdxToolSettings& settings_;
};

// A result CSV opened for appending, with its header written when it is new.
class ResultCsv {
public:
    // Existence is checked before `fopen` because "a+" creates the file, and only a new file gets
    // the header.
    ResultCsv(CNK_logManager* lm, const std::string& path, const char* header) : lm_(lm) {
        const bool existed = nkFile_isFileExist(path);
        fp_ = std::fopen(path.c_str(), "a+");
        // When the open fails it is reported and the constructor ends with `fp_` null; `isOpen`
        // and `row` then return false.
        NK_GUARD_VOID(fp_, VDX_TOOL_REPORT(lm_, kNKErr_fileOpenFailed, "fp_csv!=NULL"));
        if (!existed)
            row(header);
        else if (!nkcsv::endsWithLineEnd(fp_))
            row("\n");  // a row torn by a crash keeps the next one off its line
    }
    ~ResultCsv() {
        if (fp_) std::fclose(fp_);
    }
    ResultCsv(const ResultCsv&) = delete;
    ResultCsv& operator=(const ResultCsv&) = delete;

    bool isOpen() const { return fp_ != nullptr; }
    // One whole line; false (reported) when it could not be written.
    bool row(const std::string& line) {
        if (!fp_) return false;
        // Each line is flushed at once, so a crash loses at most the line being written; the
        // constructor repairs such a torn line on the next run.
        NK_GUARD(std::fputs(line.c_str(), fp_) >= 0 && std::fflush(fp_) == 0,
                 VDX_TOOL_REPORT(lm_, kNKErr_fileWriteFailed, "fputs(row)>=0"), false);
        return true;
    }

private:
    CNK_logManager* lm_;
    FILE* fp_ = nullptr;
};

std::string formatRow(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Works in two passes. The first `vsnprintf` measures the length with a null buffer; the second
// writes into a string of that size. `va_copy` is needed because the first pass consumes `args`.
// The size plus one leaves room for the terminator `vsnprintf` writes at `data()[size()]`. For
// example, "%d.%d" with 3 and 1 measures 3 and yields "3.1". On a formatting error the result is
// empty.
std::string formatRow(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

// Downloads use the set URL as data server, and the dry-run folder is filled only when dry run is
// on.
t_cgVdxEndpoint downloadEndpoint(const t_vdxToolSettings& s) {
    t_cgVdxEndpoint e;
    e.caUrl = s.caUrl;
    e.dsUrl = s.dsSetUrl;
    e.trustObjectUrl = s.trustObjectUrl;
    e.dryRunFolder = s.dryRun ? vdxTool_dryFolder(s) : std::string();
    e.permission = s.permission;
    return e;
}

// One unit of the batch downloads: download, save when `saveFolder` is given,
// size and version. `version` gets "major.minor" once the size passed.
u16 downloadAndJudge(const t_vdxToolSettings& s, const std::string& sn, const std::string& repositoryLog,
                     const std::string& saveFolder, std::string& version) {
    CNK_logManager* lm = s.lm;
    version.clear();
    // Rejected before any network call, with the serial number made printable for the log.
    if (!cgVdx_isSerialNumberValid(sn)) {
        logValid(lm, "[Err] serial number '%s' cannot name a repository key", nkVlra_printable(sn).c_str());
        VDX_TOOL_REPORT(lm, kNKErr_invalidParam, "cgVdx_isSerialNumberValid(sn)");
        return kNKErr_invalidParam;
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<u8> bytes;
    u16 rc = cgVdx_download(lm, downloadEndpoint(s), sn, repositoryLog, bytes);
    logValid(lm, "* IQC VDX Retrieve Finish in %fs", secondsSince(t0));
    // A download failure returns its code with `version` still empty.
    NK_CHECK_OR_RETURN_TO(usable(lm), rc == kNKErr_OK, rc, "nkVdx_getData()==0");
    // A successful download with no bytes is not saved, and it fails the size check that follows.
    if (!saveFolder.empty() && !bytes.empty()) {
        const std::string path = saveFolder + "/" + sn + "_CtCl.bin";
        rc = nkUtil_saveBitStream(usable(lm), path.c_str(), bytes.data(), static_cast<int>(bytes.size()), kVL1);
        NK_CHECK_OR_RETURN_TO(usable(lm), rc == kNKErr_OK, rc, "nkUtil_saveBitStream()==0");
    }
    t_cgCalData record;
    rc = cgVdx_checkReceived(lm, bytes, &record);
    if (rc != kNKErr_OK) return rc;
    // Formatted before the verdict, so an unsupported version still appears in the result row.
    version = formatRow("%d.%d", record.versionMajor, record.versionMinor);
    return cgVdx_batchVersionVerdict(lm, record);
}

// Every handled unit counts in `done`. Only the first failing code is kept in `result.code`; later
// failures add to `failed` only.
void countUnit(t_vdxToolResult& result, u16 code) {
    ++result.done;
    if (code == kNKErr_OK) return;
    ++result.failed;
    if (result.code == kNKErr_OK) result.code = code;
}

// A run passes only when it handled every unit and none failed.
bool passed(const t_vdxToolResult& result) {
    return result.code == kNKErr_OK && !result.stopped && result.failed == 0 && result.done == result.units;
}

void logTally(CNK_logManager* lm, const char* what, const t_vdxToolResult& result) {
    logValid(lm, "* %s: %d of %d handled, %d failed%s", what, result.done, result.units, result.failed,
        result.stopped ? ", stopped" : "");
}

// Always sleeps first, then reports whether a stop was requested during or before the pause.
bool pauseOrStop(const std::atomic<bool>& stop) {
    std::this_thread::sleep_for(kUnitPause);
    return stop.load();
}

// The records a manual upload sends, by file name: each "<key>_CtCl.bin" or
// "<key>_CtCl0.bin" of the folder, with its key.
std::vector<std::pair<std::string, std::string>> uploadRecords(const std::string& folder) {
    std::vector<std::pair<std::string, std::string>> records;  // key, file name
    // Only plain files are taken. The suffix "_CtCl.bin" is tried first, and `break` keeps a name
    // from being added twice. For example, "A1_CtCl0.bin" does not end in "_CtCl.bin", so it
    // matches the second suffix and gives key "A1".
    for (const INK_dirEntry& e : nkDir_getDirEntry(folder)) {
        if (e.type != INK_dirEntry::kFile) continue;
        for (const char* suffix : {"_CtCl.bin", "_CtCl0.bin"}) {
            const size_t n = std::char_traits<char>::length(suffix);
            if (e.name.size() >= n && e.name.compare(e.name.size() - n, n, suffix) == 0) {
                records.emplace_back(e.name.substr(0, e.name.size() - n), e.name);
                break;
            }
        }
    }
    // Sorted by file name, so uploads run in a fixed order whatever order the directory listing
    // returns.
    std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return records;
}

// One record read, uploaded, read back and compared byte for byte; its code.
u16 uploadAndConfirm(CNK_logManager* lm, const t_cgVdxEndpoint& put, const t_cgVdxEndpoint& readBack,
                     const std::string& key, const std::string& path, const std::string& repositoryLog) {
    std::vector<u8> bytes;
    const u64 size = nkFile_getFileSize(path);
    // Checked before reading, so an oversized file is never loaded. A missing file reaches the
    // read below and fails there as empty.
    if (size > kMaxRecordBytes) {
        logValid(lm, "[Err] Invalid VDX Data Path");
        // Reported as the upload's, which it has always been.
        nkDebug_printError(usable(lm), __FILE__, nullptr, "vdxTool_manualUpload", __LINE__, kNKErr_invalidDataSize,
                           "size<=1MiB");
        return kNKErr_invalidDataSize;
    }
    if ((bytes = nkFile_readFile(path)).empty()) {
        logValid(lm, "[Err] Invalid VDX Data Path");
        return kNKErr_invalidData;
    }
    auto t0 = std::chrono::steady_clock::now();
    // `put` is used for the upload, and the read-back uses `readBack`, which differs only in its
    // data server URL.
    u16 code = cgVdx_upload(lm, put, key, bytes, repositoryLog);
    logValid(lm, "* VDX Post Finish in %fs", secondsSince(t0));
    std::vector<u8> back;
    if (code == kNKErr_OK) {
        logValid(lm, "* VDX Data Confirmation");
        t0 = std::chrono::steady_clock::now();
        code = cgVdx_download(lm, readBack, key, repositoryLog, back);
        logValid(lm, "* VDX Post Finish in %fs", secondsSince(t0));
    }
    // At this point `code` holds the upload's failure or the read-back's, whichever came first.
    if (code != kNKErr_OK) return code;
    // The size is compared before the content, so the two failures log different messages but
    // return the same code.
    if (back.size() != bytes.size()) {
        logValid(lm, "[Err] VDX Retrieval Data Size Mismatch");
        return kNKErr_vdx_dataCheckFailed;
    }
    logValid(lm, "* VDX Data Size Comparison Pass");
    if (back != bytes) {
        logValid(lm, "[Err] VDX Retrieval Data Binary Mismatch");
        return kNKErr_vdx_dataCheckFailed;
    }
    logValid(lm, "* VDX Data Content Comparison Pass");
    return kNKErr_OK;
}

}  // namespace

std::string vdxTool_getFolder(const t_vdxToolSettings& settings) { return settings.dataRoot + "/vdxDataGet"; }
std::string vdxTool_postFolder(const t_vdxToolSettings& settings) {
    // A configured upload folder overrides the default under the data root.
    return settings.uploadFolder.empty() ? settings.dataRoot + "/vdxData" : settings.uploadFolder;
}
std::string vdxTool_dryFolder(const t_vdxToolSettings& settings) { return settings.dataRoot + "/vdxDataDry"; }

u16 vdxTool_serialNumbers(CNK_logManager* lm, const std::string& input, std::vector<std::string>& out) {
    out.clear();
    // Any input without ".csv" anywhere in it is taken as a single serial number, unchecked here.
    if (input.find(".csv") == std::string::npos) {
        out.push_back(input);
        return kNKErr_OK;
    }
    if (!nkFile_isFileExist(input)) {
        logValid(lm, "[ERROR] %s doesn't exsit!", input.c_str());
        VDX_TOOL_REPORT(lm, kNKErr_fileNotExist, "nkFile_isFileExist(snList)");
        return kNKErr_fileNotExist;
    }
    logValid(lm, "* Load SN List");
    FILE* fp = std::fopen(input.c_str(), "rb");
    // When the open fails, `size` is 0 and `good` is false below, so the failure is reported as an
    // open failure.
    const u64 size = fp ? nkFile_getFileSize(fp) : 0;
    if (fp && size > kMaxListBytes) {
        std::fclose(fp);
        VDX_TOOL_REPORT(lm, kNKErr_invalidDataSize, "size<=16MiB");
        return kNKErr_invalidDataSize;
    }
    std::string text(static_cast<size_t>(size), '\0');
    const bool good = fp && std::fread(text.data(), 1, text.size(), fp) == text.size();
    if (fp) std::fclose(fp);
    NK_CHECK_OR_RETURN_TO(usable(lm), good, kNKErr_fileOpenFailed, "csvFile.good()");
    // One separator is chosen for the whole file: CRLF if it appears anywhere, else CR, else LF.
    // In a file with any CRLF, bare LF lines are not split.
    const char* separator = text.find("\r\n") != std::string::npos ? "\r\n"
                            : text.find('\r') != std::string::npos ? "\r"
                                                                    : "\n";
    // The appended separator makes a last line without a line end still count.
    text += separator;
    const size_t step = std::char_traits<char>::length(separator);
    // Whole lines become serial numbers and empty lines are skipped. For example, "A\r\n\r\nB"
    // gives "A" and "B".
    for (size_t from = 0, at; (at = text.find(separator, from)) != std::string::npos; from = at + step)
        if (at > from) out.push_back(text.substr(from, at - from));
    return kNKErr_OK;
}

t_vdxToolResult vdxTool_batchDownload(const t_vdxToolSettings& s, const std::string& input,
                                      const t_vdxToolProgress& progress, const std::atomic<bool>& stop) {
    CNK_logManager* lm = s.lm;
    t_vdxToolResult result;
    show(progress, "VDX DL ....");
    const std::string outFolder = vdxTool_getFolder(s);
    nkFile_mkdir(outFolder.c_str());
    nkFile_mkdir(vdxTool_dryFolder(s).c_str());
    // Declared before the tally and the last `show`, so those log lines still go to the run's log
    // file before the window's file is restored.
    LogFileForRun logFile(s, s.appFolder + "/vdxGet.log");

    std::vector<std::string> serials;
    result.code = vdxTool_serialNumbers(lm, input, serials);
    if (result.code == kNKErr_OK) {
        ResultCsv csv(lm, outFolder + "/cg_vdxGet.csv", "SerialNumber,StartTime,ErrCode,ErrString,VDXVer\n");
        if (!csv.isOpen()) result.code = kNKErr_fileOpenFailed;
        // With no result file, no unit runs and the run fails with the open error.
        result.units = csv.isOpen() ? static_cast<int>(serials.size()) : 0;
        for (int i = 0; i < result.units; ++i) {
            if (stop.load()) {
                result.stopped = true;
                break;
            }
            const std::string& sn = serials[static_cast<size_t>(i)];
            // The first number is the count of units already handled, starting at 0.
            show(progress, "VDX DL %d/%d", i, result.units);
            const std::string start = nkUtil_getTimestampStr(0);
            logValid(lm, "* GET VDX data for %s\n", nkVlra_printable(sn).c_str());
            std::string version;
            // Both the repository log and the saved records go into the download folder.
            const u16 code = downloadAndJudge(s, sn, outFolder + "/vdx.log", outFolder, version);
            countUnit(result, code);
            // A row that cannot be written ends the run, and the write failure becomes the run's
            // code if none came before.
            if (!csv.row(formatRow("%s,%s,%d,%s,%s\n", csvCell(sn).c_str(), start.c_str(), code,
                                   nkError_getErrorString(code), version.c_str()))) {
                if (result.code == kNKErr_OK) result.code = kNKErr_fileWriteFailed;
                break;
            }
            // A stop seen after the last unit does not mark the run as stopped, since nothing was
            // skipped.
            if (pauseOrStop(stop) && i + 1 < result.units) {
                result.stopped = true;
                break;
            }
        }
    }
    logTally(lm, "VDX DL", result);
    show(progress, passed(result) ? "VDX DL Pass!!!" : "VDX DL Failed!!!");
    return result;
}

t_vdxToolResult vdxTool_manualUpload(const t_vdxToolSettings& s, const std::function<void(bool)>& applyDryRun,
                                     const t_vdxToolProgress& progress, const std::atomic<bool>& stop) {
    CNK_logManager* lm = s.lm;
    t_vdxToolResult result;
    show(progress, "VDX Uploading ....");
    // A manual upload always reaches the repository; the sessions follow the box meanwhile.
    if (applyDryRun) applyDryRun(false);
    nkFile_mkdir(vdxTool_dryFolder(s).c_str());
    {
        // The inner scope restores the window's log file before the final progress message and the
        // dry-run callback.
        LogFileForRun logFile(s, s.appFolder + "/vdxPost.log");
        const std::string folder = vdxTool_postFolder(s);
        if (!nkFile_isFileExist(folder)) {
            logValid(lm, "* VDX Data Folder not Exist!");
            VDX_TOOL_REPORT(lm, kNKErr_fileNotExist, "nkFile_isFileExist(vdxDataFolder)");
            result.code = kNKErr_fileNotExist;
        } else {
            logValid(lm, "* VDX Data Folder %s", folder.c_str());
            // The key is the file name without its record suffix.
            const std::vector<std::pair<std::string, std::string>> records = uploadRecords(folder);
            result.units = static_cast<int>(records.size());

            // No dry-run folder is set on this endpoint, so uploads and read-backs use none.
            t_cgVdxEndpoint put;
            put.caUrl = s.caUrl;
            put.dsUrl = s.dsSetUrl;
            put.trustObjectUrl = s.trustObjectUrl;
            put.permission = s.permission;
            t_cgVdxEndpoint readBack = put;
            readBack.dsUrl = s.dsGetUrl;
            const std::string repositoryLog = s.appFolder + "/vdx.log";

            for (int i = 0; i < result.units; ++i) {
                if (stop.load()) {
                    result.stopped = true;
                    break;
                }
                const auto& [key, name] = records[static_cast<size_t>(i)];
                const std::string path = folder + "/" + name;
                show(progress, "VDX Uploading ... %d/%d", i, result.units);
                logValid(lm, "* Post for %s\n", nkVlra_printable(key).c_str());
                logValid(lm, "* Post Data Path %s\n", nkVlra_printable(path).c_str());
                const u16 code = uploadAndConfirm(lm, put, readBack, key, path, repositoryLog);
                countUnit(result, code);
                // Only a successful unit is followed by the pause; after a failure the next unit
                // starts at once.
                if (code == kNKErr_OK && pauseOrStop(stop) && i + 1 < result.units) {
                    result.stopped = true;
                    break;
                }
            }
        }
        logTally(lm, "VDX Uploading", result);
    }
    show(progress, passed(result) ? "VDX Uploading Pass!!!" : "VDX Uploading Failed!!!");
    if (applyDryRun) applyDryRun(s.dryRun);
    return result;
}

u16 vdxTool_validateUnit(const t_vdxToolSettings& s, const std::string& serialNumber, const std::string& logFolder,
                         bool dryRun) {
    nkFile_mkdir(vdxTool_dryFolder(s).c_str());
    std::string folder = logFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const t_cgVdxEndpoint e = downloadEndpoint(s);
    t_vlraVdxSource source;
    source.caUrl = e.caUrl;
    source.dsUrl = e.dsUrl;
    source.trustObjectUrl = e.trustObjectUrl;
    source.repositoryDryRunFolder = e.dryRunFolder;
    source.permission = e.permission;
    source.repositoryLogFolder = folder;
    source.acceptCtCl0 = true;  // the tool also takes the record as the item received it
    t_cgCalData record;
    // A non-zero code from the fetch or the export returns before the verdict. The tables are
    // therefore written, and the verdict reached, only after a successful fetch.
    if (const u16 rc = nkVlra_fetchVdxForValidation(s.lm, serialNumber, folder, dryRun, source, &record)) return rc;
    if (const u16 rc = cgVdx_exportTables(s.lm, record, folder, serialNumber)) return rc;
    return nkVlra_vdxValidationVerdict(s.lm, record);
}

t_vdxToolResult vdxTool_validateCellFolder(const t_vdxToolSettings& s, const std::string& folder,
                                           const std::atomic<bool>& stop) {
    CNK_logManager* lm = s.lm;
    t_vdxToolResult result;
    // "." and ".." are two of the entries: an empty folder has nothing to validate.
    const std::vector<INK_dirEntry> entries = nkDir_getDirEntry(folder);
    // Checked before the log is redirected, so this error goes to the window's own log file.
    if (folder.empty() || entries.size() <= 2) {
        logValid(lm, "[Err] VDX validation folder %s is missing or empty", nkVlra_printable(folder).c_str());
        VDX_TOOL_REPORT(lm, kNKErr_pathNotExist, "nkFile_getDirEntryCount(vdxPath)>2");
        result.code = kNKErr_pathNotExist;
        return result;
    }
    LogFileForRun logFile(s, folder + "/vdxValidation.log");
    const bool hasStatistics = std::any_of(entries.begin(), entries.end(), [](const INK_dirEntry& e) {
        return e.type == INK_dirEntry::kDir && e.name.find("Statistics") != std::string::npos;
    });
    // Without a Statistics directory the run returns with no units and no error code.
    if (!hasStatistics) {
        logValid(lm, "* VDX validation: no Statistics folder in %s", nkVlra_printable(folder).c_str());
        return result;
    }

    struct Unit {
        std::string sn, tester, socketId, logFolder;
    };
    std::vector<Unit> units;
    const std::string statistics = folder + "/Statistics";
    std::vector<std::string> csvNames;
    // The statistics tool leaves "<name>_processed.csv" and its "_CSV_FILE_*.csv" merged
    // and correlation tables beside a log it opened: copies that would name each unit again.
    auto toolCopy = [](const std::string& n) {
        const std::string copy = "_processed.csv";
        // `rfind(..., 0) == 0` is a prefix test: names starting with "_CSV_FILE_" or ending in
        // "_processed.csv" are left out.
        return n.rfind("_CSV_FILE_", 0) == 0 ||
               (n.size() >= copy.size() && n.compare(n.size() - copy.size(), copy.size(), copy) == 0);
    };
    for (const INK_dirEntry& e : nkDir_getDirEntry(statistics))
        if (e.type == INK_dirEntry::kFile && e.name.find(".csv") != std::string::npos && !toolCopy(e.name))
            csvNames.push_back(e.name);
    // Sorted so that the files, and so the units, are taken in name order.
    std::sort(csvNames.begin(), csvNames.end());
    for (const std::string& name : csvNames) {
        CNK_csvParser csv(usable(lm));
        csv.load((statistics + "/" + name).c_str(), kVL2);
        const int snCol = csv.findColIdx("SerialNumber"), testerCol = csv.findColIdx("TesterID");
        const int timeCol = csv.findColIdx("timeStamp"), errCol = csv.findColIdx("errCode");
        const int configCol = csv.findColIdx("config");
        // The config column is optional; without it the run folder is derived from the date alone.
        if (snCol < 0 || testerCol < 0 || timeCol < 0 || errCol < 0) {
            logValid(lm, "[Err] %s lacks a SerialNumber, TesterID, timeStamp or errCode column",
                nkVlra_printable(name).c_str());
            continue;
        }
        for (int r = 0; r < csv.getDataRow(); ++r) {
            const std::string sn = csv.getStr(r, snCol);
            // Invalid serial numbers are counted at once as handled and failed units. A row whose
            // log folder is missing is skipped without being counted.
            if (!cgVdx_isSerialNumberValid(sn)) {
                logValid(lm, "[Err] serial number '%s' cannot name a folder", nkVlra_printable(sn).c_str());
                ++result.units;
                countUnit(result, kNKErr_invalidParam);
                continue;
            }
            char date[24];
            nkUtil_formatTimestampStr(date, sizeof(date), 1, csv.getData(r, timeCol));
            // The row's time stamp, in the library's format 1, and its config name pick the run
            // folder under the unit's log folder.
            const std::string run = nkVlra_runFolderOfRow(date, configCol >= 0 ? csv.getStr(r, configCol) : "");
            const std::string logFolder = folder + "/LogsFolder/" + sn + "/" + run + "/";
            if (!nkFile_isFileExist(logFolder)) continue;
            const std::string testerId = csv.getStr(r, testerCol);
            // The tester ID is split at its first underscore. For example, "T01_3" gives tester
            // "T01" and socket "3"; without an underscore, the whole ID is the tester and the
            // socket is empty.
            const size_t cut = testerId.find('_');
            Unit u{sn, testerId.substr(0, cut), cut == std::string::npos ? std::string() : testerId.substr(cut + 1),
                   logFolder};
            std::printf("%s\n%s\n", nkVlra_printable(u.tester).c_str(), nkVlra_printable(u.socketId).c_str());
            std::printf("sn = %s, tester = %s, socketId = %s\n", sn.c_str(), nkVlra_printable(u.tester).c_str(),
                        nkVlra_printable(u.socketId).c_str());
            std::printf("logPath = %s\n", nkVlra_printable(logFolder).c_str());
            units.push_back(std::move(u));
        }
    }
    if (!units.empty()) std::printf("snList size: %d\n", static_cast<int>(units.size()));
    std::fflush(stdout);
    // Added to, not assigned, because rows with invalid serial numbers were already counted.
    result.units += static_cast<int>(units.size());
    for (size_t i = 0; i < units.size(); ++i) {
        if (stop.load()) {
            result.stopped = true;
            break;
        }
        // Each unit is validated with the dry-run value from the settings.
        countUnit(result, vdxTool_validateUnit(s, units[i].sn, units[i].logFolder, s.dryRun));
        // Prints the index of the unit just handled to standard output.
        std::printf("%d\n", static_cast<int>(i));
        std::fflush(stdout);
    }
    logTally(lm, "VDX validation", result);
    return result;
}

t_vdxToolResult vdxTool_olderBatchDownload(const t_vdxToolSettings& s, const t_vdxToolProgress& progress,
                                           const std::atomic<bool>& stop) {
    CNK_logManager* lm = s.lm;
    t_vdxToolResult result;
    show(progress, "VDX Download ....");
    for (const char* name : {"/vdxDataV2", "/vdxDataV3", "/vdxDataDry"}) nkFile_mkdir((s.dataRoot + name).c_str());
    LogFileForRun logFile(s, s.appFolder + "/vdxGet.log");

    std::vector<std::string> serials;
    // The list always comes from a fixed file under the data root.
    result.code = vdxTool_serialNumbers(lm, s.dataRoot + "/CGResource/vdxCheck.csv", serials);
    if (result.code == kNKErr_OK) {
        ResultCsv csv(lm, s.appFolder + "/cg_vdxGet.csv",
                      "SerialNumber,StartTime,VDX_RETRIEVE,VDX_POST,VDX_CONFIRMATION\n");
        if (!csv.isOpen()) result.code = kNKErr_fileOpenFailed;
        result.units = csv.isOpen() ? static_cast<int>(serials.size()) : 0;
        for (int i = 0; i < result.units; ++i) {
            if (stop.load()) {
                result.stopped = true;
                break;
            }
            const std::string& sn = serials[static_cast<size_t>(i)];
            show(progress, "VDX Uploading ... %d/%d", i, result.units);
            const std::string start = nkUtil_getTimestampStr(0);
            logValid(lm, "* GET VDX data for %s\n", nkVlra_printable(sn).c_str());
            std::string version;
            // An empty save folder keeps the downloaded records from being written to disk.
            const u16 code = downloadAndJudge(s, sn, s.appFolder + "/vdx.log", std::string(), version);
            countUnit(result, code);
            // Only the serial number, start time and code are filled in; the row ends after the
            // fourth column.
            if (!csv.row(formatRow("%s,%s,%d,\n", csvCell(sn).c_str(), start.c_str(), code))) {
                if (result.code == kNKErr_OK) result.code = kNKErr_fileWriteFailed;
                break;
            }
        }
    }
    logTally(lm, "VDX Download", result);
    show(progress, passed(result) ? "VDX Uploading Pass!!!" : "VDX Uploading Failed!!!");
    return result;
}

// ---------------------------------------------------------------- tool thread

CVLRA_vdxToolThread::~CVLRA_vdxToolThread() {
    // A running job first sees the stop request, and the thread is then joined before the object
    // goes away.
    requestStop();
    join();
}

bool CVLRA_vdxToolThread::start(t_job job) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool idle = false;
    // The exchange claims the runner only when it is idle; while a job runs, from either `start`
    // or `runHere`, this returns false.
    if (!running_.compare_exchange_strong(idle, true)) return false;
    // The previous tool has finished its work; its thread is collected here.
    if (thread_.joinable()) thread_.join();
    // Cleared before the new job starts, so a stop left over from the previous run does not end it
    // at once.
    stop_.store(false);
    thread_ = std::thread([this, job = std::move(job)] {
        job(stop_);
        // Cleared only after the job has returned, which lets the next `start` or `runHere` claim
        // the runner.
        running_.store(false);
    });
    return true;
}

// Runs the job on the caller's thread under the same claim on `running_`, without taking the
// mutex.
bool CVLRA_vdxToolThread::runHere(const t_job& job) {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return false;
    stop_.store(false);
    job(stop_);
    running_.store(false);
    return true;
}

void CVLRA_vdxToolThread::join() {
    // The mutex keeps this join from racing with the join and replacement of `thread_` in `start`.
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.join();
}
