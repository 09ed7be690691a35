// What bounds a decoding: the memory limit on the body and its values, and
// the context's deadline and cancellation, met by bodies that never end.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

// The bytes of memory resident now, mapped by the allocator or not.
long long residentBytes() {
  long long pages = 0;
  long long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// A body that starts with `head` and then repeats `pattern` forever. It
// notes the memory in use (`measure`) at each read, and runs `onRead` (given
// the number of reads so far) before each one.
class EndlessReader final : public Reader {
 public:
  EndlessReader(std::string head, std::string pattern, long long (*measure)() = heapInUse)
      : head_(std::move(head)), pattern_(std::move(pattern)), measure_(measure), base_(measure()) {}

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    ++reads_;
    if (onRead) onRead(reads_);
    const long long heap = measure_() - base_;
    peak_ = std::max(peak_, heap);
    largestStep_ = std::max(largestStep_, heap - last_);
    last_ = heap;
    std::size_t count = 0;
    for (; count < n; ++count, ++pos_) {
      dst[count] =
          pos_ < head_.size() ? head_[pos_] : pattern_[(pos_ - head_.size()) % pattern_.size()];
    }
    return {count, Error()};
  }

  std::size_t served() const { return pos_; }
  std::size_t reads() const { return reads_; }
  long long peakHeapGrowth() const { return peak_; }
  // The most the heap grew between two reads.
  long long largestHeapStep() const { return largestStep_; }
  std::function<void(std::size_t)> onRead;

 private:
  std::string head_, pattern_;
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

// Without a limit on memory, an endless array and an endless object end
// with the deadline: what was decoded by then, hundreds of MB, is freed
// soon after it (the values hold large blocks mapped in huge pages where
// the system has them). The bound is wide; the benchmarks measure it.
TEST(DecodeLimits, TheDeadlineEndsAnEndlessArrayOrObjectWithoutALimit) {
  if (heapInUse() == 0) GTEST_SKIP() << "the heap in use is not known here (a sanitizer's heap)";
  for (const auto& [head, pattern] :
       {std::pair{"{\"values\":[", "0,"}, std::pair{"{\"values\":{", "\"k\":0,"}}) {
    EndlessReader body(head, pattern);
    const auto start = std::chrono::steady_clock::now();  // before the deadline is set
    auto [ctx, cancel] = WithTimeout(Context::Background(), 500ms);
    auto [values, err] = json::DecodeObject(body, {ctx, 0});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.code(), ErrorCode::DeadlineExceeded) << head << ": " << err.message();
    EXPECT_GE(elapsed, 500ms) << head;
    EXPECT_LT(elapsed, 1500ms) << head << ": " << body.served() << " bytes served";
  }
}

// Without a limit, a list that never ends grows in steps of bounded size:
// no step between two looks at the context (one before each read) copies
// what came before, so the deadline is met however long the list has grown.
// (Its segments are mapped by themselves: the memory resident tells.)
TEST(DecodeLimits, AnEndlessListGrowsInBoundedStepsBetweenReads) {
  if (heapInUse() == 0) GTEST_SKIP() << "the heap in use is not known here (a sanitizer's heap)";
  auto [ctx, cancel] = WithCancel(Context::Background());
  EndlessReader body("{\"values\":[", "0,", residentBytes);
  body.onRead = [cancel = cancel](std::size_t reads) {
    if (reads == 200) cancel();  // 13 MB of text: 6.5 million numbers
  };
  auto [value, err] = json::DecodeObject(body, {ctx, 0});
  EXPECT_EQ(err.code(), ErrorCode::Canceled) << err.message();
  EXPECT_GT(body.peakHeapGrowth(), 64LL << 20);
  EXPECT_LT(body.largestHeapStep(), 32LL << 20);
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
  for (const std::string& body : {json, "{\"a\":[[]," + json + "]}"}) {
    StringReader r(body);
    auto [value, err] = json::Decode(r, {Context(), 0});
    ASSERT_FALSE(err) << err.message();
    const std::string got = value.ToString();
    EXPECT_TRUE(got == text || got == "map[a:[[] " + text + "]]") << got.substr(0, 100);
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
