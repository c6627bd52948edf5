// The short text that ends a turn line of a log report: the monster fought,
// the first bold text of the blue results box, or the blue title box of the
// run's pages, walked from the last page back; else a placeholder naming
// the pages involved.
//
// Thread-safety: a PageCaptioner is used by one thread at a time (it holds
// compiled patterns); the free functions are reentrant.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "log_parser/log_rows.h"
#include "qeth/database.h"

namespace trevalo {

class PosixRegex;

// The three caption patterns, compiled once for a whole report.
class PageCaptioner {
 public:
  PageCaptioner();
  ~PageCaptioner();
  PageCaptioner(const PageCaptioner&) = delete;
  PageCaptioner& operator=(const PageCaptioner&) = delete;

  // The caption of a page text: the monster pattern's group, else the
  // results-box pattern's, else the title-box pattern's unless it is
  // "Results:" or "Adventure Results:"; each only when its pattern matches
  // exactly once. nullopt when none gives one.
  std::optional<std::string> caption(std::string_view pageText);

 private:
  std::unique_ptr<PosixRegex> monster_;
  std::unique_ptr<PosixRegex> results_;
  std::unique_ptr<PosixRegex> title_;
};

// PageCaptioner().caption(pageText).
std::optional<std::string> page_caption(std::string_view pageText);

// The description of a turn run (REQUIRES: non-empty, rows in log order),
// loading the page texts it needs from db one at a time, from the last row
// back. THROWS what queryDatabase throws; InternalError when a row's page
// text is missing or NULL.
std::string describe_turn(Database& db, std::span<const LogPageload> run, PageCaptioner& captioner);

}  // namespace trevalo
