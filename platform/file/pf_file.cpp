#include "pf_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace pf::file {

namespace {

std::atomic<WriteFault> g_writeFault{nullptr};

// The writer of a temporary named ".nk-<pid>-<serial>.tmp": false when the name is not one.
bool tempOwner(const char* name, pid_t& pid, unsigned long long& serial) {
    static constexpr char kHead[] = ".nk-";
    static constexpr char kTail[] = ".tmp";
    if (std::strncmp(name, kHead, sizeof(kHead) - 1) != 0) return false;
    const char* p = name + sizeof(kHead) - 1;
    long long id = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 10) id = id * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || id <= 0 || id > INT_MAX) return false;
    const char* first = ++p;
    unsigned long long n = 0;
    while (*p >= '0' && *p <= '9' && p - first < 20) n = n * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == first || std::strcmp(p, kTail) != 0) return false;
    pid = static_cast<pid_t>(id);
    serial = n;
    return true;
}

// The serial numbers of this process's temporaries that are being written now.
// Never destroyed: a write may still end while the process exits.
struct OwnTemps {
    std::mutex mtx;
    std::unordered_set<unsigned> live;
};
OwnTemps& ownTemps() {
    static OwnTemps* temps = new OwnTemps;
    return *temps;
}

// When this process started, as the file clock tells time: taken as the program
// is loaded, before it writes anything.
const timespec& startTime() {
    static const timespec start = [] {
        timespec t{};
        clock_gettime(CLOCK_REALTIME, &t);
        return t;
    }();
    return start;
}
[[maybe_unused]] const timespec& g_startTaken = startTime();

bool olderThanStart(const struct stat& st) {
    const timespec& start = startTime();
    return st.st_mtim.tv_sec < start.tv_sec || (st.st_mtim.tv_sec == start.tv_sec && st.st_mtim.tv_nsec < start.tv_nsec);
}

// Whether the temporary of writer `pid` with `serial` (its status `st`) was left
// by a process that no longer runs. A process id is used again, by a restarted
// program in a container as often as not: one named with this process's own id
// is a leftover when it is older than this process and none of its writes. This
// process's own writes are known by their serial numbers, not by their times, which
// a coarse file clock or a clock set back could place before the start.
bool leftBehind(pid_t pid, unsigned long long serial, const struct stat& st) {
    if (pid != getpid()) return !(kill(pid, 0) == 0 || errno == EPERM);
    if (!olderThanStart(st)) return false;
    if (serial > UINT_MAX) return true;
    OwnTemps& own = ownTemps();
    std::lock_guard<std::mutex> lock(own.mtx);
    return own.live.count(static_cast<unsigned>(serial)) == 0;
}

void track(unsigned serial) {
    OwnTemps& own = ownTemps();
    std::lock_guard<std::mutex> lock(own.mtx);
    own.live.insert(serial);
}

void untrack(unsigned serial) {
    OwnTemps& own = ownTemps();
    std::lock_guard<std::mutex> lock(own.mtx);
    own.live.erase(serial);
}

// Puts the finished temporary at `to` only when nothing is there: where the file
// system has no such rename, a hard link refuses an existing name as surely.
int renameNoReplace(const char* from, const char* to) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return -1;
    if (link(from, to) != 0) return -1;
    unlink(from);
    return 0;
}

// Folders this process has cleared already: a killed writer's temporaries are
// older than this process, so one look per folder finds them all. Bounded: once
// full it starts afresh, which costs only another look.
void clearOnceFor(const std::string& folder) {
    static std::mutex mtx;
    static std::unordered_set<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(mtx);
        if (seen.size() >= 4096) seen.clear();
        if (!seen.insert(folder).second) return;
    }
    removeStaleTemps(folder);
}

}  // namespace

size_t removeStaleTemps(const std::string& folder) {
    const int saved = errno;
    size_t removed = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* e = readdir(dir)) {
            pid_t pid = 0;
            unsigned long long serial = 0;
            if (!tempOwner(e->d_name, pid, serial)) continue;
            const std::string path = folder + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && leftBehind(pid, serial, st) &&
                unlink(path.c_str()) == 0)
                ++removed;
        }
        closedir(dir);
    }
    errno = saved;
    return removed;
}

void setWriteFault(WriteFault fault) { g_writeFault.store(fault); }

ReplacingWrite::ReplacingWrite(const std::string& path) : path_(path) {
    static std::atomic<unsigned> serial{0};
    // A short name of its own in the target's folder: a suffix on a long target
    // name could pass the file-name length limit that the target itself meets.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    // A killed writer's temporaries go with the first write into their folder.
    clearOnceFor(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash));
    // The sweep keeps a leftover of an earlier process with this one's id whose time
    // reads newer than this process's start (a clock set back since the kill, a file
    // server's clock ahead), and it may hold the very name this write takes: a taken
    // name costs only a try with the next one. Each killed writer leaves a temporary
    // per write it had in progress, so a bound far above that still ends a folder
    // that holds nothing but such names.
    static constexpr int kNameTries = 1000;
    for (int tries = 1;; ++tries) {
        serial_ = serial++;
        temp_ = folder + ".nk-" + std::to_string(getpid()) + "-" + std::to_string(serial_) + ".tmp";
        // Known as this process's before it exists, so that no sweep takes it.
        track(serial_);
        fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) break;
        const int saved = errno;
        untrack(serial_);
        errno = saved;
        if (saved != EEXIST || tries == kNameTries) {
            status_ = Status::openFailed;
            return;
        }
    }
    // A replaced file keeps its permissions.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) fchmod(fd_, st.st_mode & 07777);
}

ReplacingWrite::~ReplacingWrite() { discard(); }

void ReplacingWrite::discard() {
    if (fd_ < 0) return;
    const int saved = errno;
    close(fd_);
    fd_ = -1;
    unlink(temp_.c_str());
    untrack(serial_);
    errno = saved;
}

bool ReplacingWrite::write(const void* data, size_t length) {
    if (status_ != Status::ok) return false;
    if (const WriteFault fault = g_writeFault.load()) {
        if (const int e = fault(path_)) {
            status_ = Status::writeFailed;
            errno = e;
            return false;
        }
    }
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::write(fd_, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            status_ = Status::writeFailed;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ReplacingWrite::Status ReplacingWrite::commit() { return finish(true); }

ReplacingWrite::Status ReplacingWrite::commitIfAbsent() { return finish(false); }

ReplacingWrite::Status ReplacingWrite::finish(bool replace) {
    if (status_ != Status::ok) {
        discard();
        return status_;
    }
    bool ok = fsync(fd_) == 0;
    ok = close(fd_) == 0 && ok;
    fd_ = -1;
    if (!ok) {
        const int saved = errno;
        unlink(temp_.c_str());
        untrack(serial_);
        errno = saved;
        return status_ = Status::writeFailed;
    }
    const int placed = replace ? std::rename(temp_.c_str(), path_.c_str()) : renameNoReplace(temp_.c_str(), path_.c_str());
    if (placed != 0) {
        const int saved = errno;
        unlink(temp_.c_str());
        untrack(serial_);
        errno = saved;
        return status_ = !replace && saved == EEXIST ? Status::targetExists : Status::renameFailed;
    }
    untrack(serial_);
    return status_;
}

}  // namespace pf::file
