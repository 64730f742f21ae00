// Spec-limit manager: limits, values and errors of one test run, limit checks
// and the spec CSV file.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <thread>
#include <unistd.h>

#include "nk_csv_common.h"
#include "nk_spec.h"
#include "nk_file.h"
#include "nk_string.h"
#include "nk_utils.h"
#include "number/pf_number.h"

namespace {

// The one numeric conversion of a caller's value format, split so that the
// value can be passed with the type the conversion letter expects.
struct ValueFormat {
    std::string prefix;  // text before the conversion, "%%" kept
    std::string spec;    // '%', flags, width and precision, no length modifier
    // The conversion letter, such as 'f' or 'd'; it stays 0 until parseValueFormat accepts a
    // conversion.
    char letter = 0;
    std::string suffix;
};

// Walks the format once, copying literal text into prefix or suffix and accepting exactly one
// conversion. Flags, width and precision go into spec, but any length modifier is skipped so
// formatValue can add its own. Example: "V=%8.3lfmV" gives prefix "V=", spec "%8.3", letter 'f'
// and suffix "mV". Returns false when there is no conversion, when there is a second one, or when
// the letter is not a numeric one.
bool parseValueFormat(const char* fmt, ValueFormat& out) {
    const std::string f(fmt);
    size_t i = 0;
    bool found = false;
    while (i < f.size()) {
        if (f[i] != '%') {
            (found ? out.suffix : out.prefix) += f[i++];
            continue;
        }
        // A literal percent stays doubled, so the rebuilt format still prints a single '%'.
        if (i + 1 < f.size() && f[i + 1] == '%') {
            (found ? out.suffix : out.prefix) += "%%";
            i += 2;
            continue;
        }
        if (found) return false;  // a second conversion would read a missing argument
        size_t j = i + 1;
        while (j < f.size() && std::strchr("-+ #0'", f[j])) ++j;
        while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        if (j < f.size() && f[j] == '.') {
            ++j;
            while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        }
        // spec ends here, before the length modifier; the letter is checked only after that
        // modifier is skipped.
        const size_t specEnd = j;
        while (j < f.size() && std::strchr("hlLqjzt", f[j])) ++j;
        // A '*' width, 's', 'n' or any other letter outside this list fails here, because
        // formatValue passes only a double or an integer.
        if (j >= f.size() || !std::strchr("diouxXcfFeEgGaA", f[j])) return false;
        out.spec = f.substr(i, specEnd - i);
        out.letter = f[j];
        found = true;
        i = j + 1;
    }
    // False when the text holds no conversion at all.
    return found;
}

// With the format attribute, the compiler checks arguments wherever the format is a literal; the
// text itself is built by pf::number::vtext.
std::string formatText(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatText(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string out = pf::number::vtext(fmt, ap);
    va_end(ap);
    return out;
}

// A number as the item's type would hold it: integers truncated and narrowed.
struct TypedValue {
    // True for the eight sized integer types. In that case d mirrors the narrowed u or s.
    bool isInteger = false;
    bool isUnsigned = false;
    // Set only for the signed integer types; u is set only for the unsigned ones.
    i64 s = 0;
    u64 u = 0;
    double d = 0.0;
};

// Truncates v to a whole i64 through nkcsv::toI64, then narrows it with static_cast, so the value
// wraps as the item's storage would. For a u8, 300.7 becomes 300 and then 44. u64 goes through
// toU64 directly, so values above the i64 range keep their size. A float item is rounded to float
// precision, and double or unknown types pass v unchanged.
TypedValue typedValue(t_nkDataType type, double v) {
    TypedValue t;
    const i64 whole = nkcsv::toI64(v);
    t.isInteger = true;
    switch (type) {
    case kNKDT_u8: t.isUnsigned = true; t.u = static_cast<u8>(whole); break;
    case kNKDT_i8: t.s = static_cast<i8>(whole); break;
    case kNKDT_u16: t.isUnsigned = true; t.u = static_cast<u16>(whole); break;
    case kNKDT_i16: t.s = static_cast<i16>(whole); break;
    case kNKDT_u32: t.isUnsigned = true; t.u = static_cast<u32>(whole); break;
    case kNKDT_i32: t.s = static_cast<i32>(whole); break;
    case kNKDT_u64: t.isUnsigned = true; t.u = nkcsv::toU64(v); break;
    case kNKDT_i64: t.s = whole; break;
    case kNKDT_float: t.isInteger = false; t.d = static_cast<float>(v); break;
    default: t.isInteger = false; t.d = v; break;
    }
    // d is rebuilt from the narrowed integer, so a caller reading d for a u8 of 300.7 sees 44.
    if (t.isInteger) t.d = t.isUnsigned ? static_cast<double>(t.u) : static_cast<double>(t.s);
    return t;
}

// The value written with the caller's conversion, in the type its letter expects.
std::string formatValue(const ValueFormat& vf, t_nkDataType type, double v) {
    // Each call rebuilds a complete printf format around a single argument of the matching type.
    const TypedValue t = typedValue(type, v);
    // Every value starts with a tab, which separates it from the name or text before it in
    // checkspec's line.
    const std::string body = "\t" + vf.prefix + vf.spec;
    const std::string tail = vf.suffix;
    // Floating letters receive t.d, which is already narrowed for integer items: a u8 of 300
    // printed with "%.1f" shows 44.0.
    if (std::strchr("fFeEgGaA", vf.letter)) {
        const std::string f = body + vf.letter + tail;
        return formatText(f.c_str(), t.d);
    }
    // Integer conversions: a float item goes in truncated toward zero.
    const i64 s = t.isInteger ? (t.isUnsigned ? static_cast<i64>(t.u) : t.s) : nkcsv::toI64(t.d);
    // Both a signed and an unsigned view are built so the letter can choose between them. For
    // example, an i8 of -1 printed with %u goes through u64 and shows 18446744073709551615.
    const u64 u = t.isInteger ? (t.isUnsigned ? t.u : static_cast<u64>(t.s)) : static_cast<u64>(nkcsv::toI64(t.d));
    if (vf.letter == 'c') {
        const std::string f = body + 'c' + tail;
        // %c takes an int, so the value is cut to its low byte first.
        return formatText(f.c_str(), static_cast<int>(static_cast<unsigned char>(s)));
    }
    // "ll" is added so every integer letter receives a full 64-bit argument, whatever length
    // modifier the caller wrote.
    const std::string f = body + "ll" + vf.letter + tail;
    if (vf.letter == 'd' || vf.letter == 'i') return formatText(f.c_str(), static_cast<long long>(s));
    // o, u, x and X take the unsigned view.
    return formatText(f.c_str(), static_cast<unsigned long long>(u));
}

// Never truncates: text longer than width comes back whole.
std::string padRight(const std::string& s, size_t width) {
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// kNK_noValue is written as NA, which importSpecFromCsv reads back as no limit.
std::string limitText(double v) {
    if (v == kNK_noValue) return "NA";
    char buf[40];
    pf::number::format(buf, sizeof(buf), "%.17g", v);
    return buf;
}

}  // namespace

CNK_specManager::CNK_specManager() { NK_CLASS_NAME(); }

CNK_specManager::~CNK_specManager() {
    if (!nkObj_isValid(this)) return;
    // One free releases both spec tables and both error arrays, because setSpecTable carves all
    // four out of _block.
    std::free(_block);
    _block = nullptr;
}

u16 CNK_specManager::setLogManager(CNK_logManager* lm) { return acceptLogManager(lm); }

// Allocates one zeroed block laid out as the original table, the runtime table, the error string
// pointers and then the error codes. It copies the caller's items into the original table and
// records the longest name for column alignment. The call succeeds only once per object: a second
// call fails the _pSpecTable_org check. For example, 3 items give room for 6 t_nkDataItem.
u16 CNK_specManager::setSpecTable(const t_nkDataItem* pSpecTable, int specItemCount) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_ASSERT(pSpecTable!=NULL);
    NK_ASSERT(specItemCount>0);
    NK_CHECK_OR_RETURN(!_pSpecTable_org, kNKErr_invalidCondition, "_pSpecTable_org==NULL");
    const size_t n = static_cast<size_t>(specItemCount);
    const size_t tables = 2 * n * sizeof(t_nkDataItem);
    const size_t strings = __MAX_ERR_CODE_CNT__ * sizeof(const char*);
    const size_t codes = __MAX_ERR_CODE_CNT__ * sizeof(u16);
    // calloc zeroes the whole block, so both tables and both error arrays start cleared.
    _block = std::calloc(1, tables + strings + codes);
    NK_CHECK_OR_RETURN(_block, kNKErr_memoryAllocationFailed, "_pSpecTable_org!=NULL");
    char* p = static_cast<char*>(_block);
    _pSpecTable_org = reinterpret_cast<t_nkDataItem*>(p);
    _pSpecTable_rtm = _pSpecTable_org + n;
    _pStrErrorStrings = reinterpret_cast<const char**>(p + tables);
    _pErrorCodes = reinterpret_cast<u16*>(p + tables + strings);
    std::memcpy(_pSpecTable_org, pSpecTable, n * sizeof(t_nkDataItem));
    _specItemCount = specItemCount;
    _longestName = 0;
    for (size_t i = 0; i < n; ++i) {
        const i32 len = _pSpecTable_org[i].name ? static_cast<i32>(std::strlen(_pSpecTable_org[i].name)) : 0;
        if (len > _longestName) _longestName = len;
    }
    // Fills the runtime table from the original, clears the error list and stamps the begin time.
    initializeSpecManager();
    return kNKErr_OK;
}

// Restores the runtime table from the original, which drops every override and recorded value.
// This lets a run start again from the limits as they were given.
u16 CNK_specManager::initializeSpecManager() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(_pSpecTable_org, kNKErr_invalidCondition, "_pSpecTable_org!=NULL");
    std::memcpy(_pSpecTable_rtm, _pSpecTable_org, static_cast<size_t>(_specItemCount) * sizeof(t_nkDataItem));
    resetErrList();
    setTestTime_begin();
    return kNKErr_OK;
}

