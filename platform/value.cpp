// The value model and its default text form; see value.h.
#include "value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "arena.h"
#include "short_copy.h"
#include "utf8.h"

namespace corvanev1 {

namespace detail {

// The boxes behind the reference and stream kinds.
struct RefBox {
  std::shared_ptr<const void> object;  // null for an absent reference
  std::shared_ptr<const Value> view;   // what the reference shows, if known
  std::string typeName;
};

struct StreamBox {
  std::shared_ptr<Reader> stream;
};

char* NewTextBlock(std::string_view text) {
  char* block = static_cast<char*>(::operator new(sizeof(std::size_t) + text.size()));
  const std::size_t size = text.size();
  std::memcpy(block, &size, sizeof size);
  if (!text.empty()) std::memcpy(block + sizeof size, text.data(), text.size());
  return block;
}

void FreeTextBlock(char* block) noexcept { ::operator delete(block); }

std::string_view TextBlockView(const char* block) noexcept {
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  return {block + sizeof size, size};
}

}  // namespace detail

// Gives the implementation in this file access to the private parts of
// Value and Map.
struct ValueAccess {
  static void* ptr(const Value& v) noexcept { return v.ptr(); }
  static bool isArenaContainer(const Value& v) noexcept { return v.isArenaContainer(); }
  static std::uint8_t aux(const Value& v) noexcept { return v.aux_; }
  static void setPtr(Value& v, Value::Kind kind, void* p, std::uint8_t aux = 0) noexcept {
    v.setPtr(kind, p, aux);
  }
  static Map::Entries& entries(Map& m) noexcept { return m.entries_; }
  // A text value's bytes: AsText without the optional, for rendering.
  static std::string_view text(const Value& v) noexcept;
  // The arena of a list or map in one.
  static detail::Arena* arenaOf(const Value& v) noexcept {
    std::pmr::memory_resource* r =
        v.kind() == Value::Kind::List
            ? static_cast<List*>(v.ptr())->get_allocator().resource()
            : static_cast<Map*>(v.ptr())->entries_.get_allocator().resource();
    return static_cast<detail::Arena*>(r);
  }
};

namespace {

using Kind = Value::Kind;

// What a nil list, bytes or map reads as.
const List& emptyList() {
  static const List empty;
  return empty;
}
const Bytes& emptyBytes() {
  static const Bytes empty;
  return empty;
}
const Map& emptyMap() {
  static const Map empty;
  return empty;
}

}  // namespace

Key::Key(std::string_view text) {
  if (text.size() < kTag) {
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
    data_[kTag] = static_cast<char>(text.size());
  } else {
    char* block = detail::NewTextBlock(text);
    std::memcpy(data_, &block, sizeof block);
    data_[kTag] = static_cast<char>(kHeap);
  }
}

Key& Key::operator=(const Key& other) {
  if (this != &other) *this = Key(other);
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  if (this != &other) {
    if (isHeap()) detail::FreeTextBlock(heapBlock());
    std::memcpy(data_, other.data_, sizeof data_);
    other.data_[kTag] = 0;
  }
  return *this;
}

namespace {

// The text of a key or value in an arena (see ArenaAccess::storeText).
std::string_view loadArenaText(const char* data) noexcept {
  const char* text;
  std::memcpy(&text, data, sizeof text);
  std::size_t size = 0;
  for (int i = 0; i < 6; ++i) {
    size |= static_cast<std::size_t>(static_cast<unsigned char>(data[8 + i])) << (8 * i);
  }
  return {text, size};
}

}  // namespace

std::string_view Key::arenaView() const noexcept { return loadArenaText(data_); }

// ---- the arena ----

namespace detail {

constexpr std::size_t kAllocatorHeader = 64;

Arena::~Arena() {
  for (Block* b = blocks_; b != nullptr;) {
    Block* next = b->next;
    ::operator delete(b);
    b = next;
  }
  while (loose_ != nullptr) freeLoose(loose_ + 1);
}

void* Arena::takeLoose(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - sizeof(Loose)) throw std::bad_alloc();
  const std::size_t size = sizeof(Loose) + n;
  auto* block = static_cast<Loose*>(::operator new(size));
  *block = Loose{nullptr, loose_, size, 0};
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
  ::operator delete(block);
}

namespace {

// The padding that aligns `p` to `align`.
std::size_t padding(const char* p, std::size_t align) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return (align - (at & (align - 1))) & (align - 1);
}

}  // namespace

// A request that does not fit in the current block takes a new block:
// blocks double in size up to the largest the arena was made with (2 MiB
// unless smaller), and a request larger than half a block gets a block of
// its own while the current block stays in use.
void* Arena::grow(std::size_t n, std::size_t align) {
  const std::size_t need = sizeof(Block) + n + align;
  const bool own = need > nextSize_ / 2;
  // A large block is mapped by the allocator in whole pages, with a header
  // of its own: a block a little short of a power of two fills its pages.
  const std::size_t size = own ? need : nextSize_ - kAllocatorHeader;
  auto* block = static_cast<Block*>(::operator new(size));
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

bool sameWords(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    if (wordAt(a + i) != wordAt(b + i)) return false;
  }
  return wordAt(a + n - 8) == wordAt(b + n - 8);
}

void copyWords(char* to, const char* from, std::size_t n) noexcept {
  for (std::size_t i = 0; i + 8 < n; i += 8) std::memcpy(to + i, from + i, 8);
  std::memcpy(to + n - 8, from + n - 8, 8);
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
  // The slot: a hash of the length and the first and last eight bytes.
  const std::uint64_t head = wordAt(text.data());
  const std::uint64_t tail = wordAt(text.data() + n - 8);
  const std::uint64_t hash = (head * 0x9E3779B97F4A7C15ULL) ^ (tail + n);
  Interned& slot = interned_[(hash ^ (hash >> 29)) % kInternSlots];
  if (slot.size == n && sameWords(slot.text, text.data(), n)) return slot.text;
  char* bytes = takeText(n);
  copyWords(bytes, text.data(), n);
  slot = Interned{bytes, n};
  return bytes;
}

Value ArenaAccess::MakeList(Arena& arena, Value* first, std::size_t n) {
  auto* list = new (arena.take(sizeof(List), alignof(List))) List(&arena);
  list->reserve(n);
  list->insert(list->end(), std::make_move_iterator(first), std::make_move_iterator(first + n));
  Value v;
  v.setPtr(Value::Kind::List, list, Value::kAnyElements | Value::kInArena);
  return v;
}

