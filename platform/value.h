/// @file
/// Dynamically typed values and their default text form.
///
/// One type, Value, carries every dynamically typed thing the library handles:
/// the options of an operation, request bodies, decoded JSON and the arguments
/// of formatted error messages. A Value is one of
///
///   absent                     no value ("<nil>")
///   text                       UTF-8 bytes, type name "string"
///   boolean                    "bool"
///   integer                    of a named width: "int", "int8" ... "uint64", "uintptr"
///   floating-point number      "float32" or "float64"
///   bytes                      "[]uint8"
///   list                       a growable sequence of Values, "[]T"
///   fixed-size array           a sequence that is not a list, "[N]T"
///   map                        text keys -> Values, "map[string]T"
///   record                     a named record type with fields in declaration order
///   reference                  to a shared Value, or to an opaque object known by
///                              its address (an http::Response, say); "*T"
///   stream                     a readable stream, std::shared_ptr<Reader>
///
/// Values have value semantics: a copy is a deep copy (references and streams
/// excepted: a copy refers to the same object). Copying, destroying and
/// rendering work with explicit work lists instead of recursion, so a value
/// nested a hundred thousand levels deep is as safe as a flat one. (The one
/// exception: a chain of references, each the last owner of the next, is
/// released by shared_ptr recursively. Decoded JSON holds no references.)
///
/// Reading a Value never has undefined behaviour and never throws: the As...
/// accessors return a pointer or an optional that is empty when the value is
/// of another kind. The only exception that can leave this module is
/// std::bad_alloc.
///
/// A Map keeps its entries in ascending byte order of their keys: lookups are
/// a binary search, and every rendering lists the entries in that fixed order,
/// which makes output reproducible and diffable.
///
/// sizeof(Value) is 16: eight bytes of payload (or up to 14 bytes of short
/// text held inline), a width/flag byte and a kind byte. Larger payloads live
/// in one heap block owned by the Value.
///
/// Decoded JSON lives in an arena instead: one chain of large blocks per
/// decoded body, holding every text, key, list and map of it, released in one
/// step when the last Value that refers to it goes. Such a tree is immutable
/// and shared: copying a list or map out of it takes a reference on the arena
/// instead of copying the elements, and a mutable accessor (MutableList(),
/// MutableMap(), MutableElements()) on such a value first gives it a list or
/// map of its own, on the heap, whose elements share the arena the same way
/// (copy on write). The read accessors (AsList(), AsMap(), Elements(), ...)
/// are const and never copy. A value copied or moved out of a decoded tree
/// therefore never refers to memory that can go away before it.
///
/// Threads: any number of threads may read one value at once, through any
/// handle, a decoded tree included: every read accessor, the text form,
/// Sprintf, encoding, copying it. A value one thread changes is read by no
/// other meanwhile. Copies of one decoded tree, each in a thread of its own,
/// may be changed freely: the arena they share counts its holders
/// atomically, and a change copies first.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "export.h"
#include "io.h"

namespace corvanev1 {

class Value;
class Map;
struct Record;

/// A list's elements. A list of decoded JSON keeps them in its arena; any
/// other list, and any copy of one, on the heap.
using List = std::pmr::vector<Value>;     ///< the elements of a list or fixed-size array
using Bytes = std::vector<std::uint8_t>;  ///< the contents of a bytes value

/// The declared type of a number; it decides the number's type name.
enum class NumberType : std::uint8_t {
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
};

/// The deepest nesting of lists, maps, records and references that the JSON
/// decoder and the JSON and XML encoders accept, counting the outermost level.
inline constexpr std::size_t kMaxDepth = 10000;

/// The type name of a number type: "int", "uint8", "float64", ...
CORVANE_EXPORT std::string_view NumberTypeName(NumberType type) noexcept;

namespace detail {

/// A heap block holding text: its length (std::size_t) followed by the bytes.
/// Used for text too long to be held inline by Key and Value.
CORVANE_EXPORT char* NewTextBlock(std::string_view text);
CORVANE_EXPORT void FreeTextBlock(char* block) noexcept;
CORVANE_EXPORT std::string_view TextBlockView(const char* block) noexcept;

/// The C++ integer types a Value takes directly, and the number type each gets.
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                       !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <PlainInteger T>
constexpr NumberType NumberTypeOf() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (std::same_as<T, int>) return NumberType::Int;
    else if constexpr (sizeof(T) == 1) return NumberType::Int8;
    else if constexpr (sizeof(T) == 2) return NumberType::Int16;
    else if constexpr (sizeof(T) == 4) return NumberType::Int32;
    else return NumberType::Int64;
  } else {
    if constexpr (std::same_as<T, unsigned>) return NumberType::Uint;
    else if constexpr (sizeof(T) == 1) return NumberType::Uint8;
    else if constexpr (sizeof(T) == 2) return NumberType::Uint16;
    else if constexpr (sizeof(T) == 4) return NumberType::Uint32;
    else return NumberType::Uint64;
  }
}

