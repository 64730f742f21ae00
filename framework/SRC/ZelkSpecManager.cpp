// The station's spec table: limits, recorded values, verdicts, the spec file and
// the table file that carries a run's state to the next run of the program.
#include "ZelkSpecManager.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkCsvManager.h"
#include "ZelkError.h"
#include "ZelkLogManager.h"
#include "ZelkPaths.h"
#include "ZelkRegularFile.h"
#include "ZelkUtil.h"
#include "nk_error.h"
#include "nk_file.h"
#include "nk_utils.h"
#include "number/pf_number.h"

// put and get copy a value's host bytes as they are, so the table file is little-endian only
// because the host is; this stops a build on a host that would read and write the fields in
// another byte order.
static_assert(std::endian::native == std::endian::little, "the table file is little-endian");

namespace {

// ZSP_Create joins this name to the var root, adding a '/' between them when the root lacks one.
constexpr const char* kTableFileName = "tamber_spec.bin";
// The text that goes with errCode -1 when ZSP_Create or ZSP_InitSpecTable starts a table with no
// error recorded.
constexpr const char* kNoError = "DEADBEEF";
// XORed into the checksum both when a spec file is written and when one is loaded, so both sides
// must use the same mask; changing it makes every existing spec file fail its check.
constexpr UInt32 kChecksumMask = 0x5B2E97C4u;
// ZSP_LoadSpecFile takes the first place this text appears anywhere as the end of the checksummed
// text, and reads nothing after it.
constexpr const char* kChecksumTag = "CHKSUM,";
// Written first and covered by the checksum; the loader never takes it for an entry unless a title
// is exactly the first field.
constexpr const char* kSpecHeader = "spec_title,lower_limit,upper_limit,\n";
// The fallback when the caller's format is refused; it is a floating format, so an integer entry
// of 7 is shown as "     7.0".
constexpr const char* kDefaultValueFormat = "%8.1f";
// ZSP_CheckSpec cuts its line to one less than this, 255 characters.
constexpr size_t kCheckLine = 256;
// Far beyond any table of 65,535 entries; a larger file is not a spec file.
constexpr SInt64 kMaxSpecFile = 64ll * 1024 * 1024;

// Table file layout.
constexpr size_t kHeadBytes = 8 + iZelk_SpecManager::kTimeSize + 2;
// type, reserved, lower, upper, value and text, at offsets 0, 4, 8, 16, 24 and 32, which are the
// offsets ZSP_LoadSpecTable reads.
constexpr size_t kEntryBytes = 4 + 4 + 8 + 8 + 8 + iZelk_SpecManager::kTextSize;
// The first error's code, then its text.
constexpr size_t kTailBytes = 4 + iZelk_SpecManager::kTextSize;

// ZSP_Create accepts any type from kZSP_u8 to kZSP_text; a type that none of these predicates take
// is listed with "NA" columns by ZSP_ListSpec.
bool isNumeric(SInt32 type) { return (type >= kZSP_u8 && type <= kZSP_i32) || type == kZSP_float || type == kZSP_double; }
bool isText(SInt32 type) { return type == kZSP_text; }
bool isUnsigned(SInt32 type) { return type == kZSP_u8 || type == kZSP_u16 || type == kZSP_u32; }
bool isSigned(SInt32 type) { return type == kZSP_i8 || type == kZSP_i16 || type == kZSP_i32; }
bool isFloating(SInt32 type) { return type == kZSP_float || type == kZSP_double; }

// Copies at most capacity - 1 bytes and always terminates.
void copyText(char* destination, size_t capacity, const char* source) {
    // With capacity 4 and source "ABCDEF", n stops at 3, so "ABC" and a terminator are written.
    size_t n = 0;
    while (n + 1 < capacity && source[n] != '\0') ++n;
    std::memcpy(destination, source, n);
    destination[n] = '\0';
}

// 17 without a manager, 85 outside the table, 86 for a type the operation does not take.
SInt32 checkEntry(iZelk_SpecManager* m, SInt32 index, const char* func, bool (*accepts)(SInt32)) {
    // The checks run in order and the first failure wins, so a null manager is never dereferenced;
    // accepts is one of the type predicates above, and the report goes to no log manager.
    SInt32 code = kZErr_OK;
    if (!m)
        code = kZErr_invalidParam;
    else if (index < 0 || index >= static_cast<SInt32>(m->count))
        code = kZErr_invalidDataId;
    else if (!accepts(m->entries[index].type))
        code = kZErr_invalidDataType;
    if (code != kZErr_OK) ZERR_REPORT_IN(nullptr, func, code);
    return code;
}

// ----------------------------------------------------------------------------- values as their type shows them

// A double held within an integer type's range, cut toward zero; NaN has no such
// value and is shown as "NA" by the callers.
template <class T>
T saturate(double v) {
    // For UInt8, 300.7 gives 255, -3.2 gives 0 and 12.9 gives 12; for long long the max converted
    // to double rounds up to 2^63, so the >= test catches every value the cast could not hold.
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(lo)) return lo;
    if (v >= static_cast<double>(hi)) return hi;
    return static_cast<T>(v);
}

