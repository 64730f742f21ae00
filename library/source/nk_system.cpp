// System utilities: version, N-dimensional blocks, child processes, the
// display-sleep hold, memory use and the hardware address.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/pf_host.h"
#include "nk_spec.h"
#include "nk_utils.h"
#include "power/pf_power.h"

// Builds the version text once, on the first call, and keeps it in a function-local static, so the
// returned pointer stays valid for the rest of the program.
const char* Nerrakit_GetVersion() {
    static const std::string version = [] {
        char text[32];
        std::snprintf(text, sizeof(text), "Nerrakit-%d.%d.%d", 3, 27, 0);
        return std::string(text);
    }();
    return version.c_str();
}

// ---------------------------------------------------------------- N-dimensional blocks

void* nkUtil_alignedMemory_alloc(int dataType, u16 dimensions, const u16* sizes, u32* totalBytes) {
    // dataType indexes k_nkDataSize, so it must lie in 0..9. dimensions must lie in 1..16 and
    // sizes must not be null; any other input reports invalidParam and gives null.
    NK_GUARD(dataType >= 0 && dataType <= 9 && dimensions != 0 && dimensions <= 16 && sizes,
        NK_REPORT_FN(kNKErr_invalidParam, ""), nullptr);
    // Sizes come from callers' data: every product and sum is checked.
    u64 tableBytes = 0, rows = 1;
    bool overflow = false;
    // For every level but the last, rows becomes the product of sizes[0..k] and the table area
    // grows by one 8-byte pointer per row. With sizes {2,3,4}, rows goes 2 then 6 and tableBytes
    // goes 16 then 64.
    for (u16 k = 0; k + 1 < dimensions; ++k) {
        overflow |= __builtin_mul_overflow(rows, static_cast<u64>(sizes[k]), &rows);
        overflow |= __builtin_add_overflow(tableBytes, rows * 8, &tableBytes) || rows > UINT64_MAX / 8;
    }
    // The data is rows times the last size, times the element size. The extra 16+7 bytes cover the
    // 8-byte pad header plus up to 7 bytes of alignment padding, with room left for rounding.
    u64 elements = rows, dataBytes = 0, block = 0;
    overflow |= __builtin_mul_overflow(elements, static_cast<u64>(sizes[dimensions - 1]), &elements);
    overflow |= __builtin_mul_overflow(elements, static_cast<u64>(k_nkDataSize[dataType]), &dataBytes);
    overflow |= __builtin_add_overflow(tableBytes, dataBytes, &block);
    overflow |= __builtin_add_overflow(block, u64{16 + 7}, &block);
    // The size told is the layout's: header room, tables and data, rounded down.
    // The allocation is rounded up instead, so any padding and the header fit.
    const u64 layout = (block - 7) & ~u64{7};
    block &= ~u64{7};
    // totalBytes is a u32, so the allocation must fit in 32 bits. Any overflow flagged above also
    // rejects the request here.
    NK_GUARD(!overflow && block <= UINT32_MAX, NK_REPORT_FN(kNKErr_invalidParam, ""), nullptr);
    if (totalBytes) *totalBytes = static_cast<u32>(layout);
    // calloc zero-fills, so the data starts out all zero bytes.
    u8* raw = static_cast<u8*>(std::calloc(static_cast<size_t>(block), 1));
    NK_GUARD(raw, NK_REPORT_FN(kNKErr_memoryAllocationFailed, ""), nullptr);
    // pad moves the header to the next 8-byte boundary. The negative pad is stored in the header
    // just before base so the free function can step back to raw. For example, if raw%8 is 3, pad
    // is 5, the header holds -5, and base is raw+13.
    const size_t pad = (8 - reinterpret_cast<uintptr_t>(raw) % 8) % 8;
    const i64 negPad = -static_cast<i64>(pad);
    std::memcpy(raw + pad, &negPad, sizeof(negPad));
    u8* base = raw + pad + 8;

    // Level k's table holds one pointer per row of level k+1; the last level's
    // pointers go into the data, one row of sizes[last] elements apart.
    void** table = reinterpret_cast<void**>(base);
    // Second pass over the same products as above. The first pass has already bounded them, so no
    // overflow checks are needed here. The pass finds where the last table ends and the data
    // begins.
    u64 count = 1;
    u8* next = base;
    for (u16 k = 0; k + 1 < dimensions; ++k) {
        count *= sizes[k];
        next += count * 8;
    }
    u8* data = next;
    count = 1;
    // Each level's table follows the one before it. For {2,3,4}, level 0 is at base with 2 entries
    // pointing 24 bytes apart into the level-1 table at base+16. Level 1's 6 entries point into
    // the data at base+64, one row of 4 elements apart.
    for (u16 k = 0; k + 1 < dimensions; ++k) {
        count *= sizes[k];
        void** childTable = table + count;
        const bool last = k + 2 == dimensions;
        const u64 stride = last ? static_cast<u64>(sizes[k + 1]) * k_nkDataSize[dataType] : sizes[k + 1] * 8ull;
        u8* target = last ? data : reinterpret_cast<u8*>(childTable);
        for (u64 i = 0; i < count; ++i) table[i] = target + i * stride;
        table = childTable;
    }
    // The caller indexes the block as p[i][j]... and must hand it back to
    // nkUtil_alignedMemory_free, because base is not the pointer calloc returned.
    return base;
}

