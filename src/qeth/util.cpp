#include "qeth/util.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "support/posix_regex.h"

namespace trevalo {

// ---------------------------------------------------------------- patterns

std::vector<std::vector<std::string>> getAllMatchGroups(std::string_view pattern, std::string_view text) {
  // An optional, so that the pattern is compiled inside the try block but outlives it.
  std::optional<PosixRegex> compiled;
  try {
    compiled.emplace(pattern);
  } catch (const std::invalid_argument& e) {
    throw InternalError("Invalid regular expression " + showText(pattern) + ": " + e.what());
  }
  PosixRegex& re = *compiled;
  std::vector<std::vector<std::string>> result;
  size_t start = 0;
  // The end of the text is a valid start, since an empty match can lie there: "a*" on "ba" matches
  // empty at 0, "a" at 1 and empty at 2, then start becomes 3 and the loop ends.
  while (start <= text.size()) {
    std::optional<std::vector<PosixRegex::Span>> spans;
    try {
      spans = re.search(text, start);
    } catch (const std::invalid_argument& e) {
      throw InternalError("Invalid regular expression " + showText(pattern) + ": " + e.what());
    }
    if (!spans) break;
    std::vector<std::string> groups;
    groups.reserve(re.groupCount());
    // Span 0 is the whole match and is left out, so a pattern without groups gives one empty
    // vector for each match.
    for (size_t g = 1; g < spans->size(); ++g) {
      const auto& span = (*spans)[g];
      groups.emplace_back(span.matched ? text.substr(span.begin, span.end - span.begin) : std::string_view());
    }
    result.push_back(std::move(groups));
    const auto& whole = (*spans)[0];
    // An empty match would be found again at the same place.
    start = whole.end == whole.begin ? whole.end + 1 : whole.end;
  }
  return result;
}

std::string asciiLowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ------------------------------------------------------- digests, sessions

std::string md5Hex(std::string_view text) {
  // The library must not tear itself down when the process exits: request
  // threads may still be hashing then, and freeing its tables under them
  // is a race. Set before the library's first use, once.
  static const int initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  if (initialized != 1) throw InternalError("MD5 digest failed: the crypto library did not start");
  // Fetched once and never changed after: looking the algorithm up in the
  // library's providers at each digest costs many times the digest itself.
  // A failed fetch (null) falls back to that lookup.
  static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, fetched ? fetched : EVP_md5(), nullptr) != 1) {
    throw InternalError("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

namespace {

bool isSessionIdCharacter(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }

}  // namespace

// The matches of "PHPSESSID=([0-9a-z]+)" found by a plain scan: every
// request has a cookie, and compiling the pattern for each cost more than
// the rest of reading the request.
std::optional<std::string> getSessionId(const std::optional<std::string>& cookie) {
  if (!cookie) return std::nullopt;
  static constexpr std::string_view kName = "PHPSESSID=";
  const std::string_view text = *cookie;
  std::optional<std::string_view> found;
  size_t start = 0;
  for (size_t at = text.find(kName); at != std::string_view::npos; at = text.find(kName, start)) {
    const size_t begin = at + kName.size();
    size_t end = begin;
    while (end < text.size() && isSessionIdCharacter(text[end])) ++end;
    if (end == begin) {
      start = at + 1;
      continue;
    }
    if (found) return std::nullopt;  // more than one: no session
    found = text.substr(begin, end - begin);
    start = end;
  }
  if (!found) return std::nullopt;
  return md5Hex(*found);
}

RequestCookie requestCookie(std::optional<std::string> cookie) {
  std::optional<std::string> sessionId = getSessionId(cookie);
  return RequestCookie{std::move(cookie), std::move(sessionId)};
}

std::optional<std::string> getEnvironmentSetting(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

// -------------------------------------------------------------------- URIs

Uri makeUri(std::string_view text) {
  auto uri = Uri::parseReference(text);
  if (!uri) throw InternalError("Invalid URI: " + std::string(text));
  return std::move(*uri);
}

std::string decodeFormComponent(std::string_view text) {
  // "+" first: a "%2B" must come out as "+", not as a blank.
  std::string plusAsBlank(text);
  for (char& c : plusAsBlank) {
    if (c == '+') c = ' ';
  }
  return percentDecoded(plusAsBlank);
}

Params decodeFormText(std::string_view text) {
  Params params;
  if (text.empty()) return params;
  size_t start = 0;
  while (true) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(decodeFormComponent(piece), std::string());
    } else {
      params.emplace_back(decodeFormComponent(piece.substr(0, eq)), decodeFormComponent(piece.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return params;
}

std::optional<Params> getQueryParams(const Uri& uri) {
  if (uri.query.empty()) return std::nullopt;
  // The query text includes its leading "?", which is dropped here. A bare "?" thus gives an empty
  // list, not nullopt.
  return decodeFormText(std::string_view(uri.query).substr(1));
}

bool canReadState(const RefType& ref) { return ref.stateValid; }

// ------------------------------------------------------- data directories

namespace {

std::string baseDirectory() {
  std::string base;
  if (auto dir = getEnvironmentSetting("TREVALO_DIRECTORY")) {
    base = *dir;
  } else if (auto home = getEnvironmentSetting("HOME")) {
    base = *home + "/.trevalo";
  } else {
    throw std::system_error(ENOENT, std::generic_category(), "HOME is not set");
  }
  if (base.empty() || base.back() != '/') base.push_back('/');
  return base;
}

// Creates the directory and every missing parent, owner-only: the state and
// the logs below it are private to the player.
void makeDirectories(const std::string& path) {
  // The search begins at 1 to pass over a root slash. Only text in front of a slash is created, so
  // the path must end in "/" or its last directory is left out.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    // A doubled slash gives a prefix that ends in "/", whose directory was handled in the step
    // before.
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    // Saved at once because stat may overwrite errno, and the exception must carry the reason
    // mkdir gave.
    int err = errno;
    struct stat st {};
    // An existing directory is fine, also one that another process made a moment ago; an existing
    // plain file is not, and fails with EEXIST.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw std::system_error(err, std::generic_category(), "cannot create directory " + prefix);
  }
}

}  // namespace

std::string getDirectoryPath(const std::string& kind) {
  std::string sub;
  if (kind == "detailed log") sub = "logs/detailed/";
  else if (kind == "sqlite3 log") sub = "logs/raw/";
  else if (kind == "state") sub = "state/";
  else throw InternalError("Invalid directory path type: " + kind);
  // Reached only for a known kind, so a wrong one throws before anything is created.
  std::string path = baseDirectory() + sub;
  makeDirectories(path);
  return path;
}

// Creates the directory as a side effect, but not the file; the name is appended unchanged.
std::string getFilePath(const std::string& kind, const std::string& fileName) {
  return getDirectoryPath(kind) + fileName;
}

namespace {

std::string apiClientTag() { return "for=trevalo+" + std::string(versionNumber) + "+by+Pellam&format=json"; }

}  // namespace

std::string statusApiPath() { return "/api.php?what=status,inventory&" + apiClientTag(); }

std::string itemApiPath(int64_t itemId) {
  return "/api.php?what=item&" + apiClientTag() + "&id=" + std::to_string(itemId);
}

}  // namespace trevalo
