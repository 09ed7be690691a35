// What bounds a decoding: the memory limit on the body and its values, and
// the context's deadline and cancellation, met by bodies that never end.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/detail/json.h"
#include "platform/http.h"
#include "platform/value.h"
#include "support.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using corvane::testing::ChunkReader;
using corvane::testing::RunOnCpus;

// The bytes of the heap in use now (0 where a sanitizer has its own heap).
long long heapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
}

// A body that starts with `head` and then repeats `pattern` forever. It
// notes the memory in use (`measure`) at each read, and runs `onRead` (given
// the number of reads so far) before each one.
class EndlessReader final : public Reader {
 public:
  EndlessReader(std::string head, const std::string& pattern, long long (*measure)() = heapInUse)
      : head_(std::move(head)), period_(pattern.size()), measure_(measure), base_(measure()) {
    // The pattern repeated, so that any read is copied from it in a few steps.
    while (repeated_.size() < (std::size_t{64} << 10) + period_) repeated_ += pattern;
  }

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    ++reads_;
    if (onRead) onRead(reads_);
    const long long heap = measure_() - base_;
    peak_ = std::max(peak_, heap);
    largestStep_ = std::max(largestStep_, heap - last_);
    last_ = heap;
    for (std::size_t count = 0; count < n;) {
      const std::size_t phase = pos_ < head_.size() ? 0 : (pos_ - head_.size()) % period_;
      const std::string_view from = pos_ < head_.size() ? std::string_view(head_).substr(pos_)
                                                        : std::string_view(repeated_).substr(phase);
      const std::size_t take = std::min(n - count, from.size());
      std::memcpy(dst + count, from.data(), take);
      count += take;
      pos_ += take;
    }
    return {n, Error()};
  }

  std::size_t served() const { return pos_; }
  std::size_t reads() const { return reads_; }
  long long peakHeapGrowth() const { return peak_; }
  // The most the heap grew between two reads.
  long long largestHeapStep() const { return largestStep_; }
  std::function<void(std::size_t)> onRead;

 private:
  std::string head_, repeated_;
  std::size_t period_;
  long long (*measure_)();
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
  long long base_;
  long long peak_ = 0;
  long long last_ = 0;
  long long largestStep_ = 0;
};

constexpr std::size_t kCap = 1 << 20;

TEST(DecodeLimits, EndlessBodiesEndAtTheMemoryLimitWithBoundedMemory) {
  struct Case {
    std::string head, pattern;
    // The most of the body read before the limit is met, as a share of the
    // limit: tiny values count for what they hold, far more than their text.
    double readShare;
  };
  const std::vector<Case> cases = {
      {"{\"a\":[", "0,", 0.25},                                // an endless array of numbers
      {"{\"a\":[", "{},", 0.25},                               // ... of empty objects
      {"{\"a\":[", "[],", 0.25},                               // ... of empty arrays
      {"{\"a\":[", "\"a\",", 0.25},                            // ... of short strings
      {"{\"a\":[", "\"" + std::string(40, 'x') + "\",", 0.8},  // ... of one long string, kept once
      {R"({"a":")", "abcdefgh", 0.6},                          // an endless string
      {"{\"", "abcdefgh", 0.6},                                // an endless member name
      {"{", "\"k\":1,", 0.4},                                  // an endless object
  };
  // Keeping the body's text stays within the same limit: the body counts
  // whether it is kept or not.
  for (const bool keepText : {false, true}) {
    for (const Case& c : cases) {
      EndlessReader body(c.head, c.pattern);
      std::string text;
      auto [values, err] = json::DecodeObject(body, {Context(), kCap, keepText ? &text : nullptr});
      EXPECT_LE(text.size(), kCap) << c.pattern;
      EXPECT_EQ(keepText, !text.empty()) << c.pattern;
      EXPECT_EQ(err.message(), json::TooLargeError(kCap).message()) << c.pattern;
      EXPECT_EQ(err.message(),
                "response too large: the body and the values decoded from it take more than "
                "1048576 bytes");
      EXPECT_LT(body.served(),
                static_cast<std::size_t>(c.readShare * kCap) + std::size_t{64} * 1024)
          << c.pattern;
      EXPECT_LT(body.peakHeapGrowth(), 4 * static_cast<long long>(kCap)) << c.pattern;
    }
  }
}

