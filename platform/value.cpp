// The value model: construction, copies, inspection, maps and records, and
// values in an arena; see value.h. The text form is in value_text.cpp.
#include "value.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory_resource>
#include <new>
#include <utility>

#include "detail/arena.h"
#include "detail/value_access.h"

namespace corvanev1 {

namespace detail {

// The boxes behind the reference and stream kinds.
struct RefBox {
  // Decides both IsNil() and Address(). The view may be null while this is set, as for an opaque
  // object.
  std::shared_ptr<const void> object;  // null for an absent reference
  std::shared_ptr<const Value> view;   // what the reference shows, if known
  // Fixed when the reference is made, so TypeName() needs no view to answer.
  std::string typeName;
};

struct StreamBox {
  std::shared_ptr<Reader> stream;
};

// Allocates one block laid out as a length followed by the bytes, with no terminating zero. The
// caller owns it and must pass it to FreeTextBlock. With an eight-byte size_t, a 20-byte text
// takes 28 bytes.
char* NewTextBlock(std::string_view text) {
  char* block = static_cast<char*>(::operator new(sizeof(std::size_t) + text.size()));
  const std::size_t size = text.size();
  std::memcpy(block, &size, sizeof size);
  // An empty view may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!text.empty()) std::memcpy(block + sizeof size, text.data(), text.size());
  return block;
}

void FreeTextBlock(char* block) noexcept { ::operator delete(block); }

// The view points into the block, so it ends when the block is freed.
std::string_view TextBlockView(const char* block) noexcept {
  std::size_t size;
  std::memcpy(&size, block, sizeof size);
  return {block + sizeof size, size};
}

}  // namespace detail

// Finds the arena through the container's own allocator, so a Value needs no extra pointer for it.
// Call it only when isArenaContainer() holds: a nil container has no allocator to read, and a heap
// container's resource is not an Arena, which makes the downcast undefined.
detail::Arena* ValueAccess::arenaOf(const Value& v) noexcept {
  std::pmr::memory_resource* r =
      v.kind() == Value::Kind::List
          ? static_cast<List*>(v.ptr())->get_allocator().resource()
          : static_cast<Map*>(v.ptr())->entries_.get_allocator().resource();
  return static_cast<detail::Arena*>(r);
}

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

// Text of up to 14 bytes is stored inline with its length in the tag byte; from 15 bytes on, data_
// holds a pointer to a heap block. "id" stores two bytes and tag 2, while a 15-byte key stores a
// pointer and tag kHeap.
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
  // Copies into a temporary and then moves it in, so a failed allocation leaves the old key as it
  // was.
  if (this != &other) *this = Key(other);
  return *this;
}

Key& Key::operator=(Key&& other) noexcept {
  // Without this test, a self-move would free the key's own block and leave it empty.
  if (this != &other) {
    if (isHeap()) detail::FreeTextBlock(heapBlock());
    std::memcpy(data_, other.data_, sizeof data_);
    // Makes the source an empty key, so that only one of the two frees the heap block.
    other.data_[kTag] = 0;
  }
  return *this;
}

std::string_view Key::arenaView() const noexcept { return ValueAccess::arenaText(data_); }

// ---- values in an arena ----