// One value in the form its entry's type gives it, handed to formatValue.
struct Shown {
    bool na = false;        // NaN where the type is an integer
    bool integral = false;  // i holds the value, else d
    long long i = 0;
    double d = 0;
};

// A float entry shows its value rounded to float precision, and a finite double beyond float's
// range becomes an infinity of the same sign instead of an out-of-range conversion; non-finite
// values pass as they are. Integer types are saturated, with NaN marked na; the default branch
// covers i32 and any other type that is not floating.
Shown shown(SInt32 type, double v) {
    Shown s;
    if (isFloating(type)) {
        if (type == kZSP_float && std::isfinite(v))
            s.d = std::fabs(v) > std::numeric_limits<float>::max() ? std::copysign(HUGE_VAL, v)
                                                                   : static_cast<double>(static_cast<float>(v));
        else
            s.d = v;
        return s;
    }
    s.integral = true;
    s.na = std::isnan(v);
    switch (type) {
    case kZSP_u8: s.i = saturate<UInt8>(v); break;
    case kZSP_i8: s.i = saturate<SInt8>(v); break;
    case kZSP_u16: s.i = saturate<UInt16>(v); break;
    case kZSP_i16: s.i = saturate<SInt16>(v); break;
    case kZSP_u32: s.i = saturate<UInt32>(v); break;
    default: s.i = saturate<SInt32>(v); break;
    }
    return s;
}

// The caller's format for one value, made safe to hand any value to: one integer
// (d i o u x X) or floating (f F e E g G a A) conversion with flags, width and
// precision of at most three digits each, "%%" anywhere. The length modifier is
// replaced: an integer conversion is given a long long, a floating one a double.
struct ValueFormat {
    std::string format;
    bool integral = false;
};

// Traces: "V=%5.2lf V" becomes "V=%5.2f V" with integral false; "%d" becomes "%lld" with integral
// true; "%s", a second conversion, a width of four digits, or text with only "%%" returns false
// and leaves out untouched.
bool parseValueFormat(const char* text, ValueFormat* out) {
    if (!text) return false;
    std::string f;
    bool found = false, integral = false;
    for (const char* p = text; *p != '\0';) {
        if (*p != '%') {
            f.push_back(*p++);
            continue;
        }
        // "%%" is copied as it is and counts as no conversion.
        if (p[1] == '%') {
            f += "%%";
            p += 2;
            continue;
        }
        // A second conversion is refused because formatValue passes exactly one argument.
        if (found) return false;
        f.push_back(*p++);
        while (*p != '\0' && std::strchr("-+ #0", *p)) f.push_back(*p++);
        for (int n = 0; std::isdigit(static_cast<unsigned char>(*p)); ++n) {
            if (n == 3) return false;
            f.push_back(*p++);
        }
        if (*p == '.') {
            f.push_back(*p++);
            for (int n = 0; std::isdigit(static_cast<unsigned char>(*p)); ++n) {
                if (n == 3) return false;
                f.push_back(*p++);
            }
        }
        while (*p != '\0' && std::strchr("hlLqjzt", *p)) ++p;
        if (*p == '\0') return false;
        if (std::strchr("diouxX", *p)) {
            f += "ll";
            integral = true;
        } else if (!std::strchr("fFeEgGaA", *p)) {
            return false;
        }
        f.push_back(*p++);
        found = true;
    }
    if (!found) return false;
    out->format = std::move(f);
    out->integral = integral;
    return true;
}

// An integer format given a floating entry saturates the double toward zero, so 3.9 with "%d"
// prints "3"; a floating format given an integer entry converts it, so u8 200 with "%8.1f" prints
// "   200.0". NaN prints "NA" either way.
std::string formatValue(const ValueFormat& vf, const Shown& s) {
    if (s.na) return "NA";
    if (vf.integral) {
        if (!s.integral && std::isnan(s.d)) return "NA";
        const long long v = s.integral ? s.i : saturate<long long>(s.d);
        return pf::number::text(vf.format.c_str(), v);
    }
    return pf::number::text(vf.format.c_str(), s.integral ? static_cast<double>(s.i) : s.d);
}

// One value of the listing in the type's column form.
std::string listValue(SInt32 type, double v) {
    // The no-value mark is tested before the type conversion so it always lists as NA; unsigned
    // values show as nine hex digits (255 gives "0x0000000FF"), signed ones as %11lld and floating
    // ones as %11.3f, each followed by a tab.
    static constexpr const char* kNA = "         NA\t";
    if (v == kZelk_noValue) return kNA;
    const Shown s = shown(type, v);
    if (s.na) return kNA;
    if (isUnsigned(type)) return pf::number::text("0x%09llX\t", static_cast<unsigned long long>(s.i));
    if (isSigned(type)) return pf::number::text("%11lld\t", s.i);
    return pf::number::text("%11.3f\t", s.d);
}

// ----------------------------------------------------------------------------- table file

void putBytes(std::vector<UInt8>& out, const void* data, size_t length) {
    const UInt8* p = static_cast<const UInt8*>(data);
    out.insert(out.end(), p, p + length);
}

