// A long list's elements decoded on helper threads: the element scan, and
// decoding with the split against decoding without it, for valid bodies and
// broken ones, read whole and in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/arena.h"
#include "platform/context.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/json_scan.h"
#include "platform/list_workers.h"
#include "platform/value.h"
#include "support.h"

namespace corvanev1 {
namespace {

using corvane::testing::AllowedCpus;
using corvane::testing::ChunkReader;
using corvane::testing::RunOnCpus;
using json::detail::ElementScanner;
using json::detail::ListChunk;
using json::detail::ListWorkers;
using json::detail::SplitPlan;
using json::detail::SplitStats;

// ---- the element scan ----

// Every stop of a scan of `text` in pieces of `piece` bytes, asking for
// commas from `from` bytes into each stretch between stops.
std::vector<std::size_t> Stops(const std::string& text, std::size_t depth, std::size_t piece,
                               std::size_t from, bool bytes, bool inString = false) {
  ElementScanner scan(depth, inString);
  std::vector<std::size_t> stops;
  std::size_t pos = 0;
  std::size_t stretch = 0;  // where the stretch began
  while (pos < text.size() && !scan.ended()) {
    const std::size_t n = std::min(piece, text.size() - pos);
    const std::size_t want = pos - stretch >= from ? 0 : from - (pos - stretch);
    const std::size_t at =
        bytes ? scan.SeekBytes(text.data() + pos, n, want) : scan.Seek(text.data() + pos, n, want);
    if (at == n) {
      pos += n;
      continue;
    }
    stops.push_back(pos + at);
    pos += at + 1;
    stretch = pos;
  }
  return stops;
}

TEST(ElementScan, FindsTheCommasBetweenElementsAndTheListsEnd) {
  struct Case {
    std::string text;
    std::size_t depth;
    std::vector<std::size_t> stops;
    bool inString = false;  // the scan begins inside a string
  };
  const std::vector<Case> cases = {
      {R"(1,2,3])", 0, {1, 3, 5}},
      {R"({"a":[1,2]},{"b":"x,]"}])", 0, {11, 23}},
      {R"("a\",b",  "c\\",d])", 0, {7, 15, 17}},
      {R"("\\\"],[",1])", 0, {9, 11}},
      {R"(2},{"c":3}],"more":1})", 1, {2, 10}},  // begins inside an element
      {R"(]],[)", 1, {1}},
      {R"({"s":"}}}}]]]]"},)", 0, {16}},
      {R"(a,b"],)", 0, {4}, true},
      {R"(x\"},{"},{"y":1}])", 1, {8, 16}, true},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}, c.text.size()}) {
      EXPECT_EQ(Stops(c.text, c.depth, piece, 0, false, c.inString), c.stops)
          << c.text << " in " << piece;
    }
  }
}

// The fast scan (64 bytes at a time) against the scan of one byte at a time,
// on random text of the bytes that matter, with long stretches between some
// of them so that whole blocks go by.
TEST(ElementScan, BlocksAndBytesAgreeOnAnyText) {
  std::mt19937 random(7);
  const std::string alphabet = "\"\\[]{},a ";
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t length = random() % 400;
    while (text.size() < length) {
      const char c = alphabet[random() % alphabet.size()];
      text.append(random() % 8 == 0 ? random() % 70 : 1, c == ']' && random() % 4 != 0 ? 'x' : c);
    }
    const std::size_t depth = random() % 3;
    const std::size_t piece = 1 + random() % 200;
    const std::size_t from = random() % 150;
    const bool inString = random() % 2 == 0;
    ASSERT_EQ(Stops(text, depth, piece, from, false, inString),
              Stops(text, depth, text.size() + 1, from, true, inString))
        << "text " << text << " depth " << depth << " piece " << piece << " from " << from
        << (inString ? " in a string" : "");
  }
}

// ---- decoding with the split ----

// Two outcomes compared, shown around their first difference only (they
// are long).
::testing::AssertionResult Same(const std::string& got, const std::string& expected) {
  if (got == expected) return ::testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < expected.size() && got[i] == expected[i]) ++i;
  const std::size_t from = i < 40 ? 0 : i - 40;
  return ::testing::AssertionFailure()
         << "they differ at " << i << ":\n  got      ..." << got.substr(from, 120)
         << "\n  expected ..." << expected.substr(from, 120);
}

