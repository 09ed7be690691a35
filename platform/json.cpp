// JSON decoding into Values; see json.h.
//
// The parser (platform/json_parser.h) is incremental and keeps its whole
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
#include "json_scan.h"
#include "list_workers.h"
#include "ordered_chunks.h"

namespace corvanev1::json {
namespace {

constexpr const char* kOutOfRange =
    "JSON number out of the range of a 64-bit floating-point number";
constexpr std::size_t kBlock = std::size_t{64} * 1024;
// Room for the rest of the element a chunk's text ends with.
constexpr std::size_t kSlack = std::size_t{4} * 1024;
// A limit on memory allows a split when it is this many times the text of
// the chunks that may wait at once, or more.
constexpr std::size_t kLimitOverWindow = 16;

using detail::Builder;
using detail::ElementScanner;
using detail::Failure;
using detail::ListChunk;
using detail::ListWorkers;
using detail::ParseError;
using ValueParser = detail::Parser<Builder>;

// What feeding the parser came to: the value complete, an error, or
// neither (more is needed).
struct Step {
  bool done = false;
  Error err;
  bool over() const { return done || static_cast<bool>(err); }
  Error result() const { return done ? Error() : err; }
};

// Decodes one value from a Reader, block by block. The context is looked at
// before each block is read.
//
// A long list (the outermost one, or one inside the outermost object) is
// split: its elements are decoded on helper threads (ListWorkers), a chunk
// of whole elements each, while this thread reads on and finds where the
// next chunk ends (ElementScanner). The chunks' elements are then added to
// the list in order, and the parser told to stand after them. A chunk that
// is not whole elements, and everything after it, is fed to the parser
// here instead, so that every error is found, and told, as it would be
// without the split.
class Decoding {
 public:
  Decoding(Reader& r, ValueParser& parser, const DecodeOptions& options,
           const detail::SplitPlan& plan)
      : r_(r), parser_(parser), options_(options), plan_(plan), block_(new char[kBlock]) {}

  Error run() {
    for (;;) {
      if (Error done = options_.Ctx.Err()) return done;
      // While the list is split, the body is read into the chunk being
      // filled, right after its text, and copied no more.
      char* into = block_.get();
      std::size_t room = kBlock;
      if (workers_ && !approaching_ && !fellBack_) {
        if (Step s = roomInChunk(into, room); s.over()) return s.result();
      }
      auto [n, readErr] = r_.Read(into, room);
      if (n > room) n = room;  // a misbehaving reader cannot overrun the room
      bodyRead_ += n;
      handler().setBodyRead(bodyRead_);
      if (!handler().withinLimit()) return TooLargeError(options_.MaxBytes);
      if (n == 0 && readErr)
        return endSplit(readErr);  // the stream failed before the value was complete
      const bool end = n == 0;     // the end of the body
      if (end) {
        if (Step s = abandonSplit(); s.over()) return s.result();
        into = block_.get();  // the chunks are gone
      }
      const bool inChunk = into != block_.get();
      if (Step s = !workers_ ? feed(into, n, !end)
                   : inChunk ? splitInPlace(n)
                             : split(into, n);
          s.over()) {
        return s.result();  // whatever follows the value is left unread
      }
      if (readErr) return endSplit(readErr);  // the bytes so far did not complete the value
      if (end) return Error("unexpected end of JSON input");
      if (!workers_ && !splitTried_) trySplit();
    }
  }

 private:
  Builder& handler() { return parser_.handler(); }

  Step feed(const char* data, std::size_t n, bool more) {
    ParseError ec = ParseError::None;
    parser_.write_some(more, data, n, ec);
    if (parser_.done()) return Step{true, Error()};
    if (ec == ParseError::None && !handler().withinLimit(parser_.buffered())) {
      return Step{false, TooLargeError(options_.MaxBytes)};
    }
    if (ec != ParseError::None) return Step{false, failure(ec)};
    return Step{};
  }

