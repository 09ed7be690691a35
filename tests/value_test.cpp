#include "platform/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/http.h"

namespace corvanev1 {
namespace {

// An address as the C library prints it: "0x" and lower-case hex digits.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

// ---- kinds and type names ----

TEST(Value, TypeNamesFollowTheDeclaredTypes) {
  struct Case {
    Value value;
    std::string name;
  };
  const std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value(true), "bool"},
      {Value(5), "int"},
      {Value(std::int8_t{5}), "int8"},
      {Value(std::int16_t{5}), "int16"},
      {Value::Integer(5, NumberType::Int32), "int32"},
      {Value(std::int64_t{5}), "int64"},
      {Value(5u), "uint"},
      {Value(std::uint8_t{5}), "uint8"},
      {Value(std::uint16_t{5}), "uint16"},
      {Value::Unsigned(5, NumberType::Uint32), "uint32"},
      {Value(std::uint64_t{5}), "uint64"},
      {Value::Unsigned(5, NumberType::Uintptr), "uintptr"},
      {Value(1.5f), "float32"},
      {Value(1.5), "float64"},
      {Value("x"), "string"},
      {Value(std::string(40, 'x')), "string"},
      {Value(Bytes{1, 2}), "[]uint8"},
      {Value(List{"a", "b"}), "[]string"},
      {Value(List{1, "a"}), "[]interface {}"},
      {Value(List{}), "[]interface {}"},
      {Value::AnyList(List{"a"}), "[]interface {}"},
      {Value::FixedArray(List{1, 2, 3}), "[3]int"},
      {Value(Map{{"a", 1.5}}), "map[string]float64"},
      {Value::AnyMap(Map{{"a", 1.5}}), "map[string]interface {}"},
      {Value::NilMap(), "map[string]interface {}"},
      {Value(Record{"corvanev1.Thing", {}}), "corvanev1.Thing"},
      {Value::RefTo(Value(List{"a"})), "*[]string"},
      {Value::RefToObject(std::make_shared<int>(1), "*http.Response"), "*http.Response"},
      {Value(std::make_shared<StringReader>("abc")), "io.Reader"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.TypeName(), c.name) << c.value.ToString();
}

TEST(Value, AccessorsAnswerOnlyForTheirKind) {
  const Value text("abc");
  EXPECT_EQ(text.AsText(), "abc");
  EXPECT_FALSE(text.AsBool());
  EXPECT_FALSE(text.AsInt());
  EXPECT_FALSE(text.AsFloat());
  EXPECT_EQ(text.AsBytes(), nullptr);
  EXPECT_EQ(text.AsList(), nullptr);
  EXPECT_EQ(text.AsMap(), nullptr);
  EXPECT_EQ(text.AsRecord(), nullptr);
  EXPECT_EQ(text.Referent(), nullptr);
  EXPECT_EQ(text.AsStream(), nullptr);

  EXPECT_FALSE(Value(1.0).AsInt()) << "a float is not an integer";
  EXPECT_FALSE(Value(1).AsFloat()) << "an integer is not a float";
  EXPECT_EQ(Value(-3).AsInt(), -3);
  EXPECT_FALSE(Value(-3).AsUint()) << "a negative integer has no unsigned value";
  EXPECT_EQ(Value(std::uint64_t{7}).AsInt(), 7);
  EXPECT_FALSE(Value(std::numeric_limits<std::uint64_t>::max()).AsInt());
  EXPECT_EQ(Value(false).AsBool(), false);
  EXPECT_FALSE(Value(static_cast<const char*>(nullptr)).AsText()) << "a null C string is absent";
}

TEST(Value, AFixedArrayIsNotAList) {
  const Value array = Value::FixedArray(List{1, 2});
  EXPECT_FALSE(array.IsList());
  EXPECT_EQ(array.AsList(), nullptr);
  ASSERT_NE(array.Elements(), nullptr);
  EXPECT_EQ(array.Elements()->size(), 2u);
  EXPECT_TRUE(Value(List{1}).IsList());
}

TEST(Value, NilContainersReadAsEmptyAndBecomeRealWhenWritten) {
  Value list = Value::NilList();
  EXPECT_TRUE(list.IsNil());
  ASSERT_NE(list.AsList(), nullptr);
  EXPECT_TRUE(list.AsList()->empty());
  list.MutableList()->push_back("x");
  EXPECT_FALSE(list.IsNil());
  EXPECT_EQ(list.ToString(), "[x]");

  Value map = Value::NilMap();
  EXPECT_TRUE(std::as_const(map).AsMap()->empty());
  map.MutableMap()->Set("k", 1);
  EXPECT_EQ(map.ToString(), "map[k:1]");
  EXPECT_TRUE(Value::NilBytes().AsBytes()->empty());
}

// ---- keys and maps ----

TEST(Key, HoldsShortAndLongTextAlike) {
  for (std::size_t n : {0u, 1u, 14u, 15u, 16u, 100u}) {
    const std::string text(n, 'k');
    Key key(text);
    Key copy = key;
    Key moved = std::move(key);
    EXPECT_EQ(copy.view(), text);
    EXPECT_EQ(moved.view(), text);
    copy = Key("other");
    EXPECT_EQ(copy, "other");
    EXPECT_TRUE(moved == text);
  }
}

TEST(Map, KeepsKeysSortedAndUniqueWithTheLastValue) {
  Map m{{"b", 2}, {"a", 1}, {"c", 3}, {"a", 10}};
  EXPECT_EQ(Value(m).ToString(), "map[a:10 b:2 c:3]");
  EXPECT_EQ(m.Find("a")->AsInt(), 10);
  EXPECT_EQ(m.Find("zz"), nullptr);
  m.Set("aa", "x");
  m.Set("b", 20);
  EXPECT_TRUE(m.Erase("c"));
  EXPECT_FALSE(m.Erase("c"));
  EXPECT_EQ(Value(m).ToString(), "map[a:10 aa:x b:20]");
}

TEST(Map, LargeMapsFromAnyOrderAreSortedAndSearchable) {
  // More entries than the small-map sort handles, with repeated keys.
  std::vector<MapEntry> entries;
  entries.reserve(2000);
  for (int i = 0; i < 2000; ++i) entries.push_back({Key("key" + std::to_string(i % 1000)), i});
  std::shuffle(entries.begin(), entries.end(), std::mt19937(42));
  // After shuffling, "last" means last in the shuffled order.
  std::vector<int> last(1000, -1);
  for (const MapEntry& e : entries)
    last[static_cast<std::size_t>(*e.value.AsInt() % 1000)] = static_cast<int>(*e.value.AsInt());
  const Map m = Map::FromEntries(entries);
  ASSERT_EQ(m.size(), 1000u);
  for (std::size_t i = 1; i < m.size(); ++i) {
    EXPECT_LT(m.entries()[i - 1].key.view(), m.entries()[i].key.view());
  }
  for (int k = 0; k < 1000; ++k) {
    const Value* v = m.Find("key" + std::to_string(k));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->AsInt(), last[static_cast<std::size_t>(k)]);
  }
}

