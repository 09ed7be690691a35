/*
 * Builds server configurations, turns them and Basic credentials into records of named fields, and
 * supplies a token source that hands out one fixed token.
 */
#include "configuration.h"

#include <utility>

namespace corvanev1 {

// The version is the project's (CMake's PROJECT_VERSION), given by the build.
std::string DefaultUserAgent() { return "corvane/" CORVANE_VERSION "/cpp"; }

std::shared_ptr<Configuration> NewConfiguration(std::string basePath) {
  auto cfg = std::make_shared<Configuration>();
  cfg->BasePath = std::move(basePath);
  cfg->UserAgent = DefaultUserAgent();
  return cfg;
}

Value ToValue(const BasicAuth& auth) {
  Record r;
  r.typeName = "corvanev1.BasicAuth";
  r.fields = {
      {"UserName", auth.UserName, "userName", true},
      {"Password", auth.Password, "password", true},
  };
  return Value(std::move(r));
}

Value ToValue(const Configuration& cfg) {
  Map headers;
  // A std::map iterates in name order, so headers are set sorted by name, whatever order they were
  // added in.
  for (const auto& [name, value] : cfg.DefaultHeader) headers.Set(name, value);
  Record r;
  r.typeName = "corvanev1.Configuration";
  // MaxResponseSize, KeepBodyText and ShallowValues have no entry here, which is what keeps them
  // out of the record.
  r.fields = {
      {"BasePath", cfg.BasePath, "basePath", true},
      {"Host", cfg.Host, "host", true},
      {"Scheme", cfg.Scheme, "scheme", true},
      {"DefaultHeader", Value(std::move(headers)), "defaultHeader", true},
      {"UserAgent", cfg.UserAgent, "userAgent", true},
      {"HTTPClient", Value::RefToObject(cfg.HTTPClient, "*http.Client"), "-", false},
  };
  return Value(std::move(r));
}

namespace oauth2 {
namespace {

class StaticSource final : public TokenSource {
 public:
  explicit StaticSource(Token token) : token_(std::move(token)) {}
  // Each call returns its own copy, and token_ does not change after construction, so concurrent
  // calls need no lock.
  Result<Token> GetToken() override { return {token_, Error()}; }

 private:
  Token token_;
};

}  // namespace

std::shared_ptr<TokenSource> StaticTokenSource(Token token) {
  return std::make_shared<StaticSource>(std::move(token));
}

}  // namespace oauth2
}  // namespace corvanev1
