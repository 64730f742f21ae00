// Opening a file to read in whole. A named pipe (or a device) at the path would
// hold fopen until a writer came, and then give no size to read: only a regular
// file is opened, and the open itself never waits.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace zelk {

// The file for reading, or null with errno set (EINVAL when the path is no regular file).
inline FILE* openRegularFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const int flags = regular ? fcntl(fd, F_GETFL) : -1;
    FILE* f = regular && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        const int err = regular ? errno : EINVAL;
        close(fd);
        errno = err;
    }
    return f;
}

}  // namespace zelk
