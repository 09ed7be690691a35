// Decoding benchmark: decode_bench FILE [SECONDS]
//
// Decodes the JSON object in FILE (a page of users, as decode_gen.py makes
// or a server sends) into Values the way NewServerAPIResponse does, from a
// Reader, and renders the result with the default text form. Each figure
// is the median of repeated runs. Prints key=value lines:
//   body_mb             size of the body (MB = 10^6 bytes)
//   decode_mb_s         body MB decoded per second
//   free_ms             time to destroy the decoded Values
//   render_mb_s         text-form MB written per second, into a string
//   render_sink_mb_s    the same through Fprintf to a sink that drops the
//                       blocks, as the command writes
//   render_out_mb       size of the text form
//   peak_heap_x         peak live heap during the first decode, as a multiple
//                       of the body size (counted by this program's operator
//                       new/delete, in malloc_usable_size bytes, so allocator
//                       rounding is included, and by its mmap/munmap, which
//                       the arena maps its largest blocks with; three
//                       decimals, as it sits near its target)
//   peak_rss_x          growth of the process's peak resident set size
//                       (getrusage maxrss) over the first decode, as a
//                       multiple of the body size; includes the parser's own
//                       buffers, which bypass operator new
//   values_heap_x       heap held by the decoded Values alone, as a multiple
//   lookup_ns           one Map::Find of a member of a decoded user (the
//                       first user's first six member names, binary search),
//                       averaged over all users (memory-bound: each user's
//                       map is a cache miss)
//   hot_lookup_ns       the same on one user's map, in cache
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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
#include <vector>

#include "platform/detail/json.h"
#include "platform/http.h"
#include "platform/value.h"

// ---- a counting operator new ----

// Counts only while `counting` is set (the timed runs go uncounted).
namespace {
bool counting = false;
long long liveBytes = 0;  // allocated minus freed while counting
long long peakBytes = 0;

void counted(void* p) {
  if (!counting) return;
  liveBytes += static_cast<long long>(malloc_usable_size(p));
  peakBytes = std::max(peakBytes, liveBytes);
}

void* countedAlloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  counted(p);
  return p;
}

void countedFree(void* p) noexcept {
  if (p == nullptr) return;
  if (counting) liveBytes -= static_cast<long long>(malloc_usable_size(p));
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

// Memory mapped by the program itself (the allocator's own mappings do not
// come through here) counts as heap, from the mapping to the unmapping of
// each of its pages. The arena maps a huge block with room to align it and
// unmaps the room at once: the peak is taken after that, at the next
// unmapping or allocation.
// (The C library's own declarations name their parameters otherwise.)
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" void* mmap(void* addr, std::size_t length, int prot, int flags, int fd, off_t offset) {
  // The system call gives the address as a number.
  // NOLINTNEXTLINE(performance-no-int-to-ptr)
  auto* p = reinterpret_cast<void*>(syscall(SYS_mmap, addr, length, prot, flags, fd, offset));
  if (p != MAP_FAILED && counting) liveBytes += static_cast<long long>(length);
  return p;
}

// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int munmap(void* addr, std::size_t length) {
  const auto rc = static_cast<int>(syscall(SYS_munmap, addr, length));
  if (rc == 0 && counting) {
    liveBytes -= static_cast<long long>(length);
    peakBytes = std::max(peakBytes, liveBytes);
  }
  return rc;
}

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

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  return n % 2 == 1 ? times[n / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
}

// Runs `once` (which returns the seconds it took) at least three times and
// for about `budget` seconds; the median.
template <class Once>
double medianSeconds(double budget, Once once) {
  std::vector<double> times;
  const auto start = Clock::now();
  while (times.size() < 3 || seconds(Clock::now() - start) < budget) times.push_back(once());
  return median(std::move(times));
}

std::string readFile(const char* path) {
  // Read in one piece into a string of the exact size, so that loading
  // leaves no freed memory behind for the decode to reuse unseen by maxrss.
  std::string body;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0));
  in.seekg(0);
  body.resize(size);
  in.read(body.data(), static_cast<std::streamsize>(size));
  return body;
}

