#include "qeth/http_lowlevel/reader.h"

#include <cctype>
#include <cstdio>
#include <utility>

#include "support/printed.h"

namespace trevalo {

namespace {

// The pointer leads into result and is valid only while result lives unchanged; null means
// success.
template <class T>
const StreamError* failed(const StreamResult<T>& result) {
  return std::get_if<StreamError>(&result);
}

bool isLineEndOnly(std::string_view line) { return line == "\r\n" || line == "\n"; }

// A failure of the stream itself: raised on the sides that take those as
// exceptions, returned on the others.
StreamError streamFailure(const ReadRules& rules, const char* doing, StreamError error) {
  // A raise that throws ends the call here. Where it is null, as in the browser's rules, the error
  // goes back to the caller as a value.
  if (rules.raise) {
    rules.raise(std::string(doing) + ": " +
                (error.kind == StreamError::Kind::ErrorClosed ? "end of file" : error.printed()));
  }
  return error;
}

// Names both bounds, because the budget's answer does not tell which one was passed.
StreamError headTooLarge(const ReadRules& rules) {
  return parseFailure(rules.location, std::string(rules.message) + " head larger than " +
                                          std::to_string(kMaxHeadBytes) + " bytes or " +
                                          std::to_string(kMaxHeadLines) + " lines");
}

// For the browser's rules this reads "receiveHTTP Request body larger than 67108864 bytes".
StreamError bodyTooLarge(const ReadRules& rules) {
  return parseFailure(rules.location,
                      std::string(rules.message) + " body larger than " + std::to_string(rules.maxBody) + " bytes");
}

// A block of the body: the stream ending inside it is a failed read of the
// message (ErrorClosed), any other failure one of the stream.
StreamResult<std::string> bodyBlock(BufferedStream& stream, const ReadRules& rules, size_t count) {
  auto block = stream.readBlock(count);
  // ErrorClosed skips streamFailure, so it is returned even on a side that raises.
  if (auto* error = failed(block); error && error->kind != StreamError::Kind::ErrorClosed) {
    return streamFailure(rules, "reading a body", *error);
  }
  return block;
}

// Trimmed drops blanks at both ends only; the other form keeps just letters and digits wherever
// they stand, so "chunk-ed" would match there. A list such as "gzip, chunked" matches in neither.
bool isChunked(std::string_view coding, CodingMatch match) {
  std::string kept;
  if (match == CodingMatch::Trimmed) {
    while (!coding.empty() && std::isspace(static_cast<unsigned char>(coding.front()))) coding.remove_prefix(1);
    while (!coding.empty() && std::isspace(static_cast<unsigned char>(coding.back()))) coding.remove_suffix(1);
    kept = coding;
  } else {
    for (char c : coding) {
      if (std::isalnum(static_cast<unsigned char>(c))) kept += c;
    }
  }
  for (char& c : kept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kept == "chunked";
}

StreamResult<Body> readChunked(BufferedStream& stream, const ReadRules& rules, HeadBudget& budget) {
  Body body;
  for (;;) {
    auto sizeLine = readHeadLine(stream, rules);
    if (auto* error = failed(sizeLine)) return *error;
    uint64_t size = chunkSizeOfLine(std::get<std::string>(sizeLine), rules.maxBody);
    // An empty size line, left when the stream ends between pieces, also counts as 0 where the
    // rules let a line be empty: the body is then what has arrived so far.
    if (size == 0) break;
    // Subtracting cannot wrap, since the bytes kept never exceed maxBody, while adding a huge size
    // could. With 40 of 64 MiB read, a further 40 is refused before any of it is buffered.
    if (size > rules.maxBody - body.bytes.size()) return bodyTooLarge(rules);
    auto piece = bodyBlock(stream, rules, static_cast<size_t>(size));
    if (auto* error = failed(piece)) return *error;
    body.bytes += std::get<std::string>(piece);
    // Takes the line end behind the data, which would otherwise be read as the next size line.
    auto lineEnd = readHeadLine(stream, rules);
    if (auto* error = failed(lineEnd)) return *error;
  }
  // The trailer flag turns off the skipping of empty lines: without trailers this section is a
  // lone line end, and skipping it would leave the reader waiting for more.
  auto trailerLines = readHeadLines(stream, rules, budget, true);
  if (auto* error = failed(trailerLines)) return *error;
  if (rules.keepTrailers) {
    // Gives the decoded size, ahead of the trailers: pieces of 3 and 10 bytes give "13".
    body.trailers.push_back(Header{HeaderName::Known::ContentLength, std::to_string(body.bytes.size())});
    for (auto& header : parseHeaderLines(std::get<std::vector<std::string>>(trailerLines))) {
      body.trailers.push_back(std::move(header));
    }
  }
  return body;
}

StreamResult<Body> readToEnd(BufferedStream& stream, const ReadRules& rules) {
  if (rules.withoutLength == WithoutLength::ToEndWithWarning) {
    std::printf("WARNING! No content-length header!\n");
    std::fflush(stdout);
  }
  auto rest = stream.readToEnd(rules.maxBody);
  if (auto* error = failed(rest)) return streamFailure(rules, "reading a body", *error);
  // Nothing can follow on this connection.
  stream.shutdownBoth();
  // The final true tells readResponseRest that the body ran to the end of the stream.
  return Body{std::move(std::get<std::string>(rest)), {}, true};
}

}  // namespace

StreamResult<std::string> readHeadLine(BufferedStream& stream, const ReadRules& rules) {
  auto line = stream.readLine();
  if (auto* error = failed(line)) return streamFailure(rules, "reading a line", *error);
  if (rules.headEnd == HeadEnd::CrLfOnly) {
    auto& text = std::get<std::string>(line);
    // An empty line means the end of the stream, which these rules treat as a failure; the other
    // rules pass it on, and readHeadLines ends the head there. A last line cut off before its line
    // end gets one added below.
    if (text.empty()) return streamFailure(rules, "reading a line", StreamError{StreamError::Kind::ErrorClosed, ""});
    if (text.back() != '\n') text += '\n';
  }
  return line;
}

StreamResult<std::vector<std::string>> readHeadLines(BufferedStream& stream, const ReadRules& rules,
                                                     HeadBudget& budget, bool trailer) {
  const bool skipLeading = rules.skipLeadingLineEnds && !trailer;
  std::vector<std::string> lines;
  for (;;) {
    auto line = readHeadLine(stream, rules);
    if (auto* error = failed(line)) return *error;
    auto& text = std::get<std::string>(line);
    // Skipped lines count as well: a peer sending nothing but line ends
    // must come to the bound too.
    if (!budget.take(text)) return headTooLarge(rules);
    bool last;
    if (rules.headEnd == HeadEnd::CrLfOnly) {
      // Under these rules a bare "\n" does not end the head and is kept as a line.
      last = text == "\r\n";
    } else {
      if (skipLeading && lines.empty() && isLineEndOnly(text)) continue;
      last = text.empty() || isLineEndOnly(text);
    }
    // The ending line is kept too, so the result is never empty. A stream that ends before any
    // request gives one empty string, which parseRequestHead answers with ErrorClosed. The end was
    // decided above because text is moved from here.
    lines.push_back(std::move(text));
    if (last) return lines;
  }
}

StreamResult<ResponseHead> readResponseHead(BufferedStream& stream, const ReadRules& rules, HeadBudget& budget) {
  auto lines = readHeadLines(stream, rules, budget);
  if (auto* error = failed(lines)) return *error;
  return parseResponseHead(std::get<std::vector<std::string>>(lines));
}

// Gives nullopt for anything but an integer. "-5" comes back as negative with the value 5.
std::optional<Length> readLength(std::string_view value, LengthForm form, size_t bound) {
  auto parsed = form == LengthForm::Leading ? parseLeadingInteger(value) : parsePrinted(value);
  if (!parsed || parsed->kind != PrintedValue::Kind::Integer) return std::nullopt;
  // Decimal digits without leading zeros, "-" in front when negative.
  std::string_view digits = parsed->integer;
  Length length;
  if (!digits.empty() && digits.front() == '-') {
    length.negative = true;
    digits.remove_prefix(1);
  }
  for (char c : digits) {
    length.value = length.value * 10 + static_cast<size_t>(c - '0');
    // Stopping at the first value above the bound keeps long numbers from overflowing, provided
    // bound is well below the largest size_t. With a bound of 67108864, a row of nines stops at
    // the eighth digit and yields 67108865, which callers see as too large.
    if (length.value > bound) {
      length.value = bound + 1;
      break;
    }
  }
  return length;
}

StreamResult<Body> readBody(BufferedStream& stream, const ReadRules& rules, const Headers& headers,
                            HeadBudget& budget) {
  // The coding goes before any Content-Length. An unknown coding is refused even when a length is
  // given.
  if (auto coding = headerValue(HeaderName::Known::TransferEncoding, headers)) {
    if (!isChunked(*coding, rules.coding)) return parseFailure(rules.location, "Unknown Transfer-Encoding");
    return readChunked(stream, rules, budget);
  }
  if (auto announced = headerValue(HeaderName::Known::ContentLength, headers)) {
    auto length = readLength(*announced, rules.length, rules.maxBody);
    if (!length) return parseFailure(rules.unrecognizedLength, *announced);
    if (length->negative) {
      StreamError negative = parseFailure(rules.location, "Negative Content-Length: " + *announced);
      if (rules.raise) rules.raise(negative.text);
      return negative;
    }
    // Compared before the read, so an oversized body is refused without buffering it.
    if (length->value > rules.maxBody) return bodyTooLarge(rules);
    auto block = bodyBlock(stream, rules, length->value);
    if (auto* error = failed(block)) return *error;
    return Body{std::move(std::get<std::string>(block)), {}, false};
  }
  if (rules.withoutLength == WithoutLength::Empty) return Body{};
  return readToEnd(stream, rules);
}

StreamResult<Response> readResponseRest(BufferedStream& stream, const ReadRules& rules, bool retryAllowed,
                                        bool bodySent, StreamResult<ResponseHead> head, const Request& request,
                                        HeadBudget& budget, bool& readToEnd) {
  // Set first, so that every return but the one after a body leaves it false.
  readToEnd = false;
  for (;;) {
    if (auto* error = failed(head)) return *error;
    const ResponseHead& h = std::get<ResponseHead>(head);
    NextStep step = nextStepFor(request.method, h.code);
    switch (step.kind) {
      case NextStep::Kind::Continue:
        // However small each, interim replies without end would keep the
        // exchange going for ever.
        if (!budget.takeInterim()) {
          return parseFailure(rules.location, "More than " + std::to_string(kMaxInterimReplies) + " interim replies");
        }
        // The body goes out on the first interim reply if it was held back, and the flag keeps
        // later ones from sending it again.
        if (!bodySent) {
          auto written = stream.writeBlock(request.body);
          if (auto* error = failed(written)) return streamFailure(rules, "writing the request body", *error);
          bodySent = true;
        }
        // Replaces the head that h refers to, so h must not be used after this; the loop binds it
        // anew.
        head = readResponseHead(stream, rules, budget);
        continue;
      case NextStep::Kind::Retry: {
        // A second 417 ends the exchange: sending again could repeat for ever.
        if (!retryAllowed) return parseFailure(rules.location, "Expectation failed");
        retryAllowed = false;
        auto written = stream.writeBlock(renderRequest(request) + request.body);
        if (auto* error = failed(written)) return streamFailure(rules, "sending the request again", *error);
        head = readResponseHead(stream, rules, budget);
        continue;
      }
      case NextStep::Kind::Done:
        // Returns without reading a body, so the response's body stays empty.
        return Response{h.code, h.reason, h.headers, ""};
      case NextStep::Kind::ExpectEntity: {
        auto body = readBody(stream, rules, h.headers, budget);
        if (auto* error = failed(body)) return *error;
        // Bound by reference, so the bytes and trailers can be moved out of body instead of
        // copied.
        auto& [bytes, trailers, toEnd] = std::get<Body>(body);
        Response response{h.code, h.reason, h.headers, std::move(bytes)};
        for (auto& header : trailers) response.headers.push_back(std::move(header));
        readToEnd = toEnd;
        return response;
      }
      case NextStep::Kind::DieHorribly:
        return parseFailure("Invalid response:", step.text);
    }
  }
}

}  // namespace trevalo
