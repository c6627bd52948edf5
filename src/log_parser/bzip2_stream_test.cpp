/*
 * Checks that text survives compression and decompression for several piece sizes, and that
 * damaged streams throw instead of yielding part of the text. The helpers compress and decompress
 * run a whole stream through one object each, cutting input and output to the sizes a test asks
 * for. The text comes from a seeded generator, so a failure can be repeated.
 */
#include "log_parser/bzip2_stream.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace trevalo {
namespace {

// Pseudo-random page-like text: compressible, but not trivially.
std::string sampleText(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  const char* words[] = {"<td>", "</td>", "fight", "You acquire ", "an item: ", "meat", "<b>", "</b>", "\n", "&nbsp;"};
  std::string text;
  while (text.size() < bytes) {
    text += words[rng() % 10];
    text += std::to_string(rng() % 1000);
  }
  text.resize(bytes);
  return text;
}

// Runs the compressor to its end, checking each piece on the way. The caller sets *largest to 0
// first, since it is only ever raised.
std::string compress(const std::string& input, size_t inputPiece, size_t outputPiece, size_t* largest = nullptr) {
  size_t offset = 0;
  Bzip2Compressor compressor([&] {
    std::string piece = input.substr(offset, inputPiece);
    // The offset grows by what was really taken, so it stops at input.size(), where substr gives
    // the empty piece that means the end.
    offset += piece.size();
    return piece;
  });
  std::string out;
  while (std::optional<std::string> piece = compressor.nextPiece(outputPiece)) {
    EXPECT_FALSE(piece->empty());
    EXPECT_LE(piece->size(), outputPiece);
    if (largest) *largest = std::max(*largest, piece->size());
    out += *piece;
  }
  EXPECT_EQ(compressor.nextPiece(outputPiece), std::nullopt) << "stays ended";
  return out;
}

std::string decompress(const std::string& compressed, size_t inputPiece) {
  Bzip2Decompressor decompressor("test data");
  std::string out;
  // Empty data skips this loop, so finish alone has to report it.
  for (size_t offset = 0; offset < compressed.size(); offset += inputPiece) {
    decompressor.feed(std::string_view(compressed).substr(offset, inputPiece),
                      [&](std::string_view bytes) { out += bytes; });
  }
  decompressor.finish();
  return out;
}

TEST(Bzip2Stream, RoundTripsInAnyPieceSizes) {
  struct Case {
    size_t bytes, inputPiece, outputPiece, feedPiece;
  };
  const Case cases[] = {
      {0, 32760, 16376, 32760}, {1, 32760, 16376, 1}, {100000, 32760, 16376, 7}, {2500000, 32760, 16376, 32760},
      {300000, 1, 5, 100000},
  };
  for (const Case& c : cases) {
    const std::string input = sampleText(c.bytes, static_cast<unsigned>(c.bytes));
    size_t largest = 0;
    const std::string compressed = compress(input, c.inputPiece, c.outputPiece, &largest);
    EXPECT_EQ(compressed.substr(0, 4), "BZh9") << "block size 9, for " << c.bytes;
    EXPECT_EQ(decompress(compressed, c.feedPiece), input) << c.bytes;
    // This text fills more than one bzip2 block, enough compressed data for at least one call to
    // fill its buffer.
    if (c.bytes == 2500000) {
      EXPECT_EQ(largest, c.outputPiece) << "output comes in full pieces";
    }
  }
}

TEST(Bzip2Stream, DamageIsAFailureNeverAShorterText) {
  const std::string input = sampleText(400000, 3);
  const std::string good = compress(input, 32760, 16376);
  struct Case {
    const char* what;
    std::string data;
  };
  std::string corrupted = good;
  // XOR with a nonzero value changes each of the eight bytes for certain.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 8; ++i) corrupted[i] = static_cast<char>(corrupted[i] ^ 0x5a);
  const Case cases[] = {
      {"empty file", ""},
      {"cut after the header", good.substr(0, 4)},
      {"cut in the middle", good.substr(0, good.size() / 2)},
      {"cut before the end mark", good.substr(0, good.size() - 3)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"corrupted in the middle", corrupted},
      {"data after the end", good + "x"},
      {"a second stream after the end", good + good},
      {"not bzip2", "PK\x03\x04 not at all"},
  };
  for (const Case& c : cases) {
    // With only the last byte or bytes missing, the whole text has already been handed over, and
    // finish is what throws.
    EXPECT_THROW(decompress(c.data, 4096), Bzip2Error) << c.what;
  }
}

}  // namespace
}  // namespace trevalo