// The memory of the first decode in this process.
void printMemory(std::string_view body) {
  const long rssBefore = maxRssKiB();
  counting = true;
  std::optional<Map> first = decode(body);
  counting = false;
  const long rssGrowth = maxRssKiB() - rssBefore;
  first.reset();
  std::free(std::malloc(4096));  // see printDecode: the allocator settles after a large free
  const auto size = static_cast<double>(body.size());
  std::printf("peak_heap_x=%.3f\n", static_cast<double>(peakBytes) / size);
  std::printf("peak_rss_x=%.2f\n", static_cast<double>(rssGrowth) * 1024.0 / size);
  std::printf("values_heap_x=%.3f\n", static_cast<double>(liveBytes) / size);
}

// Decode and destruction speed.
void printDecode(std::string_view body, double budget) {
  std::vector<double> frees;
  const double decodeTime = medianSeconds(budget / 2, [&] {
    const auto t0 = Clock::now();
    std::optional<Map> values = decode(body);
    const auto t1 = Clock::now();
    values.reset();
    // glibc merges the small blocks just freed only when a larger block is
    // next asked for; ask now, so that this work is timed with the free that
    // caused it and not with the next decode.
    std::free(std::malloc(4096));
    frees.push_back(seconds(Clock::now() - t1));
    return seconds(t1 - t0);
  });
  std::printf("decode_mb_s=%.0f\n", static_cast<double>(body.size()) / 1e6 / decodeTime);
  std::printf("free_ms=%.1f\n", median(std::move(frees)) * 1e3);
}

// Rendering speed, into a string and to a sink.
void printRender(const Value& values, double budget) {
  const std::size_t outSize = values.ToString().size();
  const double toString = medianSeconds(budget / 4, [&values] {
    const auto t0 = Clock::now();
    const std::string text = values.ToString();
    return seconds(Clock::now() - t0);
  });
  const double toSink = medianSeconds(budget / 4, [&values, outSize] {
    const auto t0 = Clock::now();
    std::size_t written = 0;
    const bool rendered = corvanev1::Fprintf(
        [&written](std::string_view block) {
          written += block.size();
          return true;
        },
        "%v", {values});
    if (!rendered || written != outSize) std::exit(1);
    return seconds(Clock::now() - t0);
  });
  const double out = static_cast<double>(outSize) / 1e6;
  std::printf("render_mb_s=%.0f\n", out / toString);
  std::printf("render_sink_mb_s=%.0f\n", out / toSink);
  std::printf("render_out_mb=%.1f\n", out);
}

// Member lookups in the decoded users, of the first user's own member names.
bool printLookups(const Value& values) {
  const Value* list = values.AsMap()->Find("values");
  const corvanev1::List* users = list != nullptr ? list->AsList() : nullptr;
  if (users == nullptr || users->empty() || (*users)[0].AsMap() == nullptr) {
    std::fprintf(stderr, "no users: the body has no \"values\" list of objects\n");
    return false;
  }
  const Map& one = *(*users)[0].AsMap();
  std::vector<std::string> names;
  for (const auto& entry : one.entries()) {
    if (names.size() < 6) names.emplace_back(entry.key.view());
  }
  std::size_t found = 0;
  const double all = medianSeconds(0, [&] {
    const auto t0 = Clock::now();
    for (const Value& user : *users) {
      const Map* m = user.AsMap();
      for (const std::string& name : names) {
        found += m != nullptr && m->Find(name) != nullptr ? 1 : 0;
      }
    }
    return seconds(Clock::now() - t0);
  });
  const auto t0 = Clock::now();
  for (std::size_t i = 0; i < 1000000; ++i) {
    found += one.Find(names[i % names.size()]) != nullptr ? 1 : 0;
  }
  const double hot = seconds(Clock::now() - t0);
  const auto lookups = static_cast<double>(names.size() * users->size());
  std::printf("lookup_ns=%.1f\n", all * 1e9 / lookups);
  std::printf("hot_lookup_ns=%.1f\n", hot * 1e9 / 1e6);
  return found > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [SECONDS]\n", argv[0]);
    return 2;
  }
  const double budget = argc > 2 ? std::atof(argv[2]) : 3.0;
  const std::string body = readFile(argv[1]);
  if (body.empty()) {
    std::fprintf(stderr, "empty input\n");
    return 1;
  }
  std::printf("body_mb=%.1f\n", static_cast<double>(body.size()) / 1e6);
  printMemory(body);
  printDecode(body, budget);
  const Value values = Value::AnyMap(std::move(*decode(body)));
  printRender(values, budget);
  return printLookups(values) ? 0 : 1;
}