Value ArenaAccess::TakeList(Arena& arena, List& elements) {
  auto* list = new (arena.take(sizeof(List), alignof(List))) List(std::move(elements));
  Value v;
  v.setPtr(Value::Kind::List, list, Value::kAnyElements | Value::kInArena);
  return v;
}

void ArenaAccess::MakeMap(Arena& arena, MapEntry* first, std::span<const std::size_t> order,
                          Value& into) {
  auto* map = new (arena.take(sizeof(Map), alignof(Map))) Map(&arena);
  map->entries_.reserve(order.size());
  for (const std::size_t i : order) map->entries_.push_back(std::move(first[i]));
  into.setPtr(Value::Kind::Map, map, Value::kAnyElements | Value::kInArena);
}

void ArenaAccess::Adopt(Value& v) {
  if (v.isArenaContainer() && (v.aux_ & Value::kInArena) != 0) {
    ValueAccess::arenaOf(v)->ref();
    v.aux_ = static_cast<std::uint8_t>((v.aux_ & ~Value::kInArena) | Value::kShared);
  } else if (v.kind_ == Value::Kind::Text && v.aux_ == Value::kArenaText) {
    v = Value(*v.AsText());
  }
}

Map ArenaAccess::AdoptMap(MapEntry* first, std::span<const std::size_t> order) {
  Map m;
  m.entries_.reserve(order.size());
  for (const std::size_t i : order) {
    MapEntry& e = first[i];
    Adopt(e.value);
    if (static_cast<unsigned char>(e.key.data_[Key::kTag]) == Key::kArena) {
      m.entries_.push_back(MapEntry{Key(e.key.view()), std::move(e.value)});
    } else {
      m.entries_.push_back(std::move(e));
    }
  }
  return m;
}

}  // namespace detail

// ---- number type names ----

std::string_view NumberTypeName(NumberType type) noexcept {
  switch (type) {
    case NumberType::Int: return "int";
    case NumberType::Int8: return "int8";
    case NumberType::Int16: return "int16";
    case NumberType::Int32: return "int32";
    case NumberType::Int64: return "int64";
    case NumberType::Uint: return "uint";
    case NumberType::Uint8: return "uint8";
    case NumberType::Uint16: return "uint16";
    case NumberType::Uint32: return "uint32";
    case NumberType::Uint64: return "uint64";
    case NumberType::Uintptr: return "uintptr";
    case NumberType::Float32: return "float32";
    case NumberType::Float64: return "float64";
  }
  return "float64";
}

// ---- construction ----

void Value::setText(std::string_view text) {
  if (text.size() <= sizeof data_) {
    kind_ = Kind::Text;
    aux_ = static_cast<std::uint8_t>(text.size());
    if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  } else {
    setPtr(Kind::Text, detail::NewTextBlock(text), kHeapText);
  }
}

Value::Value(const char* text) {
  setAbsent();
  if (text != nullptr) setText(text);
}

Value::Value(std::string_view text) {
  setAbsent();
  setText(text);
}

Value::Value(Bytes bytes) {
  setAbsent();
  setPtr(Kind::Bytes, new Bytes(std::move(bytes)));
}

Value::Value(List items) {
  setAbsent();
  setPtr(Kind::List, new List(std::move(items)));
}

Value::Value(Map map) {
  setAbsent();
  setPtr(Kind::Map, new Map(std::move(map)));
}

Value::Value(Record record) {
  setAbsent();
  setPtr(Kind::Record, new Record(std::move(record)));
}

Value::Value(std::shared_ptr<Reader> stream, int) {
  setAbsent();
  setPtr(Kind::Stream, new detail::StreamBox{std::move(stream)});
}

Value Value::Integer(std::int64_t n, NumberType type) noexcept {
  Value v;
  if (type > NumberType::Int64) type = NumberType::Int64;
  v.setInt(n, type);
  return v;
}

Value Value::Unsigned(std::uint64_t n, NumberType type) noexcept {
  Value v;
  if (type < NumberType::Uint || type > NumberType::Uintptr) type = NumberType::Uint64;
  v.setUint(n, type);
  return v;
}

Value Value::FromBytes(std::string_view bytes) { return Value(Bytes(bytes.begin(), bytes.end())); }

Value Value::FixedArray(List items) {
  Value v;
  v.setPtr(Kind::Array, new List(std::move(items)));
  return v;
}

Value Value::AnyList(List items) {
  Value v;
  v.setPtr(Kind::List, new List(std::move(items)), kAnyElements);
  return v;
}

Value Value::AnyMap(Map map) {
  Value v;
  v.setPtr(Kind::Map, new Map(std::move(map)), kAnyElements);
  return v;
}

Value Value::NilList() {
  Value v;
  v.setPtr(Kind::List, nullptr);
  return v;
}

Value Value::NilBytes() {
  Value v;
  v.setPtr(Kind::Bytes, nullptr);
  return v;
}

Value Value::NilMap() {
  Value v;
  v.setPtr(Kind::Map, nullptr, kAnyElements);
  return v;
}

Value Value::RefTo(Value target) { return RefTo(std::make_shared<const Value>(std::move(target))); }

Value Value::RefTo(std::shared_ptr<const Value> target) {
  std::string typeName = "*";
  typeName += target ? target->TypeName() : std::string("interface {}");
  std::shared_ptr<const void> object = target;
  Value v;
  v.setPtr(Kind::Reference,
           new detail::RefBox{std::move(object), std::move(target), std::move(typeName)});
  return v;
}

Value Value::RefToObject(std::shared_ptr<const void> object, std::string typeName) {
  Value v;
  v.setPtr(Kind::Reference, new detail::RefBox{std::move(object), nullptr, std::move(typeName)});
  return v;
}

Value Value::RefToObject(std::shared_ptr<const void> object, Value view, std::string typeName) {
  std::shared_ptr<const Value> shown;
  if (object) shown = std::make_shared<const Value>(std::move(view));
  Value v;
  v.setPtr(Kind::Reference,
           new detail::RefBox{std::move(object), std::move(shown), std::move(typeName)});
  return v;
}

