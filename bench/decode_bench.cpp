// Decoding benchmark: decode_bench FILE [SECONDS]
//
// Decodes the JSON object in FILE (made by decode_gen.py) into Values the
// way NewServerAPIResponse does, from a Reader, and renders the result with
// the default text form. Prints key=value lines:
//   body_mb             size of the body (MB = 10^6 bytes)
//   decode_mb_s         body MB decoded per second (best run)
//   decode_one_thread_mb_s  the same with no helper threads
//   free_ms             time to destroy the decoded Values (best run)
//   render_mb_s         text-form MB written per second (best run), into a string
//   render_sink_mb_s    the same through Fprintf to a sink that drops the
//                       blocks, as the command writes (long lists in chunks
//                       on other threads too)
//   render_out_mb       size of the text form
//   peak_heap_x         peak live heap during the first decode, as a multiple
//                       of the body size (counted by this program's operator
//                       new/delete, in malloc_usable_size bytes, so allocator
//                       rounding is included; three decimals, as it sits
//                       near its target)
//   peak_rss_x          growth of the process's peak resident set size
//                       (getrusage maxrss) over the first decode, as a
//                       multiple of the body size; includes the parser's own
//                       buffers, which bypass operator new
//   values_heap_x       heap held by the decoded Values alone, as a multiple
//   lookup_ns           one Map::Find of a member of a decoded user (11
//                       members, binary search), averaged over all users
//                       (memory-bound: each user's map is a cache miss)
//   hot_lookup_ns       the same on one user's map, in cache
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http.h"
#include "platform/json.h"
#include "platform/value.h"

// ---- a counting operator new ----

// Counts only while `counting` is set (the timed runs go uncounted). The
// decoder may decode a long list on helper threads: the counts are atomic.
namespace {
std::atomic<bool> counting{false};
std::atomic<long long> liveBytes{0};  // allocated minus freed while counting
std::atomic<long long> peakBytes{0};

void counted(void* p) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const long long live = liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)),
                                             std::memory_order_relaxed) +
                         static_cast<long long>(malloc_usable_size(p));
  long long peak = peakBytes.load(std::memory_order_relaxed);
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) {
    liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  }
  std::free(p);
}

