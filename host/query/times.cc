/*
 * Both conversions go through one strict parse of the 19-character form and return their input
 * unchanged when it fails.
 */
#include "host/query/times.h"

#include <cstdio>
#include <ctime>

namespace fand::host::query {
namespace {

bool Parse(std::string_view s, std::tm& tm) {
  if (s.size() != 19) return false;
  std::string text(s);
  int y, mo, d, h, mi, se;
  char tail;
  // The final %c catches leftovers: "2026-12-23 14:03:4x" fills seven items, not six, and is
  // refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &se, &tail) !=
      6) {
    return false;
  }
  tm = {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  return true;
}

}  // namespace

std::string LocalTime(std::string_view utc) {
  std::tm tm;
  if (!Parse(utc, tm)) return std::string(utc);
  // timegm reads the fields as UTC; mktime would take them as local time.
  std::time_t t = timegm(&tm);
  std::tm local;
  if (!localtime_r(&t, &local)) return std::string(utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &local);
  return buf;
}

std::string IsoUtc(std::string_view utc) {
  std::tm tm;
  if (!Parse(utc, tm)) return std::string(utc);
  std::string out(utc);
  out[10] = 'T';
  return out + "Z";
}

}  // namespace fand::host::query