SplitPlan Plan(unsigned helpers, std::size_t chunkBytes, SplitStats* stats = nullptr) {
  SplitPlan plan;
  plan.helpers = helpers;
  plan.after = 0;
  plan.chunkBytes = chunkBytes;
  plan.stats = stats;
  return plan;
}

std::string Outcome(Reader& r, const SplitPlan& plan, bool object = false,
                    std::size_t maxBytes = 0) {
  json::DecodeOptions options;
  options.MaxBytes = maxBytes;
  if (object) {
    auto [map, err] = json::detail::DecodeObjectWith(r, options, plan);
    if (err) return "error: " + err.message();
    return map ? Value::AnyMap(*map).ToString() : "absent";
  }
  auto [value, err] = json::detail::DecodeWith(r, options, plan);
  return err ? "error: " + err.message() : value.ToString();
}

std::string Serial(const std::string& body, bool object = false) {
  StringReader r(body);
  return Outcome(r, SplitPlan{}, object);
}

std::string Users(int n, const std::string& extra = "") {
  std::string list = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) list += i % 7 == 0 ? " ,\n " : ",";
    list += R"({"name":"user)" + std::to_string(i) + R"(","id":)" + std::to_string(i) +
            R"(,"note":"a \"quoted\" },{ and a \\ and ],[","links":{"self":[{"href":"h"}]},)" +
            R"("active":true,"score":)" + std::to_string(i) + ".5e-1" + extra + "}";
  }
  return list + "]";
}

// Long bodies of every shape the split takes, valid and broken in one of
// their elements, give what decoding without the split gives: the same
// values, or the same error at the same offset.
TEST(JsonSplit, DecodesAsTheParserAloneDoes) {
  std::string numbers = "[";
  for (int i = 0; i < 30000; ++i) numbers += (i != 0 ? "," : "") + std::to_string(i * 37 % 1000);
  numbers += "]";
  std::string nested = "[";
  for (int i = 0; i < 5000; ++i)
    nested += (i != 0 ? ",[" : "[") + std::to_string(i) + R"(,["x",{}],[]])";
  nested += "]";
  const std::string users = Users(600);
  const std::string deep = std::string(kMaxDepth - 2, '[') + std::string(kMaxDepth - 2, ']');
  const std::string tooDeep = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  auto broken = [&users](std::size_t at, const std::string& what) {
    std::string b = users;
    return b.replace(b.find(R"("id":)", at), 5, what);
  };
  struct Case {
    std::string name;
    std::string body;
    bool object;
  };
  const std::vector<Case> cases = {
      {"users in an object", R"({"size":600,"values":)" + users + R"(,"isLastPage":true})", true},
      {"users at the top", users, false},
      {"numbers", numbers, false},
      {"lists in a list", nested, false},
      {"a list after other members", R"({"a":{"b":[1,2]},"c":"d","values":)" + numbers + "}", true},
      {"deep elements", "[" + Users(300) + "," + deep + "," + Users(300) + "]", false},
      {"too deep an element", "[" + Users(300) + "," + tooDeep + "," + Users(300) + "]", false},
      {"a syntax error", broken(40000, R"("id" )"), false},
      {"a number too large", broken(30000, R"("id":1e400,"x":)"), false},
      {"a bad escape", broken(50000, R"("i\d":)"), false},
      {"a comma too many", Users(400) + "," + numbers, false},
      {"two commas", "[" + numbers.substr(1, 5000) + ",," + numbers.substr(5001), false},
      {"a comma before the end", numbers.substr(0, numbers.size() - 1) + ",]", false},
      {"the body ends early", users.substr(0, 70000), false},
      {"an unclosed string", users.substr(0, 70000) + "\"abc", false},
      {"a key for a string", R"({"values":)" + users.substr(0, 60000) + "\"x\":1}]}", true},
  };
  for (const Case& c : cases) {
    const std::string expected = Serial(c.body, c.object);
    struct Run {
      unsigned helpers;
      std::size_t chunk;
      std::size_t piece;
    };
    for (const Run& run : {Run{1, 700, 9}, Run{3, 1, 4096}, Run{2, 700, 4096}, Run{3, 20000, 65536},
                           Run{3, 700, 9}}) {
      SplitStats stats;
      ChunkReader r(c.body, run.piece);
      EXPECT_TRUE(Same(Outcome(r, Plan(run.helpers, run.chunk, &stats), c.object), expected))
          << c.name << ": " << run.helpers << " helpers, chunks of " << run.chunk << ", pieces of "
          << run.piece;
      if (run.piece == 4096) {
        EXPECT_GT(stats.decoded + stats.fedHere, 0u) << c.name << ": not split";
      }
    }
  }
}

