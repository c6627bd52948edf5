#include "proxy/page_processing.h"

#include <malloc.h>

#include <chrono>
#include <variant>

#include "logging.h"
#include "lua/runner.h"
#include "page_messages.h"
#include "page_load_log.h"
#include "qeth/api.h"
#include "support/reused_threads.h"
#include "qeth/util.h"
#include "state.h"
#include "support/print_line.h"

namespace trevalo {

namespace {

// The loaded state as it stands now, or nothing while it cannot be read.
std::shared_ptr<const LoadedState> stateSnapshot(const RefType& ref) {
  if (!canReadState(ref)) return nullptr;
  return ref.sessionData().loadedState->get();
}

// Everything the page-load row needs, gathered by the caller and the worker.
struct PageLoad {
  RefType ref;
  StatusAction statusBefore;
  WallTime time;
  std::shared_ptr<const LoadedState> stateBefore;
  Uri requested;
  OptParams params;
  Uri retrieved;
  // The fetched text where the fetch handle keeps it, shared with every
  // other waiter of the handle and never changed: the row needs no copy.
  std::shared_ptr<const std::string> pageText;
  StatusAction statusAfter;
  std::shared_ptr<const LoadedState> stateAfter;
};

// Rows at least this big give their freed memory back to the system.
constexpr size_t kTrimAfterRowBytes = 4u << 20;

// How long the logging thread waits for its row's commit at most: the row
// stays in the backlog that long.
constexpr std::chrono::seconds kRowCommitWait{30};

// About the bytes of the state text of a row (names, values and the
// printed form's quotes and punctuation), to bound the rows in memory.
size_t stateTextBytes(const std::shared_ptr<const LoadedState>& state) {
  if (!state) return 0;
  size_t bytes = 0;
  for (const SharedStateMap* map : {&state->character, &state->ascension, &state->day}) {
    for (const auto& [name, value] : *map) bytes += name.size() + value.size() + 8;
  }
  return bytes;
}

// The body of the page-load logging thread: waits for the two statuses,
// queues the row and waits for its commit, so that the row counts in the
// backlog until it is on disk. It catches every failure: a game-server
// failure (the status after could not be had) and anything else are
// printed; the refusal to log a page while the state cannot be read is
// expected and stays silent.
void writePageLoad(PageLoad& load, PageLoadBacklog* backlog, size_t& counted) {
  try {
    const std::shared_ptr<const StatusAnswer> before = load.statusBefore();
    const std::shared_ptr<const StatusAnswer> after = load.statusAfter();
    if (backlog) {
      const size_t bytes = load.pageText->size() + before->text.size() + after->text.size() +
                           stateTextBytes(load.stateBefore) + stateTextBytes(load.stateAfter);
      backlog->grew(counted, bytes);
      counted = bytes;
    }
    const Waitable<void> committed =
        log_pageload(load.ref, *before, load.time, load.stateBefore, load.requested, std::move(load.params),
                     load.retrieved, std::move(load.pageText), *after, load.stateAfter,
                     backlog ? &backlog->stateTexts() : nullptr);
    // The row holds the state texts now: the snapshots (a big state's maps
    // take more memory than their text) are let go before the commit wait.
    load.stateBefore.reset();
    load.stateAfter.reset();
    // A failed insert is printed by the log's owner thread.
    committed.wait_for(kRowCommitWait);
  } catch (const InternalError&) {
    if (canReadState(load.ref)) {
      printFailure("processpage logging error: ", std::current_exception());
    }
  } catch (...) {
    printFailure("processpage logging error: ", std::current_exception());
  }
}

void startPageLoadLogging(BackgroundThreads& threads, const std::shared_ptr<PageLoadBacklog>& backlog,
                          PageLoad load) {
  const size_t bytes = load.pageText->size();
  if (backlog) backlog->started(bytes);
  try {
    threads.run("processpage logging error: ", [backlog, bytes, load = std::move(load)]() mutable {
      size_t counted = bytes;
      writePageLoad(load, backlog.get(), counted);  // catches everything
      if (backlog) backlog->finished(counted);
      // A big row's texts were made and freed on several threads, each
      // with a heap arena of its own; without a trim their pages stay with
      // the process long after the row is on disk.
      if (counted >= kTrimAfterRowBytes) ::malloc_trim(0);
    });
  } catch (...) {
    printFailure("processpage logging error: ", std::current_exception());
    if (backlog) backlog->finished(bytes);
  }
}

PageResult exceptionPage(const Uri& requested, const std::exception_ptr& failure) {
  const std::string printed = showException(failure);
  printLine("Exception while processing page[" + requested.toString() + "]: " + printed);
  return PageResult{PageResult::Kind::ErrorPage,
                    add_error_message_to_page("process-page.lua exception: " + printed,
                                              "{ Trevalo page processing. }"),
                    makeUri("/error")};
}

// The worker of one page: waits for the fetch, runs the page-processing
// script, starts the logging thread and makes the result.
PageResult finishPage(BackgroundThreads& threads, const std::shared_ptr<PageLoadBacklog>& backlog, PageLoad load,
                      const Waitable<PageReply>& fetch) {
  const RefType& ref = load.ref;
  const std::string label = loggedUri(load.requested);
  PageScriptResult processed;
  try {
    const PageReply& reply =
        log_time_interval(ref, {"fetchpage: ", label}, [&]() -> const PageReply& { return fetch.get(); });
    load.retrieved = reply.uri;
    load.pageText = std::shared_ptr<const std::string>(std::make_shared<Waitable<PageReply>>(fetch), &reply.body);
    // The status after this page: that of the slot its own fetch put in,
    // whatever later fetches have put in since.
    load.statusAfter = reply.statusSlot ? slotStatus(ref, reply.statusSlot) : ref.processing().getStatusFn(ref);
    processed = log_time_interval(ref, {"processing: ", label}, [&] {
      return run_process_page_script(ref, load.requested, load.retrieved, *load.pageText,
                                     ScriptParameters(load.requested, load.retrieved, load.params).groups());
    });
    load.stateAfter = stateSnapshot(ref);
  } catch (...) {
    return exceptionPage(load.requested, std::current_exception());
  }

  const Uri retrieved = load.retrieved;
  // Only an error page needs the unprocessed text after the row has it.
  const ScriptError* error = std::get_if<ScriptError>(&processed);
  const std::string unprocessed = error ? *load.pageText : std::string();
  startPageLoadLogging(threads, backlog, std::move(load));

  if (error) {
    const std::string text = error->message + "\n" + error->traceback;
    printLine("Error processing page[" + label + "]: " + text);
    return PageResult{PageResult::Kind::ErrorPage,
                      add_error_message_to_page("process-page.lua error: " + text, unprocessed), retrieved};
  }
  return PageResult{PageResult::Kind::Page, std::move(std::get<std::string>(processed)), retrieved};
}

}  // namespace

PageLoadBacklog::PageLoadBacklog(size_t maxRows, size_t maxBytes) : maxRows_(maxRows), maxBytes_(maxBytes) {}

bool PageLoadBacklog::full() const { return rows_ >= maxRows_ || bytes_ >= maxBytes_; }

void PageLoadBacklog::admit() {
  std::unique_lock lock(mu_);
  if (!full()) return;
  if (!warned_) {
    warned_ = true;
    const std::string line = "Page loads wait for the page-load log: " + std::to_string(rows_) + " rows (" +
                             std::to_string(bytes_) + " bytes) are not written yet.";
    lock.unlock();
    printLine(line);
    lock.lock();
  }
  cv_.wait(lock, [this] { return !full(); });
}

void PageLoadBacklog::started(size_t bytes) {
  std::lock_guard lock(mu_);
  ++rows_;
  bytes_ += bytes;
}

void PageLoadBacklog::grew(size_t before, size_t after) {
  std::lock_guard lock(mu_);
  bytes_ = bytes_ - before + after;
}

void PageLoadBacklog::finished(size_t bytes) {
  std::lock_guard lock(mu_);
  --rows_;
  bytes_ -= bytes;
  if (rows_ == 0) warned_ = false;
  cv_.notify_all();
}

bool PageLoadBacklog::waitUntilEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return rows_ == 0; });
}

