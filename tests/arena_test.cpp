// The arena of decoded values: how its blocks are used.
#include "platform/detail/arena.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detail/json.h"
#include "platform/io.h"
#include "support.h"

namespace corvanev1 {
namespace {

// A text that does not fit in the current region of texts but fits in the
// rest of the block takes that rest, where a region of its own would take a
// new block and leave the rest unused.
TEST(Arena, TextsTakeTheRestOfABlock) {
  detail::Arena* arena = detail::Arena::New();
  arena->take(100, 1);  // the first block, of 64 KiB
  const std::size_t held = arena->held();
  ASSERT_GT(held, std::size_t{8} << 10);
  // Leaves 1,000 bytes of the block: less than a region of texts.
  arena->take(held - 100 - 1000 - 64, 1);
  const std::string text(40, 'x');
  std::string copies;
  for (int i = 0; i < 20; ++i) {
    const std::string one = text + std::to_string(i);  // not a text seen before
    copies.append(arena->copyText(one), one.size());
  }
  EXPECT_EQ(arena->held(), held) << "a block more was taken";
  EXPECT_EQ(copies.substr(0, 41), text + "0");
  EXPECT_EQ(copies.substr(copies.size() - 42), text + "19");
  arena->unref();
}

// Storage of 4 KiB and more asked for through the memory resource (a list
// or map, or the decoder's stack of elements as it grows) is a heap block of
// its own, given back when freed: a growing stack leaves none of its old
// storage held.
TEST(Arena, LargeStorageIsGivenBackWhenFreed) {
  detail::Arena* arena = detail::Arena::New();
  arena->take(100, 1);
  const std::size_t held = arena->held();
  std::pmr::memory_resource* resource = arena;
  void* storage = resource->allocate(8192, 16);
  EXPECT_GE(arena->held(), held + 8192);
  resource->deallocate(storage, 8192, 16);
  EXPECT_EQ(arena->held(), held);
  arena->unref();
}

// An arena freed leaves its first blocks to the next arena, which takes
// them in the order it grows, and only up to the blocks a page of real size
// needs: the next decoding neither asks the system for memory again nor
// faults its pages in, and a large decoding leaves no more than that held.
TEST(Arena, TheNextArenaTakesTheBlocksOfTheLastOneFreed) {
  const auto blocksOf = [](std::size_t bytes) {
    detail::Arena* arena = detail::Arena::New();
    std::vector<char*> starts;
    for (std::size_t taken = 0; taken < bytes; taken += 1000) {
      const std::size_t held = arena->held();
      char* p = static_cast<char*>(arena->take(1000, 8));
      if (arena->held() != held) starts.push_back(p);
    }
    arena->unref();
    return starts;
  };
  const std::vector<char*> first = blocksOf(std::size_t{8} << 20);
  ASSERT_GE(first.size(), 6U);
  const std::vector<char*> second = blocksOf(std::size_t{1} << 20);
  ASSERT_GE(second.size(), 4U);
  for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i], first[i]) << i;
  // Of the 8 MiB, the blocks up to 2 MiB are kept; the third decoding, as
  // large as the first, takes those and new ones after them.
  const std::vector<char*> third = blocksOf(std::size_t{8} << 20);
  ASSERT_EQ(third.size(), first.size());
  EXPECT_EQ(third[4], first[4]);
}

// Storage of 2 MiB and more (a long list's, or a segment of an endless
// one) is mapped by itself at a huge page, so that it can be made of huge
// pages, which are freed many times faster.
TEST(Arena, LargeStorageStartsAtAHugePage) {
  detail::Arena* arena = detail::Arena::New();
  std::pmr::memory_resource* resource = arena;
  for (const std::size_t size :
       {std::size_t{2} << 20, std::size_t{5} << 20, std::size_t{16} << 20}) {
    void* storage = resource->allocate(size, 16);
    // The block's head comes first, in the huge page's first bytes.
    EXPECT_LT(reinterpret_cast<std::uintptr_t>(storage) % (std::size_t{2} << 20), 64U) << size;
    std::memset(storage, 1, size);
    resource->deallocate(storage, size, 16);
  }
  // So is a request of the arena's own of 2 MiB and more (a huge text).
  for (const std::size_t size : {std::size_t{2} << 20, std::size_t{3} << 20}) {
    const auto at = reinterpret_cast<std::uintptr_t>(arena->take(size, 16));
    EXPECT_LT(at % (std::size_t{2} << 20), 64U) << size;
  }
  arena->unref();
}

// The blocks an arena grows by once they reach 2 MiB (a body of many MB)
// are huge pages mapped by themselves: each starts at a huge page, and the
// arena's smaller blocks before them stay the allocator's.
TEST(Arena, BlocksOfTwoMiBStartAtAHugePage) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  detail::Arena* arena = detail::Arena::New();
  std::vector<char*> starts;
  std::vector<std::size_t> sizes;
  for (std::size_t taken = 0; taken < std::size_t{12} << 20; taken += 1000) {
    const std::size_t held = arena->held();
    char* p = static_cast<char*>(arena->take(1000, 8));
    std::memset(p, 1, 1000);
    if (arena->held() != held) {
      starts.push_back(p);
      sizes.push_back(arena->held() - held);
    }
  }
  ASSERT_GE(starts.size(), 8U);
  std::size_t huge = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto offset = reinterpret_cast<std::uintptr_t>(starts[i]) % kHuge;
    if (sizes[i] < kHuge) continue;
    ++huge;
    EXPECT_EQ(sizes[i], kHuge) << i;
    EXPECT_LT(offset, 64U) << "block " << i << " does not start at a huge page";
  }
  EXPECT_GE(huge, 3U);
  EXPECT_LT(sizes.front(), kHuge);
  arena->unref();
}

// (The sanitizer's allocator keeps freed memory in quarantine and maps its
// own: the count of faults holds without it.)
#ifndef CORVANE_UNDER_ASAN
class BytesReader final : public Reader {
 public:
  explicit BytesReader(std::string_view bytes) : bytes_(bytes) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    const std::size_t count = std::min(n, bytes_.size());
    std::memcpy(dst, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return {count, Error()};
  }

 private:
  std::string_view bytes_;
};

long minorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Pages of a thousand users decoded one after another, as a walk does:
// after the first, a decoding faults (almost) no page in.
TEST(Arena, DecodingsOneAfterAnotherFaultNoPagesIn) {
  std::string body = "{\"values\":[";
  for (int i = 0; i < 1000; ++i) {
    body += std::string(i == 0 ? "" : ",") + "{\"name\":\"user" + std::to_string(i) +
            "\",\"emailAddress\":\"user" + std::to_string(i) +
            "@example.com\",\"id\":" + std::to_string(i) + ",\"displayName\":\"User number " +
            std::to_string(i) + " of many\",\"active\":true,\"slug\":\"user" + std::to_string(i) +
            "\",\"type\":\"NORMAL\",\"links\":{\"self\":[{\"href\":\"http://"
            "example.com/users/user" +
            std::to_string(i) + "\"}]}}";
  }
  body += "],\"size\":1000,\"isLastPage\":true}";
  const auto decode = [&body] {
    BytesReader reader(body);
    auto [values, err] = json::DecodeObject(reader);
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(values.has_value());
  };
  decode();
  const long before = minorFaults();
  constexpr int kDecodings = 20;
  for (int i = 0; i < kDecodings; ++i) decode();
  // A page faulted in again each time would be a fault per 4 KiB of body.
  EXPECT_LT(minorFaults() - before, static_cast<long>(body.size() / 4096)) << body.size();
}
#endif

}  // namespace
}  // namespace corvanev1
