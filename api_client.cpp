#include "api_client.h"

#include <utility>

#include "platform/base64.h"

namespace corvanev1 {
namespace {

// Whether `c` may stand in a method name (an HTTP token).
bool isTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The token type as it goes into the Authorization line.
std::string normalisedTokenType(const std::string& type) {
  if (type.empty() || equalsIgnoreCase(type, "bearer")) return "Bearer";
  if (equalsIgnoreCase(type, "mac")) return "MAC";
  if (equalsIgnoreCase(type, "basic")) return "Basic";
  return type;
}

// Merges the query already in `u` with `queryParams` and re-encodes it.
void mergeQuery(url::URL& u, const QueryParams& queryParams) {
  if (u.RawQuery.empty()) {
    u.RawQuery = url::EncodeQuery(queryParams);
  } else {
    url::QueryValues merged = url::ParseQuery(u.RawQuery);
    for (const auto& [key, values] : queryParams) {
      auto& list = merged[key];
      list.insert(list.end(), values.begin(), values.end());
    }
    u.RawQuery = url::EncodeQuery(merged);
  }
  u.ForceQuery = false;
}

}  // namespace

std::shared_ptr<APIClient> NewAPIClient(Context ctx, std::shared_ptr<Configuration> cfg) {
  if (!cfg) cfg = NewConfiguration("");
  if (!cfg->HTTPClient) cfg->HTTPClient = http::DefaultClient();
  std::shared_ptr<APIClient> client(new APIClient());
  client->ctx = std::move(ctx);
  client->cfg = std::move(cfg);
  client->common.client = client.get();
  client->DefaultApi = &client->common;
  return client;
}

Result<http::Request> APIClient::prepareRequest(const Context& ctx, std::string_view path,
                                                std::string_view method, const Value* postBody,
                                                HeaderParams& headerParams,
                                                const QueryParams& queryParams,
                                                const FormParams& formParams,
                                                std::string_view fileName,
                                                std::string_view fileBytes) const {
  http::Request req;

  // Stages 1 and 2, the request body and the multipart form, are filled in
  // by the body encoders; until then a request carries no body.
  (void)postBody;
  (void)formParams;
  (void)fileName;
  (void)fileBytes;

  // URL and query.
  auto [u, parseErr] = url::Parse(path);
  if (parseErr) return {http::Request{}, parseErr};
  if (!queryParams.empty() || !u.RawQuery.empty() || u.ForceQuery) mergeQuery(u, queryParams);
  req.URL = std::move(u);

  // The request itself; an empty method means GET.
  if (method.empty()) method = "GET";
  for (unsigned char c : method) {
    if (!isTokenChar(c)) {
      std::string message = "invalid method \"";
      message.append(method).push_back('"');
      return {http::Request{}, Error(std::move(message))};
    }
  }
  req.Method = std::string(method);

  // Header parameters; entries that share a canonical name leave one value.
  if (!headerParams.empty()) {
    req.Header.reserve(headerParams.size() + 3 + cfg->DefaultHeader.size());
    for (const auto& [name, value] : headerParams) req.Header.Set(name, value);
  }

  if (!cfg->Host.empty()) req.Host = cfg->Host;

  req.Header.Add("User-Agent", cfg->UserAgent);

  // Context and credentials.
  if (ctx) {
    req.Ctx = ctx;
    if (const auto* source = ctx.ValueAs<std::shared_ptr<oauth2::TokenSource>>(ContextOAuth2);
        source != nullptr && *source != nullptr) {
      auto [token, tokenErr] = (*source)->GetToken();
      if (tokenErr) return {http::Request{}, tokenErr};
      std::string value = normalisedTokenType(token.TokenType);
      value.append(" ").append(token.AccessToken);
      req.Header.Set("Authorization", std::move(value));
    }
    if (const auto* auth = ctx.ValueAs<BasicAuth>(ContextBasicAuth); auth != nullptr) {
      std::string credentials;
      credentials.reserve(auth->UserName.size() + 1 + auth->Password.size());
      credentials.append(auth->UserName).append(":").append(auth->Password);
      std::string value = "Basic ";
      base64::AppendEncoded(value, credentials);
      req.Header.Set("Authorization", std::move(value));
    }
    if (const auto* token = ctx.ValueAs<std::string>(ContextAccessToken); token != nullptr) {
      req.Header.Add("Authorization", "Bearer " + *token);
    }
  }

  for (const auto& [name, value] : cfg->DefaultHeader) req.Header.Add(name, value);

  return {std::move(req), Error()};
}

Result<std::shared_ptr<http::Response>> APIClient::callAPI(const http::Request& request) const {
  if (!cfg->HTTPClient) return {nullptr, Error("no HTTP client configured")};
  return cfg->HTTPClient->Do(request);
}

}  // namespace corvanev1
