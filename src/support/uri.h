// URIs after RFC 3986: parsing of URIs and URI references, printing back to
// text, and reference resolution against a base URI.
//
// Components keep their delimiters, so printing a parsed URI gives back the
// exact text: scheme "http:", query "?a=1", fragment "#top", user
// information "user:pw@", port ":8080". An absent component is empty.
//
// Thread-safety: values; all functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trevalo {

struct UriAuthority {
  std::string userInfo;  // with its final "@" when present
  std::string host;      // reg-name, IPv4 address or "[...]" literal as written
  std::string port;      // with its leading ":" when present
  bool operator==(const UriAuthority&) const = default;
};

struct Uri {
  std::string scheme;  // with its final ":"; empty in a relative reference
  std::optional<UriAuthority> authority;
  std::string path;
  std::string query;     // with its leading "?"; "?" alone is an empty query
  std::string fragment;  // with its leading "#"

  // An RFC 3986 URI-reference (absolute URI or relative reference);
  // nullopt when the text is not one.
  static std::optional<Uri> parseReference(std::string_view text);
  // An RFC 3986 absolute URI (scheme required, fragment allowed).
  static std::optional<Uri> parseAbsolute(std::string_view text);

  bool hasScheme() const { return !scheme.empty(); }

  // The text of the URI; a password in the user information (the part after
  // the first ":" and before "@") is printed as "...".
  std::string toString() const;
  // The exact text, password included. Only for putting on the wire.
  std::string toRawString() const;

  // RFC 3986 section 5.2 resolution of this reference against base
  // (REQUIRES: base.hasScheme()).
  Uri resolvedAgainst(const Uri& base) const;

  bool operator==(const Uri&) const = default;
};

// The text with every "[" written as "%5B" and every "]" as "%5D": browsers
// and scripts put square brackets of form field names (a[]=1) into paths and
// queries, where a URI may not hold them.
std::string escapeSquareBrackets(std::string_view text);

// The path with its "." and ".." segments resolved (RFC 3986 section 5.2.4).
std::string removeDotSegments(std::string_view path);

// Every byte of the text as "%XX" (upper-case hexadecimal) except letters,
// digits, "-", "_" and "~". A "." is encoded too, so that the result can
// stand where a dot would end a value.
std::string percentEncoded(std::string_view text);
// Every "%" followed by two hexadecimal digits as the byte they name; every
// other character, a malformed "%" included, as it is. "+" stays "+".
std::string percentDecoded(std::string_view text);

}  // namespace trevalo
