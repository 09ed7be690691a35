// JSON decoding into Values; see json.h.
//
// The parser (platform/detail/json_parser.h) is incremental and keeps its whole
// state on the heap: the body is fed to it in blocks as they are read from
// the Reader, so the body is never held whole, reading stops at the block
// that ends the first value, and nesting costs no stack at any depth. Its
// events (shaped like Boost.JSON's SAX interface) build the Values directly,
// in place: open arrays and objects keep their elements on two shared
// scratch stacks, and a container is made, with its exact size, when it
// closes (a long outermost list takes the stack's storage over instead).
// Objects of one shape, as a list's records are, are sorted once. Numbers
// are converted from their text with std::from_chars, which rounds
// correctly.
#include "json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "arena.h"
#include "json_builder.h"
#include "json_parser.h"

namespace corvanev1::json {
namespace {

constexpr const char* kOutOfRange =
    "JSON number out of the range of a 64-bit floating-point number";
constexpr std::size_t kBlock = std::size_t{64} * 1024;
// Under a limit, the memory is looked at wherever the body's offset is a
// multiple of this.
constexpr std::size_t kCheckStep = std::size_t{4} * 1024;

using detail::Builder;
using detail::Failure;
using detail::ParseError;
using ValueParser = detail::Parser<Builder>;

// Decodes one value from a Reader, block by block. The context is looked at
// before each block is read.
//
// Under a limit, the memory (the body up to the parser's offset, a token
// kept whole, and the values) is looked at where the offset is a multiple
// of kCheckStep and where the parser stops (the value's end, an error, the
// body's end): points of the body's text, not of its reads, so that a body
// comes to the same values, error or "too large" however it is read.
class Decoding {
 public:
  Decoding(Reader& r, ValueParser& parser, const DecodeOptions& options)
      : r_(r), parser_(parser), options_(options), block_(new char[kBlock]) {}

  Error run() {
    for (;;) {
      if (Error done = options_.Ctx.Err()) return done;
      auto [n, readErr] = r_.Read(block_.get(), kBlock);
      if (n > kBlock) n = kBlock;             // a misbehaving reader cannot overrun the block
      if (n == 0 && readErr) return readErr;  // the stream failed before the value was complete
      const bool end = n == 0;                // the end of the body
      // Once the value is complete, whatever follows it is left unread.
      if (Error err = feed(block_.get(), n, !end); err || parser_.done()) return err;
      if (readErr) return readErr;  // the bytes so far did not complete the value
      if (end) return Error("unexpected end of JSON input");
    }
  }

 private:
  Builder& handler() { return parser_.handler(); }

  // Feeds data[0, n) to the parser, in slices that end at the multiples of
  // kCheckStep under a limit.
  Error feed(const char* data, std::size_t n, bool more) {
    if (options_.MaxBytes == 0) return parse(data, n, more);
    do {
      const std::size_t slice = std::min(n, kCheckStep - offset_ % kCheckStep);
      if (Error err = parse(data, slice, more || slice < n); err || parser_.done()) return err;
      if (offset_ % kCheckStep == 0 && !withinLimit(offset_)) {
        return TooLargeError(options_.MaxBytes);
      }
      data += slice;
      n -= slice;
    } while (n > 0);
    return Error();
  }

  Error parse(const char* data, std::size_t n, bool more) {
    ParseError ec = ParseError::None;
    const std::size_t used = parser_.write_some(more, data, n, ec);
    if (options_.Text != nullptr) options_.Text->append(data, used);
    const std::size_t stop = offset_ + used;
    offset_ += n;
    if (!parser_.done() && ec == ParseError::None) return Error();
    if (!withinLimit(stop)) return TooLargeError(options_.MaxBytes);
    return parser_.done() ? Error() : failure(ec);
  }

  // Whether the body up to `offset` and the memory held are within the limit.
  bool withinLimit(std::size_t offset) {
    return handler().withinLimit(offset + parser_.buffered());
  }

  Error failure(ParseError ec) {
    if (ec == ParseError::Incomplete) return Error("unexpected end of JSON input");
    const std::size_t stop = parser_.errorOffset();
    const std::string at = " at offset " + std::to_string(stop);
    switch (handler().failure()) {
      case Failure::NotAnObject:
        return Error(std::string("cannot decode a JSON ") + handler().topKind() +
                     " into a map: the body must hold an object");
      case Failure::TooDeep:
        return Error("JSON nesting exceeds " + std::to_string(kMaxDepth) + " levels" + at);
      case Failure::NumberOutOfRange: {
        // Told by where the number starts.
        const std::size_t length = handler().numberLength();
        return Error(std::string(kOutOfRange) + " at offset " +
                     std::to_string(stop >= length ? stop - length : 0));
      }
      case Failure::None: break;
    }
    return Error("invalid JSON" + at + ": " + detail::Message(ec));
  }

  Reader& r_;
  ValueParser& parser_;
  const DecodeOptions& options_;
  std::unique_ptr<char[]> block_;
  std::size_t offset_ = 0;  // of the next byte to feed
};

}  // namespace

Error TooLargeError(std::size_t maxBytes) {
  return Error("response too large: the body and the values decoded from it take more than " +
               std::to_string(maxBytes) + " bytes");
}

Result<Value> Decode(Reader& r, const DecodeOptions& options) {
  ValueParser parser(false, options.MaxBytes, options.Shallow);
  Error err = Decoding(r, parser, options).run();
  if (err) return {Value(), std::move(err)};
  return {parser.handler().takeValue(), Error()};
}

Result<std::optional<Map>> DecodeObject(Reader& r, const DecodeOptions& options) {
  ValueParser parser(true, options.MaxBytes, options.Shallow);
  Error err = Decoding(r, parser, options).run();
  if (err) return {std::nullopt, std::move(err)};
  return {parser.handler().takeObject(), Error()};
}

}  // namespace corvanev1::json