// ---- copies ----

TEST(Value, CopiesAreDeepButReferencesAndStreamsAreShared) {
  auto stream = std::make_shared<StringReader>("abc");
  Value original(Map{{"list", List{"a", std::string(30, 'b')}},
                     {"ref", Value::RefTo(Value(List{1}))},
                     {"stream", stream},
                     {"rec", Record{"R", {Field{"A", 1, "a", false}}}}});
  Value copy = original;
  copy.MutableMap()->Find("list")->MutableList()->push_back("c");
  copy.MutableMap()->Find("rec")->MutableRecord()->fields[0].value = 2;
  EXPECT_EQ(original.AsMap()->Find("list")->ToString(), "[a " + std::string(30, 'b') + "]");
  EXPECT_EQ(original.AsMap()->Find("rec")->ToString(), "{1}");
  EXPECT_EQ(copy.AsMap()->Find("rec")->ToString(), "{2}");
  EXPECT_EQ(copy.AsMap()->Find("ref")->Address(), original.AsMap()->Find("ref")->Address());
  EXPECT_EQ(copy.AsMap()->Find("stream")->AsStream(), stream);
  const Record* rec = copy.AsMap()->Find("rec")->AsRecord();
  EXPECT_EQ(rec->fields[0].jsonName, "a") << "field metadata is copied";

  Value moved = std::move(copy);
  EXPECT_TRUE(copy.IsAbsent());  // NOLINT: a moved-from Value is absent
  EXPECT_EQ(moved.AsMap()->size(), 4u);
}