struct RefBox;
struct StreamBox;
class Arena;
struct ArenaAccess;

}  // namespace detail

/// A map key: immutable text in 16 bytes. Keys of up to 15 bytes are held
/// inline, longer ones in one heap block. Compares and converts like a
/// std::string_view. Concurrent reads are safe (see value.h).
class CORVANE_EXPORT Key {
 public:
  Key() noexcept { data_[kTag] = 0; }
  /// Keys are made from text and copied like text.
  ///@{
  Key(std::string_view text);  // NOLINT: implicit, like std::string
  Key(const char* text) : Key(std::string_view(text ? text : "")) {}  // NOLINT
  Key(const std::string& text) : Key(std::string_view(text)) {}       // NOLINT
  Key(const Key& other) : Key(other.view()) {}
  Key(Key&& other) noexcept {
    std::memcpy(data_, other.data_, sizeof data_);
    other.data_[kTag] = 0;
  }
  Key& operator=(const Key& other);
  Key& operator=(Key&& other) noexcept;
  ///@}
  ~Key() {
    if (isHeap()) detail::FreeTextBlock(heapBlock());
  }

  /// The key's text (valid while the key lives and is unchanged).
  std::string_view view() const noexcept {
    if (isHeap()) return detail::TextBlockView(heapBlock());
    if (static_cast<unsigned char>(data_[kTag]) == kArena) return arenaView();
    return {data_, static_cast<std::size_t>(static_cast<unsigned char>(data_[kTag]))};
  }
  /// The key as text: a view, a copy, and whether it is empty.
  ///@{
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const noexcept { return view().empty(); }
  ///@}

  friend bool operator==(const Key& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) noexcept {
    return a.view().compare(b) <=> 0;
  }

 private:
  friend struct detail::ArenaAccess;
  static constexpr std::size_t kTag = 15;  ///< last byte: length, or kHeap, or kArena
  static constexpr unsigned char kHeap = 0xFF;
  /// Text in an arena, not owned: the pointer in bytes 0-7, the length in 8-13.
  static constexpr unsigned char kArena = 0xFE;
  std::string_view arenaView() const noexcept;
  bool isHeap() const noexcept { return static_cast<unsigned char>(data_[kTag]) == kHeap; }
  char* heapBlock() const noexcept {
    char* block;
    std::memcpy(&block, data_, sizeof block);
    return block;
  }
  alignas(8) char data_[16];
};

/// A dynamically typed value: absent, text, boolean, number, bytes, list,
/// fixed-size array, map, record, reference or stream (see value.h). Value
/// semantics; 16 bytes. Concurrent reads are safe, through any handle; a
/// value being changed is read by no other thread (see value.h).
class CORVANE_EXPORT Value {
 public:
  /// What a value holds.
  enum class Kind : std::uint8_t {
    Absent,
    Bool,
    Int,
    Uint,
    Float,  ///< held inline
    Text,   ///< inline up to 14 bytes, else a heap block
    Bytes,
    List,
    Array,
    Map,
    Record,
    Reference,
    Stream,  ///< a heap object
  };

  // ---- construction ----

  /// An absent value.
  ///@{
  Value() noexcept { setAbsent(); }
  Value(std::nullptr_t) noexcept { setAbsent(); }  // NOLINT
  ///@}

  /// A boolean (only bool itself: no conversions).
  ///@{
  template <class T>
  requires std::same_as<T, bool> Value(T b)
  noexcept {  // NOLINT
    setAbsent();
    kind_ = Kind::Bool;
    data_[0] = b ? 1 : 0;
  }
  ///@}

