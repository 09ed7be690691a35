/// @file
/// HTTP requests and responses and the interface of an HTTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "context.h"
#include "error.h"
#include "export.h"
#include "header_set.h"
#include "io.h"
#include "url.h"

namespace corvanev1::http {

/// An HTTP request as a Client sends it. Client::Do only reads it: any
/// threads may read one request at once, and send it.
struct CORVANE_EXPORT Request {
  std::string Method;  ///< upper case, "GET"
  url::URL URL;        ///< the request's absolute URL
  std::string Host;    ///< when non-empty, sent as the Host line instead of URL's host
  HeaderSet Header;    ///< the header lines, in wire order
  /// The body and its length; null when the request has none.
  std::shared_ptr<const std::string> Body;
  /// Bounds connecting, sending, waiting and reading the response body.
  /// "No context" sends the request unbound.
  Context Ctx;
};

/// An HTTP response: status line and headers, with the body still to read.
/// Its fields are read by any threads at once; its Body is a stream, used by
/// one thread at a time.
struct CORVANE_EXPORT Response {
  int StatusCode = 0;  ///< 200, 404, ...
  std::string Status;  ///< "200 OK": the code, a space and the reason phrase
  std::string Proto;   ///< "HTTP/1.1"
  HeaderSet Header;    ///< the header lines as received
  /// The body's length from Content-Length, or -1 when it is not known in
  /// advance (no such header, or a body the client decodes).
  std::int64_t ContentLength = -1;
  /// The client asked for gzip and decodes the body as it is read; the
  /// Content-Encoding and Content-Length headers are then removed.
  bool Uncompressed = false;
  /// The body as it arrives; after the bytes it yields the read error if the
  /// transfer broke. Closing it releases the connection.
  std::unique_ptr<ReadCloser> Body;
};

/// Sends requests. Implementations are safe to use from several threads.
class CORVANE_EXPORT Client {
 public:
  virtual ~Client() = default;
  /// The response once its status line and headers arrived, or the error.
  virtual Result<std::shared_ptr<Response>> Do(const Request& request) = 0;
};

/// The process-wide default client, built on libcurl: no time limit of its own
/// (only the request's context), redirects up to ten, proxies from the
/// environment, transparent gzip, verified HTTPS, kept-alive connections.
CORVANE_EXPORT std::shared_ptr<Client> DefaultClient();

/// The standard reason phrase of a status code ("Not Found"), or "".
CORVANE_EXPORT std::string_view StatusText(int code);

}  // namespace corvanev1::http