// ---- the default text form ----

TEST(TextForm, Scalars) {
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(), "<nil>"},
      {Value(""), ""},
      {Value("a b"), "a b"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::uint64_t{12345678901234567890u}), "12345678901234567890"},
      {Value(Bytes{1, 2, 255}), "[1 2 255]"},
      {Value(Bytes{}), "[]"},
      {Value::NilBytes(), "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.ToString(), c.text) << c.value.TypeName();
}

TEST(TextForm, FloatsAreShortestWithExponentBelowMinus4OrFromSix) {
  struct Case {
    double value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {1e6, "1e+06"},
      {123456, "123456"},
      {100000, "100000"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.000123, "0.000123"},
      {0.00001, "1e-05"},
      {-2.5e-7, "-2.5e-07"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1, "1"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456.7, "123456.7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(Value(c.value).ToString(), c.text) << c.text;
  // float32 values use the shortest form of their own precision.
  EXPECT_EQ(Value(0.1f).ToString(), "0.1");
  EXPECT_EQ(Value(16777216.0f).ToString(), "1.6777216e+07");
}

// Whole float64s below 2^53 take a path of their own; these cross-check it
// with the general one.
TEST(TextForm, WholeFloat64sPrintAsTheGeneralPathWould) {
  std::mt19937_64 random(11);
  // Below 2^24 a float32 holds the same whole number, and the float32 text
  // (the general path) shows the same shortest digits: the number's own.
  std::vector<double> small = {999999, 1000000, 1000001, 1200000, 9999999, 16777215};
  for (double p = 1; p < 16777216; p *= 10) {
    for (double d : {p - 1, p, p + 1, 2 * p, 5 * p + 3}) {
      if (d < 16777216) small.push_back(d);
    }
  }
  for (int i = 0; i < 20000; ++i) small.push_back(static_cast<double>(random() % 16777216));
  for (double n : small) {
    for (double f : {n, -n}) {
      EXPECT_EQ(Value(f).ToString(), Value(static_cast<float>(f)).ToString()) << f;
    }
  }
  // From 10^6 on the text is the exponent form, which is std::to_chars'
  // shortest scientific form as it is.
  std::vector<double> large = {9007199254740991.0, 9007199254740990.0, 1e15,
                               1e15 + 1,           123456789012345.0,  1766000001000.0};
  for (int i = 0; i < 20000; ++i) {
    const auto whole = static_cast<double>(random() % (std::uint64_t{1} << 53));
    const double scale[] = {1, 1e3, 1e6};
    large.push_back(std::trunc(whole / scale[i % 3]) * (i % 3 == 0 ? 1 : 1000));
  }
  for (double n : large) {
    if (std::fabs(n) < 1e6) continue;
    for (double f : {n, -n}) {
      char buf[64];
      const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
      EXPECT_EQ(Value(f).ToString(), std::string(buf, r.ptr)) << f;
    }
  }
}

TEST(TextForm, IntegersOfEveryWidthAreTheirDecimalDigits) {
  std::vector<std::pair<Value, std::string>> cases;
  auto add = [&cases]<class T>(T n) { cases.emplace_back(Value(n), std::to_string(n)); };
  auto addRange = [&add]<class T>(T) {
    using Limits = std::numeric_limits<T>;
    add(Limits::min());
    add(Limits::max());
    add(T{0});
    const auto max = static_cast<std::uint64_t>(Limits::max());
    // Each number of digits: 9 10 11, 99 100 101, ..., and their negatives.
    for (std::uint64_t p = 10;; p *= 10) {
      for (std::uint64_t n : {p - 1, p, p + 1}) {
        if (n > max) continue;
        add(static_cast<T>(n));
        if constexpr (std::is_signed_v<T>) add(static_cast<T>(-static_cast<std::int64_t>(n)));
      }
      if (p > max / 10) break;
    }
  };
  addRange(std::int8_t{});
  addRange(std::int16_t{});
  addRange(std::int32_t{});
  addRange(std::int64_t{});
  addRange(int{});
  addRange(std::uint8_t{});
  addRange(std::uint16_t{});
  addRange(std::uint32_t{});
  addRange(std::uint64_t{});
  addRange(unsigned{});
  cases.emplace_back(
      Value::Unsigned(std::numeric_limits<std::uintptr_t>::max(), NumberType::Uintptr),
      std::to_string(std::numeric_limits<std::uintptr_t>::max()));
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value.ToString(), text) << value.TypeName();
    EXPECT_EQ(Sprintf("%d", {value}), text) << value.TypeName();
  }
}

