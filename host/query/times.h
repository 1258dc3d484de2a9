// Times of the run log as people and programs read them. The log keeps UTC as
// "YYYY-MM-DD HH:MM:SS"; text for people shows the local time zone (TZ) with its offset
// ("2026-12-23 15:03:45 +0100"), CSV and JSON keep UTC in ISO 8601
// ("2026-12-23T14:03:45Z").

#ifndef FAND_HOST_QUERY_TIMES_H_
#define FAND_HOST_QUERY_TIMES_H_

#include <string>
#include <string_view>

namespace fand::host::query {

// The local time with its offset; a text that is no such time is given as it is.
std::string LocalTime(std::string_view utc);

// ISO 8601 in UTC; a text that is no such time is given as it is.
std::string IsoUtc(std::string_view utc);

}  // namespace fand::host::query

#endif  // FAND_HOST_QUERY_TIMES_H_
