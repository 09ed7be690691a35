// Runs a program with a bounded wait and collects what it printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit by itself
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Which of a program's outputs go to a pseudo-terminal (each to one of its
// own, in raw mode so that its bytes arrive as written), and its size.
struct TerminalOutputs {
  bool out = false;
  bool err = false;
  unsigned short columns = 80;
  unsigned short rows = 24;
};

// One output of the program: the end it writes to and the end read here.
struct OutputChannel {
  int read = -1;
  int write = -1;
};

// A pipe, or with `terminal` a pseudo-terminal of `size`; both ends close on exec.
inline bool openChannel(bool terminal, const winsize& size, OutputChannel& channel) {
  int fds[2];
  if (!terminal) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    channel = {fds[0], fds[1]};
    return true;
  }
  termios raw{};
  ::cfmakeraw(&raw);
  if (::openpty(&fds[0], &fds[1], nullptr, &raw, &size) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  channel = {fds[0], fds[1]};
  return true;
}

// Runs `args` (args[0] is the program's path) with exactly `env` as its
// environment and `stdinPath` as its standard input, its standard output
// and error on pipes or, as `terminal` says, on pseudo-terminals. Kills it
// after `timeout`. `whileRunning`, when given, is called once after the
// start with a function that tells how many bytes the program has written
// to standard output so far.
inline ProcessResult RunProcess(
    const std::vector<std::string>& args, const std::vector<std::string>& env,
    std::chrono::milliseconds timeout,
    const std::function<void(const std::function<std::size_t()>&)>& whileRunning = {},
    const std::string& stdinPath = "/dev/null", const TerminalOutputs& terminal = {}) {
  ProcessResult result;
  const winsize size{terminal.rows, terminal.columns, 0, 0};
  OutputChannel outChannel;
  OutputChannel errChannel;
  if (!openChannel(terminal.out, size, outChannel)) return result;
  if (!openChannel(terminal.err, size, errChannel)) {
    ::close(outChannel.read);
    ::close(outChannel.write);
    return result;
  }
  int outPipe[2] = {outChannel.read, outChannel.write};
  int errPipe[2] = {errChannel.read, errChannel.write};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, stdinPath.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  std::vector<char*> envp;
  argv.reserve(args.size() + 1);
  envp.reserve(env.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (spawned != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto drain = [&](int waitMillis) {
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    const int nfds = (fds[0].fd >= 0 ? 1 : 0) + (fds[1].fd >= 0 ? 1 : 0);
    if (nfds == 0) return false;
    ::poll(fds, 2, waitMillis);
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      } else {
        // End of file; from a pseudo-terminal, EIO once the program closed it.
        ::close(fds[k].fd);
        (k == 0 ? outPipe[0] : errPipe[0]) = -1;
      }
    }
    return true;
  };
  if (whileRunning) {
    whileRunning([&] {
      while (outPipe[0] >= 0 && drain(0)) {
        pollfd probe{outPipe[0], POLLIN, 0};
        if (::poll(&probe, 1, 0) <= 0) break;
      }
      return result.out.size();
    });
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (!drain(static_cast<int>(std::min<long long>(left, 100)))) break;
  }
  // Both pipes are closed; the program should be gone or going.
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  if (outPipe[0] >= 0) ::close(outPipe[0]);
  if (errPipe[0] >= 0) ::close(errPipe[0]);
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace corvane::testing
