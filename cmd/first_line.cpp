#include "first_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::cmd {
namespace {

using corvanev1::Error;
using corvanev1::Result;
using Clock = std::chrono::steady_clock;

// Closes a file descriptor when the scope ends; standard input stays open.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  int get() const { return fd_; }

 private:
  void reset() {
    if (fd_ > STDIN_FILENO) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The secret's source once open, and whether reading it can wait.
struct OpenSecret {
  FileDescriptor fd{STDIN_FILENO};
  bool regular = false;  // a regular file, which is read without waiting
};

// Where a secret comes from, as messages name it.
std::string sourceName(const std::string& path) { return path == "-" ? "standard input" : path; }

Error readError(std::string_view what, const std::string& path, std::string_view reason) {
  return Error("cannot read the " + std::string(what) + " from " + sourceName(path) + ": " +
               std::string(reason));
}

// Waits until `fd` has something to read or `deadline` passes; false then.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready > 0) return true;
  }
}

// Appends to `head` until a line feed arrives (with `toLineFeed`), the input
// ends or more than `limit` bytes are in; waits for what is not a regular
// file at most until `deadline`. Returns 0, ETIME once the deadline passed,
// or the errno of a failed read.
int readHead(const OpenSecret& file, std::size_t limit, Clock::time_point deadline,
             std::string& head, bool toLineFeed = true) {
  const int fd = file.fd.get();
  char buf[4096];
  while (head.size() <= limit) {
    if (!file.regular && !waitReadable(fd, deadline)) return ETIME;
    const std::size_t want = std::min(sizeof buf, limit + 1 - head.size());
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    head.append(buf, static_cast<std::size_t>(n));
    if (toLineFeed && std::memchr(buf, '\n', static_cast<std::size_t>(n)) != nullptr) return 0;
  }
  return 0;
}

bool isRegular(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode); }

// Opens the secret file without waiting on a FIFO's writer or a device, and
// keeps it only when it is a regular file; takes standard input for "-".
// Fills `secret.readableByOthers`.
Error openSecretFile(const std::string& path, std::string_view what, OpenSecret& file,
                     SecretLine& secret) {
  struct stat st {};
  if (path == "-") {
    file.regular = isRegular(STDIN_FILENO, st);
    return Error();
  }
  file.fd = FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.fd.get() < 0) return readError(what, path, std::strerror(errno));
  file.regular = isRegular(file.fd.get(), st);
  if (file.regular) {
    secret.readableByOthers = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
    return Error();
  }
  return readError(what, path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
}

// The first line of `head`, the bytes read, or why there is none.
Error firstLine(std::string& head, std::string_view what, const std::string& path) {
  const std::size_t end = head.find('\n');
  if (end == std::string::npos && head.size() > kMaxSecretFileBytes) {
    return readError(
        what, path,
        "the first line is longer than " + std::to_string(kMaxSecretFileBytes) + " bytes");
  }
  if (head.empty())
    return readError(what, path, path == "-" ? "standard input is empty" : "the file is empty");
  head.resize(std::min(end, head.size()));
  if (!head.empty() && head.back() == '\r') head.pop_back();
  if (head.empty()) return readError(what, path, "the first line is empty");
  return Error();
}

// Opens the file and reads its head into `secret.line`, as readHead does.
Error readSecretHead(const std::string& path, std::string_view what, std::size_t limit,
                     Clock::time_point deadline, bool toLineFeed, SecretLine& secret) {
  OpenSecret file;
  if (Error err = openSecretFile(path, what, file, secret)) return err;
  const int errnum = readHead(file, limit, deadline, secret.line, toLineFeed);
  if (errnum == 0) return Error();
  return readError(what, path,
                   errnum == ETIME ? (toLineFeed ? "the first line did not end within the "
                                                   "deadline (--timeout)"
                                                 : "it did not end within the deadline (--timeout)")
                                   : std::strerror(errnum));
}

}  // namespace

Result<SecretLine> ReadFirstLine(const std::string& path, std::string_view what,
                                 Clock::time_point deadline) {
  SecretLine secret;
  if (Error err = readSecretHead(path, what, kMaxSecretFileBytes, deadline, true, secret))
    return {SecretLine{}, err};
  if (Error err = firstLine(secret.line, what, path)) return {SecretLine{}, err};
  return {std::move(secret), Error()};
}

Result<SecretLine> ReadSmallFile(const std::string& path, std::string_view what, std::size_t limit,
                                 Clock::time_point deadline) {
  SecretLine whole;
  if (Error err = readSecretHead(path, what, limit, deadline, false, whole))
    return {SecretLine{}, err};
  if (whole.line.size() > limit) {
    return {SecretLine{},
            readError(what, path, "it is longer than " + std::to_string(limit) + " bytes")};
  }
  return {std::move(whole), Error()};
}

Result<std::string> ReadInput(const std::string& path, std::string_view what, std::size_t limit,
                              Clock::time_point deadline) {
  auto [whole, err] = ReadSmallFile(path, what, limit, deadline);
  return {std::move(whole.line), err};
}

}  // namespace corvane::cmd
