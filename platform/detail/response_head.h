// The head of an HTTP response (status line and header lines), built from its
// lines as they arrive. The default client feeds it every line libcurl hands
// over; a fuzz target can feed it any bytes. Interim 1xx heads are read and
// dropped; trailers after the final head are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../error.h"
#include "../header_set.h"

namespace corvanev1::http {

// `s` with its control characters written as escapes (\r, \n, \t, \xNN), so
// that text from a caller or a server never breaks the line of an error.
std::string EscapeControls(std::string_view s);

class ResponseHead {
 public:
  // The most header bytes (all heads, interim ones included) a response may have.
  static constexpr std::size_t kMaxBytes = std::size_t{1} << 20;

  // Takes one line of the head, with or without its line ending. Returns an
  // error, and keeps returning it, once the head is malformed or too large;
  // lines after the end of the final head are ignored.
  Error Feed(std::string_view line);

  // The final head has ended with its blank line.
  bool done() const noexcept { return done_; }

  int statusCode = 0;
  std::string status;  // "200 OK": the code and the reason phrase
  std::string proto;   // "HTTP/1.1"
  HeaderSet header;    // complete once done()

 private:
  Error statusLine(std::string_view line);
  void headerLine(std::string_view line);

  bool done_ = false;
  std::size_t bytes_ = 0;
  Error error_;
  std::vector<std::pair<std::string, std::string>> pending_;  // lines of the head being read
};

}  // namespace corvanev1::http
