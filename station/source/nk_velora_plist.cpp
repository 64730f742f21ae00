// Station CSV log to property-list test record, for the submission library.
#include "nk_velora_plist.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "nk_error.h"
#include "nk_string.h"
#include "plist/pf_plist.h"

using pf::plist::Value;

namespace {

// Source name passed with every failure report.
constexpr const char* kSource = "nk_velora_utils";
// Longest accepted length of both the CSV path and the plist path.
constexpr size_t kMaxPath = 2047;

// Wend rows add the errCode, errStr and config attributes and rename two QMRT attribute keys.
enum class Variant { Velora, Wend };

struct Cell {
    std::string text;
    bool closed = false;  // followed by ','
};

// Cells of one line: separated by ',', leading blanks and tabs skipped.
std::vector<Cell> cellsOf(std::string_view line) {
    std::vector<Cell> cells;
    size_t pos = 0;
    // The <= lets a trailing ',' produce a final empty cell. For example, " a,\tb," gives "a", "b"
    // and "", and an empty line gives one empty cell. Trailing blanks and '\r' stay in the text.
    while (pos <= line.size()) {
        while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
        const size_t comma = line.find(',', pos);
        Cell c;
        c.text = std::string(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        c.closed = comma != std::string_view::npos;
        cells.push_back(std::move(c));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return cells;
}

// Out-of-range columns read as an empty string, and appendColumnTests relies on this to find the
// end of the columns.
const std::string& cellAt(const std::vector<Cell>& cells, size_t i) {
    static const std::string kEmpty;
    return i < cells.size() ? cells[i].text : kEmpty;
}

// A whole cell read as a double ("nan" and "inf" included); false for anything else.
bool readDouble(const std::string& s, double& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtod also skips leading whitespace. Trailing blanks and '\r' from CRLF lines are allowed,
    // so "1.5\r" reads but "1.5x" does not.
    v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) return false;
    while (*end == ' ' || *end == '\t' || *end == '\r') ++end;
    return *end == '\0';
}

// Only a whole cell matches, in any letter case; "NaN\r" does not count.
bool isNan(const std::string& s) { return strcasecmp(s.c_str(), "nan") == 0; }
// Any lower-case "nan" inside the text, such as "-nan", becomes "NA"; "NaN" is kept as it is.
std::string naIfNan(const std::string& s) { return s.find("nan") != std::string::npos ? "NA" : s; }

Value testDict(const std::string& name, const std::string& upper, const std::string& lower, const std::string& units,
               const std::string& value, const std::string* failure, bool pass) {
    Value t = Value::dict();
    t.set("testname", Value::string(name));
    t.set("upperlimit", Value::string(upper));
    t.set("lowerlimit", Value::string(lower));
    t.set("units", Value::string(units));
    t.set("value", Value::string(value));
    // The failure message is present only when a pointer is given; the priority is always "0".
    if (failure) t.set("failure_message", Value::string(*failure));
    t.set("priority", Value::string("0"));
    t.set("result", Value::string(pass ? "PASS" : "FAIL"));
    return t;
}

// Swaps the extension of the last path component for .plist, so "/a/log.csv" gives "/a/log.plist".
// With no dot after the last '/', as in "/a.b/log", the path is empty, and convert rejects it.
std::string defaultPlistPath(const std::string& csv) {
    const size_t slash = csv.rfind('/');
    const size_t dot = csv.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return csv.substr(0, dot) + ".plist";
}

// Reports name the public entry point that called the conversion.
struct Reporter {
    const char* func;
    // Returns the code so callers can report and return in one statement.
    u16 operator()(int line, u16 code, const char* cond) const {
        nkDebug_printError(nullptr, kSource, nullptr, func, line, code, cond);
        return code;
    }
};

// The CSV log as read: its head lines and its data rows (views into `text`, so a
// table stays where it was filled).
struct CsvTable {
    // rows point into text, so copying is deleted, which also suppresses the implicit move. A
    // copied table would keep views into the original text.
    std::string text;
    // names keeps the whole header line for nkStr_getItemString's lookups by name.
    std::string swName, swVersion, names;
    std::vector<Cell> nameCells, upperCells, lowerCells, unitCells;
    std::vector<std::string_view> rows;
    bool hasAttrColumns = false;

    CsvTable() = default;
    CsvTable(const CsvTable&) = delete;
    CsvTable& operator=(const CsvTable&) = delete;

    // An attribute column is marked "ATTR" in the upper-limit line. The test data
    // ends its lines without a ',', so the mark of a last column stands at the line
    // end; it counts as well, or that attribute would be dropped unseen.
    bool isAttrColumn(size_t c) const { return c < upperCells.size() && upperCells[c].text == "ATTR"; }
};

// 1. The whole file, with room to spare behind it.
u16 readWhole(const Reporter& report, const char* csvPath, std::string& text) {
    // Opened in binary mode, so '\r' bytes reach the parser. The size comes from seeking to the
    // end. A short read still fills text but returns kNKErr_fileReadFailed, and success returns 0.
    FILE* fp = std::fopen(csvPath, "rb");
    if (!fp) return report(__LINE__, kNKErr_fileOpenFailed, "fp");
    std::fseek(fp, 0, SEEK_END);
    const long fileSize = std::ftell(fp);
    std::rewind(fp);
    if (fileSize < 0) {
        std::fclose(fp);
        return report(__LINE__, kNKErr_fileReadFailed, "fileSize>=0");
    }
    const size_t size = static_cast<size_t>(fileSize);
    // Zero-filled spare bytes beyond the file; only the bytes actually read are copied into text.
    char* buf = new (std::nothrow) char[size + 256]();
    if (!buf) {
        std::fclose(fp);
        return report(__LINE__, kNKErr_memoryAllocationFailed, "buf");
    }
    const size_t got = std::fread(buf, 1, size, fp);
    std::fclose(fp);
    try {
        text.assign(buf, got);
    } catch (const std::bad_alloc&) {
        delete[] buf;
        return report(__LINE__, kNKErr_memoryAllocationFailed, "text");
    }
    delete[] buf;
    if (got != size) return report(__LINE__, kNKErr_fileReadFailed, "readLeng==fileSize");
    return 0;
}

// 2. The head: title, names, upper and lower limits, units; then the data rows,
// each with its line end.
u16 parseTable(const Reporter& report, CsvTable& t) {
    // Each of the five head lines must end in '\n', and the title needs at least two commas;
    // otherwise it returns 0xFFFF without a report. The software name is the title's first cell.
    // The version is taken from "version=" up to the next ',', so "Velora,x,version=abc,y" gives
    // "abc", and it stays empty if the mark is absent.
    const std::string& text = t.text;
    size_t ends[5];
    size_t from = 0;
    for (size_t& e : ends) {
        e = text.find('\n', from);
        if (e == std::string::npos) return 0xFFFF;
        from = e + 1;
    }
    const std::string_view all(text);
    const std::string_view title = all.substr(0, ends[0]);
    if (std::count(title.begin(), title.end(), ',') < 2) return 0xFFFF;
    const size_t firstComma = title.find(',');
    t.swName = std::string(title.substr(0, firstComma));
    if (const size_t v = title.find("version=", firstComma + 1); v != std::string_view::npos) {
        const std::string_view rest = title.substr(v + 8);
        t.swVersion = std::string(rest.substr(0, rest.find(',')));
    }
    t.names = std::string(all.substr(ends[0] + 1, ends[1] - ends[0] - 1));
    const std::string uppers(all.substr(ends[1] + 1, ends[2] - ends[1] - 1));
    const std::string lowers(all.substr(ends[2] + 1, ends[3] - ends[2] - 1));
    const std::string units(all.substr(ends[3] + 1, ends[4] - ends[3] - 1));
    t.nameCells = cellsOf(t.names);
    t.upperCells = cellsOf(uppers);
    t.lowerCells = cellsOf(lowers);
    t.unitCells = cellsOf(units);

    const size_t dataStart = ends[4] + 1;
    size_t rowCount = 0;
    // At least one line end must follow the head, or the table counts as having no data.
    for (size_t i = dataStart + 1; i < text.size(); ++i) rowCount += text[i] == '\n';
    if (rowCount < 1) return report(__LINE__, kNKErr_dataCheckError, "dataLineCount>0");
    size_t p = dataStart;
    for (size_t i = 0; i < rowCount; ++i) {
        const size_t nl = text.find('\n', p);
        if (nl == std::string::npos) return report(__LINE__, kNKErr_invalidFormat, "row ends with a line end");
        // Each row excludes its '\n' but keeps any '\r'.
        t.rows.push_back(all.substr(p, nl - p));
        p = nl + 1;
    }
    // A last row without its line end may be half written: convert nothing.
    if (all.substr(p).find_first_not_of(" \t\r\n") != std::string_view::npos)
        return report(__LINE__, kNKErr_invalidFormat, "row ends with a line end");
    // Column 0 is never treated as an attribute column.
    for (size_t c = 1; c < t.upperCells.size(); ++c) t.hasAttrColumns = t.hasAttrColumns || t.isAttrColumn(c);
    return 0;
}

// One data row's named items.
struct RowReader {
    const CsvTable& t;
    const Reporter& report;
    // The row is copied into a std::string so the lookup gets a terminated string. The item buffer
    // is two longer than the row, so any item from it fits.
    std::string row;
    std::vector<char> item;
    bool missing = false;  // a named item the row must have was not there

    RowReader(const CsvTable& table, const Reporter& r, std::string_view line)
        : t(table), report(r), row(line), item(row.size() + 2) {}

    bool lookup(const char* name, std::string& value) {
        if (nkStr_getItemString(t.names.c_str(), row.c_str(), ",", name, item.data(), static_cast<u32>(item.size())) !=
            kNKErr_OK)
            return false;
        value = item.data();
        return true;
    }
    // A named item the row must have; the first one missing ends the conversion.
    std::string named(const char* name) {
        std::string value;
        if (missing) return value;
        if (!lookup(name, value)) {
            missing = true;
            report(__LINE__, kNKErr_invalidFormat, name);
        }
        return value;
    }
};

// The entry's attributes: the fixed ones unless left out, then the row's
// attribute columns.
Value rowAttributes(Variant variant, const CsvTable& t, RowReader& r, bool withoutFixedAttributes) {
    // The fixed attributes are looked up in order, so a missing Serialnumber makes every later
    // named item empty. The caller then discards the entry because missing is set.
    Value attributes = Value::dict();
    if (!withoutFixedAttributes) {
        const std::string sn = r.named("Serialnumber");
        attributes.set("serialnumber", Value::string(sn));
        attributes.set("softwarename", Value::string(t.swName));
        attributes.set("softwareversion", Value::string(t.swVersion));
        if (variant == Variant::Wend) {
            attributes.set("errCode", Value::string(r.named("errCode")));
            const std::string errStr = r.named("errStr");
            attributes.set("errStr", Value::string(errStr.empty() ? "OK" : errStr));
            attributes.set("config", Value::string(r.named("config")));
        }
        attributes.set("TesterID", Value::string(r.named("TesterID")));
    }
    if (r.missing || !t.hasAttrColumns) return attributes;
    const std::vector<Cell> rowCells = cellsOf(r.row);
    for (size_t c = 1; c < t.upperCells.size(); ++c) {
        if (!t.isAttrColumn(c)) continue;
        // When a row or the name line is shorter than an attribute column, it reports and stops
        // adding attributes. missing stays unset, so the entry is still produced.
        if (c >= t.nameCells.size() || c >= rowCells.size()) {
            r.report(__LINE__, kNKErr_invalidFormat, "attribute cell");
            break;
        }
        std::string key = t.nameCells[c].text;
        if (variant == Variant::Wend && key == "QMRT::CFSN") key = "CFSN";
        if (variant == Variant::Wend && key == "QMRT::CHIPID") key = "CHIPID";
        const std::string& v = rowCells[c].text;
        // Empty attribute cells are stored as "UNKNOWN".
        attributes.set(key, Value::string(v.empty() ? "UNKNOWN" : v));
    }
    return attributes;
}

// The row's measured columns, each against its limits; "config" and cells that
// do not read as numbers are left out.
void appendColumnTests(const CsvTable& t, RowReader& r, bool stopAtFirstFail, Value& tests) {
    // Walks columns from 1 until the name, limits, unit and value are all empty. A limit cell of
    // "nan" means no limit on that side. A column whose limit or value does not read as a number,
    // or whose value is "NA", is skipped. For example, upper "10", lower "nan" and value "12" give
    // a check against the upper limit only, so the test fails.
    const std::vector<Cell> rowCells = cellsOf(r.row);
    for (size_t c = 1;; ++c) {
        const std::string& name = cellAt(t.nameCells, c);
        const std::string& upper = cellAt(t.upperCells, c);
        const std::string& lower = cellAt(t.lowerCells, c);
        const std::string& unit = cellAt(t.unitCells, c);
        const std::string& value = cellAt(rowCells, c);
        if (name.empty() && upper.empty() && lower.empty() && unit.empty() && value.empty()) break;
        if (strcasecmp(name.c_str(), "config") == 0) continue;
        double hi = NAN, lo = NAN, v = NAN;
        const bool hasHi = !isNan(upper), hasLo = !isNan(lower);
        if (hasHi && !readDouble(upper, hi)) continue;
        if (hasLo && !readDouble(lower, lo)) continue;
        if (strcasecmp(value.c_str(), "NA") == 0 || !readDouble(value, v)) continue;
        bool pass;
        // A "nan" value reads as NaN, so it fails whenever any limit exists and passes with none;
        // naIfNan then writes it as "NA".
        if (hasHi && hasLo) pass = lo <= v && v <= hi;
        else if (hasLo) pass = v >= lo;
        else if (hasHi) pass = v <= hi;
        else pass = true;

        std::string failure = "Failed " + name;
        const std::string* failurePtr = &failure;
        // For errCode, the message comes from the row's errString item. Value "3" with errString
        // "x" gives "err[3]=x", and a missing or empty errString gives no message.
        if (strcasecmp(name.c_str(), "errCode") == 0) {
            std::string errString;
            if (!r.lookup("errString", errString) || errString.empty()) failurePtr = nullptr;
            else failure = "err[" + std::to_string(std::atoi(value.c_str())) + "]=" + errString;
        }
        tests.append(testDict(name, naIfNan(upper), naIfNan(lower), unit, naIfNan(value), failurePtr, pass));
        // The failing test is appended before the walk stops.
        if (stopAtFirstFail && !pass) break;
    }
}

// 3. One entry per row; false when a named item the row must have is missing.
bool rowEntry(Variant variant, const CsvTable& t, RowReader& r, bool stopAtFirstFail, bool withoutFixedAttributes,
              Value& entry) {
    // The Attributes key is omitted when no attributes were produced, as with
    // withoutFixedAttributes and no attribute columns.
    entry = Value::dict();
    const Value attributes = rowAttributes(variant, t, r, withoutFixedAttributes);
    if (r.missing) return false;
    if (attributes.size() > 0) entry.set("Attributes", attributes);

    entry.set("OverallResult", Value::string(r.named("Test Pass/Fail Status")));
    entry.set("StartTime", Value::string(r.named("StartTime")));
    entry.set("StopTime", Value::string(r.named("EndTime")));
    const std::string timeStamp = r.named("timeStamp");
    const std::string testTime = r.named("TestTime");
    // The five lookups above run in order, and any one of them missing discards the entry.
    if (r.missing) return false;
    Value tests = Value::array();
    const std::string failedTimeStamp = "Failed timeStamp", failedTestTime = "Failed testTime";
    // timeStamp and TestTime are always recorded as passing tests with NA limits and units.
    tests.append(testDict("timeStamp", "NA", "NA", "NA", timeStamp, &failedTimeStamp, true));
    tests.append(testDict("TestTime", "NA", "NA", "NA", testTime, &failedTestTime, true));
    appendColumnTests(t, r, stopAtFirstFail, tests);
    entry.set("Tests", std::move(tests));
    return true;
}

u16 convert(Variant variant, const char* func, const char* csvPath, const char* plistPath, bool stopAtFirstFail,
            bool withoutFixedAttributes, bool lastRowOnly) {
    const Reporter report{func};
    if (!csvPath) return report(__LINE__, kNKErr_invalidParam, "csvPath");
    // A null or empty plistPath falls back to the CSV path with its extension changed.
    const std::string out = plistPath && *plistPath ? std::string(plistPath) : defaultPlistPath(csvPath);
    if (out.empty() || out.size() > kMaxPath || std::strlen(csvPath) > kMaxPath)
        return report(__LINE__, kNKErr_invalidParam, "plistPath");
    CsvTable t;
    if (const u16 rc = readWhole(report, csvPath, t.text)) return rc;
    if (const u16 rc = parseTable(report, t)) return rc;

    Value root = Value::dict();
    u16 rtn = kNKErr_OK;
    int counter = 0;
    // parseTable guarantees at least one row, so size() - 1 cannot wrap. Entries are keyed "0",
    // "1", ... in row order.
    for (size_t r = lastRowOnly ? t.rows.size() - 1 : 0; r < t.rows.size(); ++r) {
        RowReader reader(t, report, t.rows[r]);
        Value entry;
        if (!rowEntry(variant, t, reader, stopAtFirstFail, withoutFixedAttributes, entry)) {
            rtn = kNKErr_invalidFormat;
            // The first row with a missing item ends the loop, but the entries before it are still
            // written below.
            break;
        }
        root.set(std::to_string(counter++), std::move(entry));
    }

    // 4. Written whole or not at all; a failed write is the caller's to know.
    std::string why;
    // The file is written even after a row failure. The row's kNKErr_invalidFormat takes
    // precedence over a write failure in the returned code.
    if (!pf::plist::writeFile(out, root, &why)) {
        report(__LINE__, kNKErr_fileWriteFailed, "pf::plist::writeFile");
        if (rtn == kNKErr_OK) rtn = kNKErr_fileWriteFailed;
    }
    return rtn;
}

}  // namespace

// Velora rows carry only the common fixed attributes. Reports name this function.
u16 nkFom_velora_csvToPlist(const char* csvPath, const char* plistPath, bool stopAtFirstFail,
                            bool withoutFixedAttributes, bool lastRowOnly) {
    return convert(Variant::Velora, __func__, csvPath, plistPath, stopAtFirstFail, withoutFixedAttributes,
                   lastRowOnly);
}

// Wend rows add the error and config attributes and rename the QMRT keys. Reports name this
// function.
u16 nkFom_wend_csvToPlist(const char* csvPath, const char* plistPath, bool stopAtFirstFail,
                          bool withoutFixedAttributes, bool lastRowOnly) {
    return convert(Variant::Wend, __func__, csvPath, plistPath, stopAtFirstFail, withoutFixedAttributes, lastRowOnly);
}
