// The arena of decoded values: one chain of large blocks per decoded body,
// released in one step.
//
// Internal to the value model and the JSON decoder; not part of the public
// API. What the value model promises about values in an arena (immutable,
// shared, copied on write) is described in platform/value.h; this file
// offers the decoder the means to build them.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory_resource>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "../value.h"
#include "short_copy.h"

namespace corvanev1::detail {

class Arena final : public std::pmr::memory_resource {
 public:
  // A new arena with one reference, which the caller holds. Its blocks grow
  // to `maxBlock` bytes at most (see Arena::grow).
  static Arena* New(std::size_t maxBlock = kMaxBlock) { return new Arena(maxBlock); }
  static constexpr std::size_t kMaxBlock = std::size_t{2} << 20;

  void ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Frees every block once the last reference goes.
  void unref() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // `n` bytes aligned to `align` (a power of two, at most 16).
  void* take(std::size_t n, std::size_t align) {
    // Only the padding is computed from the address: no offset is ever
    // applied to a null position, and a huge `n` cannot overflow.
    if (pos_ == nullptr) return grow(n, align);
    const auto at = reinterpret_cast<std::uintptr_t>(pos_);
    const std::size_t pad = (align - (at & (align - 1))) & (align - 1);
    const auto room = static_cast<std::size_t>(end_ - pos_);
    if (pad > room || n > room - pad) return grow(n, align);
    char* p = pos_ + pad;
    pos_ = p + n;
    return p;
  }

  // The bytes of the blocks taken from the heap so far and not given back.
  std::size_t held() const noexcept { return held_; }

  // Asked for through the memory resource, this many bytes and more are a
  // heap block of their own (see do_allocate).
  static constexpr std::size_t kLoose = std::size_t{4} << 10;

  // `n` bytes for the bytes of a text, from regions of their own: among the
  // aligned values a text would leave padding after it.
  char* takeText(std::size_t n) {
    if (static_cast<std::size_t>(textEnd_ - textPos_) < n) return growText(n);
    char* p = textPos_;
    textPos_ += n;
    return p;
  }

  // A copy of `text` in the arena. Texts up to kInternMax bytes that came
  // recently are kept once: records repeat the same names and texts.
  const char* copyText(std::string_view text);

