// The chunk threads of a long list; see list_workers.h.
//
// Each thread decodes its chunks with a parser of its own, which has seen
// "[" and then, for each chunk, the chunk's text and ",": the chunk is
// whole elements, and nothing else, exactly when the parser then waits for
// the next element of its one open list. After a chunk that is not, the
// thread decodes no more (the decoder goes on without it, in order).
#include "list_workers.h"

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "arena.h"
#include "json_builder.h"
#include "json_parser.h"

namespace corvanev1::json::detail {
namespace {

// The largest block of a thread's arena: each thread leaves its last block
// partly unused, and small blocks keep that small (texts fill a block's
// rest, so a block's end costs little). Measured on the 100,000-user list:
// the same speed and peak RSS as with blocks of 256 KiB.
constexpr std::size_t kThreadBlock = std::size_t{32} << 10;

}  // namespace

struct ListWorkers::Worker {
  Worker(std::size_t maxDepth, std::size_t maxBytes, std::size_t index)
      : parser(false, maxBytes, maxDepth, kThreadBlock), index(index) {}
  Parser<Builder> parser;
  std::size_t index;
  bool started = false;
  bool failed = false;
};

ListWorkers::ListWorkers(unsigned helpers, std::size_t window, std::size_t textBytes,
                         std::size_t maxDepth, std::size_t maxBytes,
                         corvanev1::detail::Arena& holder)
    : slots_(window < 1 ? 1 : window), textBytes_(textBytes) {
  for (unsigned i = 0; i < helpers; ++i) {
    workers_.push_back(std::make_unique<Worker>(maxDepth, maxBytes, i));
    holder.hold(&workers_.back()->parser.handler().arena());
    try {
      threads_.emplace_back([this, w = workers_.back().get()] { work(*w); });
    } catch (...) {
      break;  // fewer threads, or none
    }
  }
}

ListWorkers::~ListWorkers() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

ListChunk* ListWorkers::next() {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (holdingOldest_) {
    ++taken_;
    holdingOldest_ = false;
  }
  if (submitted_ - taken_ >= slots_.size()) return nullptr;
  Slot& slot = slots_[submitted_ % slots_.size()];
  slot.done = false;
  slot.chunk.size = 0;
  slot.chunk.decoded = false;
  slot.chunk.elements.clear();
  // Made here, on the caller's heap: a helper's thread would take it from a
  // heap of its own, which keeps what it frees.
  slot.chunk.text.grow(textBytes_, 0);
  return &slot.chunk;
}

// A wake-up is a system call: only a thread that waits is woken.
void ListWorkers::submit() {
  bool wake = false;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++submitted_;
    wake = idle_ > 0;
  }
  if (wake) work_.notify_one();
}

ListChunk& ListWorkers::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (holdingOldest_) ++taken_;
  holdingOldest_ = true;
  freeUnneededRoom();
  Slot& slot = slots_[taken_ % slots_.size()];
  while (!slot.done) {
    takerWaits_ = true;
    done_.wait(lock);
    takerWaits_ = false;
  }
  if (!slot.chunk.decoded) keepTexts_ = true;  // the texts after it are fed too
  return slot.chunk;
}

void ListWorkers::stop() {
  const std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
}

// A chunk's text is read again only when it is fed to the caller's parser:
// when it was not decoded, or when a chunk before it was not. So the room
// goes back for every chunk submitted that was decoded, as were all before
// it (the caller reads only the elements and the size of such a chunk).
// A chunk not submitted gets room again when it is next filled.
void ListWorkers::freeUnneededRoom() {
  const std::size_t n = slots_.size();
  // Stopped, or a chunk taken undecoded: the chunks are fed to the caller's
  // parser.
  bool before = !stop_ && !keepTexts_;
  for (std::size_t seq = taken_; seq < submitted_ && before; ++seq) {
    Slot& slot = slots_[seq % n];
    before = slot.done && slot.chunk.decoded;
    if (before) slot.chunk.text.release();
  }
}

void TextRoom::grow(std::size_t n, std::size_t keep) {
  if (n <= size_) return;
  auto fresh = std::make_unique_for_overwrite<char[]>(n);
  if (keep != 0) std::memcpy(fresh.get(), bytes_.get(), keep);
  bytes_ = std::move(fresh);
  size_ = n;
}

void ListWorkers::work(Worker& w) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    while (!stop_ && claimed_ == submitted_) {
      ++idle_;
      work_.wait(lock);
      --idle_;
    }
    if (claimed_ == submitted_) return;  // stopped, and every chunk is claimed
    Slot& slot = slots_[claimed_++ % slots_.size()];
    const bool dropped = stop_;
    lock.unlock();
    if (!dropped) decode(w, slot.chunk);
    lock.lock();
    slot.done = true;
    freeUnneededRoom();
    if (takerWaits_) done_.notify_one();
  }
}

void ListWorkers::decode(Worker& w, ListChunk& chunk) {
  if (w.failed) return;
  try {
    ParseError ec = ParseError::None;
    if (!w.started) w.parser.write_some(true, "[", 1, ec);
    w.started = true;
    if (ec == ParseError::None) w.parser.write_some(true, chunk.text.data(), chunk.size, ec);
    if (ec == ParseError::None) w.parser.write_some(true, ",", 1, ec);
    if (ec != ParseError::None || !w.parser.awaitsElement() || w.parser.depth() != 1) {
      w.failed = true;
      return;
    }
    w.parser.handler().moveElements(chunk.elements);
    chunk.held = w.parser.handler().arena().held();
    chunk.thread = w.index;
    chunk.decoded = true;
  } catch (const std::bad_alloc&) {
    w.failed = true;  // the decoder decodes the chunk itself
    chunk.elements.clear();
  }
}

}  // namespace corvanev1::json::detail
