// What the trend model builds and the trend graph draws: plain data, no widget
// code, so the model can be used and tested without the graph.
#pragma once

#include <array>
#include <string>

#include "ZelkTypeDef.h"

inline constexpr int kTrend_stageCount = 6;

// One serial number of the trend page. The texts are the entry's own: a stage
// table may be released while the entry lives.
struct tTrend_entry {
    int index = 0;  // position in the page's list, from 0
    std::string sn;  // as written in the first valid stage
    bool isSelected = false;
    bool hasColor = false;
    float r = 0, g = 0, b = 0;
    std::array<double, kTrend_stageCount> value{};  // kZelk_noValue for an empty stage
    double max = kZelk_noValue, min = kZelk_noValue, span = kZelk_noValue, avg = kZelk_noValue, stdev = kZelk_noValue;
};

// A stage as the graph draws it.
struct tTrend_stepInfo {
    bool isValid = false;
    double upperLimit = kZelk_noValue;
    double lowerLimit = kZelk_noValue;
};