// Appends the value's host bytes, sizeof(T) of them, so the writer's field widths are those of the
// manager's field types.
template <class T>
void put(std::vector<UInt8>& out, T value) {
    putBytes(out, &value, sizeof(value));
}

// memcpy reads from any offset in the byte buffer without needing alignment.
template <class T>
T get(const UInt8* at) {
    T value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}

// A short read, whether end of file or an error, counts as failure.
bool readWhole(FILE* f, void* data, size_t length) { return std::fread(data, 1, length, f) == length; }

// ----------------------------------------------------------------------------- spec file

// The field without its surrounding blanks and carriage returns.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// One limit field as the entry's type reads it: "NA" in any case is no limit,
// signed integers decimal, unsigned ones decimal or "0x" hexadecimal, floating
// values with a '.'. The whole field must be the number.
bool parseLimit(SInt32 type, std::string_view field, double* out) {
    field = trimmed(field);
    // Over 400 characters is refused before any conversion.
    if (field.empty() || field.size() > 400) return false;
    if (field.size() == 2 && strncasecmp(field.data(), "na", 2) == 0) {
        *out = kZelk_noValue;
        return true;
    }
    const std::string text(field);
    // An embedded NUL would let the conversion stop early while *end still read as the end of the
    // field.
    if (text.find('\0') != std::string::npos) return false;
    char* end = nullptr;
    // Cleared so that an ERANGE seen below comes from this conversion.
    errno = 0;
    if (isSigned(type)) {
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
        *out = static_cast<double>(v);
    } else if (isUnsigned(type)) {
        // strtoull would take "-1" and negate it into a huge value, so a sign is refused; base 0
        // reads "0x1F" as 31 and also a leading 0 as octal, so "017" is 15.
        if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
        const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
        if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
        *out = static_cast<double>(v);
    } else {
        // The field is refused if nothing was read or anything is left after the number.
        const double v = pf::number::parse(text.c_str(), &end);
        if (end == text.c_str() || *end != '\0') return false;
        *out = v;
    }
    return true;
}

// Writes limits in the form parseLimit reads back: floating values with six decimals (1.5 gives
// "1.500000"), integers saturated to the type's range, so -5 on an unsigned entry writes 0; the
// no-value mark and NaN on an integer entry write "NA".
std::string limitText(SInt32 type, double v) {
    if (v == kZelk_noValue) return "NA";
    if (isFloating(type)) return pf::number::text("%f", v);
    if (std::isnan(v)) return "NA";
    if (isUnsigned(type)) return pf::number::text("%u", saturate<UInt32>(v));
    return pf::number::text("%d", saturate<SInt32>(v));
}

// The line that begins with the title followed by ',', searched in the text the
// checksum covers; npos when there is none.
size_t findTitleLine(std::string_view text, const char* title) {
    // Only line starts are compared and the key ends in ',', so title "V" does not match the line
    // "VBAT,3,4,"; the first matching line wins and later duplicates are ignored.
    const std::string key = std::string(title) + ",";
    for (size_t at = 0; at < text.size();) {
        if (text.compare(at, key.size(), key) == 0) return at;
        const size_t nl = text.find('\n', at);
        if (nl == std::string_view::npos) break;
        at = nl + 1;
    }
    return std::string_view::npos;
}

// The entry keeps the limits it had before the load.
void specLoadError(const char* title) { ZLM_PrintError(nullptr, "[spec load error] invalid spec file format, %s\n", title); }

}  // namespace

// ----------------------------------------------------------------------------- creation

iZelk_SpecManager* ZSP_Create(const tZelk_SpecItem* templates, SInt32 count) {
    // The count must fit the manager's UInt16 count.
    ZERR_CHECK_OR_RETURN_VALUE(nullptr, templates && count >= 1 && count <= 65535, kZErr_invalidParam, nullptr);
    for (SInt32 i = 0; i < count; ++i) {
        ZERR_CHECK_OR_RETURN_VALUE(nullptr,
                                   templates[i].title && templates[i].type >= kZSP_u8 && templates[i].type <= kZSP_text,
                                   kZErr_invalidParam, nullptr);
    }
    iZelk_SpecManager* m = new (std::nothrow) iZelk_SpecManager;
    if (m) {
        // The () zero-fills the path, so it is empty until a table file is set.
        m->tablePath = new (std::nothrow) char[iZelk_SpecManager::kPathSize]();
        m->defaults = new (std::nothrow) tZelk_SpecItem[static_cast<size_t>(count)];
        m->entries = new (std::nothrow) tZelk_SpecItem[static_cast<size_t>(count)];
    }
    // On any failed allocation all parts are freed; delete[] of a null part does nothing.
    if (!m || !m->tablePath || !m->defaults || !m->entries) {
        ZERR_REPORT(nullptr, kZErr_memAllocationFailed);
        if (m) {
            delete[] m->tablePath;
            delete[] m->defaults;
            delete[] m->entries;
            delete m;
        }
        return nullptr;
    }
    m->count = static_cast<UInt16>(count);
    for (SInt32 i = 0; i < count; ++i) {
        m->defaults[i] = templates[i];
        // The copied text is terminated in its last byte whatever the template held.
        m->defaults[i].text[sizeof(m->defaults[i].text) - 1] = '\0';
        m->entries[i] = m->defaults[i];
        // The longest title sets the column width used by ZSP_CheckSpec and ZSP_ListSpec.
        m->titleWidth = std::max(m->titleWidth, static_cast<SInt32>(std::strlen(templates[i].title)));
    }
    m->errCode = -1;
    copyText(m->errText, sizeof(m->errText), kNoError);

    std::string var = zelk::roots::get().var;
    if (var.empty() || var.back() != '/') var.push_back('/');
    // Setting the path clears the error to 0 and empty text; the load then either takes the state
    // saved in the file or, failing that, restores the defaults with error -1 and saves them.
    ZSP_SetSpecTableFile(m, (var + kTableFileName).c_str());
    ZSP_LoadSpecTable(m);
    return m;
}

