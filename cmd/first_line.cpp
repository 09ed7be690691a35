#include "cmd/first_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace corvane::cmd {
namespace {

using corvanev1::Error;
using corvanev1::Result;

// Closes a file descriptor when the scope ends.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error systemError(std::string_view what, const std::string& path, int errnum) {
  return Error("cannot read the " + std::string(what) + " from " + path + ": " +
               std::strerror(errnum));
}

// Appends to `head` until a line feed arrives, the file ends or more than
// `limit` bytes are in. Returns 0, or the errno of a failed read.
int readHead(int fd, std::size_t limit, std::string& head) {
  char buf[4096];
  while (head.size() <= limit) {
    const std::size_t want = std::min(sizeof buf, limit + 1 - head.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    head.append(buf, static_cast<std::size_t>(n));
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) return 0;
  }
  return 0;
}

}  // namespace

Result<std::string> ReadFirstLine(const std::string& path, std::string_view what) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return {"", systemError(what, path, errno)};
  std::string head;
  if (const int errnum = readHead(file.get(), kMaxSecretFileBytes, head); errnum != 0) {
    return {"", systemError(what, path, errnum)};
  }
  const std::size_t end = head.find('\n');
  if (end == std::string::npos && head.size() > kMaxSecretFileBytes) {
    return {"", Error("cannot read the " + std::string(what) + " from " + path +
                      ": the first line is longer than " + std::to_string(kMaxSecretFileBytes) +
                      " bytes")};
  }
  if (head.empty())
    return {"", Error("cannot read the " + std::string(what) + " from " + path +
                      ": the file is empty")};
  head.resize(std::min(end, head.size()));
  if (!head.empty() && head.back() == '\r') head.pop_back();
  return {std::move(head), Error()};
}

}  // namespace corvane::cmd
