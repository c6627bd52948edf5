// Reading HTTP/1.1 messages off a buffered stream: head lines, interim
// replies, the announced length and the body. The browser side, the
// one-shot exchange and the persistent game-server connection read with
// these functions, each passing its own ReadRules, so the bounds and the
// reading of a head or a length are written once.
//
// Thread-safety: the functions keep no state; a stream and a HeadBudget are
// used by one thread at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qeth/http_message.h"
#include "support/stream.h"

namespace trevalo {

// Bounds on all heads of one message together: the empty lines before it,
// every interim head, the final head and a chunked trailer, line ends
// included. No real head comes near them; a peer that sends more is broken.
inline constexpr size_t kMaxHeadBytes = size_t{1} << 20;
inline constexpr size_t kMaxHeadLines = 10000;
// Interim (1xx) replies before the final one of a response.
inline constexpr int kMaxInterimReplies = 16;

// What the heads of one message may still take. One budget per message,
// handed to every read of its heads.
class HeadBudget {
 public:
  // False once the line passes the bounds.
  bool take(std::string_view line) {
    bytes_ += line.size();
    ++lines_;
    return bytes_ <= kMaxHeadBytes && lines_ <= kMaxHeadLines;
  }
  // False once the interim replies pass their bound.
  bool takeInterim() { return ++interim_ <= kMaxInterimReplies; }

 private:
  size_t bytes_ = 0;
  size_t lines_ = 0;
  int interim_ = 0;
};

// What ends a head, and what a head line is.
enum class HeadEnd {
  // A line end alone (CR LF or LF), or the end of the stream; lines as read.
  LineEndOrStreamEnd,
  // Only a line that is exactly CR LF. Each line's LF is completed (a last
  // line without one gets it) and the end of the stream before a line is a
  // failure of the stream (ErrorClosed).
  CrLfOnly,
};
// How a "Transfer-Encoding" value is matched against "chunked".
enum class CodingMatch {
  Trimmed,           // white space at both ends removed, letter case ignored
  LettersAndDigits,  // every other character removed, letter case ignored
};
// How the integer of a "Content-Length" value is read (printed-value form,
// "0x" and "0o" included).
enum class LengthForm {
  Leading,  // at the start of the value; the rest ignored
  Exact,    // the whole value
};
// The body of a message that announces neither a coding nor a length.
enum class WithoutLength {
  Empty,             // requests
  ToEnd,             // everything up to the end of the stream
  ToEndWithWarning,  // the same, after "WARNING! No content-length header!"
};

// The rules of one side.
struct ReadRules {
  const char* location;  // where failures of the message are reported
  const char* message;   // "Request" or "Response", in bound failures
  HeadEnd headEnd;
  bool skipLeadingLineEnds;  // drop line ends alone before a start line
  CodingMatch coding;
  LengthForm length;
  const char* unrecognizedLength;  // location of a length that is no number
  bool keepTrailers;  // chunked: the computed length and the trailer headers follow the head's
  WithoutLength withoutLength;
  size_t maxBody;
  // Null: every failure comes back as a StreamError. Otherwise called with
  // the text of each failure of the stream (a socket failure, the end of
  // the stream where a line is due, a failed write) and of a negative
  // length, which the side's callers take as exceptions; it must throw.
  void (*raise)(const std::string& text);
};

// The next line as the side reads it (see HeadEnd).
StreamResult<std::string> readHeadLine(BufferedStream& stream, const ReadRules& rules);

// The lines of one head (trailer: of a chunked trailer, where no leading
// line ends are skipped) up to and including the line that ends it.
// ErrorParse "<location> <message> head larger than ..." past the budget.
StreamResult<std::vector<std::string>> readHeadLines(BufferedStream& stream, const ReadRules& rules,
                                                     HeadBudget& budget, bool trailer = false);

// readHeadLines of one response head, parsed.
StreamResult<ResponseHead> readResponseHead(BufferedStream& stream, const ReadRules& rules, HeadBudget& budget);

// The announced length of a "Content-Length" value; nullopt when it holds
// no number. Values past bound read as bound + 1.
struct Length {
  bool negative = false;
  size_t value = 0;
};
std::optional<Length> readLength(std::string_view value, LengthForm form, size_t bound);

struct Body {
  std::string bytes;
  Headers trailers;        // with keepTrailers only
  bool readToEnd = false;  // the stream has ended and been shut down
};
// The body that follows a head with these headers.
StreamResult<Body> readBody(BufferedStream& stream, const ReadRules& rules, const Headers& headers,
                            HeadBudget& budget);

// The rest of a response after its first head, by nextStepFor: interim
// heads are read (the body written first when not yet sent), a 417 sends
// the request again once when retryAllowed, and the body is read. A failed
// head comes back unchanged; readToEnd tells that the body ran to the end
// of the stream.
StreamResult<Response> readResponseRest(BufferedStream& stream, const ReadRules& rules, bool retryAllowed,
                                        bool bodySent, StreamResult<ResponseHead> head, const Request& request,
                                        HeadBudget& budget, bool& readToEnd);

}  // namespace trevalo
