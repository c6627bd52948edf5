#include "support/uri.h"

#include <gtest/gtest.h>

namespace trevalo {
namespace {

TEST(UriTest, ParsesComponentsWithTheirDelimiters) {
  auto uri = Uri::parseReference("http://user:pw@host.example:8080/a/b?x=1&y#frag");
  ASSERT_TRUE(uri);
  EXPECT_EQ(uri->scheme, "http:");
  ASSERT_TRUE(uri->authority);
  EXPECT_EQ(uri->authority->userInfo, "user:pw@");
  EXPECT_EQ(uri->authority->host, "host.example");
  EXPECT_EQ(uri->authority->port, ":8080");
  EXPECT_EQ(uri->path, "/a/b");
  EXPECT_EQ(uri->query, "?x=1&y");
  EXPECT_EQ(uri->fragment, "#frag");
}

TEST(UriTest, PrintingGivesBackTheText) {
  const char* cases[] = {
      "http://www.example.com/game.php",
      "/error",
      "",
      "?",
      "#",
      "inv_use.php?pwd=abc&which=3&whichitem=1",
      "http://host",
      "http://host:/",
      "http://[::1]:80/x",
      "http://[v1.fe]/",
      "http://192.168.0.1/",
      "mailto:someone@example.com",
      "//host/path",
      "a/b/../c/./d",
      "http://h/%7Euser?q=%20#%41",
      "urn:isbn:0451450523",
      "http://h/a?b?c#d/e?f",
      "./this:that",
  };
  for (const char* text : cases) {
    auto uri = Uri::parseReference(text);
    ASSERT_TRUE(uri) << text;
    EXPECT_EQ(uri->toString(), text);
    EXPECT_EQ(uri->toRawString(), text);
  }
}

TEST(UriTest, RejectsTextsThatAreNotReferences) {
  const char* cases[] = {
      "http://host/a b",   // blank
      "http://host/%zz",   // bad percent-encoding
      "http://host/%4",    // truncated percent-encoding
      "1http://host/",     // scheme must start with a letter
      "this:that/x y",     //
      "http://ho st/",     // blank in host
      "http://host:8a/",   // port not digits
      "http://[::1/",      // unclosed literal
      "http://[1:2:3]/",   // too few IPv6 groups
      "http://[::1::2]/",  // two elisions
      "http://a@b@c/",     // "@" in host
      "http://host/#a#b",  // "#" in fragment
      "/path\"quote",
      "a<b",
      ":nothing",
      "http://host/\x80",
  };
  for (const char* text : cases) EXPECT_FALSE(Uri::parseReference(text)) << text;
}

TEST(UriTest, AbsoluteNeedsAScheme) {
  EXPECT_TRUE(Uri::parseAbsolute("http://host/x#f"));
  EXPECT_FALSE(Uri::parseAbsolute("/x"));
  EXPECT_FALSE(Uri::parseAbsolute("//host/x"));
}

TEST(UriTest, PasswordIsHiddenWhenPrinted) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://user:secret@host/", "http://user:...@host/"},
      {"http://user@host/", "http://user@host/"},
      {"http://user:@host/", "http://user:@host/"},
      {"http://:secret@host/", "http://:...@host/"},
      {"http://u:a:b@host/", "http://u:...@host/"},
  };
  for (const auto& c : cases) {
    auto uri = Uri::parseReference(c.text);
    ASSERT_TRUE(uri) << c.text;
    EXPECT_EQ(uri->toString(), c.shown);
    EXPECT_EQ(uri->toRawString(), c.text);
  }
}

// The examples of RFC 3986 section 5.4 and a few more.
TEST(UriTest, ResolvesReferencesAgainstABase) {
  auto base = Uri::parseAbsolute("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* target;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"?", "http://a/b/c/d;p?"},
  };
  for (const auto& c : cases) {
    auto reference = Uri::parseReference(c.reference);
    ASSERT_TRUE(reference) << c.reference;
    EXPECT_EQ(reference->resolvedAgainst(*base).toRawString(), c.target) << c.reference;
  }
}

TEST(UriTest, ResolvesAgainstABaseWithAnEmptyPath) {
  auto base = Uri::parseAbsolute("http://www.example.com");
  ASSERT_TRUE(base);
  EXPECT_EQ(Uri::parseReference("game.php")->resolvedAgainst(*base).toRawString(), "http://www.example.com/game.php");
  EXPECT_EQ(Uri::parseReference("/main.php?x")->resolvedAgainst(*base).toRawString(),
            "http://www.example.com/main.php?x");
}

// A resolved path that starts with "//" and has no authority in front of it
// gets "/." so that its text does not read back as a host.
TEST(UriTest, ResolvedPathNeverReadsBackAsAnAuthority) {
  struct Case {
    const char* base;
    const char* reference;
    const char* target;
  } cases[] = {
      {"s:/a/b", "./..//x", "s:/.//x"},
      {"s:/a/b", "..//x?q#f", "s:/.//x?q#f"},
      {"s:/a/b", "/..//x", "s:/.//x"},
      {"s:/a/b", "t:/..//x", "t:/.//x"},
      {"s:/a/b", "./x", "s:/a/x"},
      {"s:/a/b", "..//", "s:/.//"},
      {"http://h/a/b", "..//x", "http://h//x"},
  };
  for (const auto& c : cases) {
    auto base = Uri::parseAbsolute(c.base);
    auto reference = Uri::parseReference(c.reference);
    ASSERT_TRUE(base && reference) << c.reference;
    Uri target = reference->resolvedAgainst(*base);
    EXPECT_EQ(target.toRawString(), c.target) << c.reference;
    auto reread = Uri::parseReference(target.toRawString());
    ASSERT_TRUE(reread) << c.target;
    EXPECT_EQ(reread->authority, target.authority) << c.target;
    EXPECT_EQ(reread->path, target.path) << c.target;
  }
}

TEST(UriTest, SquareBracketsAreEscapedSoTheTextParses) {
  EXPECT_EQ(escapeSquareBrackets("/x.php?a[]=1&b[2]=c"), "/x.php?a%5B%5D=1&b%5B2%5D=c");
  EXPECT_EQ(escapeSquareBrackets(""), "");
  EXPECT_EQ(escapeSquareBrackets("/plain?x=%5B"), "/plain?x=%5B");
  EXPECT_FALSE(Uri::parseReference("/x.php?a[]=1"));
  EXPECT_TRUE(Uri::parseReference(escapeSquareBrackets("/x.php?a[]=1")));
}

TEST(UriTest, PercentEncodingKeepsOnlyLettersDigitsAndThreeMarks) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bob Smith-12", "Bob%20Smith-12"},
      {"Zo\xc3\xab_~", "Zo%C3%AB_~"},
      {"Mr. X/&=?#+%\"<", "Mr%2E%20X%2F%26%3D%3F%23%2B%25%22%3C"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const auto& [text, encoded] : cases) {
    EXPECT_EQ(percentEncoded(text), encoded) << text;
    EXPECT_EQ(percentDecoded(encoded), text) << encoded;
  }
  // A "%" without two hexadecimal digits stays as it is; "+" is no blank.
  EXPECT_EQ(percentDecoded("100%"), "100%");
  EXPECT_EQ(percentDecoded("%zz%4"), "%zz%4");
  EXPECT_EQ(percentDecoded("%4a%4A+"), "JJ+");
}

}  // namespace
}  // namespace trevalo
