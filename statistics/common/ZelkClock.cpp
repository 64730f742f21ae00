/*
 * Formats the local time now as HH:MM:SS, empty when conversion fails.
 */
#include "ZelkClock.h"

#include <ctime>

std::string zelk_clockStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[16] = "";
  if (localtime_r(&now, &local))
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  return stamp;
}
