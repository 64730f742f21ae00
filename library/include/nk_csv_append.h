// Rows appended to station CSV files, and the property list beside one: shared by
// the library's writers and by the framework's, which must write the same files.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "nk_typedef.h"

namespace nkcsv {

// The readers cannot unquote, so a cell must not hold a separator, a quote or a
// line end: ',' becomes ';', '"' becomes '\'', CR, LF and the other control
// characters but tab a blank. A quote would make standard readers take the cells
// up to the next quote as one.
// A byte that is not part of a UTF-8 character becomes U+FFFD, so a property list
// can always carry the cell.
std::string safeCell(const char* text);
std::string safeCell(const std::string& text);

// Text a property list can carry: UTF-8 of characters XML allows. The length of
// the character at `at`, or 0 when none starts there.
size_t plistCharLength(std::string_view text, size_t at);
bool isPlistText(std::string_view text);
// The text with each byte that starts no such character replaced: a control
// character by a blank, any other by U+FFFD.
std::string plistText(std::string_view text);

// Whether a file opened for reading ("a+" or "r+") ends with a line end or is
// empty; the stream is left at the end.
bool endsWithLineEnd(FILE* fp);

// Appends to a CSV file under one lock for every CSV file the library appends rows
// to: `block(existed)` gives the text to add (with the header when the file is new
// or empty), written in one write, after a line end when the file's last line was
// left unfinished (a crash mid-append). A write or close that fails takes the partial
// text back. A new file is written whole beside its place and renamed into it, unless
// another program made it meanwhile (then the block for an existing file is appended),
// so that it never shows a header without its first row.
// 0, 0xE043 (cannot be opened) or 0xE044 (write or close failed).
u16 appendToCsvFile(const std::string& fileName, const std::function<std::string(bool existed)>& block);

// The property list beside a CSV file: its extension replaced by ".plist", or
// ".plist" added when the file's own name has no '.'.
std::string defaultPlistPath(const std::string& csvPath);

}  // namespace nkcsv
