#include "gzip_reader.h"

#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace corvanev1 {
namespace {

// What a failed inflate says, in the words zlib would use.
const char* inflateError(int rc) {
  switch (rc) {
    case ISAL_INVALID_BLOCK: return "invalid block type";
    case ISAL_INVALID_SYMBOL: return "invalid code";
    case ISAL_INVALID_LOOKBACK: return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER: return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD: return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM: return "incorrect data check";
    case ISAL_NEED_DICT: return "need dictionary";
    default: return "invalid data";
  }
}

// Decodes with ISA-L's inflate, which checks each member's header and its
// trailer (check sum and length) like zlib, at several times zlib's speed.
class GzipReader final : public ReadCloser {
 public:
  GzipReader(std::unique_ptr<ReadCloser> source, Context ctx)
      : source_(std::move(source)), ctx_(std::move(ctx)) {
    init();
  }
  ~GzipReader() override { Close(); }

  Result<std::size_t> Read(char* dst, std::size_t n) override;
  void Close() override {
    if (source_) source_->Close();
  }

 private:
  // A state for a member from its start. The init call leaves some fields
  // as they were (the window's size among them): they start from zero.
  void init() {
    std::memset(&zs_, 0, sizeof zs_);
    isal_inflate_init(&zs_);
    zs_.crc_flag = ISAL_GZIP;
  }
  // Reads more compressed bytes; false at the end of the source or on its error.
  bool fill();
  // Readies the state for the next member, keeping the input at hand.
  void startMember();

  std::unique_ptr<ReadCloser> source_;
  Context ctx_;
  inflate_state zs_;
  std::array<char, 16 << 10> in_{};
  bool memberEnded_ = false;  // the last member ended; more input starts another
  Error error_;
};

void GzipReader::startMember() {
  // A new state, with the input and the output where they stand.
  std::uint8_t* in = zs_.next_in;
  const std::uint32_t inLeft = zs_.avail_in;
  std::uint8_t* out = zs_.next_out;
  const std::uint32_t outLeft = zs_.avail_out;
  init();
  zs_.next_in = in;
  zs_.avail_in = inLeft;
  zs_.next_out = out;
  zs_.avail_out = outLeft;
  memberEnded_ = false;
}

bool GzipReader::fill() {
  auto [got, err] = source_->Read(in_.data(), in_.size());
  if (err) error_ = err;
  if (got == 0) return false;
  zs_.next_in = reinterpret_cast<std::uint8_t*>(in_.data());
  zs_.avail_in = static_cast<std::uint32_t>(std::min(got, in_.size()));
  return true;
}

Result<std::size_t> GzipReader::Read(char* dst, std::size_t n) {
  if (error_) return {0, error_};
  if (n == 0) return {0, Error()};
  if (Error err = ctx_.Err()) {
    error_ = err;
    return {0, error_};
  }
  const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(n, 1u << 30));
  zs_.next_out = reinterpret_cast<std::uint8_t*>(dst);
  zs_.avail_out = want;
  for (;;) {
    // Another member follows the one that ended.
    if (memberEnded_ && zs_.avail_in > 0) startMember();
    if (!memberEnded_) {
      const std::uint32_t inBefore = zs_.avail_in;
      const int rc = isal_inflate(&zs_);
      const std::size_t produced = want - zs_.avail_out;
      if (rc < 0 || rc == ISAL_NEED_DICT) {
        error_ = Error(std::string("gzip: ") + inflateError(rc));
        return {produced, produced > 0 ? Error() : error_};
      }
      memberEnded_ = zs_.block_state == ISAL_BLOCK_FINISH;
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