// ---- copying and destruction ----

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

// Deep copy without recursion: each container is allocated with its final
// size and absent elements, and the elements that are not inline values are
// queued as (source, destination) jobs.
void Value::copyFrom(const Value& other) {
  struct Job {
    const Value* from;
    Value* to;
  };
  std::vector<Job> jobs;
  auto copyOne = [&jobs](const Value& from, Value& to) {
    if (from.isTrivial()) {
      to.rawCopy(from);
      return;
    }
    void* p = from.ptr();
    if (from.isArenaContainer()) {  // shared, not copied
      ValueAccess::arenaOf(from)->ref();
      to.setPtr(from.kind_, p, static_cast<std::uint8_t>((from.aux_ & kAnyElements) | kShared));
      return;
    }
    switch (from.kind_) {
      case Kind::Text: to.setText(*from.AsText()); return;
      case Kind::Bytes:
        to.setPtr(Kind::Bytes, p ? new Bytes(*static_cast<Bytes*>(p)) : nullptr, from.aux_);
        return;
      case Kind::List:
      case Kind::Array: {
        if (p == nullptr) {
          to.setPtr(from.kind_, nullptr, from.aux_);
          return;
        }
        const List& src = *static_cast<List*>(p);
        auto* dst = new List(src.size());
        to.setPtr(from.kind_, dst, from.aux_);
        for (std::size_t i = 0; i < src.size(); ++i) {
          if (src[i].isTrivial()) {
            (*dst)[i].rawCopy(src[i]);
          } else {
            jobs.push_back({&src[i], &(*dst)[i]});
          }
        }
        return;
      }
      case Kind::Map: {
        if (p == nullptr) {
          to.setPtr(Kind::Map, nullptr, from.aux_);
          return;
        }
        const auto& src = static_cast<Map*>(p)->entries();
        auto* dst = new Map();
        to.setPtr(Kind::Map, dst, from.aux_);
        auto& entries = ValueAccess::entries(*dst);
        entries.reserve(src.size());
        for (const MapEntry& e : src) {
          entries.push_back(MapEntry{e.key, Value()});
          if (e.value.isTrivial()) {
            entries.back().value.rawCopy(e.value);
          } else {
            jobs.push_back({&e.value, &entries.back().value});
          }
        }
        return;
      }
      case Kind::Record: {
        const Record& src = *static_cast<Record*>(p);
        auto* dst = new Record{src.typeName, {}};
        to.setPtr(Kind::Record, dst);
        dst->fields.reserve(src.fields.size());
        for (const Field& f : src.fields) {
          dst->fields.push_back(Field{f.name, Value(), f.jsonName, f.omitEmpty});
        }
        for (std::size_t i = 0; i < src.fields.size(); ++i) {
          jobs.push_back({&src.fields[i].value, &dst->fields[i].value});
        }
        return;
      }
      case Kind::Reference:
        to.setPtr(Kind::Reference, new detail::RefBox(*static_cast<detail::RefBox*>(p)));
        return;
      case Kind::Stream:
        to.setPtr(Kind::Stream, new detail::StreamBox(*static_cast<detail::StreamBox*>(p)));
        return;
      default: return;
    }
  };
  try {
    copyOne(other, *this);
    while (!jobs.empty()) {
      Job job = jobs.back();
      jobs.pop_back();
      copyOne(*job.from, *job.to);
    }
  } catch (...) {
    // Everything built so far is a valid value; free it and pass bad_alloc on.
    release();
    throw;
  }
}

namespace {

// True for a container that holds at least one element: destroying it
// could recurse, so release() queues it instead.
bool hasElements(const Value& v) noexcept {
  void* p = ValueAccess::ptr(v);
  if (ValueAccess::isArenaContainer(v)) return false;  // released by its arena
  switch (v.kind()) {
    case Kind::List:
    case Kind::Array: return p != nullptr && !static_cast<List*>(p)->empty();
    case Kind::Map: return p != nullptr && !static_cast<Map*>(p)->empty();
    case Kind::Record: return !static_cast<Record*>(p)->fields.empty();
    default: return false;
  }
}

}  // namespace

// Frees the payload without recursion: before a container is deleted, its
// elements that are non-empty containers themselves are moved out into a
// work list, so deleting it only frees leaves; the work list is then emptied
// the same way.
void Value::release() noexcept {
  std::vector<Value> pending;
  auto freeOne = [&pending](Value& v) noexcept {
    void* p = v.ptr();
    if (v.isArenaContainer()) {  // its arena frees it
      if ((v.aux_ & kShared) != 0) ValueAccess::arenaOf(v)->unref();
      v.setAbsent();
      return;
    }
    auto detach = [&pending](Value& element) {
      if (hasElements(element)) pending.push_back(std::move(element));
    };
    switch (v.kind_) {
      case Kind::Text:
        if (v.aux_ == kHeapText) detail::FreeTextBlock(static_cast<char*>(p));
        break;
      case Kind::Bytes: delete static_cast<Bytes*>(p); break;
      case Kind::List:
      case Kind::Array:
        if (p) {
          for (Value& e : *static_cast<List*>(p)) detach(e);
          delete static_cast<List*>(p);
        }
        break;
      case Kind::Map:
        if (p) {
          for (MapEntry& e : ValueAccess::entries(*static_cast<Map*>(p))) detach(e.value);
          delete static_cast<Map*>(p);
        }
        break;
      case Kind::Record:
        for (Field& f : static_cast<Record*>(p)->fields) detach(f.value);
        delete static_cast<Record*>(p);
        break;
      case Kind::Reference: delete static_cast<detail::RefBox*>(p); break;
      case Kind::Stream: delete static_cast<detail::StreamBox*>(p); break;
      default: break;
    }
    v.setAbsent();
  };
  freeOne(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    freeOne(v);
  }
}

void Value::detach() {
  void* p = ptr();
  detail::Arena* arena = ValueAccess::arenaOf(*this);
  const bool shared = (aux_ & kShared) != 0;
  const auto any = static_cast<std::uint8_t>(aux_ & kAnyElements);
  // The copies of the elements share the arena in turn.
  if (kind_ == Kind::List) {
    setPtr(Kind::List, new List(*static_cast<const List*>(p)), any);
  } else {
    setPtr(Kind::Map, new Map(*static_cast<const Map*>(p)), any);
  }
  if (shared) arena->unref();
}

