// Text scanners for the library's line-oriented texts.
#include "nk_string.h"
#include "number/pf_number.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {
// Only space and tab count as blanks, so skipping blanks never crosses a line end.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
// A word ends at a blank, a line end or the terminator, so word scans never run past the string.
inline bool endsWord(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\0'; }

const char* skipBlanks(const char* p) {
    while (isBlank(*p)) ++p;
    return p;
}

const char* wordEnd(const char* p) {
    while (!endsWord(*p)) ++p;
    return p;
}

// The pointer checks of the key searches; a refusal is reported under the caller's name.
bool searchArgsGiven(const char* func, const char* text, const char* key) {
    // Text is checked first, so when both pointers are null the report names "ptr".
    const char* missing = !text ? "ptr" : !key ? "txt" : nullptr;
    if (missing) nkDebug_printError(nullptr, __FILE__, nullptr, func, __LINE__, kNKErr_invalidPointer, missing);
    return !missing;
}

}  // namespace

// Returns the character right after the word, which is a blank or a line end, or nullptr when the
// word reaches the end of the string.
const char* nkStr_skipWord(const char* text) {
    if (!text) return nullptr;
    const char* p = wordEnd(text);
    return *p ? p : nullptr;
}

// nullptr when nothing but blanks remains.
const char* nkStr_skipSpace(const char* text) {
    if (!text) return nullptr;
    const char* p = skipBlanks(text);
    return *p ? p : nullptr;
}

// Skips the current word and the blanks after it. A line end is not skipped, so it is returned as
// the next position.
const char* nkStr_goNextWord(const char* text) {
    if (!text) return nullptr;
    const char* p = skipBlanks(wordEnd(text));
    return *p ? p : nullptr;
}

// nullptr on the last line, which has no '\n'.
const char* nkStr_goNextLine(const char* text) {
    NK_GUARD(text, NK_REPORT_FN(kNKErr_invalidPointer, "ptr"), nullptr);
    const char* lf = std::strchr(text, '\n');
    return lf ? lf + 1 : nullptr;
}

// Finds the first key, skips the blanks after it and returns the next character. Returns nullptr
// when the key is absent or only blanks follow it. A null key is reported and the text itself is
// returned.
const char* nkStr_goAfter(const char* text, const char* key) {
    if (!searchArgsGiven(__func__, text, key)) return text && !key ? text : nullptr;
    const char* hit = std::strstr(text, key);
    if (!hit) return nullptr;
    const char* p = skipBlanks(hit + std::strlen(key));
    return *p ? p : nullptr;
}

// Has no pointer checks. The result points into text, so it is valid only while text is alive and
// unchanged.
const char* nkStr_goAfter(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return nullptr;
    size_t p = at + key.size();
    while (p < text.size() && isBlank(text[p])) ++p;
    return p < text.size() ? text.data() + p : nullptr;
}

// Returns the start of the last match. Matches may overlap, because each search resumes one past
// the previous hit: key "aa" in "aaa" returns offset 1.
const char* nkStr_goLastText(const char* text, const char* key) {
    if (!searchArgsGiven(__func__, text, key)) return text && !key ? text : nullptr;
    const char* last = nullptr;
    // An empty key would match at every position, so it finds nothing.
    if (!*key) return nullptr;
    for (const char* hit = std::strstr(text, key); hit; hit = std::strstr(hit + 1, key)) last = hit;
    return last;
}

// An empty text or key gives nullptr, whereas strstr matches an empty key at the start.
const char* nkStr_strstr(const std::string& text, const std::string& key) {
    if (text.empty() || key.empty()) return nullptr;
    const size_t at = text.find(key);
    return at == std::string::npos ? nullptr : text.data() + at;
}

// Tries every start position where the key still fits.
const char* nkStr_strcasestr(const std::string& text, const std::string& key) {
    if (text.empty() || key.empty()) return nullptr;
    for (size_t i = 0; i + key.size() <= text.size(); ++i)
        if (strncasecmp(text.data() + i, key.data(), key.size()) == 0) return text.data() + i;
    return nullptr;
}

const char* nkStr_strcasestr(const char* text, const char* key) {
    if (!text || !key || !*text || !*key) return nullptr;
    return strcasestr(text, key);
}

// Counts overlapping occurrences, since each search resumes one past the previous hit: "aa" in
// "aaaa" counts 3.
u32 nkStr_checkTextCount(const char* text, const char* key) {
    if (!searchArgsGiven(__func__, text, key)) return 0;
    if (!*key) return 0;  // an empty key would match everywhere
    u32 count = 0;
    for (const char* hit = std::strstr(text, key); hit; hit = std::strstr(hit + 1, key)) ++count;
    return count;
}

