// The default HTTP client, built on libcurl.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "../http.h"

namespace corvanev1::http {

namespace detail {
class SessionPool;

// The limit set on libcurl's connect phase (TCP and TLS handshakes), in
// milliseconds: past the context's deadline, or practically none without
// one, so that libcurl never ends a request before the context does.
long ConnectTimeoutMillis(const Context& ctx);

// Body bytes received and not yet read. Received bytes wait here only until
// the reader takes them: once kLimit bytes wait, Offer refuses more and the
// transfer pauses, so a fast server cannot fill memory faster than the body
// is read.
class PendingBody {
 public:
  static constexpr std::size_t kLimit = std::size_t{256} << 10;

  // Keeps the bytes, or refuses them (false) while kLimit bytes or more wait.
  bool Offer(const char* data, std::size_t n);
  // Moves up to `n` waiting bytes to `dst`; returns how many.
  std::size_t Take(char* dst, std::size_t n);
  std::size_t available() const noexcept { return data_.size() - pos_; }
  // The bytes its buffer holds, waiting or not.
  std::size_t capacity() const noexcept { return data_.capacity(); }
  void clear() noexcept;

 private:
  std::vector<char> data_;  // a vector: its reserve is exact
  std::size_t pos_ = 0;
};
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
