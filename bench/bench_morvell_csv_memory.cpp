// Peak memory of the statistics tool's CSV load against the file's size: a
// station log, and a file of short rows with one very wide line (every row is
// laid out as wide as the widest, so such a file is refused before its table is
// made). Each load runs in a child of its own, whose peak resident size less
// its size before the load is the load's; the counters show it per file byte.
//
// On the build machine (release): the 7-item station log takes 8.1 to 8.9 bytes
// per file byte from 1 to 64 MB (its row arrays weigh about as much as its
// cells); the wide-line file is refused after reading, at 1.4 to 1.8 bytes per
// file byte, where laid out it would have taken 16 bytes for each cell of every
// row times the widest (about 100 GB for the 1 MB file).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "ZelkAlert.h"
#include "ZelkCsv.h"

namespace {

// Peak resident bytes of this process so far.
size_t peakResident() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    return 0;
}

std::string tempFile(const char* name) {
    char dir[] = "/tmp/nkbench-csvmem-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/" + name;
}

// A log of `bytes`: a few items per row; with `wide`, the last line is one row
// of half the file's bytes in commas.
std::string makeFile(size_t bytes, bool wide) {
    const std::string path = tempFile(wide ? "wide_line.csv" : "station_log.csv");
    FILE* fp = std::fopen(path.c_str(), "w");
    if (!fp) std::abort();
    size_t n = static_cast<size_t>(std::fprintf(fp, "SerialNumber,TesterID,config,timeStamp,A,B,C\nUpper Limit----->,,,,9,9,9\n"));
    const size_t body = wide ? bytes / 2 : bytes;
    for (int i = 0; n < body; ++i)
        n += static_cast<size_t>(std::fprintf(fp, "SN%07d,T%d,EVT,%d,%d.%03d,%d.%02d,%d\n", i, i % 4, 1000 + i, i % 7,
                                              i % 1000, i % 5, i % 100, i % 9));
    if (wide) {
        std::fputs("SN9999999,T1,EVT,1,", fp);
        for (n += 19; n + 2 < bytes; ++n) std::fputc(',', fp);
        std::fputs("1\n", fp);
    }
    std::fclose(fp);
    return path;
}

struct Result {
    size_t peak = 0;
    int loaded = 0;
};

Result loadInChild(const std::string& path) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        ZelkAlert_setSink([](const char*, const char*, const char*) {});
        Result r;
        const size_t before = peakResident();
        {
            ZelkCsv t;
            // The load's own report lines would drown the benchmark's.
            if (!std::freopen("/dev/null", "w", stdout)) _exit(2);
            r.loaded = t.load_csvFile(path.c_str(), false) == 0;
            r.peak = peakResident() - before;
        }
        if (write(fds[1], &r, sizeof r) != ssize_t(sizeof r)) _exit(3);
        _exit(0);
    }
    close(fds[1]);
    Result r;
    if (read(fds[0], &r, sizeof r) != ssize_t(sizeof r)) r.peak = SIZE_MAX;
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return r;
}

void BM_LoadPeakMemory(benchmark::State& state) {
    const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    const bool wide = state.range(1) != 0;
    const std::string path = makeFile(bytes, wide);
    Result r;
    for (auto _ : state) r = loadInChild(path);
    state.counters["file_MB"] = double(bytes) / 1048576.0;
    state.counters["peak_MB"] = double(r.peak) / 1048576.0;
    state.counters["peak_per_file_byte"] = double(r.peak) / double(bytes);
    state.counters["loaded"] = r.loaded;
    state.SetLabel(wide ? "one wide line: refused" : "station log");
    std::remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_LoadPeakMemory)
    ->ArgsProduct({{1, 4, 16, 64}, {0, 1}})
    ->ArgNames({"MB", "wide"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
