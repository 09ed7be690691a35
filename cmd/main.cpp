// corvane: lists the users of a Git hosting server through its
// administrative users endpoint.
//
// By default, standard output holds the error's message and a line feed when
// there is an error, then the envelope's default text form ("<nil>" when
// there is none), with no line feed after it. Exit status: 0 when no error
// was reported; 3 when the server refused the credentials, 4 when the
// deadline passed, 1 for any other error or when the output could not be
// written whole; 2 for a usage error (reported on standard error alone).
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "help.h"
#include "listing.h"
#include "settings.h"
#include "writer.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CORVANE_UNDER_SANITIZER 1
#endif
#endif

namespace {

using corvane::cmd::Invocation;
using corvane::cmd::kExitError;
using corvane::cmd::kExitListed;
using corvane::cmd::kExitUsage;
using corvane::cmd::Terminal;
using corvane::cmd::Writer;

// Ends the run: exit status 1 when the output did not go out whole.
int finish(Writer& out, Writer& err, int status) {
  if (out.Flush()) return status;
  err.Write("corvane: " + out.Err().message() + "\n");
  return kExitError;
}

// Ends the process at once with `status`, everything written: what the
// process holds (the client's connections, the library's global state) goes
// with it, and tearing it down first would only cost time. Under a
// sanitizer, whose leak check wants to see everything freed, it returns
// `status` and main returns as usual.
int exitNow(Writer& out, Writer& err, int status) {
#ifndef CORVANE_UNDER_SANITIZER
  out.Flush();
  err.Flush();
  std::fflush(nullptr);
  std::_Exit(status);
#else
  (void)out;
  (void)err;
#endif
  return status;
}

int terminalColumns(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool isRegularFile(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

corvane::cmd::ProgressPlace progressPlace(bool outIsTerminal, bool errIsTerminal) {
  corvane::cmd::ProgressPlace place;
  place.errIsTerminal = errIsTerminal;
  if (place.errIsTerminal) place.errColumns = terminalColumns(STDERR_FILENO);
  place.outIsTerminal = outIsTerminal;
  place.outIsFile = isRegularFile(STDOUT_FILENO);
  place.term = std::getenv("TERM");
  return place;
}

}  // namespace

int main(int argc, char** argv) {
  Writer out(STDOUT_FILENO, corvane::cmd::ReserveStandardDescriptors());
  Writer err(STDERR_FILENO, true);
  const Invocation inv = corvane::cmd::ParseInvocation(argc, argv);
  switch (inv.action) {
    case Invocation::Action::Help:
      out.Write(corvane::cmd::HelpText());
      return finish(out, err, kExitListed);
    case Invocation::Action::Version:
      out.Write(std::string("corvane ") + CORVANE_VERSION + "\n");
      return finish(out, err, kExitListed);
    case Invocation::Action::UsageError:
      err.Write("corvane: " + inv.message + " (see corvane --help)\n");
      return kExitUsage;
    case Invocation::Action::Run: break;
  }
  for (const std::string& warning : inv.warnings) err.Write("corvane: warning: " + warning + "\n");
  const bool outIsTerminal = ::isatty(STDOUT_FILENO) == 1;
  const bool errIsTerminal = ::isatty(STDERR_FILENO) == 1;
  const Terminal terminal{out, err, outIsTerminal,
                          outIsTerminal ? terminalColumns(STDOUT_FILENO) : 80, errIsTerminal};
  const int status =
      corvane::cmd::ListUsers(inv.settings, terminal, progressPlace(outIsTerminal, errIsTerminal));
  return exitNow(out, err, finish(out, err, status));
}
