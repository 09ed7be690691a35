#include "xml.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "../utf8.h"

namespace corvanev1::xml {
namespace {

// Whether `cp` may appear in an XML document.
bool allowed(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Escapes markup and white space that an XML reader would otherwise alter;
// bytes that are not valid UTF-8, and characters XML forbids, become U+FFFD.
void escapeText(std::string& out, std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8::Decode(s, i, cp);
    if (len == 0 || !allowed(cp)) {
      out.append(utf8::kReplacement);
      i += len == 0 ? 1 : len;
      continue;
    }
    switch (cp) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      case '\t': out.append("&#x9;"); break;
      case '\n': out.append("&#xA;"); break;
      case '\r': out.append("&#xD;"); break;
      default: out.append(s.substr(i, len));
    }
    i += len;
  }
}

// "corvanev1.BasicAuth" -> "BasicAuth".
std::string_view localName(std::string_view typeName) {
  const auto dot = typeName.rfind('.');
  return dot == std::string_view::npos ? typeName : typeName.substr(dot + 1);
}

Error unsupported(const Value& v) { return Error("xml: unsupported type: " + v.TypeName()); }

Error tooDeep() { return Error("xml: value nested too deeply"); }

// A record or list being written: the next field or element, and the name
// the elements of a list take.
struct Open {
  const Value* container;
  std::string_view name;
  std::size_t next;
  std::size_t depth;
};

// Writes a value as element `name`: a scalar whole, or the start tag of a
// record, which it pushes on `open` like a list. References stand for what
// they refer to, one level deeper.
Error open(const Value* v, std::string_view name, std::size_t depth, std::string& out,
           std::vector<Open>& stack) {
  for (;;) {
    if (depth > kMaxDepth) return tooDeep();
    if (v->IsAbsent()) return Error();
    if (!v->IsReference()) break;
    if (v->IsNil()) return Error();
    const Value* target = v->Referent();
    if (target == nullptr) return unsupported(*v);
    v = target;
    ++depth;
  }
  if (v->IsList() || v->IsArray()) {
    stack.push_back(Open{v, name, 0, depth});
    return Error();
  }
  if (v->IsMap() || v->IsStream()) return unsupported(*v);
  out.push_back('<');
  out.append(name);
  out.push_back('>');
  if (v->IsRecord()) {
    stack.push_back(Open{v, name, 0, depth});
    return Error();
  }
  if (const Bytes* bytes = v->AsBytes()) {
    escapeText(out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  } else if (auto text = v->AsText()) {
    escapeText(out, *text);
  } else {
    out.append(v->ToString());  // numbers and booleans
  }
  out.append("</");
  out.append(name);
  out.push_back('>');
  return Error();
}

// Iterative: the open records and lists are kept on a vector, not on the stack.
Error element(const Value& v, std::string_view name, std::string& out, std::size_t depth) {
  std::vector<Open> stack;
  if (Error err = open(&v, name, depth, out, stack)) return err;
  while (!stack.empty()) {
    Open& o = stack.back();
    const Value* next = nullptr;
    std::string_view nextName = o.name;
    if (const Record* record = o.container->AsRecord()) {
      if (o.next < record->fields.size()) {
        const Field& field = record->fields[o.next++];
        next = &field.value;
        nextName = field.name;
      } else {
        out.append("</").append(o.name).push_back('>');
      }
    } else if (o.next < o.container->Elements()->size()) {
      next = &(*o.container->Elements())[o.next++];
    }
    if (next == nullptr) {
      stack.pop_back();
      continue;
    }
    if (Error err = open(next, nextName, o.depth + 1, out, stack)) return err;
  }
  return Error();
}

// Whether `name` can name an element: a letter, "_" or ":", then letters,
// digits and "_:.-". Type names such as "[]uint8" cannot.
bool elementName(std::string_view name) {
  const auto start = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  };
  if (name.empty() || !start(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Writes a value outside any record, named after its type; references are
// followed first. Returns the list to go through instead, when it is one:
// a list stands for its elements, each named after its own type.
Error topLevel(const Value& v, std::string& out, const List*& list) {
  const Value* top = &v;
  while (top->IsReference() && top->Referent() != nullptr) top = top->Referent();
  list = top->IsList() || top->IsArray() ? top->Elements() : nullptr;
  if (list != nullptr) return Error();
  if (top->IsAbsent() || top->IsReference() || top->IsMap() || top->IsStream()) {
    return element(*top, "", out, 0);  // nothing, or the error
  }
  const Record* record = top->AsRecord();
  const std::string name = record ? std::string(localName(record->typeName)) : top->TypeName();
  if (!elementName(name)) return unsupported(*top);
  return element(*top, name, out, 0);
}

}  // namespace

Error Encode(const Value& v, std::string& out) {
  // Lists within lists are gone through with a stack of their own.
  struct Frame {
    const List* items;
    std::size_t next;
  };
  std::vector<Frame> lists;
  const List* list = nullptr;
  for (const Value* next = &v;;) {
    if (Error err = topLevel(*next, out, list)) return err;
    if (list != nullptr) {
      if (lists.size() == kMaxDepth) return Error("xml: value nested too deeply");
      lists.push_back(Frame{list, 0});
    }
    while (!lists.empty() && lists.back().next == lists.back().items->size()) lists.pop_back();
    if (lists.empty()) return Error();
    next = &(*lists.back().items)[lists.back().next++];
  }
}

}  // namespace corvanev1::xml
