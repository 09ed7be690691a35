// The arena of decoded values: how its blocks are used.
#include "platform/detail/arena.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory_resource>
#include <string>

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

}  // namespace
}  // namespace corvanev1