// Slot 0 holds the sentinel 0xFFFF with its own text. Because _errorCodeCounts stays 0,
// recordErr's next call replaces that sentinel with code 0.
void CNK_specManager::resetErrList() {
    NK_VALID_OR_RETURN_VOID();
    // Before setSpecTable the arrays do not exist, so the reset does nothing.
    if (!_pErrorCodes || !_pStrErrorStrings) return;
    _errorCodeCounts = 0;
    std::memset(_pErrorCodes, 0, __MAX_ERR_CODE_CNT__ * sizeof(u16));
    std::memset(static_cast<void*>(_pStrErrorStrings), 0, __MAX_ERR_CODE_CNT__ * sizeof(const char*));
    _pErrorCodes[0] = 0xFFFF;
    _pStrErrorStrings[0] = "NO_ERROR_INITIALIZED";
}

void CNK_specManager::setTestTime_begin() {
    NK_VALID_OR_RETURN_VOID();
    _testTimeBegin = nkUtil_getTimestampStr(_testTimeBeginStr, sizeof(_testTimeBeginStr), 0);
}

void CNK_specManager::setTestTime_end() {
    NK_VALID_OR_RETURN_VOID();
    _testTimeEnd = nkUtil_getTimestampStr(_testTimeEndStr, sizeof(_testTimeEndStr), 0);
}

