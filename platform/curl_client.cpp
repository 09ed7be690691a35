#include "curl_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvanev1::http {
namespace detail {

// A multi handle with its one easy handle. The multi handle owns the
// connection cache, so a session that goes back to the pool keeps its
// kept-alive connections for the next request.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;

  Session() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Session() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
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
      if (!idle_.empty()) {
        auto s = std::move(idle_.back());
        idle_.pop_back();
        return s;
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

}  // namespace detail

namespace {

using detail::Session;
using detail::SessionPool;

// A server may not send more header bytes than this in one response.
constexpr std::size_t kMaxHeaderBytes = 1 << 20;
// A redirect's body is read and dropped up to this size so that the
// connection can be reused; a larger one closes the connection instead.
constexpr std::size_t kMaxDrainBytes = 64 << 10;
// Body bytes received ahead of the reader before the transfer pauses.
constexpr std::size_t kMaxPendingBytes = 1 << 20;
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
  std::string shown(target);
  if (auto parsed = url::Parse(target); !parsed.err) {
    const auto colon = parsed.value.User.find(':');
    if (colon != std::string::npos) {
      parsed.value.User = parsed.value.User.substr(0, colon) + ":***";
      shown = parsed.value.String();
    }
  }
  std::string prefix = opName(method);
  prefix.append(" \"").append(shown).push_back('"');
  return cause.wrap(prefix);
}

// The state of one exchange on the wire: one request and its response.
struct Exchange {
  Session* session = nullptr;
  Context ctx;
  std::string dialAddress;  // host:port, for connection errors
  curl_slist* headers = nullptr;
  std::shared_ptr<const std::string> body;  // kept alive while curl may still send it
  char errbuf[CURL_ERROR_SIZE] = {};

  std::shared_ptr<Response> response = std::make_shared<Response>();
  bool headersDone = false;
  std::size_t headerBytes = 0;
  std::vector<std::pair<std::string, std::string>> rawHeaders;  // of the response being read
  Error headerError;  // a malformed or oversized header block

  std::string pending;  // body bytes received and not yet read
  std::size_t pendingPos = 0;
  bool discard = false;  // drop the body (a redirect's)
  bool paused = false;   // the transfer waits for the reader
  std::size_t discarded = 0;

  bool attached = false;  // the easy handle is in the multi handle
  bool finished = false;
  CURLcode result = CURLE_OK;

