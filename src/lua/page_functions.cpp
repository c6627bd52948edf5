// The script functions that load game pages, build links and read item
// descriptions from the game's API. Pages go through the reference's
// processPageFn, so they take the page road of a browser page.
#include "logging.h"
#include "lua/function_bodies.h"
#include "lua/host.h"
#include "qeth/api.h"
#include "qeth/http_lowlevel.h"
#include "support/printed.h"
#include "qeth/util.h"

namespace trevalo::script_fn {

namespace {

// The URL argument, parsed, when it is a URI reference whose path begins
// with "/" and which has no query at all.
Uri checkUrl(const std::string& function, const std::string& url) {
  std::optional<Uri> parsed = Uri::parseReference(url);
  if (!parsed) throw UserError(function + " error: unknown url " + showText(url));
  if (parsed->path.empty() || parsed->path[0] != '/' || !parsed->query.empty()) {
    throw UserError(function + " error: unknown url " + parsed->toString());
  }
  return *parsed;
}

// The path of a page on the game server that a checked URL names: its
// path with any run of leading slashes made one. "//evil.invalid/x" would
// read as a reference to another host, and the page road would send the
// game cookie there.
std::string gameServerPath(const Uri& url) {
  const size_t start = url.path.find_first_not_of('/');
  return "/" + (start == std::string::npos ? std::string() : url.path.substr(start));
}

// The path, "?" and the encoded parameters, with square brackets escaped,
// parsed again; returns its printed form.
std::string composeQueryPath(const std::string& function, const std::string& path, const Params& params) {
  const std::string composed = escapeSquareBrackets(path + "?" + encodeFormBody(params));
  std::optional<Uri> parsed = Uri::parseReference(composed);
  if (!parsed) throw UserError(function + " error: uri " + showText(composed) + " not recognized.");
  return parsed->toString();
}

// Parameters from argument `index`: none when it was not passed or is nil.
OptParams readOptionalParams(lua_State* L, int index, const std::string& message) {
  if (lua_gettop(L) < index || lua_isnil(L, index)) return std::nullopt;
  if (lua_type(L, index) != LUA_TTABLE) throw UserError(message);
  return read_params_table(L, index);
}

// The script's page arguments: method, URL text and the optional parameters.
struct PageArguments {
  std::string method;
  std::string urlText;
  OptParams params;
};

PageArguments readPageArguments(lua_State* L, const std::string& function) {
  if (lua_gettop(L) < 2) throw UserError("Not enough parameters to " + function);
  std::optional<std::string> method = optionalText(L, 1);
  std::optional<std::string> urlText = optionalText(L, 2);
  if (!method || !urlText) throw UserError("Wrong parameters to " + function);
  OptParams params = readOptionalParams(L, 3, function + " parameter 3 is not a table");
  // A big form the script built leaves garbage behind (the text it was
  // parsed from, the chunk that built it): let go of it before the page
  // load, which needs as much again.
  if (params && paramsBytes(*params) >= kBigInputBytes) collectBigGarbage(L);
  return PageArguments{std::move(*method), std::move(*urlText), std::move(params)};
}

// Composes the target text (a path on the game server) and the form, if
// any, for the method and calls use(target, form) inside the method's own
// timed step; returns its result.
template <class Use>
auto withComposedRequest(const RefType& ref, const std::string& function, const std::string& method, const Uri& url,
                         OptParams params, Use use) {
  if (method == "GET") {
    return lua_log_line(ref, function + " GET", [&] {
      const std::string path = gameServerPath(url);
      return use(params ? composeQueryPath(function, path, *params) : path, OptParams());
    });
  }
  if (method == "POST") {
    return lua_log_line(ref, function + " POST", [&] {
      if (!params) throw UserError(function + " error: parameters " + show(OptParams()) + " not recognized.");
      return use(gameServerPath(url), std::move(params));
    });
  }
  throw UserError(function + " error: unknown method " + showText(method) + ", should be GET or POST");
}

// What to hand to processPageFn: the target text and the form, if any.
struct ComposedRequest {
  std::string target;
  OptParams form;
};

int pushPage(lua_State* L, const PageResult& page, std::string& printedUri) {
  printedUri = page.uri.toString();
  pushText(L, page.text);
  pushText(L, printedUri);
  return 2;
}

}  // namespace

int submit_page(lua_State* L, const RefType& ref) {
  lua_log_line(ref, "> submit_page_func", [] {});
  PageArguments args = readPageArguments(L, "submit_page");

  const PageResult page = lua_log_line(ref, "submit_page", [&] {
    return lua_log_line(ref, "submit_page results", [&] {
      const Uri url = checkUrl("submit_page", args.urlText);
      // The load happens inside the method's own timed step.
      return withComposedRequest(ref, "submit_page", args.method, url, std::move(args.params),
                                 [&](const std::string& target, OptParams form) {
                                   return processPageNow(ref, makeUri(target), std::move(form));
                                 });
    });
  });

  std::string printedUri;
  const int count = pushPage(L, page, printedUri);
  lua_log_line(ref, "< submit_page_func " + shortenForLog(printedUri), [] {});
  return count;
}

int async_submit_page(lua_State* L, const RefType& ref) {
  lua_log_line(ref, "> async_submit_page_func", [] {});
  PageArguments args = readPageArguments(L, "async_submit_page");

  Waitable<PageResult> pending = lua_log_line(ref, "async_submit_page", [&] {
    return lua_log_line(ref, "async_submit_page results", [&] {
      const Uri url = checkUrl("async_submit_page", args.urlText);
      // Only the composing is timed as the method's step; the load runs on.
      ComposedRequest request =
          withComposedRequest(ref, "async_submit_page", args.method, url, std::move(args.params),
                              [](std::string target, OptParams form) {
                                return ComposedRequest{std::move(target), std::move(form)};
                              });
      return ref.processing().processPageFn(ref, makeUri(request.target), std::move(request.form));
    });
  });
  lua_log_line(ref, "< async_submit_page_func requested", [] {});

  push_host_function(
      L,
      [ref, pending](lua_State* state) {
        const PageResult& page = pending.get();
        const std::string printedUri = page.uri.toString();
        lua_log_line(ref, "< async_submit_page_func result " + shortenForLog(printedUri), [] {});
        pushText(state, page.text);
        pushText(state, printedUri);
        return 2;
      },
      "async_submit_page_callback");
  return 1;
}

int make_href(lua_State* L, const RefType&) {
  if (lua_gettop(L) < 1) throw UserError("Not enough parameters to make_href");
  std::optional<std::string> urlText = optionalText(L, 1);
  if (!urlText) throw UserError("Wrong parameters to make_href");
  const OptParams params = readOptionalParams(L, 2, "make_href parameter 2 is not a table");
  const Uri url = checkUrl("make_href", *urlText);
  const std::string link = params ? composeQueryPath("make_href", url.path, *params) : url.toString();
  pushText(L, link);
  return 1;
}

int get_api_itemid_info(lua_State* L, const RefType& ref) {
  if (!lua_isnumber(L, 1)) return 0;
  const auto itemId = static_cast<int64_t>(lua_tointeger(L, 1));
  const Json item = getItemInfoObj(itemId, ref);
  push_json_value(L, item);
  return 1;
}

}  // namespace trevalo::script_fn