  Error failure(ParseError ec) {
    if (ec == ParseError::Incomplete) return Error("unexpected end of JSON input");
    const std::size_t stop = parser_.errorOffset();
    const std::string at = " at offset " + std::to_string(stop);
    switch (handler().failure()) {
      case Failure::NotAnObject:
        return Error(std::string("cannot decode a JSON ") + handler().topKind() +
                     " into a map: the body must hold an object");
      case Failure::TooLarge: return TooLargeError(options_.MaxBytes);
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

  // ---- the split of a long list ----

  // Starts the split once the body has proved long and the parser stands
  // inside the list, outside any escape (most blocks end inside a string).
  void trySplit() {
    const bool inString = parser_.inStringOutsideEscapes();
    if (plan_.helpers == 0 || bodyRead_ < plan_.after || !(inString || parser_.outsideStrings())) {
      return;
    }
    // The chunks in the window are read before their values count against
    // the limit: only a limit far larger than they are keeps its bound.
    const std::size_t window = std::size_t{plan_.helpers} + 2;
    const std::size_t ahead = window * (plan_.chunkBytes + kSlack);
    if (options_.MaxBytes != 0 && options_.MaxBytes / kLimitOverWindow < ahead) {
      splitTried_ = true;
      return;
    }
    const std::size_t depth = parser_.depth();
    std::size_t level = 0;
    while (level < depth && level < 2 && !parser_.isList(level)) ++level;
    if (level == depth || level == 2) return;  // no list yet
    splitTried_ = true;
    listDepth_ = level + 1;
    scanner_ = ElementScanner(depth - listDepth_, inString);
    approaching_ = true;
    workers_ =
        std::make_unique<ListWorkers>(plan_.helpers, window, plan_.chunkBytes + kSlack,
                                      kMaxDepth - level, options_.MaxBytes, handler().arena());
    if (workers_->threads() == 0) workers_.reset();
  }

  // A block read while the list is split.
  Step split(const char* data, std::size_t n) {
    std::size_t pos = 0;
    if (approaching_) {
      Step s = approach(data, n, pos);
      if (s.over() || pos == n) return s;
    }
    while (pos < n) {
      if (chunk_ == nullptr) {
        if (Step s = nextChunk(); s.over()) return s;
      }
      if (fellBack_) return unsplitAll(data + pos, n - pos);  // the rest goes to the parser
      const std::size_t at = extendChunk(data + pos, n - pos);
      if (at == n - pos) return chunkGoesOn();
      pos += at;
      if (submitChunk()) return unsplitAll(data + pos, n - pos);  // from the list's closing bracket
      ++pos;                                                      // the comma
    }
    return Step{};
  }

  // Room to read into in the chunk being filled: up to a little past its
  // size (where it most likely ends), or, for an element longer than that,
  // a block more.
  Step roomInChunk(char*& into, std::size_t& room) {
    if (chunk_ == nullptr) {
      if (Step s = nextChunk(); s.over() || fellBack_) return s;
    }
    ListChunk& c = *chunk_;
    const std::size_t end = plan_.chunkBytes + kSlack;
    const std::size_t want = std::min(kBlock, c.size < end ? end - c.size : kBlock);
    makeRoom(want);
    into = c.text.data() + c.size;
    room = want;
    return Step{};
  }

  // `n` bytes were read into the chunk being filled, right after its text.
  Step splitInPlace(std::size_t n) {
    const char* fresh = chunk_->text.data() + chunk_->size;
    const std::size_t at = scanner_.Seek(fresh, n, commasFrom());
    if (at == n) {
      chunk_->size += n;
      return chunkGoesOn();
    }
    // What follows the chunk's end goes on as a block read would: copied
    // out before the chunk goes to the threads.
    chunk_->size += at;
    const std::size_t rest = n - at;
    std::memcpy(block_.get(), fresh + at, rest);
    if (submitChunk()) return unsplitAll(block_.get(), rest);  // from the list's closing bracket
    return split(block_.get() + 1, rest - 1);                  // after the comma
  }

  // The chunk being filled ends here: it goes to the threads. True when the
  // list's closing bracket ended it.
  bool submitChunk() {
    const bool ended = scanner_.ended();
    chunk_->endsAtComma = !ended;
    workers_->submit();
    chunk_ = nullptr;
    return ended;
  }

  // Where commas count for the chunk being filled: past its size.
  std::size_t commasFrom() const {
    return chunk_->size >= plan_.chunkBytes ? 0 : plan_.chunkBytes - chunk_->size;
  }

  // Feeds the parser up to the first comma between elements, so that it
  // stands right after one; `pos` is then just past the comma, or `n` once
  // the block is fed whole.
  Step approach(const char* data, std::size_t n, std::size_t& pos) {
    const std::size_t at = scanner_.Seek(data, n, 0);
    pos = n;
    if (scanner_.ended()) return unsplit(data, n);
    if (at == n) return feed(data, n, true);
    if (Step s = feed(data, at + 1, true); s.over()) return s;
    if (!parser_.awaitsElement() || parser_.depth() != listDepth_) {
      return unsplit(data + at + 1, n - at - 1);
    }
    approaching_ = false;
    pos = at + 1;
    return Step{};
  }

  // Appends to the chunk being filled up to where it ends (the first comma
  // between elements past its size, or the list's end) and returns that
  // offset, or `n` when the chunk goes on.
  std::size_t extendChunk(const char* data, std::size_t n) {
    const std::size_t at = scanner_.Seek(data, n, commasFrom());
    makeRoom(at);
    std::memcpy(chunk_->text.data() + chunk_->size, data, at);
    chunk_->size += at;
    return at;
  }

  // Room for `n` more bytes after the text of the chunk being filled.
  void makeRoom(std::size_t n) {
    ListChunk& c = *chunk_;
    if (c.text.size() - c.size < n) c.text.grow(std::max(2 * c.text.size(), c.size + n), c.size);
  }

  // The chunk being filled goes on into the next block, unless it grew past
  // its bound: an element that long ends the split.
  Step chunkGoesOn() { return chunk_->size > plan_.maxChunk ? abandonSplit() : Step{}; }

  // A chunk to fill, once the oldest is taken when the window is full.
  Step nextChunk() {
    while ((chunk_ = workers_->next()) == nullptr) {
      if (Step s = takeOldest(); s.over()) return s;
    }
    return Step{};
  }

  // The oldest chunk's elements, added to the list, or its text fed here.
  Step takeOldest() {
    ListChunk& chunk = workers_->take();
    if (!chunk.decoded || fellBack_) {
      if (!fellBack_) workers_->stop();
      fellBack_ = true;
      count(&detail::SplitStats::fedHere);
      if (Step s = feed(chunk.text.data(), chunk.size, true); s.over()) return s;
    } else {
      count(&detail::SplitStats::decoded);
      const std::size_t count = chunk.elements.size();
      handler().addElements(chunk.elements);
      parser_.skipElements(count, chunk.size);
      noteHeld(chunk);
      if (!handler().withinLimit()) return Step{false, TooLargeError(options_.MaxBytes)};
    }
    return chunk.endsAtComma ? feed(",", 1, true) : Step{};
  }

  void count(std::size_t detail::SplitStats::*which) const {
    if (plan_.stats != nullptr) ++(plan_.stats->*which);
  }

  // The memory the threads' arenas hold, as the latest chunk of each said.
  void noteHeld(const ListChunk& chunk) {
    if (chunk.thread >= threadHeld_.size()) threadHeld_.resize(chunk.thread + 1);
    threadHeld_[chunk.thread] = chunk.held;
    std::size_t total = 0;
    for (const std::size_t h : threadHeld_) total += h;
    handler().setHeldElsewhere(total);
  }

  // Ends the split: every chunk submitted is taken, and the text of the
  // chunk being filled is fed here.
  Step abandonSplit() {
    if (!workers_) return Step{};
    while (workers_->waiting()) {
      if (Step s = takeOldest(); s.over()) return s;
    }
    Step s;
    if (chunk_ != nullptr) s = feed(chunk_->text.data(), chunk_->size, true);
    chunk_ = nullptr;
    workers_.reset();
    return s;
  }

  // Ends the split, and feeds the rest of the block here.
  Step unsplitAll(const char* data, std::size_t n) {
    if (Step s = abandonSplit(); s.over()) return s;
    return feed(data, n, true);
  }

  // Ends the split before it began: the rest of the block is fed here.
  Step unsplit(const char* data, std::size_t n) {
    workers_.reset();
    return feed(data, n, true);
  }

  // The read failed: what was read is decoded first, as its error comes
  // first.
  Error endSplit(Error readErr) {
    Step s = abandonSplit();
    if (s.over()) return s.result();
    return readErr;
  }

  Reader& r_;
  ValueParser& parser_;
  const DecodeOptions& options_;
  const detail::SplitPlan& plan_;
  std::unique_ptr<char[]> block_;
  std::size_t bodyRead_ = 0;
  bool splitTried_ = false;
  bool approaching_ = false;  // the parser is yet to stand after a comma between elements
  bool fellBack_ = false;     // a chunk was not whole elements: the rest is fed here
  std::size_t listDepth_ = 0;
  ElementScanner scanner_;
  std::unique_ptr<ListWorkers> workers_;
  ListChunk* chunk_ = nullptr;  // the chunk being filled
  std::vector<std::size_t> threadHeld_;
};

}  // namespace

Error TooLargeError(std::size_t maxBytes) {
  return Error("response too large: the body and the values decoded from it take more than " +
               std::to_string(maxBytes) + " bytes");
}

namespace detail {

SplitPlan DefaultSplitPlan() {
  // With one helper the caller's thread would mostly wait: no split.
  const unsigned helpers = corvanev1::detail::HelperThreads(4);
  SplitPlan plan;
  plan.helpers = helpers >= 2 ? helpers : 0;
  return plan;
}

Result<Value> DecodeWith(Reader& r, const DecodeOptions& options, const SplitPlan& plan) {
  ValueParser parser(false, options.MaxBytes);
  Error err = Decoding(r, parser, options, plan).run();
  if (err) return {Value(), std::move(err)};
  return {parser.handler().takeValue(), Error()};
}

Result<std::optional<Map>> DecodeObjectWith(Reader& r, const DecodeOptions& options,
                                            const SplitPlan& plan) {
  ValueParser parser(true, options.MaxBytes);
  Error err = Decoding(r, parser, options, plan).run();
  if (err) return {std::nullopt, std::move(err)};
  return {parser.handler().takeObject(), Error()};
}

}  // namespace detail

Result<Value> Decode(Reader& r, const DecodeOptions& options) {
  static const detail::SplitPlan plan = detail::DefaultSplitPlan();
  return detail::DecodeWith(r, options, plan);
}

Result<std::optional<Map>> DecodeObject(Reader& r, const DecodeOptions& options) {
  static const detail::SplitPlan plan = detail::DefaultSplitPlan();
  return detail::DecodeObjectWith(r, options, plan);
}

}  // namespace corvanev1::json
