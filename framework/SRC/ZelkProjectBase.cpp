// The base of a station project and its built-in script commands.
#include "ZelkProjectBase.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ZelkCrestel.h"
#include "ZelkError.h"
#include "ZelkLogManager.h"
#include "ZelkSpecManager.h"

namespace {

// Each tag heads its command's banner line and is passed to the error macros ending in _IN as the
// place where a failure happened.
constexpr const char* kOpenLogFile = "[Zelk_ProjectBase OpenLogFile:]";
constexpr const char* kSetVerboseLevel = "[Zelk_ProjectBase SetVerboseLevel:]";
constexpr const char* kPrintTestStart = "[Zelk_ProjectBase PrintTestStart:]";
constexpr const char* kSpecInit = "[Zelk_ProjectBase SpecInit:]";
constexpr const char* kSpecList = "[Zelk_ProjectBase SpecList:]";
constexpr const char* kSpecGeneratePlist = "[Zelk_ProjectBase SpecGeneratePlist:]";
constexpr const char* kSetScreenImage = "[Zelk_ProjectBase SetScreenImage:]";
constexpr const char* kSetScreenColor = "[Zelk_ProjectBase SetScreenColor:]";
constexpr const char* kSetScreenUnitName = "[Zelk_ProjectBase SetScreenUnitName:]";
constexpr const char* kSetScreenMessage = "[Zelk_ProjectBase SetScreenMessage:]";

// SetStationId casts an id to unsigned before comparing it with this count.
constexpr SInt32 kStationIdCount = 24;  // ids 0..23

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isEmpty(const char* text) { return !text || text[0] == '\0'; }

// Cuts the text at its first blank.
void cutAtBlank(char* text) {
    while (*text && !isBlank(*text)) ++text;
    *text = '\0';
}

// The start of the next word: past the current word and the blanks after it.
char* nextWord(char* text) {
    while (*text && !isBlank(*text)) ++text;
    while (isBlank(*text)) ++text;
    return text;
}

// One unsigned number of the given base, the whole token (hex with its "0x"); false
// for anything else. Values saturate, so a huge number is refused by the range check.
bool readToken(const char*& p, bool hex, unsigned long& value) {
    while (isBlank(*p)) ++p;
    // In hex mode the "0x" prefix is required, and the call fails before reading any digit without
    // it; this is how readColour tells its two passes apart.
    if (hex) {
        if (p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return false;
        p += 2;
    }
    const char* start = p;
    value = 0;
    while (hex ? std::isxdigit(static_cast<unsigned char>(*p)) : std::isdigit(static_cast<unsigned char>(*p))) {
        // A digit's value comes from its ASCII offset, and a letter's comes from counting up from
        // 'a' after lowering it; e.g. "0x1F" gives 1, then 1*16+15 = 31.
        const unsigned digit = std::isdigit(static_cast<unsigned char>(*p))
                                   ? unsigned(*p - '0')
                                   : unsigned(std::tolower(static_cast<unsigned char>(*p)) - 'a' + 10);
        value = value > 0xFFFFFFFFul ? value : value * (hex ? 16 : 10) + digit;
        ++p;
    }
    // The token needs at least one digit and must end at a blank or the end of the text, so "12,"
    // or a bare "0x" fails.
    return p != start && (*p == '\0' || isBlank(*p));
}

// Four values "R G B A", all decimal or all "0x" hexadecimal, each below 256.
bool readColour(const char* text, UInt8 rgba[4]) {
    // Decimal is tried first. "0x10" fails that pass because 'x' follows the digit 0, and the hex
    // pass then parses from the start again; a mix such as "10 0x20 ..." fails both passes.
    for (bool hex : {false, true}) {
        const char* p = text;
        unsigned long v[4];
        bool ok = true;
        for (int i = 0; i < 4 && ok; ++i) ok = readToken(p, hex, v[i]);
        if (!ok) continue;
        for (int i = 0; i < 4; ++i) {
            // When a pass has parsed all four tokens, any value over 255 ends the search with
            // false without trying the other base; e.g. "300 0 0 0".
            if (v[i] > 255) return false;
            rgba[i] = static_cast<UInt8>(v[i]);
        }
        return true;
    }
    return false;
}

// Copies text into a field of `size` bytes; 17 when it is null, empty or does not fit.
SInt32 copyField(char* field, size_t size, const char* text) {
    // This check comes before strlen, which needs a valid string.
    if (isEmpty(text)) return kZErr_invalidParam;
    const size_t length = std::strlen(text);
    // The terminator needs a byte too, so a field of 16 bytes takes at most 15 characters.
    if (length >= size) return kZErr_invalidParam;
    // length + 1 copies the terminator as well.
    std::memcpy(field, text, length + 1);
    return kZErr_OK;
}

}  // namespace

// The log manager is created in the initializer list, so every later step can report through lm_.
// The spec manager passed in is owned from here on, because the destructor deletes it.
Zelk_ProjectBase::Zelk_ProjectBase(iZelk_SpecManager* specManager, SInt32 mtDevCreationMethod)
    : lm_(ZLM_Create()), mtDevCreationMethod_(mtDevCreationMethod), sm_(specManager) {
    // Level 3 is the starting verbosity; the SetVerboseLevel command later replaces it with a
    // 1-based value from a script.
    ZLM_SetVerboseLevel(lm_, 3);
    // Each row ties a script word to a member function. The loop wraps each member pointer in a
    // lambda bound to this object, so the registry holds plain callables, and RegisterCommand can
    // add more of the same kind.
    const struct {
        const char* word;
        SInt32 (Zelk_ProjectBase::*method)(char*);
    } builtIn[] = {
        {"OpenLogFile", &Zelk_ProjectBase::OpenLogFile},
        {"SetVerboseLevel", &Zelk_ProjectBase::SetVerboseLevel},
        {"PrintTestStart", &Zelk_ProjectBase::PrintTestStart},
        {"SpecInit", &Zelk_ProjectBase::SpecInit},
        {"SpecList", &Zelk_ProjectBase::SpecList},
        {"SpecGeneratePlist", &Zelk_ProjectBase::SpecGeneratePlist},
        {"SetScreenImage", &Zelk_ProjectBase::SetScreenImage},
        {"SetScreenColor", &Zelk_ProjectBase::SetScreenColor},
        {"SetScreenUnitName", &Zelk_ProjectBase::SetScreenUnitName},
        {"SetScreenMessage", &Zelk_ProjectBase::SetScreenMessage},
    };
    for (const auto& c : builtIn) {
        const auto method = c.method;
        // RegisterCommand appends the colon, so this entry is stored and looked up as, e.g.,
        // "SpecInit:".
        RegisterCommand(c.word, [this, method](char* argument) { return (this->*method)(argument); });
    }
}

// With no spec manager and creation method 0, SetSpecManager can supply a manager later.
Zelk_ProjectBase::Zelk_ProjectBase() : Zelk_ProjectBase(nullptr, 0) {}

// The spec manager is deleted here, so one handed to the constructor or to SetSpecManager must not
// be deleted elsewhere.
Zelk_ProjectBase::~Zelk_ProjectBase() {
    ZSP_Delete(&sm_);
    ZLM_Delete(&lm_);
}

// ------------------------------------------------------------------ registry

void Zelk_ProjectBase::RegisterCommand(const std::string& word, tZelk_ProjectCommand command) {
    // registryLock_ guards commands_ against registration and lookup running at once; registering
    // a word again replaces the earlier command.
    std::lock_guard<std::mutex> hold(registryLock_);
    commands_[word + ":"] = std::move(command);
}

// The name must carry the trailing colon, as in PerformCommand.
bool Zelk_ProjectBase::RespondsToCommand(const char* name) const {
    if (!name) return false;
    std::lock_guard<std::mutex> hold(registryLock_);
    return commands_.count(name) > 0;
}

// An unknown or null name gives kZErr_notSupported.
SInt32 Zelk_ProjectBase::PerformCommand(const char* name, const char* argument) {
    tZelk_ProjectCommand command;
    {
        std::lock_guard<std::mutex> hold(registryLock_);
        const auto found = name ? commands_.find(name) : commands_.end();
        if (found == commands_.end()) return kZErr_notSupported;
        // The callable is copied out and run after the lock is released, so a command may itself
        // call RegisterCommand or RespondsToCommand without taking the non-recursive registryLock_
        // twice.
        command = found->second;
    }
    // Commands write into their argument through cutAtBlank, so each gets a zero-filled local
    // copy. The caller's text stays as it was, a null argument becomes an empty string, and longer
    // text is cut to kArgumentSize - 1 bytes with its terminator kept.
    char copy[kArgumentSize] = {};
    if (argument) std::strncpy(copy, argument, sizeof(copy) - 1);
    return command(copy);
}

// ------------------------------------------------------------------ settings

SInt32 Zelk_ProjectBase::SetStationId(SInt32 id) {
    // The unsigned cast folds both range ends into one compare: -1 becomes 0xFFFFFFFF and fails
    // just as 24 does.
    ZERR_CHECK_OR_RETURN(lm_, static_cast<UInt32>(id) < static_cast<UInt32>(kStationIdCount), kZErr_invalidParam);
    stationId_ = id;
    return kZErr_OK;
}

SInt32 Zelk_ProjectBase::SetSerialNumber(const char* text) {
    // Empty or too-long text leaves serialNum_ unchanged and is reported.
    const SInt32 code = copyField(serialNum_, sizeof(serialNum_), text);
    if (code != kZErr_OK) ZERR_REPORT(lm_, code);
    return code;
}

SInt32 Zelk_ProjectBase::SetCsvFileName(const char* text) {
    const SInt32 code = copyField(csvFileName_, sizeof(csvFileName_), text);
    if (code != kZErr_OK) ZERR_REPORT(lm_, code);
    return code;
}

SInt32 Zelk_ProjectBase::SetLogRelay(UInt32 relayId, iZelk_LogRelay* relay) {
    return ZLM_SetLogRelay(lm_, relayId, relay);
}

SInt32 Zelk_ProjectBase::SetCrestel(const std::shared_ptr<iZelk_Crestel>& board) {
    ZERR_CHECK_OR_RETURN(lm_, board, kZErr_invalidParam);
    std::lock_guard<std::mutex> hold(boardLock_);
    // GetCrestel reads board_ through lock(), so the project does not keep the board alive; a null
    // board is refused.
    board_ = board;
    return kZErr_OK;
}

std::shared_ptr<iZelk_Crestel> Zelk_ProjectBase::GetCrestel() const {
    std::lock_guard<std::mutex> hold(boardLock_);
    // This is null once every owner of the board has released it.
    return board_.lock();
}

SInt32 Zelk_ProjectBase::SetMtUsbDev(tZelk_MtUsbDevPlace* place) {
    ZERR_CHECK_OR_RETURN(lm_, place, kZErr_invalidParam);
    // The project keeps the address of a slot, not the device. GetMtUsbDevice loads the slot on
    // each call, so a device later placed into or taken out of the slot is seen without calling
    // this again.
    mtUsbDevPlace_ = place;
    return kZErr_OK;
}

iZelk_UsbDevice* Zelk_ProjectBase::GetMtUsbDevice() const {
    tZelk_MtUsbDevPlace* place = mtUsbDevPlace_.load();
    return place ? place->load() : nullptr;
}

SInt32 Zelk_ProjectBase::SetScreenControl(iZelk_TamberCalUiControl* control) {
    ZERR_CHECK_OR_RETURN(lm_, control, kZErr_invalidParam);
    screen_ = control;
    return kZErr_OK;
}

SInt32 Zelk_ProjectBase::SetTamberHost(iZelk_TamberHost* host) {
    ZERR_CHECK_OR_RETURN(lm_, host, kZErr_invalidParam);
    host_ = host;
    return kZErr_OK;
}

SInt32 Zelk_ProjectBase::SetSpecManager(iZelk_SpecManager* specManager) {
    ZERR_CHECK_OR_RETURN(lm_, specManager, kZErr_invalidParam);
    // Replacing the manager deletes the old one, which is owned here; the compare keeps a second
    // call with the current manager from deleting it.
    if (specManager != sm_) ZSP_Delete(&sm_);
    sm_ = specManager;
    return kZErr_OK;
}

// ------------------------------------------------------------------ commands

SInt32 Zelk_ProjectBase::OpenLogFile(char* argument) {
    ZLM_PrintText(lm_, 1, "*** %s ***", kOpenLogFile);
    ZERR_CHECK_OR_RETURN_IN(lm_, kOpenLogFile, !isEmpty(argument), kZErr_invalidParam);
    // A log file path can have no blanks, so only the first word is used; the "a+" mode appends to
    // an existing file.
    cutAtBlank(argument);
    ZLM_PrintText(lm_, 1, "\"%s\" \"%s\"", argument, "a+");
    const SInt32 code = ZLM_OpenLogFile(lm_, argument, "a+");
    if (code != kZErr_OK) ZERR_REPORT_IN(lm_, kOpenLogFile, code);
    return code;
}

SInt32 Zelk_ProjectBase::SetVerboseLevel(char* argument) {
    ZLM_PrintText(lm_, 0, "*** %s ***", kSetVerboseLevel);
    long value = 0;
    bool ok = !isEmpty(argument);
    if (ok) {
        char* end = nullptr;
        errno = 0;
        // errno is cleared first so that an overflow is seen, and trailing blanks are skipped
        // before the end check.
        value = std::strtol(argument, &end, 10);
        while (end && isBlank(*end)) ++end;
        // Only a whole decimal 1..5 with nothing but blanks after it is accepted: "3 " passes,
        // while "3x", "0" and "6" fail.
        ok = end != argument && end && *end == '\0' && errno == 0 && value >= 1 && value <= 5;
    }
    ZERR_CHECK_OR_RETURN_IN(lm_, kSetVerboseLevel, ok, kZErr_invalidParam);
    ZLM_PrintText(lm_, 0, "[vbsLvl=%d]", static_cast<int>(value));
    // The script counts from 1 and the log manager from 0, so "3" sets level 2.
    ZLM_SetVerboseLevel(lm_, static_cast<SInt32>(value - 1));
    return kZErr_OK;
}

SInt32 Zelk_ProjectBase::PrintTestStart(char* argument) {
    ZLM_PrintText(lm_, 1, "*** %s ***", kPrintTestStart);
    // The title is the first word with each '_' turned into a space, so "Final_Test rest" prints
    // as "Final Test"; it stops at kArgumentSize - 1 bytes.
    char title[kArgumentSize] = {};
    if (argument) {
        size_t n = 0;
        while (argument[n] && !isBlank(argument[n]) && n < sizeof(title) - 1) {
            title[n] = argument[n] == '_' ? ' ' : argument[n];
            ++n;
        }
    }
    if (title[0] == '\0') {
        ZLM_PrintError(lm_, "invalid station name");
        ZERR_REPORT_IN(lm_, kPrintTestStart, kZErr_invalidParam);
        return kZErr_invalidParam;
    }
    // Each test start resets the spec table before printing its banner.
    ZSP_InitSpecTable(sm_);
    // The calendar year: a week-based year shows the wrong year around New Year.
    char now[64] = {};
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    // localtime_r fills this local tm rather than the shared static one that localtime uses.
    localtime_r(&t, &local);
    std::strftime(now, sizeof(now), "%Y-%m-%d %H:%M:%S", &local);
    ZLM_PrintString(lm_, 0, "**************************************************\n* %s\n* %s\n", title, now);
    ZLM_PrintString(lm_, 0, "* SN:      %s\n", serialNum_);
    return kZErr_OK;
}

SInt32 Zelk_ProjectBase::SpecInit(char*) {
    ZLM_PrintText(lm_, 0, "*** %s ***", kSpecInit);
    const SInt32 code = ZSP_InitSpecTable(sm_);
    if (code == kZErr_OK) ZLM_PrintText(lm_, 0, "[DONE]");
    else ZERR_REPORT_IN(lm_, kSpecInit, code);
    return code;
}

SInt32 Zelk_ProjectBase::SpecList(char*) {
    ZLM_PrintText(lm_, 0, "*** %s ***", kSpecList);
    // The spec manager prints its list through this project's log manager.
    const SInt32 code = ZSP_ListSpec(sm_, lm_);
    if (code == kZErr_OK) ZLM_PrintText(lm_, 0, "[DONE]");
    else ZERR_REPORT_IN(lm_, kSpecList, code);
    return code;
}

SInt32 Zelk_ProjectBase::SpecGeneratePlist(char* argument) {
    ZLM_PrintText(lm_, 0, "*** %s ***", kSpecGeneratePlist);
    // The result of ZSP_GeneratePlist is returned as it is, with no [DONE] line or report here.
    return ZSP_GeneratePlist(lm_, argument);
}

SInt32 Zelk_ProjectBase::SetScreenImage(char* argument) {
    ZLM_PrintText(lm_, 0, "*** %s ***", kSetScreenImage);
    // screen_ is loaded once, so the checks and the call below use the same control even if
    // SetScreenControl runs in the meantime.
    iZelk_TamberCalUiControl* screen = screen_.load();
    SInt32 code = kZErr_OK;
    // The control is checked before the argument, so kZErr_objectNotAvailable takes precedence
    // over a bad argument.
    if (!screen) code = kZErr_objectNotAvailable;
    else if (isEmpty(argument)) code = kZErr_invalidParam;
    else code = screen->SetScreenImage(argument);
    if (code == kZErr_OK) {
        ZLM_PrintText(lm_, 0, "[DONE] img=\"%s\"", argument);
        return code;
    }
    // Every failure, a missing control included, prints the usage text.
    ZERR_REPORT_IN(lm_, kSetScreenImage, code);
    ZLM_PrintError(lm_, "SetScreenImage needs the path name of the image file");
    ZLM_PrintText(lm_, 0, "Usage:\tSetScreenImage imageFilePathName\n\t\tno space allowed within the imageFilePathName");
    return code;
}

SInt32 Zelk_ProjectBase::SetScreenColor(char* argument) {
    ZLM_PrintText(lm_, 1, "*** %s ***", kSetScreenColor);
    iZelk_TamberCalUiControl* screen = screen_.load();
    UInt8 c[4] = {};
    SInt32 code = kZErr_OK;
    // readColour fills c only when it accepts all four values.
    if (!screen) code = kZErr_objectNotAvailable;
    else if (isEmpty(argument) || !readColour(argument, c)) code = kZErr_invalidParam;
    else code = screen->SetScreenBackgroundColorR(c[0], c[1], c[2], c[3]);
    ZERR_CHECK_OR_RETURN_IN(lm_, kSetScreenColor, code == kZErr_OK, code);
    ZLM_PrintText(lm_, 1, "[DONE] R:0x%02X G:0x%02X B:0x%02X A:0x%02X", c[0], c[1], c[2], c[3]);
    return code;
}

SInt32 Zelk_ProjectBase::SetScreenUnitName(char* argument) {
    ZLM_PrintText(lm_, 1, "*** %s ***", kSetScreenUnitName);
    iZelk_TamberCalUiControl* screen = screen_.load();
    SInt32 code = kZErr_OK;
    if (!screen) code = kZErr_objectNotAvailable;
    else if (isEmpty(argument)) code = kZErr_invalidParam;
    else code = screen->SetScreenUnitName(argument);
    if (code == kZErr_OK) {
        ZLM_PrintText(lm_, 1, "[DONE] unitName=\"%s\"", argument);
        return code;
    }
    ZERR_REPORT_IN(lm_, kSetScreenUnitName, code);
    ZLM_PrintError(lm_, "SetScreenUnitName needs unitName");
    ZLM_PrintText(lm_, 0, "Usage:\tSetScreenUnitName unitName\n\t\tno space allowed within unitName");
    return code;
}

SInt32 Zelk_ProjectBase::SetScreenMessage(char* argument) {
    ZLM_PrintText(lm_, 0, "*** %s ***", kSetScreenMessage);
    iZelk_TamberCalUiControl* screen = screen_.load();
    UInt8 c[4] = {};
    char* message1 = argument;
    char* message2 = nullptr;
    SInt32 code = kZErr_OK;
    if (!screen) {
        code = kZErr_objectNotAvailable;
    } else if (isEmpty(argument)) {
        code = kZErr_invalidParam;
    } else {
        // The text reads "message1 message2 R G B A": message2 starts at the second word and the
        // colour at the third. E.g. "Ready Go 255 0 0 255" gives "Ready", "Go" and 255, 0, 0, 255.
        message2 = nextWord(message1);
        char* colour = *message2 ? nextWord(message2) : message2;
        // Both messages and a valid colour must be present before anything is cut.
        if (*message2 == '\0' || *colour == '\0' || !readColour(colour, c)) {
            code = kZErr_invalidParam;
        } else {
            // The cuts come after readColour, because cutting message2 puts a terminator in front
            // of the colour text.
            cutAtBlank(message1);
            cutAtBlank(message2);
            code = screen->SetScreenMessage(message1, message2, c[0], c[1], c[2], c[3]);
        }
    }
    if (code == kZErr_OK) {
        ZLM_PrintText(lm_, 0, "[DONE]\n\tmessage1=\"%s\"\n\tmessage2=\"%s\"\n\tR:0x%02X G:0x%02X B:0x%02X A:0x%02X",
                      message1, message2, c[0], c[1], c[2], c[3]);
        return code;
    }
    ZERR_REPORT_IN(lm_, kSetScreenMessage, code);
    ZLM_PrintError(lm_, "SetScreenMessage needs message1, message2, R, G, B, A");
    ZLM_PrintText(lm_, 0,
                  "Usage:\tSetScreenMessage message1 message2 R G B A\n\t\tno space allowed within the message1 and "
                  "message2\n\t\tRGBA value should be 0~255");
    return code;
}
