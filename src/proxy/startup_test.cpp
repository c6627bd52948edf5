/*
 * Checks the two start-up helpers that need no running server: how a port setting is read and
 * which start lines a directory yields.
 */
#include "proxy/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_directory.h"

namespace trevalo {
namespace {

TEST(PortSetting, UnsetIsTheDefaultAndOnlyWholeIntegersRead) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<int64_t> port;
  } cases[] = {
      {std::nullopt, 18481}, {"8080", 8080}, {"70000", 70000}, {"0", 0},   {"-5", -5},
      {"", std::nullopt},    {"abc", std::nullopt},            {"80 ", std::nullopt}, {"8080x", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portFromSetting(c.setting), c.port) << c.setting.value_or("(unset)");
}

TEST(StartLines, WarnWhenThePageScriptIsMissing) {
  testing::TempDirectory dir("trevalo-start");
  EXPECT_EQ(startLines(dir.path()),
            (std::vector<std::string>{"WARNING: Trying to start without required files in the \"scripts\" directory.",
                                      "         Did you unzip the files correctly?"}));
  // The same directory is used again with just the script added, so the file alone accounts for
  // the changed answer.
  std::filesystem::create_directories(dir.path() / "scripts");
  std::ofstream(dir.path() / "scripts" / "process-page.lua") << "return text\n";
  EXPECT_EQ(startLines(dir.path()), (std::vector<std::string>{"Starting..."}));
}

}  // namespace
}  // namespace trevalo