namespace {
// Copies at most capacity-1 characters and always terminates; false when cut.
bool copyCut(char* out, u32 capacity, const char* from, size_t length) {
    const bool fits = length < capacity;
    // capacity must be at least 1, and both callers check this before copying.
    const size_t n = fits ? length : capacity - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
    return fits;
}
}  // namespace

// Passes its own name so that failures are reported under this function.
u16 nkStr_getNextStringWithLimit(const char* text, const char* delimiter, char* out, u32 limit) {
    return nkstr_detail::getNextString(__func__, text, delimiter, out, limit);
}

// Copies the text between the first delimiter and the next one into out, after skipping blanks,
// cut to limit-1 characters. Example: text "a:  b:c" with delimiter ":" gives "b". With no
// delimiter, out is left empty; with no second delimiter, the copy runs to the end. Truncation is
// not reported.
u16 nkstr_detail::getNextString(const char* func, const char* text, const char* delimiter, char* out, u32 limit) {
    const char* missing = !text ? "text" : !delimiter ? "delimiter" : !out ? "textBuff" : nullptr;
    NK_CHECK_OR_RETURN_FN_IN(func, !missing, kNKErr_invalidPointer, missing);
    if (limit == 0) return kNKErr_OK;  // no room even for the terminator
    out[0] = '\0';
    const size_t dl = std::strlen(delimiter);
    // An empty delimiter would match at once, so it is treated as absent.
    const char* first = dl ? std::strstr(text, delimiter) : nullptr;
    if (!first) return kNKErr_OK;
    const char* start = skipBlanks(first + dl);
    const char* end = std::strstr(start, delimiter);
    copyCut(out, limit, start, end ? static_cast<size_t>(end - start) : std::strlen(start));
    return kNKErr_OK;
}

// Finds itemName in the title line and counts the delimiters from there to the end to learn its
// column. It then skips that many delimiters in the data line and copies the field up to the next
// delimiter. Example: title "A,B,C,", data "1,2,3," and item "B" give total 3 and remaining 2, so
// one delimiter is skipped and "2" is copied. Every field, the last one included, must end with a
// delimiter.
u16 nkStr_getItemString(const char* titleLine, const char* dataLine, const char* delimiter, const char* itemName,
                        char* out, u32 capacity) {
    struct {
        const void* p;
        const char* what;
    } const args[] = {{titleLine, "strLineTitle"}, {dataLine, "strLineData"}, {delimiter, "strDelimiter"},
                      {itemName, "strItemName"}, {out, "strBuff"}};
    for (const auto& a : args)
        NK_CHECK_OR_RETURN_FN(a.p, kNKErr_invalidPointer, a.what);
    NK_CHECK_OR_RETURN_FN(capacity != 0, kNKErr_invalidBufferSize, "capacity>0");
    out[0] = '\0';
    const u32 total = nkStr_checkTextCount(titleLine, delimiter);
    NK_CHECK_OR_RETURN_FN(total != 0, kNKErr_invalidFormat, "total");
    // The first case-insensitive occurrence is used, even when it lies inside a longer title.
    const char* title = *itemName ? strcasestr(titleLine, itemName) : nullptr;
    NK_CHECK_OR_RETURN_FN(title, kNKErr_invalidFormat, "ptr");
    const u32 remaining = nkStr_checkTextCount(title, delimiter);
    NK_CHECK_OR_RETURN_FN(remaining != 0, kNKErr_invalidFormat, "remaining");
    const size_t dl = std::strlen(delimiter);
    const char* ptr = dataLine;
    for (u32 index = total - remaining; index > 0 && ptr; --index) {
        ptr = std::strstr(ptr, delimiter);
        if (ptr) ptr += dl;
    }
    NK_CHECK_OR_RETURN_FN(ptr, kNKErr_invalidFormat, "ptr");
    const char* ptrEnd = std::strstr(ptr, delimiter);
    NK_CHECK_OR_RETURN_FN(ptrEnd, kNKErr_invalidFormat, "ptrEnd");
    // Unlike getNextString, a field too long for capacity is an error, although out still holds
    // the cut text.
    NK_CHECK_OR_RETURN_FN(copyCut(out, capacity, ptr, static_cast<size_t>(ptrEnd - ptr)), kNKErr_invalidBufferSize,
                          "strlen(value)<capacity");
    return kNKErr_OK;
}

// Returns a per-thread buffer that the next call on the same thread overwrites. Counts up to 1024
// print plainly with a trailing space, counts up to 0x100000 print in K, and larger ones print in
// M: 1536 gives "1.500 K".
const char* nkStr_getSizeString(u32 count) {
    thread_local char text[32];
    if (count >= 0x100001u)
        pf::number::format(text, sizeof(text), "%.3f M", count / 1048576.0);
    else if (count <= 1024u)
        std::snprintf(text, sizeof(text), "%u ", count);
    else
        pf::number::format(text, sizeof(text), "%.3f K", count / 1024.0);
    return text;
}

