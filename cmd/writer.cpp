#include "writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace corvane::cmd {
namespace {

// Bytes gathered before they go out in one write.
constexpr std::size_t kBufferBytes = std::size_t{64} * 1024;

}  // namespace

bool ReserveStandardDescriptors() {
  bool stdoutOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) stdoutOpen = false;
    // open() takes the lowest free descriptor, which is this one.
    ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
  }
  return stdoutOpen;
}

Writer::Writer(int fd, bool open) : fd_(fd), errno_(open ? 0 : EBADF) {}

Writer::~Writer() { Flush(); }

bool Writer::Write(std::string_view bytes) {
  if (errno_ != 0) return false;
  if (buffer_.size() + bytes.size() > kBufferBytes) {
    if (!Flush()) return false;
    if (bytes.size() >= kBufferBytes) return writeAll(bytes);
  }
  buffer_.append(bytes);
  return true;
}

bool Writer::Flush() {
  if (errno_ != 0) return false;
  const bool ok = writeAll(buffer_);
  buffer_.clear();
  return ok;
}

bool Writer::writeAll(std::string_view bytes) {
  while (!bytes.empty() && errno_ == 0) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) errno_ = errno;
    // A write that takes nothing would repeat forever: count it as a failure.
    if (n == 0) errno_ = EIO;
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return errno_ == 0;
}

corvanev1::Error Writer::Err() const {
  if (errno_ == 0) return corvanev1::Error();
  return corvanev1::Error(std::string("cannot write the output: ") + std::strerror(errno_));
}

}  // namespace corvane::cmd
