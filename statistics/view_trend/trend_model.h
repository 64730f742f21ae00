// The trend page's data without a widget: the table of each stage, the items
// every loaded stage has, and for one item the entries (a serial number of the
// reference stage followed through the later stages) with their statistics,
// display order, highlights and the summary text. The page holds one, hands
// the graph the list it builds, and adds the controls and the file watch.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "trend_types.h"

class ZelkCsv;

// An item offered for the trend: its title in the reference stage and its column there.
struct tTrend_item {
    const char* title = nullptr;
    int column = -1;
};

// One trend built for an item, ready to be shown and then kept.
struct tTrend_built {
    std::string title;
    std::array<tTrend_stepInfo, kTrend_stageCount> steps{};
    int count = 0;
    std::vector<tTrend_entry> entries;  // the entries, then the five summary rows
    std::vector<const tTrend_entry*> sorted;  // display order, then four summary rows
};

class trend_model {
public:
    // The outcome of reading a stage file.
    enum class StageLoad {
        kept,     // it did not load and the stage had a valid table: nothing changed
        invalid,  // the stage now holds no valid table
        valid,    // the stage holds the new table
    };

    StageLoad loadStage(const std::string& path, int stage);
    bool isStageValid(int stage) const;
    int validStageCount() const;
    // The first valid stage, -1 for none.
    int referenceStage() const;

    // The parametric items of the reference stage that every other valid stage
    // has by title (any letter case), the first column of a title only;
    // `limitedOnly` keeps those with a limit.
    std::vector<tTrend_item> commonItems(bool limitedOnly) const;

    // The trend of the item at column `tag` of the reference stage (-1: none);
    // highlights and colours carry over from the entries kept by serial number.
    // False with fewer than two valid stages.
    bool build(int tag, bool sortByStdev, tTrend_built& out) const;
    // Keeps a built trend (its vectors move, so pointers into them stay good)
    // and writes its summary.
    void adopt(tTrend_built&& built);
    // Forgets the entries and the item.
    void clearTrend();
    // Forgets the tables and the entries.
    void clearAll();

    // Highlights entry `index` or takes its highlight away (a first highlight
    // is red); false for no such entry.
    bool toggleHighlight(int index);
    // The colour of entry `index`; false for no such entry.
    bool setColour(int index, float r, float g, float b);

private:
    // The steps of a build, in this order (trend_model.cpp).
    bool itemColumns(int ref, int tag, std::string& title, std::array<int, kTrend_stageCount>& column,
                     std::array<tTrend_stepInfo, kTrend_stageCount>& steps) const;
    std::vector<tTrend_entry> followSerials(int ref, int tag, const std::array<int, kTrend_stageCount>& column,
                                            const std::array<tTrend_stepInfo, kTrend_stageCount>& steps) const;
    void carryHighlights(std::vector<tTrend_entry>& entries) const;

public:
    // Read by the page and the tests.
    std::array<std::shared_ptr<ZelkCsv>, kTrend_stageCount> _csv{};
    // The entries, then the maximum, minimum, average, standard-deviation and span rows.
    int _entryCount = 0;
    std::vector<tTrend_entry> _entries;
    // The entries in display order, then the maximum, minimum, average and standard-deviation rows.
    std::vector<const tTrend_entry*> _entries_sorted;
    std::array<tTrend_stepInfo, kTrend_stageCount> _stepInfo{};
    // The item on display, as titled in the reference stage.
    std::string _title;
    // The summary table of the item on display.
    std::string _summary;
};