// What decoding `body` in pieces of `piece` bytes under `cap` comes to: the
// values' text form, or the error.
std::string outcome(const std::string& body, std::size_t piece, std::size_t cap) {
  ChunkReader r(body, piece);
  auto [value, err] = json::Decode(r, {Context(), cap});
  return err ? "error: " + err.message() : value.ToString();
}

bool tooLarge(const std::string& body, std::size_t cap) {
  return outcome(body, body.size(), cap) == "error: " + json::TooLargeError(cap).message();
}

// The smallest limit under which `body`, read whole, is not too large.
std::size_t smallestLimit(const std::string& body) {
  std::size_t low = 1;
  std::size_t high = 64 * body.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    (tooLarge(body, mid) ? low : high) = tooLarge(body, mid) ? mid + 1 : mid;
  }
  return low;
}

// Near the limit, the outcome (the values, an error of the body, or "too
// large") is the body's own: the same whatever pieces it is read in, and on
// one CPU as on all.
TEST(DecodeLimits, NearTheLimitABodyGivesOneOutcomeInAnyPieces) {
  std::string users = "{\"values\":[";
  for (int i = 0; i < 300; ++i) {
    users += (i != 0 ? "," : "") + std::string(R"({"name":"user)") + std::to_string(i) +
             R"(","id":)" + std::to_string(i) + R"(,"displayName":"User \u00e9 )" +
             std::to_string(i) + R"(","links":{"self":[{"href":"http://h/u"}]}})";
  }
  users += "]}";
  std::string zeros = "[0";
  for (int i = 0; i < 30000; ++i) zeros += ",0";
  std::string texts = "[";
  for (int i = 0; i < 6000; ++i) texts += (i != 0 ? ",\"" : "\"") + std::to_string(i) + "ab\"";
  std::string longTexts = "[";
  for (int i = 0; i < 12; ++i) longTexts += (i != 0 ? ",\"" : "\"") + std::string(9000, 'x') + "\"";
  const std::vector<std::string> bodies = {
      users + "]",
      zeros + "]",
      texts + "]",
      longTexts + "]",
      zeros + "]" + std::string(100000, ' '),  // bytes past the value
      zeros,                                   // cut short
      texts + ",x]",                           // a syntax error at the end
      "{\"a\":" + texts + "],\"b\":" + zeros + "]}",
  };
  for (std::size_t b = 0; b < bodies.size(); ++b) {
    const std::string& body = bodies[b];
    const std::size_t limit = smallestLimit(body);
    for (const std::size_t cap :
         {limit - 4096, limit - 100, limit - 1, limit, limit + 1, limit + 100, limit + 4096}) {
      const std::string whole = outcome(body, body.size(), cap);
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000},
                                      std::size_t{4096}, std::size_t{65537}}) {
        EXPECT_EQ(outcome(body, piece, cap), whole)
            << "body " << b << ", limit " << cap << " (" << limit << "), pieces of " << piece;
      }
      std::string oneCpu;
      ASSERT_TRUE(RunOnCpus(1, [&] { oneCpu = outcome(body, 4096, cap); }));
      EXPECT_EQ(oneCpu, whole) << "body " << b << ", limit " << cap << ", one CPU";
    }
  }
}

TEST(DecodeLimits, AnAnswerWithinTheLimitDecodesAndTheSameOneAboveItFails) {
  std::string body = "{\"values\":[";
  for (int i = 0; i < 2000; ++i)
    body += (i != 0 ? R"(,{"name":"user)" : R"({"name":"user)") + std::to_string(i) + R"(","id":)" +
            std::to_string(i) + "}";
  body += "]}";
  struct Case {
    std::size_t cap;
    bool fits;
  };
  for (const Case c : {Case{0, true}, Case{20 * body.size(), true}, Case{body.size(), false},
                       Case{body.size() / 2, false}}) {
    StringReader r(body);
    auto [values, err] = json::DecodeObject(r, {Context(), c.cap});
    EXPECT_EQ(!err, c.fits) << c.cap << ": " << err.message();
    if (c.fits) {
      EXPECT_EQ(values->Find("values")->Elements()->size(), 2000u);
    }
  }
}

