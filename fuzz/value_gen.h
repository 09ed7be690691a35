// Builds Values of every kind from fuzzer input, for the targets that check
// the text form and the encoders.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/http.h"
#include "platform/value.h"

namespace corvane::fuzz {

// The switches do not change which kinds GenValue draws. A refused kind is replaced where it comes
// up: a map by a nil list, a stream by a bool. The same input therefore still picks the same kind
// at that point under other options.
struct ValueGenOptions {
  bool maps = true;     // the XML encoder refuses them
  bool streams = true;  // neither encoder takes them
  bool nonFinite = true;
  // The root is at depth 0 and containers are drawn only below this depth, so with 6 the deepest
  // container sits at depth 5 and its children are leaves. A container holds at most 4 children,
  // which bounds the deepest level at 4^6 = 4096 values.
  int maxDepth = 6;
};

// Text from a small alphabet half of the time, so that keys repeat and
// markup and escapes turn up, otherwise any bytes.
inline std::string GenText(FuzzedDataProvider& in, std::size_t maxLength = 24) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(maxLength);
  static constexpr std::string_view kAlphabet[] = {"a",
                                                   "B",
                                                   "<",
                                                   "&",
                                                   ">",
                                                   "\"",
                                                   "\\",
                                                   "%",
                                                   " ",
                                                   "\n",
                                                   "\xC3\xA9",
                                                   "\xE2\x80\xA8",
                                                   "\xED\xA0\x80",
                                                   "\xFF",
                                                   "-",
                                                   "_",
                                                   "0",
                                                   "\x00"};
  std::string out;
  // Counts pieces, not bytes: a maxLength of 24 gives at most 12 pieces, and as a piece may be
  // three bytes long the text can reach 36 bytes.
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, maxLength / 2);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& piece =
        kAlphabet[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kAlphabet) - 1)];
    // A string_view made from a literal ends at the first NUL, so the last alphabet entry arrives
    // here empty. It is turned back into a single zero byte.
    out += piece.empty() ? std::string(1, '\0') : std::string(piece);
  }
  return out;
}

// Declared ahead because GenItems and GenValue call each other. The default depth belongs here
// alone, as the definition may not repeat it.
inline corvanev1::Value GenValue(FuzzedDataProvider& in, const ValueGenOptions& opt, int depth = 0);

// `depth` is that of the container being filled; its items are one deeper, which is what makes the
// recursion reach maxDepth.
inline corvanev1::List GenItems(FuzzedDataProvider& in, const ValueGenOptions& opt, int depth) {
  corvanev1::List items;
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  // Stopping when the input runs out keeps the list short instead of padding it with the values an
  // empty provider yields.
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    items.push_back(GenValue(in, opt, depth + 1));
  }
  return items;
}

inline corvanev1::Value GenNumber(FuzzedDataProvider& in, const ValueGenOptions& opt) {
  using corvanev1::NumberType;
  using corvanev1::Value;
  // The default branch takes both 3 and 4, so doubles come up twice as often as each other form.
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: {
      // The ranges here and in the next case go by the numeric values of NumberType: 0 to 4 go
      // with Integer, 5 to 10 with Unsigned. Reordering or inserting enumerators means changing
      // both.
      const auto type = static_cast<NumberType>(in.ConsumeIntegralInRange(0, 4));
      return Value::Integer(in.ConsumeIntegral<std::int64_t>(), type);
    }
    case 1: {
      const auto type = static_cast<NumberType>(in.ConsumeIntegralInRange(5, 10));
      return Value::Unsigned(in.ConsumeIntegral<std::uint64_t>(), type);
    }
    case 2: {
      const auto f = in.ConsumeFloatingPoint<float>();
      return (opt.nonFinite || std::isfinite(f)) ? Value(f) : Value(0.5f);
    }
    default: {
      const auto d = in.ConsumeFloatingPoint<double>();
      return (opt.nonFinite || std::isfinite(d)) ? Value(d) : Value(-0.0);
    }
  }
}

// Draws a kind, then builds it from the bytes that follow. An empty provider returns the lowest
// number of a range, so exhausted input gives kind 0, a plain Value(), and the recursion ends.
inline corvanev1::Value GenValue(FuzzedDataProvider& in, const ValueGenOptions& opt, int depth) {
  using corvanev1::Value;
  const int leafKinds = 5;
  // The leaves must stay cases 0 to 4: at maxDepth the range is merely cut to 0..4, and that is
  // all that keeps containers out. A new kind needs these counts and the case numbers changed
  // together.
  const int kinds = depth >= opt.maxDepth ? leafKinds : 13;
  switch (in.ConsumeIntegralInRange(0, kinds - 1)) {
    case 0: return Value();
    case 1: return Value(in.ConsumeBool());
    case 2: return GenNumber(in, opt);
    case 3: return Value(GenText(in));
    case 4: {
      const std::string bytes = in.ConsumeRandomLengthString(12);
      return in.ConsumeBool() ? Value::FromBytes(bytes) : Value::NilBytes();
    }
    case 5: return Value(GenItems(in, opt, depth));
    case 6: return Value::AnyList(GenItems(in, opt, depth));
    case 7: return Value::FixedArray(GenItems(in, opt, depth));
    // Two numbers lead here, giving maps double the weight of any one list form.
    case 8:
    case 9: {
      if (!opt.maps) return Value::NilList();
      corvanev1::Map map;
      const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        map.Set(GenText(in, 8), GenValue(in, opt, depth + 1));
      }
      return in.ConsumeBool() ? Value(std::move(map)) : Value::AnyMap(std::move(map));
    }
    case 10: {
      corvanev1::Record record;
      record.typeName = in.ConsumeBool() ? "corvanev1.Rec" : "Item";
      const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
      for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        corvanev1::Field field;
        // Names follow the index, F0 to F3, so they are distinct within a record, while the JSON
        // names below may clash.
        field.name = "F" + std::to_string(i);
        field.value = GenValue(in, opt, depth + 1);
        const int naming = in.ConsumeIntegralInRange(0, 3);
        // The fixed "f" lets several fields of one record share a JSON name; the empty name and
        // "-" are drawn as often as it is.
        field.jsonName = naming == 0 ? "" : naming == 1 ? "-" : naming == 2 ? "f" : GenText(in, 6);
        field.omitEmpty = in.ConsumeBool();
        record.fields.push_back(std::move(field));
      }
      return Value(std::move(record));
    }
    case 11: {
      if (in.ConsumeBool()) return Value::RefTo(GenValue(in, opt, depth + 1));
      return Value::RefTo(std::shared_ptr<const Value>());
    }
    default: {
      if (!opt.streams) return Value(in.ConsumeBool());
      if (in.ConsumeBool()) return Value(std::make_shared<corvanev1::StringReader>("x"));
      // The object is really an int; only the type name given with it says otherwise.
      return Value::RefToObject(std::make_shared<int>(0), "*http.Response");
    }
  }
}

}  // namespace corvane::fuzz
