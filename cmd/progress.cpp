#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::cmd {
namespace {

// Back to the start of the line and erase it.
constexpr std::string_view kEraseLine = "\r\x1B[K";
// Wider than any progress line (a count of pages and users in 64 bits each).
constexpr std::size_t kMaxWidth = 96;
constexpr std::array<char, kMaxWidth> kSpaces = [] {
  std::array<char, kMaxWidth> spaces{};
  spaces.fill(' ');
  return spaces;
}();
constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};

// The line on the terminal, for the signal handler: its style (Off when none
// is shown) and width. Written by the thread that draws, read in the handler.
std::atomic<ProgressStyle> shownStyle{ProgressStyle::Off};
std::atomic<std::size_t> shownWidth{0};
static_assert(std::atomic<ProgressStyle>::is_always_lock_free);
static_assert(std::atomic<std::size_t>::is_always_lock_free);

std::string plural(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string_view spaces(std::size_t n) { return {kSpaces.data(), std::min(n, kSpaces.size())}; }

// Hands `sink` the bytes that erase a line `width` wide drawn in `style`.
template <class Sink>
void erase(ProgressStyle style, std::size_t width, Sink&& sink) {
  if (style == ProgressStyle::Erasing) {
    sink(kEraseLine);
  } else if (style == ProgressStyle::Plain) {
    sink("\r");
    sink(spaces(width));
    sink("\r");
  }
}

// Writes to standard error with write() alone: safe in a signal handler.
void writeRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// SIGINT or SIGTERM: erases the line, then raises the signal again. The
// handler was set with SA_RESETHAND, so the signal now has its default
// action, and it ends the process as soon as the handler returns (the
// signal stays blocked until then), with the status it would have had.
extern "C" void eraseAndRaise(int signal) {
  const int savedErrno = errno;
  erase(shownStyle.load(), shownWidth.load(), writeRaw);
  errno = savedErrno;
  ::raise(signal);
}

bool termKnowsEscapes(const char* term) {
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

}  // namespace

ProgressStyle ProgressStyleFor(const ProgressPlace& place) {
  if (!place.errIsTerminal || !(place.outIsTerminal || place.outIsFile)) return ProgressStyle::Off;
  return termKnowsEscapes(place.term) ? ProgressStyle::Erasing : ProgressStyle::Plain;
}

Progress::Progress(Writer& err, ProgressStyle style, int columns)
    : err_(err),
      style_(style),
      // One column short of the width: a line that reaches the last column
      // may move the cursor to the next line.
      maxWidth_(std::min(static_cast<std::size_t>(std::max(columns, 2) - 1), kMaxWidth)) {
  if (style_ == ProgressStyle::Off) return;
  struct sigaction action {};
  action.sa_handler = eraseAndRaise;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    // A signal ignored when the command started (a background job's SIGINT)
    // stays ignored.
    if (::sigaction(kSignals[i], nullptr, &previous_[i]) != 0 || previous_[i].sa_handler == SIG_IGN)
      continue;
    handled_[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

Progress::~Progress() {
  Clear();
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (handled_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

void Progress::Page(std::size_t users) {
  users_ += users;
  ++pages_;
  if (style_ == ProgressStyle::Off) return;
  std::string line =
      "corvane: " + plural(users_, "user", "users") + ", " + plural(pages_, "page", "pages");
  line.resize(std::min(line.size(), maxWidth_));
  // What a signal would erase covers the line before and this one.
  const std::size_t width = std::max(shownWidth_, line.size());
  shownWidth.store(width);
  shownStyle.store(style_);
  if (style_ == ProgressStyle::Erasing) {
    err_.Write(kEraseLine);
    err_.Write(line);
  } else {
    err_.Write("\r");
    err_.Write(line);
    err_.Write(spaces(shownWidth_ - std::min(shownWidth_, line.size())));
  }
  err_.Flush();
  shownWidth_ = width;
}

void Progress::Clear() {
  if (shownWidth_ == 0) return;
  erase(style_, shownWidth_, [this](std::string_view bytes) { err_.Write(bytes); });
  err_.Flush();
  shownStyle.store(ProgressStyle::Off);
  shownWidth_ = 0;
}

}  // namespace corvane::cmd
