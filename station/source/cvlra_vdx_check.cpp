// Download, checks, version rule and table export of repository records for the
// operator tools.
#include "cvlra_vdx_check.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nk_error.h"
#include "nk_file.h"
#include "nk_utils.h"
#include "nk_velora_log.h"
#include "nk_vdx.h"

namespace {

// Returns `lm` only when `nkObj_isValid` accepts it and null otherwise. Every report and library
// call in this file goes through it, so an invalid log manager is never handed on.
CNK_logManager* usable(CNK_logManager* lm) { return nkObj_isValid(lm) ? lm : nullptr; }

using nk_velora::logValid;

// Reports `code` with the text of the failed condition to the log manager, or to null when
// `usable` rejects it.
#define CG_VDX_REPORT(lm, code, cond) NK_REPORT_TO(usable(lm), code, cond)

// An empty field becomes a null pointer, so an endpoint setting left unset reaches the library as
// absent rather than as empty text.
const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a 64-byte buffer and appends at most 63 characters. `vsnprintf` returns the full
// length, so the count is clamped to what was written. For example, "%5.10f," of 1.0 gives
// "1.0000000000,", 13 characters, which is appended whole. A zero or negative result (an encoding
// error) appends nothing.
void appendf(std::string& out, const char* format, ...) {
    char text[64];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n > 0) out.append(text, static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
}

// Replaces the whole file at `path` with `text`. Any failure other than an open failure is
// reported and returned as a write failure, so callers see only OK, open failed or write failed.
u16 writeWhole(CNK_logManager* lm, const std::string& path, const std::string& text) {
    const u16 rc = nkFile_writeReplacing(path, {{text.data(), text.size()}});
    if (rc == kNKErr_OK) return kNKErr_OK;
    const u16 err = rc == kNKErr_fileOpenFailed ? u16{kNKErr_fileOpenFailed} : u16{kNKErr_fileWriteFailed};
    CG_VDX_REPORT(lm, err, err == kNKErr_fileOpenFailed ? "fp!=NULL" : "fwrite==length");
    return err;
}

}  // namespace

// The size must equal `strlen`, so a string with an embedded NUL is rejected. Otherwise `c_str()`
// would hand the library a shorter key than the string holds.
bool cgVdx_isSerialNumberValid(const std::string& serialNumber) {
    return serialNumber.size() == std::strlen(serialNumber.c_str()) &&
           nkVdx_isKeyValid(serialNumber.c_str());
}

u16 cgVdx_download(CNK_logManager* lm, const t_cgVdxEndpoint& endpoint, const std::string& key,
                   const std::string& repositoryLog, std::vector<u8>& out) {
    // Cleared first so that `out` is empty on every failing return.
    out.clear();
    NK_CHECK_OR_RETURN_TO(usable(lm), cgVdx_isSerialNumberValid(key), kNKErr_invalidParam,
                          "cgVdx_isSerialNumberValid(key)");
    u8* data = nullptr;
    i32 length = 0;
    // The library allocates `data`; it is copied into `out` and released with `std::free` below.
    const u16 rc = nkVdx_getData(usable(lm), kNKVdx_CtCl, key.c_str(), &data, &length, nullptr,
                                 orNull(endpoint.caUrl), orNull(endpoint.dsUrl), orNull(endpoint.trustObjectUrl),
                                 orNull(endpoint.dryRunFolder), endpoint.permission, 0, orNull(repositoryLog), kVL1);
    // Copied only when the call succeeded and returned a non-empty buffer; a success with zero
    // length leaves `out` empty.
    if (rc == kNKErr_OK && data && length > 0) out.assign(data, data + length);
    std::free(data);
    return rc;
}

u16 cgVdx_upload(CNK_logManager* lm, const t_cgVdxEndpoint& endpoint, const std::string& key,
                 const std::vector<u8>& bytes, const std::string& repositoryLog) {
    NK_CHECK_OR_RETURN_TO(usable(lm), cgVdx_isSerialNumberValid(key), kNKErr_invalidParam,
                          "cgVdx_isSerialNumberValid(key)");
    // The upper bound exists because the length is passed on as an `i32`; an empty record is
    // refused too.
    NK_CHECK_OR_RETURN_TO(usable(lm), !bytes.empty() && bytes.size() <= 0x7FFFFFFFu, kNKErr_invalidDataSize,
                          "bytes.size()>0 && bytes.size()<=INT32_MAX");
    return nkVdx_setData(usable(lm), kNKVdx_CtCl, key.c_str(), bytes.data(), static_cast<i32>(bytes.size()), nullptr,
                         orNull(endpoint.caUrl), orNull(endpoint.dsUrl), orNull(endpoint.trustObjectUrl),
                         orNull(endpoint.dryRunFolder), endpoint.permission, 0, orNull(repositoryLog), kVL1);
}

