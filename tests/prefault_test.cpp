// Pages made present ahead of the arena's position: how far ahead, and no
// thread left once decoding is over.
#include "platform/prefault.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "platform/arena.h"
#include "platform/json.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::size_t kPage = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));

// Fresh anonymous memory, never touched, without huge pages.
struct Fresh {
  explicit Fresh(std::size_t n) : size(n) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    if (data != nullptr) madvise(data, n, MADV_NOHUGEPAGE);
  }
  ~Fresh() {
    if (data != nullptr) munmap(data, size);
  }
  // Which of the pages are resident.
  std::vector<bool> resident() const {
    std::vector<unsigned char> pages((size + kPage - 1) / kPage);
    std::vector<bool> out(pages.size(), false);
    if (mincore(data, size, pages.data()) != 0) return out;
    for (std::size_t i = 0; i < pages.size(); ++i) out[i] = (pages[i] & 1) != 0;
    return out;
  }
  char* data;
  std::size_t size;
};

bool supported() {
#ifdef MADV_POPULATE_WRITE
  Fresh probe(kPage);
  return madvise(probe.data, kPage, MADV_POPULATE_WRITE) == 0;
#else
  return false;
#endif
}

std::size_t threads() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return n;
}

TEST(Prefaulter, MakesPresentThePagesAheadAndNoneBeyond) {
  if (!supported()) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
  Fresh block(64 * kPage);
  ASSERT_NE(block.data, nullptr);
  {
    detail::Prefaulter prefault(8 * kPage);
    const auto waitFor = [&prefault](std::size_t bytes) {
      const auto until = Clock::now() + 10s;
      while (prefault.populated() < bytes && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      return prefault.populated();
    };
    prefault.Reached(block.data, block.data + block.size);
    EXPECT_EQ(waitFor(8 * kPage), 8 * kPage);
    prefault.Reached(block.data + 20 * kPage + 1, block.data + block.size);
    EXPECT_EQ(waitFor(15 * kPage), 15 * kPage);
  }
  // [0, 8) for the first position; [21, 28) for the second, its own page
  // (20) being the filler's.
  const std::vector<bool> resident = block.resident();
  for (std::size_t i = 0; i < resident.size(); ++i) {
    const bool wanted = i < 8 || (i >= 21 && i < 28);
    EXPECT_EQ(resident[i], wanted) << "page " << i;
  }
}

TEST(Prefaulter, StopsAtTheEndOfItsMemory) {
  if (!supported()) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
  Fresh block(16 * kPage);
  ASSERT_NE(block.data, nullptr);
  {
    detail::Prefaulter prefault(64 * kPage);
    prefault.Reached(block.data, block.data + 10 * kPage);
    const auto until = Clock::now() + 10s;
    while (prefault.populated() < 10 * kPage && Clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
  }
  const std::vector<bool> resident = block.resident();
  for (std::size_t i = 0; i < resident.size(); ++i) EXPECT_EQ(resident[i], i < 10) << "page " << i;
}

// An arena's blocks of 1 MiB (each a little short of it, to fill the
// allocator's pages) have the pages ahead of its position made present.
TEST(Prefaulter, AnArenasLargeBlocksArePrefaulted) {
  if (!supported()) GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
  detail::Arena* arena = detail::Arena::New();
  // Blocks of 64, 128, 256 and 512 KiB come first; then one of 1 MiB.
  char* last = nullptr;
  for (std::size_t taken = 0; taken < (std::size_t{1024} + 64) << 10; taken += 1024) {
    last = static_cast<char*>(arena->take(1024, 1));
  }
  char* ahead = last + (std::size_t{256} << 10);
  ahead -= reinterpret_cast<std::uintptr_t>(ahead) % kPage;
  unsigned char present = 0;
  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && (mincore(ahead, kPage, &present) != 0 || (present & 1) == 0)) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(present & 1, 1) << "the page 256 KiB ahead of the arena's position";
  arena->settle();
  arena->unref();
}

// A body large enough for the arena's largest blocks.
TEST(Prefaulter, DecodingALargeBodyLeavesNoThreadBehind) {
  std::string body = "{\"values\":[";
  for (int i = 0; i < 60000; ++i) {
    if (i > 0) body += ',';
    body += R"({"name":"user)" + std::to_string(i) + R"(","email":"user)" + std::to_string(i) +
            R"(@example.com","id":)" + std::to_string(i) + "}";
  }
  body += "]}";
  const std::size_t before = threads();
  StringReader reader(body);
  auto [values, err] = json::DecodeObject(reader);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(values.value().Get("values").Len(), 60000u);
  EXPECT_EQ(values.value().Get("values").At(59999).Get("email").AsText(), "user59999@example.com");
  // A thread that was joined can linger in /proc for a moment while it exits.
  const auto until = Clock::now() + 5s;
  while (threads() != before && Clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(threads(), before);
}

}  // namespace
}  // namespace corvanev1
