#include "pf_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// The pid of a temporary's name ".nk-<pid>-<n>.tmp", or 0 when the name is not one.
pid_t tempOwner(const char* name) {
    static constexpr char kHead[] = ".nk-";
    static constexpr char kTail[] = ".tmp";
    if (std::strncmp(name, kHead, sizeof(kHead) - 1) != 0) return 0;
    const char* p = name + sizeof(kHead) - 1;
    long long pid = 0;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != '-' || pid <= 0 || pid > INT_MAX) return 0;
    const char* serial = ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == serial || std::strcmp(p, kTail) != 0) return 0;
    return static_cast<pid_t>(pid);
}

bool processRuns(pid_t pid) { return pid == getpid() || kill(pid, 0) == 0 || errno == EPERM; }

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
            const pid_t pid = tempOwner(e->d_name);
            if (pid == 0 || processRuns(pid)) continue;
            const std::string path = folder + "/" + e->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) ++removed;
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
    temp_ = folder + ".nk-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".tmp";
    // A killed writer's temporaries go with the first write into their folder.
    clearOnceFor(slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash));
    fd_ = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        status_ = Status::openFailed;
        return;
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

ReplacingWrite::Status ReplacingWrite::commit() {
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
        errno = saved;
        return status_ = Status::writeFailed;
    }
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        unlink(temp_.c_str());
        errno = saved;
        return status_ = Status::renameFailed;
    }
    return status_;
}

}  // namespace pf::file
