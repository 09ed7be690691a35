#include "ordered_chunks.h"

#if defined(__linux__)
#include <sched.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace corvanev1::detail {
namespace {

class Chunks {
 public:
  Chunks(const OrderedChunksPlan& plan, const std::function<void(std::size_t, std::string&)>& make,
         const std::function<bool(const std::string&)>& take)
      : plan_(plan), make_(make), take_(take), slots_(std::max<std::size_t>(plan.window, 1)) {
    // Every slot's text is made here, on the caller's heap: a helper's
    // thread would take it from a heap of its own, which keeps what it frees.
    for (Slot& slot : slots_) slot.text.reserve(plan.chunkBytes);
  }

  bool run() {
    for (unsigned i = 0; i < plan_.helpers; ++i) {
      try {
        helpers_.emplace_back([this] { help(); });
      } catch (...) {
        break;  // fewer helpers, or none: the caller's thread makes the rest
      }
    }
    bool ok = true;
    for (std::size_t c = 0; c < plan_.chunks && ok; ++c) ok = handOn(c);
    stopAll();
    if (error_) std::rethrow_exception(error_);
    return ok;
  }

 private:
  struct Slot {
    std::string text;
    std::size_t index = std::numeric_limits<std::size_t>::max();  // the chunk it holds, once made
  };

  // Waits for chunk c, making others meanwhile, and hands it on.
  bool handOn(std::size_t c) {
    Slot& slot = slots_[c % slots_.size()];
    std::unique_lock<std::mutex> lock(mutex_);
    while (slot.index != c && !error_) {
      if (claimable()) {
        const std::size_t k = next_++;
        lock.unlock();
        makeChunk(k);
        lock.lock();
      } else {
        changed_.wait(lock);
      }
    }
    if (error_) return false;
    lock.unlock();
    bool ok = false;
    try {
      ok = take_(slot.text);
    } catch (...) {
      fail(std::current_exception());
      return false;
    }
    slot.text.clear();
    lock.lock();
    handed_ = c + 1;
    if (!ok) stop_ = true;
    lock.unlock();
    changed_.notify_all();
    return ok;
  }

  // A chunk may be begun: one is left, and its slot has been handed on.
  bool claimable() const {
    return !stop_ && next_ < plan_.chunks && next_ < handed_ + slots_.size();
  }

  void makeChunk(std::size_t k) {
    Slot& slot = slots_[k % slots_.size()];
    try {
      make_(k, slot.text);
    } catch (...) {
      fail(std::current_exception());
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slot.index = k;
    }
    changed_.notify_all();
  }

  void help() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
      if (!claimable()) {
        if (next_ >= plan_.chunks) return;
        changed_.wait(lock);
        continue;
      }
      const std::size_t k = next_++;
      lock.unlock();
      makeChunk(k);
      lock.lock();
    }
  }

  void fail(std::exception_ptr e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::move(e);
      stop_ = true;
    }
    changed_.notify_all();
  }

  void stopAll() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  const OrderedChunksPlan& plan_;
  const std::function<void(std::size_t, std::string&)>& make_;
  const std::function<bool(const std::string&)>& take_;
  std::vector<Slot> slots_;
  std::vector<std::thread> helpers_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a chunk was made or handed on, or all stop
  std::size_t next_ = 0;             // the next chunk to begin
  std::size_t handed_ = 0;           // chunks handed on
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

bool MakeChunksInOrder(const OrderedChunksPlan& plan,
                       const std::function<void(std::size_t, std::string&)>& make,
                       const std::function<bool(const std::string&)>& take) {
  return Chunks(plan, make, take).run();
}

// The CPUs this process may run on (fewer than the machine's under
// taskset or a container's CPU set).
unsigned UsableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

unsigned HelperThreads(unsigned most) {
  const unsigned cores = UsableCores();
  return cores <= 1 ? 0 : std::min(most, cores - 1);
}

}  // namespace corvanev1::detail
