#include "gzip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace corvanev1 {
namespace {

class GzipReader final : public ReadCloser {
 public:
  GzipReader(std::unique_ptr<ReadCloser> source, Context ctx)
      : source_(std::move(source)), ctx_(std::move(ctx)) {
    std::memset(&zs_, 0, sizeof zs_);
    // 15 window bits plus 16: the gzip wrapper, its check sum and length verified.
    if (inflateInit2(&zs_, 15 + 16) != Z_OK) error_ = Error("gzip: out of memory");
  }
  ~GzipReader() override {
    inflateEnd(&zs_);
    Close();
  }

  Result<std::size_t> Read(char* dst, std::size_t n) override;
  void Close() override {
    if (source_) source_->Close();
  }

 private:
  // Reads more compressed bytes; false at the end of the source or on its error.
  bool fill();

  std::unique_ptr<ReadCloser> source_;
  Context ctx_;
  z_stream zs_;
  std::array<char, 16 << 10> in_{};
  bool memberEnded_ = false;  // the last member ended; more input starts another
  bool sourceEnded_ = false;
  Error error_;
};

bool GzipReader::fill() {
  auto [got, err] = source_->Read(in_.data(), in_.size());
  if (err) error_ = err;
  if (got == 0) {
    sourceEnded_ = !err;
    return false;
  }
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(got);
  return true;
}

Result<std::size_t> GzipReader::Read(char* dst, std::size_t n) {
  if (error_) return {0, error_};
  if (n == 0) return {0, Error()};
  if (Error err = ctx_.Err()) {
    error_ = err;
    return {0, error_};
  }
  zs_.next_out = reinterpret_cast<Bytef*>(dst);
  const auto want = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
  zs_.avail_out = want;
  for (;;) {
    if (zs_.avail_in == 0 && !fill()) {
      if (error_) return {0, error_};
      if (memberEnded_) return {0, Error()};
      error_ = Error("unexpected EOF");
      return {0, error_};
    }
    if (memberEnded_) {
      // Another member follows the one that ended.
      inflateReset(&zs_);
      memberEnded_ = false;
    }
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    const std::size_t produced = want - zs_.avail_out;
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error_ = Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
      if (produced == 0) return {0, error_};
    }
    if (produced > 0) return {produced, Error()};
  }
}

}  // namespace

std::unique_ptr<ReadCloser> NewGzipReader(std::unique_ptr<ReadCloser> source, Context ctx) {
  return std::make_unique<GzipReader>(std::move(source), std::move(ctx));
}

}  // namespace corvanev1
