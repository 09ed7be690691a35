#include "configuration.h"

#include <utility>

namespace corvanev1 {

std::string DefaultUserAgent() { return "corvane/1.0.0/cpp"; }

std::shared_ptr<Configuration> NewConfiguration(std::string basePath) {
  auto cfg = std::make_shared<Configuration>();
  cfg->BasePath = std::move(basePath);
  cfg->UserAgent = DefaultUserAgent();
  return cfg;
}

namespace oauth2 {
namespace {

class StaticSource final : public TokenSource {
 public:
  explicit StaticSource(Token token) : token_(std::move(token)) {}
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
