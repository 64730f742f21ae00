// The names this process's replacing writes give their temporaries
// (".nk-<pid>-<serial>.tmp"), for tests that put a leftover where a write will look.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file/pf_file.h"

namespace nktest {

inline std::string ownTempPrefix() { return ".nk-" + std::to_string(getpid()) + "-"; }

// The serial number the next write takes, learnt from a write in `scratch` that is
// given up; 0 when none could be read.
inline unsigned long nextTempSerial(const std::string& scratch) {
    const std::string me = ownTempPrefix();
    unsigned long next = 0;
    pf::file::ReplacingWrite probe(scratch + "/probe.bin");
    for (const auto& e : std::filesystem::directory_iterator(scratch)) {
        const std::string name = e.path().filename();
        if (name.rfind(me, 0) == 0) next = std::stoul(name.substr(me.size())) + 1;
    }
    return next;
}

// `count` leftovers in `folder` holding the names of the next writes from `next` on,
// reading "half" and dated an hour ahead, so that the sweep keeps them as a live
// write's; their paths.
inline std::vector<std::string> leftoversOnTheNextNames(const std::string& folder, unsigned long next, int count) {
    std::vector<std::string> paths;
    for (unsigned long n = next; n < next + static_cast<unsigned long>(count); ++n) {
        paths.push_back(folder + "/" + ownTempPrefix() + std::to_string(n) + ".tmp");
        std::ofstream(paths.back(), std::ios::binary) << "half";
        std::filesystem::last_write_time(paths.back(),
                                         std::filesystem::file_time_type::clock::now() + std::chrono::hours(1));
    }
    return paths;
}

}  // namespace nktest
