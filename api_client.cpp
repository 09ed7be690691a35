/*
 * Turns an operation's arguments into an HTTP request and hands it to the configured client.
 * NewAPIClient ties configuration, context and operations handle together; prepareRequest then
 * does most of the work, using setBody and detectContentType for a plain body or addFile for form
 * files, and callAPI sends the result. The stages of prepareRequest share `body` and
 * `headerParams`, so their order matters: the body stages settle the content headers before these
 * are copied into the request, and credentials come after the operation's own headers. Failures
 * travel back as Error values beside an empty result, and the first one ends the preparation.
 */
#include "api_client.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <utility>

#include "platform/detail/base64.h"
#include "platform/detail/pattern.h"
#include "platform/detail/sniff.h"
#include "platform/detail/xml.h"
#include "platform/json_encode.h"
#include "platform/utf8.h"

namespace corvanev1 {
namespace {

// Folds only the ASCII letters A to Z, which is enough for the scheme names compared here;
// contains() uses toLower for full Unicode. The size test comes first so that `b[i]` stays in
// range.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The token type as it goes into the Authorization line.
std::string normalisedTokenType(const std::string& type) {
  // A token that names no type is sent as a bearer token. Known schemes get one fixed spelling
  // whatever case the token source used, so "BEARER" becomes "Bearer"; an unknown scheme passes
  // through unchanged.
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
    // Values already in the URL stay in front of the added ones: with "a=1&b=2" in the URL and a=3
    // as parameter, `a` holds 1 then 3 and `b` keeps 2. A new key starts with the empty list that
    // operator[] creates.
    url::QueryValues merged = url::ParseQuery(u.RawQuery);
    for (const auto& [key, values] : queryParams) {
      auto& list = merged[key];
      list.insert(list.end(), values.begin(), values.end());
    }
    u.RawQuery = url::EncodeQuery(merged);
  }
  // Cleared because the query has just been rebuilt: a URL that ended in a bare "?" is not to keep
  // it when there are no parameters.
  u.ForceQuery = false;
}

// Unicode lower case. Bytes that are not valid UTF-8 are kept as they are.
std::string toLower(std::string_view s) {
  // Made once, on the first call, and kept for the life of the process. Naming the locale
  // explicitly makes the result independent of whatever setlocale has chosen. If the system has no
  // such locale the handle is null, and characters beyond ASCII are then copied without lowering.
  static const locale_t locale =
      newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // the common case
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::Decode(s, i, cp);
    // A length of 0 means no valid sequence starts here. Only one byte is consumed, so decoding
    // resumes at the very next byte and the loop still advances.
    if (len == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    i += len;
    // Handled apart because towlower_l returns a single character, while this letter lowers to
    // two.
    if (cp == 0x130) {
      out.append("i\xcc\x87");  // capital I with dot above lowers to i and a combining dot
    } else {
      utf8::Append(out, locale != nullptr
                            ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale))
                            : cp);
    }
  }
  return out;
}

// The last element of a path: "/tmp/a.txt" -> "a.txt"; trailing slashes
// are dropped first, "" gives "." and only slashes give "/".
std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// A file opened for reading, closed when it goes.
class FileReader final : public Reader {
 public:
  explicit FileReader(std::FILE* f) : f_(f) {}
  // The reader owns the handle from construction on, so it needs a non-null FILE and nobody else
  // may close it. Copying is deleted because two copies would close the same handle twice.
  ~FileReader() override { std::fclose(f_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    const std::size_t got = std::fread(dst, 1, n, f_);
    // A short read that delivered some bytes counts as success. Zero bytes without the stream's
    // error flag is the end of the file, so only zero bytes with the flag set become an error.
    if (got == 0 && std::ferror(f_) != 0) return {0, Error("read: " + SystemReason(errno))};
    return {got, Error()};
  }

 private:
  std::FILE* f_;
};

}  // namespace

// The bracket is a character class: any one of a c e i l n o p t x and "|".
const Pattern jsonCheck("[application|text]/json");
// Only one character before the slash takes part in a match: in "application/xml" the matched text
// is "n/xml".
const Pattern xmlCheck("[application|text]/xml");