  /// Integers take the type name of their C++ type: int -> "int",
  /// std::int64_t -> "int64", unsigned char -> "uint8", ... (char and the
  /// character types are refused: say Value(std::string(1, c)) or cast).
  template <detail::PlainInteger T>
  Value(T n) noexcept {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      setInt(static_cast<std::int64_t>(n), detail::NumberTypeOf<T>());
    } else {
      setUint(static_cast<std::uint64_t>(n), detail::NumberTypeOf<T>());
    }
  }
  /// A floating-point number: float32 or float64.
  ///@{
  Value(float f) noexcept { setFloat(f, NumberType::Float32); }   // NOLINT
  Value(double d) noexcept { setFloat(d, NumberType::Float64); }  // NOLINT
  ///@}

  /// Text. A null const char* gives an absent value.
  ///@{
  Value(const char* text);                                           // NOLINT
  Value(std::string_view text);                                      // NOLINT
  Value(const std::string& text) : Value(std::string_view(text)) {}  // NOLINT
  ///@}

  /// Bytes, a list, a map or a record, taken over.
  ///@{
  Value(Bytes bytes);    // NOLINT
  Value(List items);     // NOLINT: a list, its element type inferred
  Value(Map map);        // NOLINT: a map, its element type inferred
  Value(Record record);  // NOLINT
  ///@}

  /// A readable stream.
  template <class R>
  requires std::derived_from<R, Reader> Value(std::shared_ptr<R> stream)
      : Value(std::shared_ptr<Reader>(std::move(stream)), 0) {}  // NOLINT

  /// An integer of a declared type. Integer() takes the signed types
  /// (Int..Int64), Unsigned() the unsigned ones (Uint..Uintptr); any other
  /// type gives Int64 or Uint64 respectively.
  ///@{
  static Value Integer(std::int64_t n, NumberType type) noexcept;
  static Value Unsigned(std::uint64_t n, NumberType type) noexcept;
  ///@}

  /// Bytes copied from `bytes`.
  static Value FromBytes(std::string_view bytes);
  /// A fixed-size array: rendered like a list but not a list.
  static Value FixedArray(List items);
  /// A list or map whose elements are declared dynamically typed (type name
  /// "[]interface {}", "map[string]interface {}"), as decoded JSON is.
  ///@{
  static Value AnyList(List items);
  static Value AnyMap(Map map);
  ///@}
  /// The nil list, bytes and map: kinds List, Bytes and Map with no contents;
  /// they render as "[]", "[]" and "map[]".
  ///@{
  static Value NilList();
  static Value NilBytes();
  static Value NilMap();
  ///@}

  /// A reference to a new shared copy of `target`.
  static Value RefTo(Value target);
  /// A reference to a shared Value; a null `target` is an absent reference.
  static Value RefTo(std::shared_ptr<const Value> target);
  /// A reference to an opaque object: renders as its address. `typeName` is
  /// the reference's type name, such as "*http.Response".
  static Value RefToObject(std::shared_ptr<const void> object, std::string typeName);
  /// A reference to `object` that shows `view` as what it refers to: the
  /// address is the object's, the text form (at the outermost level) is
  /// "&" + the view's. A null `object` is an absent reference.
  static Value RefToObject(std::shared_ptr<const void> object, Value view, std::string typeName);

  /// A copy is a deep copy, references and streams excepted; a move leaves
  /// the source absent.
  ///@{
  Value(const Value& other) {
    if (other.isTrivial()) {
      rawCopy(other);
    } else {
      setAbsent();
      copyFrom(other);
    }
  }
  Value(Value&& other) noexcept {
    rawCopy(other);
    other.setAbsent();
  }
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      if (!isTrivial()) release();
      rawCopy(other);
      other.setAbsent();
    }
    return *this;
  }
  ///@}
  ~Value() {
    if (!isTrivial()) release();
  }

  // ---- inspection ----

  /// What the value holds.
  Kind kind() const noexcept { return kind_; }
  /// Whether the value is of that kind.
  ///@{
  bool IsAbsent() const noexcept { return kind_ == Kind::Absent; }
  bool IsBool() const noexcept { return kind_ == Kind::Bool; }
  bool IsInteger() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Uint; }
  bool IsFloat() const noexcept { return kind_ == Kind::Float; }
  bool IsText() const noexcept { return kind_ == Kind::Text; }
  bool IsBytes() const noexcept { return kind_ == Kind::Bytes; }
  /// A list; a fixed-size array is not one.
  bool IsList() const noexcept { return kind_ == Kind::List; }
  bool IsArray() const noexcept { return kind_ == Kind::Array; }
  bool IsMap() const noexcept { return kind_ == Kind::Map; }
  bool IsRecord() const noexcept { return kind_ == Kind::Record; }
  bool IsReference() const noexcept { return kind_ == Kind::Reference; }
  bool IsStream() const noexcept { return kind_ == Kind::Stream; }
  ///@}
  /// Absent, or a nil list/bytes/map, or an absent reference.
  bool IsNil() const noexcept;

  /// The number type of an integer or floating-point number.
  std::optional<NumberType> numberType() const noexcept;

  // ---- the read path that cannot fail ----
  //
  // Lookups that give an absent value where there is nothing to find, so
  // that a decoded answer reads in one expression:
  //   response->Values.Get("values").At(0).Get("name").AsText()
  // A reference is looked through to what it refers to.

  /// A map's member or a record's field of that name; absent when there is
  /// none, and for a value of any other kind.
  const Value& Get(std::string_view key) const noexcept;
  /// An element of a list or fixed-size array; absent when `index` is past
  /// its end, and for a value of any other kind.
  const Value& At(std::size_t index) const noexcept;
  /// The number of elements of a list or fixed-size array, of members of a
  /// map, of bytes of bytes or text; 0 for any other kind.
  std::size_t Len() const noexcept;

  /// A boolean.
  ///@{
  std::optional<bool> AsBool() const noexcept;
  ///@}
  /// An integer that fits in the result type.
  ///@{
  std::optional<std::int64_t> AsInt() const noexcept;
  std::optional<std::uint64_t> AsUint() const noexcept;
  ///@}
  /// A floating-point number (float32 widened).
  std::optional<double> AsFloat() const noexcept;
  /// The bytes of a text (valid while the value is unchanged).
  std::optional<std::string_view> AsText() const noexcept;

  /// Contents of the kind asked for, or null. A nil list, bytes or map reads
  /// as an empty one. These only read, through any handle: none of them
  /// copies anything.
  ///@{
  const Bytes* AsBytes() const noexcept;
  const List* AsList() const noexcept;    ///< a list only
  const List* Elements() const noexcept;  ///< a list or a fixed-size array
  const Map* AsMap() const noexcept;
  const Record* AsRecord() const noexcept;
  ///@}

  /// Contents of the kind asked for, to change, or null. A list or map of
  /// decoded JSON is first copied into one of the value's own (its elements
  /// share the arena, see the top of value.h): a cost in proportion to its
  /// length, paid once. A nil list, bytes or map is first made a real, empty
  /// one.
  ///@{
  Bytes* MutableBytes();
  List* MutableList();      ///< a list only
  List* MutableElements();  ///< a list or a fixed-size array
  Map* MutableMap();
  Record* MutableRecord() noexcept;
  ///@}

  /// A reference's view: the Value it refers to, or null for an opaque or
  /// absent reference.
  const Value* Referent() const noexcept;
  /// The address of a reference's object or of a stream; null otherwise.
  const void* Address() const noexcept;
  /// A stream, or null.
  std::shared_ptr<Reader> AsStream() const noexcept;

  /// The type name: "string", "int", "float64", "[]uint8", "[]string",
  /// "[3]int", "map[string]interface {}", a record's declared name, "*T".
  /// A list's or map's element type is inferred as the common type of
  /// scalar elements, else "interface {}".
  std::string TypeName() const;

  /// The default text form ("%v").
  [[nodiscard]] std::string ToString() const;
  /// Appends the default text form to `out`.
  void AppendText(std::string& out) const;

 private:
  friend struct ValueAccess;
  Value(std::shared_ptr<Reader> stream, int);

  /// data_[0..13] payload or inline text, aux_ a width/flag/length byte.
  friend struct detail::ArenaAccess;
  static constexpr std::uint8_t kHeapText = 0xFF;  ///< aux_ of a heap text
  /// aux_ of a text in an arena, not owned: the pointer in bytes 0-7, the
  /// length in 8-13.
  static constexpr std::uint8_t kArenaText = 0xFE;
  static constexpr std::uint8_t kAnyElements = 1;  ///< aux_ of List/Map: "interface {}"
  /// aux_ of a List/Map in an arena, held by a container of the same arena.
  static constexpr std::uint8_t kInArena = 2;
  /// aux_ of a List/Map in an arena, holding a reference on the arena.
  static constexpr std::uint8_t kShared = 4;

  bool isTrivial() const noexcept {
    return kind_ < Kind::Text || (kind_ == Kind::Text && aux_ < kArenaText);
  }
  bool isArenaContainer() const noexcept {
    return (kind_ == Kind::List || kind_ == Kind::Map) && (aux_ & (kInArena | kShared)) != 0;
  }
  /// Gives a list or map in an arena its own heap copy (see the top of this file).
  void detach();
  /// Takes over other's bytes as they are (a move, or a copy of an inline value).
  void rawCopy(const Value& other) noexcept {
    std::memcpy(data_, other.data_, sizeof data_);
    aux_ = other.aux_;
    kind_ = other.kind_;
  }
  void setAbsent() noexcept {
    kind_ = Kind::Absent;
    aux_ = 0;
  }
  void setInt(std::int64_t n, NumberType t) noexcept {
    kind_ = Kind::Int;
    aux_ = static_cast<std::uint8_t>(t);
    std::memcpy(data_, &n, sizeof n);
  }
  void setUint(std::uint64_t n, NumberType t) noexcept {
    kind_ = Kind::Uint;
    aux_ = static_cast<std::uint8_t>(t);
    std::memcpy(data_, &n, sizeof n);
  }
  void setFloat(double d, NumberType t) noexcept {
    kind_ = Kind::Float;
    aux_ = static_cast<std::uint8_t>(t);
    std::memcpy(data_, &d, sizeof d);
  }
  void* ptr() const noexcept {
    void* p;
    std::memcpy(&p, data_, sizeof p);
    return p;
  }
  void setPtr(Kind kind, void* p, std::uint8_t aux = 0) noexcept {
    kind_ = kind;
    aux_ = aux;
    std::memcpy(data_, &p, sizeof p);
  }
  void setText(std::string_view text);
  void copyFrom(const Value& other);  ///< *this is absent
  void release() noexcept;            ///< frees the payload; *this becomes absent

  alignas(8) char data_[14] = {};
  std::uint8_t aux_;
  Kind kind_;
};

