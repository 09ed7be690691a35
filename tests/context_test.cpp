/*
 * Checks how contexts end and how they carry values. Contexts are derived from a parent: a child
 * ends with its parent, while the parent is unaffected by its child. Whichever comes first,
 * cancellation or deadline, fixes the error for good. Value lookups go from the newest context
 * towards the root. Only one test waits for a deadline to pass; the others use an hour or a time
 * already past.
 */
#include "platform/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;

TEST(Context, NoContextAndBackgroundNeverEnd) {
  EXPECT_FALSE(Context());
  EXPECT_TRUE(Context::Background());
  EXPECT_FALSE(Context().Err());
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(Context, CancelEndsTheContextAndItsChildrenOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The child adds only a value, so any end it reports comes from ctx.
  const Context child = WithValue(ctx, std::string("k"), 1);
  EXPECT_FALSE(child.Done());
  cancel();
  cancel();  // a second call changes nothing
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err().message(), "context canceled");
  EXPECT_EQ(child.Err().code(), ErrorCode::Canceled);
  EXPECT_FALSE(Context::Background().Done()) << "the parent is untouched";
}

TEST(Context, DeadlinePassesAndTheEarliestOneCounts) {
  auto [outer, cancelOuter] = WithTimeout(Context::Background(), 1h);
  // A negative timeout lies in the past already, so inner has ended from the start and no wait is
  // needed.
  auto [inner, cancelInner] = WithTimeout(outer, -1s);
  EXPECT_EQ(inner.Err().message(), "context deadline exceeded");
  EXPECT_EQ(inner.Err().code(), ErrorCode::DeadlineExceeded);
  EXPECT_FALSE(outer.Done());
  // A later, looser deadline never extends the parent's.
  auto [loose, cancelLoose] = WithTimeout(inner, 1h);
  EXPECT_EQ(loose.Deadline(), inner.Deadline());
  EXPECT_TRUE(loose.Done());
  // Cancelling after the deadline passed keeps the deadline as the reason.
  cancelInner();
  EXPECT_EQ(inner.Err().code(), ErrorCode::DeadlineExceeded);
}

TEST(Context, CancelBeforeTheDeadlineStaysTheReason) {
  const auto deadline = Clock::now() + 200ms;
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  cancel();
  // The clock is read after cancel(), so a time before the deadline proves that the cancellation
  // came first.
  if (Clock::now() >= deadline) GTEST_SKIP() << "the machine was too slow to cancel first";
  std::this_thread::sleep_until(deadline + 10ms);  // let the deadline pass too
  EXPECT_EQ(ctx.Err().code(), ErrorCode::Canceled);
}

TEST(Context, CancelFromAnotherThreadIsSeen) {
  // An empty Context is accepted as a parent too.
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([c = cancel] { c(); });
  // Joining puts the cancellation before the check below.
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ValuesAreFoundByTypeAndValueNearestFirst) {
  struct Key {
    int id;
    bool operator==(const Key&) const = default;
  };
  Context ctx = WithValue(Context::Background(), Key{1}, std::string("one"));
  ctx = WithValue(ctx, Key{2}, std::string("two"));
  // Hides "one" for the same key without touching Key{2}.
  ctx = WithValue(ctx, Key{1}, std::string("uno"));
  ctx = WithValue(ctx, 1, std::string("int key"));
  EXPECT_EQ(*ctx.ValueAs<std::string>(Key{1}), "uno");
  EXPECT_EQ(*ctx.ValueAs<std::string>(Key{2}), "two");
  EXPECT_EQ(*ctx.ValueAs<std::string>(1), "int key");
  EXPECT_EQ(ctx.ValueAs<int>(Key{2}), nullptr) << "wrong value type";
  EXPECT_EQ(ctx.Value(Key{3}), nullptr);
  // 1L equals 1 as a number, but long is not int.
  EXPECT_EQ(ctx.Value(1L), nullptr) << "a key of another type never matches";
}

TEST(Context, CancelOnExitRunsAtScopeEnd) {
  // Declared outside the block, so that it can still be asked after the guard is gone.
  Context ctx;
  {
    auto made = WithCancel(Context::Background());
    ctx = made.ctx;
    CancelOnExit guard(made.cancel);
    EXPECT_FALSE(ctx.Done());
  }
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace corvanev1
