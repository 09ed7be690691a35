// The default HTTP client, built on libcurl.
#pragma once

#include <memory>

#include "http.h"

namespace corvanev1::http {

namespace detail {
class SessionPool;

// The limit set on libcurl's connect phase (TCP and TLS handshakes), in
// milliseconds: past the context's deadline, or practically none without
// one, so that libcurl never ends a request before the context does.
long ConnectTimeoutMillis(const Context& ctx);
}  // namespace detail

// Sends each request on a curl session (a multi handle driving one easy
// handle) taken from a pool; an idle session keeps its kept-alive
// connections, so consecutive requests reuse them. Safe to use from several
// threads: each request has a session of its own while it runs.
//
// It follows up to ten redirects itself, so that it can drop credentials
// when a redirect leaves the origin, reads proxies from the environment on
// every request, and waits on the request's context in slices of at most
// 50 ms, so that a cancel from another thread ends a transfer promptly.
class CurlClient final : public Client {
 public:
  CurlClient();
  ~CurlClient() override;
  Result<std::shared_ptr<Response>> Do(const Request& request) override;

 private:
  // Shared with the bodies of responses still being read, which hand their
  // session back when they are done.
  std::shared_ptr<detail::SessionPool> pool_;
};

}  // namespace corvanev1::http
