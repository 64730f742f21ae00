// The statistics tool's model of one station test-log (or GR&R criteria) CSV
// file: read whole, normalised, laid out normal or transposed, marker rows and
// column items found, repeated tests removed and the data rows split into
// configuration and tester categories, each with a view of every serial
// number's last test. Every text points into the object's own copy of the file;
// callers never free them nor keep them past the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ZelkTypeDef.h"

// A text row: cols cell texts. A value row: cols doubles.
using tCsv_strRow = const char**;
using tCsv_datRow = double*;


struct tCsv_columnItemInfo {
    const char* title;
    bool isParametric;
    double limit_upper;
    double limit_lower;
    double ers_upper;
    double ers_lower;
    double grr_stdev;
    double grr_limit;
    const char* limit_upper_text;
    const char* limit_lower_text;
    const char* ers_upper_text;
    const char* ers_lower_text;
    const char* unit_text;
    const char* grr_stdev_text;
    const char* grr_limit_text;
};

struct tCsv_categoryDataInfo {
    const char* name;
    size_t data_count;
    tCsv_strRow* strArr;
    tCsv_datRow* datArr;
    size_t data_count_final;
    tCsv_strRow* strArr_final;
    tCsv_datRow* datArr_final;
};

class ZelkCsv {
public:
    // A table of the file, loaded or not (callers test isValid). With
    // writeCorrected, a file that needed many fixes gets a "_processed.csv" copy.
    static std::shared_ptr<ZelkCsv> initWithCsvFile_filePathName(const char* path, bool writeCorrected);
    // Checks dropped paths and merges several into one file beside the first,
    // then loads it; none on a refused drop or a failed merge.
    static std::shared_ptr<ZelkCsv> openCsvFile(const char* const* paths, size_t count);
    // Writes the merge of `count` (2..128) files to `outPath`. 0, 17, 29, 10, 9,
    // 87 (no input loaded), 31 (output not creatable) or 32 (write failed). More
    // files than that, or a merged table larger than a load of the inputs together
    // may take (9), are refused with one alert before anything is written.
    static int mergeCsv_fileCount(int count, const char* const* paths, bool commonOnly, const char* outPath);
    static constexpr int kMergeFilesMax = 128;
    // Whether a page's merge of `paths` into `merged` is refused because one of
    // them is that very file: the merge replaces it before it reads a file, so it
    // would be lost and the merge fail. Said in the alert that a merged file
    // among dropped files gets, before anything is removed.
    static bool refuseMergedInput(const std::vector<std::string>& paths, const std::string& merged);

    ZelkCsv();
    ~ZelkCsv();
    ZelkCsv(const ZelkCsv&) = delete;
    ZelkCsv& operator=(const ZelkCsv&) = delete;

    // 0 or a framework code; a failure empties the table and raises one alert.
    int load_csvFile(const char* path, bool writeCorrected);
    void resetParams();

    bool isValid() const { return _isValid; }
    int csvType() const { return _csvType; }
    const char* theFirstCellString() const { return static_cast<const char*>(_fileStrBuff.data()); }
    int columnItem_count() const { return _cols; }
    const tCsv_columnItemInfo* getColumnItem() const { return _cols > 0 ? _columnItem.data() : nullptr; }
    int config_count() const { return _config.count; }
    const tCsv_categoryDataInfo* getConfigInfo() const { return _config.count > 0 ? _config.info.data() : nullptr; }
    int tester_count() const { return _tester.count; }
    const tCsv_categoryDataInfo* getTesterInfo() const { return _tester.count > 0 ? _tester.info.data() : nullptr; }

