#include "gzip_reader.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace corvanev1 {
namespace {

// Decodes with zlib's inflate in its gzip mode (15 window bits plus 16),
// which reads each member's header and trailer. The trailer's check sum and
// length are checked here, with libdeflate's CRC-32 (folded by carry-less
// multiplication where the CPU has it, about three times zlib's speed), over
// what comes out; zlib checks them itself for a member whose
// header has a check sum of its own, which it checks only then, and for a
// member whose first four bytes are not at hand when it starts (the flags
// are the fourth), so that every member is checked either way.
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
  // At a member's first input: who checks its trailer.
  void startMember();
  // Counts what came out at `from`, and at the member's end checks it.
  Error checkOutput(const Bytef* from, std::size_t n, bool ended);
  // The member's trailer: the last eight bytes read.
  void trailer(unsigned char (&bytes)[8]) const;

  std::unique_ptr<ReadCloser> source_;
  Context ctx_;
  z_stream zs_;
  bool ready_ = false;  // zs_ was set up, and is ended with the reader
  std::array<char, 16 << 10> in_{};
  std::size_t filled_ = 0;     // the bytes of in_ read last
  unsigned char before_[8]{};  // the last bytes of the input before in_'s
  bool memberEnded_ = false;   // the last member ended; more input starts another
  bool memberStarts_ = true;   // the member's first input is yet to come
  bool checks_ = false;        // this reader checks the member's trailer
  std::uint32_t crc_ = 0;      // of the member's output so far
  std::uint32_t length_ = 0;   // of the member's output so far, modulo 2^32
  Error error_;
};

bool GzipReader::fill() {
  // Every byte of in_ was used: its last ones are kept for a trailer that
  // begins in them.
  if (filled_ >= sizeof before_) {
    std::memcpy(before_, in_.data() + filled_ - sizeof before_, sizeof before_);
  } else {
    std::memmove(before_, before_ + filled_, sizeof before_ - filled_);
    std::memcpy(before_ + sizeof before_ - filled_, in_.data(), filled_);
  }
  auto [got, err] = source_->Read(in_.data(), in_.size());
  if (err) error_ = err;
  filled_ = 0;
  if (got == 0) return false;
  filled_ = std::min(got, in_.size());
  zs_.next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_.avail_in = static_cast<uInt>(filled_);
  return true;
}

void GzipReader::startMember() {
  constexpr unsigned char kHeaderCheck = 0x02;  // FHCRC, in the flags
  checks_ = zs_.avail_in >= 4 && (zs_.next_in[3] & kHeaderCheck) == 0;
  inflateValidate(&zs_, checks_ ? 0 : 1);
  crc_ = 0;
  length_ = 0;
  memberStarts_ = false;
}

void GzipReader::trailer(unsigned char (&bytes)[8]) const {
  const auto used =
      static_cast<std::size_t>(zs_.next_in - reinterpret_cast<const Bytef*>(in_.data()));
  const std::size_t fromBefore = used >= sizeof bytes ? 0 : sizeof bytes - used;
  std::memcpy(bytes, before_ + sizeof before_ - fromBefore, fromBefore);
  std::memcpy(bytes + fromBefore, zs_.next_in - (sizeof bytes - fromBefore),
              sizeof bytes - fromBefore);
}

Error GzipReader::checkOutput(const Bytef* from, std::size_t n, bool ended) {
  if (!checks_) return Error();
  crc_ = libdeflate_crc32(crc_, from, n);
  length_ += static_cast<std::uint32_t>(n);
  if (!ended) return Error();
  unsigned char bytes[8];
  trailer(bytes);
  const auto word = [&bytes](int at) {
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
           std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  };
  if (word(0) != crc_) return Error("gzip: incorrect data check");
  if (word(4) != length_) return Error("gzip: incorrect length check");
  return Error();
}

Error GzipReader::inflateSome() {
  // Another member follows the one that ended: the same state, reset,
  // keeps the input and the output where they stand.
  if (memberEnded_ && inflateReset(&zs_) != Z_OK) return Error("gzip: invalid data");
  if (memberEnded_) memberStarts_ = true;
  memberEnded_ = false;
  if (memberStarts_ && zs_.avail_in > 0) startMember();
  const Bytef* const out = zs_.next_out;
  const int rc = inflate(&zs_, Z_NO_FLUSH);
  if (rc == Z_STREAM_END) memberEnded_ = true;
  if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) {
    return checkOutput(out, static_cast<std::size_t>(zs_.next_out - out), memberEnded_);
  }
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
