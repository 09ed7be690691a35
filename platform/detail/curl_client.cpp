#include "curl_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gzip_reader.h"
#include "response_head.h"

namespace corvanev1::http {
namespace detail {

long ConnectTimeoutMillis(const Context& ctx) {
  // libcurl's connect phase (TCP and TLS handshakes) has a limit of its own
  // unless one is set; it is set past the context's deadline, so that only
  // the context ends a request, with its own error.
  constexpr long kForever = std::numeric_limits<long>::max();
  const auto deadline = ctx.Deadline();
  if (!deadline) return kForever;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<long>(std::clamp<long long>(left, 0, kForever - 1000)) + 1000;
}

// A multi handle with its one easy handle. The multi handle owns the
// connection cache, so a session that goes back to the pool keeps its
// kept-alive connections for the next request.
//
// A session belongs to the process that made it. After fork() a child
// shares its parent's sockets: were it to send on one, or read from it,
// parent and child would read each other's answers; were it to clean the
// handles up, curl would shut down the TLS sessions on them, which the
// parent still uses. So in any other process a session is never used and,
// when it goes, it is left as it is: its handles and connections leak, in
// the child only.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  const pid_t owner = ::getpid();
  // The buffer of the body bytes received and not yet read, kept from one
  // request to the next: given back to the allocator after each page, it
  // would leave the heap's top free for glibc to return to the system, and
  // the next page would fault its pages in again.
  detail::PendingBody pending;

  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    if (!ours()) return;
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  bool ours() const { return owner == ::getpid(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
};

constexpr std::size_t kMaxIdleSessions = 16;

// Idle sessions, ready for the next request.
class SessionPool {
 public:
  std::unique_ptr<Session> acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        if (s->ours()) return s;  // else a parent's, dropped
      }
    }
    auto s = std::make_unique<Session>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  void release(std::unique_ptr<Session> session) {
    if (!session) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(session));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> idle_;
};

bool PendingBody::Offer(const char* data, std::size_t n) {
  if (pos_ == data_.size()) clear();
  if (available() >= kLimit) return false;
  if (data_.size() + n > data_.capacity()) {
    // What waits moves to the front before the buffer grows, and it grows
    // no further than the bound needs: never past kLimit and one piece.
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
    if (data_.size() + n > data_.capacity()) {
      data_.reserve(std::min(std::max(2 * data_.capacity(), data_.size() + n), kLimit + n));
    }
  }
  data_.insert(data_.end(), data, data + n);
  return true;
}

std::size_t PendingBody::Take(char* dst, std::size_t n) {
  const std::size_t count = std::min(n, available());
  if (count > 0) std::memcpy(dst, data_.data() + pos_, count);
  pos_ += count;
  return count;
}

void PendingBody::clear() noexcept {
  data_.clear();
  pos_ = 0;
}

}  // namespace detail

namespace {

using detail::Session;
using detail::SessionPool;

// A redirect's body is read and dropped up to this size so that the
// connection can be reused; a larger one closes the connection instead.
constexpr std::size_t kMaxDrainBytes = 64 << 10;
// The longest single wait, so that cancellation is seen promptly.
constexpr int kMaxWaitMillis = 50;
constexpr int kMaxRedirects = 10;

void curlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// A header value may hold no control character but tab: CR or LF would end
// the line and start another, and the others have no place in a header.
bool validFieldValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string envFirst(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return "";
}

// "Get", "Post": the operation as it stands at the head of a transport error.
std::string opName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

// The error of a request: `Get "URL": cause`, with any password in the URL
// written as "***", so that an error message never shows a credential.
Error requestError(std::string_view method, std::string_view target, const Error& cause) {
  std::string prefix = EscapeControls(opName(method));
  prefix.append(" \"").append(EscapeControls(url::Redacted(target))).push_back('"');
  return cause.wrap(prefix);
}

// Whether `s` holds a control character (CR and LF among them).
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

// The state of one exchange on the wire: one request and its response.
struct Exchange {
  explicit Exchange(Session& s) : session(&s), pending(s.pending) { pending.clear(); }
  Session* session;
  Context ctx;
  std::string dialAddress;   // host:port, for connection errors
  std::string proxyAddress;  // host:port of the proxy, when one is used
  curl_slist* headers = nullptr;
  std::shared_ptr<const std::string> body;  // kept alive while curl may still send it
  char errbuf[CURL_ERROR_SIZE] = {};