// A valid body is decoded by the helpers; a broken one from its broken
// chunk on by the parser alone.
TEST(JsonSplit, ChunksGoToTheHelpersUntilOneIsBroken) {
  const std::string users = Users(2000);
  SplitStats valid;
  StringReader whole(users);
  EXPECT_TRUE(Same(Outcome(whole, Plan(2, 4096, &valid)), Serial(users)));
  EXPECT_GT(valid.decoded, 20u);
  EXPECT_EQ(valid.fedHere, 0u);

  std::string broken = users;
  broken.replace(broken.find(R"("id":)", broken.size() / 2), 5, R"("id" )");
  SplitStats stats;
  StringReader r(broken);
  const std::string got = Outcome(r, Plan(2, 4096, &stats));
  EXPECT_TRUE(Same(got, Serial(broken)));
  EXPECT_NE(got.find("invalid JSON at offset"), std::string::npos) << got;
  EXPECT_GT(stats.decoded, 10u);
  EXPECT_GE(stats.fedHere, 1u);
}

// An element longer than a chunk may grow ends the split; the parser decodes
// the rest.
TEST(JsonSplit, AnElementTooLongForAChunkEndsTheSplit) {
  const std::string body = "[" + Users(300).substr(1, 30000) + "],[\"" + std::string(200000, 'a') +
                           "\"]," + Users(300).substr(1);
  SplitPlan plan = Plan(2, 1024);
  plan.maxChunk = 65536;
  StringReader r(body);
  EXPECT_TRUE(Same(Outcome(r, plan), Serial(body)));
}

// A chunk is never let grow past its bound: after the long element no
// chunk goes to the helpers, where without the bound they would go on.
TEST(JsonSplit, NoChunkGrowsPastItsBound) {
  const std::string users = Users(300).substr(1);  // without its "["
  const std::string body =
      "[" + users.substr(0, users.size() - 1) + ",[\"" + std::string(200000, 'a') + "\"]," + users;
  SplitStats bounded;
  SplitPlan plan = Plan(2, 1024, &bounded);
  plan.maxChunk = 65536;
  ChunkReader r(body, 4096);  // the split starts before the long element
  EXPECT_TRUE(Same(Outcome(r, plan), Serial(body)));
  SplitStats unbounded;
  ChunkReader again(body, 4096);
  EXPECT_TRUE(Same(Outcome(again, Plan(2, 1024, &unbounded)), Serial(body)));
  EXPECT_GT(bounded.decoded, 0u);
  EXPECT_LT(bounded.decoded, 40u);  // the chunks before the long element
  EXPECT_GT(unbounded.decoded, bounded.decoded + 20);
}

// A body no longer than the bytes a split waits for is never split: a short
// answer costs no thread.
TEST(JsonSplit, AShortBodyIsNotSplit) {
  const std::string small = Users(200);  // under 64 KiB
  ASSERT_LT(small.size(), std::size_t{64} << 10);
  SplitPlan plan = Plan(2, 1024);
  plan.after = SplitPlan{}.after;
  SplitStats none;
  plan.stats = &none;
  ChunkReader r(small, 4096);
  EXPECT_TRUE(Same(Outcome(r, plan), Serial(small)));
  EXPECT_EQ(none.decoded + none.fedHere, 0u);
  const std::string large = Users(2000);
  SplitStats some;
  plan.stats = &some;
  ChunkReader l(large, 4096);
  EXPECT_TRUE(Same(Outcome(l, plan), Serial(large)));
  EXPECT_GT(some.decoded, 0u);
}

