/// @file
/// The operations of the REST API, reached as `client->DefaultApi->...`.
#pragma once

#include <memory>
#include <optional>

#include "api_response.h"
#include "platform/error.h"
#include "platform/export.h"
#include "platform/value.h"

namespace corvanev1 {

class APIClient;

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
};

}  // namespace corvanev1