static_assert(sizeof(Value) == 16, "Value is meant to stay 16 bytes");

/// One entry of a Map. Shared between threads as a Value is.
struct CORVANE_EXPORT MapEntry {
  Key key;      ///< the entry's key
  Value value;  ///< the entry's value
};

/// Text keys -> Values, kept sorted by key (ascending bytes), keys unique.
/// Shared between threads as a Value is: concurrent reads are safe.
class CORVANE_EXPORT Map {
 public:
  /// The entries' container, and an iterator over it in key order.
  ///@{
  using Entries = std::pmr::vector<MapEntry>;
  using const_iterator = Entries::const_iterator;
  ///@}

  Map() = default;
  /// A repeated key keeps its last value.
  Map(std::initializer_list<MapEntry> entries);
  /// Entries in any order; a repeated key keeps its last value.
  static Map FromEntries(std::vector<MapEntry> entries);

  /// The value under `key`, or null; whether there is one.
  ///@{
  const Value* Find(std::string_view key) const noexcept;
  Value* Find(std::string_view key) noexcept;
  /// The value under `key`, or an absent value.
  const Value& Get(std::string_view key) const noexcept;
  bool Contains(std::string_view key) const noexcept { return Find(key) != nullptr; }
  ///@}
  /// Inserts or replaces; returns the stored value.
  Value& Set(std::string_view key, Value value);
  /// True when there was such a key.
  bool Erase(std::string_view key);

