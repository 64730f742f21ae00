// The trend page's model on its own, with no widget: a trend is built apart
// from the one kept, so the graph can take the new list while the old one
// still lives, and the kept pointers are the built ones.
#include <gtest/gtest.h>

#include <string>

#include "ZelkCsv.h"
#include "nk_test_util.h"
#include "trend_model.h"
#include "zelk_csv_test_util.h"

namespace {

std::string stage(const char* titleA, const char* titleB, const char* upA, const std::string& rows) {
    return std::string("CG Test,version=1,\n") + "SerialNumber,TesterID,config,timeStamp,errCode," + titleA + "," +
           titleB + "\nUpper Limit----->,,,,," + upA + ",\nLower Limit----->,,,,,,\n" + rows;
}

TEST(TrendModel, BuiltApartFromTheKeptTrendThenAdoptedInPlace) {
    nktest::TempDir dir;
    zcsvtest::AlertCatcher alerts;
    nktest::writeFile(dir.file("a.csv"), stage("Gain", "Phase", "5", "S1,CELL_1,EVT,1,0,1,7\nS2,CELL_1,EVT,2,0,2,8\n"));
    // The later stage names the item in other letters and lists its columns the other way round.
    nktest::writeFile(dir.file("b.csv"), stage("PHASE", "gain", "", "S2,CELL_1,EVT,3,0,9,4\nS1,CELL_1,EVT,4,0,6,3\n"));
    trend_model m;
    EXPECT_EQ(m.loadStage(dir.file("a.csv"), 0), trend_model::StageLoad::valid);
    tTrend_built none;
    EXPECT_FALSE(m.build(5, false, none)) << "one stage is no trend";
    EXPECT_EQ(m.loadStage(dir.file("b.csv"), 2), trend_model::StageLoad::valid);
    // A file that does not load leaves a valid stage as it was.
    nktest::writeFile(dir.file("bad.csv"), "not a log\n");
    EXPECT_EQ(m.loadStage(dir.file("bad.csv"), 2), trend_model::StageLoad::kept);
    EXPECT_EQ(alerts.alerts.size(), 1u) << "its alert says why";
    EXPECT_EQ(m.validStageCount(), 2);
    EXPECT_EQ(m.referenceStage(), 0);

    const auto items = m.commonItems(false);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_STREQ(items[0].title, "Gain");
    EXPECT_STREQ(items[1].title, "Phase");
    const auto limited = m.commonItems(true);
    ASSERT_EQ(limited.size(), 1u);
    EXPECT_STREQ(limited[0].title, "Gain");

    tTrend_built next;
    ASSERT_TRUE(m.build(items[0].column, false, next));
    EXPECT_EQ(m._entryCount, 0) << "nothing kept before adopt";
    EXPECT_TRUE(m._entries_sorted.empty());
    ASSERT_EQ(next.count, 2);
    EXPECT_EQ(next.title, "Gain");
    EXPECT_EQ(next.steps[0].upperLimit, 5);
    EXPECT_FALSE(next.steps[1].isValid);
    EXPECT_EQ(next.entries[0].sn, "S1");
    EXPECT_EQ(next.entries[0].value[0], 1);
    EXPECT_EQ(next.entries[0].value[2], 3) << "S1 found by serial number in the later stage";
    const tTrend_entry* first = next.sorted[0];
    m.adopt(std::move(next));
    ASSERT_EQ(m._entryCount, 2);
    EXPECT_EQ(m._entries_sorted[0], first) << "the list the graph took points into the kept entries";
    EXPECT_EQ(first, &m._entries[0]);
    EXPECT_EQ(m._summary.rfind("[Gain]\n2 samples\n", 0), 0u) << m._summary;

    // A highlight carries over to the next trend built, by serial number.
    ASSERT_TRUE(m.toggleHighlight(1));
    EXPECT_FALSE(m.toggleHighlight(2));
    ASSERT_TRUE(m.build(items[0].column, true, next));
    EXPECT_TRUE(next.entries[1].isSelected);
    EXPECT_EQ(next.entries[1].r, 1);
}

}  // namespace