  ~Exchange() {
    detach();
    if (headers) curl_slist_free_all(headers);
  }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(session->multi, session->easy);
      attached = false;
    }
  }

  std::size_t available() const { return pending.size() - pendingPos; }

  // The transfer's own error text. A refused or unreachable connection is
  // told by the address and the system's reason, "dial tcp 127.0.0.1:1:
  // connect: connection refused".
  Error transferError() const {
    if (headerError) return headerError;
    long osErrno = 0;
    if (result == CURLE_COULDNT_CONNECT &&
        curl_easy_getinfo(session->easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0) {
      return Error("dial tcp " + dialAddress +
                   ": connect: " + SystemReason(static_cast<int>(osErrno)));
    }
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    return Error(std::move(text));
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex->headersDone) return n;  // trailers
    ex->headerBytes += n;
    if (ex->headerBytes > kMaxHeaderBytes) {
      ex->headerError =
          Error("server response headers exceeded " + std::to_string(kMaxHeaderBytes) + " bytes");
      return 0;
    }
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    Response& r = *ex->response;
    if (line.substr(0, 5) == "HTTP/") {
      // A status line: a new response begins (after an interim 1xx one).
      r = Response{};
      ex->rawHeaders.clear();
      const auto sp = line.find(' ');
      r.Proto = std::string(line.substr(0, sp));
      std::string_view status =
          sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
      while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
      int code = 0;
      for (std::size_t i = 0; i < 3 && i < status.size(); ++i) {
        if (status[i] < '0' || status[i] > '9') break;
        code = code * 10 + (status[i] - '0');
      }
      r.StatusCode = code;
      if (r.Proto.substr(0, 6) == "HTTP/1") {
        r.Status = std::string(status);
      } else {
        // HTTP/2 and later carry no reason phrase.
        r.Status = std::to_string(code);
        r.Status.append(" ").append(StatusText(code));
      }
      return n;
    }
    if (line.empty()) {
      if (r.StatusCode >= 200 || r.StatusCode == 0) {
        for (auto& [name, value] : ex->rawHeaders) r.Header.Add(name, std::move(value));
        ex->headersDone = true;
      }
      ex->rawHeaders.clear();
      return n;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // An obsolete folded continuation of the previous header's value.
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (!ex->rawHeaders.empty()) ex->rawHeaders.back().second.append(" ").append(line);
      return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;  // not a header; skip it
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->rawHeaders.emplace_back(std::string(name), std::string(value));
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
    if (ex->pendingPos == ex->pending.size()) {
      ex->pending.clear();
      ex->pendingPos = 0;
    }
    // Received bytes wait here only until the reader takes them: past a
    // limit the transfer is paused (curl keeps this chunk and stops reading
    // the socket), so a fast server, or a small compressed body that
    // expands hugely, cannot fill memory faster than the body is read.
    if (ex->available() >= kMaxPendingBytes) {
      ex->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    ex->pending.append(data, n);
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
    if (n == 0) return {0, Error()};
    if (ex_->available() == 0 && !ex_->finished) {
      ex_->resume();
      if (Error err = ex_->pump([this] { return ex_->available() > 0; })) {
        error_ = err;
        return {0, error_};
      }
    }
    if (const std::size_t have = ex_->available(); have > 0) {
      const std::size_t count = std::min(n, have);
      std::memcpy(dst, ex_->pending.data() + ex_->pendingPos, count);
      ex_->pendingPos += count;
      return {count, Error()};
    }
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

// Sets up the easy handle for one hop. Returns an error, and sends nothing,
// when the request cannot go on the wire as it is.
Error configure(Session& s, Exchange& ex, const Hop& hop) {
  CURL* e = s.easy;
  curl_easy_reset(e);

  if (hop.target.Scheme != "http" && hop.target.Scheme != "https") {
    return Error("unsupported protocol scheme \"" + hop.target.Scheme + "\"");
  }
  if (hop.target.Host.empty()) return Error("no Host in request URL");
  if (!validFieldValue(hop.host)) return Error("invalid Host header");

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
  // curl's own defaults that the request did not ask for.
  if (!hasAccept) append("Accept:");
  if (!hasExpect) append("Expect:");
  if (hop.body && !hasContentType) append("Content-Type:");
  if (!hop.host.empty()) append("Host: " + hop.host);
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
  if (hasEncoding) {
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  } else {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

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
    if (Error err = request.Ctx.Err())
      return {nullptr, requestError(hop.method, hop.targetText, err)};

    std::unique_ptr<Session> session = pool_->acquire();
    if (!session)
      return {nullptr, requestError(hop.method, hop.targetText, Error("out of memory"))};
    auto ex = std::make_unique<Exchange>();
    ex->session = session.get();
    ex->ctx = request.Ctx;
    ex->dialAddress = dialAddress(hop.target);
    if (Error err = configure(*session, *ex, hop)) {
      pool_->release(std::move(session));
      return {nullptr, requestError(hop.method, hop.targetText, err)};
    }
    if (curl_multi_add_handle(session->multi, session->easy) != CURLM_OK) {
      return {nullptr, requestError(hop.method, hop.targetText, Error("cannot start transfer"))};
    }
    ex->attached = true;

    if (Error err = ex->pump([&] { return ex->headersDone; })) {
      return {nullptr, requestError(hop.method, hop.targetText, err)};
    }
    if (ex->finished && ex->result != CURLE_OK && !ex->headersDone) {
      return {nullptr, requestError(hop.method, hop.targetText, ex->transferError())};
    }
    if (ex->finished && ex->result != CURLE_OK && ex->headerError) {
      return {nullptr, requestError(hop.method, hop.targetText, ex->headerError)};
    }

    Response& resp = *ex->response;
    const std::string* location = resp.Header.Get("Location");
    if (!isRedirect(resp.StatusCode) || location == nullptr || location->empty()) {
      // The exchange lets go of the response: the response owns the body,
      // which owns the exchange.
      auto response = std::move(ex->response);
      response->Body = std::make_unique<CurlBody>(pool_, std::move(session), std::move(ex));
      return {std::move(response), Error()};
    }

    // A redirect: resolve the new target.
    char* next = nullptr;
    curl_easy_getinfo(session->easy, CURLINFO_REDIRECT_URL, &next);
    std::string nextText = next != nullptr ? std::string(next) : std::string();
    auto [nextURL, parseErr] = url::Parse(nextText);
    if (nextText.empty() || parseErr) {
      return {nullptr,
              requestError(hop.method, hop.targetText,
                           Error("failed to parse Location header \"" + *location + "\""))};
    }
    if (redirects == kMaxRedirects) {
      return {nullptr, requestError(hop.method, nextText, Error("stopped after 10 redirects"))};
    }

    // Read and drop what is left of this answer, so the connection can be reused.
    ex->discard = true;
    ex->discarded = ex->available();
    ex->resume();
    ex->pending.clear();
    ex->pendingPos = 0;
    if (!ex->finished) {
      if (Error err = ex->pump([] { return false; })) {
        return {nullptr, requestError(hop.method, hop.targetText, err)};
      }
    }
    const int code = resp.StatusCode;
    ex.reset();
    pool_->release(std::move(session));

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
    if (origin(nextURL) != firstOrigin) {
      hop.header.Del("Authorization");
      hop.header.Del("Www-Authenticate");
      hop.header.Del("Cookie");
      hop.header.Del("Cookie2");
    }
    // A Host override holds only while the redirect stays on the same host.
    if (!hop.host.empty() && nextURL.Host != firstHost) hop.host.clear();
    hop.target = std::move(nextURL);
    hop.targetText = std::move(nextText);
  }
}

std::shared_ptr<Client> DefaultClient() {
  static const std::shared_ptr<CurlClient> client = std::make_shared<CurlClient>();
  return client;
}

}  // namespace corvanev1::http