// The handle is cleared first and the table saved before the arrays are freed, so the entries,
// times and first error carry to the next run.
void ZSP_Delete(iZelk_SpecManager** handle) {
    if (!handle || !*handle) return;
    iZelk_SpecManager* m = *handle;
    *handle = nullptr;
    ZSP_SaveSpecTable(m);  // a failed save is reported there
    delete[] m->tablePath;
    delete[] m->defaults;
    delete[] m->entries;
    delete m;
}

// ----------------------------------------------------------------------------- table file

SInt32 ZSP_SetSpecTableFile(iZelk_SpecManager* m, const char* path) {
    // The path must fit the buffer together with its terminator.
    ZERR_CHECK_OR_RETURN(nullptr, m && path && std::strlen(path) < iZelk_SpecManager::kPathSize, kZErr_invalidParam);
    copyText(m->tablePath, iZelk_SpecManager::kPathSize, path);
    // Choosing a table file clears the recorded error.
    m->errCode = 0;
    m->errText[0] = '\0';
    return kZErr_OK;
}

SInt32 ZSP_SaveSpecTable(iZelk_SpecManager* m) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    std::vector<UInt8> bytes;
    // The exact size of head, entries and tail, so the vector is allocated once.
    bytes.reserve(kHeadBytes + kEntryBytes * m->count + kTailBytes);
    put(bytes, m->startTime);
    putBytes(bytes, m->startText, sizeof(m->startText));
    put(bytes, m->count);
    for (UInt16 i = 0; i < m->count; ++i) {
        const tZelk_SpecItem& e = m->entries[i];
        put(bytes, e.type);
        // Keeps every entry at kEntryBytes, matching the offsets ZSP_LoadSpecTable reads.
        put(bytes, SInt32{0});  // reserved
        put(bytes, e.lower);
        put(bytes, e.upper);
        put(bytes, e.value);
        putBytes(bytes, e.text, sizeof(e.text));
    }
    put(bytes, m->errCode);
    putBytes(bytes, m->errText, sizeof(m->errText));

    // Replaced whole: a reader, or the next run after a crash, finds the old table or the new one.
    const u16 rc = m->tablePath[0] == '\0' ? static_cast<u16>(kNKErr_fileOpenFailed)
                                           : nkFile_writeReplacing(m->tablePath, {{bytes.data(), bytes.size()}});
    if (rc != kNKErr_OK) {
        const SInt32 code = rc == kNKErr_fileOpenFailed ? kZErr_fileOpenFailed : kZErr_fileWriteFailed;
        ZERR_REPORT(nullptr, code);
        return code;
    }
    // The result of chmod is not checked, so a file that cannot be made shared still reports
    // success.
    chmod(m->tablePath, 0666);  // every station account runs the next test
    return kZErr_OK;
}

