// The client: binds a configuration and a context, prepares requests and
// sends them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "configuration.h"
#include "default_api.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "platform/url.h"
#include "platform/value.h"

namespace corvanev1 {

using HeaderParams = std::map<std::string, std::string>;                // name -> value
using QueryParams = std::map<std::string, std::vector<std::string>>;    // key -> values
using FormParams = std::map<std::string, std::vector<std::string>>;     // field -> values

class APIClient {
 public:
  // The caller's configuration, shared, not copied.
  std::shared_ptr<Configuration> cfg;
  // The operations handle's storage; DefaultApi points here.
  DefaultApiService common;
  // Every request of every operation of this client is bound to it.
  Context ctx;
  DefaultApiService* DefaultApi = nullptr;

  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // Builds the request of an operation, in this order: body, multipart form,
  // URL and query, method, header parameters, Host, User-Agent, context and
  // credentials, default headers. `path` is the full URL; `postBody` may be
  // null. The body stages write "Content-Type" and "Content-Length" into
  // `headerParams`.
  Result<http::Request> prepareRequest(const Context& ctx, std::string_view path,
                                       std::string_view method, const Value* postBody,
                                       HeaderParams& headerParams, const QueryParams& queryParams,
                                       const FormParams& formParams, std::string_view fileName,
                                       std::string_view fileBytes) const;

  // Hands the request to cfg->HTTPClient and returns exactly what it returns.
  Result<std::shared_ptr<http::Response>> callAPI(const http::Request& request) const;

 private:
  friend std::shared_ptr<APIClient> NewAPIClient(Context ctx, std::shared_ptr<Configuration> cfg);
  APIClient() = default;
};

// A new client bound to `ctx` (which may be "no context"). When
// cfg->HTTPClient is absent it is set, in the caller's configuration, to the
// process-wide default client. A null `cfg` is replaced by
// NewConfiguration(""). Never fails.
std::shared_ptr<APIClient> NewAPIClient(Context ctx, std::shared_ptr<Configuration> cfg);

}  // namespace corvanev1