// ---- inspection ----

bool Value::IsNil() const noexcept {
  switch (kind_) {
    case Kind::Absent: return true;
    case Kind::Bytes:
    case Kind::List:
    case Kind::Map: return ptr() == nullptr;
    case Kind::Reference: return static_cast<detail::RefBox*>(ptr())->object == nullptr;
    default: return false;
  }
}

std::optional<NumberType> Value::numberType() const noexcept {
  if (kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float) {
    return static_cast<NumberType>(aux_);
  }
  return std::nullopt;
}

std::optional<bool> Value::AsBool() const noexcept {
  if (kind_ != Kind::Bool) return std::nullopt;
  return data_[0] != 0;
}

std::optional<std::int64_t> Value::AsInt() const noexcept {
  if (kind_ == Kind::Int) {
    std::int64_t n;
    std::memcpy(&n, data_, sizeof n);
    return n;
  }
  if (kind_ == Kind::Uint) {
    std::uint64_t n;
    std::memcpy(&n, data_, sizeof n);
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Value::AsUint() const noexcept {
  if (kind_ == Kind::Uint) {
    std::uint64_t n;
    std::memcpy(&n, data_, sizeof n);
    return n;
  }
  if (kind_ == Kind::Int) {
    std::int64_t n;
    std::memcpy(&n, data_, sizeof n);
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> Value::AsFloat() const noexcept {
  if (kind_ != Kind::Float) return std::nullopt;
  double d;
  std::memcpy(&d, data_, sizeof d);
  return d;
}

std::optional<std::string_view> Value::AsText() const noexcept {
  if (kind_ != Kind::Text) return std::nullopt;
  if (aux_ == kHeapText) return detail::TextBlockView(static_cast<char*>(ptr()));
  if (aux_ == kArenaText) return loadArenaText(data_);
  return std::string_view(data_, aux_);
}

const Bytes* Value::AsBytes() const noexcept {
  if (kind_ != Kind::Bytes) return nullptr;
  return ptr() ? static_cast<const Bytes*>(ptr()) : &emptyBytes();
}

Bytes* Value::MutableBytes() {
  if (kind_ != Kind::Bytes) return nullptr;
  if (!ptr()) setPtr(Kind::Bytes, new Bytes());
  return static_cast<Bytes*>(ptr());
}

const List* Value::AsList() const noexcept { return kind_ == Kind::List ? Elements() : nullptr; }

List* Value::MutableList() { return kind_ == Kind::List ? MutableElements() : nullptr; }

const List* Value::Elements() const noexcept {
  if (kind_ != Kind::List && kind_ != Kind::Array) return nullptr;
  return ptr() ? static_cast<const List*>(ptr()) : &emptyList();
}

List* Value::MutableElements() {
  if (kind_ != Kind::List && kind_ != Kind::Array) return nullptr;
  if (isArenaContainer()) detach();
  if (!ptr()) setPtr(kind_, new List(), aux_);
  return static_cast<List*>(ptr());
}

const Map* Value::AsMap() const noexcept {
  if (kind_ != Kind::Map) return nullptr;
  return ptr() ? static_cast<const Map*>(ptr()) : &emptyMap();
}

Map* Value::MutableMap() {
  if (kind_ != Kind::Map) return nullptr;
  if (isArenaContainer()) detach();
  if (!ptr()) setPtr(Kind::Map, new Map(), aux_);
  return static_cast<Map*>(ptr());
}

const Record* Value::AsRecord() const noexcept {
  return kind_ == Kind::Record ? static_cast<const Record*>(ptr()) : nullptr;
}

Record* Value::MutableRecord() noexcept {
  return kind_ == Kind::Record ? static_cast<Record*>(ptr()) : nullptr;
}

const Value* Value::Referent() const noexcept {
  if (kind_ != Kind::Reference) return nullptr;
  return static_cast<detail::RefBox*>(ptr())->view.get();
}

const void* Value::Address() const noexcept {
  if (kind_ == Kind::Reference) return static_cast<detail::RefBox*>(ptr())->object.get();
  if (kind_ == Kind::Stream) return static_cast<detail::StreamBox*>(ptr())->stream.get();
  return nullptr;
}

std::shared_ptr<Reader> Value::AsStream() const noexcept {
  if (kind_ != Kind::Stream) return nullptr;
  return static_cast<detail::StreamBox*>(ptr())->stream;
}

// ---- type names ----

namespace {

bool isScalar(Kind k) {
  return k == Kind::Bool || k == Kind::Int || k == Kind::Uint || k == Kind::Float ||
         k == Kind::Text || k == Kind::Bytes;
}

// The element type of a list or map: the common type of its elements when
// they are all scalars of one type, else "interface {}". Looks one level
// deep only, so it never recurses.
template <class Range, class Get>
std::string elementTypeName(const Range& elements, Get get, bool any) {
  if (any || elements.empty()) return "interface {}";
  const Value& first = get(*elements.begin());
  if (!isScalar(first.kind())) return "interface {}";
  for (const auto& e : elements) {
    const Value& v = get(e);
    if (v.kind() != first.kind() || v.numberType() != first.numberType()) return "interface {}";
  }
  return first.TypeName();
}

}  // namespace

std::string Value::TypeName() const {
  switch (kind_) {
    case Kind::Absent: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float: return std::string(NumberTypeName(static_cast<NumberType>(aux_)));
    case Kind::Text: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::List:
    case Kind::Array: {
      std::string name = "[";
      if (kind_ == Kind::Array) name += std::to_string(Elements()->size());
      name += ']';
      name += elementTypeName(
          *Elements(), [](const Value& v) -> const Value& { return v; },
          (aux_ & kAnyElements) != 0);
      return name;
    }
    case Kind::Map: {
      std::string name = "map[string]";
      name += elementTypeName(
          *AsMap(), [](const MapEntry& e) -> const Value& { return e.value; },
          (aux_ & kAnyElements) != 0);
      return name;
    }
    case Kind::Record: {
      const std::string& name = static_cast<Record*>(ptr())->typeName;
      return name.empty() ? "struct {}" : name;
    }
    case Kind::Reference: return static_cast<detail::RefBox*>(ptr())->typeName;
    case Kind::Stream: return "io.Reader";
  }
  return "<nil>";
}

// ---- the default text form ----

namespace {

using detail::CopyShort;
using detail::kShortCopyMax;

// Where rendered text goes: the end of a string, or a block of kTextBlock
// bytes handed to a sink each time it fills (the one block is reused).
//
// A string grows in place, by doubling, up to kChainBlock; text beyond that
// goes to a chain of blocks of that size, joined onto the string at the end
// in one step. Growing a large string by doubling would fill every new
// buffer with zeros and copy everything written so far, again and again.
class TextOut {
 public:
  static constexpr std::size_t kTextBlock = std::size_t{256} << 10;
  static constexpr std::size_t kChainBlock = std::size_t{1} << 20;

  explicit TextOut(std::string& target) : target_(&target) {
    setBuffer(target, std::max<std::size_t>(target.size() + 64, target.capacity()), target.size());
  }
  explicit TextOut(const TextSink& sink) : sink_(&sink), block_(new char[kTextBlock]) {
    base_ = pos_ = block_.get();
    end_ = base_ + kTextBlock;
  }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  void operator+=(char c) {
    if (pos_ == end_) makeRoom(1);
    *pos_++ = c;
  }
  void operator+=(std::string_view text) { append(text); }
  void append(const char* first, const char* last) {
    append(std::string_view(first, static_cast<std::size_t>(last - first)));
  }
  void append(std::size_t n, char c) {
    if (room() < n) makeRoom(n);
    std::memset(pos_, c, n);
    pos_ += n;
  }
  void append(std::string_view text) {
    if (text.size() <= kShortCopyMax && text.size() <= room()) {
      CopyShort(pos_, text.data(), text.size());
      pos_ += text.size();
      return;
    }
    appendLong(text);
  }

  // Where the next n bytes (n at most kTextBlock) can be written directly;
  // wrote() then tells where they end.
  char* reserve(std::size_t n) {
    if (room() < n) makeRoom(n);
    return pos_;
  }
  void wrote(char* end) noexcept { pos_ = end; }

  // True once the sink refused a block: nothing more goes out.
  bool failed() const noexcept { return failed_; }

  // Ends the text: the string gets its final size, the sink the last block.
  bool finish() {
    if (target_ != nullptr) {
      joinChain();
      return true;
    }
    flush();
    return !failed_;
  }

 private:
  // A block of the chain and the bytes written to it.
  struct Chained {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
  };

  std::size_t room() const noexcept { return static_cast<std::size_t>(end_ - pos_); }

  // Out of line, so that the short path of append() stays small enough to
  // be inlined wherever it is called.
  [[gnu::noinline]] void appendLong(std::string_view text) {
    if (sink_ != nullptr && text.size() > kTextBlock) {  // too large for a block: as it is
      flush();
      if (!failed_) failed_ = !(*sink_)(text);
      return;
    }
    if (sink_ != nullptr && room() < text.size()) {
      // The block is filled before it goes, so that each is whole.
      const std::size_t head = room();
      std::memcpy(pos_, text.data(), head);
      pos_ += head;
      text.remove_prefix(head);
      flush();
    }
    if (room() < text.size()) makeRoom(text.size());
    std::memcpy(pos_, text.data(), text.size());
    pos_ += text.size();
  }

  [[gnu::noinline]] void makeRoom(std::size_t n) {
    if (sink_ != nullptr) return flush();
    const auto used = static_cast<std::size_t>(pos_ - base_);
    const std::size_t grown = std::max(2 * target_->size(), used + n);
    if (chain_.empty() && grown <= kChainBlock) return setBuffer(*target_, grown, used);
    // What is written stays where it is; what follows goes to a new block.
    if (chain_.empty()) {
      target_->resize(used);
    } else {
      chain_.back().size = used;
    }
    const std::size_t size = std::max(kChainBlock, n);
    chain_.push_back(Chained{std::unique_ptr<char[]>(new char[size]), 0});
    base_ = pos_ = chain_.back().bytes.get();
    end_ = base_ + size;
  }

  // Writes go to `target`, resized to `size`, after its first `used` bytes.
  void setBuffer(std::string& target, std::size_t size, std::size_t used) {
    target.resize(size);
    base_ = target.data();
    pos_ = base_ + used;
    end_ = base_ + size;
  }

  void joinChain() {
    const auto used = static_cast<std::size_t>(pos_ - base_);
    if (chain_.empty()) return target_->resize(used);
    chain_.back().size = used;
    std::size_t total = target_->size();
    for (const Chained& block : chain_) total += block.size;
    target_->reserve(total);
    for (const Chained& block : chain_) target_->append(block.bytes.get(), block.size);
    chain_.clear();
  }

  void flush() {
    if (pos_ != base_ && !failed_) {
      failed_ = !(*sink_)(std::string_view(base_, static_cast<std::size_t>(pos_ - base_)));
    }
    pos_ = base_;
  }

  std::string* target_ = nullptr;
  std::vector<Chained> chain_;
  const TextSink* sink_ = nullptr;
  std::unique_ptr<char[]> block_;
  char* base_ = nullptr;
  char* pos_ = nullptr;
  char* end_ = nullptr;
  bool failed_ = false;
};

void appendAddress(TextOut& out, const void* p) {
  char buf[2 + 2 * sizeof(std::uintptr_t)];
  auto r = std::to_chars(buf, buf + sizeof buf, reinterpret_cast<std::uintptr_t>(p), 16);
  out += "0x";
  out.append(buf, r.ptr);
}

// The decimal digits of n, written backwards so that they end at `end`;
// returns where they start. Two digits a step, from a table.
char* digitsBefore(char* end, std::uint64_t n) noexcept {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  while (n >= 100) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * (n % 100), 2);
    n /= 100;
  }
  if (n >= 10) {
    end -= 2;
    std::memcpy(end, kPairs + 2 * n, 2);
  } else {
    *--end = static_cast<char>('0' + n);
  }
  return end;
}

template <class T>
void appendInteger(TextOut& out, T n) {
  char buf[24];
  char* const end = buf + sizeof buf;
  if constexpr (std::is_signed_v<T>) {
    if (n < 0) {
      // The magnitude in unsigned arithmetic, where even the most negative
      // number has one.
      char* first = digitsBefore(end, 0 - static_cast<std::uint64_t>(n));
      *--first = '-';
      return out.append(first, end);
    }
  }
  out.append(digitsBefore(end, static_cast<std::uint64_t>(n)), end);
}

// A number given by its significant digits ("12345", no leading or trailing
// zeros but for zero itself; at most 17) and the decimal exponent of the
// first one, in the layout of printf's %g: plain decimal when the exponent is
// in [-4, 6), otherwise mantissa "e" sign and at least two exponent digits.
void appendDecimal(TextOut& out, bool negative, std::string_view digits, int exponent) {
  if (exponent < -4 || exponent >= 6) {
    char* p = out.reserve(digits.size() + 8);  // "-" "d." "e+308"
    if (negative) *p++ = '-';
    *p++ = digits[0];
    if (digits.size() > 1) {
      *p++ = '.';
      CopyShort(p, digits.data() + 1, digits.size() - 1);
      p += digits.size() - 1;
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude >= 100) {
      *p++ = static_cast<char>('0' + magnitude / 100);
      magnitude %= 100;
    }
    *p++ = static_cast<char>('0' + magnitude / 10);
    *p++ = static_cast<char>('0' + magnitude % 10);
    out.wrote(p);
    return;
  }
  if (negative) out += '-';
  if (exponent >= 0) {
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out.append(digits);
      out.append(whole - digits.size(), '0');
    } else {
      out.append(digits.substr(0, whole));
      out += '.';
      out.append(digits.substr(whole));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out.append(digits);
  }
}

// A whole number below 2^53 in magnitude: every such integer is a double
// whose shortest round-trip digits are its own decimal digits without their
// trailing zeros (any other digit string lies at least 1, a whole ulp or
// more, away from it). Below 10^6 that is just the integer, the form most
// decoded JSON numbers take.
bool appendWholeDouble(TextOut& out, double f) {
  if (!(std::fabs(f) < 9007199254740992.0) || f != std::trunc(f)) return false;
  char buf[24];
  char* end = buf + sizeof buf;
  char* first = digitsBefore(end, static_cast<std::uint64_t>(std::fabs(f)));
  const int exponent = static_cast<int>(end - first) - 1;
  if (exponent < 6) {
    if (std::signbit(f)) *--first = '-';
    out.append(first, end);
    return true;
  }
  while (end[-1] == '0') --end;  // the first digit is not zero
  appendDecimal(out, std::signbit(f),
                std::string_view(first, static_cast<std::size_t>(end - first)), exponent);
  return true;
}

// The shortest decimal that reads back as the same number (see
// appendDecimal for the layout). The digits come from std::to_chars
// (shortest round trip) in scientific form.
template <class F>
void appendFloatOf(TextOut& out, F f) {
  if constexpr (std::is_same_v<F, double>) {
    if (appendWholeDouble(out, f)) return;  // NaN and the infinities are not whole
  }
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));  // "-1.2345e+06"
  const bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  // The significant digits without the point: "12345".
  std::array<char, 64> digitBuf{};
  std::size_t nd = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[nd++] = c;
  }
  appendDecimal(out, negative, std::string_view(digitBuf.data(), nd), exponent);
}

}  // namespace