namespace detail {

// Places the list object in the arena. A moved pmr vector keeps its allocator and storage, and
// arenaOf() later reads the arena from that allocator, so elements must have been built on this
// same arena. No reference is taken, which is what kInArena records.
Value ArenaAccess::TakeList(Arena& arena, List& elements) {
  auto* list = new (arena.take(sizeof(List), alignof(List))) List(std::move(elements));
  Value v;
  v.setPtr(Value::Kind::List, list, Value::kAnyElements | Value::kInArena);
  return v;
}

// Turns a value borrowed from an arena into one that can outlive the tree around it. A container
// takes a reference and swaps kInArena for kShared; an arena text is copied to inline or heap
// storage. Other values, a container already shared among them, stay as they are.
void ArenaAccess::Adopt(Value& v) {
  if (v.isArenaContainer() && (v.aux_ & Value::kInArena) != 0) {
    ValueAccess::arenaOf(v)->ref();
    v.aux_ = static_cast<std::uint8_t>((v.aux_ & ~Value::kInArena) | Value::kShared);
  } else if (v.kind_ == Value::Kind::Text && v.aux_ == Value::kArenaText) {
    v = Value(*v.AsText());
  }
}

// Builds a heap map from first[i] for each i in order. Nothing is sorted or checked here: order
// must list the members by ascending key without repeats, or the binary search in Find would miss
// entries. The members used are left moved-from.
Map ArenaAccess::AdoptMap(Member* first, std::span<const std::size_t> order) {
  Map m;
  m.entries_.reserve(order.size());
  for (const std::size_t i : order) {
    MapEntry& e = first[i].entry;
    Adopt(e.value);
    if (static_cast<unsigned char>(e.key.data_[Key::kTag]) == Key::kArena) {
      // A Key holds no reference on the arena, so moving an arena key would leave the map pointing
      // at memory it does not keep alive; its text is copied instead.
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

// The new List keeps the memory resource of items, so a resource other than the default one must
// outlive this Value. No arena flag is set, and release() deletes the list as an ordinary heap
// object.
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
  // Relies on the order of NumberType, where the signed types come first: Integer(5,
  // NumberType::Uint8) gives an int64.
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
  // MutableMap() keeps this flag, so the map is still "map[string]interface {}" after a=1 is set.
  // A nil list has no such flag: with the element 1 added it becomes "[]int".
  v.setPtr(Kind::Map, nullptr, kAnyElements);
  return v;
}

Value Value::RefTo(Value target) { return RefTo(std::make_shared<const Value>(std::move(target))); }

Value Value::RefTo(std::shared_ptr<const Value> target) {
  std::string typeName = "*";
  // With a null target there is no value to take a name from, so the result is "*interface {}".
  typeName += target ? target->TypeName() : std::string("interface {}");
  // Copied before target is moved into the box. Address and view are the same Value here.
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
  // The view given with a null object is dropped, so that IsNil() and Referent() agree that
  // nothing is there.
  if (object) shown = std::make_shared<const Value>(std::move(view));
  Value v;
  v.setPtr(Kind::Reference,
           new detail::RefBox{std::move(object), std::move(shown), std::move(typeName)});
  return v;
}

// ---- copying and destruction ----

Value& Value::operator=(const Value& other) {
  // Builds the copy first. If memory runs out, this value is unchanged, and other may even be an
  // element of this value, which the move assignment then frees.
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
  // Copies one value and queues the children that need more than a byte copy. The destination must
  // be absent, because its old contents are overwritten without being freed.
  auto copyOne = [&jobs](const Value& from, Value& to) {
    if (from.isTrivial()) {
      to.rawCopy(from);
      return;
    }
    void* p = from.ptr();
    if (from.isArenaContainer()) {  // shared, not copied
      ValueAccess::arenaOf(from)->ref();
      // The copy has its own reference, however the source was held: kInArena is dropped, kShared
      // is set, and kAnyElements is kept for the type name.
      to.setPtr(from.kind_, p, static_cast<std::uint8_t>((from.aux_ & kAnyElements) | kShared));
      return;
    }
    switch (from.kind_) {
      // Inline text was handled above, so this is heap or arena text. setText() copies the bytes,
      // which means a copied text does not depend on the arena.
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
        // Attached before the elements are filled, so release() can reach and free the list if a
        // later allocation throws. Elements whose job has not run yet are absent, which is a valid
        // state.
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
        // The queued jobs point at values inside this vector; the reserved capacity keeps
        // push_back from moving them.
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
          // Inline fields are queued as well; copyOne then copies their bytes directly.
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
      // Taken out by value, since copyOne may push to jobs and move its storage. The order of jobs
      // does not matter, as each has its own destination.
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
      // Only a kShared value owns a reference. One marked kInArena is borrowed, and an unref for
      // it would drop a reference that belongs to another holder.
      if ((v.aux_ & kShared) != 0) ValueAccess::arenaOf(v)->unref();
      v.setAbsent();
      return;
    }
    auto detach = [&pending](Value& element) {
      // For [[1], [], "x"] only [1] is queued; the empty list and the text are freed by their own
      // destructors. The move leaves an absent element behind, so deleting the outer list does not
      // reach the inner one.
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
    // Marks the payload as gone, so the destructor that runs later does not free it again.
    v.setAbsent();
  };
  freeOne(*this);
  while (!pending.empty()) {
    // Moved to a local first, because freeOne appends to pending and may move its storage.
    Value v = std::move(pending.back());
    pending.pop_back();
    freeOne(v);
  }
}

// Copies one level only: nested arena lists and maps take a reference through copyFrom, while
// texts and keys are copied out. A list of 1000 maps costs 1000 new slots and 1000 references, but
// no map entries. Callers must check isArenaContainer() first.
void Value::detach() {
  void* p = ptr();
  detail::Arena* arena = ValueAccess::arenaOf(*this);
  const bool shared = (aux_ & kShared) != 0;
  const auto any = static_cast<std::uint8_t>(aux_ & kAnyElements);
  // The copies of the elements share the arena in turn.
  if (kind_ == Kind::List) {
    // A copied pmr container uses the default memory resource, not that of its source, which is
    // what takes the new list out of the arena. If this throws, the value has not been touched
    // yet.
    setPtr(Kind::List, new List(*static_cast<const List*>(p)), any);
  } else {
    setPtr(Kind::Map, new Map(*static_cast<const Map*>(p)), any);
  }
  // Comes last, since it may drop the final reference and the old container had to stay readable
  // during the copy. The arena was looked up earlier because setPtr() overwrites the pointer that
  // leads to it.
  if (shared) arena->unref();
}

// ---- inspection ----

bool Value::IsNil() const noexcept {
  switch (kind_) {
    case Kind::Absent: return true;
    case Kind::Bytes:
    case Kind::List:
    case Kind::Map: return ptr() == nullptr;
    // An opaque object has no view but is still present, so the object decides, not the view.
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
    // Unsigned numbers convert up to 2^63 - 1; 2^63 itself gives an empty result instead of a
    // negative number.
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
    // An int 7 reads as 7, and -1 gives an empty result instead of wrapping round.
    if (n >= 0) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

std::optional<double> Value::AsFloat() const noexcept {
  // Integers are not converted: a Value made from 3 gives an empty result here.
  if (kind_ != Kind::Float) return std::nullopt;
  double d;
  std::memcpy(&d, data_, sizeof d);
  return d;
}

std::optional<std::string_view> Value::AsText() const noexcept {
  if (kind_ != Kind::Text) return std::nullopt;
  if (aux_ == kHeapText) return detail::TextBlockView(static_cast<char*>(ptr()));
  if (aux_ == kArenaText) return ValueAccess::arenaText(data_);
  // Points into this Value itself, so moving or destroying the Value ends the view.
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
  // Must come before the pointer is handed out, or a change would reach the other holders of the
  // arena. It replaces the list, so a pointer from an earlier AsList() no longer shows this
  // value's contents.
  if (isArenaContainer()) detach();
  // Passing aux_ on keeps a list declared with dynamically typed elements that way.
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
      // FixedArray({1, 2, 3}) is named "[3]int", while a list of the same elements is "[]int".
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

// ---- Map and Record ----

namespace {

// a < b in byte order; the first bytes decide most comparisons of keys
// without a call to memcmp.
bool textLess(std::string_view a, std::string_view b) noexcept {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    // Plain char may be signed, which would sort bytes from 0x80 up before ASCII. The cast keeps
    // this shortcut in step with the string_view comparison below; if the two disagreed, sorting
    // and binary search would break.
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
    // The test is strict, so two equal keys count as unordered and go on to the step that drops
    // repeats. Zero or one entry passes at once.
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
      // An entry moves only past strictly greater keys, which keeps equal keys in the order given.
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
    // Skips an entry when the next one has the same key. For b=1, a=2, b=3 the sorted order is
    // a=2, b=1, b=3; b=1 is skipped, b=3 moves to index 1, and out ends at 2.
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
  // Casting const away is allowed because this overload runs only on a non-const Map.
  return const_cast<Value*>(std::as_const(*this).Find(key));
}

// An existing entry keeps its key and gets the new value. An insertion shifts later entries and
// may reallocate them all, so pointers and references from earlier Find() or Set() calls can go
// stale.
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
  // Closes the gap by moving later entries down, so pointers to their values no longer match the
  // same keys.
  entries_.erase(it);
  return true;
}

namespace {

// A static object lets the lookups below return a reference even on a miss, so calls can be
// chained without a null check.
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
  // The index is unsigned, so At(-1) becomes a huge number and gives the absent value.
  return items != nullptr && index < items->size() ? (*items)[index] : absentValue();
}

// The accessors return null for other kinds, so at most one branch applies. Nil containers read as
// empty and give 0. Text counts bytes, not characters: "é" in UTF-8 has length 2.
std::size_t Value::Len() const noexcept {
  const Value& v = lookedThrough(*this);
  if (const List* items = v.Elements()) return items->size();
  if (const Map* map = v.AsMap()) return map->size();
  if (const Bytes* bytes = v.AsBytes()) return bytes->size();
  if (auto text = v.AsText()) return text->size();
  return 0;
}

// Scans in declaration order, since fields are not sorted; if a name is repeated, the first one is
// found.
const Value* Record::Find(std::string_view fieldName) const noexcept {
  for (const Field& f : fields) {
    if (f.name == fieldName) return &f.value;
  }
  return nullptr;
}

}  // namespace corvanev1
