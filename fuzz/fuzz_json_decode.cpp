// JSON decoding: reading the body whole and in small pieces gives the same
// outcome; a memory limit either leaves the outcome as it is or ends
// decoding with the "too large" error, and a larger limit never fails where
// a smaller one succeeds; a decoded value encodes to JSON that decodes to
// the same text form; DecodeObject agrees with Decode; decoded text is
// valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/detail/json.h"
#include "platform/json_encode.h"

using namespace corvanev1;
using corvane::fuzz::DecodeOutcome;
using corvane::fuzz::PieceReader;
using corvane::fuzz::Shown;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  StringReader whole{std::string(body)};
  const Result<Value> decoded = json::Decode(whole);
  const std::string expected = DecodeOutcome(decoded);
  for (std::size_t piece : {1, 3, 13}) {
    PieceReader pieces(body, piece);
    const std::string got = DecodeOutcome(json::Decode(pieces));
    FUZZ_CHECK(got == expected, "pieces of up to %zu bytes: %s\nwhole: %s", piece,
               Shown(got).c_str(), Shown(expected).c_str());
  }

  bool fitted = false;
  for (std::size_t limit : {std::size_t{256}, std::size_t{4096}, std::size_t{1} << 16}) {
    StringReader capped{std::string(body)};
    json::DecodeOptions options;
    options.MaxBytes = limit;
    const Result<Value> r = json::Decode(capped, options);
    const bool tooLarge = r.err && r.err.message() == json::TooLargeError(limit).message();
    FUZZ_CHECK(tooLarge || DecodeOutcome(r) == expected, "limit %zu: %s\nno limit: %s", limit,
               Shown(DecodeOutcome(r)).c_str(), Shown(expected).c_str());
    FUZZ_CHECK(!(fitted && tooLarge), "limit %zu is too small where a smaller one was not", limit);
    fitted |= !tooLarge;
  }

  StringReader again{std::string(body)};
  const Result<std::optional<Map>> object = json::DecodeObject(again);
  if (!decoded.err && (decoded.value.IsMap() || decoded.value.IsAbsent())) {
    FUZZ_CHECK(!object.err, "DecodeObject failed: %s", object.err.message().c_str());
    const std::string objectText =
        object.value ? Value::AnyMap(*object.value).ToString() : Value().ToString();
    FUZZ_CHECK(objectText == decoded.value.ToString(), "DecodeObject: %s",
               Shown(objectText).c_str());
  } else {
    FUZZ_CHECK(object.err, "DecodeObject took what is not an object");
  }
  if (decoded.err) return 0;

  const std::string text = decoded.value.ToString();
  FUZZ_CHECK(corvane::fuzz::ValidUtf8(text), "decoded text is not UTF-8: %s", Shown(text).c_str());

  std::string encoded;
  const Error encodeErr = json::Encode(decoded.value, encoded);
  FUZZ_CHECK(!encodeErr, "a decoded value does not encode: %s", encodeErr.message().c_str());
  StringReader reread{encoded};
  const Result<Value> redecoded = json::Decode(reread);
  FUZZ_CHECK(!redecoded.err, "the encoding does not decode: %s\nencoding: %s",
             redecoded.err.message().c_str(), Shown(encoded).c_str());
  const std::string retext = redecoded.value.ToString();
  FUZZ_CHECK(retext == text, "re-decoded: %s\ndecoded:    %s", Shown(retext).c_str(),
             Shown(text).c_str());
  return 0;
}
