// The GR&R page's model on its own, with no application object and no widget:
// the choice across a fresh load and a reload, the chart's item and range, and
// the summaries rebuilt only after a change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZelkAlert.h"
#include "grr_model.h"
#include "nk_test_util.h"

namespace {

const char kCriteria[] = "Worked criteria,\nGrrConfig,VOLT\nGRR Stdev----->,3\nGRR Limit----->,0.2\nUnit----->,mV\n";
const char kLog[] =
    "SerialNumber,TesterID,timeStamp,VOLT,CURR\n"
    "Upper Limit----->,,,,2\n"
    "Lower Limit----->,,,,1\n"
    "SN1,GOLD_1,1,1.00,1.50\n"
    "SN1,GOLD_1,2,1.02,1.52\n"
    "SN1,GOLD_1,3,0.98,1.48\n"
    "SN1,T1,4,1.05,1.50\n"
    "SN1,T1,5,1.07,1.51\n"
    "SN1,T1,6,1.03,1.49\n";

int columnOf(const grr_model& m, const std::string& title) {
    for (unsigned i = 0; i < m.manager()->column_count(); ++i)
        if (m.manager()->columnAt(i)->title && title == m.manager()->columnAt(i)->title) return int(i);
    return -1;
}

int testerOf(const grr_model& m, const std::string& name) {
    for (unsigned i = 0; i < m.manager()->getTesterCount(); ++i)
        if (name == m.manager()->testerAt(i)->tester_name()) return int(i);
    return -1;
}

TEST(GrrModel, ChoiceChartAndSummariesWithoutAWidget) {
    nktest::TempDir dir;
    std::vector<std::string> alerts;
    // Off again however the test ends: the sink holds `alerts`.
    struct SinkOff {
        ~SinkOff() { ZelkAlert_setSink(nullptr); }
    } sinkOff;
    ZelkAlert_setSink([&](const char* title, const char* message, const char*) {
        alerts.push_back(std::string(title) + ": " + message);
    });
    nktest::writeFile(dir.file("criteria.csv"), kCriteria);
    nktest::writeFile(dir.file("log.csv"), kLog);

    // A criteria file that does not load is not kept as one to watch.
    grr_model none(dir.file("missing.csv"));
    none.openCriteria();
    EXPECT_EQ(none.criteriaFileName(), "");

    grr_model m(dir.file("criteria.csv"));
    m.openCriteria();
    EXPECT_EQ(m.criteriaFileName(), dir.file("criteria.csv"));
    EXPECT_EQ(m.title(), "Worked criteria");
    ASSERT_TRUE(m.load({dir.file("log.csv")}, true));
    ASSERT_NE(m.manager(), nullptr);
    grr_chartItem item;
    EXPECT_FALSE(m.chartItem(item)) << "nothing chosen yet";
    EXPECT_TRUE(m.refreshSummaries());
    EXPECT_EQ(m.summaryFom(), "");

    const int curr = columnOf(m, "CURR"), volt = columnOf(m, "VOLT"), t1 = testerOf(m, "T1");
    ASSERT_GE(curr, 0);
    ASSERT_GE(volt, 0);
    ASSERT_GE(t1, 0);
    EXPECT_FALSE(m.selectColumn(int(m.manager()->column_count())));
    EXPECT_TRUE(m.selectColumn(curr));
    EXPECT_FALSE(m.selectColumn(curr)) << "unchanged";
    EXPECT_TRUE(m.selectTester(t1));
    ASSERT_TRUE(m.chartItem(item));
    EXPECT_STREQ(item.itemTitle, "CURR");
    EXPECT_STREQ(item.tName, "T1");
    EXPECT_STREQ(item.gName, "GOLD_1");
    EXPECT_EQ(item.goldenCount, 1u);
    // CURR's limits 1 and 2 widen the range only while they are shown.
    grr_chartItem bare = item;
    ASSERT_TRUE(m.chartRange(item, true));
    ASSERT_TRUE(m.chartRange(bare, false));
    EXPECT_GT(item.hi, 2);
    EXPECT_LT(item.lo, 1);
    EXPECT_LT(bare.hi, 2);
    EXPECT_GT(bare.lo, 1);

    EXPECT_TRUE(m.refreshSummaries());
    EXPECT_NE(m.summaryFom().find("[CURR]\nTesterID: T1"), std::string::npos) << m.summaryFom();
    EXPECT_FALSE(m.refreshSummaries()) << "nothing changed since";

    // A reload keeps the tester and drops an item the files no longer have;
    // the summaries then say nothing of the old item.
    nktest::writeFile(dir.file("log.csv"), "SerialNumber,TesterID,timeStamp,VOLT\nUpper Limit----->,,,\n"
                                           "SN1,GOLD_1,1,1.00\nSN1,GOLD_1,2,1.02\nSN1,T1,4,1.05\nSN1,T1,5,1.07\n");
    ASSERT_TRUE(m.load({dir.file("log.csv")}, false));
    ASSERT_GE(unsigned(curr), m.manager()->column_count()) << "CURR's place is gone";
    EXPECT_EQ(m.column(), -1);
    EXPECT_EQ(m.tester(), testerOf(m, "T1"));
    EXPECT_TRUE(m.refreshSummaries());
    EXPECT_EQ(m.summaryFom(), "");

    // Files that make no analysis leave the one there is, and its choice.
    ASSERT_TRUE(m.selectColumn(columnOf(m, "VOLT")));
    ZelkGrr* shown = m.manager();
    nktest::writeFile(dir.file("one.csv"), "SerialNumber,timeStamp,VOLT\nUpper Limit----->,,\nSN1,1,1.0\nSN1,2,1.1\n");
    alerts.clear();
    EXPECT_FALSE(m.load({dir.file("one.csv")}, true));
    EXPECT_EQ(m.manager(), shown);
    EXPECT_EQ(m.column(), columnOf(m, "VOLT"));
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "GRR CSV INPUT ERROR: No Tester Info Available");
}

}  // namespace