// Short texts and keys are copied in steps of fixed size: every length up
// to and past those steps, inline and on the heap, of any bytes.
TEST(TextForm, TextsAndKeysOfEveryLengthAreWrittenWhole) {
  for (std::size_t n = 0; n <= 70; ++n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
      text += i % 5 == 3 ? '\xff' : static_cast<char>('a' + (i + n) % 26);  // not UTF-8
    }
    const std::string key = "k" + text;
    const Value map(Map{{key, text}, {"~", List{text, text}}});
    std::string expected;
    expected.append("map[").append(key).append(":").append(text);
    expected.append(" ~:[").append(text).append(" ").append(text).append("]]");
    EXPECT_EQ(map.ToString(), expected) << n;
    EXPECT_EQ(Sprintf("<%s|%v>", {map, text}),
              std::string("<").append(expected).append("|").append(text).append(">"))
        << n;
  }
}

// A large text form goes into a string in blocks joined at the end, and to
// a sink in blocks; a piece larger than a block goes as it is.
TEST(TextForm, LargeTextFormsAreWrittenWholeIntoAStringAndASink) {
  std::string huge(3 << 20, 'x');
  huge[12345] = 'y';
  List items;
  std::string expected = "[";
  for (int i = 0; i < 200000; ++i) {
    const Value item = i == 100000 ? Value(huge) : Value("item" + std::to_string(i));
    if (i > 0) expected += ' ';
    expected += *item.AsText();
    items.push_back(item);
  }
  expected += "]";
  const Value list(std::move(items));
  EXPECT_EQ(list.ToString(), expected);
  std::string appended = "before ";
  list.AppendText(appended);
  EXPECT_EQ(appended, "before " + expected);
  std::string joined;
  EXPECT_TRUE(Fprintf(
      [&joined](std::string_view block) {
        joined += block;
        return true;
      },
      "%v", {list}));
  EXPECT_EQ(joined, expected);
}

// A sink gets whole blocks of 256 KiB, the last one excepted.
TEST(TextForm, ASinkGetsWholeBlocksButTheLast) {
  List items;
  for (int i = 0; i < 5000; ++i)
    items.push_back(Value(std::string(700, static_cast<char>('a' + i % 26))));
  const Value list(std::move(items));
  std::vector<std::size_t> blocks;
  std::string joined;
  EXPECT_TRUE(Fprintf(
      [&](std::string_view block) {
        blocks.push_back(block.size());
        joined += block;
        return true;
      },
      "%v", {list}));
  EXPECT_TRUE(joined == list.ToString());
  ASSERT_GE(blocks.size(), 3u);
  for (std::size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i], 256u << 10) << i;
}

// The scalars a container's elements are written as without a look at
// their own text form: the edges of the forms of whole numbers, the lengths
// at which texts and keys are copied in other steps, and the rest.
std::vector<Value> EdgeScalars() {
  std::vector<Value> scalars = {true,
                                false,
                                Value(),
                                0.0,
                                -0.0,
                                1.0,
                                -7.0,
                                99999.0,
                                100000.0,
                                999999.0,
                                1e6,
                                -1e6,
                                1000001.0,
                                1200000.0,
                                1766000001000.0,
                                1e15,
                                1e15 + 1,
                                123456789012345.0,
                                9007199254740991.0,
                                -9007199254740991.0,
                                9007199254740992.0,
                                0.5,
                                1e21,
                                std::nan(""),
                                Value(1.5f),
                                Value(16777216.0f),
                                Value(42),
                                Value(std::uint8_t{7})};
  for (std::size_t n : {0, 1, 7, 13, 14, 15, 16, 31, 32, 33, 63, 64, 65}) {
    scalars.emplace_back(std::string(n, static_cast<char>('a' + n % 26)));
  }
  return scalars;
}

