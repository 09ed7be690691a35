// gzip decoding of hostile bytes: the same text, and an error or not alike,
// whatever the sizes of the pieces the body comes in and of the reads; no
// read ever gives more than it asked for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/detail/gzip_reader.h"

using namespace corvanev1;

namespace {

constexpr std::size_t kMost = std::size_t{128} << 10;

// A body stream over the fuzzer's bytes, in pieces of 1 .. maxPiece.
class Source final : public ReadCloser {
 public:
  Source(std::string_view data, std::size_t maxPiece) : reader_(data, maxPiece) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override { return reader_.Read(dst, n); }
  void Close() override {}

 private:
  corvane::fuzz::PieceReader reader_;
};

// Up to 128 KiB of decoded text, in reads of `readSize`, and the end.
struct Decoded {
  std::string text;
  std::string end;
};

Decoded decode(std::string_view data, std::size_t maxPiece, std::size_t readSize) {
  auto reader = NewGzipReader(std::make_unique<Source>(data, maxPiece));
  Decoded out;
  std::string buffer(readSize, '\0');
  while (out.text.size() < kMost) {
    auto [n, err] = reader->Read(buffer.data(), readSize);
    FUZZ_CHECK(n <= readSize, "a read of %zu gave %zu", readSize, n);
    out.text.append(buffer.data(), n);
    if (err) {
      out.end = err.message();
      break;
    }
    if (n == 0) break;
  }
  out.text.resize(std::min(out.text.size(), kMost));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const Decoded whole = decode(input, size + 1, 64 << 10);
  for (const auto& [piece, read] :
       {std::pair<std::size_t, std::size_t>{1, 7}, {5, 1}, {13, 4096}}) {
    const Decoded cut = decode(input, piece, read);
    // Broken input fails however it is cut, though not always with the
    // same words (a header cut short may be told as a short body); what
    // came out before is a prefix of the same text.
    FUZZ_CHECK(cut.end.empty() == whole.end.empty(),
               "\"%s\" in pieces of %zu, reads of %zu; \"%s\" whole", cut.end.c_str(), piece, read,
               whole.end.c_str());
    const std::size_t common = std::min(cut.text.size(), whole.text.size());
    FUZZ_CHECK(cut.text.compare(0, common, whole.text, 0, common) == 0 &&
                   (!whole.end.empty() || cut.text.size() == whole.text.size()),
               "%zu bytes decoded in pieces of %zu, reads of %zu; %zu whole", cut.text.size(),
               piece, read, whole.text.size());
  }
  return 0;
}
