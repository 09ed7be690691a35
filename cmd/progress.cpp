#include "cmd/progress.h"

#include <string>

namespace corvane::cmd {
namespace {

// Back to the start of the line and erase it.
constexpr std::string_view kEraseLine = "\r\x1B[K";

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

void Progress::Page(std::size_t users) {
  users_ += users;
  ++pages_;
  if (!enabled_) return;
  err_.Write(kEraseLine);
  err_.Write("corvane: " + plural(users_, "user", "users") + ", " +
             plural(pages_, "page", "pages"));
  err_.Flush();
  shown_ = true;
}

void Progress::Clear() {
  if (!shown_) return;
  err_.Write(kEraseLine);
  err_.Flush();
  shown_ = false;
}

}  // namespace corvane::cmd