// Returns kNKErr_OK or an error code, and reports a failure under the caller's function and line,
// which NK_CHECK_ID passes in. Callers therefore test for nonzero.
u16 CNK_specManager::checkId(int dataId, const char* func, int line) {
    NK_GUARD(_pSpecTable_rtm,
        nkDebug_printError(logManager, __FILE__, name, func, line, kNKErr_invalidCondition, "_pSpecTable_rtm!=NULL"),
        kNKErr_invalidCondition);
    NK_GUARD(dataId >= 0 && dataId < _specItemCount,
        nkDebug_printError(logManager, __FILE__, name, func, line, kNKErr_invalidDataId,
                           "dataId>=0 && dataId<_specItemCount"),
        kNKErr_invalidDataId);
    return kNKErr_OK;
}

#define NK_CHECK_ID(id) checkId((id), __func__, __LINE__)

// Points into the runtime table, so writes through it change what checkspec, listSpec and the
// export see. Returns nullptr for a bad id.
t_nkDataItem* CNK_specManager::getDataItem(int dataId) {
    NK_VALID_OR_RETURN(nullptr);
    if (NK_CHECK_ID(dataId)) return nullptr;
    return &_pSpecTable_rtm[dataId];
}

// kNK_noValue comes back both for a bad id and for an item that has no lower limit.
double CNK_specManager::getLimitLower(int dataId) {
    NK_VALID_OR_RETURN(kNK_noValue);
    if (NK_CHECK_ID(dataId)) return kNK_noValue;
    return _pSpecTable_rtm[dataId].limitLower;
}

