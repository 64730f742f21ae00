// The file watch every data page shares: the files a page shows, each with its
// stamp as it was read, the timer that looks at them, and the count of ticks
// that saw a change before a reload. What a change triggers is the page's own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "file_stamp.h"

class QObject;
class QTimer;

namespace morvell {

class WatchedFiles {
public:
    // The stamps of `files` now. Taken before the files are read: a change made
    // while they are read is one the watch still sees.
    static std::vector<FileStamp> stampsOf(const std::vector<std::string>& files);

    // One timer for the page's life, ticking every 0.25 s: a reload runs inside
    // its tick, so it is stopped and started again, never replaced from within
    // its own signal.
    static QTimer* timer(QObject* parent, std::function<void()> onTick);

    // A tick that saw a change: the first `quietTicks` of them only count (a file
    // being written changes at every tick); the next one is the one to reload
    // at, and starts the count again. `count` may be shared by several watches.
    static bool settled(int& count, int quietTicks);

    // The files as loaded, first to last.
    const std::vector<std::string>& files() const { return _files; }
    bool empty() const { return _files.empty(); }

    // Watches `files` from `stamps`, the stamps taken before they were read.
    void watch(std::vector<std::string> files, std::vector<FileStamp> stamps);
    void clear();

    // Whether one of the files changed since it was read; a file that went away
    // is no change.
    bool changed() const;

    // After a load of `files` that failed: a reload of the watched files (not
    // `fresh`) is tried again only once they change again, so its failure is
    // said once, not at every tick. A drop, or other files, leave the watch as it was.
    void keepAfterFailedReload(bool fresh, const std::vector<std::string>& files, std::vector<FileStamp> stamps);

    // A watched file the page wrote itself: not a change.
    void restamp(const std::string& path);

private:
    std::vector<std::string> _files;
    std::vector<FileStamp> _stamps;
};

}  // namespace morvell