void* countedAlignedAlloc(std::size_t n, std::align_val_t align) {
  void* p = std::aligned_alloc(
      static_cast<std::size_t>(align),
      (n + static_cast<std::size_t>(align) - 1) & ~(static_cast<std::size_t>(align) - 1));
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new(std::size_t n, std::align_val_t a) { return countedAlignedAlloc(n, a); }
void operator delete(void* p, std::align_val_t) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { countedFree(p); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace {

using corvanev1::Map;
using corvanev1::Value;
using Clock = std::chrono::steady_clock;

// A Reader over bytes it does not own, so that the body is not copied.
class ViewReader final : public corvanev1::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  corvanev1::Result<std::size_t> Read(char* dst, std::size_t n) override {
    const std::size_t count = std::min(n, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, count);
    pos_ += count;
    return {count, corvanev1::Error()};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

long maxRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::optional<Map> decode(std::string_view body) {
  ViewReader reader(body);
  auto [values, err] = corvanev1::json::DecodeObject(reader);
  if (err || !values) {
    std::fprintf(stderr, "decode failed: %s\n", err.message().c_str());
    std::exit(1);
  }
  return std::move(values);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
    return 2;
  }
  const double budget = argc > 2 ? std::atof(argv[2]) : 3.0;
  // Read in one piece into a string of the exact size, so that loading
  // leaves no freed memory behind for the decode to reuse unseen by maxrss.
  std::string body;
  {
    std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
    in.seekg(0);
    body.resize(size);
    in.read(body.data(), static_cast<std::streamsize>(size));
  }
  if (body.empty()) {
    std::fprintf(stderr, "empty input\n");
    return 1;
  }
  const double mb = static_cast<double>(body.size()) / 1e6;

  // Memory of the first decode in this process.
  const long rssBefore = maxRssKiB();
  counting = true;
  std::optional<Map> first = decode(body);
  counting = false;
  const long long peak = peakBytes;
  const long long held = liveBytes;
  const long rssGrowth = maxRssKiB() - rssBefore;
  first.reset();
  std::free(std::malloc(4096));  // see below: the allocator settles after a large free

  // Decode and destruction speed: best of repeated runs.
  double bestDecode = 1e9;
  double bestAlone = 1e9;
  double bestFree = 1e9;
  const auto start = Clock::now();
  for (int run = 0; run < 3 || seconds(Clock::now() - start) < budget / 2; ++run) {
    const auto t = Clock::now();
    decode(body).reset();
    std::free(std::malloc(4096));
    bestAlone = std::min(bestAlone, seconds(Clock::now() - t));
    const auto t0 = Clock::now();
    std::optional<Map> values = decode(body);
    const auto t1 = Clock::now();
    values.reset();
    // glibc merges the small blocks just freed only when a larger block is
    // next asked for; ask now, so that this work is timed with the free that
    // caused it and not with the next decode.
    std::free(std::malloc(4096));
    const auto t2 = Clock::now();
    bestDecode = std::min(bestDecode, seconds(t1 - t0));
    bestFree = std::min(bestFree, seconds(t2 - t1));
  }

  // Rendering speed.
  const Value values = Value::AnyMap(std::move(*decode(body)));
  std::size_t outSize = 0;
  double bestRender = 1e9;
  const auto renderStart = Clock::now();
  for (int run = 0; run < 3 || seconds(Clock::now() - renderStart) < budget / 2; ++run) {
    const auto t0 = Clock::now();
    std::string text = values.ToString();
    const auto t1 = Clock::now();
    outSize = text.size();
    bestRender = std::min(bestRender, seconds(t1 - t0));
  }

  // Rendering to a sink.
  double bestSink = 1e9;
  const auto sinkStart = Clock::now();
  for (int run = 0; run < 3 || seconds(Clock::now() - sinkStart) < budget / 4; ++run) {
    std::size_t written = 0;
    const auto t0 = Clock::now();
    const bool rendered = corvanev1::Fprintf(
        [&written](std::string_view block) {
          written += block.size();
          return true;
        },
        "%v", {values});
    const auto t1 = Clock::now();
    if (!rendered || written != outSize) return 1;
    bestSink = std::min(bestSink, seconds(t1 - t0));
  }

  // Member lookups in the decoded users.
  const corvanev1::List* users = values.AsMap()->Find("values")->AsList();
  const char* names[] = {"name", "id", "links", "type", "lastAuthenticationTimestamp", "slug"};
  std::size_t found = 0;
  double bestLookup = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = Clock::now();
    for (const Value& user : *users) {
      for (const char* name : names) found += user.AsMap()->Find(name) != nullptr ? 1 : 0;
    }
    const auto t1 = Clock::now();
    bestLookup = std::min(bestLookup, seconds(t1 - t0));
  }
  if (found != 5 * std::size(names) * users->size()) {
    std::fprintf(stderr, "lookup failed\n");
    return 1;
  }

  const Map& one = *(*users)[0].AsMap();
  std::size_t hotFound = 0;
  const auto h0 = Clock::now();
  for (int i = 0; i < 1000000; ++i) {
    hotFound += one.Find(names[static_cast<std::size_t>(i) % std::size(names)]) != nullptr ? 1 : 0;
  }
  const double hotLookup = seconds(Clock::now() - h0) * 1e9 / 1e6;
  if (hotFound != 1000000) return 1;

  const auto size = static_cast<double>(body.size());
  std::printf("body_mb=%.1f\n", mb);
  std::printf("decode_mb_s=%.0f\n", mb / bestDecode);
  std::printf("decode_one_thread_mb_s=%.0f\n", mb / bestAlone);
  std::printf("free_ms=%.1f\n", bestFree * 1e3);
  std::printf("render_mb_s=%.0f\n", static_cast<double>(outSize) / 1e6 / bestRender);
  std::printf("render_sink_mb_s=%.0f\n", static_cast<double>(outSize) / 1e6 / bestSink);
  std::printf("render_out_mb=%.1f\n", static_cast<double>(outSize) / 1e6);
  std::printf("peak_heap_x=%.3f\n", static_cast<double>(peak) / size);
  std::printf("peak_rss_x=%.2f\n", static_cast<double>(rssGrowth) * 1024.0 / size);
  std::printf("values_heap_x=%.3f\n", static_cast<double>(held) / size);
  std::printf("lookup_ns=%.1f\n",
              bestLookup * 1e9 / static_cast<double>(std::size(names) * users->size()));
  std::printf("hot_lookup_ns=%.1f\n", hotLookup);
  return 0;
}
