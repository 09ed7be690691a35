// The arena's blocks and texts; see arena.h.
#include "arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace corvanev1::detail {

constexpr std::size_t kAllocatorHeader = 64;

std::atomic<Arena::Block*> Arena::kept_{nullptr};

Arena::Arena(std::size_t maxBlock)
    : spare_(kept_.exchange(nullptr, std::memory_order_acquire)), maxBlock_(maxBlock) {}

Arena::~Arena() {
  while (loose_ != nullptr) freeLoose(loose_ + 1);
  keepBlocks();
}

void Arena::freeBlock(Block* b) noexcept {
  if (b->mapped) {
    ::munmap(b, b->size);
  } else {
    ::operator delete(b);
  }
}

void Arena::freeBlocks(Block* b) noexcept {
  while (b != nullptr) {
    Block* next = b->next;
    freeBlock(b);
    b = next;
  }
}

// An arena freed keeps its first blocks, up to kKept bytes, for the next
// arena, which takes them in the same order as it grows. Given back to the
// allocator, they would leave the heap's top free, glibc would return that
// to the system (its threshold is no more than twice the largest block it
// has mapped and freed, 1 MiB for these), and the next decoding would fault
// every page in again: decoding pages of a thousand users one after another
// took 1.4-1.8x the time. The blocks of such a page come to about 1 MiB.
void Arena::keepBlocks() noexcept {
  constexpr std::size_t kKept = std::size_t{2} << 20;
  // The arena's blocks from the oldest, then the spares it did not use.
  Block* order = spare_;
  for (Block* b = blocks_; b != nullptr;) {
    Block* next = b->next;
    if (b->size == 0) {
      freeBlock(b);
    } else {
      b->next = order;
      order = b;
    }
    b = next;
  }
  Block* keep = nullptr;
  Block** tail = &keep;
  std::size_t total = 0;
  while (order != nullptr && total + order->size <= kKept) {
    total += order->size;
    *tail = order;
    tail = &order->next;
    order = order->next;
  }
  *tail = nullptr;
  freeBlocks(order);
  freeBlocks(kept_.exchange(keep, std::memory_order_acq_rel));
}

// The first spare block when it has `size` bytes.
Arena::Block* Arena::spareBlock(std::size_t size) noexcept {
  Block* b = spare_;
  if (b == nullptr || b->size != size) return nullptr;
  spare_ = b->next;
  return b;
}

namespace {

// Loose blocks of this size and more (the storage of a long list, or the
// segments of an endless one) are mapped by themselves, aligned to a huge
// page and marked for huge pages, which transparent huge pages in their
// madvise mode then give: a block faults in 2 MiB at a time, and unmapping
// it frees a page per 2 MiB instead of 512, which the end of a huge
// decoding waits for.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void* mapHuge(std::size_t size) {
  void* mapped =
      ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // The pages before the first huge page and after the block go at once.
  char* const at = static_cast<char*>(mapped);
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  char* const start = at + ((kHugePage - address % kHugePage) % kHugePage);
  if (start != at) ::munmap(at, static_cast<std::size_t>(start - at));
  char* const end = start + size;
  if (end != at + size + kHugePage) ::munmap(end, static_cast<std::size_t>(at + kHugePage - start));
#ifdef MADV_HUGEPAGE
  ::madvise(start, size, MADV_HUGEPAGE);  // where there are none, the block has small pages
#endif
  return start;
}

}  // namespace

void* Arena::takeLoose(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - sizeof(Loose) - kHugePage) {
    throw std::bad_alloc();
  }
  const std::size_t size = sizeof(Loose) + n;
  const bool huge = size >= kHugePage;
  // Whole pages: a block a little over a number of huge pages (a stack
  // grown to a power of two, with the head) ends in small pages, not in
  // a huge page more.
  static const auto kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t mapped = (size + kPage - 1) / kPage * kPage;
  auto* block = static_cast<Loose*>(huge ? mapHuge(mapped) : ::operator new(size));
  *block = Loose{nullptr, loose_, size, huge ? mapped : 0};
  if (loose_ != nullptr) loose_->prev = block;
  loose_ = block;
  held_ += size;
  return block + 1;
}

void Arena::freeLoose(void* p) noexcept {
  Loose* block = static_cast<Loose*>(p) - 1;
  (block->prev != nullptr ? block->prev->next : loose_) = block->next;
  if (block->next != nullptr) block->next->prev = block->prev;
  held_ -= block->size;
  if (block->mapped != 0) {
    ::munmap(block, block->mapped);
  } else {
    ::operator delete(block);
  }
}

namespace {

// The padding that aligns `p` to `align`.
std::size_t padding(const char* p, std::size_t align) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return (align - (at & (align - 1))) & (align - 1);
}

}  // namespace