SInt32 ZSP_LoadSpecTable(iZelk_SpecManager* m) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    SInt32 code = kZErr_OK;
    // An empty path is treated as a missing file.
    FILE* f = m->tablePath[0] == '\0' ? nullptr : zelk::openRegularFile(m->tablePath);
    if (!f) {
        // With no file the start time is now; the defaults are then restored and saved below.
        ZSP_SetStartTime(m);
        code = kZErr_fileOpenFailed;
    } else {
        // Everything is read and checked before anything of the manager changes.
        UInt8 head[kHeadBytes];
        std::vector<UInt8> body;
        if (!readWhole(f, head, sizeof(head))) {
            code = kZErr_fileReadFailed;
        } else if (get<UInt16>(head + 40) != m->count) {
            code = kZErr_specTableUpdated;
        } else {
            body.resize(kEntryBytes * m->count + kTailBytes);
            if (!readWhole(f, body.data(), body.size())) code = kZErr_fileReadFailed;
        }
        std::fclose(f);
        // Entries of other types than the templates' belong to another table.
        for (UInt16 i = 0; code == kZErr_OK && i < m->count; ++i)
            if (get<SInt32>(body.data() + kEntryBytes * i) != m->defaults[i].type) code = kZErr_specTableUpdated;
        if (code == kZErr_OK) {
            m->startTime = get<double>(head);
            copyText(m->startText, sizeof(m->startText),
                     std::string(reinterpret_cast<const char*>(head + 8), iZelk_SpecManager::kTimeSize).c_str());
            for (UInt16 i = 0; i < m->count; ++i) {
                const UInt8* at = body.data() + kEntryBytes * i;
                tZelk_SpecItem& e = m->entries[i];
                // Only limits, value and text are taken; type and title stay those of the
                // templates, which the check above has already matched.
                e.lower = get<double>(at + 8);
                e.upper = get<double>(at + 16);
                e.value = get<double>(at + 24);
                std::memcpy(e.text, at + 32, sizeof(e.text));
                e.text[sizeof(e.text) - 1] = '\0';
            }
            const UInt8* tail = body.data() + kEntryBytes * m->count;
            m->errCode = get<SInt32>(tail);
            std::memcpy(m->errText, tail + 4, sizeof(m->errText));
            m->errText[sizeof(m->errText) - 1] = '\0';
            // On success the start time and first error of the previous run carry on.
            return kZErr_OK;
        }
    }
    ZERR_REPORT(nullptr, code);
    // The table starts afresh; the caller hears why, or that even the fresh table could not be saved.
    const SInt32 init = ZSP_InitSpecTable(m);
    return init != kZErr_OK ? init : code;
}

// Titles are copied as pointers, so the entries keep pointing at the template titles. The table is
// saved before the new start time is set, so the file holds the start time held before this call
// and the new one lives only in memory until the next save.
SInt32 ZSP_InitSpecTable(iZelk_SpecManager* m) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    std::memcpy(static_cast<void*>(m->entries), m->defaults, sizeof(tZelk_SpecItem) * m->count);
    m->errCode = -1;
    copyText(m->errText, sizeof(m->errText), kNoError);
    const SInt32 code = ZSP_SaveSpecTable(m);
    ZSP_SetStartTime(m);
    return code;
}

// ----------------------------------------------------------------------------- entries

SInt32 ZSP_OverrideSpec(iZelk_SpecManager* m, SInt32 index, double lower, double upper) {
    // The limits are not checked against each other; kZelk_noValue as either one means that side
    // has no limit, and equal limits ask for an exact value.
    const SInt32 code = checkEntry(m, index, __func__, isNumeric);
    if (code != kZErr_OK) return code;
    m->entries[index].lower = lower;
    m->entries[index].upper = upper;
    return kZErr_OK;
}

SInt32 ZSP_RecordDat(iZelk_SpecManager* m, SInt32 index, double value) {
    const SInt32 code = checkEntry(m, index, __func__, isNumeric);
    if (code != kZErr_OK) return code;
    m->entries[index].value = value;
    return kZErr_OK;
}

// A null text is reported as kZErr_invalidDataId; a longer text is cut to the entry's capacity.
SInt32 ZSP_RecordStr(iZelk_SpecManager* m, SInt32 index, const char* text) {
    SInt32 code = checkEntry(m, index, __func__, isText);
    if (code == kZErr_OK && !text) {
        code = kZErr_invalidDataId;
        ZERR_REPORT(nullptr, code);
    }
    if (code != kZErr_OK) return code;
    copyText(m->entries[index].text, sizeof(m->entries[index].text), text);
    return kZErr_OK;
}

// The value is written even when nothing was recorded, in which case the code is
// kZErr_no_data_recorded.
SInt32 ZSP_GetDat(iZelk_SpecManager* m, SInt32 index, double* value) {
    ZERR_CHECK_OR_RETURN(nullptr, value, kZErr_invalidParam);
    const SInt32 code = checkEntry(m, index, __func__, isNumeric);
    if (code != kZErr_OK) return code;
    *value = m->entries[index].value;
    return *value == kZelk_noValue ? kZErr_no_data_recorded : kZErr_OK;
}

// The pointer is into the manager: its content changes with ZSP_RecordStr, a load or a reset, and
// it is gone after ZSP_Delete.
SInt32 ZSP_GetStr(iZelk_SpecManager* m, SInt32 index, const char** text) {
    ZERR_CHECK_OR_RETURN(nullptr, text, kZErr_invalidParam);
    const SInt32 code = checkEntry(m, index, __func__, isText);
    if (code != kZErr_OK) return code;
    *text = m->entries[index].text;
    return kZErr_OK;
}

// A bad index gives null without a report; the item returned can be changed in place by the
// caller.
tZelk_SpecItem* ZSP_GetTestItem(iZelk_SpecManager* m, SInt32 index) {
    if (!m || index < 0 || index >= static_cast<SInt32>(m->count)) return nullptr;
    return &m->entries[index];
}

// ----------------------------------------------------------------------------- check and list