double CNK_specManager::getLimitUpper(int dataId) {
    NK_VALID_OR_RETURN(kNK_noValue);
    if (NK_CHECK_ID(dataId)) return kNK_noValue;
    return _pSpecTable_rtm[dataId].limitUpper;
}

// Changes only the runtime limits; initializeSpecManager brings back the original ones. Passing
// kNK_noValue for a side makes checkspec ignore that side.
u16 CNK_specManager::overrideSpec(int dataId, double lower, double upper) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (const u16 rtn = NK_CHECK_ID(dataId)) return rtn;
    NK_CHECK_OR_RETURN(_pSpecTable_rtm[dataId].dataType != k_nkDataType_string, kNKErr_invalidDataType,
                       "_pSpecTable_rtm[dataId].dataType!=k_nkDataType_string");
    _pSpecTable_rtm[dataId].limitLower = lower;
    _pSpecTable_rtm[dataId].limitUpper = upper;
    return kNKErr_OK;
}

// Numeric items only; string items go through recordStr.
u16 CNK_specManager::recordDat(int dataId, double value) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (const u16 rtn = NK_CHECK_ID(dataId)) return rtn;
    NK_CHECK_OR_RETURN(_pSpecTable_rtm[dataId].dataType != k_nkDataType_string, kNKErr_invalidDataType,
                       "_pSpecTable_rtm[dataId].dataType!=k_nkDataType_string");
    _pSpecTable_rtm[dataId].value = value;
    return kNKErr_OK;
}

u16 CNK_specManager::recordStr(int dataId, const char* text) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    if (const u16 rtn = NK_CHECK_ID(dataId)) return rtn;
    NK_CHECK_OR_RETURN(_pSpecTable_rtm[dataId].dataType == k_nkDataType_string, kNKErr_invalidDataType,
                       "_pSpecTable_rtm[dataId].dataType==k_nkDataType_string");
    char* dst = _pSpecTable_rtm[dataId].text;
    // Text longer than 254 characters is cut, and a null text stores an empty string.
    std::snprintf(dst, 255, "%s", text ? text : "");
    return kNKErr_OK;
}

double CNK_specManager::getDat(int dataId) {
    NK_VALID_OR_RETURN(kNK_noValue);
    if (NK_CHECK_ID(dataId)) return kNK_noValue;
    return _pSpecTable_rtm[dataId].value;
}

// Returns the runtime buffer itself, whose content changes with the next recordStr or
// initializeSpecManager.
const char* CNK_specManager::getStr(int dataId) {
    NK_VALID_OR_RETURN(nullptr);
    if (NK_CHECK_ID(dataId)) return nullptr;
    return _pSpecTable_rtm[dataId].text;
}

