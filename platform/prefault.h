// Fresh memory made present just ahead of whoever fills it, on a thread of
// its own: the kernel's work of handing out and zeroing new pages then runs
// beside the filling instead of in its way.
//
// Internal to the arena of decoded values; not part of the public API.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace corvanev1::detail {

class Prefaulter {
 public:
  // Pages are made present up to `ahead` bytes past the filler's position.
  explicit Prefaulter(std::size_t ahead = std::size_t{1} << 20) : ahead_(ahead) {}
  // Waits for the range in progress, if any, and stops the thread.
  ~Prefaulter();
  Prefaulter(const Prefaulter&) = delete;
  Prefaulter& operator=(const Prefaulter&) = delete;

  // The filler has reached `pos` of the fresh memory [pos, end): the pages
  // of [pos, pos + ahead) within it are made present, in the background.
  // Returns at once. Where the system cannot do this, it does nothing.
  void Reached(const char* pos, const char* end);

  // Bytes made present so far.
  std::size_t populated() const;

 private:
  void run();

  std::size_t ahead_;
  mutable std::mutex mutex_;
  std::condition_variable wanted_;
  std::uintptr_t end_ = 0;   // the end of the memory being filled
  std::uintptr_t from_ = 0;  // [from_, to_): asked for, not begun
  std::uintptr_t to_ = 0;
  std::size_t populated_ = 0;
  bool sleeping_ = false;  // the thread waits for a range
  bool stop_ = false;
  bool unsupported_ = false;
  std::thread thread_;
};

}  // namespace corvanev1::detail