SInt32 ZSP_CheckSpec(iZelk_SpecManager* m, SInt32 index, iZelk_LogManager* lm, const char* valueFormat) {
    SInt32 code = checkEntry(m, index, __func__, isNumeric);
    if (code != kZErr_OK) return code;
    const tZelk_SpecItem& e = m->entries[index];
    const double lo = e.lower, hi = e.upper, v = e.value;
    // NaN is caught first; an unrecorded value is tested against the limits before it is reported
    // as no data, so kZelk_noValue can come out as kZErr_OOS when it falls outside a set limit.
    if (std::isnan(v))
        code = kZErr_dataCheckError;
    else if (lo != kZelk_noValue && v < lo)
        code = kZErr_OOS;
    else if (hi != kZelk_noValue && v > hi)
        code = kZErr_OOS;
    else if (v == kZelk_noValue)
        code = kZErr_no_data_recorded;
    // Without a log manager only the verdict is returned.
    if (!lm) return code;

    ValueFormat vf;
    if (!parseValueFormat(valueFormat, &vf)) parseValueFormat(kDefaultValueFormat, &vf);
    const size_t titleLength = std::strlen(e.title);
    std::string line = e.title;
    line += " :";
    // With titleWidth 8 and title "VBAT" this gives "VBAT :", four spaces and a tab.
    if (static_cast<size_t>(m->titleWidth) > titleLength) line.append(static_cast<size_t>(m->titleWidth) - titleLength, ' ');
    line += '\t';
    line += v == kZelk_noValue ? std::string("[NODATA]") : formatValue(vf, shown(e.type, v));
    // The expected range is shown only when the check did not pass. With limits 3.0 and 4.2, value
    // 4.5 and the default format, the line ends "     4.5\t(exp.      3.0 ~      4.2)".
    if (code != kZErr_OK) {
        const bool hasLo = lo != kZelk_noValue, hasHi = hi != kZelk_noValue;
        const std::string l = hasLo ? formatValue(vf, shown(e.type, lo)) : std::string();
        const std::string u = hasHi ? formatValue(vf, shown(e.type, hi)) : std::string();
        if (hasLo && hasHi && lo != hi)
            line += "\t(exp. " + l + " ~ " + u + ")";
        else if (hasLo && hasHi)
            line += "\t(exp. == " + l + ")";
        else if (hasLo)
            line += "\t(exp. >= " + l + ")";
        else if (hasHi)
            line += "\t(exp. <= " + u + ")";
    }
    if (line.size() > kCheckLine - 1) line.resize(kCheckLine - 1);
    ZLM_PrintText(lm, 0, "%s", line.c_str());
    return code;
}

SInt32 ZSP_ListSpec(iZelk_SpecManager* m, iZelk_LogManager* lm) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    // ZSP_Create never makes a manager with no entries.
    if (m->count == 0) {
        ZLM_PrintText(lm, 0, "No Spec Entry");
        return kZErr_OK;
    }
    const size_t width = static_cast<size_t>(m->titleWidth);
    std::string head = "spec";
    if (width > 4) head.append(width - 4, ' ');
    head += "\t      lower\t  cur value\t      upper\n";
    // The underline is as long as the heading, newline included, plus 12.
    head += std::string(head.size() + 12, '=') + "\n";
    ZLM_PrintString(lm, 0, "%s", head.c_str());
    for (UInt16 i = 0; i < m->count; ++i) {
        const tZelk_SpecItem& e = m->entries[i];
        std::string line = e.title;
        if (width > line.size()) line.append(width - line.size(), ' ');
        line += '\t';
        if (isText(e.type)) {
            std::string t = e.text[0] == '\0' ? std::string("NA") : std::string(e.text);
            // A text over 11 characters keeps its first 9 and adds "..", so "SN12345678AB" lists
            // as "SN1234567..".
            if (t.size() > 11) t = t.substr(0, 9) + "..";
            line += pf::number::text("         NA\t%11s\t         NA", t.c_str());
        } else if (!isNumeric(e.type)) {
            line += "         NA\t         NA\t         NA";
        } else {
            line += listValue(e.type, e.lower) + listValue(e.type, e.value) + listValue(e.type, e.upper);
        }
        line += '\n';
        ZLM_PrintString(lm, 0, "%s", line.c_str());
    }
    // 0 prints OK; any other code, -1 included, prints the stored text.
    ZLM_PrintText(lm, 0, "err=%3d (%s)", m->errCode, m->errCode == 0 ? "OK" : m->errText);
    return kZErr_OK;
}

// ----------------------------------------------------------------------------- spec file

SInt32 ZSP_SpecFileCreate(iZelk_SpecManager* m, const char* path) {
    ZERR_CHECK_OR_RETURN(nullptr, m && path && path[0] != '\0', kZErr_invalidParam);
    std::string text = kSpecHeader;
    for (UInt16 i = 0; i < m->count; ++i) {
        const tZelk_SpecItem& e = m->entries[i];
        // Text entries have no limits and are not written.
        if (!isNumeric(e.type)) continue;
        text += e.title;
        text += ',' + limitText(e.type, e.lower) + ',' + limitText(e.type, e.upper) + ",\n";
    }
    // The checksum covers the header and every limit line; the tag line then ends the file with 8
    // uppercase hex digits and no newline.
    const UInt32 sum = static_cast<UInt32>(ZUTIL_CalculateChecksum(text.data(), text.size())) ^ kChecksumMask;
    text += pf::number::text("%s%08X", kChecksumTag, sum);

    const u16 rc = nkFile_writeReplacing(path, {{text.data(), text.size()}});
    if (rc != kNKErr_OK) {
        const SInt32 code = rc == kNKErr_fileOpenFailed ? kZErr_fileOpenFailed : kZErr_fileWriteFailed;
        ZERR_REPORT(nullptr, code);
        return code;
    }
    return kZErr_OK;
}

