/*
 * Wrapping an absent error yields a present one, because an absent error reads as an empty
 * message.
 */
#include "error.h"

#include <cstring>

namespace corvanev1 {

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return state_ ? state_->message : empty;
}

std::string SystemReason(int errnum) {
  std::string reason = std::strerror(errnum);
  // Only the first letter is lowered, so "Connection refused" becomes "connection refused" and
  // reads on after a prefix.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  return reason;
}

Error Error::wrap(std::string_view prefix) const {
  std::string text;
  text.reserve(prefix.size() + 2 + message().size());
  text.append(prefix).append(": ").append(message());
  return Error(std::move(text), code());
}

}  // namespace corvanev1
