// peak_rss COMMAND [ARG...]: runs the command with its standard error sent to
// /dev/null, waits for it, and writes its peak resident set size in KiB and
// its exit status as "KIB STATUS" on standard error.
//
// The peak of a process started straight from a large one (a Python script,
// say) includes the memory of its parent at the moment it was started; this
// small program in between has almost none.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: peak_rss COMMAND [ARG...]\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    execvp(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  std::fprintf(stderr, "%ld %d\n", usage.ru_maxrss,
               WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  return 0;
}