// Appends a code and its text at _errorCodeCounts. While the list is empty, the reset sentinel in
// slot 0 is first overwritten with code 0 and its error string. Code 0 itself is never appended. A
// nonzero code then lands in slot 0 as well: after a reset, recordErr(5, s) sets slot 0 to 0, then
// to 5, and the count to 1.
u16 CNK_specManager::recordErr(u16 code, const char* errStr) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_ASSERT(_pErrorCodes!=NULL);
    NK_ASSERT(_pStrErrorStrings!=NULL);
    NK_ASSERT(errStr);
    if (_errorCodeCounts == 0) {
        _pErrorCodes[0] = 0;
        _pStrErrorStrings[0] = nkError_getErrorString(0);
    }
    if (code == 0) return kNKErr_OK;
    NK_CHECK_OR_RETURN(_errorCodeCounts < __MAX_ERR_CODE_CNT__, kNKErr_invalidCondition,
                       "_errorCodeCounts<__MAX_ERR_CODE_CNT__");
    _pErrorCodes[_errorCodeCounts] = code;
    // Only the pointer is stored, so errStr must outlive the error list.
    _pStrErrorStrings[_errorCodeCounts] = errStr;
    ++_errorCodeCounts;
    return kNKErr_OK;
}

u16 CNK_specManager::checkspec(int dataId, const char* format) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(_pSpecTable_org, kNKErr_invalidCondition, "_pSpecTable_org!=NULL");
    NK_CHECK_OR_RETURN(format, kNKErr_invalidPointer, "format!=NULL");
    NK_CHECK_OR_RETURN(dataId >= 0 && dataId < _specItemCount, kNKErr_invalidDataId,
                       "dataId>=0 && dataId<_specItemCount");
    const t_nkDataItem* pItem = &_pSpecTable_rtm[dataId];
    NK_CHECK_OR_RETURN(pItem->dataType != k_nkDataType_string, kNKErr_invalidDataType,
                       "pItem->dataType!=k_nkDataType_string");
    // The format is the caller's text: it may hold only one numeric conversion.
    ValueFormat vf;
    NK_CHECK_OR_RETURN(parseValueFormat(format, vf), kNKErr_invalidParam, "one numeric conversion in format");
    const double v = pItem->value;
    NK_CHECK_OR_RETURN(v != kNK_noValue, kNKErr_noDataAvailable, nullptr);
    // NaN would compare false with both limits and pass, so non-finite values are refused before
    // the check.
    NK_CHECK_OR_RETURN(std::isfinite(v), kNKErr_unknown, nullptr);
    const double lo = pItem->limitLower, hi = pItem->limitUpper;
    const bool hasLo = lo != kNK_noValue, hasHi = hi != kNK_noValue;
    // Limits are inclusive: a value equal to a limit passes, and a side set to kNK_noValue is
    // never violated.
    const u16 rtn = ((hasLo && lo > v) || (hasHi && hi < v)) ? kNKErr_OOS : kNKErr_OK;

    // Padding the name and colon to the longest name plus one lines up the values of all items.
    std::string line = padRight(std::string(pItem->name ? pItem->name : "") + ":", static_cast<size_t>(_longestName) + 1);
    line += formatValue(vf, pItem->dataType, v);
    if (rtn == kNKErr_OOS) {
        // The wording follows which limits exist; two equal limits show as "exp. ==", for example
        // for an exact value of 3.
        if (hasHi && !hasLo) line += "\t(exp. <= " + formatValue(vf, pItem->dataType, hi) + ")";
        else if (hasLo && !hasHi) line += "\t(exp. >= " + formatValue(vf, pItem->dataType, lo) + ")";
        else if (lo == hi) line += "\t(exp. == " + formatValue(vf, pItem->dataType, lo) + ")";
        else line += "\t(exp. " + formatValue(vf, pItem->dataType, lo) + " ~ " + formatValue(vf, pItem->dataType, hi) + ")";
    }
    // Without a valid log manager, the result is still returned but nothing is printed.
    if (nkObj_isValid(logManager)) logManager->printText(kVL1, "%s", line.c_str());
    return rtn;
}