// Whitespace inside an array: the parser holds nothing for it, so only the
// context can end the decoding.
TEST(DecodeLimits, TheDeadlineAndACancellationEndAnEndlessDecode) {
  struct Case {
    const char* name;
    ErrorCode code;
  };
  for (const Case c : {Case{"deadline", ErrorCode::DeadlineExceeded},
                       Case{"cancel from another thread", ErrorCode::Canceled}}) {
    // Timed from before the deadline or the canceller starts, so that
    // neither can fall due before the clock does.
    const auto start = std::chrono::steady_clock::now();
    auto [ctx, cancel] = c.code == ErrorCode::DeadlineExceeded
                             ? WithTimeout(Context::Background(), 50ms)
                             : WithCancel(Context::Background());
    std::thread canceller;
    if (c.code == ErrorCode::Canceled) {
      canceller = std::thread([cancel = cancel] {
        std::this_thread::sleep_for(50ms);
        cancel();
      });
    }
    EndlessReader body("{\"a\":[", " ");
    auto [values, err] = json::DecodeObject(body, {ctx, 0});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_EQ(err.code(), c.code) << c.name << ": " << err.message();
    EXPECT_EQ(err.message(), ctx.Err().message()) << c.name;
    EXPECT_GE(elapsed, 50ms) << c.name;
    EXPECT_LT(elapsed, 2s) << c.name;
  }
}

// The bytes of memory mapped now, resident or not: the capacity of every
// stack and block taken, whatever allocator took it.
long long mappedBytes() {
  long long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// The shapes of an answer that never ends: a head, then a pattern forever.
struct Endless {
  const char* name;
  std::string head, pattern;
};

std::vector<Endless> endlessShapes() {
  return {
      {"array", "{\"values\":[", "0,"},
      {"array after an element", "{\"values\":[1,[", "0,"},
      {"object", "{\"values\":{", "\"k\":0,"},
      {"object at the top", "{", "\"k\":0,"},
      {"object in an array", "{\"values\":[{", "\"k\":0,"},
      {"array of objects", "{\"values\":[", "{\"a\":1},"},
      {"array of long strings", "{\"values\":[", "\"" + std::string(70, 'x') + "\","},
      {"string", R"({"name":")", "abcdefgh"},
      {"string with escapes", R"({"name":")", "ab\\n"},
      {"member name", "{\"", "abcdefgh"},
      {"number", "{\"n\":1", "0000000000"},
  };
}

// Without a limit on memory, an answer that never ends ends with the
// deadline, whatever its shape: what was decoded by then, hundreds of MB,
// is dropped at once (its storage goes back in large blocks, and no element
// is visited). The bound on how late is wide, for a loaded machine; the
// steps between two looks at the context are bounded below, by memory.
TEST(DecodeLimits, TheDeadlineEndsAnEndlessAnswerOfAnyShapeWithoutALimit) {
  constexpr auto kDeadline = 300ms;
  for (const Endless& shape : endlessShapes()) {
    EndlessReader body(shape.head, shape.pattern, mappedBytes);
    const auto start = std::chrono::steady_clock::now();  // before the deadline is set
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeadline);
    auto [values, err] = json::DecodeObject(body, {ctx, 0});
    const auto late = std::chrono::steady_clock::now() - start - kDeadline;
    EXPECT_EQ(err.code(), ErrorCode::DeadlineExceeded) << shape.name << ": " << err.message();
    EXPECT_GE(late, 0ms) << shape.name;
    EXPECT_LT(late, 1s) << shape.name << ": " << body.served() << " bytes served";
    std::printf(
        "endless %-24s %5lld ms late, %6zu MB served\n", shape.name,
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()),
        body.served() >> 20);
  }
}

// Without a limit, an answer that never ends grows in steps of bounded size,
// whatever its shape: no step between two looks at the context (one before
// each read) copies what came before, so the deadline is met however long
// the answer has grown. The memory mapped tells a stack or a text that
// doubles, a copy of what it held, from one that grows in segments.
TEST(DecodeLimits, AnEndlessAnswerGrowsInBoundedStepsBetweenReads) {
  if (heapInUse() == 0) GTEST_SKIP() << "a sanitizer's heap maps memory of its own";
  constexpr long long kGrowth = 128LL << 20;
  for (const Endless& shape : endlessShapes()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    EndlessReader body(shape.head, shape.pattern, mappedBytes);
    body.onRead = [&body, cancel = cancel](std::size_t) {
      if (body.peakHeapGrowth() > kGrowth) cancel();
    };
    auto [value, err] = json::DecodeObject(body, {ctx, 0});
    EXPECT_EQ(err.code(), ErrorCode::Canceled) << shape.name << ": " << err.message();
    EXPECT_LT(body.largestHeapStep(), 40LL << 20) << shape.name;
  }
}

