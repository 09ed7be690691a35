#include "platform/json_encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "platform/base64.h"
#include "platform/utf8.h"

namespace corvanev1::json {
namespace {

constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that a string can hold as they are.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c)
    table[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return table;
}();

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t plainFrom = 0;
  auto flush = [&](std::size_t upTo) { out.append(s.data() + plainFrom, upTo - plainFrom); };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        default:  // other control characters and < > &
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      plainFrom = ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::Decode(s, i, cp);
    if (len == 0) {
      flush(i);
      out.append("\\ufffd");
      plainFrom = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");
      plainFrom = i + len;
    }
    i += len;
  }
  flush(s.size());
  out.push_back('"');
}

Error writeFloat(std::string& out, double d, bool is32) {
  if (std::isnan(d) || std::isinf(d)) {
    return Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                             : d > 0       ? "+Inf"
                                                                           : "-Inf"));
  }
  char buf[64];
  const double a = std::fabs(d);
  const bool plain =
      a == 0 || (is32 ? (static_cast<float>(a) >= 1e-6f && static_cast<float>(a) < 1e21f)
                      : (a >= 1e-6 && a < 1e21));
  const auto format = plain ? std::chars_format::fixed : std::chars_format::scientific;
  const auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), format)
                        : std::to_chars(buf, buf + sizeof buf, d, format);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (plain) {
    out.append(text);
    return Error();
  }
  // "1e-07" -> "1e-7": no leading zeros in the exponent.
  const auto e = text.find('e');
  out.append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out.append(digits);
  return Error();
}

// Whether a record field declared omit-when-empty is left out.
bool isEmpty(const Value& v) {
  if (v.IsNil()) return true;
  if (auto b = v.AsBool()) return !*b;
  if (auto i = v.AsInt()) return *i == 0;
  if (auto u = v.AsUint()) return *u == 0;
  if (auto f = v.AsFloat()) return *f == 0;
  if (auto t = v.AsText()) return t->empty();
  if (const Bytes* b = v.AsBytes()) return b->empty();
  if (const List* l = v.Elements()) return l->empty();
  if (const Map* m = v.AsMap()) return m->empty();
  return false;
}

Error encode(const Value& v, std::string& out, int depth) {
  if (depth > kMaxDepth) return Error("json: value nested too deeply");
  if (v.IsNil()) {
    out.append("null");
    return Error();
  }
  if (auto b = v.AsBool()) {
    out.append(*b ? "true" : "false");
    return Error();
  }
  if (v.IsInteger()) {
    char buf[24];
    const auto res = v.kind() == Value::Kind::Int
                         ? std::to_chars(buf, buf + sizeof buf, *v.AsInt())
                         : std::to_chars(buf, buf + sizeof buf, *v.AsUint());
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
    return Error();
  }
  if (auto f = v.AsFloat()) return writeFloat(out, *f, v.numberType() == NumberType::Float32);
  if (auto t = v.AsText()) {
    writeString(out, *t);
    return Error();
  }
  if (const Bytes* bytes = v.AsBytes()) {
    out.push_back('"');
    base64::AppendEncoded(
        out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    out.push_back('"');
    return Error();
  }
  if (const List* items = v.Elements()) {
    out.push_back('[');
    for (std::size_t i = 0; i < items->size(); ++i) {
      if (i > 0) out.push_back(',');
      if (Error err = encode((*items)[i], out, depth + 1)) return err;
    }
    out.push_back(']');
    return Error();
  }
  if (const Map* map = v.AsMap()) {
    out.push_back('{');
    bool first = true;
    for (const MapEntry& e : *map) {
      if (!first) out.push_back(',');
      first = false;
      writeString(out, e.key.view());
      out.push_back(':');
      if (Error err = encode(e.value, out, depth + 1)) return err;
    }
    out.push_back('}');
    return Error();
  }
  if (const Record* record = v.AsRecord()) {
    out.push_back('{');
    bool first = true;
    for (const Field& f : record->fields) {
      if (f.jsonName == "-") continue;
      if (f.omitEmpty && isEmpty(f.value)) continue;
      if (!first) out.push_back(',');
      first = false;
      writeString(out, f.jsonName.empty() ? f.name : f.jsonName);
      out.push_back(':');
      if (Error err = encode(f.value, out, depth + 1)) return err;
    }
    out.push_back('}');
    return Error();
  }
  if (v.IsReference()) {
    if (const Value* target = v.Referent()) return encode(*target, out, depth + 1);
  }
  return Error("json: unsupported type: " + v.TypeName());
}

}  // namespace

Error Encode(const Value& v, std::string& out) { return encode(v, out, 0); }

}  // namespace corvanev1::json
