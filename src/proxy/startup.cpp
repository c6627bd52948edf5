#include "proxy/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "hardcoded_game_stuff/game_data_update.h"
#include "log_parser/compression.h"
#include "log_parser/log_pages.h"
#include "logging.h"
#include "lua/host.h"
#include "platform.h"
#include "proxy/chat.h"
#include "proxy/proxy.h"
#include "qeth/printed.h"
#include "qeth/util.h"

namespace trevalo {

std::optional<int64_t> portFromSetting(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultLocalPort;
  return tryRead<int64_t>(*setting);
}

std::vector<std::string> startLines(const std::filesystem::path& workingDirectory) {
  std::error_code error;
  if (std::filesystem::exists(workingDirectory / "scripts" / "process-page.lua", error)) return {"Starting..."};
  return {"WARNING: Trying to start without required files in the \"scripts\" directory.",
          "         Did you unzip the files correctly?"};
}

int runProgram(const ProgramHandlers& handlers, ServerOptions options) {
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

[[noreturn]] void programMain() {
  const int status = platform_init([] {
    auto updater = std::make_shared<GameDataUpdater>();
    ServerOptions options;
    options.loadData = [updater] { updater->load_data_in_background(); };
    const BackgroundThreads threads;
    auto compression = std::make_shared<LogCompression>();
    ProxyContext context{updater, threads, logs_page, [compression](const std::string& name, int64_t ascension) {
                           start_compress_earlier_logs(compression, name, ascension);
                         }};
    RequestHandler handleRequest = makeRequestHandler(std::move(context));
    return runProgram(ProgramHandlers{std::move(handleRequest), makeChatRequestHandler(threads)}, std::move(options));
  });
  // Threads of the failed server may still be serving a connection or
  // writing a log: the process ends without the exit-time destructors of
  // static objects, which those threads could still be using.
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace trevalo
