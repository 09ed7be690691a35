/// @file
/// Server configuration, credentials and the context keys that carry them.
#pragma once

#include <concepts>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/export.h"
#include "platform/http.h"
#include "platform/value.h"

namespace corvanev1 {

/// One server. JSON names (all omitted when empty): basePath, host, scheme,
/// defaultHeader, userAgent; HTTPClient is never serialised.
///
/// Threads: written before it is shared. Once given to NewAPIClient it is
/// read by every request of the client, from any thread, and must no longer
/// change.
struct CORVANE_EXPORT Configuration {
  /// Prefix of every request URL: scheme, host (and port) and the REST root,
  /// e.g. "https://git.example.com/rest". Operation paths are appended as is.
  std::string BasePath;
  /// When non-empty, sent as the Host line instead of the URL's host.
  std::string Host;
  /// Carried only; the scheme always comes from BasePath.
  std::string Scheme;
  /// Added to every request, after all other headers.
  std::map<std::string, std::string> DefaultHeader;
  /// Sent as "User-Agent" on every request; an empty one sends none.
  std::string UserAgent;
  /// Sends the requests; NewAPIClient fills it with the default client when absent.
  std::shared_ptr<http::Client> HTTPClient;
  /// The most memory, in bytes, one decoded answer may take: the body as read
  /// plus the values decoded from it. Decoding a larger one ends with a
  /// "response too large" error. 0 (the default): no limit. Never serialised.
  std::size_t MaxResponseSize = 0;
  /// When true, each answer decoded also keeps its body's JSON text, as the
  /// server wrote it, in APIResponse::BodyText: numbers in their own digits,
  /// members in their own order. It counts toward MaxResponseSize as the
  /// body does already. false (the default): nothing is kept. Never
  /// serialised.
  bool KeepBodyText = false;
  /// With KeepBodyText: when true, each answer's Values hold only the
  /// members of its object that are no array or object, such as a page's
  /// isLastPage, nextPageStart, start, size and limit; its arrays and
  /// objects (a page's "values") are checked as JSON as ever, but not built,
  /// and stand as absent values, as null does. For a caller that reads them
  /// from BodyText, so that it does not pay for values it never reads.
  /// false (the default): every member is decoded. No effect without
  /// KeepBodyText. Never serialised.
  bool ShallowValues = false;
};

/// "corvane/<the project's version>/cpp", e.g. "corvane/1.0.0/cpp".
CORVANE_EXPORT std::string DefaultUserAgent();

/// A new configuration for `basePath` with the default user agent and no
/// default headers, Host override or HTTP client.
CORVANE_EXPORT std::shared_ptr<Configuration> NewConfiguration(std::string basePath);

/// HTTP Basic credentials, stored by value under ContextBasicAuth.
/// JSON names (omitted when empty): userName, password. A plain value:
/// concurrent reads are safe.
struct CORVANE_EXPORT BasicAuth {
  std::string UserName;  ///< the user name
  std::string Password;  ///< the password
};

/// The records as values, with their declared JSON names, e.g. for a
/// request body: "corvanev1.BasicAuth" {userName, password} and
/// "corvanev1.Configuration" {basePath, host, scheme, defaultHeader,
/// userAgent}, every field omitted when empty; HTTPClient is never
/// serialised.
///@{
CORVANE_EXPORT Value ToValue(const BasicAuth& auth);
CORVANE_EXPORT Value ToValue(const Configuration& cfg);
///@}

/// The type of the library's context keys: distinct from any plain text key,
/// so that other code's keys never collide with these. Immutable, shared by
/// any threads.
class CORVANE_EXPORT contextKey {
 public:
  /// Made only from a string literal (or another array of static storage
  /// known at compile time), so the text a key refers to outlives it.
  template <std::size_t N>
  explicit consteval contextKey(const char (&text)[N]) noexcept : text_(text, N - 1) {}
  /// "auth " followed by the key's text.
  std::string String() const { return "auth " + std::string(text_); }
  friend constexpr bool operator==(const contextKey&, const contextKey&) = default;

 private:
  std::string_view text_;
};

/// An OAuth 2.0 token source, as a std::shared_ptr<oauth2::TokenSource>.
inline constexpr contextKey ContextOAuth2{"token"};
/// A BasicAuth record, by value.
inline constexpr contextKey ContextBasicAuth{"basic"};
/// A bearer access token, as std::string.
inline constexpr contextKey ContextAccessToken{"accesstoken"};

namespace oauth2 {

/// An OAuth 2.0 access token and its type. A plain value: concurrent reads
/// are safe.
struct CORVANE_EXPORT Token {
  std::string AccessToken;  ///< the token itself
  std::string TokenType;    ///< "Bearer", "MAC", ...; empty means Bearer
};

/// Gives a token for each request, or an error. Caching and refreshing are
/// the source's own business.
///
/// Threads: GetToken is called in the thread that sends the request, so a
/// source behind a client that several threads use is called from several
/// at once and must allow it (StaticTokenSource's does).
class CORVANE_EXPORT TokenSource {
 public:
  virtual ~TokenSource() = default;
  /// The token for the next request, or the error that fails it.
  virtual Result<oauth2::Token> GetToken() = 0;
};

/// A source that always gives the same token.
CORVANE_EXPORT std::shared_ptr<TokenSource> StaticTokenSource(oauth2::Token token);

}  // namespace oauth2

/// A token source held by a pointer to its own class is stored as the
/// std::shared_ptr<oauth2::TokenSource> that requests look for: credentials
/// are never lost to the type of the pointer that holds them.
template <class Source>
requires std::derived_from<Source, oauth2::TokenSource> &&
    (!std::same_as<Source, oauth2::TokenSource>)&&(!std::is_const_v<Source>)Context
    WithValue(const Context& parent, const contextKey& key, std::shared_ptr<Source> source) {
  return WithValue(parent, key, std::shared_ptr<oauth2::TokenSource>(std::move(source)));
}
/// A token source given as an object, by value or by reference, is copied
/// (or moved) into a std::shared_ptr<oauth2::TokenSource> that the context
/// owns, so it is used rather than stored where no request looks. The copy
/// is the context's own: pass a std::shared_ptr to share one source.
template <class Key, class Source>
requires std::same_as<std::remove_cvref_t<Key>, contextKey> &&
    std::derived_from<std::remove_cvref_t<Source>, oauth2::TokenSource>
        Context WithValue(const Context& parent, Key&& key, Source&& source) {
  using Own = std::remove_cvref_t<Source>;
  static_assert(!std::is_abstract_v<Own>,
                "a token source seen through a reference to an abstract class cannot be copied: "
                "pass a std::shared_ptr to it");
  static_assert(std::is_abstract_v<Own> || std::is_constructible_v<Own, Source&&>,
                "this token source can be neither copied nor moved: pass a std::shared_ptr to it");
  return WithValue(
      parent, key,
      std::shared_ptr<oauth2::TokenSource>(std::make_shared<Own>(std::forward<Source>(source))));
}
/// A token source that cannot be asked for a token (const), or that is held
/// by a plain pointer (which does not keep it alive), is refused when the
/// program is compiled.
template <class Source>
requires std::derived_from<Source, oauth2::TokenSource> && std::is_const_v<Source> Context
WithValue(const Context& parent, const contextKey& key, std::shared_ptr<Source> source)
= delete;
template <class Source>
requires std::derived_from<std::remove_cv_t<Source>, oauth2::TokenSource> Context
WithValue(const Context& parent, const contextKey& key, Source* source)
= delete;

}  // namespace corvanev1
