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
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <span>
#include <string_view>

#include "value.h"

namespace corvanev1::detail {

class Arena final : public std::pmr::memory_resource {
 public:
  // A new arena with one reference, which the caller holds.
  static Arena* New() { return new Arena(); }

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

  // The bytes of the blocks taken from the heap so far.
  std::size_t held() const noexcept { return held_; }

  // A copy of `text` in the arena. Texts up to kInternMax bytes that came
  // recently are kept once: records repeat the same names and texts.
  const char* copyText(std::string_view text);

 private:
  Arena() = default;
  ~Arena() override;
  void* grow(std::size_t n, std::size_t align);
  void* do_allocate(std::size_t n, std::size_t align) override { return take(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  struct Block {
    Block* next;
  };
  struct Interned {
    const char* text = nullptr;
    std::size_t size = 0;
  };
  static constexpr std::size_t kInternMax = 64;
  static constexpr std::size_t kInternSlots = 512;
  Interned interned_[kInternSlots];
  Block* blocks_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  std::size_t nextSize_ = std::size_t{64} << 10;
  std::size_t held_ = 0;
  std::atomic<std::size_t> refs_{1};
};

// Builds values in an arena. A value made here is held by the arena's
// containers (kInArena): it must end up inside a list or map made here, or
// be handed to Adopt before it leaves the decoder.
struct ArenaAccess {
  // Text: held inline when short, else its bytes are copied into the arena.
  static Value Text(Arena& arena, std::string_view text);
  static Key MakeKey(Arena& arena, std::string_view text);
  // A list of the n values at `first`, moved into the arena ("[]interface {}").
  static Value MakeList(Arena& arena, Value* first, std::size_t n);
  // A map of the entries first[order[0]], first[order[1]], ... (sorted by
  // key, keys unique), moved into the arena ("map[string]interface {}").
  static Value MakeMap(Arena& arena, MapEntry* first, std::span<const std::size_t> order);
  // Makes a value built here its holder's own: a list or map takes a
  // reference on the arena, a text is copied to the heap.
  static void Adopt(Value& v);
  // A heap map of the same entries, each adopted.
  static Map AdoptMap(MapEntry* first, std::span<const std::size_t> order);
  // A key's bytes, and whether a key holds them: the same short text, or the
  // same text in an arena.
  using KeyBytes = std::array<char, 16>;
  static KeyBytes BytesOf(const Key& k) noexcept {
    KeyBytes bytes;
    std::memcpy(bytes.data(), k.data_, bytes.size());
    return bytes;
  }
  static bool SameBytes(const Key& a, const KeyBytes& b) noexcept {
    return std::memcmp(a.data_, b.data(), b.size()) == 0;
  }
};

}  // namespace corvanev1::detail