// Logs every item's lower limit, value and upper limit in 11-wide columns, with NA wherever a side
// is kNK_noValue. Integer items print narrowed to their type, float and double items print with
// three decimals, and string items show their text in the value column.
u16 CNK_specManager::listSpec() {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(_specItemCount > 0, kNKErr_invalidCondition, "_specItemCount>0");
    const size_t width = static_cast<size_t>(_longestName);
    std::string head = width < 5 ? std::string("spec") : padRight("spec", width);
    head += "\t      lower\t  cur value\t      upper\n";
    // The rule under the header is 12 dashes longer than the header text, and that length counts
    // the header's newline.
    std::string text = head + std::string(head.size() + 12, '-') + "\n";

    auto cell = [](const t_nkDataItem& it, double v) -> std::string {
        if (v == kNK_noValue) return formatText("%11s", "NA");
        switch (it.dataType) {
        case kNKDT_u8:
        case kNKDT_u16:
        // kNKDT_u64 and kNKDT_i64 are not listed in this switch, so they print NA, as unknown
        // types do.
        case kNKDT_u32: return formatText("%11llu", static_cast<unsigned long long>(typedValue(it.dataType, v).u));
        case kNKDT_i8:
        case kNKDT_i16:
        case kNKDT_i32: return formatText("%11lld", static_cast<long long>(typedValue(it.dataType, v).s));
        case kNKDT_float: return formatText("%11.3f", static_cast<double>(static_cast<float>(v)));
        case kNKDT_double: return formatText("%11.3f", v);
        default: return formatText("%11s", "NA");
        }
    };
    for (int i = 0; i < _specItemCount; ++i) {
        const t_nkDataItem& it = _pSpecTable_rtm[i];
        std::string row = padRight(it.name ? it.name : "", width) + "\t";
        if (it.dataType == k_nkDataType_string) {
            // strnlen keeps the read inside the buffer even when the text has no terminator.
            const size_t len = strnlen(it.text, sizeof(it.text));
            // Text of 12 or more characters is cut to 9 characters plus "..", so it fits the
            // 11-wide column.
            std::string shown = len == 0 ? "NA" : len >= 12 ? std::string(it.text, 9) + ".." : std::string(it.text, len);
            row += formatText("%11s", "NA") + "\t" + formatText("%11s", shown.c_str()) + "\t" + formatText("%11s", "NA");
        } else {
            row += cell(it, it.limitLower) + "\t" + cell(it, it.value) + "\t" + cell(it, it.limitUpper);
        }
        text += row + "\n";
    }
    if (nkObj_isValid(logManager)) logManager->printText(kVL1, "%s", text.c_str());
    return kNKErr_OK;
}

// Writes a timestamped header, an empty revision-history block, a rule and the column line. It
// then writes one "name,lower,upper" line per numeric item and skips string items.
// importSpecFromCsv reads this layout back by searching for spec_symbol and parsing the lines
// after it.
u16 CNK_specManager::exportSpecToCsv(const char* csvFileName) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(csvFileName, kNKErr_invalidParam, "csvFileName");
    char stamp[64] = "";
    nkUtil_getTimestampStr(stamp, sizeof(stamp), 0);
    // Written beside the old file and renamed over it: a failed export loses nothing.
    const u16 rtn = nkcsv::writeFileAtomically(csvFileName, [&](FILE* fp) {
        std::fprintf(fp, "NerraSpecTable,exported,%s\n", stamp);
        std::fprintf(fp, "[begin] revision history\n");
        std::fprintf(fp, "[end]\trevision history\n");
        std::fprintf(fp, "%s\n", std::string(35, '=').c_str());
        std::fprintf(fp, "spec_symbol,lower_limit,upper_limit\n");
        // Testing _pSpecTable_rtm means that an export made before setSpecTable writes only the
        // header.
        for (int i = 0; i < _specItemCount && _pSpecTable_rtm; ++i) {
            const t_nkDataItem& it = _pSpecTable_rtm[i];
            if (it.dataType == k_nkDataType_string) continue;
            // Seventeen digits give every double back exactly on import.
            std::fprintf(fp, "%s,%s,%s\n", it.name ? it.name : "", limitText(it.limitLower).c_str(),
                         limitText(it.limitUpper).c_str());
        }
        // False when the stream recorded a write error.
        return !std::ferror(fp);
    });
    if (rtn == kNKErr_fileOpenFailed) NK_REPORT(rtn, "fp!=NULL");
    else if (rtn != kNKErr_OK) NK_REPORT(rtn, "written");
    return rtn;
}