// A list long enough to be kept in segments while it is decoded comes out
// whole and in order, also with lists inside it and around it.
TEST(DecodeLimits, AListKeptInSegmentsComesOutWhole) {
  constexpr int kCount = 2'500'000;
  std::string json = "[";
  std::string text = "[";
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i % 1000);
    json += n + ",";
    text += n + " ";
    if (i == 1'500'000) {
      json += "[1,[2]],";
      text += "[1 [2]] ";
    }
  }
  json += "7]";
  text += "7]";
  // Before the list, elements of the one around it that fill most of a
  // stack, which then spill too.
  std::string before = "[";
  std::string beforeText = "[";
  for (int i = 0; i < 700'000; ++i) {
    before += "1,";
    beforeText += "1 ";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json, text},
      {"{\"a\":[[]," + json + "]}", "map[a:[[] " + text + "]]"},
      {before + json + "]", beforeText + text + "]"},
  };
  for (const auto& [body, want] : cases) {
    StringReader r(body);
    auto [value, err] = json::Decode(r, {Context(), 0});
    ASSERT_FALSE(err) << err.message();
    const std::string got = value.ToString();
    EXPECT_TRUE(got == want) << got.substr(0, 100);
  }
}

// An object long enough to have its members kept in segments while it is
// decoded comes out whole, sorted, the last of a repeated name kept, also
// inside objects whose member waits for it and inside lists.
TEST(DecodeLimits, AnObjectKeptInSegmentsComesOutWhole) {
  constexpr int kCount = 1'100'000;  // past a full stack
  std::string json = "{\"dup\":1";
  std::string text = "map[dup:2";
  char name[16];
  for (int i = 0; i < kCount; ++i) {
    std::snprintf(name, sizeof name, "k%07d", i);
    const std::string n = i == 1'050'000 ? R"({"b":[1]})" : std::to_string(i % 1000);
    json += std::string(",\"") + name + "\":" + n;
    text += std::string(" ") + name + ":" + (i == 1'050'000 ? "map[b:[1]]" : n);
  }
  json += ",\"dup\":2}";
  text += "]";
  // Before the object, members of the one around it that fill most of a
  // stack, which then spill too.
  std::string before = "{";
  std::string beforeText = "map[";
  for (int i = 0; i < 700'000; ++i) {
    std::snprintf(name, sizeof name, "a%07d", i);
    before += std::string(i == 0 ? "\"" : ",\"") + name + "\":1";
    beforeText += std::string(name) + ":1 ";
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {json, text},
      {R"({"x":1,"y":)" + json + R"(,"z":2})", "map[x:1 y:" + text + " z:2]"},
      {before + R"(,"y":)" + json + R"(,"z":2})", beforeText + "y:" + text + " z:2]"},
      {"[1,[" + json + "]," + json + "]", "[1 [" + text + "] " + text + "]"},
  };
  for (const auto& [body, want] : cases) {
    StringReader r(body);
    auto [value, err] = json::Decode(r, {Context(), 0});
    ASSERT_FALSE(err) << err.message();
    const std::string got = value.ToString();
    EXPECT_EQ(got.size(), want.size()) << body.substr(0, 20);
    EXPECT_TRUE(got == want) << body.substr(0, 20) << ": " << got.substr(0, 100);
  }
}

TEST(DecodeLimits, ACancellationIsSeenBeforeTheNextPieceIsRead) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EndlessReader body("[", "0,");
  body.onRead = [cancel = cancel](std::size_t reads) {
    if (reads == 5) cancel();
  };
  auto [value, err] = json::Decode(body, {ctx, 0});
  EXPECT_EQ(err.code(), ErrorCode::Canceled) << err.message();
  EXPECT_EQ(body.reads(), 5u);
}

}  // namespace
}  // namespace corvanev1
