#include "secret_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "first_line.h"

namespace corvane::cmd {
namespace {

using corvanev1::Error;
using corvanev1::Result;
using Clock = std::chrono::steady_clock;

// The reading end of the command's standard output, closed with the scope.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    closeWriter();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void closeWriter() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

// The running command: unless it was waited for, its process group is
// killed and the shell reaped when the scope ends (the group outlives no
// unreaped shell, so its number names no other process).
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // The shell's wait status once it ended by `deadline`; -1 when it did not.
  int wait(Clock::time_point deadline) {
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = 0;
        return status;
      }
      if (done < 0 && errno != EINTR) return -1;
      if (Clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  pid_t pid_;
};

Error commandError(std::string_view what, const std::string& reason) {
  return Error("the " + std::string(what) + " command " + reason);
}

pid_t spawnShell(const std::string& command, int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char**>(argv), environ) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Reads `fd` to its end, at most `limit` + 1 bytes, until `deadline`.
// Returns 0, ETIME once the deadline passed, or the errno of a failed read.
int readOutput(int fd, std::size_t limit, Clock::time_point deadline, std::string& out) {
  char buf[4096];
  while (out.size() <= limit) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return ETIME;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) continue;
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit + 1 - out.size()));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

// Why a command that printed `out` and ended with `status` gave no secret;
// no error when it gave one, which `out` then holds.
Error checkOutcome(std::string_view what, int status, std::string& out) {
  if (WIFSIGNALED(status))
    return commandError(what, "was killed by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0)
    return commandError(what, "failed with exit status " + std::to_string(WEXITSTATUS(status)));
  out.resize(std::min(out.find('\n'), out.size()));
  if (!out.empty() && out.back() == '\r') out.pop_back();
  if (out.empty()) return commandError(what, "printed no secret (its first line is empty)");
  return Error();
}

}  // namespace

Result<std::string> RunSecretCommand(const std::string& command, std::string_view what,
                                     Clock::time_point deadline) {
  Pipe pipe;
  if (!pipe.ok()) return {"", commandError(what, "cannot start: " + std::string(strerror(errno)))};
  const pid_t pid = spawnShell(command, pipe.writer());
  if (pid < 0) return {"", commandError(what, "cannot start /bin/sh")};
  Child child(pid);
  pipe.closeWriter();
  std::string out;
  const int errnum = readOutput(pipe.reader(), kMaxSecretFileBytes, deadline, out);
  if (errnum == ETIME)
    return {"", commandError(what, "did not end within the deadline (--timeout)")};
  if (errnum != 0)
    return {"", commandError(what, "cannot be read: " + std::string(strerror(errnum)))};
  if (out.size() > kMaxSecretFileBytes) {
    return {"", commandError(
                    what, "printed more than " + std::to_string(kMaxSecretFileBytes) + " bytes")};
  }
  const int status = child.wait(deadline);
  if (status < 0) return {"", commandError(what, "did not end within the deadline (--timeout)")};
  Error err = checkOutcome(what, status, out);
  if (err) return {"", err};
  return {std::move(out), Error()};
}

}  // namespace corvane::cmd
