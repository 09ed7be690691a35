/// @file
/// The client: binds a configuration and a context, prepares requests and
/// sends them.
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
#include "platform/export.h"
#include "platform/http.h"
#include "platform/multipart.h"
#include "platform/url.h"
#include "platform/value.h"

namespace corvanev1 {

using FormParams = std::map<std::string, std::vector<std::string>>;  ///< field -> values

/// A client of one server: its configuration, the context every request is
/// bound to, and the operations (`DefaultApi`). Made by NewAPIClient, shared
/// by reference, not copyable.
///
/// Threads: once made, a client is used by any number of threads at once
/// (its operations, prepareRequest, callAPI). Its configuration is written
/// before it is shared: nothing changes it, nor the client's fields, while
/// the client may be in use.
class CORVANE_EXPORT APIClient {
 public:
  /// The caller's configuration, shared, not copied.
  std::shared_ptr<Configuration> cfg;
  /// The operations handle's storage; DefaultApi points here.
  DefaultApiService common;
  /// Every request of every operation of this client is bound to it.
  Context ctx;
  /// The operations handle: `client->DefaultApi->GetUsers(...)`.
  DefaultApiService* DefaultApi = nullptr;

  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  /// Builds the request of an operation, in this order: body, multipart form,
  /// URL and query, method, header parameters, Host, User-Agent, context and
  /// credentials, default headers. `path` is the full URL; `postBody` may be
  /// null. The body stages write "Content-Type" and "Content-Length" into
  /// `headerParams`.
  Result<http::Request> prepareRequest(const Context& ctx, std::string_view path,
                                       std::string_view method, const Value* postBody,
                                       HeaderParams& headerParams, const QueryParams& queryParams,
                                       const FormParams& formParams, std::string_view fileName,
                                       std::string_view fileBytes) const;

  /// Hands the request to cfg->HTTPClient and returns exactly what it returns.
  Result<std::shared_ptr<http::Response>> callAPI(const http::Request& request) const;

 private:
  friend std::shared_ptr<APIClient> NewAPIClient(Context ctx, std::shared_ptr<Configuration> cfg);
  APIClient() = default;
};

// ---- Request bodies and forms ----

/// A regular expression, compiled on its first use (the library's own).
class Pattern;

/// Content types whose bodies are written as JSON, or as XML: "/json" (or
/// "/xml"), in any letter case, right after one of the characters of
/// "application|text" ("application/json; charset=utf-8", "text/json",
/// "image/json"; not "application/vnd.api+json").
///@{
CORVANE_EXPORT extern const Pattern jsonCheck;
CORVANE_EXPORT extern const Pattern xmlCheck;
///@}

/// The content type a body value is sent with when the operation names none:
/// JSON for records, maps, references and lists, plain UTF-8 text for text,
/// numbers and everything else, and for bytes the type their content sniffs
/// as ("application/octet-stream" when nothing matches).
CORVANE_EXPORT std::string detectContentType(const Value& body);

/// The request bytes of a body value: a stream read to its end, bytes and
/// text as they are, otherwise JSON (with a final line feed) or XML as
/// `contentType` asks. An empty result is the error "Invalid body type
/// CONTENT-TYPE\n".
CORVANE_EXPORT Result<std::string> setBody(const Value& body, std::string_view contentType);

/// Adds the file at `path` to the form as a file part of field `fieldName`,
/// named after the path's last element. The file is closed whichever way the
/// function ends.
CORVANE_EXPORT Error addFile(multipart::Writer& w, std::string_view fieldName,
                             std::string_view path);

// ---- Parameter, header and text helpers of the operations ----

/// Whether some element of `haystack` equals `needle` once both are in lower
/// case (Unicode lower-case mapping). False for an empty list.
CORVANE_EXPORT bool contains(const std::vector<std::string>& haystack, std::string_view needle);

/// The "Content-Type" for the declared request media types: "" for none,
/// "application/json" when it is among them (in any letter case), otherwise
/// the first one.
CORVANE_EXPORT std::string selectHeaderContentType(const std::vector<std::string>& contentTypes);

/// The "Accept" for the declared response media types: "" for none,
/// "application/json" when it is among them (in any letter case), otherwise
/// all of them joined by ",", empty ones included ({"", "a/b"} gives ",a/b").
CORVANE_EXPORT std::string selectHeaderAccept(const std::vector<std::string>& accepts);

/// None when `obj` is absent or of type `expected`; otherwise the error
/// "Expected NAME to be of type EXPECTED but received TYPE.".
CORVANE_EXPORT Error typeCheckParameter(const Value& obj, std::string_view expected,
                                        std::string_view name);

/// The query text of a parameter. A list is rendered in its default text
/// form with every space replaced by the delimiter of `collectionFormat`
/// ("csv" ",", "ssv" " ", "tsv" tab, "pipes" "|", anything else nothing) and
/// the brackets at both ends removed; any other value is its default text form.
CORVANE_EXPORT std::string parameterToString(const Value& obj, std::string_view collectionFormat);

/// A new error whose message is `format` filled with `args` ("%v", "%s", "%d").
CORVANE_EXPORT Error reportError(std::string_view format,
                                 std::initializer_list<FormatArg> args = {});

/// A new client bound to `ctx` (which may be "no context"). When
/// cfg->HTTPClient is absent it is set, in the caller's configuration, to the
/// process-wide default client. A null `cfg` is replaced by
/// NewConfiguration(""). Never fails.
[[nodiscard]] CORVANE_EXPORT std::shared_ptr<APIClient> NewAPIClient(
    Context ctx, std::shared_ptr<Configuration> cfg);

}  // namespace corvanev1
