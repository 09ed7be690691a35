// The JSON encoder over generated values:
//   - it fails exactly on what JSON cannot hold (NaN, infinities, streams,
//     opaque references), and otherwise writes compact, strict JSON
//     (checked by a separate parser) in valid UTF-8 with <, >, & and the
//     line separators escaped;
//   - encoding is stable: decoding the output and encoding again gives the
//     same bytes from the second round on, and the same text form;
//   - text comes back as it was, its invalid bytes replaced by U+FFFD.
#include <algorithm>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/detail/json.h"
#include "platform/json_encode.h"
#include "value_gen.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

namespace {

// Whether `v` holds something JSON cannot encode, where the encoder would
// get to it: fields left out and absent values are never looked into.
bool unencodable(const Value& v);

bool anyUnencodable(const List& items) { return std::ranges::any_of(items, unencodable); }

bool emptyForOmit(const Value& v) {
  if (v.IsAbsent() || v.IsNil()) return true;
  if (auto b = v.AsBool()) return !*b;
  if (auto n = v.AsInt()) return *n == 0;
  if (auto u = v.AsUint()) return *u == 0;
  if (auto d = v.AsFloat()) return *d == 0;
  if (auto t = v.AsText()) return t->empty();
  if (const Bytes* b = v.AsBytes()) return b->empty();
  if (const List* items = v.Elements()) return items->empty();
  if (const Map* map = v.AsMap()) return map->empty();
  return false;
}

bool unencodable(const Value& v) {
  if (v.IsStream()) return true;
  if (auto d = v.AsFloat()) return !std::isfinite(*d);
  if (const List* items = v.Elements()) return anyUnencodable(*items);
  if (const Map* map = v.AsMap()) {
    return std::ranges::any_of(*map, [](const MapEntry& e) { return unencodable(e.value); });
  }
  if (const Record* record = v.AsRecord()) {
    return std::ranges::any_of(record->fields, [](const Field& f) {
      return f.jsonName != "-" && !(f.omitEmpty && emptyForOmit(f.value)) && unencodable(f.value);
    });
  }
  if (v.IsReference() && !v.IsNil()) {
    const Value* target = v.Referent();
    return target == nullptr || unencodable(*target);
  }
  return false;
}

std::string encode(const Value& v) {
  std::string out;
  const Error err = json::Encode(v, out);
  FUZZ_CHECK(!err, "encoding failed: %s", err.message().c_str());
  return out;
}

Value decode(const std::string& text) {
  StringReader r{text};
  Result<Value> decoded = json::Decode(r);
  FUZZ_CHECK(!decoded.err, "the encoding does not decode: %s\n%s", decoded.err.message().c_str(),
             Shown(text).c_str());
  return std::move(decoded.value);
}

void checkStrictJson(const std::string& text) {
  FUZZ_CHECK(corvane::fuzz::ValidUtf8(text), "not UTF-8: %s", Shown(text).c_str());
  FUZZ_CHECK(text.find_first_of("<>&") == std::string::npos, "markup unescaped: %s",
             Shown(text).c_str());
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos &&
                 text.find("\xE2\x80\xA9") == std::string::npos,
             "line separator unescaped: %s", Shown(text).c_str());
  boost::json::parse_options strict;
  strict.max_depth = 100000;
  boost::json::error_code ec;
  boost::json::parse(text, ec, {}, strict);
  FUZZ_CHECK(!ec, "not strict JSON (%s): %s", ec.message().c_str(), Shown(text).c_str());
}

// Text with each byte that does not start a valid character as U+FFFD.
std::string mended(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    while (len <= 4 && i + len <= s.size() && !corvane::fuzz::ValidUtf8(s.substr(i, len))) ++len;
    if (len > 4 || i + len > s.size()) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Value v = corvane::fuzz::GenValue(in, {});

  std::string first;
  const Error err = json::Encode(v, first);
  FUZZ_CHECK(static_cast<bool>(err) == unencodable(v), "Encode(%s): %s",
             Shown(v.ToString()).c_str(), err ? err.message().c_str() : "no error");
  if (err) return 0;
  FUZZ_CHECK(first.find('\n') == std::string::npos, "not compact: %s", Shown(first).c_str());
  checkStrictJson(first);

  const Value once = decode(first);
  const std::string second = encode(once);
  const Value twice = decode(second);
  FUZZ_CHECK(encode(twice) == second, "encoding is not stable: %s", Shown(second).c_str());
  FUZZ_CHECK(twice.ToString() == once.ToString(), "text form changed: %s",
             Shown(twice.ToString()).c_str());

  if (auto text = v.AsText()) {
    const auto back = once.AsText();
    FUZZ_CHECK(back && *back == mended(*text), "text %s came back as %s", Shown(*text).c_str(),
               back ? Shown(*back).c_str() : "no text");
  }
  return 0;
}
