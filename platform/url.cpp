#include "url.h"

#include <algorithm>
#include <array>

namespace corvanev1::url {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr auto kUnreserved = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == '~';
  }
  return table;
}();

bool isUnreserved(unsigned char c) { return kUnreserved[c]; }

Error parseError(std::string_view text, std::string_view what) {
  std::string message = "parse \"";
  message.append(Redacted(text)).append("\": ").append(what);
  return Error(std::move(message));
}

// Checks that every "%" starts a well-formed escape; returns the bad escape otherwise.
bool checkEscapes(std::string_view s, std::string& bad) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      bad = std::string(s.substr(i, 3));
      return false;
    }
    i += 2;
  }
  return true;
}

// Bytes that may stand unescaped in a path; others are escaped by String().
bool pathByteAllowed(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '#':
    case '?': return false;
    default: return true;
  }
}

// Letters, digits, the sub-delimiters, ":", brackets, "%", and bytes of
// internationalised names.
constexpr auto kHostBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c >= 0x80 ||
               std::string_view("-._~!$&'()*+,;=:[]%").find(static_cast<char>(c)) !=
                   std::string_view::npos;
  }
  return table;
}();

bool hostByteAllowed(unsigned char c) { return kHostBytes[c]; }

// Removes "." and ".." segments from a path (RFC 3986, section 5.2.4).
std::string removeDotSegments(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto popSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./" || in.substr(0, 3) == "/./") {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../") {
      in.remove_prefix(3);
      popSegment();
    } else if (in == "/..") {
      in = "/";
      popSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const auto next = in.find('/', 1);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

// The base's path up to its last "/", followed by a relative path.
std::string mergePaths(const URL& base, std::string_view relative) {
  std::string_view kept;
  if ((base.HasAuthority || !base.Host.empty()) && base.Path.empty()) {
    kept = "/";
  } else if (const auto slash = base.Path.rfind('/'); slash != std::string::npos) {
    kept = std::string_view(base.Path).substr(0, slash + 1);
  }
  std::string merged;
  merged.reserve(kept.size() + relative.size());
  merged.append(kept).append(relative);
  return merged;
}

}  // namespace

Result<URL> Parse(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
      })) {
    return {URL{}, parseError(text, "invalid control character in URL")};
  }
  URL u;
  std::string_view rest = text;

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  if (!rest.empty() && isAlpha(rest[0])) {
    std::size_t i = 1;
    while (i < rest.size() && (isAlpha(rest[i]) || isDigit(rest[i]) || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      u.Scheme.reserve(i);
      for (std::size_t k = 0; k < i; ++k) {
        char c = rest[k];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        u.Scheme.push_back(c);
      }
      rest = rest.substr(i + 1);
    }
  } else if (!rest.empty() && rest[0] == ':') {
    return {URL{}, parseError(text, "missing protocol scheme")};
  }

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }

  if (rest.substr(0, 2) == "//") {
    u.HasAuthority = true;
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.User = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    for (unsigned char c : authority) {
      if (!hostByteAllowed(c)) {
        std::string what = "invalid character \"";
        what.push_back(static_cast<char>(c));
        what += "\" in host name";
        return {URL{}, parseError(text, what)};
      }
    }
    if (!authority.empty() && authority[0] == '[' &&
        authority.find(']') == std::string_view::npos) {
      return {URL{}, parseError(text, "missing ']' in host")};
    }
    u.Host = std::string(authority);
  } else if (u.Scheme.empty()) {
    // A relative reference whose first segment holds a colon would read as a scheme.
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos &&
        rest.substr(0, colon).find('/') == std::string_view::npos) {
      return {URL{}, parseError(text, "first path segment in URL cannot contain colon")};
    }
  }

  std::string bad;
  if (!checkEscapes(rest, bad))
    return {URL{}, parseError(text, "invalid URL escape \"" + bad + "\"")};
  u.Path = std::string(rest);
  return {std::move(u), Error()};
}

std::string URL::String() const {
  std::string out;
  out.reserve(Scheme.size() + User.size() + Host.size() + Path.size() + RawQuery.size() +
              Fragment.size() + 8);
  if (!Scheme.empty()) out.append(Scheme).push_back(':');
  if (HasAuthority || !Host.empty()) {
    out.append("//");
    if (!User.empty()) out.append(User).push_back('@');
    out.append(Host);
  }
  if (!Path.empty() && Path[0] != '/' && (HasAuthority || !Host.empty())) out.push_back('/');
  for (unsigned char c : Path) {
    if (pathByteAllowed(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  if (!RawQuery.empty() || ForceQuery) out.append("?").append(RawQuery);
  if (!Fragment.empty()) out.append("#").append(Fragment);
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (!h.empty() && h[0] == '[') {
    const auto end = h.find(']');
    return std::string(
        h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  const auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  std::size_t from = 0;
  if (!h.empty() && h[0] == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  const auto colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

URL URL::ResolveReference(const URL& ref) const {
  URL t = ref;
  if (!ref.Scheme.empty()) {
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  t.Scheme = Scheme;
  if (ref.HasAuthority || !ref.Host.empty()) {
    t.Path = removeDotSegments(ref.Path);
    return t;
  }
  t.User = User;
  t.Host = Host;
  t.HasAuthority = HasAuthority;
  if (ref.Path.empty()) {
    t.Path = Path;
    if (ref.RawQuery.empty() && !ref.ForceQuery) {
      t.RawQuery = RawQuery;
      t.ForceQuery = ForceQuery;
    }
  } else if (ref.Path.front() == '/') {
    t.Path = removeDotSegments(ref.Path);
  } else {
    t.Path = removeDotSegments(mergePaths(*this, ref.Path));
  }
  return t;
}

std::string Redacted(std::string_view text) {
  const auto slashes = text.find("//");
  if (slashes == std::string_view::npos ||
      text.substr(0, slashes).find_first_of("/?#@") != std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t start = slashes + 2;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const auto at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto colon = text.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out.append("***").append(text.substr(start + at));
  return out;
}

bool QueryUnescape(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

QueryValues ParseQuery(std::string_view query) {
  QueryValues values;
  std::string key;
  std::string value;
  while (!query.empty()) {
    const auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const auto eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!QueryUnescape(rawKey, key) || !QueryUnescape(rawValue, value)) continue;
    values[key].push_back(value);
  }
  return values;
}

void AppendQueryEscaped(std::string& out, std::string_view text) {
  // Sized first, so that the string grows once: three bytes for each byte
  // that is escaped, one for every other.
  std::size_t size = text.size();
  for (unsigned char c : text) size += (!isUnreserved(c) && c != ' ') ? 2 : 0;
  const std::size_t start = out.size();
  out.resize(start + size);
  char* o = out.data() + start;
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      *o++ = static_cast<char>(c);
    } else if (c == ' ') {
      *o++ = '+';
    } else {
      *o++ = '%';
      *o++ = kUpperHex[c >> 4];
      *o++ = kUpperHex[c & 15];
    }
  }
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  std::size_t estimate = 0;
  for (const auto& [key, list] : values) {
    for (const std::string& v : list) estimate += key.size() + v.size() + 2;
  }
  out.reserve(estimate + estimate / 2);
  for (const auto& [key, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out.push_back('&');
      AppendQueryEscaped(out, key);
      out.push_back('=');
      AppendQueryEscaped(out, v);
    }
  }
  return out;
}

}  // namespace corvanev1::url