// Most blocks of a long body end inside a string: the split starts at the
// first block even so, unless it ends inside an escape (then at a later
// one). Bodies of long texts, read in pieces that end inside them (every
// piece, for the first body), split and decode as the parser alone does.
TEST(JsonSplit, ASplitStartsInsideAString) {
  // After the first text, one every 1,003 bytes: the pieces of 1,003 bytes
  // all end in the middle of one.
  std::string texts = "[\"" + std::string(1500, 'a') + "\"";
  std::string escapes = "[";
  for (int i = 0; i < 300; ++i) {
    texts += ",\"" + std::string(1000, static_cast<char>('a' + i % 26)) + "\"";
    std::string escaped;
    for (int j = 0; j < 333; ++j) escaped += j % 2 == 0 ? "\\\\" : "\\\"";
    escapes += (i > 0 ? ",\"" : "\"") + escaped + "\"";
  }
  texts += "]";
  escapes += "]";
  for (const std::string& body : {texts, escapes}) {
    for (std::size_t piece : {std::size_t{1003}, std::size_t{4095}}) {
      SplitStats stats;
      ChunkReader r(body, piece);
      EXPECT_TRUE(Same(Outcome(r, Plan(2, 2000, &stats)), Serial(body)))
          << body.substr(0, 20) << " in pieces of " << piece;
      EXPECT_GE(stats.decoded, 50u) << body.substr(0, 20) << " in pieces of " << piece;
      EXPECT_EQ(stats.fedHere, 0u);
    }
  }
}

// With one helper the caller's thread would mostly wait for it: a process
// allowed fewer than three CPUs does not split.
TEST(JsonSplit, FewerThanThreeCpusDoNotSplit) {
  for (std::size_t allowed = 1; allowed <= std::min<std::size_t>(3, AllowedCpus()); ++allowed) {
    unsigned helpers = 99;
    ASSERT_TRUE(
        RunOnCpus(allowed, [&helpers] { helpers = json::detail::DefaultSplitPlan().helpers; }));
    EXPECT_EQ(helpers, allowed < 3 ? 0u : 2u) << allowed << " CPUs allowed";
  }
}

// The limit counts the helpers' memory too; a limit too small next to the
// chunks that may wait leaves the list to the parser alone, so that no more
// of the body is read before the limit is met than without the split.
TEST(JsonSplit, TheLimitCountsTheHelpersMemory) {
  const std::string small = Users(300);
  SplitStats none;
  StringReader capped(small);
  EXPECT_TRUE(Same(Outcome(capped, Plan(3, 4096, &none), false, small.size() * 12), Serial(small)));
  EXPECT_EQ(none.decoded + none.fedHere, 0u);

  const std::string body = R"({"values":)" + Users(20000) + "}";
  const std::size_t tight = body.size() * 3 / 2;
  const std::string tooLarge = "error: " + json::TooLargeError(tight).message();
  StringReader serial(body);
  ASSERT_EQ(Outcome(serial, SplitPlan{}, true, tight), tooLarge);
  SplitStats stats;
  StringReader split(body);
  EXPECT_EQ(Outcome(split, Plan(3, 4096, &stats), true, tight), tooLarge);
  EXPECT_GT(stats.decoded, 0u);
  StringReader roomy(body);
  EXPECT_TRUE(Same(Outcome(roomy, Plan(3, 4096), true, body.size() * 8), Serial(body, true)));
}

// Elements decoded on a helper live in that helper's arena: one copied out
// of the list outlives the list, and whatever else holds the arena it was
// decoded in.
TEST(JsonSplit, AnElementCopiedOutOutlivesTheList) {
  const std::string users = Users(2000);
  std::vector<Value> kept;
  std::string expected;
  {
    SplitStats stats;
    StringReader r(users);
    auto [list, err] = json::detail::DecodeWith(r, {}, Plan(3, 4096, &stats));
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(stats.decoded, 10u);
    for (std::size_t i : {std::size_t{0}, std::size_t{777}, std::size_t{1999}}) {
      kept.push_back(list.At(i));
      kept.push_back(list.At(i).Get("links"));
      expected += kept[kept.size() - 2].ToString() + kept.back().ToString();
    }
  }
  std::string got;
  for (const Value& v : kept) got += v.ToString();
  EXPECT_EQ(got, expected);
  EXPECT_NE(got.find("name:user777"), std::string::npos);
}

