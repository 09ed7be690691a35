#include "prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace corvanev1::detail {
namespace {

std::uintptr_t pageSize() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Makes [from, to) present and writable without writing to it; false when
// the system has no such call.
bool populate(std::uintptr_t from, std::uintptr_t to) {
#ifdef MADV_POPULATE_WRITE
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address range handed in as numbers
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0) return true;
  return errno != EINVAL && errno != ENOSYS;  // say, out of memory: the filler faults them itself
#else
  (void)from;
  (void)to;
  return false;
#endif
}

}  // namespace

Prefaulter::~Prefaulter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wanted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Prefaulter::Reached(const char* pos, const char* end) {
  const auto at = reinterpret_cast<std::uintptr_t>(pos);
  const auto stop = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t page = pageSize();
  // Whole pages only: the page the filler is on is its own business.
  const std::uintptr_t from = (at + page - 1) & ~(page - 1);
  const std::uintptr_t to = std::min(stop, at + ahead_) & ~(page - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (unsupported_) return;
    if (stop != end_) {  // other memory: what was asked for before is moot
      end_ = stop;
      from_ = from;
      to_ = from;
    }
    from_ = std::max(from_, from);
    if (to <= to_) return;  // asked for already
    to_ = to;
    // A busy thread sees the new range when its current one is done; only a
    // sleeping one needs the wake-up, which costs the filler a system call.
    if (thread_.joinable() && !sleeping_) return;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        unsupported_ = true;  // no thread to be had: the filler faults its own pages
        return;
      }
    }
  }
  wanted_.notify_one();
}

std::size_t Prefaulter::populated() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return populated_;
}

void Prefaulter::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    sleeping_ = true;
    wanted_.wait(lock, [this] { return stop_ || from_ < to_; });
    sleeping_ = false;
    if (stop_) return;
    const std::uintptr_t from = from_;
    const std::uintptr_t to = to_;
    from_ = to;
    lock.unlock();
    const bool supported = populate(from, to);
    lock.lock();
    if (!supported) {
      unsupported_ = true;
      return;
    }
    populated_ += to - from;
  }
}

}  // namespace corvanev1::detail
