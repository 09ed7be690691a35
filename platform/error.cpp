#include "platform/error.h"

namespace corvanev1 {

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

Error Error::wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + message().size());
  text.append(prefix).append(": ").append(message());
  return Error(std::move(text), code());
}

}  // namespace corvanev1