std::string detectContentType(const Value& body) {
  if (body.IsRecord() || body.IsMap() || body.IsReference() || body.IsList() || body.IsArray()) {
    return "application/json; charset=utf-8";
  }
  // Bytes are viewed in place for sniffing, not copied; the view lasts only for this call.
  if (const Bytes* bytes = body.AsBytes()) {
    return DetectContentType(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  }
  return "text/plain; charset=utf-8";
}

// The kind of value is tried before the content type, so streams, bytes and text are never
// encoded: the text hello sent as "application/json" goes out as those five letters, without
// quotes. Only other values look at `contentType`, JSON before XML.
Result<std::string> setBody(const Value& body, std::string_view contentType) {
  std::string buffer;
  if (std::shared_ptr<Reader> stream = body.AsStream()) {
    // Reading uses the stream up, so a second call with the same value would not see these bytes
    // again.
    auto [all, err] = ReadAll(*stream);
    if (err) return {std::string(), err};
    buffer = std::move(all);
  } else if (const Bytes* bytes = body.AsBytes()) {
    buffer.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  } else if (auto text = body.AsText()) {
    buffer.assign(*text);
  } else if (jsonCheck.Search(contentType)) {
    if (Error err = json::Encode(body, buffer)) return {std::string(), err};
    buffer.push_back('\n');
  } else if (xmlCheck.Search(contentType)) {
    if (Error err = xml::Encode(body, buffer)) return {std::string(), err};
  }
  // Emptiness is the one test for all branches: it catches a content type that is neither JSON nor
  // XML, and equally an empty stream, byte string or text.
  if (buffer.empty()) return {std::string(), reportError("Invalid body type %s\n", {contentType})};
  return {std::move(buffer), Error()};
}

Error addFile(multipart::Writer& w, std::string_view fieldName, std::string_view path) {
  // fopen needs a terminated string, which a string_view does not promise, hence the copy.
  const std::string name(path);
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return Error("open " + name + ": " + SystemReason(errno));
  FileReader file(f);
  return w.CopyFile(fieldName, baseName(path), file);
}

bool contains(const std::vector<std::string>& haystack, std::string_view needle) {
  if (haystack.empty()) return false;
  // The needle is lowered once, outside the loop; each item is lowered as it is compared, and the
  // search stops at the first match.
  const std::string lowered = toLower(needle);
  return std::any_of(haystack.begin(), haystack.end(),
                     [&lowered](const std::string& item) { return toLower(item) == lowered; });
}

std::string selectHeaderContentType(const std::vector<std::string>& contentTypes) {
  if (contentTypes.empty()) return "";
  if (contains(contentTypes, "application/json")) return "application/json";
  return contentTypes.front();
}

std::string selectHeaderAccept(const std::vector<std::string>& accepts) {
  if (accepts.empty()) return "";
  if (contains(accepts, "application/json")) return "application/json";
  std::string joined = accepts.front();
  for (std::size_t i = 1; i < accepts.size(); ++i) joined.append(",").append(accepts[i]);
  return joined;
}

Error typeCheckParameter(const Value& obj, std::string_view expected, std::string_view name) {
  // An absent value passes whatever type is expected, so optional parameters can be checked
  // without a test first.
  if (obj.IsAbsent()) return Error();
  const std::string type = obj.TypeName();
  if (type == expected) return Error();
  return reportError("Expected %s to be of type %s but received %s.", {name, expected, type});
}

std::string parameterToString(const Value& obj, std::string_view collectionFormat) {
  if (!obj.IsList()) return obj.ToString();
  std::string_view delimiter;
  if (collectionFormat == "csv") {
    delimiter = ",";
  } else if (collectionFormat == "ssv") {
    delimiter = " ";
  } else if (collectionFormat == "tsv") {
    delimiter = "\t";
  } else if (collectionFormat == "pipes") {
    delimiter = "|";
  }
  // The replacement works on the rendered text, not on the elements: [1 2 3] with "csv" becomes
  // [1,2,3] and, once the ends are trimmed, 1,2,3. A space inside an element is therefore replaced
  // as well.
  const std::string text = obj.ToString();
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out.append(delimiter);
    } else {
      out.push_back(c);
    }
  }
  const auto first = out.find_first_not_of("[]");
  // Nothing but brackets is left for an empty list, which gives empty text; the test also keeps
  // npos out of the substr arithmetic.
  if (first == std::string::npos) return "";
  const auto last = out.find_last_not_of("[]");
  return out.substr(first, last - first + 1);
}

Error reportError(std::string_view format, std::initializer_list<FormatArg> args) {
  return Error(Sprintf(format, args));
}

std::shared_ptr<APIClient> NewAPIClient(Context ctx, std::shared_ptr<Configuration> cfg) {
  if (!cfg) cfg = NewConfiguration("");
  if (!cfg->HTTPClient) cfg->HTTPClient = http::DefaultClient();
  // The constructor is private and open only to this friend, so std::make_shared could not call
  // it.
  std::shared_ptr<APIClient> client(new APIClient());
  client->ctx = std::move(ctx);
  client->cfg = std::move(cfg);
  // Both this pointer and DefaultApi refer to the client object itself, which is why it cannot be
  // copied. A handle taken from DefaultApi is valid only while some shared_ptr keeps the client
  // alive.
  client->common.client = client.get();
  client->DefaultApi = &client->common;
  return client;
}