void nkUtil_alignedMemory_free(void* p) {
    // Null is ignored.
    if (!p) return;
    u8* base = static_cast<u8*>(p);
    i64 negPad = 0;
    // Reads the negative pad stored in the 8 bytes before p. base-8 plus that pad is the address
    // calloc returned.
    std::memcpy(&negPad, base - 8, sizeof(negPad));
    std::free(base - 8 + negPad);
}

// ---------------------------------------------------------------- child processes

int nkUtil_launchProcess(const char* command, const char* outputPath) {
    // A return of 0 means failure, since 0 is never a child's pid.
    NK_GUARD(command, NK_REPORT_FN(kNKErr_invalidParam, "command!=NULL"), 0);
    NK_GUARD(strlen(command) > 0, NK_REPORT_FN(kNKErr_invalidParam, "strlen(command)>0"), 0);
    std::vector<std::string> words;
    // Splits only on blanks and tabs, with no quoting or escaping. "/bin/echo  a b" becomes
    // {"/bin/echo","a","b"}, so an argument cannot contain a blank.
    for (const char* p = command; *p;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* start = p;
        while (*p && *p != ' ' && *p != '\t') ++p;
        if (p > start) words.emplace_back(start, p);
    }
    // A command made only of blanks leaves no words.
    NK_GUARD(!words.empty(), NK_REPORT_FN(kNKErr_invalidParam, "strlen(command)>0"), 0);
    std::vector<char*> argv;
    // argv points into the strings held by words, which live until the function returns, after the
    // spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // The child starts with an empty environment.
    char* envp[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Opens the output file on descriptor 0 for appending, creating it with mode 0644. It then
    // copies descriptor 0 onto stdout and stderr and closes 0. The dup2 actions must come before
    // the close, and the child is left without a stdin.
    if (outputPath && *outputPath) {
        posix_spawn_file_actions_addopen(&actions, 0, outputPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
        posix_spawn_file_actions_addclose(&actions, 0);
    }
    pid_t pid = 0;
    // posix_spawn does not search PATH, so the first word must be a path to the program.
    const int psx_err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp);
    // The file actions are only needed by the spawn call itself.
    posix_spawn_file_actions_destroy(&actions);
    if (psx_err != 0) {
        std::printf("posix_spawn failed: %d %s\n", psx_err, std::strerror(psx_err));
        NK_REPORT_FN(kNKErr_processCreationFailed, "psx_err==0");
        return 0;
    }
    // The child is not waited for here; nkUtil_performProcess and nkUtil_killProcess reap it.
    return pid;
}

namespace {
// The child's wait status once it has ended; -1 when it could not be waited for.
int waitForChild(pid_t pid) {
    int st = -1;
    // Repeats waitpid only while it is interrupted by a signal. Any other failure ends the loop.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return st;
}

// Waits for a started child and hands back its wait status; one that did not
// start is reported under the caller's name.
u16 awaitChild(const char* func, pid_t pid, int* status) {
    // A pid of 0 from a failed launch is reported under func and nothing is waited for.
    NK_CHECK_OR_RETURN_FN_IN(func, pid > 0, kNKErr_processCreationFailed, "pid>0");
    const int st = waitForChild(pid);
    // status is the raw wait status, to be decoded with WIFEXITED, WEXITSTATUS and related macros.
    if (status) *status = st;
    return kNKErr_OK;
}
}  // namespace

u16 nkUtil_performProcess(const char* command, const char* outputPath, int* status) {
    NK_CHECK_OR_RETURN_FN(command, kNKErr_invalidParam, "command!=NULL");
    // A failed launch is reported by nkUtil_launchProcess, then again by awaitChild under this
    // function's name.
    return awaitChild(__func__, nkUtil_launchProcess(command, outputPath), status);
}

u16 nkUtil_performProcessArgs(const std::vector<std::string>& argv, int* status) {
    // The program must be given by absolute path, because posix_spawn does not search PATH.
    NK_CHECK_OR_RETURN_FN(!argv.empty() && !argv[0].empty() && argv[0][0] == '/',
        kNKErr_invalidParam, "!argv.empty()&&argv[0][0]=='/'");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // posix_spawn takes non-const char pointers, hence the const_cast.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char* noEnv[] = {nullptr};
    pid_t pid = 0;
    // With no file actions, the child inherits this process's stdin, stdout and stderr.
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), noEnv) != 0) pid = 0;
    return awaitChild(__func__, pid, status);
}

