// The HTML report of one stored page-load log: the run as nested,
// collapsible groups of days, zone containers and zones, with one line per
// run of page loads in which turns were spent.
//
// Texts from the log (zone names, descriptions) go into the HTML unescaped,
// as the game wrote them.
//
// Thread-safety: write_log_report opens its own database handle and shares
// nothing; one call per thread. The formatting functions are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "log_parser/log_rows.h"

namespace trevalo {

// The report of the page-load log at path, as lines: 25 head lines, one
// fragment per day group, "</body>", "</html>". Opens the file read-only,
// prints path + " length rsgood: " + the number of rows, and runs one page
// text query for each row the descriptions examine.
// THROWS SqliteError (the file cannot be opened, has no pageloads table);
// what read_pageload_rows and describe_turn throw.
std::vector<std::string> write_log_report(const std::string& path);

// The turns first .. end - 1: "#" when none, "7", or "12-14". A range whose
// end lies before its first turn is written "first..end".
std::string format_number_range(int64_t first, int64_t end);

enum class RangeFormat { GroupHeader, TurnLine };  // "[%s]" and "(%s)"

// The turn range span of rows (REQUIRES: non-empty).
std::string turn_range_span(RangeFormat format, std::span<const LogPageload> rows);

// "(%+d mus, %+d mys, %+d mox)": the last row's stats after minus the first
// row's stats before (REQUIRES: non-empty).
std::string stat_change_text(std::span<const LogPageload> rows);

}  // namespace trevalo