// One item line of an imported spec table.
struct CNK_specManager::SpecRow {
    std::string name;
    // Each limit is kNK_noValue when its field was NA.
    double lower, upper;
};

// Reads the whole file, normalises it, finds the first line that contains spec_symbol in any
// letter case, and parses every line after it as name, lower and upper. Limits are applied only
// after all lines parse, so a bad line changes nothing. Each row goes to the first runtime item
// whose name matches without regard to case; unknown names are ignored.
u16 CNK_specManager::importSpecFromCsv(const char* csvFileName) {
    NK_VALID_OR_RETURN(kNKErr_objectNotAvailable);
    NK_CHECK_OR_RETURN(csvFileName, kNKErr_invalidParam, "csvFileName");
    std::printf("[len=%lu] %s\n", static_cast<unsigned long>(std::strlen(csvFileName)), csvFileName);
    std::string text;
    std::string norm;
    if (const u16 code = readSpecFile(csvFileName, text, norm); code != kNKErr_OK) return code;
    normaliseSpecText(text, norm);

    // The search runs on the normalised copy, in which '\r' line ends have become '\n'.
    const char* hit = strcasestr(norm.c_str(), "spec_symbol");
    const char* items = hit ? std::strchr(hit, '\n') : nullptr;
    NK_CHECK_OR_RETURN(items, kNKErr_invalidFormat, "spec_symbol");
    ++items;
    const int count = static_cast<int>(nkStr_checkTextCount(items, "\n"));
    std::printf("Item Count = %d\n", count);

    std::vector<SpecRow> rows;
    if (const u16 code = parseSpecRows(items, rows); code != kNKErr_OK) return code;
    for (const SpecRow& r : rows) {
        for (int i = 0; i < _specItemCount; ++i) {
            const char* n = _pSpecTable_rtm[i].name;
            if (n && strcasecmp(n, r.name.c_str()) == 0) {
                // overrideSpec refuses string items, so a string item with a matching name keeps
                // its limits; the return value is not checked.
                overrideSpec(i, r.lower, r.upper);
                break;
            }
        }
    }
    return kNKErr_OK;
}

