// Replacing a file whole: written beside it under a short temporary name of its
// own and renamed over it, so a reader sees the old file or the whole new one.
#pragma once

#include <cstddef>
#include <string>

namespace pf::file {

// A write fault on demand, for tests of what a full disk does to a caller: given
// the target path, a non-zero errno fails that write as the disk would. Null (the
// default) fails nothing.
using WriteFault = int (*)(const std::string& path);
void setWriteFault(WriteFault fault);

// Removes from `folder` the temporaries (".nk-<pid>-<n>.tmp") of writers whose
// process no longer runs, as a killed program leaves them, those named with this
// process's own id among them when they are older than this process and none of
// its writes; a finished file, a temporary of a running process (this one's
// included) and anything but a regular file stay. Returns how many were removed.
size_t removeStaleTemps(const std::string& folder);

class ReplacingWrite {
public:
    // targetExists: only from commitIfAbsent, when the target was there.
    enum class Status { ok, openFailed, writeFailed, renameFailed, targetExists };

    // Creates the temporary file; status() tells whether that worked.
    explicit ReplacingWrite(const std::string& path);
    // A write that was never committed leaves the old file and no temporary.
    ~ReplacingWrite();
    ReplacingWrite(const ReplacingWrite&) = delete;
    ReplacingWrite& operator=(const ReplacingWrite&) = delete;

    // False once any write failed; later writes are then ignored.
    bool write(const void* data, size_t length);
    // Flushes to disk and renames over the target. errno tells why on failure.
    Status commit();
    // The same for a new file: put in place only when no file (nor link) has the
    // target's name, else targetExists and that file is left as it is; one of
    // several writers, in any process, that start the same file makes it.
    Status commitIfAbsent();
    Status status() const { return status_; }

private:
    void discard();
    Status finish(bool replace);

    std::string path_;
    std::string temp_;
    unsigned serial_ = 0;
    int fd_ = -1;
    Status status_ = Status::ok;
};

}  // namespace pf::file