u16 nkUtil_killProcess(int pid) {
    NK_CHECK_OR_RETURN_FN(pid > 0, kNKErr_invalidParam, "pid>0");
    // SIGKILL cannot be caught. The wait that follows reaps the child.
    kill(pid, SIGKILL);
    const int status = waitForChild(pid);
    // Returns 0xFFFF when the wait status shows neither a normal exit nor death by a signal.
    NK_CHECK_OR_RETURN_FN(WIFEXITED(status) || WIFSIGNALED(status), 0xFFFF, "WIFEXITED(status)||WIFSIGNALED(status)");
    return kNKErr_OK;
}

// ---------------------------------------------------------------- display sleep

namespace {
// Guards both the list of holds and the logged flag.
std::mutex g_sleepLock;
// Each call that disables sleep adds one handle. One enabling call releases them all.
std::vector<int> g_sleepHolds;
bool g_noManagerLogged = false;
}  // namespace

u16 nkSys_enableSystemSleep(bool enable) {
    std::lock_guard<std::mutex> lock(g_sleepLock);
    if (enable) {
        // Releases every hold taken, so any number of disabling calls is undone by a single
        // enabling call.
        for (int h : g_sleepHolds) pf::power::release(h);
        g_sleepHolds.clear();
        return kNKErr_OK;
    }
    int handle = -1;
    // handle is only filled and kept when the result is taken.
    switch (pf::power::inhibitDisplaySleep("Factory Test", "Factory Test", &handle)) {
        case pf::power::Result::taken:
            g_sleepHolds.push_back(handle);
            return kNKErr_OK;
        case pf::power::Result::unavailable:
            // Hosts without a login manager have no idle blanking to hold off.
            if (!g_noManagerLogged) {
                std::fprintf(stderr, "nkSys_enableSystemSleep: no login manager, display sleep left as it is\n");
                g_noManagerLogged = true;
            }
            return kNKErr_OK;
        case pf::power::Result::refused:
            break;
    }
    // A refusal keeps no handle and returns 0xFFFF.
    return 0xFFFF;
}

// ---------------------------------------------------------------- memory and address

double nkSys_processMemUsage() {
    const int64_t bytes = pf::host::residentBytes();
    // A negative count means the size is unknown, and it is reported as 0.
    if (bytes < 0) return 0.0;
    // Converts bytes to MiB through float, so for example 52428800 bytes gives 50.0. Only float
    // precision is kept.
    return static_cast<float>(bytes) / 1048576.0f;
}

const char* nkUtil_getMacAddress() {
    // One buffer is shared by all callers, and the returned pointer always points to it.
    static char address[32] = "";
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    // An empty buffer means no address has been found yet.
    if (!address[0]) {
        char found[32];
        // Kept once found; until then every call looks again.
        if (pf::host::primaryHardwareAddress(found, sizeof(found))) std::memcpy(address, found, sizeof(address));
    }
    return address;
}
