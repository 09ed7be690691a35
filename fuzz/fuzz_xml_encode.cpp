// The XML encoder over generated values:
//   - it fails exactly on what XML cannot hold here (maps, streams, opaque
//     references), where the encoder gets to them;
//   - otherwise the output is a well-formed sequence of elements with
//     valid names, whose text, unescaped, is each scalar's text in order
//     (text with what XML cannot carry as U+FFFD).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/detail/xml.h"
#include "platform/utf8.h"
#include "value_gen.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

namespace {

bool allowedInXml(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string xmlText(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::Decode(s, i, cp);
    if (len == 0 || !allowedInXml(cp)) {
      out += utf8::kReplacement;
      i += len == 0 ? 1 : len;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

// What the encoder should write of `v`: false when it must fail, else the
// scalars' texts in document order.
// At the top level (outside records) a value is named after its type, and
// bytes have no type name that can name an element.
bool expectedLeaves(const Value& v, std::vector<std::string>& leaves, bool top) {
  if (v.IsAbsent()) return true;
  if (v.IsReference()) {
    if (v.IsNil()) return true;
    return v.Referent() != nullptr && expectedLeaves(*v.Referent(), leaves, top);
  }
  if (const List* items = v.Elements()) {
    for (const Value& item : *items) {
      if (!expectedLeaves(item, leaves, top)) return false;
    }
    return true;
  }
  if (v.IsMap() || v.IsStream() || (top && v.IsBytes())) return false;
  if (const Record* record = v.AsRecord()) {
    for (const Field& f : record->fields) {
      if (!expectedLeaves(f.value, leaves, false)) return false;
    }
    return true;
  }
  if (const Bytes* bytes = v.AsBytes()) {
    leaves.push_back(xmlText({reinterpret_cast<const char*>(bytes->data()), bytes->size()}));
  } else if (auto text = v.AsText()) {
    leaves.push_back(xmlText(*text));
  } else {
    leaves.push_back(v.ToString());
  }
  return true;
}

bool nameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool validName(std::string_view name) {
  return !name.empty() && nameStart(name[0]) && std::ranges::all_of(name, nameChar);
}

// Reads `xml` as elements and text; returns the unescaped text of each
// element that holds no element, in order. Fails the run on anything that
// is not well-formed.
std::vector<std::string> readLeaves(std::string_view xml) {
  std::vector<std::string> leaves;
  std::vector<std::string> open;
  std::string text;
  bool hasChild = false;
  for (std::size_t i = 0; i < xml.size();) {
    const char c = xml[i];
    if (c == '<') {
      const std::size_t close = xml.find('>', i);
      FUZZ_CHECK(close != std::string_view::npos, "unclosed tag: %s", Shown(xml).c_str());
      const bool end = xml[i + 1] == '/';
      const std::size_t nameAt = i + (end ? 2 : 1);
      const std::string name(xml.substr(nameAt, close - nameAt));
      FUZZ_CHECK(validName(name), "element name \"%s\" in %s", Shown(name).c_str(),
                 Shown(xml).c_str());
      if (end) {
        FUZZ_CHECK(!open.empty() && open.back() == name, "mismatched </%s> in %s", name.c_str(),
                   Shown(xml).c_str());
        open.pop_back();
        if (!hasChild) leaves.push_back(text);
        hasChild = true;  // for the parent
      } else {
        FUZZ_CHECK(text.empty(), "text next to an element: %s", Shown(xml).c_str());
        open.push_back(name);
        hasChild = false;
      }
      text.clear();
      i = close + 1;
      continue;
    }
    FUZZ_CHECK(!open.empty(), "text outside elements: %s", Shown(xml).c_str());
    if (c == '&') {
      const std::size_t semi = xml.find(';', i);
      FUZZ_CHECK(semi != std::string_view::npos, "unterminated entity: %s", Shown(xml).c_str());
      const std::string_view entity = xml.substr(i, semi + 1 - i);
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'},  {"&lt;", '<'},   {"&gt;", '>'},   {"&#34;", '"'},
          {"&#39;", '\''}, {"&#x9;", '\t'}, {"&#xA;", '\n'}, {"&#xD;", '\r'}};
      bool known = false;
      for (const auto& [name, ch] : kEntities) {
        if (entity == name) text.push_back(ch), known = true;
      }
      FUZZ_CHECK(known, "unknown entity %s", Shown(entity).c_str());
      i = semi + 1;
      continue;
    }
    FUZZ_CHECK(c != '>' && c != '"' && c != '\'' && c != '\r' && c != '\n' && c != '\t',
               "unescaped byte in %s", Shown(xml).c_str());
    text.push_back(c);
    ++i;
  }
  FUZZ_CHECK(open.empty() && text.empty(), "unbalanced: %s", Shown(xml).c_str());
  return leaves;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Value v = corvane::fuzz::GenValue(in, {});
  std::vector<std::string> expected;
  const bool encodable = expectedLeaves(v, expected, true);

  std::string out;
  const Error err = xml::Encode(v, out);
  FUZZ_CHECK(static_cast<bool>(err) != encodable, "Encode(%s): %s", Shown(v.ToString()).c_str(),
             err ? err.message().c_str() : "no error");
  if (err) return 0;
  FUZZ_CHECK(corvane::fuzz::ValidUtf8(out), "not UTF-8: %s", Shown(out).c_str());
  const std::vector<std::string> leaves = readLeaves(out);
  FUZZ_CHECK(leaves.size() >= expected.size(), "%zu leaves for %zu scalars: %s", leaves.size(),
             expected.size(), Shown(out).c_str());
  // Records without fields are empty elements too; the scalars are the
  // leaves that are not such records, so compare in order, skipping those.
  std::size_t k = 0;
  for (const std::string& leaf : leaves) {
    if (k < expected.size() && leaf == expected[k]) {
      ++k;
    } else {
      FUZZ_CHECK(leaf.empty(), "leaf \"%s\" where \"%s\" was due: %s", Shown(leaf).c_str(),
                 k < expected.size() ? Shown(expected[k]).c_str() : "none", Shown(out).c_str());
    }
  }
  FUZZ_CHECK(k == expected.size(), "scalars missing from %s", Shown(out).c_str());
  return 0;
}