 private:
  explicit Arena(std::size_t maxBlock);
  ~Arena() override;
  void* grow(std::size_t n, std::size_t align);
  char* growText(std::size_t n);
  struct Interned;
  [[gnu::noinline]] const char* internAfterGrowing(std::string_view text, Interned& slot);
  // What is asked for through the memory resource (the storage of lists and
  // maps, and the decoder's scratch stack of list elements) comes from the
  // blocks, but kLoose bytes and more come as a heap block of their own that
  // is freed when given back: the scratch stack grows without leaving its
  // old storage behind, and a list can take the stack's storage over.
  void* do_allocate(std::size_t n, std::size_t align) override {
    return n >= kLoose ? takeLoose(n) : take(n, align);
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override {
    if (n >= kLoose) freeLoose(p);
  }
  void* takeLoose(std::size_t n);
  void freeLoose(void* p) noexcept;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  struct Block {
    Block* next;
    std::size_t size;  // 0 for a block of one request's own
    bool mapped;       // mapped by itself (a huge page), not from the allocator
  };
  Block* newBlock(std::size_t size, bool own);
  static void freeBlock(Block* b) noexcept;
  static void freeBlocks(Block* b) noexcept;
  Block* spareBlock(std::size_t size) noexcept;
  void keepBlocks() noexcept;
  // The first blocks of the arena freed last, kept for the next one: see
  // keepBlocks.
  static std::atomic<Block*> kept_;
  // The head of a loose block; 32 bytes keep what follows aligned to 16.
  struct Loose {
    Loose* prev;
    Loose* next;
    std::size_t size;
    std::size_t mapped;  // the bytes mapped for it by itself, or 0
  };
  struct Interned {
    const char* text = nullptr;
    std::size_t size = 0;
  };
  static constexpr std::size_t kInternMax = 64;
  static constexpr std::size_t kInternSlots = 512;
  Interned interned_[kInternSlots];
  Block* blocks_ = nullptr;
  Block* spare_;  // blocks kept from an arena before, oldest first
  Loose* loose_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;      // the end of the current block
  char* textPos_ = nullptr;  // the current block of texts
  char* textEnd_ = nullptr;
  std::size_t maxBlock_;
  std::size_t nextSize_ = std::size_t{64} << 10;
  std::size_t held_ = 0;
  std::atomic<std::size_t> refs_{1};
};

// A member of an object being decoded, on the decoder's scratch stack. What
// is made here owns nothing outside its arena (a key or text inline or in
// the arena, a list or map held by the arena's containers), so there is
// nothing to release: a member is never destroyed, and cutting the stack
// back costs nothing, where destroying each entry cost as much as making its
// map. ArenaAccess::OwnsNothing checks it in debug builds, and a heap block
// or reference left behind would show as a leak under the sanitizers.
struct Member {
  union {
    MapEntry entry;
  };
  Member() { new (&entry) MapEntry(); }
  Member(Member&& other) noexcept { new (&entry) MapEntry(std::move(other.entry)); }
  Member& operator=(Member&& other) noexcept {
    entry = std::move(other.entry);
    return *this;
  }
  ~Member() {}  // NOLINT(modernize-use-equals-default): the entry is left as it is
};

// Builds values in an arena. A value made here is held by the arena's
// containers (kInArena): it must end up inside a list or map made here, or
// be handed to Adopt before it leaves the decoder.
struct ArenaAccess {
  // Make an absent value (or an empty key) in place: text held inline when
  // short, else its bytes copied into the arena; a number; a boolean.
  static void SetText(Value& v, Arena& arena, std::string_view text) {
    v.kind_ = Value::Kind::Text;
    if (text.size() <= sizeof v.data_) {
      v.aux_ = static_cast<std::uint8_t>(text.size());
      CopyShort(v.data_, text.data(), text.size());
    } else {
      v.aux_ = Value::kArenaText;
      storeText(v.data_, arena.copyText(text), text.size());
    }
  }
  static void SetKey(Key& k, Arena& arena, std::string_view text) {
    const std::size_t n = text.size();
    const char* copy = n < Key::kTag ? nullptr : arena.copyText(text);
    if constexpr (std::endian::native == std::endian::little) {
      // Every byte set in two stores of words made in registers: keys are
      // compared by their bytes soon after, and a load of bytes stored one
      // by one waits for the stores.
      std::uint64_t words[2] = {0, 0};
      if (copy == nullptr) {
        wordsOf(text.data(), n, words);
        words[1] |= static_cast<std::uint64_t>(n) << 56;
      } else {
        std::memcpy(&words[0], &copy, sizeof copy);
        words[1] = static_cast<std::uint64_t>(n) | (std::uint64_t{Key::kArena} << 56);
      }
      std::memcpy(k.data_, words, sizeof words);
    } else {
      std::memset(k.data_, 0, sizeof k.data_);
      if (copy == nullptr) {
        CopyShort(k.data_, text.data(), n);
        k.data_[Key::kTag] = static_cast<char>(n);
      } else {
        storeText(k.data_, copy, n);
        k.data_[Key::kTag] = static_cast<char>(Key::kArena);
      }
    }
  }
  static void SetNumber(Value& v, double d) noexcept { v.setFloat(d, NumberType::Float64); }
  static void SetBool(Value& v, bool b) noexcept {
    v.kind_ = Value::Kind::Bool;
    v.data_[0] = b ? 1 : 0;
  }
  // A pointer and a 48-bit length in 14 bytes, for text in an arena.
  static void storeText(char* data, const char* text, std::size_t size) noexcept {
    std::memcpy(data, &text, sizeof text);
    const std::uint64_t length = size;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(data + 8, &length, 6);
    } else {
      for (int i = 0; i < 6; ++i) data[8 + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  }
  // A list of the n values at `first`, moved into the arena ("[]interface {}").
  static Value MakeList(Arena& arena, Value* first, std::size_t n);
  // A list that takes over `elements` (storage from `arena`), which are left
  // empty.
  static Value TakeList(Arena& arena, List& elements);
  // A map of the entries of first[order[0]], first[order[1]], ... (sorted
  // by key, keys unique), moved into the arena ("map[string]interface {}"),
  // made in `into`, which is absent.
  static void MakeMap(Arena& arena, Member* first, std::span<const std::size_t> order, Value& into);
  // Makes a value built here its holder's own: a list or map takes a
  // reference on the arena, a text is copied to the heap.
  static void Adopt(Value& v);
  // A heap map of the same entries, each adopted.
  static Map AdoptMap(Member* first, std::span<const std::size_t> order);
  // Whether an entry owns nothing outside its arena, as every one made here
  // does (see Member).
  static bool OwnsNothing(const MapEntry& e) noexcept {
    const Value& v = e.value;
    const bool arenaOnly = v.isTrivial() ||
                           (v.kind_ == Value::Kind::Text && v.aux_ == Value::kArenaText) ||
                           (v.isArenaContainer() && (v.aux_ & Value::kShared) == 0);
    return arenaOnly && !e.key.isHeap();
  }
  // A key's bytes, and how they differ from a key's (0: the same short text,
  // or the same text in an arena). Every byte of a key made by SetKey is set.
  using KeyBytes = std::array<char, 16>;
  static KeyBytes BytesOf(const Key& k) noexcept {
    KeyBytes bytes;
    std::memcpy(bytes.data(), k.data_, bytes.size());
    return bytes;
  }
  static std::uint64_t Difference(const Key& a, const KeyBytes& b) noexcept {
    std::uint64_t x[2];
    std::uint64_t y[2];
    std::memcpy(x, a.data_, sizeof x);
    std::memcpy(y, b.data(), sizeof y);
    return (x[0] ^ y[0]) | (x[1] ^ y[1]);
  }
  // A hash of a key's bytes and a count.
  static std::size_t HashOf(const Key& k, std::size_t n) noexcept {
    std::uint64_t x[2];
    std::memcpy(x, k.data_, sizeof x);
    const std::uint64_t h = (x[0] * 0x9E3779B97F4A7C15ULL) ^ (x[1] + n);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }

 private:
  // The n < 16 bytes at `s` as little-endian words, zero past them: at most
  // two loads of each word and no byte read past them.
  static void wordsOf(const char* s, std::size_t n, std::uint64_t (&w)[2]) noexcept {
    if (n >= 8) {
      std::memcpy(&w[0], s, 8);
      if (n > 8) {
        std::memcpy(&w[1], s + n - 8, 8);
        w[1] >>= 8 * (16 - n);
      }
    } else if (n >= 4) {
      std::uint32_t a;
      std::uint32_t b;
      std::memcpy(&a, s, 4);
      std::memcpy(&b, s + n - 4, 4);
      w[0] = a | (std::uint64_t{b} << (8 * (n - 4)));
    } else if (n > 0) {
      const auto byte = [s](std::size_t i) {
        return std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
      };
      w[0] = byte(0) | byte(n / 2) | byte(n - 1);
    }
  }
};

// The entries of first[order[0]], first[order[1]], ..., each moved as it is
// read: a range whose length is known at once (random access, as far as a
// vector built from it asks), so that a map's entries are allocated once and
// moved in a loop that does not check the room left at each.
class Ordered {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = MapEntry;
  using difference_type = std::ptrdiff_t;
  using pointer = MapEntry*;
  using reference = MapEntry&&;

