/*
 * Sends texts through execDatabase and reads them back with queryDatabase on a database in a
 * temporary directory, checking that toUtf8 on the way in and fromUtf8 on the way out restore
 * every byte.
 */
#include "qeth/database.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_directory.h"

namespace trevalo {
namespace {

TEST(DatabaseTexts, EveryTextComesBackAsItWasBound) {
  test_support::TempDirectory dir;
  Database db((dir.path() / "texts.db").string());
  execDatabase(db, "CREATE TABLE t (a TEXT, b TEXT, c TEXT)", {});
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"short ASCII", "abc"},
      {"short with high bytes", "caf\xe9"},
      {"every byte value", [] {
         std::string all;
         for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
         return all;
       }()},
      {"long ASCII", std::string(3 << 20, 'x')},
      {"long with one high byte at the end", std::string(100000, 'y') + "\xff"},
      {"long with high bytes inside and across runs of ASCII", [] {
         std::string mixed(100003, 'm');
         // High bytes 13 apart leave 12 ASCII bytes between them, so toUtf8 keeps switching
         // between whole words and single bytes; 100003 is 8 * 12500 + 3, which leaves isAscii a
         // three-byte tail.
         for (size_t i = 5; i < mixed.size(); i += 13) mixed[i] = static_cast<char>(0x80 + i % 128);
         return mixed;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Short and long texts side by side in one statement, so that a bound
    // text moved by a later one would show.
    execDatabase(db, "DELETE FROM t", {});
    // Both outer texts need converting, so an ASCII c.text is bound in place between two converted
    // ones.
    execDatabase(db, "INSERT INTO t VALUES (?, ?, ?)", {"\xe9", c.text, "\xe8z"});
    const std::vector<DbRow> rows = queryDatabase(db, "SELECT a, b, c FROM t", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>("\xe9"));
    EXPECT_EQ(rows[0][1], std::optional<std::string>(c.text));
    EXPECT_EQ(rows[0][2], std::optional<std::string>("\xe8z"));
  }
}

}  // namespace
}  // namespace trevalo