std::string_view ValueAccess::text(const Value& v) noexcept {
  if (v.aux_ == Value::kArenaText) return loadArenaText(v.data_);
  if (v.aux_ == Value::kHeapText) return detail::TextBlockView(static_cast<char*>(v.ptr()));
  return {v.data_, v.aux_};
}

namespace {

// Text, a boolean or a whole float64 with the verb %v (text also with %s),
// written in line: what decoded JSON is mostly made of. False for anything
// else, which appendLeaf writes.
bool appendCommonScalar(TextOut& out, const Value& v, char verb) {
  switch (v.kind()) {
    case Kind::Text:
      if (verb != 'v' && verb != 's') return false;
      out.append(ValueAccess::text(v));
      return true;
    case Kind::Bool:
      if (verb != 'v') return false;
      out.append(*v.AsBool() ? std::string_view("true") : std::string_view("false"));
      return true;
    case Kind::Float:
      return verb == 'v' && v.numberType() == NumberType::Float64 &&
             appendWholeDouble(out, *v.AsFloat());
    default: return false;
  }
}

// Writes a scalar, or any value that is shown without looking inside it
// (a nested reference, a stream), with `verb`.
void appendLeaf(TextOut& out, const Value& v, char verb);
void appendValue(TextOut& out, const Value& root, char verb);

bool isContainer(Kind k) {
  return k == Kind::List || k == Kind::Array || k == Kind::Map || k == Kind::Record;
}

// "%!d(string=abc)": a verb that does not suit its argument. The verb is
// one character, of one or more bytes.
void appendBadVerb(TextOut& out, const Value& v, std::string_view verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (v.IsAbsent()) {
    out += "<nil>";
  } else {
    out += v.TypeName();
    out += '=';
    if (isContainer(v.kind())) {
      appendValue(out, v, 'v');
    } else {
      appendLeaf(out, v, 'v');
    }
  }
  out += ')';
}

void appendLeaf(TextOut& out, const Value& v, char verb) {
  switch (v.kind()) {
    case Kind::Absent:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      out += "<nil>";
      return;
    case Kind::Bool:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      out += *v.AsBool() ? "true" : "false";
      return;
    case Kind::Int:
    case Kind::Uint:
      if (verb != 'v' && verb != 'd') return appendBadVerb(out, v, {&verb, 1});
      if (v.kind() == Kind::Int) {
        appendInteger(out, *v.AsInt());
      } else {
        appendInteger(out, *v.AsUint());
      }
      return;
    case Kind::Float:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      if (v.numberType() == NumberType::Float32) {
        appendFloatOf(out, static_cast<float>(*v.AsFloat()));
      } else {
        appendFloatOf(out, *v.AsFloat());
      }
      return;
    case Kind::Text:
      if (verb != 'v' && verb != 's') return appendBadVerb(out, v, {&verb, 1});
      out += *v.AsText();
      return;
    case Kind::Bytes: {
      const Bytes& bytes = *v.AsBytes();
      if (verb == 's') {
        out.append(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return;
      }
      if (verb != 'v' && verb != 'd') return appendBadVerb(out, v, {&verb, 1});
      out += '[';
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        appendInteger(out, static_cast<unsigned>(bytes[i]));
      }
      out += ']';
      return;
    }
    case Kind::Reference:
    case Kind::Stream:
      if (verb != 'v') return appendBadVerb(out, v, {&verb, 1});
      if (v.IsNil()) {
        out += "<nil>";
      } else {
        appendAddress(out, v.Address());
      }
      return;
    default: return;  // containers are written by appendValue
  }
}

// A map entry's key and ":", after a space unless it is the first entry.
// A short key (most are) goes in one copy of fixed size.
void appendKey(TextOut& out, std::string_view key, bool separated) {
  if (key.size() > kShortCopyMax) {
    if (separated) out += ' ';
    out += key;
    out += ':';
    return;
  }
  char* p = out.reserve(kShortCopyMax + 2);
  *p = ' ';
  p += separated ? 1 : 0;
  CopyShort(p, key.data(), key.size());
  p += key.size();
  *p++ = ':';
  out.wrote(p);
}

// Writes a value with a verb without recursion. Each open container (list,
// fixed-size array, map or record) is a frame on an explicit stack; the
// elements of the innermost one are written in a row until one of them is
// a container, which opens the next frame, or the container ends.
class Renderer {
 public:
  Renderer(TextOut& out, char verb) : out_(out), verb_(verb) {}