    // The table as loaded (read-only once the load is done).
    const char* filePathName() const { return _filePathName.c_str(); }
    int rows() const { return _rows; }
    int cols() const { return _cols; }
    tCsv_strRow* sArray() const { return _rows > 0 ? const_cast<tCsv_strRow*>(_sRows.data()) : nullptr; }
    tCsv_datRow* dArray() const { return _rows > 0 ? const_cast<tCsv_datRow*>(_dRows.data()) : nullptr; }
    int rowIdx_title() const { return _rowIdx_title; }
    int rowIdx_limit_upper() const { return _rowIdx_limit_upper; }
    int rowIdx_limit_lower() const { return _rowIdx_limit_lower; }
    int rowIdx_ers_upper() const { return _rowIdx_ers_upper; }
    int rowIdx_ers_lower() const { return _rowIdx_ers_lower; }
    int rowIdx_unit() const { return _rowIdx_unit; }
    int rowIdx_grrStdev() const { return _rowIdx_grrStdev; }
    int rowIdx_grrLimit() const { return _rowIdx_grrLimit; }
    int colIdx_errCode() const { return _colIdx_errCode; }
    int colIdx_timeStamp() const { return _colIdx_timeStamp; }
    int colIdx_config() const { return _colIdx_config; }
    int colIdx_TesterID() const { return _colIdx_TesterID; }
    int dataRowStartIdx() const { return _dataRowStartIdx; }
    long dataCnt_total() const { return _dataCnt_total; }
    long dataCnt() const { return _dataCnt; }
    tCsv_strRow* dataStr() const { return _dataCnt >= 0 ? sArray() + _dataRowStartIdx : nullptr; }
    tCsv_datRow* dataDat() const { return _dataCnt >= 0 ? dArray() + _dataRowStartIdx : nullptr; }
    // What a load of a file of `fileSize` bytes laid out as `lines` lines and a
    // table of rows x cols takes, and what a file of that size may take: a load
    // that would need more is refused (a few short lines and one very long one
    // would otherwise make a table many times the file's size). A log of few
    // narrow items takes about 8 times its size (the row arrays weigh as much as
    // its cells), so the bound leaves it room.
    static constexpr size_t kLoadBytesPerFileByte = 16;
    static constexpr size_t kLoadBytesSlack = size_t(128) << 20;
    static size_t loadBytes(size_t fileSize, size_t lines, size_t rows, size_t cols);
    static size_t loadBytesAllowed(size_t fileSize);

    // Diagnostic dump of the table to `path` ("test_csv.csv" when null) and to standard output.
    void printData(const char* path) const;

    // The load from text in memory (the fuzzer's and the loader's common road);
    // `path` names the table in reports and is kept on success.
    int load_csvText(const char* text, size_t size, const char* path, bool writeCorrected);

    // A zero-filled block of memory. Large blocks come straight from the system in
    // huge pages where it offers them: a table of a hundred megabytes is otherwise
    // mostly page faults.
    class Block {
    public:
        Block() = default;
        ~Block() { reset(); }
        Block(Block&& o) noexcept : _p(o._p), _size(o._size), _mapped(o._mapped) { o._p = nullptr, o._size = 0; }
        Block& operator=(Block&& o) noexcept;
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        bool allocate(size_t bytes);
        void reset();
        void* data() const { return _p; }
        size_t size() const { return _size; }

    private:
        void* _p = nullptr;
        size_t _size = 0;
        bool _mapped = false;
    };

private:
    struct Categories {
        int count = -1;
        std::vector<tCsv_strRow> str, strFinal;
        std::vector<tCsv_datRow> dat, datFinal;
        // The categories' own final rows: a serial tested in two categories has its
        // last test of each here, and only its last test overall in "ALL".
        std::vector<tCsv_strRow> strCatFinal;
        std::vector<tCsv_datRow> datCatFinal;
        std::vector<tCsv_categoryDataInfo> info;
    };

