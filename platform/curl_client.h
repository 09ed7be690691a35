// The default HTTP client, built on libcurl.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/http.h"

namespace corvanev1::http {

namespace detail {
struct Session;
}

// Sends each request on a curl session (a multi handle driving one easy
// handle) taken from a pool; an idle session keeps its kept-alive
// connections, so consecutive requests reuse them. Safe to use from several
// threads: each request has a session of its own while it runs.
//
// It follows up to ten redirects itself, so that it can drop credentials
// when a redirect leaves the origin, reads proxies from the environment on
// every request, and waits on the request's context in slices of at most
// 50 ms, so that a cancel from another thread ends a transfer promptly.
class CurlClient final : public Client, public std::enable_shared_from_this<CurlClient> {
 public:
  CurlClient();
  ~CurlClient() override;
  Result<std::shared_ptr<Response>> Do(const Request& request) override;

  // Internal: sessions are handed back by finished transfers.
  std::unique_ptr<detail::Session> acquire();
  void release(std::unique_ptr<detail::Session> session);

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<detail::Session>> idle_;
};

}  // namespace corvanev1::http