// Changes ASCII letters only and leaves other bytes as they are.
void nkStr_upperCaseString(char* text) {
    if (!text) return;
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void nkStr_lowerCaseString(char* text) {
    if (!text) return;
    for (; *text; ++text)
        if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
}

// Keeps empty pieces, so "a,,b" split on "," gives three pieces, and k matches give k+1 pieces. An
// empty delimiter returns the text whole.
std::vector<std::string> nkStr_split(const std::string& text, const std::string& delimiter) {
    if (delimiter.empty()) return {text};
    std::vector<std::string> pieces;
    size_t from = 0;
    for (;;) {
        const size_t at = text.find(delimiter, from);
        if (at == std::string::npos) break;
        pieces.push_back(text.substr(from, at - from));
        from = at + delimiter.size();
    }
    pieces.push_back(text.substr(from));
    return pieces;
}

// ---------------------------------------------------------------- number blocks

namespace {
// Reads a decimal int at word. Returns false, with *v left unchanged, when no number starts there.
bool convert(const char* word, int* v) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(word, &end, 10);
    if (end == word) return false;
    // "%d" semantics without its undefined behaviour on overflow: clamp.
    *v = n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
    return true;
}

// Parses a double through pf::number::parse and narrows it to float.
bool convert(const char* word, float* v) {
    char* end = nullptr;
    const double d = pf::number::parse(word, &end);
    if (end == word) return false;
    *v = static_cast<float>(d);
    return true;
}

// Reads up to width blank-separated numbers into buff. Returns the position after them, or the
// line end when the row is short, or nullptr when the text ends. A word that is not a number
// leaves its slot untouched and is skipped.
template <typename T>
const char* scan1d(const char* p, T* buff, int width) {
    for (int i = 0; i < width; ++i) {
        p = skipBlanks(p);
        if (!*p) return nullptr;
        // A short row stops at its line end rather than taking the next line's values.
        if (*p == '\n' || *p == '\r') return p;
        convert(p, &buff[i]);
        p = skipBlanks(wordEnd(p));
    }
    // Also nullptr when the values fill width and end exactly at the end of the string.
    return *p ? p : nullptr;
}

// Each row starts with a label word that is skipped, followed by width values. With reverseRows,
// the first text row fills the last buffer row, so with height 3 text row 0 goes to buffer row 2.
// Every row, the last included, must end with '\n', and the result points to the line after the
// block.
template <typename T>
char* scan2d(const char* p, T* buff, int width, int height, bool reverseRows) {
    for (int r = 0; r < height; ++r) {
        p = skipBlanks(wordEnd(skipBlanks(p)));  // the row label
        if (!*p) return nullptr;
        const int row = reverseRows ? height - 1 - r : r;
        p = scan1d(p, buff + static_cast<ptrdiff_t>(row) * width, width);
        if (!p) return nullptr;
        // Values beyond width on the same line are dropped by jumping to the next line.
        const char* lf = std::strchr(p, '\n');
        if (!lf) return nullptr;
        p = lf + 1;
    }
    return const_cast<char*>(p);
}

// The scanners' preconditions, asserted under the caller's name.
void assertScanArgs(const char* func, const char* ptr, const void* buff, int width, int height) {
    const char* broken = !ptr         ? "ptr!=NULL"
                         : !buff       ? "buff!=NULL"
                         : width <= 0  ? "width>0"
                         : height <= 0 ? "height>0"
                                       : nullptr;
    if (broken) nkDebug_assertFail(__FILE__, nullptr, func, __LINE__, broken);
}
}  // namespace

char* nkStr_scanInt_1D(const char* ptr, int* buff, int width) {
    // One-dimensional scans pass height 1, so only ptr, buff and width are actually checked.
    assertScanArgs(__func__, ptr, buff, width, 1);
    return const_cast<char*>(scan1d(ptr, buff, width));
}

char* nkStr_scanFloat_1D(const char* ptr, float* buff, int width) {
    assertScanArgs(__func__, ptr, buff, width, 1);
    return const_cast<char*>(scan1d(ptr, buff, width));
}

char* nkStr_scanInt_2D(const char* ptr, int* buff, int width, int height, bool reverseRows) {
    assertScanArgs(__func__, ptr, buff, width, height);
    return scan2d(ptr, buff, width, height, reverseRows);
}

char* nkStr_scanFloat_2D(const char* ptr, float* buff, int width, int height, bool reverseRows) {
    assertScanArgs(__func__, ptr, buff, width, height);
    return scan2d(ptr, buff, width, height, reverseRows);
}
