#include "default_api.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "api_client.h"

namespace corvanev1 {
namespace {

// Closes a response body when the operation returns, whichever way.
class BodyCloser {
 public:
  explicit BodyCloser(ReadCloser* body) : body_(body) {}
  ~BodyCloser() {
    if (body_ != nullptr) body_->Close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  ReadCloser* body_;
};

// Checks the option `name` against its declared type and, when it is set,
// adds it to the query under the same name.
Error addQueryOption(const std::optional<Map>& options, std::string_view name,
                     std::string_view type, QueryParams& query) {
  static const Value absent;
  const Value* option = options ? options->Find(name) : nullptr;
  if (Error err = typeCheckParameter(option ? *option : absent, type, name)) return err;
  if (option != nullptr && !option->IsAbsent()) {
    query[std::string(name)].push_back(parameterToString(*option, ""));
  }
  return Error();
}

// An option of an operation that goes into the query, and its declared type.
struct QueryOption {
  std::string_view name;
  std::string_view type;
};

constexpr QueryOption kGetUsersOptions[] = {
    {"filter", "string"}, {"start", "int"}, {"limit", "int"}};

// The most of an error body that is read; the message is made of these bytes.
constexpr std::size_t kMaxErrorBody = std::size_t{1} << 20;

// The first bytes of an error body, at most kMaxErrorBody of them. A read
// error ends it (what was read counts). A body that goes on past the bound
// is closed unread, which closes its connection.
std::string readErrorBody(ReadCloser& body) {
  std::string kept;
  std::size_t size = 0;
  for (;;) {
    if (size == kept.size()) {
      if (size == kMaxErrorBody) {
        body.Close();
        break;
      }
      kept.resize(std::min(kMaxErrorBody, std::max<std::size_t>(16 << 10, size * 2)));
    }
    auto [n, err] = body.Read(kept.data() + size, kept.size() - size);
    size += n;
    if (err || n == 0) break;
  }
  kept.resize(size);
  return kept;
}

// Sends a prepared request and makes the envelope of its answer, as every
// operation does: the error envelope for 300 and above, otherwise the decoded
// JSON object. With `noContentIsEmpty`, a 204 gives an envelope without
// Values and no error. The body is closed before it returns.
Result<std::shared_ptr<APIResponse>> envelopeOf(const APIClient& client,
                                                const http::Request& request,
                                                bool noContentIsEmpty) {
  auto [localVarHTTPResponse, sendErr] = client.callAPI(request);
  if (sendErr) return {nullptr, sendErr};
  if (!localVarHTTPResponse) return {nullptr, Error("no response from the HTTP client")};
  BodyCloser closeBody(localVarHTTPResponse->Body.get());

  if (localVarHTTPResponse->StatusCode >= 300) {
    // A read error is not reported: whatever was read makes the message.
    Value body = Value::FromBytes(
        localVarHTTPResponse->Body ? readErrorBody(*localVarHTTPResponse->Body) : std::string());
    Error newErr = reportError("Status: %v, Body: %s", {localVarHTTPResponse->Status, body});
    return NewAPIResponseWithError(localVarHTTPResponse, newErr);
  }
  if (noContentIsEmpty && localVarHTTPResponse->StatusCode == 204) {
    auto envelope = std::make_shared<APIResponse>();
    envelope->Response = localVarHTTPResponse;
    return {envelope, Error()};
  }
  return NewServerAPIResponse(localVarHTTPResponse, client.ctx, client.cfg->MaxResponseSize,
                              client.cfg->KeepBodyText, client.cfg->ShallowValues);
}

}  // namespace

Result<std::shared_ptr<APIResponse>> DefaultApiService::GetUsers(
    const std::optional<Map>& localVarOptionals) {
  const std::string localVarHTTPMethod = "GET";
  const std::string localVarPath = client->cfg->BasePath + "/api/1.0/admin/users";
  HeaderParams localVarHeaderParams;
  QueryParams localVarQueryParams;
  const FormParams localVarFormParams;
  const Value* localVarPostBody = nullptr;
  const std::string localVarFileName;
  const std::string localVarFileBytes;

  for (const QueryOption& option : kGetUsersOptions) {
    if (Error err =
            addQueryOption(localVarOptionals, option.name, option.type, localVarQueryParams)) {
      return {nullptr, err};
    }
  }

  const std::vector<std::string> localVarHTTPContentTypes;
  if (std::string contentType = selectHeaderContentType(localVarHTTPContentTypes);
      !contentType.empty()) {
    localVarHeaderParams["Content-Type"] = contentType;
  }
  const std::vector<std::string> localVarHTTPHeaderAccepts;
  if (std::string accept = selectHeaderAccept(localVarHTTPHeaderAccepts); !accept.empty()) {
    localVarHeaderParams["Accept"] = accept;
  }

  auto [r, err] = client->prepareRequest(
      client->ctx, localVarPath, localVarHTTPMethod, localVarPostBody, localVarHeaderParams,
      localVarQueryParams, localVarFormParams, localVarFileName, localVarFileBytes);
  if (err) return {nullptr, err};
  return envelopeOf(*client, r, false);
}

Result<std::shared_ptr<APIResponse>> DefaultApiService::Call(std::string_view path,
                                                             const CallOptions& options) {
  std::string localVarPath = client->cfg->BasePath;
  if (path.empty() || path.front() != '/') localVarPath.push_back('/');
  localVarPath.append(path);
  HeaderParams localVarHeaderParams;
  for (const auto& [name, value] : options.Header) {
    localVarHeaderParams[http::CanonicalHeaderKey(name)] = value;
  }
  std::optional<Value> localVarPostBody;
  if (options.Body && !options.Body->empty()) {
    localVarPostBody = Value::FromBytes(*options.Body);
    localVarHeaderParams.try_emplace("Content-Type", "application/json");
  }

  auto [r, err] = client->prepareRequest(client->ctx, localVarPath, options.Method,
                                         localVarPostBody ? &*localVarPostBody : nullptr,
                                         localVarHeaderParams, options.Query, {}, "", "");
  if (err) return {nullptr, err};
  return envelopeOf(*client, r, true);
}

}  // namespace corvanev1
