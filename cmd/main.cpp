// corvane: lists the users of a Git hosting server through its
// administrative users endpoint.
//
// Standard output: the error's message and a line feed when there is an
// error, then the envelope's default text form ("<nil>" when there is none),
// with no line feed after it. Exit status: 0 when no error was printed, 1
// when one was or the output could not be written whole, 2 for a usage error
// (reported on standard error alone).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "api_response.h"
#include "cmd/help.h"
#include "cmd/settings.h"
#include "cmd/writer.h"
#include "corvane.h"

namespace {

using corvane::cmd::Invocation;
using corvane::cmd::Settings;
using corvane::cmd::Writer;

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

void complain(const std::string& line) {
  Writer err(STDERR_FILENO, true);
  err.Write("corvane: " + line + "\n");
}

// Ends the run: exit status 1 when the output did not go out whole.
int finish(Writer& out, int status) {
  if (out.Flush()) return status;
  complain(out.Err().message());
  return kExitError;
}

// One GetUsers within the deadline, printed in the default text form.
int listUsers(const Settings& s, Writer& out) {
  using namespace corvanev1;
  // The deadline covers the whole exchange, from connecting to the last byte.
  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(6'000'000'000));
  CancelOnExit releaseDeadline(cancel);
  const BasicAuth basicAuth{s.user, s.password};
  const Context ctx = WithValue(root, ContextBasicAuth, basicAuth);
  auto cfg = NewConfiguration(s.baseUrl);
  cfg->MaxResponseSize = s.maxResponseSize;
  auto client = NewAPIClient(ctx, cfg);

  auto [response, err] = s.filter ? client->DefaultApi->GetUsers(Map{{"filter", *s.filter}})
                                  : client->DefaultApi->GetUsers();
  if (err) out.Write(Sprintf("%s\n", {err.message()}));
  out.Write(Sprintf("%v", {ToValue(response)}));
  return finish(out, err ? kExitError : 0);
}

}  // namespace

int main(int argc, char** argv) {
  Writer out(STDOUT_FILENO, corvane::cmd::ReserveStandardDescriptors());
  const Invocation inv = corvane::cmd::ParseInvocation(argc, argv);
  switch (inv.action) {
    case Invocation::Action::Help: out.Write(corvane::cmd::HelpText()); return finish(out, 0);
    case Invocation::Action::Version:
      out.Write(std::string("corvane ") + CORVANE_VERSION + "\n");
      return finish(out, 0);
    case Invocation::Action::UsageError:
      complain(inv.message + " (see corvane --help)");
      return kExitUsage;
    case Invocation::Action::Run: break;
  }
  return listUsers(inv.settings, out);
}