SInt32 ZSP_LoadSpecFile(iZelk_SpecManager* m, const char* path) {
    ZERR_CHECK_OR_RETURN(nullptr, m && path, kZErr_invalidParam);
    FILE* f = zelk::openRegularFile(path);
    ZERR_CHECK_OR_RETURN(nullptr, f, kZErr_fileOpenFailed);
    const SInt64 size = ZUTIL_GetFileSize(f);
    std::string text;
    SInt32 code = kZErr_OK;
    // A size that could not be read, or one over 64 MiB, is refused before any allocation.
    if (size < 0 || size > kMaxSpecFile) {
        code = kZErr_fileReadFailed;
    } else {
        text.resize(static_cast<size_t>(size));
        if (!readWhole(f, text.data(), text.size())) code = kZErr_fileReadFailed;
    }
    std::fclose(f);
    ZERR_CHECK_OR_RETURN(nullptr, code == kZErr_OK, code);

    // The checksum covers the text before its line; nothing after it is read.
    const size_t tag = text.find(kChecksumTag);
    UInt32 stored = 0;
    bool readable = false;
    if (tag != std::string::npos) {
        const char* digits = text.c_str() + tag + std::strlen(kChecksumTag);
        int n = 0;
        // At most 8 hex digits are read, stopping at the first other character; (c | 0x20)
        // lowercases a letter, so "00A1" gives 0xA1.
        while (n < 8 && std::isxdigit(static_cast<unsigned char>(digits[n]))) {
            const char c = digits[n++];
            stored = stored << 4 | static_cast<UInt32>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                                 : (c | 0x20) - 'a' + 10);
        }
        readable = n > 0;
    }
    // A file without the tag, or with no digits after it, fails the check like a wrong sum, and
    // then no limit changes.
    ZERR_CHECK_OR_RETURN(nullptr,
                         readable &&
                         stored == (static_cast<UInt32>(ZUTIL_CalculateChecksum(text.data(), tag)) ^ kChecksumMask),
                         kZErr_invalidChecksum);

    const std::string_view body(text.data(), tag);
    // Entries missing from the file keep their limits; text entries are skipped.
    for (UInt16 i = 0; i < m->count; ++i) {
        tZelk_SpecItem& e = m->entries[i];
        if (!isNumeric(e.type)) continue;
        const size_t at = findTitleLine(body, e.title);
        if (at == std::string_view::npos) continue;
        size_t end = body.find('\n', at);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view line = body.substr(at, end - at);
        // findTitleLine only matches a line whose title is followed by ',', so the title's length
        // is the index of that comma.
        const size_t first = std::strlen(e.title);  // the ',' right after the title
        const size_t second = line.find(',', first + 1);
        if (second == std::string_view::npos) {
            specLoadError(e.title);
            continue;
        }
        // With no third comma the upper field runs to the end of the line; "VBAT,3.0,4.2," gives
        // the fields "3.0" and "4.2".
        const size_t third = line.find(',', second + 1);
        const std::string_view lowerField = line.substr(first + 1, second - first - 1);
        const std::string_view upperField =
            line.substr(second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
        double lower = 0, upper = 0;
        // Both limits must read, or neither changes.
        if (!parseLimit(e.type, lowerField, &lower) || !parseLimit(e.type, upperField, &upper)) {
            specLoadError(e.title);
            continue;
        }
        e.lower = lower;
        e.upper = upper;
    }
    // Lines with errors are reported but do not fail the load.
    return kZErr_OK;
}

// ----------------------------------------------------------------------------- first error and times

SInt32 ZSP_RecordErr(iZelk_SpecManager* m, SInt32 code, const char* text) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    // Only the first positive error stays: from -1 or 0, RecordErr(5, "x") sets 5, and a later
    // RecordErr(7, ...) changes nothing. A code of 0 or less leaves the slot open, and a null text
    // keeps the old text.
    if (m->errCode <= 0) {
        m->errCode = code;
        if (text) copyText(m->errText, sizeof(m->errText), text);
    }
    return kZErr_OK;
}

SInt32 ZSP_ResetErr(iZelk_SpecManager* m) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    // Back to 0, so the next ZSP_RecordErr is taken.
    m->errCode = 0;
    m->errText[0] = '\0';
    return kZErr_OK;
}

SInt32 ZSP_GetErr(iZelk_SpecManager* m, SInt32* code, const char** text) {
    ZERR_CHECK_OR_RETURN(nullptr, m && code, kZErr_invalidParam);
    *code = m->errCode;
    if (text) *text = m->errText;
    return kZErr_OK;
}

