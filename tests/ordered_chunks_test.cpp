// Chunks made on several threads come out in order, and an early stop or a
// failure ends every thread.
#include "platform/ordered_chunks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>
#include <thread>

#include "support.h"

namespace corvanev1 {
namespace {

using corvane::testing::AllowedCpus;
using corvane::testing::RunOnCpus;
using detail::MakeChunksInOrder;
using detail::OrderedChunksPlan;

// Chunk k is "<k>" repeated k % 7 + 1 times; some take longer to make.
void make(std::size_t k, std::string& text) {
  if (k % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  for (std::size_t i = 0; i <= k % 7; ++i) text += "<" + std::to_string(k) + ">";
}

std::string expected(std::size_t chunks) {
  std::string all;
  for (std::size_t k = 0; k < chunks; ++k) make(k, all);
  return all;
}

TEST(OrderedChunks, ComeOutInOrderWithAnyNumberOfThreadsAndWindow) {
  for (const unsigned helpers : {0u, 1u, 3u, 8u}) {
    for (const std::size_t window : {std::size_t{1}, std::size_t{2}, std::size_t{8}}) {
      for (const std::size_t chunks : {std::size_t{0}, std::size_t{1}, std::size_t{97}}) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers, window " + std::to_string(window) + ", " +
                     std::to_string(chunks) + " chunks");
        std::string all;
        EXPECT_TRUE(
            MakeChunksInOrder({chunks, helpers, window}, make, [&all](const std::string& t) {
              all += t;
              return true;
            }));
        EXPECT_EQ(all, expected(chunks));
      }
    }
  }
}

TEST(OrderedChunks, AFalseFromTakeStopsTheRest) {
  std::atomic<std::size_t> made{0};
  std::size_t taken = 0;
  EXPECT_FALSE(MakeChunksInOrder(
      {1000, 3, 4},
      [&made](std::size_t k, std::string& text) {
        ++made;
        make(k, text);
      },
      [&taken](const std::string&) { return ++taken < 10; }));
  EXPECT_EQ(taken, 10u);
  EXPECT_LE(made.load(), 10u + 4u + 3u);  // the window ahead, and one in each hand
}

TEST(OrderedChunks, AFailureToMakeAChunkIsThrownOnTheCallersThread) {
  std::size_t taken = 0;
  EXPECT_THROW(MakeChunksInOrder(
                   {500, 3, 4},
                   [](std::size_t k, std::string& text) {
                     if (k == 123) throw std::bad_alloc();
                     make(k, text);
                   },
                   [&taken](const std::string&) { return ++taken, true; }),
               std::bad_alloc);
  EXPECT_LE(taken, 123u);
}

// Helper threads are counted from the CPUs the process may run on, not
// the machine's: under taskset or a container's CPU set no more start than
// have a CPU.
TEST(HelperThreads, OneLessThanTheCpusAllowed) {
  for (std::size_t allowed = 1; allowed <= std::min<std::size_t>(3, AllowedCpus()); ++allowed) {
    unsigned helpers = 99;
    ASSERT_TRUE(RunOnCpus(allowed, [&helpers] { helpers = detail::HelperThreads(8); }));
    EXPECT_EQ(helpers, allowed - 1) << allowed << " CPUs allowed";
  }
}

}  // namespace
}  // namespace corvanev1