u16 cgVdx_checkReceived(CNK_logManager* lm, const std::vector<u8>& bytes, t_cgCalData* record) {
    // Only the two record sizes are accepted; the log line gives the received size beside
    // `kSizeV3`.
    if (bytes.size() != ctcl::kSizeV2 && bytes.size() != ctcl::kSizeV3) {
        logValid(lm, "[Err] VDX Retrieval Data Size Mismatch: %d %d", static_cast<int>(bytes.size()),
            static_cast<int>(ctcl::kSizeV3));
        return kNKErr_vdx_dataCheckFailed;
    }
    logValid(lm, "* VDX Data Size Comparison Pass");
    // `record` is filled by `cgCalData_read`; a parse failure returns that call's code, and
    // nothing is displayed.
    const u16 rc = cgCalData_read(usable(lm), bytes.data(), bytes.size(), record);
    if (rc != kNKErr_OK) return rc;
    cgCalData_display(usable(lm), record);
    logValid(lm, "* VDX recv magic=0x%x ver=%d.%d", static_cast<unsigned>(record->magic), record->versionMajor,
        record->versionMinor);
    return kNKErr_OK;
}

u16 cgVdx_batchVersionVerdict(CNK_logManager* lm, const t_cgCalData& record) {
    const int major = record.versionMajor, minor = record.versionMinor;
    // Accepts exactly 2.0, 2.1, 3.0 and 3.1; every other major or minor value fails the check.
    if ((major == 2 || major == 3) && (minor == 0 || minor == 1)) {
        logValid(lm, "* VDX Data Version v%d.%d Check Pass.", major, minor);
        return kNKErr_OK;
    }
    logValid(lm, "[Err] VDX Data Version Check Fail.");
    return kNKErr_vdx_dataCheckFailed;
}

u16 cgVdx_exportTables(CNK_logManager* lm, const t_cgCalData& record, const std::string& folder,
                       const std::string& serialNumber) {
    const int major = record.versionMajor;
    // Records of any other major version export nothing and still succeed.
    if (major != 2 && major != 3) return kNKErr_OK;
    std::vector<float> rows[ctcl::kRows];
    for (int c = 0; c < ctcl::kRows; ++c) rows[c] = cgCalData_row(record, c);

    // One line per 2 nm from 300 to 1100 nm; a version-2 record starts at 400 nm.
    const int lead = major == 3 ? 0 : (ctcl::kFirstNmV2 - ctcl::kFirstNmV3) / 2;
    std::string text;
    for (int k = 0; k < ctcl::kValuesV3; ++k) {
        for (int c = 0; c < ctcl::kRows; ++c)
            appendf(text, "%5.10f,", k < lead ? 0.0 : static_cast<double>(rows[c][static_cast<size_t>(k - lead)]));
        text += '\n';
    }
    text += '\n';
    const std::string transx = folder + "/" + serialNumber + "_atst_transx.csv";
    logValid(lm, major == 3 ? "* Save Ver3 Vdx_getData_transx to local * " : "* Save Ver2 Vdx_getData_transx to local * ");
    // A non-zero code from the write stops the export at the first table that fails.
    if (const u16 rc = writeWhole(lm, transx, text)) return rc;
    logValid(lm, ".csv saved: %s", transx.c_str());
    // Only version 3 carries the weighted and 2D tables below.
    if (major != 3) return kNKErr_OK;

    const struct {
        const u16* codes;
        const char* suffix;
        const char* title;
    } tables[] = {{record.weighted, "_atst_weightedTx.csv", "* Save Ver3 Vdx_getData_weightedTx to local * "},
                  {record.transmittance2d, "_unif_2dTx.csv", "* Save Ver3 Vdx_getData_2dTx to local * "}};
    for (const auto& t : tables) {
        text.clear();
        for (int k = 0; k < ctcl::kValuesV3; ++k) {
            u16 code;
            // Copied byte by byte, so reading the k-th code does not depend on how `codes` is
            // aligned.
            std::memcpy(&code, reinterpret_cast<const u8*>(t.codes) + 2 * k, sizeof(code));
            // Each code is converted by `cgCalData_percent` and written as one value per line.
            appendf(text, "%5.10f,\n", static_cast<double>(cgCalData_percent(code)));
        }
        const std::string path = folder + "/" + serialNumber + t.suffix;
        logValid(lm, "%s", t.title);
        if (const u16 rc = writeWhole(lm, path, text)) return rc;
        logValid(lm, ".csv saved: %s", path.c_str());
    }
    return kNKErr_OK;
}