SInt32 ZSP_SetStartTime(iZelk_SpecManager* m) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    // The time returned by nkUtil_getTimestampStr becomes startTime, and the text it writes
    // becomes startText.
    m->startTime = nkUtil_getTimestampStr(m->startText, sizeof(m->startText), 0);
    // A new run has no stop time yet.
    m->stopText[0] = '\0';
    m->elapsed = 0;
    return kZErr_OK;
}

const char* ZSP_GetStartTime(iZelk_SpecManager* m, double* startTime) {
    ZERR_CHECK_OR_RETURN_VALUE(nullptr, m, kZErr_invalidParam, nullptr);
    if (startTime) *startTime = m->startTime;
    return m->startText;
}

SInt32 ZSP_SetStopTime(iZelk_SpecManager* m) {
    ZERR_CHECK_OR_RETURN(nullptr, m, kZErr_invalidParam);
    const double now = nkUtil_getTimestampStr(m->stopText, sizeof(m->stopText), 0);
    // Elapsed is in whatever unit the timestamp function returns.
    m->elapsed = now - m->startTime;
    return kZErr_OK;
}

const char* ZSP_GetStopTime(iZelk_SpecManager* m, double* elapsed) {
    ZERR_CHECK_OR_RETURN_VALUE(nullptr, m, kZErr_invalidParam, nullptr);
    // The first call after a start stamps the stop time; later calls return that same stop time.
    if (m->stopText[0] == '\0') ZSP_SetStopTime(m);
    if (elapsed) *elapsed = m->elapsed;
    return m->stopText;
}
// ----------------------------------------------------------------------------- SpecGeneratePlist

namespace {

constexpr const char* kGeneratePlistName = "[Zelk_ProjectBase SpecGeneratePlist:]";
constexpr const char* kGeneratePlistUsage =
    "Usage:\tSpecGeneratePlist sourceCsvFileName targetPlistFileName [-doSimple] [-lastResultOnly]\n"
    "\t\t[NOTE] no space is expected within sourceCsvFileName and targetPlistFileName\n"
    "\t\t-doSimple:       do simple plist file\n"
    "\t\t-lastResultOnly: use the last test result only";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

SInt32 ZSP_GeneratePlist(iZelk_LogManager* lm, const char* argument) {
    // Each failure is reported with the line it came from, then the usage is printed.
    const auto fail = [lm](SInt32 code, int line, const char* message) {
        if (message) ZLM_PrintError(lm, "%s", message);
        ZERR_Report(lm, __FILE__, kGeneratePlistName, line, code);
        ZLM_PrintError(lm, "SpecGeneratePlist error: invalid argument");
        ZLM_PrintText(lm, 0, "%s", kGeneratePlistUsage);
        return code;
    };
    if (!argument) return fail(kZErr_invalidParam, __LINE__, nullptr);
    const char* p = argument;
    while (isBlank(*p)) ++p;
    if (*p == '\0') return fail(kZErr_invalidParam, __LINE__, nullptr);

    const char* sourceEnd = p;
    while (*sourceEnd != '\0' && !isBlank(*sourceEnd)) ++sourceEnd;
    // The source must be followed by a blank, since a target has to come next, and must be shorter
    // than PATH_MAX.
    if (*sourceEnd == '\0' || sourceEnd - p >= PATH_MAX)
        return fail(kZErr_invalidParam, __LINE__, "Invalid source csv file name");
    const std::string source(p, sourceEnd);
    if (!ZUTIL_IsFileExist(source.c_str()))
        return fail(kZErr_fileNotExist, __LINE__, "source csv file does not exist");
    ZLM_PrintText(lm, 0, ".source csv file:   %s", source.c_str());

    p = sourceEnd;
    while (isBlank(*p)) ++p;
    const char* targetEnd = p;
    while (*targetEnd != '\0' && !isBlank(*targetEnd)) ++targetEnd;
    // An empty target, meaning only blanks after the source, is refused.
    if (targetEnd == p || targetEnd - p >= PATH_MAX)
        return fail(kZErr_invalidParam, __LINE__, "Invalid target plist file name");
    const std::string target(p, targetEnd);
    ZLM_PrintText(lm, 0, ".target plist file: %s", target.c_str());

    // Options are matched anywhere after the target and in any case, so "-DOSIMPLE" also counts.
    const bool doSimple = strcasestr(targetEnd, "-doSimple") != nullptr;
    const bool lastResultOnly = strcasestr(targetEnd, "-lastResultOnly") != nullptr;
    ZLM_PrintText(lm, 0, ".doSimple:          %s", doSimple ? "yes" : "no");
    ZLM_PrintText(lm, 0, ".lastResultOnly:    %s", lastResultOnly ? "yes" : "no");

    const SInt32 code = ZCSV_CsvToPlist(source.c_str(), target.c_str(), false, doSimple, lastResultOnly);
    if (code != kZErr_OK) return fail(code, __LINE__, nullptr);
    ZLM_PrintText(lm, 0, "[DONE]");
    return kZErr_OK;
}