// A context that ends while chunks are out with the helpers ends decoding
// with its error at the next block, the helpers stopped.
TEST(JsonSplit, TheContextEndsTheSplit) {
  const std::string users = Users(3000);
  auto [ctx, cancel] = WithCancel(Context::Background());

  // Cancels once half the body has been read.
  class CancellingReader final : public Reader {
   public:
    CancellingReader(const std::string& data, CancelFunc cancel)
        : data_(data), cancel_(std::move(cancel)) {}
    Result<std::size_t> Read(char* dst, std::size_t n) override {
      if (pos_ >= data_.size() / 2) cancel_();
      const std::size_t count = std::min({n, std::size_t{4096}, data_.size() - pos_});
      std::memcpy(dst, data_.data() + pos_, count);
      pos_ += count;
      return {count, Error()};
    }

   private:
    const std::string& data_;
    CancelFunc cancel_;
    std::size_t pos_ = 0;
  };

  SplitStats stats;
  CancellingReader r(users, cancel);
  json::DecodeOptions options;
  options.Ctx = ctx;
  auto [value, err] = json::detail::DecodeWith(r, options, Plan(3, 4096, &stats));
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_GT(stats.decoded, 0u);
}

// A read error in the middle of the list is the error, after whatever the
// bytes before it hold.
TEST(JsonSplit, AReadErrorEndsTheSplit) {
  const std::string users = Users(2000);
  ChunkReader failing(users.substr(0, 150000), 4096, "connection reset by peer");
  EXPECT_TRUE(Same(Outcome(failing, Plan(2, 4096)), "error: connection reset by peer"));
  std::string broken = users.substr(0, 150000);
  broken.replace(broken.find(R"("id":)", 100000), 5, R"("id" )");
  ChunkReader both(broken, 4096, "connection reset by peer");
  ChunkReader alone(broken, 4096, "connection reset by peer");
  const std::string expected = Outcome(alone, SplitPlan{});
  EXPECT_NE(expected.find("invalid JSON at offset"), std::string::npos) << expected;
  EXPECT_TRUE(Same(Outcome(both, Plan(2, 4096)), expected));
}

// A chunk's text goes as soon as it can no longer be needed: once it is
// decoded, as are all chunks before it. Never for one after a chunk that
// was not decoded, even one submitted after that chunk was taken: its text
// is fed to the caller's parser after the broken one's. (Which thread takes
// the last chunk varies: the case runs twenty times.)
TEST(ListWorkers, TheTextsNoLongerNeededGo) {
  auto submit = [](ListWorkers& workers, const std::string& text) {
    ListChunk* chunk = workers.next();
    ASSERT_NE(chunk, nullptr);
    std::memcpy(chunk->text.data(), text.data(), text.size());
    chunk->size = text.size();
    chunk->endsAtComma = true;
    workers.submit();
  };
  for (int round = 0; round < 20; ++round) {
    corvanev1::detail::Arena* holder = corvanev1::detail::Arena::New();
    {
      ListWorkers workers(2, 4, 64, kMaxDepth, 0, *holder);
      ASSERT_GT(workers.threads(), 0u);
      submit(workers, "1,2");
      submit(workers, "x");
      const ListChunk& first = workers.take();
      EXPECT_TRUE(first.decoded);
      EXPECT_EQ(first.elements.size(), 2u);
      EXPECT_EQ(first.size, 3u);
      EXPECT_EQ(first.text.data(), nullptr) << "its text was kept";
      const ListChunk& second = workers.take();
      EXPECT_FALSE(second.decoded);
      ASSERT_NE(second.text.data(), nullptr) << "its text went";
      EXPECT_EQ(std::string(second.text.data(), second.size), "x");
      submit(workers, "3");
      const ListChunk& third = workers.take();
      ASSERT_NE(third.text.data(), nullptr) << "its text went, round " << round;
      EXPECT_EQ(std::string(third.text.data(), third.size), "3");
    }
    holder->unref();
  }
}

}  // namespace
}  // namespace corvanev1
