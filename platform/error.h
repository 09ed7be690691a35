/// @file
/// Error values: returned beside a result, never thrown.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "export.h"

namespace corvanev1 {

/// Why a context ended, or an error passed through from one; or NoAnswer: a
/// request failed before any byte of an answer arrived (the connection was
/// refused, reset or unreachable, the name did not resolve, or the server
/// closed the connection before its status line), so the server cannot have
/// acted on an answer the client saw.
enum class ErrorCode { None, DeadlineExceeded, Canceled, NoAnswer };

/// An error value. Default-constructed it is absent and tests false; when
/// present it tests true and carries one message. Copies are cheap: they
/// share the message, which never changes, so any threads hold and read
/// them at once.
class [[nodiscard]] CORVANE_EXPORT Error {
 public:
  Error() = default;
  /// A present error with `message`; `code` tells an ended context apart.
  explicit Error(std::string message, ErrorCode code = ErrorCode::None)
      : state_(std::make_shared<const State>(State{std::move(message), code})) {}

  /// True when the error is present.
  explicit operator bool() const noexcept { return state_ != nullptr; }

  /// The message text; empty when the error is absent.
  const std::string& message() const noexcept;
  /// DeadlineExceeded or Canceled when the error comes from an ended context;
  /// NoAnswer when a request failed before any byte of its answer arrived.
  ErrorCode code() const noexcept { return state_ ? state_->code : ErrorCode::None; }

  /// A new error "prefix: message", keeping the code.
  Error wrap(std::string_view prefix) const;

 private:
  struct State {
    std::string message;
    ErrorCode code;
  };
  std::shared_ptr<const State> state_;
};

/// The system's text for an errno value, as it stands inside an error
/// message: "connection refused", "no such file or directory".
CORVANE_EXPORT std::string SystemReason(int errnum);

/// A result together with an error; `auto [value, err] = f();` unpacks it.
/// Shared between threads as its value's type allows.
template <class T>
struct [[nodiscard]] Result {
  T value{};  ///< the result; meaningful only as the function documents it
  Error err;  ///< absent on success
};

}  // namespace corvanev1