// A new block of `size` bytes, or of a huge page (see below) when that
// is what the arena grows by.
Arena::Block* Arena::newBlock(std::size_t size, bool own) {
  const bool huge = !own && nextSize_ == kHugePage;
  void* at = huge ? mapHuge(kHugePage) : ::operator new(size);
  return new (at) Block{blocks_, own ? 0 : size, huge};
}

// A request that does not fit in the current block takes a new block:
// blocks double in size up to the largest the arena was made with (2 MiB
// unless smaller), and a request larger than half a block gets a block of
// its own while the current block stays in use. Blocks of 2 MiB (those of
// a body of many MB) are huge pages mapped by themselves, as loose blocks
// of that size are: from the allocator, a decoding of 30 MB faulted its
// blocks in 4 KiB at a time, and the faults took a fifth of its time. A
// block of its own of a huge page or more is a loose one, mapped so too:
// from the allocator, the texts of a huge answer took a tenth of a second
// a GB to unmap at its end.
void* Arena::grow(std::size_t n, std::size_t align) {
  const std::size_t need = sizeof(Block) + n + align;
  const bool own = need > nextSize_ / 2;
  if (own && need >= kHugePage) return takeLoose(n);  // aligned to 16
  // A large block is mapped by the allocator in whole pages, with a header
  // of its own: a block a little short of a power of two fills its pages.
  const std::size_t size = own                      ? need
                           : nextSize_ == kHugePage ? kHugePage
                                                    : nextSize_ - kAllocatorHeader;
  Block* block = own ? nullptr : spareBlock(size);
  if (block == nullptr) block = newBlock(size, own);
  block->next = blocks_;
  blocks_ = block;
  held_ += size;
  char* start = reinterpret_cast<char*>(block + 1);
  if (own) return start + padding(start, align);
  nextSize_ = std::min(nextSize_ * 2, maxBlock_);
  end_ = reinterpret_cast<char*>(block) + size;
  char* p = start + padding(start, align);
  pos_ = p + n;
  return p;
}

// A region of texts for a text that does not fit in the current one: 4 KiB
// taken from the arena's block, so that texts stay near the values made
// with them (which rendering reads next to them), or the block's rest when
// less than that is left and the text fits in it (else the rest would go
// unused); a text longer than half of a region is taken by itself.
char* Arena::growText(std::size_t n) {
  constexpr std::size_t kTextRegion = std::size_t{4} << 10;
  if (n > kTextRegion / 2) return static_cast<char*>(take(n, 1));
  const auto rest = static_cast<std::size_t>(end_ - pos_);
  const std::size_t region = rest >= n && rest < kTextRegion ? rest : kTextRegion;
  auto* start = static_cast<char*>(take(region, 1));
  textPos_ = start + n;
  textEnd_ = start + region;
  return start;
}

namespace {

// Word-wise compare and copy of 8 <= n bytes, without a call: the texts
// interned are short, and a call to memcmp or memcpy costs more than them.
std::uint64_t wordAt(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Whether the first n bytes of a and b (n > 0; the bytes after them up to
// eight are readable) are the same.
bool sameWords(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 8) {
    if (wordAt(a + i) != wordAt(b + i)) return false;
  }
  return true;
}

// Copies 8 <= n bytes sixteen at a time, the last sixteen (or eight) over
// what came before them.
void copyWords(char* to, const char* from, std::size_t n) noexcept {
  if (n < 16) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
    return;
  }
  for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
  std::memcpy(to + n - 16, from + n - 16, 16);
}

}  // namespace

// Only texts longer than 14 bytes come here.
const char* Arena::copyText(std::string_view text) {
  const std::size_t n = text.size();
  if (n > kInternMax) {
    char* bytes = takeText(n);
    std::memcpy(bytes, text.data(), n);
    return bytes;
  }
  // The slot: a hash of the length and the first and last eight bytes. The
  // last eight are compared first: texts of one kind (addresses, links)
  // often begin alike and end apart.
  const char* s = text.data();
  const std::uint64_t head = wordAt(s);
  const std::uint64_t tail = wordAt(s + n - 8);
  const std::uint64_t hash = (head * 0x9E3779B97F4A7C15ULL) ^ (tail + n);
  Interned& slot = interned_[(hash ^ (hash >> 29)) % kInternSlots];
  if (slot.size == n && wordAt(slot.text + n - 8) == tail && sameWords(slot.text, s, n - 8)) {
    return slot.text;
  }
  if (static_cast<std::size_t>(textEnd_ - textPos_) < n) [[unlikely]]
    return internAfterGrowing(text, slot);
  char* bytes = textPos_;
  textPos_ += n;
  copyWords(bytes, s, n);
  slot = Interned{bytes, n};
  return bytes;
}

// Out of line, so that copyText keeps what it holds in registers without
// saving them first.
const char* Arena::internAfterGrowing(std::string_view text, Interned& slot) {
  char* bytes = growText(text.size());
  copyWords(bytes, text.data(), text.size());
  slot = Interned{bytes, text.size()};
  return bytes;
}

}  // namespace corvanev1::detail