// `headerParams` is changed in place, and changes made before a failing stage remain in it. The
// context used is the argument, not the client's own `ctx` field.
Result<http::Request> APIClient::prepareRequest(
    const Context& ctx, std::string_view path, std::string_view method, const Value* postBody,
    HeaderParams& headerParams, const QueryParams& queryParams, const FormParams& formParams,
    std::string_view fileName, std::string_view fileBytes) const {
  http::Request req;

  // Request body.
  std::shared_ptr<const std::string> body;
  if (postBody != nullptr && !postBody->IsAbsent()) {
    std::string contentType;
    // An empty "Content-Type" counts as none, so the type is then detected from the value and
    // written back for the header stage below.
    if (auto it = headerParams.find("Content-Type");
        it != headerParams.end() && !it->second.empty()) {
      contentType = it->second;
    } else {
      contentType = detectContentType(*postBody);
      headerParams["Content-Type"] = contentType;
    }
    auto [bytes, bodyErr] = setBody(*postBody, contentType);
    if (bodyErr) return {http::Request{}, bodyErr};
    body = std::make_shared<const std::string>(std::move(bytes));
  }

  // Multipart form: fields, files named by "@" fields, and one in-memory file.
  const bool withFile = !fileBytes.empty() && !fileName.empty();
  if (!formParams.empty() || withFile) {
    if (body)
      return {http::Request{},
              Error("Cannot specify postBody and multipart form at the same time.")};
    std::string form;
    auto [w, writerErr] = multipart::Writer::New(form);
    if (writerErr) return {http::Request{}, writerErr};
    for (const auto& [key, values] : formParams) {
      for (const std::string& value : values) {
        // A field "@doc" with the value "/tmp/a.txt" uploads that file under the field "doc" with
        // the name "a.txt". The emptiness test guards `key[0]`.
        Error err = !key.empty() && key[0] == '@'
                        ? addFile(w, std::string_view(key).substr(1), value)
                        : w.WriteField(key, value);
        if (err) return {http::Request{}, err};
      }
    }
    if (withFile) {
      if (Error err = w.WriteFile("file", baseName(fileName), fileBytes))
        return {http::Request{}, err};
    }
    // Closing finishes the form, so it has to come before the size is taken; `form` is moved away
    // only after that, since the writer was built on it.
    if (Error err = w.Close()) return {http::Request{}, err};
    // The form's own type, with its boundary, whatever the operation put there.
    headerParams["Content-Type"] = w.FormDataContentType();
    headerParams["Content-Length"] = std::to_string(form.size());
    body = std::make_shared<const std::string>(std::move(form));
  }

  // URL and query.
  auto [u, parseErr] = url::Parse(path);
  if (parseErr) return {http::Request{}, parseErr};
  // Skipped when there is no query at all, which leaves such a URL exactly as parsed.
  if (!queryParams.empty() || !u.RawQuery.empty() || u.ForceQuery) mergeQuery(u, queryParams);
  req.URL = std::move(u);
  req.Body = std::move(body);

  // The request itself; an empty method means GET.
  if (method.empty()) method = "GET";
  // A method must be a single HTTP token; a space or line break in it would break up the request
  // line.
  if (!http::IsToken(method)) {
    std::string message = "invalid method \"";
    message.append(method).push_back('"');
    return {http::Request{}, Error(std::move(message))};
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
    // Two things can be missing here: the context entry itself, or the source its shared pointer
    // should hold. Either way this kind of credential is skipped.
    if (const auto* source = ctx.ValueAs<std::shared_ptr<oauth2::TokenSource>>(ContextOAuth2);
        source != nullptr && *source != nullptr) {
      auto [token, tokenErr] = (*source)->GetToken();
      // A failing token source ends the preparation, even when the context also carries basic
      // credentials.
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
      // Set replaces the value written from a token source above, so basic credentials win when
      // the context holds both.
      req.Header.Set("Authorization", std::move(value));
    }
    if (const auto* token = ctx.ValueAs<std::string>(ContextAccessToken); token != nullptr) {
      req.Header.Add("Authorization", "Bearer " + *token);
    }
  }

  // Added last and with Add, so a default header does not overwrite a value the operation has set.
  for (const auto& [name, value] : cfg->DefaultHeader) req.Header.Add(name, value);

  return {std::move(req), Error()};
}

Result<std::shared_ptr<http::Response>> APIClient::callAPI(const http::Request& request) const {
  // NewAPIClient fills this in, so the test matters only when the field was cleared afterwards; it
  // gives an error instead of a null dereference.
  if (!cfg->HTTPClient) return {nullptr, Error("no HTTP client configured")};
  return cfg->HTTPClient->Do(request);
}

}  // namespace corvanev1
