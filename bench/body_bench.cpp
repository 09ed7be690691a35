// Throughput of request bodies: a 1 MB record body encoded as JSON, and a
// multipart form carrying a 10 MB in-memory file, with the number of bytes
// the form build copies counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "corvane.h"

using namespace corvanev1;

// Every allocation is counted, so that the benchmark can tell how many times
// a large buffer was allocated (and so filled by a copy).
static std::atomic<std::size_t> g_allocated{0};

// Kept out of line, so that the compiler does not pair an inlined free with
// the allocation it sees.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocated.fetch_add(n, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// A record of about `bytes` bytes of JSON: a list of user records.
Value bigRecord(std::size_t bytes) {
  List users;
  std::size_t size = 0;
  for (std::int64_t id = 0; size < bytes; ++id) {
    Record user;
    user.typeName = "main.User";
    user.fields = {
        {"Name", "user" + std::to_string(id), "name", false},
        {"Email", "user" + std::to_string(id) + "@example.com", "emailAddress", true},
        {"ID", Value(id), "id", false},
        {"DisplayName", "User <" + std::to_string(id) + "> & co", "displayName", false},
        {"Active", id % 3 != 0, "active", false},
        {"Score", 0.5 + static_cast<double>(id), "score", false},
    };
    users.push_back(Value(std::move(user)));
    size += 120;
  }
  Record page;
  page.typeName = "main.Page";
  page.fields = {{"Values", Value(std::move(users)), "values", false}, {"Size", 1, "size", false}};
  return Value(std::move(page));
}

void BM_setBodyJson1MB(benchmark::State& state) {
  const Value body = bigRecord(1 << 20);
  std::size_t produced = 0;
  for (auto _ : state) {
    auto [bytes, err] = setBody(body, "application/json");
    if (err) state.SkipWithError(err.message().c_str());
    produced = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * produced));
  state.counters["body_bytes"] = static_cast<double>(produced);
}
BENCHMARK(BM_setBodyJson1MB)->Unit(benchmark::kMillisecond);

void BM_multipartForm10MB(benchmark::State& state) {
  const std::string file(10 << 20, 'x');
  auto client = NewAPIClient(Context(), NewConfiguration("http://127.0.0.1:9"));
  const FormParams form{{"title", {"report"}}};
  std::size_t allocated = 0;
  for (auto _ : state) {
    HeaderParams headers;
    const std::size_t before = g_allocated.load();
    auto [req, err] = client->prepareRequest(client->ctx, "http://127.0.0.1:9/upload", "POST",
                                             nullptr, headers, {}, form, "report.bin", file);
    allocated = g_allocated.load() - before;
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
  // Each copy of the file lands in a buffer of its own size: bytes
  // allocated per byte of file is the number of copies.
  state.counters["file_copies"] = static_cast<double>(allocated) / static_cast<double>(file.size());
}
BENCHMARK(BM_multipartForm10MB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