  void run(const Value& root) {
    open(outermost(root));
    drain();
  }

 private:
  // Writes what is open, to its end.
  void drain() {
    while (!stack_.empty() && !out_.failed()) {
      if (const Value* nested = writeElements(stack_.back())) {
        open(*nested);
        continue;
      }
      out_ += stack_.back().kind == Kind::Record ? '}' : ']';
      stack_.pop_back();
    }
  }

  // An open container: its elements (Values, MapEntries or Fields), how
  // many were written, how many there are.
  struct Frame {
    const void* items;
    std::size_t next;
    std::size_t size;
    Kind kind;
  };

  // At the outermost level only, a reference to a record, list, array or
  // map shows "&" and what it refers to.
  const Value& outermost(const Value& root) {
    if (!root.IsReference() || root.IsNil()) return root;
    const Value* target = root.Referent();
    if (target == nullptr || !isContainer(target->kind())) return root;
    out_ += '&';
    return *target;
  }

  // Writes a scalar, or opens a container (and closes it at once when empty).
  void open(const Value& v) {
    const void* items = nullptr;
    std::size_t size = 0;
    switch (v.kind()) {
      case Kind::List:
      case Kind::Array: {
        out_ += '[';
        const List& list = *v.Elements();
        items = list.data();
        size = list.size();
        break;
      }
      case Kind::Map: {
        out_ += std::string_view("map[");
        const Map::Entries& entries = v.AsMap()->entries();
        items = entries.data();
        size = entries.size();
        break;
      }
      case Kind::Record: {
        out_ += '{';
        const Record& record = *v.AsRecord();
        items = record.fields.data();
        size = record.fields.size();
        break;
      }
      default: return writeScalar(v);
    }
    if (size == 0) {
      out_ += v.IsRecord() ? '}' : ']';
    } else {
      stack_.push_back(Frame{items, 0, size, v.kind()});
    }
  }

