#include "qeth/login_form.h"

#include <string>
#include <vector>

#include "qeth/util.h"

namespace trevalo {

namespace {

constexpr std::string_view kLoginPage = "login.php";
// The names whose value is a secret (password always, response on a login).
constexpr std::string_view kPassword = "password";
constexpr std::string_view kResponse = "response";

// The path's segments as a server finds its script: decoded, parameters of
// each segment dropped, runs of "/" taken as one, dot segments resolved.
// Each step only ever lets more paths name the login page.
std::vector<std::string> scriptSegments(const std::string& path) {
  std::string cleaned;
  const std::string decoded = percentDecoded(path);
  bool inParameters = false;
  for (char c : decoded) {
    if (c == '/') inParameters = false;
    if (c == ';') inParameters = true;
    if (inParameters || (c == '/' && !cleaned.empty() && cleaned.back() == '/')) continue;
    cleaned += c;
  }
  const std::string resolved = removeDotSegments(cleaned);
  std::vector<std::string> segments;
  size_t start = 0;
  while (start <= resolved.size()) {
    size_t slash = resolved.find('/', start);
    if (slash == std::string::npos) slash = resolved.size();
    if (slash > start) segments.push_back(resolved.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// The name as a form reader keys it: leading blanks dropped, lower case.
std::string fieldKey(std::string_view name) {
  const size_t first = name.find_first_not_of(' ');
  return asciiLowerCase(first == std::string_view::npos ? std::string_view() : name.substr(first));
}

bool keyIs(const std::string& key, std::string_view base) {
  return key == base || (key.size() > base.size() && key.compare(0, base.size(), base) == 0 && key[base.size()] == '[');
}

bool holdsClearPassword(const std::optional<Params>& params) {
  if (!params) return false;
  for (const auto& [name, value] : *params) {
    if (isPasswordField(name) && !value.empty()) return true;
  }
  return false;
}

}  // namespace

bool isLoginPage(const Uri& uri) {
  const std::vector<std::string> segments = scriptSegments(uri.path);
  return !segments.empty() && asciiLowerCase(segments.front()) == kLoginPage;
}

bool isPasswordField(std::string_view name) { return keyIs(fieldKey(name), kPassword); }

bool isSecretField(std::string_view name, bool loginRequest) {
  const std::string key = fieldKey(name);
  return keyIs(key, kPassword) || (loginRequest && keyIs(key, kResponse));
}

bool endsInSecretField(std::string_view text) {
  const std::string lower = asciiLowerCase(text);
  for (std::string_view base : {kPassword, kResponse}) {
    for (size_t at = lower.find(base); at != std::string::npos; at = lower.find(base, at + 1)) {
      if (isSecretField(std::string_view(lower).substr(at), true)) return true;
    }
  }
  return false;
}

LoginKind loginKind(const Uri& uri, const OptParams& body) {
  if (!isLoginPage(uri)) return LoginKind::NotALogin;
  const bool clearInQuery = holdsClearPassword(getQueryParams(uri));
  if (!body && !clearInQuery) return LoginKind::NotALogin;
  if (clearInQuery || holdsClearPassword(body)) return LoginKind::ClearTextLogin;
  for (const auto& field : *body) {
    if (field.first == kPassword) return LoginKind::HashLogin;
  }
  return LoginKind::ClearTextLogin;
}

Params hideSecretFields(Params params, bool loginRequest) {
  for (auto& [name, value] : params) {
    if (isSecretField(name, loginRequest)) value = kHiddenValue;
  }
  return params;
}

Uri hideQuerySecrets(const Uri& uri) {
  if (uri.query.size() <= 1) return uri;
  const bool login = isLoginPage(uri);
  std::string query = "?";
  const std::string_view fields = std::string_view(uri.query).substr(1);
  size_t start = 0;
  while (true) {
    const size_t amp = fields.find('&', start);
    std::string_view field = fields.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    const size_t eq = field.find('=');
    if (eq != std::string_view::npos && isSecretField(decodeFormComponent(field.substr(0, eq)), login)) {
      query += std::string(field.substr(0, eq + 1)) + kHiddenValue;
    } else {
      query += field;
    }
    if (amp == std::string_view::npos) break;
    query += '&';
    start = amp + 1;
  }
  Uri hidden = uri;
  hidden.query = std::move(query);
  return hidden;
}

}  // namespace trevalo