  Ordered(Member* first, const std::size_t* at) noexcept : first_(first), at_(at) {}
  MapEntry&& operator*() const noexcept {
    assert(ArenaAccess::OwnsNothing(first_[*at_].entry));
    return std::move(first_[*at_].entry);
  }
  Ordered& operator++() noexcept {
    ++at_;
    return *this;
  }
  Ordered& operator--() noexcept {
    --at_;
    return *this;
  }
  Ordered& operator+=(difference_type n) noexcept {
    at_ += n;
    return *this;
  }
  difference_type operator-(const Ordered& other) const noexcept { return at_ - other.at_; }
  bool operator==(const Ordered& other) const noexcept { return at_ == other.at_; }

 private:
  Member* first_;
  const std::size_t* at_;
};

// MakeMap and MakeList are defined here, so that they are inlined where an
// object or list closes: a call cost about a sixth of making a small map.
inline void ArenaAccess::MakeMap(Arena& arena, Member* first, std::span<const std::size_t> order,
                                 Value& into) {
  auto* map = new (arena.take(sizeof(Map), alignof(Map))) Map(&arena);
  map->entries_.assign(Ordered(first, order.data()), Ordered(first, order.data() + order.size()));
  into.setPtr(Value::Kind::Map, map, Value::kAnyElements | Value::kInArena);
}

inline Value ArenaAccess::MakeList(Arena& arena, Value* first, std::size_t n) {
  auto* list = new (arena.take(sizeof(List), alignof(List)))
      List(std::make_move_iterator(first), std::make_move_iterator(first + n), &arena);
  Value v;
  v.setPtr(Value::Kind::List, list, Value::kAnyElements | Value::kInArena);
  return v;
}

}  // namespace corvanev1::detail
