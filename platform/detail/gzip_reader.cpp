#include "gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvanev1 {
namespace {

// Decodes with zlib's inflate in its gzip mode (15 window bits plus 16),
// which checks each member's header and its trailer (check sum and length).
class GzipReader final : public ReadCloser {
 public:
  GzipReader(std::unique_ptr<ReadCloser> source, Context ctx)
      : source_(std::move(source)), ctx_(std::move(ctx)) {
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) {
      error_ = Error("gzip: out of memory");
      return;
    }
    ready_ = true;
  }
  ~GzipReader() override {
    Close();
    if (ready_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<std::size_t> Read(char* dst, std::size_t n) override;
  void Close() override {
    if (source_) source_->Close();
  }

 private:
  // Reads more compressed bytes; false at the end of the source or on its error.
  bool fill();
  // Inflates into the output at hand; the error, once one is found.
  Error inflateSome();

  std::unique_ptr<ReadCloser> source_;
  Context ctx_;
  z_stream zs_;
  bool ready_ = false;  // zs_ was set up, and is ended with the reader
  std::array<char, 16 << 10> in_{};
  bool memberEnded_ = false;  // the last member ended; more input starts another
  Error error_;
};

bool GzipReader::fill() {
  auto [got, err] = source_->Read(in_.data(), in_.size());
  if (err) error_ = err;
  if (got == 0) return false;
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(std::min(got, in_.size()));
  return true;
}

Error GzipReader::inflateSome() {
  // Another member follows the one that ended: the same state, reset,
  // keeps the input and the output where they stand.
  if (memberEnded_ && inflateReset(&zs_) != Z_OK) return Error("gzip: invalid data");
  memberEnded_ = false;
  const int rc = inflate(&zs_, Z_NO_FLUSH);
  if (rc == Z_STREAM_END) memberEnded_ = true;
  if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return Error();
  return Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
}

Result<std::size_t> GzipReader::Read(char* dst, std::size_t n) {
  if (error_) return {0, error_};
  if (n == 0) return {0, Error()};
  if (Error err = ctx_.Err()) {
    error_ = err;
    return {0, error_};
  }
  const auto want = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
  zs_.next_out = reinterpret_cast<Bytef*>(dst);
  zs_.avail_out = want;
  for (;;) {
    if (!memberEnded_ || zs_.avail_in > 0) {
      const uInt inBefore = zs_.avail_in;
      // What came out before an error is given first; nothing after it.
      error_ = inflateSome();
      const std::size_t produced = want - zs_.avail_out;
      if (error_) return {produced, produced > 0 ? Error() : error_};
      if (produced > 0) return {produced, Error()};
      if (zs_.avail_in > 0) {
        // The next member is at hand, or the input was read on: go on, or
        // fail if nothing moved at all.
        if (memberEnded_ || zs_.avail_in < inBefore) continue;
        error_ = Error("gzip: invalid data");
        return {0, error_};
      }
    }
    // Nothing came out and the input is used up: more is needed.
    if (!fill()) {
      if (error_) return {0, error_};
      if (memberEnded_) return {0, Error()};
      error_ = Error("unexpected EOF");
      return {0, error_};
    }
  }
}

}  // namespace

std::unique_ptr<ReadCloser> NewGzipReader(std::unique_ptr<ReadCloser> source, Context ctx) {
  return std::make_unique<GzipReader>(std::move(source), std::move(ctx));
}

}  // namespace corvanev1