  ResponseHead head;
  bool headersDone = false;
  bool answered = false;  // a line of the answer's head arrived
  Error headerError;      // a malformed or oversized head, or the context ended while it arrived

  detail::PendingBody& pending;  // the session's
  bool discard = false;          // drop the body (a redirect's)
  bool paused = false;           // the transfer waits for the reader
  std::size_t discarded = 0;

  bool attached = false;  // the easy handle is in the multi handle
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Exchange() {
    detach();
    if (headers) curl_slist_free_all(headers);
  }

  void detach() {
    if (attached && session->ours()) {
      curl_multi_remove_handle(session->multi, session->easy);
      attached = false;
    }
  }

  std::size_t available() const { return pending.available(); }

  // The transfer's own error text. A refused or unreachable connection is
  // told by the address and the system's reason, "dial tcp 127.0.0.1:1:
  // connect: connection refused".
  Error transferError() const {
    if (headerError) return headerError;
    const ErrorCode code = unanswered() ? ErrorCode::NoAnswer : ErrorCode::None;
    long osErrno = 0;
    if (result == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(session->easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      const std::string reason = SystemReason(static_cast<int>(osErrno));
      if (viaProxy())
        return Error("proxyconnect tcp: dial tcp " + proxyAddress + ": connect: " + reason, code);
      return Error("dial tcp " + dialAddress + ": connect: " + reason, code);
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return Error(std::move(text), code);
  }

  // Whether the transfer failed on the way to the server, or the server
  // closed the connection, before any line of an answer: a failure to
  // connect or resolve, a reset, an empty reply. A TLS failure is none of
  // these: it would fail again the same way.
  bool unanswered() const {
    if (answered) return false;
    switch (result) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_GOT_NOTHING:
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR: return true;
      default: return false;
    }
  }

  // Whether the connection that failed was the one to the proxy.
  bool viaProxy() const {
    if (proxyAddress.empty()) return false;
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(session->easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(session->easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip == nullptr || *ip == '\0') return true;  // no address reached yet: the first hop
    const std::string tried = std::string(ip).find(':') != std::string::npos
                                  ? "[" + std::string(ip) + "]:" + std::to_string(port)
                                  : std::string(ip) + ":" + std::to_string(port);
    return tried != dialAddress;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    ex->answered = true;
    if (ex->headersDone) return n;  // trailers
    // A server can send header lines for as long as it likes: the context
    // bounds them like the rest of the exchange.
    if (Error err = ex->ctx.Err()) {
      ex->headerError = err;
      return 0;
    }
    if (Error err = ex->head.Feed(std::string_view(data, n))) {
      ex->headerError = err;
      return 0;
    }
    ex->headersDone = ex->head.done();
    return n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    ex->headersDone = true;
    if (ex->discard) {
      ex->discarded += n;
      return ex->discarded > kMaxDrainBytes ? 0 : n;
    }
    // Past the bound the transfer is paused: curl keeps this chunk and
    // stops reading the socket until the reader has taken what waits.
    if (!ex->pending.Offer(data, n)) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    return n;
  }

  // Lets a paused transfer go on; curl may hand over the bytes it kept at once.
  void resume() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(session->easy, CURLPAUSE_CONT);
  }

  // Drives the transfer until `done()` holds, the transfer ends, or the
  // context ends (whose error is returned).
  template <class Done>
  Error pump(Done done) {
    for (;;) {
      if (Error err = ctx.Err()) return err;
      int running = 0;
      const CURLMcode mc = curl_multi_perform(session->multi, &running);
      if (mc != CURLM_OK) return Error(curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(session->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == session->easy) {
          finished = true;
          result = msg->data.result;
        }
      }
      if (finished) {
        // Out of the multi handle the connection waits, idle, in its cache.
        detach();
        return Error();
      }
      if (done()) return Error();
      int wait = ctx ? kMaxWaitMillis : 1000;
      if (auto deadline = ctx.Deadline()) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
      }
      const CURLMcode pc = curl_multi_poll(session->multi, nullptr, 0, wait, nullptr);
      if (pc != CURLM_OK) return Error(curl_multi_strerror(pc));
    }
  }
};

// The body of a response: reads drive the transfer that is still running.
class CurlBody final : public ReadCloser {
 public:
  CurlBody(std::shared_ptr<SessionPool> owner, std::unique_ptr<Session> session,
           std::unique_ptr<Exchange> exchange)
      : owner_(std::move(owner)), session_(std::move(session)), ex_(std::move(exchange)) {}
  ~CurlBody() override { Close(); }

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (error_) return {0, error_};
    if (!ex_) return {0, Error("http: read on closed response body")};
    if (!session_->ours()) return {0, Error("http: read on a response body of another process")};
    if (n == 0) return {0, Error()};
    // Every read sees the end of the context, also while bytes are waiting.
    if (Error err = ex_->ctx.Err()) {
      error_ = err;
      return {0, error_};
    }
    if (ex_->available() == 0 && !ex_->finished) {
      ex_->resume();
      if (Error err = ex_->pump([this] { return ex_->available() > 0; })) {
        error_ = err;
        return {0, error_};
      }
    }
    if (const std::size_t count = ex_->pending.Take(dst, n); count > 0) return {count, Error()};
    // Nothing left: the transfer has ended, well or badly.
    if (ex_->result != CURLE_OK) {
      error_ = ex_->transferError();
      return {0, error_};
    }
    return {0, Error()};
  }

