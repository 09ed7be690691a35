// The default text form and Sprintf over generated values and arbitrary
// formats:
//   - "%v" of a value is its text form; a copy renders the same;
//   - a container renders as its elements' text forms in its brackets
//     (checked against a small recursive model), numbers read back;
//   - Sprintf is the concatenation of each piece of the format rendered on
//     its own: literal text, "%%", one verb (a whole UTF-8 character) with
//     its argument, and the arguments left over;
//   - valid UTF-8 in format and arguments gives valid UTF-8 out.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/utf8.h"
#include "value_gen.h"

using namespace corvanev1;
using corvane::fuzz::Shown;
using corvane::fuzz::ValidUtf8;

namespace {

bool hasInvalidText(const Value& v);

bool anyInvalid(const List& items) { return std::ranges::any_of(items, hasInvalidText); }

// Whether text anywhere in `v` (keys included) is not valid UTF-8, or bytes
// would be written raw by %s.
bool hasInvalidText(const Value& v) {
  if (auto text = v.AsText()) return !ValidUtf8(*text);
  if (v.IsBytes()) return true;
  if (const List* items = v.Elements()) return anyInvalid(*items);
  if (const Map* map = v.AsMap()) {
    for (const MapEntry& e : *map) {
      if (!ValidUtf8(e.key.view()) || hasInvalidText(e.value)) return true;
    }
  }
  if (const Record* record = v.AsRecord()) {
    for (const Field& f : record->fields) {
      if (hasInvalidText(f.value)) return true;
    }
  }
  if (const Value* target = v.Referent()) return hasInvalidText(*target);
  return false;
}

// The text form of an element inside a container: references show their
// address, everything else its own text form.
std::string model(const Value& v, bool outermost);

std::string join(const List& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += model(items[i], false);
  }
  return out;
}

std::string model(const Value& v, bool outermost) {
  if (const List* items = v.Elements()) return "[" + join(*items) + "]";
  if (const Map* map = v.AsMap()) {
    std::string out = "map[";
    bool first = true;
    for (const MapEntry& e : *map) {
      if (!first) out += ' ';
      first = false;
      out.append(e.key.view()).append(":").append(model(e.value, false));
    }
    return out + "]";
  }
  if (const Record* record = v.AsRecord()) {
    std::string out = "{";
    for (std::size_t i = 0; i < record->fields.size(); ++i) {
      if (i > 0) out += ' ';
      out += model(record->fields[i].value, false);
    }
    return out + "}";
  }
  if (v.IsReference() && !v.IsNil()) {
    const Value* target = v.Referent();
    if (outermost && target && (target->Elements() || target->IsMap() || target->IsRecord())) {
      return "&" + model(*target, false);
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", v.Address());
    return address;
  }
  return v.ToString();  // a leaf
}

void checkLeaf(const Value& v, const std::string& text) {
  if (auto n = v.AsInt()) {
    FUZZ_CHECK(text == std::to_string(*n), "int: %s", text.c_str());
  } else if (auto u = v.AsUint()) {
    FUZZ_CHECK(text == std::to_string(*u), "uint: %s", text.c_str());
  } else if (auto d = v.AsFloat(); d && std::isfinite(*d)) {
    if (v.numberType() == NumberType::Float32) {
      FUZZ_CHECK(std::strtof(text.c_str(), nullptr) == static_cast<float>(*d), "float32: %s",
                 text.c_str());
    } else {
      FUZZ_CHECK(std::strtod(text.c_str(), nullptr) == *d, "float64: %s", text.c_str());
    }
  }
}

void checkTextForm(const Value& v) {
  const std::string text = v.ToString();
  const std::string expected = model(v, true);
  FUZZ_CHECK(text == expected, "text form: %s\nmodel:     %s", Shown(text).c_str(),
             Shown(expected).c_str());
  checkLeaf(v, text);
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy is what is checked.
  const Value copy = v;
  FUZZ_CHECK(copy.ToString() == text, "a copy renders differently");
  FUZZ_CHECK(Sprintf("%v", {v}) == text, "%%v differs from the text form");
}

// The length of the UTF-8 character at s[i], at least 1.
std::size_t charLength(std::string_view s, std::size_t i) {
  char32_t cp;
  const std::size_t len = utf8::Decode(s, i, cp);
  return len == 0 ? 1 : len;
}

// Sprintf of `format`, put together from Sprintf of each of its pieces.
std::string composed(std::string_view format, const List& args) {
  std::string out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      const std::size_t end = std::min(format.find('%', i), format.size());
      out += Sprintf(format.substr(i, end - i), {});
      i = end;
      continue;
    }
    if (i + 1 == format.size()) {
      out += Sprintf("%", {});
      break;
    }
    const std::size_t len = 1 + charLength(format, i + 1);
    const std::string_view piece = format.substr(i, len);
    if (piece != "%%" && used < args.size()) {
      out += Sprintf(piece, std::span<const Value>(&args[used++], 1));
    } else {
      out += Sprintf(piece, {});  // "%%", or a verb without its argument
    }
    i += len;
  }
  out += Sprintf("", std::span<const Value>(args.data() + used, args.size() - used));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string format = in.ConsumeRandomLengthString(64);
  List args;
  const auto n = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
    args.push_back(corvane::fuzz::GenValue(in, {}));
  }
  for (const Value& v : args) checkTextForm(v);

  const std::string out = Sprintf(format, std::span<const Value>(args));
  const std::string pieces = composed(format, args);
  FUZZ_CHECK(out == pieces, "Sprintf(%s): %s\npiece by piece: %s", Shown(format).c_str(),
             Shown(out).c_str(), Shown(pieces).c_str());
  if (format.find('%') == std::string::npos && args.empty()) {
    FUZZ_CHECK(out == format, "a format without verbs changed");
  }
  if (ValidUtf8(format) && !anyInvalid(args)) {
    FUZZ_CHECK(ValidUtf8(out), "Sprintf(%s) is not UTF-8: %s", Shown(format).c_str(),
               Shown(out).c_str());
  }
  return 0;
}
