#include "json_encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "detail/base64.h"
#include "utf8.h"

namespace corvanev1::json {
namespace {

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

Error unsupportedFloat(double d) {
  return Error(std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                           : d > 0       ? "+Inf"
                                                                         : "-Inf"));
}

// Plain decimal from the shortest digits that read back: "1.2345678901234567e+19"
// -> "12345678901234567000", "1.5e-06" -> "0.0000015".
void appendPlain(std::string& out, std::string_view shortest) {
  if (shortest.front() == '-') {
    out.push_back('-');
    shortest.remove_prefix(1);
  }
  const auto e = shortest.find('e');
  std::string digits(shortest.substr(0, e));
  if (digits.size() > 1) digits.erase(1, 1);  // the point after the first digit
  int exponent = 0;
  std::string_view exp = shortest.substr(e + 1);
  if (exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point >= n) {
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else if (point > 0) {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  } else {
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  }
}

// The shortest digits that read back as the same number (of its own width),
// in plain decimal when 1e-6 <= |x| < 1e21, otherwise as "1e-7", "1e+21".
Error writeFloat(std::string& out, double d, bool is32) {
  if (std::isnan(d) || std::isinf(d)) return unsupportedFloat(d);
  char buf[64];
  const double a = std::fabs(d);
  const bool plain =
      a == 0 || (is32 ? (static_cast<float>(a) >= 1e-6f && static_cast<float>(a) < 1e21f)
                      : (a >= 1e-6 && a < 1e21));
  const auto format = std::chars_format::scientific;
  const auto res = is32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), format)
                        : std::to_chars(buf, buf + sizeof buf, d, format);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (plain) {
    appendPlain(out, text);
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

Error tooDeep() { return Error("json: value nested too deeply"); }

// A list, map or record being written, and the next of its elements.
struct Open {
  const Value* container;
  std::size_t next;
  std::size_t depth;
  bool wrote;  // a member is written (a record leaves fields out)
};

// Writes a scalar whole, or the start of a list, map or record, which it
// pushes on `open`. References stand for what they refer to, one level deeper.
Error writeValue(const Value* v, std::size_t depth, std::string& out, std::vector<Open>& open) {
  for (;;) {
    if (depth > kMaxDepth) return tooDeep();
    if (v->IsNil()) {
      out.append("null");
      return Error();
    }
    if (!v->IsReference() || v->Referent() == nullptr) break;
    v = v->Referent();
    ++depth;
  }
  if (auto b = v->AsBool()) {
    out.append(*b ? "true" : "false");
  } else if (v->IsInteger()) {
    char buf[24];
    const auto res = v->kind() == Value::Kind::Int
                         ? std::to_chars(buf, buf + sizeof buf, *v->AsInt())
                         : std::to_chars(buf, buf + sizeof buf, *v->AsUint());
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
  } else if (auto f = v->AsFloat()) {
    return writeFloat(out, *f, v->numberType() == NumberType::Float32);
  } else if (auto t = v->AsText()) {
    writeString(out, *t);
  } else if (const Bytes* bytes = v->AsBytes()) {
    out.push_back('"');
    base64::AppendEncoded(
        out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    out.push_back('"');
  } else if (v->Elements() != nullptr || v->IsMap() || v->IsRecord()) {
    out.push_back(v->Elements() != nullptr ? '[' : '{');
    open.push_back(Open{v, 0, depth, false});
  } else {
    return Error("json: unsupported type: " + v->TypeName());
  }
  return Error();
}

// The next element of the innermost open container, with its key or name
// written; null when the container is done (its end is written).
const Value* nextElement(Open& o, std::string& out) {
  if (const List* items = o.container->Elements()) {
    if (o.next == items->size()) {
      out.push_back(']');
      return nullptr;
    }
    if (o.next > 0) out.push_back(',');
    return &(*items)[o.next++];
  }
  if (const Map* map = o.container->AsMap()) {
    if (o.next == map->size()) {
      out.push_back('}');
      return nullptr;
    }
    if (o.next > 0) out.push_back(',');
    const MapEntry& e = map->entries()[o.next++];
    writeString(out, e.key.view());
    out.push_back(':');
    return &e.value;
  }
  const std::vector<Field>& fields = o.container->AsRecord()->fields;
  while (o.next < fields.size()) {
    const Field& f = fields[o.next++];
    if (f.jsonName == "-" || (f.omitEmpty && isEmpty(f.value))) continue;
    if (o.wrote) out.push_back(',');
    o.wrote = true;
    writeString(out, f.jsonName.empty() ? f.name : f.jsonName);
    out.push_back(':');
    return &f.value;
  }
  out.push_back('}');
  return nullptr;
}

}  // namespace

// Iterative: the open containers are kept on a vector, not on the stack.
Error Encode(const Value& v, std::string& out) {
  std::vector<Open> open;
  if (Error err = writeValue(&v, 0, out, open)) return err;
  while (!open.empty()) {
    const Value* next = nextElement(open.back(), out);
    if (next == nullptr) {
      open.pop_back();
      continue;
    }
    if (Error err = writeValue(next, open.back().depth + 1, out, open)) return err;
  }
  return Error();
}

}  // namespace corvanev1::json
