/*
 * Brings the program up and keeps it running. programMain builds the game data updater and the
 * request handler inside platform_init and passes them to runProgram, which prints the start
 * lines, reads the port and stays in run_server until that ends. A failure of the server is
 * printed, not passed on, so the closing line and the exit status follow in either case.
 */
#include "proxy/startup.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "hardcoded_game_stuff/game_data_update.h"
#include "logging.h"
#include "lua/host.h"
#include "platform.h"
#include "proxy/proxy.h"
#include "qeth/printed.h"
#include "qeth/util.h"

namespace trevalo {

namespace {

// The chat handler until it is wired in: every chat and favicon request
// gets the failure answer.
Response notHandledYet(const Uri& uri, const OptParams&, const RefType&) {
  throw InternalError("No request handler for " + uri.toString());
}

}  // namespace

std::optional<int64_t> portFromSetting(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultLocalPort;
  return tryRead<int64_t>(*setting);
}

std::vector<std::string> startLines(const std::filesystem::path& workingDirectory) {
  std::error_code error;
  // With the error code overload a failed lookup counts as a missing file instead of throwing,
  // which matters because runProgram calls this outside its try block.
  if (std::filesystem::exists(workingDirectory / "scripts" / "process-page.lua", error)) return {"Starting..."};
  return {"WARNING: Trying to start without required files in the \"scripts\" directory.",
          "         Did you unzip the files correctly?"};
}

int runProgram(const ProgramHandlers& handlers, ServerOptions options) {
  // Has to come before the first output, since a stream's buffering may only be set before it is
  // used.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  for (const auto& line : startLines(".")) printLine(line);
  std::optional<int64_t> port = portFromSetting(getEnvironmentSetting("TREVALO_PORT"));
  try {
    run_server(handlers.handleRequest, handlers.handleChatRequest, port, std::move(options));
  } catch (...) {
    logging_detail::printFailure("mainError: ", std::current_exception());
  }
  printLine("Done! (main finished)");
  std::fflush(stdout);
  return 1;
}

int programMain() {
  return platform_init([] {
    // Shared by the loadData callback and the proxy context, so the start-up load fills the same
    // updater the request handler uses.
    auto updater = std::make_shared<GameDataUpdater>();
    ServerOptions options;
    options.loadData = [updater] { updater->load_data_in_background(); };
    RequestHandler handleRequest = makeRequestHandler(ProxyContext{updater, BackgroundThreads()});
    return runProgram(ProgramHandlers{std::move(handleRequest), notHandledYet}, std::move(options));
  });
}

}  // namespace trevalo
