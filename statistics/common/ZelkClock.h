// The local clock time the tool's trace lines begin with.
#pragma once

#include <string>

// "HH:MM:SS" of the local time now; "" when the clock cannot be read as local
// time.
std::string zelk_clockStamp();
