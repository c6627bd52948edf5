/*
 * Checks the login rules with tables of inputs and expected results, so a newly found spelling is
 * covered by adding one row. The tests go from a single path or field name up to the
 * classification of a whole request and the hiding of its secrets. Targets are turned into a Uri
 * by makeUri with their escapes and dot segments still in place, which leaves the decoding to the
 * functions under test. Each loop names its row when a check fails.
 */
#include "qeth/login_form.h"

#include <gtest/gtest.h>

#include "qeth/util.h"

namespace trevalo {
namespace {

TEST(LoginFormTest, TheLoginPageIsNamedAsTheGameReadsThePath) {
  struct Case {
    const char* target;
    // The false rows keep the match narrow: the page must sit at the root ("/x/login.php" is
    // another page) and the whole segment must match, so "/login.php.bak" and "/login.phpx" are no
    // logins.
    bool login;
  };
  // Some rows pin the order of the steps. "/x/..%2Flogin.php" is a login only if %2F is decoded
  // before the path is split, "/..;/login.php" only if parameters are dropped before ".." is
  // resolved, and "/x//..//login.php" only if empty segments are gone by then, as ".." would
  // otherwise remove an empty segment instead of "x".
  const Case cases[] = {
      {"/login.php", true},
      {"/login.php?loginname=hero", true},
      {"/x/../login.php", true},
      {"/./login.php", true},
      {"/login.php/", true},
      {"/login.php/more", true},
      {"/login.php;x", true},
      {"/..;/login.php", true},
      {"/x;y/../login.php", true},
      {"/%6cogin.php", true},
      {"/login%2Ephp", true},
      {"/%2e%2e/login.php", true},
      {"/x/..%2Flogin.php", true},
      {"/x//..//login.php", true},
      {"/LOGIN.PHP", true},
      {"/main.php", false},
      {"/x/login.php", false},
      {"/login.php.bak", false},
      {"/login.phpx", false},
      {"/login-denied", false},
      {"/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(isLoginPage(makeUri(c.target)), c.login);
  }
}

TEST(LoginFormTest, SecretFieldNames) {
  struct Case {
    const char* name;
    bool password;  // isPasswordField
    bool onLogin;   // isSecretField(name, true)
  };
  // Blanks are skipped before a name but count after it, hence "  password" is a password field
  // and "password " is not.
  const Case cases[] = {
      {"password", true, true},    {"Password", true, true},     {"PASSWORD", true, true},
      {"password[]", true, true},  {"password[0]", true, true},  {"  password", true, true},
      {"response", false, true},   {"Response", false, true},    {"response[]", false, true},
      {"passwords", false, false}, {"password ", false, false},  {"xpassword", false, false},
      {"pwd", false, false},       {"challenge", false, false},  {"loginname", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isPasswordField(c.name), c.password);
    // Without a login request both functions must agree on each name, which leaves "response"
    // readable on other pages.
    EXPECT_EQ(isSecretField(c.name, false), c.password);
    EXPECT_EQ(isSecretField(c.name, true), c.onLogin);
  }
  // Free text: where the name starts is not known.
  for (const char* text : {"password", "xPassword", "a password[]", "newpassword[1]", "myresponse"}) {
    // Only the end of the text decides, with an array suffix allowed: "xPassword" counts here
    // although isPasswordField refuses "xpassword".
    EXPECT_TRUE(endsInSecretField(text)) << text;
  }
  for (const char* text : {"passwords", "password x", "pwd", "responses", ""}) {
    EXPECT_FALSE(endsInSecretField(text)) << text;
  }
}

// Every request of the login page that could send a password in clear text
// is a ClearTextLogin; only the game's hash form is a HashLogin.
TEST(LoginFormTest, OnlyTheHashFormIsAHashLogin) {
  // The password field is present but empty; that, not the "response" field, makes it the hash
  // form.
  const Params hashForm = {{"loginname", "hero"}, {"password", ""}, {"challenge", "c1"}, {"response", "r1"}};
  struct Case {
    const char* target;
    OptParams body;
    LoginKind kind;
  };
  // ClearTextLogin is the fallback for a login page request with a body: a form without a password
  // field and a JSON text sent as one field name both land there. Repeated fields are all looked
  // at, so an empty "password" does not cover for a filled one beside it, in the body or in the
  // query.
  const Case cases[] = {
      {"/login.php", hashForm, LoginKind::HashLogin},
      {"/%6cogin.php", hashForm, LoginKind::HashLogin},
      {"/login.php?loginname=hero&password=", hashForm, LoginKind::HashLogin},
      {"/x/../login.php", Params{{"password", "secret"}}, LoginKind::ClearTextLogin},
      {"/login.php/", Params{{"password", "secret"}}, LoginKind::ClearTextLogin},
      {"/login.php;x", Params{{"password", "secret"}}, LoginKind::ClearTextLogin},
      {"/%6cogin.php", Params{{"password", "secret"}}, LoginKind::ClearTextLogin},
      {"/login.php", Params{{"password", ""}, {"password", "secret"}}, LoginKind::ClearTextLogin},
      {"/login.php", Params{{"Password", "secret"}, {"password", ""}}, LoginKind::ClearTextLogin},
      {"/login.php", Params{{"password", ""}, {"password[]", "secret"}}, LoginKind::ClearTextLogin},
      {"/login.php?password=secret", Params{{"password", ""}}, LoginKind::ClearTextLogin},
      {"/login.php?loginname=x&password=secret", std::nullopt, LoginKind::ClearTextLogin},
      {"/login.php?Password%5B%5D=secret", std::nullopt, LoginKind::ClearTextLogin},
      {"/login.php", Params{{"loginname", "hero"}}, LoginKind::ClearTextLogin},
      {"/login.php", Params{{"{\"password\":\"secret\"}", ""}}, LoginKind::ClearTextLogin},
      {"/login.php", std::nullopt, LoginKind::NotALogin},
      {"/login.php?password=", std::nullopt, LoginKind::NotALogin},
      {"/main.php", Params{{"password", "secret"}}, LoginKind::NotALogin},
      {"/main.php?password=secret", std::nullopt, LoginKind::NotALogin},
  };
  for (const auto& c : cases) {
    // Many rows share a target, so the trace adds the body to tell them apart.
    SCOPED_TRACE(c.target + std::string(" ") + (c.body ? show(*c.body) : "Nothing"));
    EXPECT_EQ(loginKind(makeUri(c.target), c.body), c.kind);
  }
}

TEST(LoginFormTest, SecretsOfAQueryAreHiddenInPlace) {
  // The expected texts keep escapes in names, separators and a trailing "?" as written. In
  // "password&x=" the field has no value, so nothing is replaced.
  const std::pair<const char*, const char*> cases[] = {
      {"/login.php?loginname=a&password=secret&x=1", "/login.php?loginname=a&password=<hidden>&x=1"},
      {"/login.php?Password%5B%5D=secret", "/login.php?Password%5B%5D=<hidden>"},
      {"/login.php?pass%77ord=secret&response=r1&challenge=c1",
       "/login.php?pass%77ord=<hidden>&response=<hidden>&challenge=c1"},
      {"/x/../login.php;y?response=r1", "/x/../login.php;y?response=<hidden>"},
      // "response" is a secret of a login only.
      {"/choice.php?response=2&password=p", "/choice.php?response=2&password=<hidden>"},
      {"/main.php?password&x=", "/main.php?password&x="},
      {"/main.php?", "/main.php?"},
      {"/main.php", "/main.php"},
  };
  for (const auto& [target, hidden] : cases) {
    EXPECT_EQ(hideQuerySecrets(makeUri(target)).toString(), hidden) << target;
  }
  // Here the flag alone decides about "response", as no URI is passed; "Password" is hidden either
  // way.
  EXPECT_EQ(hideSecretFields({{"response", "r"}, {"Password", "p"}, {"a", "1"}}, false),
            (Params{{"response", "r"}, {"Password", kHiddenValue}, {"a", "1"}}));
  EXPECT_EQ(hideSecretFields({{"response", "r"}, {"Password", "p"}, {"a", "1"}}, true),
            (Params{{"response", kHiddenValue}, {"Password", kHiddenValue}, {"a", "1"}}));
}

}  // namespace
}  // namespace trevalo
