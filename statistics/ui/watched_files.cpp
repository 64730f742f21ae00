/*
 * Keeps the files a page shows in one vector and, in a second vector at the same index, the stamp
 * each file had before it was read; watch, clear and keepAfterFailedReload keep the two the same
 * length. On each timer tick the page asks changed, and settled turns a run of changed ticks into
 * a single reload.
 */
#include "watched_files.h"

#include <QTimer>

#include <utility>

namespace morvell {

std::vector<FileStamp> WatchedFiles::stampsOf(const std::vector<std::string>& files) {
    std::vector<FileStamp> stamps;
    stamps.reserve(files.size());
    for (const std::string& f : files) stamps.push_back(FileStamp::of(f));
    return stamps;
}

QTimer* WatchedFiles::timer(QObject* parent, std::function<void()> onTick) {
    auto* timer = new QTimer(parent);
    timer->setInterval(250);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(onTick));
    return timer;
}

// A worked case with quietTicks 2: the count goes 0 to 1 and 1 to 2, both false; on the third
// changed tick the count is 2, so it is reset to 0 and true is returned.
bool WatchedFiles::settled(int& count, int quietTicks) {
    if (count < quietTicks) {
        ++count;
        return false;
    }
    count = 0;
    return true;
}

void WatchedFiles::watch(std::vector<std::string> files, std::vector<FileStamp> stamps) {
    _files = std::move(files);
    _stamps = std::move(stamps);
}

void WatchedFiles::clear() {
    _files.clear();
    _stamps.clear();
}

bool WatchedFiles::changed() const {
    for (size_t i = 0; i < _files.size(); ++i)
        if (FileStamp::changed(_stamps[i], FileStamp::of(_files[i]))) return true;
    return false;
}

void WatchedFiles::keepAfterFailedReload(bool fresh, const std::vector<std::string>& files,
                                         std::vector<FileStamp> stamps) {
    // Only the stamps are replaced: the failed reload's earlier stamps make the files look
    // unchanged until they change again.
    if (!fresh && files == _files) _stamps = std::move(stamps);
}

void WatchedFiles::restamp(const std::string& path) {
    for (size_t i = 0; i < _files.size(); ++i)
        if (_files[i] == path) _stamps[i] = FileStamp::of(path);
}

}  // namespace morvell