  const Value* writeElements(Frame& top) {
    switch (top.kind) {
      case Kind::Map: return writeItems<MapEntry>(top);
      case Kind::Record: return writeItems<Field>(top);
      default: return writeItems<Value>(top);
    }
  }

  // Writes the elements of `top` from the next one on; stops after the
  // separator (and key) of an element that is a container, and returns it.
  // Null at the end of the container. (The frame is read into locals once:
  // every byte written might alias it, as far as the compiler knows.)
  template <class Item>
  const Value* writeItems(Frame& top) {
    const auto* items = static_cast<const Item*>(top.items);
    const std::size_t size = top.size;
    for (std::size_t i = top.next; i < size && !out_.failed(); ++i) {
      const Value& v = separate(items[i], i > 0);
      if (isContainer(v.kind())) {
        top.next = i + 1;
        return &v;
      }
      writeScalar(v);
    }
    top.next = size;
    return nullptr;
  }

  // The separator before an element (and a map entry's key); the element's value.
  const Value& separate(const Value& v, bool separated) {
    if (separated) out_ += ' ';
    return v;
  }
  const Value& separate(const Field& f, bool separated) { return separate(f.value, separated); }
  const Value& separate(const MapEntry& e, bool separated) {
    writeKey(e.key.view(), separated);
    return e.value;
  }

  void writeKey(std::string_view key, bool separated) {
    if (verb_ == 'v' || verb_ == 's') return appendKey(out_, key, separated);
    if (separated) out_ += ' ';
    appendBadVerb(out_, Value(key), {&verb_, 1});
    out_ += ':';
  }

  void writeScalar(const Value& v) {
    if (!appendCommonScalar(out_, v, verb_)) appendLeaf(out_, v, verb_);
  }

  TextOut& out_;
  const char verb_;
  std::vector<Frame> stack_;
};

void appendValue(TextOut& out, const Value& root, char verb) { Renderer(out, verb).run(root); }

}  // namespace

std::string Value::ToString() const {
  std::string out;
  AppendText(out);
  return out;
}

void Value::AppendText(std::string& out) const {
  TextOut text(out);
  appendValue(text, *this, 'v');
  text.finish();
}

// ---- Map and Record ----

