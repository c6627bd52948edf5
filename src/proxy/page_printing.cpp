#include "proxy/page_printing.h"

#include <variant>

#include "logging.h"
#include "lua/runner.h"
#include "page_messages.h"
#include "proxy/page_processing.h"
#include "trevalo_server/responses.h"

namespace trevalo {

Response makeResponse(const RefType& ref, const Uri& requested, const Uri& retrieved, const Headers& extraHeaders,
                      const OptParams& params, std::string text) {
  // text stays as it was unless the script handed it back unchanged.
  PageScriptResult printed = log_time_interval(ref, {"printing: ", loggedUri(requested)}, [&] {
    return run_printer_script(ref, requested, retrieved, std::move(text),
                              ScriptParameters(requested, retrieved, params).groups());
  });
  std::string body;
  if (auto* error = std::get_if<ScriptError>(&printed)) {
    body = add_error_message_to_page("printer.lua error: " + error->message + "\n" + error->traceback, text);
  } else {
    body = std::move(std::get<std::string>(printed));
  }
  return log_time_interval(ref, "making response",
                           [&] { return make_html_response(std::move(body), retrieved, extraHeaders); });
}

}  // namespace trevalo
