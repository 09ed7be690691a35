// Reading a value, and formatting one, copies nothing: counted by the
// allocations made while it happens.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>

#include "api_client.h"
#include "platform/detail/json.h"
#include "platform/http.h"
#include "platform/value.h"

// A sanitizer's runtime brings its own operator new, which clang's static
// runtimes will not let a program replace: there, allocations go uncounted.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_ALLOCATIONS_UNCOUNTED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_ALLOCATIONS_UNCOUNTED 1
#endif
#endif

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

#if !defined(CORVANE_ALLOCATIONS_UNCOUNTED)
// Kept out of line, so that the compiler does not pair an inlined free with
// the allocation it sees.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
constexpr bool kCounted = true;
#else
constexpr bool kCounted = false;
#endif

namespace corvanev1 {
namespace {

// The allocations `f` makes.
template <class F>
std::size_t allocationsOf(F&& f) {
  const std::size_t before = g_allocations.load(std::memory_order_relaxed);
  f();
  return g_allocations.load(std::memory_order_relaxed) - before;
}

constexpr int kUsers = 1000;

Value decodedUsers() {
  std::string body = R"({"values":[)";
  for (int i = 0; i < kUsers; ++i) {
    body += (i != 0 ? "," : "") + std::string(R"({"name":"a user by the name of )") +
            std::to_string(i) + R"(","links":{"self":[{"href":"x"}]}})";
  }
  body += "]}";
  StringReader r(body);
  auto [values, err] = json::Decode(r);
  EXPECT_FALSE(err) << err.message();
  return values;
}

// A copy of a decoded list, read through a non-const handle: every read
// accessor sees the decoded elements themselves.
TEST(ValueReads, ReadsThroughANonConstHandleCopyNothing) {
  const Value decoded = decodedUsers();
  Value copy = decoded.Get("values");  // shares the decoded list
  const Value* elements = decoded.Get("values").AsList()->data();
  std::size_t seen = 0;
  const std::size_t allocations = allocationsOf([&] {
    seen += copy.AsList()->size() + copy.Elements()->size() + copy.Len();
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the handle is non-const
    Value first = copy.At(0);  // shares the decoded map
    seen += first.AsMap()->size() + first.Get("links").Len();
    EXPECT_EQ(copy.AsList()->data(), elements);
    EXPECT_EQ(copy.Elements()->data(), elements);
  });
  if (kCounted) {
    EXPECT_EQ(allocations, 0u);
  }
  EXPECT_EQ(seen, 3u * kUsers + 2 + 1);

  // Changing it is asked for by name, and copies the list first.
  const std::size_t changed = allocationsOf([&] { copy.MutableList()->pop_back(); });
  if (kCounted) {
    EXPECT_GT(changed, 0u);
  }
  EXPECT_NE(copy.AsList()->data(), elements);
  EXPECT_EQ(decoded.Get("values").Len(), std::size_t{kUsers});
}

// Sprintf, Fprintf and reportError take a Value argument by reference: what
// they allocate is the text they make, not a copy of a list of a thousand
// long texts.
TEST(ValueReads, FormattingCopiesNoArgument) {
  if (!kCounted) GTEST_SKIP() << "allocations are not counted under a sanitizer";
  List texts;
  for (int i = 0; i < kUsers; ++i)
    texts.emplace_back("a text too long to be held inline " + std::to_string(i));
  const Value list(std::move(texts));
  const Value decoded = decodedUsers();
  constexpr std::size_t kFew = 40;  // the text grown by doubling; a copy makes a thousand

  for (const Value* v : {&list, &decoded}) {
    std::string text;
    EXPECT_LT(allocationsOf([&] { text = Sprintf("%v and %d", {*v, 5}); }), kFew);
    EXPECT_EQ(text, v->ToString() + " and 5");
    EXPECT_LT(allocationsOf([&] { text = Sprintf("%v", std::span<const Value>(v, 1)); }), kFew);
    std::size_t written = 0;
    bool whole = false;
    EXPECT_LT(allocationsOf([&] {
                whole = Fprintf(
                    [&written](std::string_view block) {
                      written += block.size();
                      return true;
                    },
                    "%v", {*v});
              }),
              kFew);
    EXPECT_TRUE(whole);
    EXPECT_EQ(written, v->ToString().size());
    Error err;
    EXPECT_LT(allocationsOf([&] { err = reportError("%v", {*v}); }), kFew);
    EXPECT_EQ(err.message(), v->ToString());
  }
}

// A named container would be copied into a Value: it is refused as an
// argument; a Value, a temporary container or a scalar is taken.
static_assert(std::is_constructible_v<FormatArg, const Value&>);
static_assert(std::is_constructible_v<FormatArg, List&&>);
static_assert(std::is_constructible_v<FormatArg, int>);
static_assert(std::is_constructible_v<FormatArg, const char*>);
static_assert(!std::is_constructible_v<FormatArg, List&>);
static_assert(!std::is_constructible_v<FormatArg, const Map&>);
static_assert(!std::is_constructible_v<FormatArg, Bytes&>);
static_assert(!std::is_constructible_v<FormatArg, const Record&>);

}  // namespace
}  // namespace corvanev1
