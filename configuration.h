// Server configuration, credentials and the context keys that carry them.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/export.h"
#include "platform/http.h"
#include "platform/value.h"

namespace corvanev1 {

// One server. JSON names (all omitted when empty): basePath, host, scheme,
// defaultHeader, userAgent; HTTPClient is never serialised.
struct CORVANE_EXPORT Configuration {
  // Prefix of every request URL: scheme, host (and port) and the REST root,
  // e.g. "https://git.example.com/rest". Operation paths are appended as is.
  std::string BasePath;
  // When non-empty, sent as the Host line instead of the URL's host.
  std::string Host;
  // Carried only; the scheme always comes from BasePath.
  std::string Scheme;
  // Added to every request, after all other headers.
  std::map<std::string, std::string> DefaultHeader;
  // Sent as "User-Agent" on every request; an empty one sends none.
  std::string UserAgent;
  // Sends the requests; NewAPIClient fills it with the default client when absent.
  std::shared_ptr<http::Client> HTTPClient;
  // The most memory, in bytes, one decoded answer may take: the body as read
  // plus the values decoded from it. Decoding a larger one ends with a
  // "response too large" error. 0 (the default): no limit. Never serialised.
  std::size_t MaxResponseSize = 0;
};

// "corvane/1.0.0/cpp".
CORVANE_EXPORT std::string DefaultUserAgent();

// A new configuration for `basePath` with the default user agent and no
// default headers, Host override or HTTP client.
CORVANE_EXPORT std::shared_ptr<Configuration> NewConfiguration(std::string basePath);

// HTTP Basic credentials, stored by value under ContextBasicAuth.
// JSON names (omitted when empty): userName, password.
struct CORVANE_EXPORT BasicAuth {
  std::string UserName;
  std::string Password;
};

// The records as values, with their declared JSON names, e.g. for a
// request body: "corvanev1.BasicAuth" {userName, password} and
// "corvanev1.Configuration" {basePath, host, scheme, defaultHeader,
// userAgent}, every field omitted when empty; HTTPClient is never
// serialised.
CORVANE_EXPORT Value ToValue(const BasicAuth& auth);
CORVANE_EXPORT Value ToValue(const Configuration& cfg);

// The type of the library's context keys: distinct from any plain text key,
// so that other code's keys never collide with these.
class CORVANE_EXPORT contextKey {
 public:
  explicit constexpr contextKey(std::string_view text) noexcept : text_(text) {}
  // "auth " followed by the key's text.
  std::string String() const { return "auth " + std::string(text_); }
  friend constexpr bool operator==(const contextKey&, const contextKey&) = default;

 private:
  std::string_view text_;
};

// An OAuth 2.0 token source, as a std::shared_ptr<oauth2::TokenSource>.
inline constexpr contextKey ContextOAuth2{"token"};
// A BasicAuth record, by value.
inline constexpr contextKey ContextBasicAuth{"basic"};
// A bearer access token, as std::string.
inline constexpr contextKey ContextAccessToken{"accesstoken"};

namespace oauth2 {

struct CORVANE_EXPORT Token {
  std::string AccessToken;
  std::string TokenType;  // "Bearer", "MAC", ...; empty means Bearer
};

// Gives a token for each request, or an error. Caching and refreshing are
// the source's own business.
class CORVANE_EXPORT TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual Result<oauth2::Token> GetToken() = 0;
};

// A source that always gives the same token.
CORVANE_EXPORT std::shared_ptr<TokenSource> StaticTokenSource(oauth2::Token token);

}  // namespace oauth2
}  // namespace corvanev1
