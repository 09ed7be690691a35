/// @file
/// URLs and form-encoded query strings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "export.h"

namespace corvanev1::url {

/// A parsed URL: `scheme://userinfo@host/path?query#fragment`. The path, query
/// and fragment are kept in their escaped form, as given. A plain value:
/// concurrent reads are safe.
struct CORVANE_EXPORT URL {
  std::string Scheme;         ///< lower case; empty for a relative reference
  std::string User;           ///< userinfo without the "@", escaped
  std::string Host;           ///< host or host:port; IPv6 literals keep their brackets
  std::string Path;           ///< escaped path
  std::string RawQuery;       ///< without the "?"
  std::string Fragment;       ///< without the "#"
  bool HasAuthority = false;  ///< "//" was present
  bool ForceQuery = false;    ///< a "?" with an empty query

  /// The URL's text form.
  std::string String() const;
  /// Host without port and without IPv6 brackets.
  std::string Hostname() const;
  /// The port after the host, or "".
  std::string Port() const;

  /// The URL that `ref` names when read relative to this one (reference
  /// resolution of RFC 3986, section 5.2): "../b?q" against
  /// "http://h/a/c/d" is "http://h/a/b?q".
  URL ResolveReference(const URL& ref) const;
};

/// `text` with the password of its user information, if any, written as
/// "***": "http://bob:***@host/". Works on text that does not parse.
std::string Redacted(std::string_view text);

/// Parses an absolute URL or a relative reference. Fails, with a message of
/// the form `parse "TEXT": ...`, on control characters, malformed escapes and
/// a malformed scheme or host.
CORVANE_EXPORT Result<URL> Parse(std::string_view text);

/// Query key -> values, keys in ascending byte order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

/// Splits a query on "&" and unescapes each "key=value" pair. Pairs that
/// cannot be unescaped, or that hold a ";", are left out.
CORVANE_EXPORT QueryValues ParseQuery(std::string_view query);

/// Form encoding: "k=v" pairs joined by "&", keys in ascending order, the
/// values of one key in list order, spaces as "+", every byte other than
/// letters, digits and "-", "_", ".", "~" as %XX with upper-case digits.
CORVANE_EXPORT std::string EncodeQuery(const QueryValues& values);

/// Appends the form-encoded form of `text` to `out`.
CORVANE_EXPORT void AppendQueryEscaped(std::string& out, std::string_view text);

/// Decodes "+" as a space and %XX escapes; false on a malformed escape.
CORVANE_EXPORT bool QueryUnescape(std::string_view text, std::string& out);

}  // namespace corvanev1::url