    static std::shared_ptr<ZelkCsv> openChecked(const char* const* paths, size_t count);
    // nulChecked: the text is known to hold no NUL byte.
    int loadStages(const char* path, Block buf, size_t size, bool writeCorrected, bool nulChecked = false);
    // The steps of loadStages, in its order; a code other than kZErr_OK ends the load.
    struct TextLayout;
    static int normaliseLoadText(const char* path, TextLayout& t, bool writeCorrected, bool nulChecked);
    int findAnchor(TextLayout& t);
    int checkLineWidths(TextLayout& t);
    int allocateTable(TextLayout& t);
    void cutCells(const TextLayout& t);
    int classifyRows();
    int readCategories();
    void finishLoad(const char* path, const TextLayout& t);
    void searchMarkers();
    void parseColumnItems();
    int removeDuplicatedTest();
    // The data rows in time order and which of them are final, shared by the
    // config and tester passes.
    struct TimeOrder {
        std::vector<tCsv_strRow> str;
        std::vector<tCsv_datRow> dat;
        std::vector<size_t> finalOf;  // data row of each final row
    };
    void timeOrder(TimeOrder& t) const;
    int parseCategoryInfo_catColIdx(int catColIdx, const TimeOrder& t, Categories& out);
    // Its steps.
    struct CategoryIndex;
    static void categoryAll(const TimeOrder& t, Categories& out);
    static CategoryIndex indexCategories(const TimeOrder& t, size_t col);
    static void markCategoryFinals(const TimeOrder& t, CategoryIndex& idx);
    static void groupCategories(const TimeOrder& t, CategoryIndex& idx, Categories& out);
    void fail(int code, const char* path, int line);
    // The steps of mergeCsv_fileCount.
    using MergeTables = std::vector<std::shared_ptr<ZelkCsv>>;
    struct MergeOut;
    static int openMergeTables(int count, const char* const* paths, MergeTables& tables);
    // The marker rows a merge carries, in the order it writes them.
    struct MergeMarker {
        const char* name;
        int ZelkCsv::*row;
        const char* tCsv_columnItemInfo::*text;
    };
    static const MergeMarker kMergeMarkers[5];
    struct MergeSize;
    static MergeSize mergeSize(const MergeTables& tables, bool commonOnly);
    static int refuseOversizedMerge(const MergeTables& tables, bool commonOnly);
    static std::vector<std::string_view> mergedTitles(const MergeTables& tables, bool commonOnly);
    static std::vector<std::vector<int>> mergedColumns(const MergeTables& tables,
                                                       const std::vector<std::string_view>& titles);
    static int writeMerged(const char* outPath, const MergeTables& tables, const std::vector<std::string_view>& titles,
                           const std::vector<std::vector<int>>& colOf, long& printed);
    static void writeMarkerLines(MergeOut& out, const MergeTables& tables, const std::vector<std::string_view>& titles,
                                 const std::vector<std::vector<int>>& colOf);
    static void writeDataLines(MergeOut& out, const MergeTables& tables, const std::vector<std::string_view>& titles,
                               const std::vector<std::vector<int>>& colOf);

    std::string _filePathName;
    Block _fileStrBuff;
    // Bytes of the file as read, and of the table's arrays.
    size_t _fileStrBuffSize = 0;
    size_t _memoryPoolSize = 0;
    int _rows = -1, _cols = -1;
    Block _memoryPool;  // the cell texts, then the cell values
    std::vector<tCsv_strRow> _sRows;
    std::vector<tCsv_datRow> _dRows;
    int _rowIdx_title = -1, _rowIdx_limit_upper = -1, _rowIdx_limit_lower = -1, _rowIdx_ers_upper = -1,
        _rowIdx_ers_lower = -1, _rowIdx_unit = -1, _rowIdx_grrStdev = -1, _rowIdx_grrLimit = -1;
    std::vector<tCsv_columnItemInfo> _columnItem;
    int _colIdx_errCode = -1, _colIdx_timeStamp = -1, _colIdx_config = -1, _colIdx_TesterID = -1;
    int _dataRowStartIdx = -1;
    long _dataCnt_total = -1, _dataCnt = -1;
    Categories _config, _tester;
    bool _isValid = false;
    int _csvType = 0;
    std::string _refusal;  // why the load failed, when there is more to say than the code

    static std::mutex _mtxCsvMrg;
};
