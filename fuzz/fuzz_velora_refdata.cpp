// Feeds arbitrary file contents to the transmittance reference-data loaders.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "nk_velora_utils.h"

namespace {
// Scratch folder made once in LLVMFuzzerInitialize; every input overwrites the same two files
// inside it.
std::string g_dir;

// Aborts when the file cannot be opened or fully written, so a loader never sees a short file; an
// empty input leaves an empty file.
void writeAll(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) std::abort();
    if (size && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) return 0;
    char tmpl[] = "/tmp/nkfuzz-refdata-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_dir = tmpl;
    // The scratch folder goes with the process, as every target leaves nothing behind.
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same bytes go under two names so the text loaders and the binary user-database read get
    // identical content.
    const std::string csv = g_dir + "/in.csv", bin = g_dir + "/in.bin";
    writeAll(csv, data, size);
    writeAll(bin, data, size);

    std::vector<std::vector<double>> t;
    nkFom_cg_loadTfromCsv(nullptr, csv, t);
    // A table loaded from any bytes must stay rectangular: every row as wide as the first.
    for (const auto& row : t)
        if (row.size() != t[0].size()) __builtin_trap();
    std::vector<double> white;
    nkFom_cg_loadWhiteCGCorrectionFactorfromCsv(nullptr, csv, white);
    std::vector<std::vector<float>> rows;
    nkFom_cg_loadWeightMap(nullptr, csv, rows);
    for (const auto& row : rows)
        if (row.size() != rows[0].size()) __builtin_trap();
    std::vector<float> flat;
    nkFom_cg_loadAfactor(nullptr, csv, flat);
    std::vector<t_nkMathLineFit> kb;
    nkFom_cg_loadKbResult(nullptr, csv, kb);
    std::vector<std::vector<float>> table;
    int tester = -1;
    std::string ls, s0, s1;
    nkFom_cg_loadAfactors(nullptr, csv, table, tester, ls, s0, s1, 8);
    // With 8 requested, the table holds exactly 8 rows of 2 values, and tester stays -1 or an
    // index below 8.
    if (table.size() != 8 || tester < -1 || tester >= 8) __builtin_trap();
    for (const auto& row : table)
        if (row.size() != 2) __builtin_trap();
    nkFom_cg_loadUserDatabase(nullptr, csv, rows);

    nkFom_cg_loadUserDatabase(nullptr, bin, rows);
    size_t values = 0;
    for (const auto& row : rows) values += row.size();
    // A binary read that yields rows must account for every input byte: 6 plus 4 per value, e.g. 2
    // rows of 3 values need exactly 30 bytes.
    if (!rows.empty() && 6 + 4 * values != size) __builtin_trap();
    return 0;
}
