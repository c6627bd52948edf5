/*
 * Control runs from programMain through platform_init into runProgram, which prints the start
 * lines, checks the settings and stays in run_server until that fails. The load step passed in
 * ServerOptions is wrapped on the way, so that the serving line comes before the data update and
 * the data line after it. A failure in the settings check or the server is printed, and the
 * process then ends with status 1.
 */
#include "proxy/startup.h"

#include <strings.h>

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
#include "lua/runner.h"
#include "platform.h"
#include "proxy/chat.h"
#include "proxy/proxy.h"
#include "qeth/network.h"
#include "support/printed.h"
#include "qeth/util.h"
#include "support/print_line.h"

namespace trevalo {

std::optional<int64_t> portFromSetting(const std::optional<std::string>& setting) {
  if (!setting) return kDefaultLocalPort;
  // No range is checked here: "70000" and "-5" come back as 70000 and -5, while "80 " gives an
  // absent port.
  return tryRead<int64_t>(*setting);
}

namespace {

// The five script files in the order of a page's road, with what the
// player meets while one is missing.
struct ScriptFile {
  const char* path;
  const char* without;
};
// The table's order is the order of the "Missing" lines. Each text is placed between a colon and a
// full stop, so it carries no full stop itself.
constexpr ScriptFile kScriptFiles[] = {
    {kInterceptScript, "while automation is on, every game page fails with status 500"},
    {kProcessPageScript, "every game page shows a \"process-page.lua exception\" box instead of the page"},
    {kAutomateScript, "while automation is on, every game page fails with status 500"},
    {kPrinterScript, "every page fails with status 500"},
    {kChatScript, "every chat poll fails with status 500, so the chat shows no new messages"},
};

bool fileExists(const std::filesystem::path& path) {
  // The overload with an error code does not throw for a failed lookup; it returns false, so a
  // path that cannot be examined counts as missing.
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

std::vector<std::string> startLines(const std::filesystem::path& workingDirectory) {
  std::vector<std::string> lines;
  // This one script decides between the greeting and the warning. Without it three lines concern
  // it: the two warnings here and its own "Missing" line below.
  if (fileExists(workingDirectory / kProcessPageScript)) {
    lines.push_back("Starting...");
  } else {
    lines.push_back("WARNING: Trying to start without required files in the \"scripts\" directory.");
    lines.push_back("         Did you unzip the files correctly?");
  }
  for (const ScriptFile& script : kScriptFiles) {
    if (!fileExists(workingDirectory / script.path)) {
      lines.push_back("Missing " + std::string(script.path) + ": " + script.without + ".");
    }
  }
  return lines;
}

void checkServerSetting(const std::optional<std::string>& setting) {
  if (!setting) return;
  auto refusal = [&](const std::string& reason) {
    return UserError("TREVALO_SERVER value " + showText(*setting) + " " + reason +
                    "; write it as http://host/ or http://host:port/");
  };
  const std::optional<Uri> uri = Uri::parseAbsolute(*setting);
  if (!uri) throw refusal("is not an absolute URL");
  if (::strcasecmp(uri->scheme.c_str(), "http:") != 0) throw refusal("is not an http URL");
  if (!serverKeyAuthority(*setting)) throw refusal("names no usable host");
}

std::string servingLine(int64_t port) { return "Trevalo is serving on " + browser_address(port); }

std::string gameDataLine(const std::filesystem::path& workingDirectory) {
  std::string missing;
  for (const char* file : kGameDataFiles) {
    const std::filesystem::path path = game_data_path(file);
    // Existence is enough here; the content is not read. The separator is added from the second
    // missing file on, giving "a, b".
    if (!fileExists(workingDirectory / path)) missing += (missing.empty() ? "" : ", ") + path.string();
  }
  if (missing.empty()) return "Game data loaded.";
  return "Game data missing (" + missing +
         "): the scripts' game-data functions fail until an update succeeds; it is tried again with a page "
         "request two hours after the last attempt.";
}

int runProgram(const ProgramHandlers& handlers, ServerOptions options) {
  // Standard output into a pipe or file is normally fully buffered; with line buffering each line
  // gets out as soon as it is complete.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  for (const auto& line : startLines(".")) printLine(line);
  std::optional<int64_t> port = portFromSetting(getEnvironmentSetting("TREVALO_PORT"));
  // The server starts its data thread only once its socket listens, so the
  // first line of that thread tells the player where to go.
  options.loadData = [loadData = std::move(options.loadData), port] {
    // An absent port makes the server fail when it binds, before this thread starts, so the
    // fallback to the default does not announce a wrong address.
    printLine(servingLine(port.value_or(kDefaultLocalPort)));
    // The caller may leave loadData empty, and calling an empty std::function would throw.
    if (loadData) loadData();
    printLine(gameDataLine("."));
  };
  try {
    // Inside the try, so that a refused value is printed as a "mainError: " line and the server is
    // not started.
    checkServerSetting(getEnvironmentSetting("TREVALO_SERVER"));
    run_server(handlers.handleRequest, handlers.handleChatRequest, port, std::move(options));
  } catch (...) {
    printFailure("mainError: ", std::current_exception());
  }
  printLine("Done! (main finished)");
  std::fflush(stdout);
  return 1;
}

[[noreturn]] void programMain() {
  const int status = platform_init([] {
    // Shared between the start-up update and the request handler's context, so both work on one
    // updater, which lives as long as either holds it.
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
  // _Exit does not flush the C streams either, which is why the flush has to come before it.
  std::_Exit(status);
}

}  // namespace trevalo