ScriptParameters::ScriptParameters(const Uri& requested, const Uri& retrieved, const OptParams& form)
    : requestedQuery(getQueryParams(requested).value_or(Params{})),
      retrievedQuery(getQueryParams(retrieved).value_or(Params{})),
      form(form ? &*form : nullptr) {}

namespace {

// The steps of a page up to its fetch, in the caller's thread and in this
// order: the backlog's admission, the status-before handle, the time, the
// state snapshot, the fetch.
struct StartedPage {
  PageLoad load;
  Waitable<PageReply> fetch;
};

StartedPage startPage(const RefType& ref, const Uri& requested, OptParams params,
                      const std::shared_ptr<PageLoadBacklog>& backlog) {
  if (backlog) backlog->admit();
  StartedPage page;
  PageLoad& load = page.load;
  load.ref = ref;
  load.statusBefore = ref.processing().getStatusFn(ref);
  load.time = std::chrono::system_clock::now();
  load.stateBefore = stateSnapshot(ref);
  load.requested = requested;
  page.fetch = ref.processing().fetchPageFn(ref, requested, params);
  // The row keeps the form the caller gave up; the fetch has its own body.
  load.params = std::move(params);
  return page;
}

// finishPage, and when making its result itself fails (out of memory), an
// exception page when one can be made. THROWS only when neither can be made.
PageResult finishedPage(BackgroundThreads& threads, const std::shared_ptr<PageLoadBacklog>& backlog,
                        StartedPage page) {
  const Uri requested = page.load.requested;
  try {
    return finishPage(threads, backlog, std::move(page.load), page.fetch);
  } catch (...) {
    return exceptionPage(requested, std::current_exception());
  }
}

}  // namespace

Waitable<PageResult> processPage(BackgroundThreads threads, const RefType& ref, const Uri& requested,
                                 OptParams params, std::shared_ptr<PageLoadBacklog> backlog) {
  StartedPage page = startPage(ref, requested, std::move(params), backlog);
  return runInBackground<PageResult>(
      threads, "processpage error: ",
      [threads, backlog, page = std::move(page)]() mutable { return finishedPage(threads, backlog, std::move(page)); },
      [&requested](const std::exception_ptr& failure) { return exceptionPage(requested, failure); });
}

PageResult processPageInline(BackgroundThreads threads, const RefType& ref, const Uri& requested,
                          OptParams params, std::shared_ptr<PageLoadBacklog> backlog) {
  return finishedPage(threads, backlog, startPage(ref, requested, std::move(params), backlog));
}

}  // namespace trevalo
