#include "proxy/page_printing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "page_messages.h"
#include "proxy/request_operations.h"
#include "testing/pipeline_fixture.h"
#include "testing/stdout_lines.h"

namespace trevalo {
namespace {

using ::testing::HasSubstr;
using test_support::fileLines;
using test_support::writeFile;

class ResponseTest : public test_support::PipelineFixture {};

Headers defaultHeaders() {
  return {Header{HeaderName::Known::ContentType, "text/html; charset=UTF-8"},
          Header{HeaderName::Known::CacheControl, "no-cache"}};
}

TEST_F(ResponseTest, ThePrinterShapesThePageAndTheResponseCarriesTheDefaultHeadersFirst) {
  const RefType ref = prepare();
  writeFile("scripts/printer.lua",
            "return function(t) return t.requestpath .. '|' .. t.path .. '|' .. t.raw_input_params .. '|' .. t.text "
            "end\n");
  const Response plain =
      makeResponse(ref, makeUri("/a.php?q=1"), makeUri("http://h/b.php?r=2"), {}, Params{{"f", "3"}}, "text");
  EXPECT_EQ(plain.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(plain.reason, "");
  EXPECT_EQ(plain.headers, defaultHeaders());
  EXPECT_EQ(plain.body, "/a.php|/b.php|[(\"q\",\"1\"),(\"r\",\"2\"),(\"f\",\"3\")]|text");

  const Response extra = makeResponse(ref, makeUri("/a.php"), makeUri("/a.php"),
                                      {Header{HeaderName::Known::Location, "x"}}, std::nullopt, "t");
  Headers expected = defaultHeaders();
  expected.push_back(Header{HeaderName::Known::Location, "x"});
  EXPECT_EQ(extra.headers, expected);

  session_.runLogs();
  bool labelled = false;
  for (const auto& line : fileLines("timing-log.txt")) labelled = labelled || line.find("printing: /a.php?q=1") != std::string::npos;
  EXPECT_TRUE(labelled);
}

TEST_F(ResponseTest, APrinterErrorShowsTheUnprintedPageWithABoxAndPrintsNothing) {
  const RefType ref = prepare();
  writeFile("scripts/printer.lua", "return function(t) return 1, 2 end\n");
  test_support::StdoutLines out;
  const Response response = makeResponse(ref, makeUri("/a.php"), makeUri("/a.php"), {}, std::nullopt, "bare text");
  EXPECT_EQ(response.code, (std::array<int, 3>{2, 0, 0}));
  EXPECT_EQ(response.body,
            add_error_message_to_page("printer.lua error: Lua printer call error, return values = [Just \"1\",Just "
                                      "\"2\"]\n",
                                      "bare text"));
  EXPECT_THAT(response.body, ::testing::StartsWith("<pre style=\"color: red\">printer.lua error: "));
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace trevalo
