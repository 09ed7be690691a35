// A long list split over helper threads: decoding with the split, in any
// chunk size and read in pieces, gives what decoding without it gives, the
// same values or the same error; and the element scan finds the same
// boundaries 64 bytes at a time as one byte at a time.
//
// The first byte chooses the chunk size and the pieces; the rest is the
// body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/json.h"
#include "platform/json_scan.h"

using namespace corvanev1;
using corvane::fuzz::DecodeOutcome;
using corvane::fuzz::PieceReader;
using corvane::fuzz::Shown;

namespace {

// Every boundary the scan finds in `text`, asking for commas from `from` on
// after each.
std::vector<std::size_t> boundaries(std::string_view text, std::size_t from, bool bytes) {
  json::detail::ElementScanner scan;
  std::vector<std::size_t> found;
  std::size_t pos = 0;
  while (pos < text.size() && !scan.ended()) {
    const std::size_t n = text.size() - pos;
    const std::size_t at =
        bytes ? scan.SeekBytes(text.data() + pos, n, from) : scan.Seek(text.data() + pos, n, from);
    if (at == n) break;
    found.push_back(pos + at);
    pos += at + 1;
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned choice = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::size_t from = choice % 7;
  FUZZ_CHECK(boundaries(body, from, false) == boundaries(body, from, true),
             "the scans disagree on %s", Shown(std::string(body)).c_str());

  StringReader whole{std::string(body)};
  const std::string expected = DecodeOutcome(json::detail::DecodeWith(whole, {}, {}));
  json::detail::SplitPlan plan;
  plan.helpers = 1 + choice % 3;
  plan.after = 0;
  plan.chunkBytes = 1 + choice % 61;
  plan.maxChunk = 64 + choice * 8;
  PieceReader pieces(body, 1 + choice % 29);
  const std::string got = DecodeOutcome(json::detail::DecodeWith(pieces, {}, plan));
  FUZZ_CHECK(got == expected, "split (chunks of %zu): %s\nalone: %s", plan.chunkBytes,
             Shown(got).c_str(), Shown(expected).c_str());
  return 0;
}
