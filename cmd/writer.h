// Standard output and standard error as the command writes them: buffered,
// every failed or partial write noticed, never left to a descriptor that
// something else opened in their place.
#pragma once

#include <corvane/platform/error.h>

#include <string>
#include <string_view>

namespace corvane::cmd {

// Makes sure descriptors 0, 1 and 2 are open (on /dev/null when they were
// closed), so that no file or socket the command opens later takes their
// place. Returns whether standard output was open. Call it first thing.
bool ReserveStandardDescriptors();

// A buffered writer on a file descriptor that remembers its first failure.
class Writer {
 public:
  // `open` false: the descriptor was closed when the command started, and
  // every write fails as it would have.
  Writer(int fd, bool open);
  ~Writer();  // flushes, ignoring failure: call Flush() to learn of it
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues the bytes; false once any write has failed.
  bool Write(std::string_view bytes);
  // Writes out what is queued; false once any write has failed.
  bool Flush();
  // Absent while every write succeeded; otherwise "cannot write the output: <reason>".
  corvanev1::Error Err() const;

 private:
  bool writeAll(std::string_view bytes);
  int fd_;
  int errno_ = 0;
  std::string buffer_;
};

}  // namespace corvane::cmd