namespace {

// a < b in byte order; the first bytes decide most comparisons of keys
// without a call to memcmp.
bool textLess(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

bool keyLess(const MapEntry& a, const MapEntry& b) noexcept {
  return textLess(a.key.view(), b.key.view());
}

// The first entry whose key is not less than `key`.
template <class It>
It lowerBound(It first, It last, std::string_view key) noexcept {
  return std::lower_bound(first, last, key, [](const MapEntry& e, std::string_view k) {
    return textLess(e.key.view(), k);
  });
}

}  // namespace

Map::Map(std::initializer_list<MapEntry> entries)
    : Map(FromEntries(std::vector<MapEntry>(entries))) {}

Map Map::FromEntries(std::vector<MapEntry> entries) {
  // Entries already sorted and unique (as the JSON decoder hands them over)
  // are kept as they are.
  bool ordered = true;
  for (std::size_t i = 1; i < entries.size() && ordered; ++i) {
    ordered = keyLess(entries[i - 1], entries[i]);
  }
  if (ordered) {
    Map m;
    m.entries_.assign(std::make_move_iterator(entries.begin()),
                      std::make_move_iterator(entries.end()));
    return m;
  }
  // Stable, so that among equal keys the last one given stays last. Decoded
  // objects are small, and insertion sort is the fastest for them.
  if (entries.size() <= 32) {
    for (std::size_t i = 1; i < entries.size(); ++i) {
      if (!keyLess(entries[i], entries[i - 1])) continue;
      MapEntry moving = std::move(entries[i]);
      std::size_t j = i;
      do {
        entries[j] = std::move(entries[j - 1]);
        --j;
      } while (j > 0 && keyLess(moving, entries[j - 1]));
      entries[j] = std::move(moving);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), keyLess);
  }
  // Keep the last of each run of equal keys.
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i].key.view() == entries[i + 1].key.view()) continue;
    if (out != i) entries[out] = std::move(entries[i]);
    ++out;
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(out), entries.end());
  Map m;
  m.entries_.assign(std::make_move_iterator(entries.begin()),
                    std::make_move_iterator(entries.end()));
  return m;
}

const Value* Map::Find(std::string_view key) const noexcept {
  auto it = lowerBound(entries_.begin(), entries_.end(), key);
  if (it == entries_.end() || it->key.view() != key) return nullptr;
  return &it->value;
}

Value* Map::Find(std::string_view key) noexcept {
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

Value& Map::Set(std::string_view key, Value value) {
  auto it = lowerBound(entries_.begin(), entries_.end(), key);
  if (it != entries_.end() && it->key.view() == key) {
    it->value = std::move(value);
    return it->value;
  }
  return entries_.insert(it, MapEntry{Key(key), std::move(value)})->value;
}

bool Map::Erase(std::string_view key) {
  auto it = lowerBound(entries_.begin(), entries_.end(), key);
  if (it == entries_.end() || it->key.view() != key) return false;
  entries_.erase(it);
  return true;
}

namespace {

const Value& absentValue() noexcept {
  static const Value absent;
  return absent;
}

// A reference's view, looked through to the end of a chain.
const Value& lookedThrough(const Value& v) noexcept {
  const Value* at = &v;
  while (at->IsReference() && at->Referent() != nullptr) at = at->Referent();
  return *at;
}

}  // namespace

const Value& Map::Get(std::string_view key) const noexcept {
  const Value* found = Find(key);
  return found ? *found : absentValue();
}

const Value& MaybeMap::Get(std::string_view key) const noexcept {
  return has_value() ? (**this).Get(key) : absentValue();
}

const Value& Value::Get(std::string_view key) const noexcept {
  const Value& v = lookedThrough(*this);
  const Value* found = nullptr;
  if (const Map* map = v.AsMap()) {
    found = map->Find(key);
  } else if (const Record* record = v.AsRecord()) {
    found = record->Find(key);
  }
  return found ? *found : absentValue();
}

const Value& Value::At(std::size_t index) const noexcept {
  const List* items = lookedThrough(*this).Elements();
  return items != nullptr && index < items->size() ? (*items)[index] : absentValue();
}

std::size_t Value::Len() const noexcept {
  const Value& v = lookedThrough(*this);
  if (const List* items = v.Elements()) return items->size();
  if (const Map* map = v.AsMap()) return map->size();
  if (const Bytes* bytes = v.AsBytes()) return bytes->size();
  if (auto text = v.AsText()) return text->size();
  return 0;
}

const Value* Record::Find(std::string_view fieldName) const noexcept {
  for (const Field& f : fields) {
    if (f.name == fieldName) return &f.value;
  }
  return nullptr;
}

// ---- Sprintf ----

namespace {

// The arguments of one call: a braced list or a span of Values.
class FormatArgs {
 public:
  FormatArgs(std::span<const Value> values) noexcept : values_(values.data()), n_(values.size()) {}
  FormatArgs(std::span<const FormatArg> args) noexcept : args_(args.data()), n_(args.size()) {}
  std::size_t size() const noexcept { return n_; }
  const Value& operator[](std::size_t i) const noexcept {
    return values_ != nullptr ? values_[i] : args_[i].value();
  }

 private:
  const Value* values_ = nullptr;
  const FormatArg* args_ = nullptr;
  std::size_t n_;
};

void formatInto(TextOut& out, std::string_view format, const FormatArgs& args) {
  std::size_t used = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 == format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the whole character after the "%"; a byte that starts
    // no valid UTF-8 character stands for U+FFFD.
    char32_t cp;
    const std::size_t length = utf8::Decode(format, ++i, cp);
    const std::string_view verb = length == 0 ? utf8::kReplacement : format.substr(i, length);
    if (length > 1) i += length - 1;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (used == args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const Value& arg = args[used++];
    if (verb == "v" || verb == "s" || verb == "d") {
      appendValue(out, arg, verb[0]);
    } else {
      appendBadVerb(out, arg, verb);
    }
  }
  if (used < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = used; k < args.size(); ++k) {
      if (k > used) out += ", ";
      if (args[k].IsAbsent()) {
        out += "<nil>";
      } else {
        out += args[k].TypeName();
        out += '=';
        appendValue(out, args[k], 'v');
      }
    }
    out += ')';
  }
}

std::string sprintfOf(std::string_view format, const FormatArgs& args) {
  std::string text;
  text.reserve(format.size() + 16 * args.size());
  TextOut out(text);
  formatInto(out, format, args);
  out.finish();
  return text;
}

bool fprintfOf(const TextSink& sink, std::string_view format, const FormatArgs& args) {
  TextOut out(sink);
  formatInto(out, format, args);
  return out.finish();
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args) {
  return sprintfOf(format, std::span<const FormatArg>(args.begin(), args.size()));
}

std::string Sprintf(std::string_view format, std::span<const Value> args) {
  return sprintfOf(format, args);
}

bool Fprintf(const TextSink& sink, std::string_view format, std::initializer_list<FormatArg> args) {
  return fprintfOf(sink, format, std::span<const FormatArg>(args.begin(), args.size()));
}

bool Fprintf(const TextSink& sink, std::string_view format, std::span<const Value> args) {
  return fprintfOf(sink, format, args);
}

}  // namespace corvanev1