// The file's text; `norm` gets room for its normalised copy.
u16 CNK_specManager::readSpecFile(const char* csvFileName, std::string& text, std::string& norm) {
    // An unreadable path is refused before fopen, and each report is made under
    // importSpecFromCsv's name.
    NK_CHECK_OR_RETURN_IN("importSpecFromCsv", nkFile_isFileExist(csvFileName),
        kNKErr_fileNotExist, "nkFile_isFileExist(csvFileName)");
    FILE* fp = std::fopen(csvFileName, "rb");
    NK_CHECK_OR_RETURN_IN("importSpecFromCsv", fp, kNKErr_fileOpenFailed, "fp");
    const u64 size = nkFile_getFileSize(fp);
    // An empty file is refused, reported with the memory allocation error code.
    if (size < 1) {
        std::fclose(fp);
        NK_REPORT_IN("importSpecFromCsv", kNKErr_memoryAllocationFailed, "fileSize>0");
        return kNKErr_memoryAllocationFailed;
    }
    // A file larger than memory must come back as an error, not as an exception.
    try {
        // Growing text to size+1 and then shrinking it keeps the capacity, so the newline that
        // normaliseSpecText appends needs no further allocation. norm's reservation covers its
        // copy, which is never longer than text plus that newline.
        text.resize(size + 1);
        norm.reserve(size + 1);
    } catch (const std::bad_alloc&) {
        std::fclose(fp);
        NK_REPORT_IN("importSpecFromCsv", kNKErr_memoryAllocationFailed, "fileText");
        return kNKErr_memoryAllocationFailed;
    }
    text.resize(size);
    const size_t got = std::fread(text.data(), 1, text.size(), fp);
    std::fclose(fp);
    // A short read is reported as a read failure.
    NK_CHECK_OR_RETURN_IN("importSpecFromCsv", got == size, kNKErr_fileReadFailed, "readLeng==fileSize");
    return kNKErr_OK;
}

// Normalise: '\r' ends a line too, blank lines vanish, nan and inf are no limit.
void CNK_specManager::normaliseSpecText(std::string& text, std::string& norm) {
    // The appended newline ends the last line, so a file without a final newline still yields its
    // last row.
    text += '\n';
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i] == '\r' ? '\n' : text[i];
        // Repeated line ends collapse into one, which drops blank lines and turns CRLF into a
        // single newline: "a\r\nb" becomes "a\nb".
        if (c == '\n' && !norm.empty() && norm.back() == '\n') continue;
        // ",nan" or ",inf" in any letter case becomes ",NA", and i skips the three letters.
        if (c == ',' && (strncasecmp(text.c_str() + i, ",nan", 4) == 0 || strncasecmp(text.c_str() + i, ",inf", 4) == 0)) {
            norm += ",NA";
            i += 3;
            continue;
        }
        norm += c;
    }
}

// "name,lower,upper" lines, each limit a number or NA; the first line that is not
// one refuses the whole table.
u16 CNK_specManager::parseSpecRows(const char* items, std::vector<SpecRow>& rows) {
    // Each line is split at its first two commas into a name, a lower limit and an upper limit,
    // and each limit is either NA or a number.
    auto readLimit = [](const std::string& t, double& out) {
        if (strcasecmp(t.c_str(), "NA") == 0) {
            out = kNK_noValue;
            return true;
        }
        char* end = nullptr;
        out = pf::number::parse(t.c_str(), &end);
        // A limit is accepted when parsing consumed at least one character; any text after that is
        // not checked.
        return end != t.c_str();
    };
    const char* p = items;
    while (*p) {
        const char* eol = std::strchr(p, '\n');
        const std::string line(p, eol ? eol : p + std::strlen(p));
        p = eol ? eol + 1 : p + line.size();
        std::printf("%s\n", line.c_str());
        const size_t c1 = line.find(',');
        const size_t c2 = c1 == std::string::npos ? c1 : line.find(',', c1 + 1);
        // A line without two commas, including a trailer line after the items, refuses the whole
        // table.
        NK_CHECK_OR_RETURN_IN("importSpecFromCsv", c2 != std::string::npos,
            kNKErr_invalidFormat, "two commas per item line");
        SpecRow r{line.substr(0, c1), 0, 0};
        const std::string lo = line.substr(c1 + 1, c2 - c1 - 1), hi = line.substr(c2 + 1);
        if (!readLimit(lo, r.lower) || !readLimit(hi, r.upper)) {
            // The failing limit is printed, and the lower limit is tested first.
            std::printf("%s\n", readLimit(lo, r.lower) ? hi.c_str() : lo.c_str());
            NK_REPORT_IN("importSpecFromCsv", kNKErr_invalidFormat, "limit is a number or NA");
            return kNKErr_invalidFormat;
        }
        rows.push_back(std::move(r));
    }
    return kNKErr_OK;
}
