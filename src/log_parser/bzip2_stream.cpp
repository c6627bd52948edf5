/*
 * Wraps libbz2's streaming calls: compression pulls input through a callback and returns output,
 * while decompression takes input and pushes output to a sink. Both give the library an input and
 * an output window and work out from avail_in and avail_out how much it took and made.
 * streamEnded_ records BZ_STREAM_END, after which the library is given nothing more. A caller
 * feeds the decompressor until its input is used up and then calls finish, which is where a
 * cut-off stream is noticed.
 */
#include "log_parser/bzip2_stream.h"

#include <climits>
#include <vector>

namespace trevalo {

namespace {

constexpr int kBlockSize = 9;
constexpr int kDefaultWorkFactor = 0;
constexpr size_t kOutputBuffer = 64 * 1024;

std::string codeName(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
      return "damaged data";
    case BZ_DATA_ERROR_MAGIC:
      return "not bzip2 data";
    case BZ_MEM_ERROR:
      return "out of memory";
    case BZ_PARAM_ERROR:
      return "bad parameter";
    case BZ_SEQUENCE_ERROR:
      return "call out of sequence";
    case BZ_CONFIG_ERROR:
      return "library misconfigured";
    default:
      return "error " + std::to_string(code);
  }
}

// The library counts in unsigned int.
unsigned int clampSize(size_t size) { return size > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(size); }

}  // namespace

Bzip2Compressor::Bzip2Compressor(std::function<std::string()> readInput) : readInput_(std::move(readInput)) {
  // The library's state keeps a pointer back to stream_, so the object must stay at its address
  // until BZ2_bzCompressEnd.
  const int rc = BZ2_bzCompressInit(&stream_, kBlockSize, 0, kDefaultWorkFactor);
  if (rc != BZ_OK) throw Bzip2Error("cannot start bzip2 compression: " + codeName(rc));
}

Bzip2Compressor::~Bzip2Compressor() { BZ2_bzCompressEnd(&stream_); }

std::optional<std::string> Bzip2Compressor::nextPiece(size_t maxBytes) {
  if (streamEnded_) return std::nullopt;
  std::string out(maxBytes, '\0');
  while (true) {
    // New input is read only once the last piece is wholly taken. The empty piece that marks the
    // end sets inputEnded_, so readInput_ is not called after it.
    if (input_.empty() && !inputEnded_) {
      input_ = readInput_();
      inputEnded_ = input_.empty();
    }
    stream_.next_in = input_.data();
    const unsigned int given = clampSize(input_.size());
    stream_.avail_in = given;
    stream_.next_out = out.data();
    stream_.avail_out = clampSize(out.size());
    // After the first BZ_FINISH the library accepts no return to BZ_RUN; inputEnded_ is never
    // cleared, which keeps to that.
    const int rc = BZ2_bzCompress(&stream_, inputEnded_ ? BZ_FINISH : BZ_RUN);
    input_.erase(0, given - stream_.avail_in);
    const size_t produced = out.size() - stream_.avail_out;
    if (rc == BZ_STREAM_END) {
      streamEnded_ = true;
    } else if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      throw Bzip2Error("bzip2 compression failed: " + codeName(rc));
    }
    // The library gathers a block before it writes, so a call may yield no bytes; the loop then
    // goes on, and an empty string is never returned.
    if (produced > 0) {
      out.resize(produced);
      return out;
    }
    if (streamEnded_) return std::nullopt;
  }
}

Bzip2Decompressor::Bzip2Decompressor(std::string what) : what_(std::move(what)) {
  const int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
  if (rc != BZ_OK) throw Bzip2Error("cannot start bzip2 decompression: " + codeName(rc));
}

Bzip2Decompressor::~Bzip2Decompressor() { BZ2_bzDecompressEnd(&stream_); }

void Bzip2Decompressor::feed(std::string_view input, const std::function<void(std::string_view)>& sink) {
  std::vector<char> out(kOutputBuffer);
  // A full output buffer may leave decoded data inside the library, so the
  // loop goes on until the input is taken and the buffer was not filled.
  bool outputFull = false;
  while (true) {
    if (streamEnded_) {
      if (!input.empty()) throw Bzip2Error("damaged bzip2 file " + what_ + ": data after the end of the stream");
      return;
    }
    if (input.empty() && !outputFull) return;
    stream_.next_in = const_cast<char*>(input.data());
    const unsigned int given = clampSize(input.size());
    stream_.avail_in = given;
    stream_.next_out = out.data();
    stream_.avail_out = clampSize(out.size());
    const int rc = BZ2_bzDecompress(&stream_);
    input.remove_prefix(given - stream_.avail_in);
    if (rc == BZ_STREAM_END) {
      streamEnded_ = true;
    } else if (rc != BZ_OK) {
      // Bytes made by the failing call do not reach sink, but those of earlier calls already have.
      throw Bzip2Error("damaged bzip2 file " + what_ + ": " + codeName(rc));
    }
    const size_t produced = out.size() - stream_.avail_out;
    outputFull = produced == out.size();
    if (produced > 0) sink(std::string_view(out.data(), produced));
  }
}

void Bzip2Decompressor::finish() const {
  if (!streamEnded_) throw Bzip2Error("damaged bzip2 file " + what_ + ": the stream ends before its end mark");
}

}  // namespace trevalo