// A list of each scalar and a map of it under keys of every length that is
// copied in its own way, and the text it is expected to have: each element
// written as the scalar is on its own.
std::pair<Value, std::string> EdgeElements() {
  std::vector<std::string> keys;
  for (std::size_t n : {1, 13, 14, 15, 16, 31, 32, 33}) {
    std::string key(n, 'k');
    key[0] = static_cast<char>('a' + keys.size());  // in ascending order
    keys.push_back(key);
  }
  List items{std::string(70, '-')};  // the first element is not at the start of the room
  std::string expected = "[";
  expected.append(70, '-');
  for (const Value& scalar : EdgeScalars()) {
    const std::string text = scalar.ToString();
    Map map;
    expected.append(" ").append(text).append(" map[");
    for (const std::string& key : keys) {
      map.Set(key, scalar);
      expected.append(key == keys.front() ? "" : " ").append(key).append(":").append(text);
    }
    expected += "]";
    items.push_back(scalar);
    items.emplace_back(std::move(map));
  }
  return {Value(std::move(items)), expected.append("]")};
}

// Elements are written whole into the room at hand, or else as they come;
// either way as on their own, wherever the room of a string or the block of
// a sink ends: each end falls on every byte of some element.
TEST(TextForm, ElementsAreWrittenAsOnTheirOwnWhereverTheRoomEnds) {
  const auto [value, expected] = EdgeElements();
  EXPECT_EQ(value.ToString(), expected);
  // A string's room ends where its capacity does, the first time.
  for (std::size_t room = 64; room < expected.size() + 128; ++room) {
    std::string text = "<";
    text.reserve(1 + room);
    value.AppendText(text);
    ASSERT_EQ(text.substr(1), expected) << room;
  }
  // A sink's block ends after a first argument that leaves `room` bytes of
  // it, at a byte of one of the first elements.
  const Value filler(std::string((256u << 10) - 512, '.'));
  for (std::size_t room = 0; room < 512; ++room) {
    const std::string head(512 - room, '_');
    const std::string format = std::string("%s").append(head).append("%v");
    std::string joined;
    std::vector<std::size_t> blocks;
    ASSERT_TRUE(Fprintf(
        [&](std::string_view block) {
          blocks.push_back(block.size());
          joined += block.substr(blocks.size() == 1 ? (256u << 10) - 512 : 0);
          return true;
        },
        format, {filler, value}));
    ASSERT_EQ(joined.substr(head.size()), expected) << room;
    ASSERT_EQ(joined.substr(0, head.size()), head) << room;
    ASSERT_LE(blocks.front(), 256u << 10) << room;
  }
}