  /// The entries, in ascending key order.
  ///@{
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const Entries& entries() const noexcept { return entries_; }
  ///@}

 private:
  friend struct ValueAccess;
  friend struct detail::ArenaAccess;
  explicit Map(std::pmr::memory_resource* resource) : entries_(resource) {}
  Entries entries_;
};

/// A field of a record: its name, its value, and how it is serialised.
/// Shared between threads as a Value is.
struct CORVANE_EXPORT Field {
  std::string name;  ///< the field's name in the record type
  Value value;       ///< the field's value
  /// The declared JSON key: "" when none is declared (the field's name is
  /// used), "-" when the field is never serialised.
  std::string jsonName;
  bool omitEmpty = false;  ///< left out of JSON when empty
};

/// A value of a named record type: its fields in declaration order. Shared
/// between threads as a Value is.
struct CORVANE_EXPORT Record {
  std::string typeName;  ///< "corvanev1.APIResponse"
  /// The fields, in declaration order.
  std::vector<Field> fields;

  /// The value of the field named `fieldName`, or null.
  const Value* Find(std::string_view fieldName) const noexcept;
};

/// A map that may be absent: a std::optional<Map> that reads like a Value.
/// Get gives the member, or an absent value, also when the map is absent.
/// Shared between threads as a Value is.
class CORVANE_EXPORT MaybeMap : public std::optional<Map> {
 public:
  using std::optional<Map>::optional;
  using std::optional<Map>::operator=;

