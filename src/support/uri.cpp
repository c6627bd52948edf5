/*
 * Splits URI text into components, checks their characters, writes them back as text and resolves
 * relative references against a base. Parsing cuts from the outside in: scheme, then fragment,
 * then query, then authority, and what remains is the path. Components keep their delimiters
 * (scheme its ":", query its "?", fragment its "#", user info its "@", port its ":"), so output is
 * plain concatenation and an empty query "?" stays distinct from no query. A failed check gives
 * nullopt rather than a partial result. The percent-encoding helpers at the end work on plain
 * strings, apart from the parser.
 */
#include "support/uri.h"


namespace trevalo {
namespace {

// The character classes compare ASCII ranges directly, so they do not depend on the locale, and a
// raw non-ASCII byte belongs to none of them.
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or the
// start of a complete percent-encoding.
bool allOf(std::string_view s, std::string_view extra) {
  // Empty text passes. "%41" passes, and the index then skips both digits; "%4" fails because the
  // second digit would lie past the end.
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (isUnreserved(c) || isSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return false;
  for (char c : s) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

bool validPath(std::string_view s) { return allOf(s, ":@/"); }
bool validQueryOrFragment(std::string_view s) { return allOf(s, ":@/?"); }

// Accepts 0 to 255 without leading zeros: "0" and "255" pass, "01" and "256" do not. The length
// and digit checks come first so that std::stoi can neither throw nor overflow.
bool validDecOctet(std::string_view s) {
  if (s.empty() || s.size() > 3) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  if (s.size() > 1 && s[0] == '0') return false;
  return std::stoi(std::string(s)) <= 255;
}

bool validIpv4(std::string_view s) {
  int parts = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!validDecOctet(part)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool validIpv6(std::string_view s) {
  // Groups of 1-4 hex digits separated by ":", at most one "::", an optional
  // IPv4 address in place of the last two groups, eight groups in all.
  int groups = 0;
  bool elided = false;
  size_t i = 0;
  if (s.substr(0, 2) == "::") {
    elided = true;
    i = 2;
    if (i == s.size()) return true;
  } else if (!s.empty() && s[0] == ':') {
    return false;
  }
  while (i < s.size()) {
    size_t end = i;
    while (end < s.size() && s[end] != ':') ++end;
    std::string_view group = s.substr(i, end - i);
    // A dotted address is tried only when no colon follows it; earlier in the text a dot fails the
    // hex or length check below.
    if (end == s.size() && group.find('.') != std::string_view::npos) {
      if (!validIpv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group) {
      if (!isHex(c)) return false;
    }
    ++groups;
    if (end == s.size()) break;
    // end points at ':'
    if (end + 1 < s.size() && s[end + 1] == ':') {
      if (elided) return false;
      elided = true;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      if (i == s.size()) return false;  // trailing single ':'
    }
  }
  // The "::" has to stand for at least one group, so with it at most seven may be written out.
  return elided ? groups < 8 : groups == 8;
}

// The shortest form is four characters, such as "v1.a". A dot at index 1 would mean there are no
// hex digits for the version.
bool validIpvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
  for (size_t i = 1; i < dot; ++i) {
    if (!isHex(s[i])) return false;
  }
  for (char c : s.substr(dot + 1)) {
    if (!(isUnreserved(c) || isSubDelim(c) || c == ':')) return false;
  }
  return true;
}

// Takes the text between "//" and the path. An empty text gives an authority with an empty host. A
// second "@" is refused, because the host check does not allow that character.
std::optional<UriAuthority> parseAuthority(std::string_view text) {
  UriAuthority out;
  size_t at = text.find('@');
  if (at != std::string_view::npos) {
    std::string_view userInfo = text.substr(0, at);
    if (!allOf(userInfo, ":")) return std::nullopt;
    out.userInfo = std::string(text.substr(0, at + 1));
    text.remove_prefix(at + 1);
  }
  std::string_view portText;
  // A bracketed literal is handled apart because its own colons would otherwise be taken for the
  // start of the port. The host keeps its brackets, and only a port may follow them.
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view literal = text.substr(1, close - 1);
    if (!validIpv6(literal) && !validIpvFuture(literal)) return std::nullopt;
    out.host = std::string(text.substr(0, close + 1));
    portText = text.substr(close + 1);
    if (!portText.empty() && portText[0] != ':') return std::nullopt;
  } else {
    size_t colon = text.find(':');
    std::string_view host = text.substr(0, colon);
    if (!allOf(host, "")) return std::nullopt;  // reg-name; covers IPv4 too
    out.host = std::string(host);
    if (colon != std::string_view::npos) portText = text.substr(colon);
  }
  // Starts at 1 to skip the ":" kept in the port text. A lone ":" is therefore accepted and kept,
  // so it is written back unchanged.
  for (size_t i = 1; i < portText.size(); ++i) {
    if (!isDigit(portText[i])) return std::nullopt;
  }
  out.port = std::string(portText);
  return out;
}


std::string authorityText(const UriAuthority& a, bool hidePassword) {
  std::string userInfo = a.userInfo;
  if (hidePassword) {
    size_t colon = userInfo.find(':');
    // "user:pw@" -> "user:...@"; an empty password is left as it is.
    if (colon != std::string::npos && colon + 2 < userInfo.size()) {
      userInfo = userInfo.substr(0, colon + 1) + "...@";
    }
  }
  return "//" + userInfo + a.host + a.port;
}

}  // namespace

// Moves segments from the input to the output, and each ".." takes the last one off again.
// "/a/b/../c" puts out "/a" and "/b", drops "/b", then adds "/c", giving "/a/c". A ".." with
// nothing left to drop is simply discarded, so "/../g" becomes "/g".
std::string removeDotSegments(std::string_view input) {
  std::string in(input);
  std::string out;
  auto dropLastSegment = [&out] {
    size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  size_t pos = 0;
  while (pos < in.size()) {
    std::string_view rest = std::string_view(in).substr(pos);
    if (rest.substr(0, 3) == "../") {
      pos += 3;
    } else if (rest.substr(0, 2) == "./") {
      pos += 2;
    } else if (rest.substr(0, 3) == "/./") {
      // Steps over "/." only, since the second slash begins the next segment; "/../" below
      // likewise leaves its last slash.
      pos += 2;
    } else if (rest == "/.") {
      // A final dot segment leaves a slash behind, which the next round puts out: "/a/." becomes
      // "/a/" and "/a/b/.." also becomes "/a/".
      in.replace(pos, 2, "/");
    } else if (rest.substr(0, 4) == "/../") {
      pos += 3;
      dropLastSegment();
    } else if (rest == "/..") {
      in.replace(pos, 3, "/");
      dropLastSegment();
    } else if (rest == "." || rest == "..") {
      pos = in.size();
    } else {
      // The search starts after a leading slash, so each round moves at least one character and
      // the loop ends.
      size_t end = in.find('/', pos + (rest[0] == '/' ? 1 : 0));
      if (end == std::string::npos) end = in.size();
      out.append(in, pos, end - pos);
      pos = end;
    }
  }
  return out;
}

std::optional<Uri> Uri::parseReference(std::string_view text) {
  Uri uri;
  // A ":" before any "/", "?" or "#" can only end a scheme: the first
  // segment of a relative path may not hold one.
  size_t delim = text.find_first_of(":/?#");
  // "a/b:c" meets the "/" first and has no scheme, while "localhost:80" is read as scheme
  // "localhost:" with path "80". An empty scheme, as in ":x", fails.
  if (delim != std::string_view::npos && text[delim] == ':') {
    if (!validScheme(text.substr(0, delim))) return std::nullopt;
    uri.scheme = std::string(text.substr(0, delim + 1));
    text.remove_prefix(delim + 1);
  }
  // The fragment goes before the query because it may itself hold a "?": "a#b?c" has the fragment
  // "#b?c" and no query. Both go before the authority, so that a "/" inside them is not taken for
  // the start of the path.
  size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    std::string_view fragment = text.substr(hash + 1);
    if (!validQueryOrFragment(fragment)) return std::nullopt;
    uri.fragment = std::string(text.substr(hash));
    text = text.substr(0, hash);
  }
  size_t question = text.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = text.substr(question + 1);
    if (!validQueryOrFragment(query)) return std::nullopt;
    uri.query = std::string(text.substr(question));
    text = text.substr(0, question);
  }
  if (text.substr(0, 2) == "//") {
    text.remove_prefix(2);
    size_t slash = text.find('/');
    auto authority = parseAuthority(text.substr(0, slash));
    if (!authority) return std::nullopt;
    uri.authority = std::move(*authority);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  if (!validPath(text)) return std::nullopt;
  uri.path = std::string(text);
  return uri;
}

// Only a scheme is demanded beyond parseReference; a fragment is still accepted.
std::optional<Uri> Uri::parseAbsolute(std::string_view text) {
  auto uri = parseReference(text);
  if (!uri || !uri->hasScheme()) return std::nullopt;
  return uri;
}

// Replaces a non-empty password with "...", so parsing this text again does not give back the same
// Uri. Use toRawString where the real credentials are needed.
std::string Uri::toString() const {
  std::string out = scheme;
  if (authority) out += authorityText(*authority, true);
  return out + path + query + fragment;
}

std::string Uri::toRawString() const {
  std::string out = scheme;
  if (authority) out += authorityText(*authority, false);
  return out + path + query + fragment;
}

Uri Uri::resolvedAgainst(const Uri& base) const {
  Uri target;
  if (hasScheme()) {
    target = *this;
    target.path = removeDotSegments(path);
  } else if (authority) {
    target.authority = authority;
    target.path = removeDotSegments(path);
    target.query = query;
  } else {
    if (path.empty()) {
      target.path = base.path;
      // A reference of just "?" stores "?", which is not empty, so it replaces the base's query;
      // "" or "#x" keeps it.
      target.query = query.empty() ? base.query : query;
    } else {
      if (path[0] == '/') {
        target.path = removeDotSegments(path);
      } else {
        std::string merged;
        if (base.authority && base.path.empty()) {
          merged = "/" + path;
        } else {
          // Everything after the base path's last slash is replaced: "/b/c" with "g" gives "/b/g".
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1)) + path;
        }
        target.path = removeDotSegments(merged);
      }
      target.query = query;
    }
    target.authority = base.authority;
  }
  // A reference with its own scheme was copied whole, fragment included. In the other cases the
  // fragment comes from the reference, never from the base.
  if (!hasScheme()) {
    target.scheme = base.scheme;
    target.fragment = fragment;
  }
  // Without an authority a path starting with "//" would read back as one:
  // "/." in front keeps it a path.
  if (!target.authority && target.path.starts_with("//")) target.path.insert(0, "/.");
  return target;
}

namespace {
constexpr char kUpperHex[] = "0123456789ABCDEF";

// The -1 for a non-digit lets percentDecoded use this both as the test and as the conversion.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Narrower than isUnreserved: "." is not kept, so percentEncoded turns "a.b" into "a%2Eb".
bool keptUnencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '~';
}
}  // namespace

std::string percentEncoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, a byte above 127 would be negative and the shift below would index
    // before the table.
    const auto byte = static_cast<unsigned char>(c);
    if (keptUnencoded(byte)) {
      out += c;
    } else {
      out += '%';
      out += kUpperHex[byte >> 4];
      out += kUpperHex[byte & 15];
    }
  }
  return out;
}

// Decodes in one pass and does not look at its own output again: "%2541" becomes "%41", not "A".
// An incomplete or non-hex sequence is copied as it stands, and "+" is not turned into a space.
std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The path and query checks above refuse raw brackets; "a[1]" becomes "a%5B1%5D", which they
// accept. Existing percent signs are left alone, so a second call changes nothing.
std::string escapeSquareBrackets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '[') {
      out += "%5B";
    } else if (c == ']') {
      out += "%5D";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace trevalo