  void Close() override {
    if (!ex_) return;
    // A transfer still running is abandoned here and its connection closed;
    // the session's other connections stay usable.
    ex_.reset();
    owner_->release(std::move(session_));
  }

 private:
  std::shared_ptr<SessionPool> owner_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<Exchange> ex_;
  Error error_;
};

// The request as it stands on one hop of a redirect chain.
struct Hop {
  std::string method;
  url::URL target;
  std::string targetText;
  std::string host;
  HeaderSet header;
  std::shared_ptr<const std::string> body;
};

// host:port of a proxy setting ("127.0.0.1:9", "http://proxy"), the port
// filled in as curl does.
std::string proxyAddress(const std::string& setting) {
  const bool hasScheme = setting.find("://") != std::string::npos;
  auto [u, err] = url::Parse(hasScheme ? setting : "http://" + setting);
  if (err) return setting;
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "1080";
  return u.Host.substr(0, u.Host.size() - (u.Port().empty() ? 0 : u.Port().size() + 1)) + ":" +
         port;
}

// Sets up the easy handle for one hop. Returns an error, and sends nothing,
// when the request cannot go on the wire as it is.
Error configure(Session& s, Exchange& ex, const Hop& hop) {
  CURL* e = s.easy;
  curl_easy_reset(e);

  if (hop.target.Scheme != "http" && hop.target.Scheme != "https") {
    return Error("unsupported protocol scheme \"" + hop.target.Scheme + "\"");
  }
  if (hop.target.Host.empty()) return Error("no Host in request URL");
  // Method, URL and Host go into the request line and the Host line as they
  // are: none may hold a byte that could end the line.
  if (!IsToken(hop.method)) return Error("invalid method \"" + EscapeControls(hop.method) + "\"");
  if (hasControl(hop.targetText)) return Error("invalid control character in URL");
  if (hasControl(hop.host)) return Error("invalid Host header");

  // Header lines, checked so that no value can smuggle in another line.
  bool hasAccept = false;
  bool hasExpect = false;
  bool hasContentType = false;
  bool hasEncoding = false;
  bool userAgentDone = false;
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next != nullptr) list = next;
    return next != nullptr;
  };
  std::string line;
  for (const auto& [name, value] : hop.header) {
    if (!IsToken(name)) {
      if (list) curl_slist_free_all(list);
      return Error("invalid header field name \"" + name + "\"");
    }
    if (!validFieldValue(value)) {
      if (list) curl_slist_free_all(list);
      return Error("invalid header field value for \"" + name + "\"");
    }
    if (name == "Content-Length" || name == "Host" || name == "Transfer-Encoding" ||
        name == "Trailer") {
      continue;
    }
    if (name == "User-Agent") {
      // Only the first value counts, and an empty one sends no line.
      if (userAgentDone) continue;
      userAgentDone = true;
      if (value.empty()) continue;
    }
    hasAccept |= name == "Accept";
    hasExpect |= name == "Expect";
    hasContentType |= name == "Content-Type";
    hasEncoding |= name == "Accept-Encoding";
    // The value goes out without surrounding blanks; curl would take a
    // line with nothing after the colon for "remove this header", so an
    // empty value is written in curl's own form for one, "Name;".
    std::string_view trimmed = value;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
      trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
      trimmed.remove_suffix(1);
    line.assign(name);
    if (trimmed.empty()) {
      line.push_back(';');
    } else {
      line.append(": ").append(trimmed);
    }
    append(line);
  }
  // curl's own defaults that the request did not ask for; curl adds a form
  // type to every body it sends as a POST's, an empty one included.
  if (!hasAccept) append("Accept:");
  if (!hasExpect) append("Expect:");
  if (!hasContentType) append("Content-Type:");
  // The Host line is the URL's host as written, an explicit port included
  // (curl would drop a scheme's default port), unless overridden.
  append("Host: " + (hop.host.empty() ? hop.target.Host : hop.host));
  ex.headers = list;

  curl_easy_setopt(e, CURLOPT_URL, hop.targetText.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, ex.headers);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, detail::ConnectTimeoutMillis(ex.ctx));
  // curl only asks for gzip here; the body is decoded as it is read (see Do).
  if (!hasEncoding) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  // Method and body. curl sends a body only as it sends a POST's, so any
  // other method with a body, or without the usual one, names itself.
  if (hop.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hop.body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    // POST, PUT and PATCH state a length even without a body: "Content-Length: 0".
    static const std::string empty;
    const std::string& bytes = hop.body ? *hop.body : empty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bytes.data());
    ex.body = hop.body;
    if (hop.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Proxies from the environment; upper-case names first.
  const bool https = hop.target.Scheme == "https";
  const std::string proxy =
      https ? envFirst("HTTPS_PROXY", "https_proxy") : envFirst("HTTP_PROXY", "http_proxy");
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());  // "" turns curl's own lookup off
  const std::string noProxy = envFirst("NO_PROXY", "no_proxy");
  if (!noProxy.empty()) curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy.c_str());
  if (!proxy.empty()) ex.proxyAddress = proxyAddress(proxy);

  // Trusted roots: the system's, or those named by SSL_CERT_FILE / SSL_CERT_DIR.
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  }
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  return Error();
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// host:port of the server a URL names, the port filled in from the scheme.
std::string dialAddress(const url::URL& u) {
  std::string port = u.Port();
  if (port.empty()) port = u.Scheme == "https" ? "443" : "80";
  const std::string host = u.Hostname();
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// Scheme, host and port: what a credential is meant for.
std::string origin(const url::URL& u) {
  std::string o = u.Scheme + "://" + dialAddress(u);
  std::transform(o.begin(), o.end(), o.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return o;
}

// Turns a request into the next hop after a redirect with status `code`
// to `next`, as a browser would.
void redirectHop(Hop& hop, int code, url::URL next, const std::string& firstOrigin,
                 const std::string& firstHost) {
  // 301, 302 and 303 turn into a GET without a body; 307 and 308 repeat the request.
  if (code == 301 || code == 302 || code == 303) {
    if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
    if (hop.body) {
      hop.body.reset();
      hop.header.Del("Content-Type");
      hop.header.Del("Content-Length");
    }
  }
  // Credentials stay with the origin they were meant for.
  if (origin(next) != firstOrigin) {
    hop.header.Del("Authorization");
    hop.header.Del("Www-Authenticate");
    hop.header.Del("Cookie");
    hop.header.Del("Cookie2");
  }
  // A Host override holds only while the redirect stays on the same host.
  if (!hop.host.empty() && next.Host != firstHost) hop.host.clear();
  next.Fragment.clear();  // never sent
  hop.targetText = next.String();
  hop.target = std::move(next);
}

// The length a Content-Length value states, or -1 when it states none.
std::int64_t contentLength(const std::string* value) {
  if (value == nullptr || value->empty() || value->size() > 18) return -1;
  if (value->find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(*value);
}

// Whether the body is the gzip the client asked for on the caller's behalf.
bool decodesGzip(const Hop& hop, const ResponseHead& head) {
  if (hop.header.Has("Accept-Encoding") || hop.method == "HEAD") return false;
  const std::string* encoding = head.header.Get("Content-Encoding");
  if (encoding == nullptr || encoding->size() != 4) return false;
  std::string lower = *encoding;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "gzip";
}

// A session and the exchange running on it; the exchange goes first.
struct Transfer {
  std::unique_ptr<Session> session;
  std::unique_ptr<Exchange> exchange;
};

// One hop on the wire: sends it and waits for the final head of its response.
Result<std::unique_ptr<Transfer>> start(SessionPool& pool, const Hop& hop, const Context& ctx) {
  auto t = std::make_unique<Transfer>();
  t->session = pool.acquire();
  if (!t->session) return {nullptr, Error("out of memory")};
  t->exchange = std::make_unique<Exchange>(*t->session);
  Exchange& ex = *t->exchange;
  ex.ctx = ctx;
  ex.dialAddress = dialAddress(hop.target);
  if (Error err = configure(*t->session, ex, hop)) {
    t->exchange.reset();
    pool.release(std::move(t->session));
    return {nullptr, err};
  }
  if (curl_multi_add_handle(t->session->multi, t->session->easy) != CURLM_OK) {
    return {nullptr, Error("cannot start transfer")};
  }
  ex.attached = true;
  if (Error err = ex.pump([&] { return ex.headersDone; })) return {nullptr, err};
  if (ex.finished && ex.result != CURLE_OK && (!ex.headersDone || ex.headerError)) {
    return {nullptr, ex.transferError()};
  }
  if (!ex.headersDone) {
    return {nullptr, Error("server closed the connection before the end of its headers")};
  }
  return {std::move(t), Error()};
}

// Reads and drops what is left of a redirect's answer, so that its
// connection can be reused, then puts the session back in the pool.
Error drain(SessionPool& pool, std::unique_ptr<Transfer> t) {
  Exchange& ex = *t->exchange;
  ex.discard = true;
  ex.discarded = ex.available();
  ex.resume();
  ex.pending.clear();
  if (!ex.finished) {
    if (Error err = ex.pump([] { return false; })) return err;
  }
  t->exchange.reset();
  pool.release(std::move(t->session));
  return Error();
}

// The response of the final hop; its body keeps driving the transfer.
std::shared_ptr<Response> finish(const std::shared_ptr<SessionPool>& pool,
                                 std::unique_ptr<Transfer> t, const Hop& hop) {
  ResponseHead& head = t->exchange->head;
  const Context ctx = t->exchange->ctx;
  auto r = std::make_shared<Response>();
  r->StatusCode = head.statusCode;
  r->Status = std::move(head.status);
  r->Proto = std::move(head.proto);
  const bool gzip = decodesGzip(hop, head);
  r->Header = std::move(head.header);
  r->ContentLength = contentLength(r->Header.Get("Content-Length"));
  std::unique_ptr<ReadCloser> body =
      std::make_unique<CurlBody>(pool, std::move(t->session), std::move(t->exchange));
  if (gzip) {
    // The caller sees the body as the server meant it: decoded, and of a
    // length nobody knows in advance.
    r->Header.Del("Content-Encoding");
    r->Header.Del("Content-Length");
    r->ContentLength = -1;
    r->Uncompressed = true;
    body = NewGzipReader(std::move(body), ctx);
  }
  r->Body = std::move(body);
  return r;
}

}  // namespace

CurlClient::CurlClient() : pool_(std::make_shared<SessionPool>()) { curlGlobalInit(); }
CurlClient::~CurlClient() = default;

Result<std::shared_ptr<Response>> CurlClient::Do(const Request& request) {
  Hop hop{request.Method.empty() ? "GET" : request.Method,
          request.URL,
          request.URL.String(),
          request.Host,
          request.Header,
          request.Body};
  const std::string firstOrigin = origin(request.URL);
  const std::string firstHost = request.URL.Host;

  for (int redirects = 0;; ++redirects) {
    auto fail = [&hop](const Error& err) -> Result<std::shared_ptr<Response>> {
      return {nullptr, requestError(hop.method, hop.targetText, err)};
    };
    if (Error err = request.Ctx.Err()) return fail(err);
    auto [transfer, err] = start(*pool_, hop, request.Ctx);
    if (err) return fail(err);

    const ResponseHead& head = transfer->exchange->head;
    const std::string* location = head.header.Get("Location");
    if (!isRedirect(head.statusCode) || location == nullptr || location->empty()) {
      return {finish(pool_, std::move(transfer), hop), Error()};
    }
    // The target is the Location header itself, read relative to the request's URL.
    auto [ref, parseErr] = url::Parse(*location);
    if (parseErr) {
      return fail(Error("failed to parse Location header \"" +
                        EscapeControls(url::Redacted(*location)) + "\""));
    }
    url::URL next = hop.target.ResolveReference(ref);
    if (redirects == kMaxRedirects) {
      return {nullptr,
              requestError(hop.method, next.String(), Error("stopped after 10 redirects"))};
    }
    const int code = head.statusCode;
    if (Error drainErr = drain(*pool_, std::move(transfer))) return fail(drainErr);
    redirectHop(hop, code, std::move(next), firstOrigin, firstHost);
  }
}

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<CurlClient> client = std::make_shared<CurlClient>();
  return client;
}

}  // namespace corvanev1::http
