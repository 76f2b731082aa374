/*
 * Checks the text of a log stamp against fixed calendar times, built by a helper from ordinary
 * year and month numbers, so the results depend on neither clock nor zone.
 */
#include <gtest/gtest.h>

#include "output/output.h"

namespace {

std::tm Time(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 2026/12 is stored as 126 and 11.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(FormatStamp, ZeroFillsEveryFieldOnTheTwentyFourHourClock) {
  const std::vector<std::pair<std::tm, std::string>> cases = {
      {Time(2026, 2, 3, 9, 5, 7), "2026/02/03 09:05:07 "},
      {Time(2026, 12, 31, 23, 59, 59), "2026/12/31 23:59:59 "},
      {Time(2027, 1, 1, 0, 0, 0), "2027/01/01 00:00:00 "},
      {Time(999, 7, 4, 12, 30, 0), "0999/07/04 12:30:00 "},
  };
  for (const auto& [time, text] : cases) {
    EXPECT_EQ(output::FormatStamp(time), text);
    EXPECT_EQ(output::FormatStamp(time).size(), 20u);
  }
}

}  // namespace
