/// @file
/// The operations of the REST API, reached as `client->DefaultApi->...`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_response.h"
#include "platform/error.h"
#include "platform/export.h"
#include "platform/value.h"

namespace corvanev1 {

class APIClient;

using HeaderParams = std::map<std::string, std::string>;              ///< name -> value
using QueryParams = std::map<std::string, std::vector<std::string>>;  ///< key -> values

/// What a call of any path sends besides its path (DefaultApiService::Call).
/// A plain value.
struct CORVANE_EXPORT CallOptions {
  std::string Method = "GET";  ///< the HTTP method, in upper case
  /// Form-encoded into the query, after any query the path holds.
  QueryParams Query;
  /// Header lines, one per entry, before the credentials and the default
  /// headers; names in any letter case (those that differ only in case
  /// leave one of their values).
  HeaderParams Header;
  /// The request body, sent as it is, with the Content-Type
  /// "application/json" unless Header names one. Absent or empty: no body.
  std::optional<std::string> Body;
};

/// What every operations handle holds: the client it belongs to. A handle
/// cannot be copied or moved: it is reached through its client, lives exactly
/// as long as that client, and no copy can outlive it.
struct CORVANE_EXPORT service {
  APIClient* client = nullptr;  ///< the client; never null in a client's handle

  service() = default;
  service(const service&) = delete;
  service& operator=(const service&) = delete;
};

/// The operations handle. It is the client's own `common` record, so it lives
/// exactly as long as the client and costs no allocation. Used by any number
/// of threads at once, as its client is.
class CORVANE_EXPORT DefaultApiService : public service {
 public:
  /// GET {BasePath}/api/1.0/admin/users: the server's users, one page of
  /// them. The options known: "filter" (text), which narrows the list, and
  /// "start" and "limit" (int), the index of the page's first user and the
  /// page size; each is sent as the query parameter of its name. An absent
  /// options map and an empty one are the same. A page's envelope holds
  /// "size", "limit", "start", "isLastPage", "values" and, when more pages
  /// follow, "nextPageStart" (see pager.h for walking them all).
  ///
  /// Returns the envelope with the decoded JSON object when the server
  /// answered below 300; an envelope carrying the message together with the
  /// error "Status: <status>, Body: <body>" for 300 and above; and no
  /// envelope with the error for every other failure.
  Result<std::shared_ptr<APIResponse>> GetUsers(
      const std::optional<Map>& localVarOptionals = std::nullopt);

  /// Any method and path of the REST API: `path` ("/api/1.0/projects") is
  /// appended to BasePath, with a "/" before it when it has none, and sent
  /// with `options` through the same request preparation, credentials and
  /// context as every operation. The result is an operation's: the envelope
  /// with the decoded JSON object below 300, the error envelope and
  /// "Status: <status>, Body: <body>" for 300 and above, no envelope with
  /// the error for every other failure. A 204 No Content gives an envelope
  /// with no Values and no error (there is no body to decode).
  Result<std::shared_ptr<APIResponse>> Call(std::string_view path, const CallOptions& options = {});
};

}  // namespace corvanev1