TEST(TextForm, Containers) {
  Record rec{"R",
             {Field{"A", 1, "", false}, Field{"B", "", "", false}, Field{"C", "", "", false},
              Field{"D", List{"x"}, "", false}}};
  struct Case {
    Value value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Value(List{"a", 1, true, Value()}), "[a 1 true <nil>]"},
      {Value(List{}), "[]"},
      {Value::NilList(), "[]"},
      {Value(List{List{1, 2}, List{3}, List{}}), "[[1 2] [3] []]"},
      {Value(List{"x y", "z"}), "[x y z]"},
      {Value::FixedArray(List{1, 2}), "[1 2]"},
      {Value(Map{{"b", Map{{"c", List{}}}}, {"a", 1.5}}), "map[a:1.5 b:map[c:[]]]"},
      {Value(Map{}), "map[]"},
      {Value::NilMap(), "map[]"},
      {Value(rec), "{1   [x]}"},  // the empty text fields leave only their separators
      {Value(Record{"E", {}}), "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.ToString(), c.text);
}

TEST(TextForm, OutermostReferencesShowWhatTheyReferToNestedOnesTheirAddress) {
  const Value toRecord = Value::RefTo(Value(Record{"R", {Field{"A", "x", "", false}}}));
  const Value toList = Value::RefTo(Value(List{1, 2}));
  const Value toMap = Value::RefTo(Value(Map{{"k", "v"}}));
  const Value toInt = Value::RefTo(Value(7));
  const Value absent = Value::RefToObject(nullptr, "*T");
  EXPECT_EQ(toRecord.ToString(), "&{x}");
  EXPECT_EQ(toList.ToString(), "&[1 2]");
  EXPECT_EQ(toMap.ToString(), "&map[k:v]");
  EXPECT_EQ(toInt.ToString(), Hex(toInt.Address())) << "a reference to a scalar is an address";
  EXPECT_EQ(absent.ToString(), "<nil>");

  const Value nested(List{toRecord, absent, toMap});
  EXPECT_EQ(nested.ToString(),
            std::string("[") + Hex(toRecord.Address()) + " <nil> " + Hex(toMap.Address()) + "]");

  auto object = std::make_shared<int>(5);
  const Value opaque = Value::RefToObject(object, "*int");
  EXPECT_EQ(opaque.Address(), object.get());
  EXPECT_TRUE(std::regex_match(opaque.ToString(), std::regex("0x[0-9a-f]+")));
  EXPECT_EQ(opaque.ToString(), Hex(object.get()));

  // A reference with a view: the view at the outermost level, the object's
  // address when nested.
  const Value viewed = Value::RefToObject(object, Value(List{"seen"}), "*int");
  EXPECT_EQ(viewed.ToString(), "&[seen]");
  EXPECT_EQ(Value(List{viewed}).ToString(), std::string("[") + Hex(object.get()) + "]");
}

// ---- deep values ----

TEST(Value, DeepValuesAreCopiedRenderedAndDestroyedWithoutRecursion) {
  constexpr int kDepth = 200000;
  Value deep;
  for (int i = 0; i < kDepth; ++i) {
    // (Initializer lists copy their elements, so each level is built by moving.)
    switch (i % 3) {
      case 0: {
        List list;
        list.push_back(std::move(deep));
        deep = Value(std::move(list));
        break;
      }
      case 1: {
        Map map;
        map.Set("k", std::move(deep));
        deep = Value(std::move(map));
        break;
      }
      default: {
        Record record{"R", {}};
        record.fields.push_back(Field{"F", std::move(deep), "", false});
        deep = Value(std::move(record));
        break;
      }
    }
  }
  const std::string text = deep.ToString();
  EXPECT_GT(text.size(), static_cast<std::size_t>(kDepth) * 2);
  EXPECT_NE(text.find("[<nil>]"), std::string::npos);
  Value copy = deep;
  EXPECT_EQ(copy.ToString(), text);
  EXPECT_EQ(copy.TypeName(), "map[string]interface {}");
  // Both are destroyed here; a recursive destructor would overflow the stack.
}

// ---- the read path ----

TEST(Value, LookupsGiveAnAbsentValueWhereThereIsNothing) {
  Record user{"corvanev1.User", {}};
  user.fields.push_back(Field{"Name", "jdoe", "name", false});
  const Value doc = Map{{"values", List{Map{{"name", "ann"}}, Value(std::move(user))}},
                        {"size", 2},
                        {"ref", Value::RefTo(Value(List{"x"}))}};
  struct Case {
    const Value& got;
    std::string text;
  };
  const std::vector<Case> cases = {
      {doc.Get("values").At(0).Get("name"), "ann"},
      {doc.Get("values").At(1).Get("Name"), "jdoe"},  // a record's field, by its name
      {doc.Get("ref").At(0), "x"},                    // through a reference
      {doc.Get("missing").At(0).Get("name"), "<nil>"},
      {doc.Get("values").At(2), "<nil>"},      // past the end
      {doc.Get("size").Get("name"), "<nil>"},  // a number has no members
      {doc.Get("size").At(0), "<nil>"},
      {doc.At(0), "<nil>"},  // a map has no elements
      {Value().Get("k").At(7), "<nil>"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.ToString(), c.text);
  EXPECT_EQ(doc.Get("values").Len(), 2u);
  EXPECT_EQ(doc.Len(), 3u);
  EXPECT_EQ(doc.Get("values").At(0).Get("name").Len(), 3u);
  EXPECT_EQ(doc.Get("size").Len(), 0u);
  EXPECT_EQ(doc.Get("ref").Len(), 1u);

  MaybeMap absent;
  EXPECT_TRUE(absent.Get("values").At(0).Get("name").IsAbsent());
  MaybeMap present = Map{{"k", 1}};
  EXPECT_EQ(present.Get("k").AsFloat(), std::nullopt) << "an int, not a float";
  EXPECT_EQ(present.Get("k").AsInt(), 1);
}

// ---- Sprintf ----

template <class L>
concept TakenForArguments = requires(const L& l) {
  Sprintf("%v", l);
};

TEST(Sprintf, ABracedListIsTheListOfArguments) {
  EXPECT_EQ(Sprintf("%d", {List{1, 2}}), "[1 2]");
  EXPECT_EQ(Sprintf("%v|%v", {List{"a"}, List{}}), "[a]|[]");
  const List args{1, "x"};
  EXPECT_EQ(Sprintf("%v", {Value(args)}), "[1 x]") << "a named list is one argument too";
  EXPECT_EQ(Sprintf("%v %v", std::span<const Value>(args)), "1 x") << "a span is the arguments";
  const List nested{Value(List{1})};
  EXPECT_EQ(nested.size(), 1u) << "a list holding a list, on both compilers";
}

TEST(Sprintf, VerbsAndTheirMismatches) {
  // A Case's List of arguments holds a list argument as a Value: {List{1}}
  // alone would be a copy of that list under one compiler and a list of one
  // list under another.
  struct Case {
    std::string format;
    std::vector<Value> args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"plain", {}, "plain"},
      {"%v|%v|%v", {1, "a", 2.5}, "1|a|2.5"},
      {"%s and %s", {"text", Value::FromBytes("raw")}, "text and raw"},
      {"%d", {-12}, "-12"},
      {"%d", {std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {"100%%", {}, "100%"},
      {"Status: %v, Body: %s",
       {"401 Unauthorized", Value::FromBytes("denied")},
       "Status: 401 Unauthorized, Body: denied"},
      {"Expected %s to be of type %s but received %s.",
       {"filter", "string", Value(5).TypeName()},
       "Expected filter to be of type string but received int."},
      {"%d", {"abc"}, "%!d(string=abc)"},
      {"%s", {5}, "%!s(int=5)"},
      {"%d", {1.5}, "%!d(float64=1.5)"},
      {"%s", {true}, "%!s(bool=true)"},
      {"%d", {Value()}, "%!d(<nil>)"},
      {"%s", {Value()}, "%!s(<nil>)"},
      {"%v", {Value()}, "<nil>"},
      {"%x", {5}, "%!x(int=5)"},
      {"%x", {Value(List{1})}, "%!x([]int=[1])"},
      {"%v %v", {1}, "1 %!v(MISSING)"},
      {"%d", {}, "%!d(MISSING)"},
      {"%v", {1, "x", Value()}, "1%!(EXTRA string=x, <nil>)"},
      {"end %", {}, "end %!(NOVERB)"},
      // Inside containers the verb applies to each element.
      {"%d", {Value(List{1, 2})}, "[1 2]"},
      {"%d", {Value(List{1, "a"})}, "[1 %!d(string=a)]"},
      {"%s", {Value(List{"a", "b"})}, "[a b]"},
      {"%d", {Bytes{7, 8}}, "[7 8]"},
      {"%s", {Map{{"k", "v"}}}, "map[k:v]"},
      {"%d", {Map{{"k", 2.0}, {"n", 3}}}, "map[%!d(string=k):%!d(float64=2) %!d(string=n):3]"},
      {"%s",
       {Value(List{true, 1.0, 1.5f, "t"})},
       "[%!s(bool=true) %!s(float64=1) %!s(float32=1.5) t]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sprintf(c.format, std::span<const Value>(c.args)), c.text) << c.format;
  }
}

}  // namespace
}  // namespace corvanev1
