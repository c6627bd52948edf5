// Page captions: the caption of any page text is the one a plain text
// search finds (each caption box is a fixed text around a run of bytes
// without "<", so it can be found without patterns), a captioner kept for a
// whole run answers as a new one does, and a box put into text that holds
// no "<" gives back the text put into it.
//
// The input is a page text; after its first NUL byte, a caption to put into
// boxes.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "log_parser/page_descriptions.h"

namespace {

using namespace trevalo;

// A caption box: head, then the caption (no "<"; at least one byte when
// nonEmpty), then tail. kind is the run of letters before " Results:" in
// the results box and is checked apart.
struct Box {
  std::string_view head;
  std::string_view middle;  // results box only: after the letters
  std::string_view tail;
  bool letters;
  bool nonEmpty;
};

constexpr Box kMonsterBox = {">You're fighting <span id='monname'>", "", "</span><", false, false};
constexpr Box kResultsBox = {
    "<td style=\"color: white;\" align=center bgcolor=blue><b>",
    " Results:</b></td></tr><tr><td style=\"padding: 5px; border: 1px solid blue;\"><center><table><tr><td><center><b>",
    "</b>", true, false};
constexpr Box kTitleBox = {"<tr><td style=\"color: white;\" align=center bgcolor=blue><b>", "", "</b></td></tr>",
                           false, true};

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The caption of the box starting at head, if the box is complete there.
std::optional<std::string_view> boxAt(const Box& box, std::string_view text, size_t head) {
  size_t at = head + box.head.size();
  if (box.letters) {
    while (at < text.size() && isLetter(text[at])) ++at;
    if (text.substr(at, box.middle.size()) != box.middle) return std::nullopt;
    at += box.middle.size();
  }
  const size_t end = std::min(text.find('<', at), text.size());
  if (box.nonEmpty && end == at) return std::nullopt;
  if (text.substr(end, box.tail.size()) != box.tail) return std::nullopt;
  return text.substr(at, end - at);
}

// The caption of the only complete box in the text; nullopt for none or
// more than one. No box can start inside another, so every start of the
// head is tried.
std::optional<std::string_view> onlyBox(const Box& box, std::string_view text) {
  std::optional<std::string_view> found;
  int count = 0;
  for (size_t at = text.find(box.head); at != std::string_view::npos; at = text.find(box.head, at + 1)) {
    if (auto caption = boxAt(box, text, at)) {
      found = caption;
      if (++count > 1) return std::nullopt;
    }
  }
  return found;
}

std::optional<std::string> searchedCaption(std::string_view text) {
  if (auto monster = onlyBox(kMonsterBox, text)) return std::string(*monster);
  if (auto results = onlyBox(kResultsBox, text)) return std::string(*results);
  if (auto title = onlyBox(kTitleBox, text)) {
    if (*title != "Results:" && *title != "Adventure Results:") return std::string(*title);
  }
  return std::nullopt;
}

// Every "<" of the page is then one of the box's, so no other box can form.
void checkBoxed(PageCaptioner& captioner, std::string a, std::string caption) {
  std::erase(a, '<');
  std::erase(caption, '<');
  const std::string monster = a + std::string(kMonsterBox.head) + caption + std::string(kMonsterBox.tail) + a;
  fuzz::check(captioner.caption(monster) == caption, "the monster box gives its caption", monster);
  const std::string results = a + "<tr>" + std::string(kResultsBox.head) + "Adventure" +
                              std::string(kResultsBox.middle) + caption + std::string(kResultsBox.tail) + a;
  fuzz::check(captioner.caption(results) == caption, "the results box gives its caption", results);
  if (caption.empty() || caption == "Results:" || caption == "Adventure Results:") return;
  const std::string title = a + std::string(kTitleBox.head) + caption + std::string(kTitleBox.tail) + a;
  fuzz::check(captioner.caption(title) == caption, "the title box gives its caption", title);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // One captioner for the whole run, as a report keeps one for all its pages.
  static PageCaptioner captioner;
  const std::optional<std::string> caption = captioner.caption(input);
  fuzz::check(caption == searchedCaption(input), "the caption is the one a text search finds", input);
  fuzz::check(caption == page_caption(input), "a kept captioner answers as a new one", input);
  const size_t nul = input.find('\0');
  if (nul != std::string_view::npos) {
    checkBoxed(captioner, std::string(input.substr(0, nul)), std::string(input.substr(nul + 1)));
  }
  return 0;
}
