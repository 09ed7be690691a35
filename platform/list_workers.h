// A long list's elements decoded in chunks on helper threads, each thread
// into an arena of its own, the results taken in order.
//
// Internal to the decoder (platform/json.cpp); not part of the public API.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "value.h"

namespace corvanev1::detail {
class Arena;
}

namespace corvanev1::json::detail {

// Room to read a chunk's text into: left uninitialised (a chunk is filled
// by reads and copies), and given back whole.
class TextRoom {
 public:
  char* data() noexcept { return bytes_.get(); }
  const char* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  // Room for `n` bytes at least, the first `keep` of them kept.
  void grow(std::size_t n, std::size_t keep);
  // Frees the room; written only when there is room to free, so that a
  // chunk whose room went is only read after that.
  void release() noexcept {
    if (!bytes_) return;
    bytes_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// The text of some whole elements of a list, without the commas before
// and after it, and what became of it.
struct ListChunk {
  // The text is text[0, size); the rest of `text` is room to read into.
  TextRoom text;
  std::size_t size = 0;
  bool endsAtComma = false;  // else the list's closing bracket follows
  // Once decoded: whether the text is elements and nothing else, and if so
  // the elements, and the bytes their thread's arena holds by then.
  bool decoded = false;
  std::vector<Value> elements;
  std::size_t held = 0;
  std::size_t thread = 0;  // which thread decoded it
};

class ListWorkers {
 public:
  // Starts up to `helpers` threads (fewer when no more can be had: see
  // threads()); `window` chunks may wait at once, each with room for
  // `textBytes` bytes of text when it is filled. Elements nest at most
  // `maxDepth` containers deep (counting their own), and a thread's values
  // may hold at most `maxBytes` (0: no limit). `holder` holds every thread's
  // arena from now on.
  ListWorkers(unsigned helpers, std::size_t window, std::size_t textBytes, std::size_t maxDepth,
              std::size_t maxBytes, corvanev1::detail::Arena& holder);
  // Stops the threads; what they were decoding is dropped.
  ~ListWorkers();
  ListWorkers(const ListWorkers&) = delete;
  ListWorkers& operator=(const ListWorkers&) = delete;

  std::size_t threads() const noexcept { return threads_.size(); }

  // The chunk to fill next (its text comes empty, with room for at least
  // `textBytes`), or null while the window is full: take() the oldest
  // first. The room of a chunk goes back once its text can no longer be
  // needed (see freeUnneededRoom), so that the chunks decoded and waiting
  // to be taken hold none.
  ListChunk* next();
  // Hands the chunk next() gave to the threads.
  void submit();
  // Whether a chunk was submitted and not taken yet.
  bool waiting() const noexcept { return taken_ + (holdingOldest_ ? 1 : 0) < submitted_; }
  // The oldest chunk submitted and not taken, once decoded (or dropped,
  // after stop()); it stays valid until the next call of take() or next().
  ListChunk& take();
  // Threads decode nothing more: chunks not started are taken undecoded.
  void stop();

 private:
  struct Worker;
  struct Slot {
    ListChunk chunk;
    bool done = false;  // decoded, or dropped
  };
  void work(Worker& w);
  static void decode(Worker& w, ListChunk& chunk);
  void freeUnneededRoom();

  std::vector<Slot> slots_;
  std::size_t textBytes_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::size_t submitted_ = 0;
  std::size_t claimed_ = 0;
  std::size_t taken_ = 0;
  bool holdingOldest_ = false;  // take() handed out the oldest slot
  bool stop_ = false;
  bool keepTexts_ = false;   // a chunk was taken undecoded
  unsigned idle_ = 0;        // threads waiting for a chunk
  bool takerWaits_ = false;  // take() waits for a chunk
};

}  // namespace corvanev1::json::detail
