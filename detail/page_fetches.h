// The pages of a walk asked for ahead of it, on a small pool of threads the
// walk owns; internal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../pager.h"

namespace corvanev1::detail {

// What the walk learns from the answer for one page, checked in order.
struct PageStep {
  Result<std::shared_ptr<APIResponse>> answer;  // with an error that ends the walk
  bool last = false;                            // the last page: the walk ends after it
  int next = 0;                                 // otherwise: where the next page starts
  std::int64_t stride = 1;                      // and how far apart the ones after it are
};

// Checks the answer for the page at `start`.
using PageCheck = std::function<PageStep(Result<std::shared_ptr<APIResponse>> answer, int start)>;

// Asks for the pages at the predicted starts on its threads, at most `depth`
// calls ahead of the last page checked, and checks each answer as it comes,
// in order: a page whose start is not the "next" of the one before it is
// dropped with every call after it (a call not yet begun is never made),
// and the calls go on from the real "next". The checked pages wait for the
// caller, at most `depth` of them; the calls stop at a page that ends the
// walk.
class PageFetches {
 public:
  // Starts up to `depth` threads; Threads() tells how many began (with
  // none, Next makes the calls on the caller's thread).
  PageFetches(const PagedOperation& operation, const Map& asked, int depth, PageCheck check,
              CancelFunc stop);
  // Drops the calls not yet begun, runs `stop` and joins the threads.
  ~PageFetches();
  PageFetches(const PageFetches&) = delete;
  PageFetches& operator=(const PageFetches&) = delete;

  std::size_t Threads() const { return threads_.size(); }
  // The calls after a page that was checked on the caller's thread.
  void Begin(const PageStep& checked);
  // Waits for the next page in order, checked.
  PageStep Next();

 private:
  struct Call {
    int start = 0;
    Map options;
    bool done = false;
    Result<std::shared_ptr<APIResponse>> answer;
  };

  void serve();
  // Makes the first call waiting; `lock` is held before and after.
  void serveOne(std::unique_lock<std::mutex>& lock);
  // Under the lock: checks the answers that came in order, then asks for
  // more.
  void advance();
  // Under the lock: the calls after a page that leads to `next`.
  void askAfter(int next, std::int64_t stride);
  void dropAhead();

  const PagedOperation& operation_;
  const Map& asked_;
  const std::size_t depth_;
  const PageCheck check_;
  CancelFunc stop_;

  std::mutex mutex_;
  std::condition_variable work_;               // a call was queued, or the threads are to end
  std::condition_variable ready_;              // a page was checked
  std::deque<std::shared_ptr<Call>> waiting_;  // asked for, not begun
  std::deque<std::shared_ptr<Call>> ahead_;    // asked for, not checked, in order
  std::deque<PageStep> checked_;               // for the caller, in order
  bool ended_ = false;                         // a page that ends the walk was checked
  bool ending_ = false;                        // the threads are to end
  std::vector<std::thread> threads_;
};

}  // namespace corvanev1::detail
