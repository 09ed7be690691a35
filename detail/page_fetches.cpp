#include "page_fetches.h"

#include <climits>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace corvanev1::detail {
namespace {

// The operation's answer; what it throws becomes the call's error, since
// nothing may leave a thread of the pool.
Result<std::shared_ptr<APIResponse>> call(const PagedOperation& operation, const Map& options) {
  try {
    return operation(options);
  } catch (const std::exception& e) {
    return {nullptr, Error(std::string("the operation failed: ") + e.what())};
  } catch (...) {
    return {nullptr, Error("the operation failed")};
  }
}

}  // namespace

PageFetches::PageFetches(const PagedOperation& operation, const Map& asked, int depth,
                         PageCheck check, CancelFunc stop)
    : operation_(operation),
      asked_(asked),
      depth_(static_cast<std::size_t>(depth)),
      check_(std::move(check)),
      stop_(std::move(stop)) {
  threads_.reserve(depth_);
  for (std::size_t i = 0; i < depth_; ++i) {
    try {
      threads_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // the threads that began will do
    }
  }
}

PageFetches::~PageFetches() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
    ending_ = true;
  }
  work_.notify_all();
  stop_();
  for (std::thread& t : threads_) t.join();
}

void PageFetches::Begin(const PageStep& checked) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    askAfter(checked.next, checked.stride);
  }
  work_.notify_all();
}

PageStep PageFetches::Next() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (checked_.empty()) {
    if (threads_.empty()) {
      serveOne(lock);  // no thread could begin: the caller makes the calls
    } else {
      ready_.wait(lock);
    }
  }
  PageStep step = std::move(checked_.front());
  checked_.pop_front();
  advance();  // there is room for one more checked page
  lock.unlock();
  work_.notify_all();
  return step;
}

void PageFetches::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
    if (ending_) return;
    serveOne(lock);
  }
}

void PageFetches::serveOne(std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<Call> c = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  Result<std::shared_ptr<APIResponse>> answer = call(operation_, c->options);
  lock.lock();
  c->answer = std::move(answer);
  c->done = true;
  advance();
  ready_.notify_one();
  work_.notify_all();
  // A call that was dropped takes its page along now, not under the lock.
  lock.unlock();
  c.reset();
  lock.lock();
}

void PageFetches::advance() {
  while (!ended_ && !ahead_.empty() && ahead_.front()->done && checked_.size() < depth_) {
    const std::shared_ptr<Call> c = std::move(ahead_.front());
    ahead_.pop_front();
    PageStep step = check_(std::move(c->answer), c->start);
    ended_ = step.answer.err || step.last;
    checked_.push_back(std::move(step));
    if (ended_) {
      dropAhead();
      return;
    }
    askAfter(checked_.back().next, checked_.back().stride);
  }
}

void PageFetches::askAfter(int next, std::int64_t stride) {
  // The calls ahead were predicted from a step the page does not make.
  if (!ahead_.empty() && ahead_.front()->start != next) dropAhead();
  std::int64_t s = ahead_.empty() ? next : ahead_.back()->start + stride;
  for (; ahead_.size() < depth_ && s <= INT_MAX; s += stride) {
    auto c = std::make_shared<Call>();
    c->start = static_cast<int>(s);
    c->options = asked_;
    c->options.Set("start", c->start);
    waiting_.push_back(c);
    ahead_.push_back(std::move(c));
  }
}

void PageFetches::dropAhead() {
  waiting_.clear();
  ahead_.clear();
}

}  // namespace corvanev1::detail