  /// The member under `key`, or an absent value.
  const Value& Get(std::string_view key) const noexcept;
};

/// One argument of Sprintf, Fprintf or reportError in a braced list. A Value
/// is taken by reference, never copied (it must outlive the call, as any
/// argument of the call does); anything else a Value is made from (a number,
/// text, a temporary List or Map) is made into a Value held here for the
/// call. A named List, Map, Bytes or Record is refused, since making it a
/// Value would copy it: pass it in a Value, or moved. It lives for one call,
/// in the caller's thread.
class FormatArg {
  template <class T>
  static constexpr bool kContainer =
      std::same_as<std::remove_cv_t<T>, List> || std::same_as<std::remove_cv_t<T>, Map> ||
      std::same_as<std::remove_cv_t<T>, Bytes> || std::same_as<std::remove_cv_t<T>, Record>;

 public:
  /// The argument `value` itself.
  FormatArg(const Value& value) noexcept : value_(&value) {}  // NOLINT: implicit, for braced lists
  /// A Value made from `arg`.
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, Value> && std::constructible_from<Value, T> &&
           !(std::is_lvalue_reference_v<T> && kContainer<std::remove_reference_t<T>>))
      FormatArg(T&& arg)  // NOLINT: implicit, for braced lists
      : made_(std::forward<T>(arg)), value_(&made_) {}
  /// A named container, which would be copied.
  template <class T>
  requires kContainer<T> FormatArg(T& arg)
  = delete;
  FormatArg(const FormatArg&) = delete;
  FormatArg& operator=(const FormatArg&) = delete;
  ~FormatArg() = default;

  /// The argument.
  const Value& value() const noexcept { return *value_; }

 private:
  Value made_;
  const Value* value_;
};

/// Formats like Go's fmt.Sprintf with the verbs %v (default text form), %s
/// (text and bytes raw), %d (integers in decimal) and %%. A verb that does not
/// suit its argument gives "%!d(string=abc)" (type name and %v form; for an
/// absent value "%!d(<nil>)"); a verb without an argument gives "%!v(MISSING)";
/// arguments left over are appended as "%!(EXTRA int=5, string=x)"; a "%" at
/// the end gives "%!(NOVERB)"; any other verb letter counts as unsuitable.
/// Inside lists, maps and records the verb applies to each element.
///
/// The arguments come as a braced list, Sprintf("%v of %d", {v, 3}), each
/// taken as FormatArg takes it (a Value by reference), or as a span of
/// Values. In a braced list of arguments a list is one argument:
/// Sprintf("%d", {List{1, 2}}) gives "[1 2]". (A list inside a braced list
/// that makes a List is best written Value(List{...}): the compilers disagree
/// on List{List{1}}, a list holding the list with g++, a copy of it with
/// clang++, but not on List{Value(List{1})}.)
///@{
[[nodiscard]] CORVANE_EXPORT std::string Sprintf(std::string_view format,
                                                 std::initializer_list<FormatArg> args = {});
[[nodiscard]] CORVANE_EXPORT std::string Sprintf(std::string_view format,
                                                 std::span<const Value> args);
///@}

/// Takes rendered text block by block; returns false to refuse a block (say,
/// when writing it failed).
using TextSink = std::function<bool(std::string_view block)>;

/// Renders like Sprintf, but hands the text to `sink` as it is rendered, in
/// blocks of about 256 KiB (the last one shorter), instead of building it
/// whole. Returns false once the sink refused a block; rendering stops there.
///@{
[[nodiscard]] CORVANE_EXPORT bool Fprintf(const TextSink& sink, std::string_view format,
                                          std::initializer_list<FormatArg> args = {});
[[nodiscard]] CORVANE_EXPORT bool Fprintf(const TextSink& sink, std::string_view format,
                                          std::span<const Value> args);
///@}

}  // namespace corvanev1
