// bzip2 streams through libbz2: a compressor that hands out its output one
// piece at a time, pulling input only as it needs it, and a decompressor
// that insists on a whole stream (a stream that ends before its
// end-of-stream mark, or is followed by more data, is damage).
//
// Thread-safety: one thread at a time per object.
#pragma once

#include <bzlib.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trevalo {

// Damaged or unusable bzip2 data, or a failure of the library.
class Bzip2Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Block size 9, the library's default work factor, one stream.
class Bzip2Compressor {
 public:
  // readInput returns the next input piece, "" at the end of the input.
  // THROWS Bzip2Error when the library cannot start.
  explicit Bzip2Compressor(std::function<std::string()> readInput);
  ~Bzip2Compressor();
  Bzip2Compressor(const Bzip2Compressor&) = delete;
  Bzip2Compressor& operator=(const Bzip2Compressor&) = delete;

  // The next piece of compressed output, at most maxBytes long; nullopt once
  // the whole stream has been handed out. THROWS what readInput throws,
  // Bzip2Error.
  std::optional<std::string> nextPiece(size_t maxBytes);

 private:
  std::function<std::string()> readInput_;
  std::string input_;  // what the library has not taken yet
  bool inputEnded_ = false;
  bool streamEnded_ = false;
  bz_stream stream_{};
};

// Decompresses one whole stream with the library's defaults.
class Bzip2Decompressor {
 public:
  // what names the data in failures (a file path).
  // THROWS Bzip2Error when the library cannot start.
  explicit Bzip2Decompressor(std::string what);
  ~Bzip2Decompressor();
  Bzip2Decompressor(const Bzip2Decompressor&) = delete;
  Bzip2Decompressor& operator=(const Bzip2Decompressor&) = delete;

  // Decompresses the next piece of compressed input, handing each piece of
  // output to sink. THROWS Bzip2Error for damaged data or data after the
  // end-of-stream mark; what sink throws.
  void feed(std::string_view input, const std::function<void(std::string_view)>& sink);
  // THROWS Bzip2Error unless the end-of-stream mark has been read.
  void finish() const;

 private:
  std::string what_;
  bool streamEnded_ = false;
  bz_stream stream_{};
};

}  // namespace trevalo
