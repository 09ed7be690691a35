// corvane: lists the users of a Git hosting server through its
// administrative users endpoint.
//
// Settings: --base-url URL (or CORVANE_BASE_URL), --user NAME (or
// CORVANE_USER), and the password from CORVANE_PASSWORD or from the first
// line of --password-file FILE; never from the command line, where the
// process list would show it. --filter TEXT narrows the listing.
//
// Standard output: the error's message and a line feed when there is an
// error, then the envelope's default text form ("<nil>" when there is none),
// with no line feed after it. Exit status: 0 when no error was printed, 1
// when one was, 2 for a usage error (reported on standard error alone).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "api_response.h"
#include "corvane.h"

namespace {

constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: corvane --base-url URL --user NAME [--filter TEXT] [--password-file FILE]\n"
    "\n"
    "Lists the users of a Git hosting server through its administrative users\n"
    "endpoint, with HTTP Basic credentials and a 6-second deadline.\n"
    "\n"
    "  --base-url URL        the server's REST root, e.g. https://git.example.com/rest\n"
    "                        (default: $CORVANE_BASE_URL)\n"
    "  --user NAME           the user name (default: $CORVANE_USER)\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (default: the password in $CORVANE_PASSWORD)\n"
    "  --filter TEXT         list only the users matching TEXT\n"
    "  --help                print this help\n"
    "  --version             print the version\n"
    "\n"
    "Exit status: 0 when the server answered with the list, 1 when an error\n"
    "was printed, 2 for a usage error.\n";

int usageError(const std::string& message) {
  std::fprintf(stderr, "corvane: %s (see corvane --help)\n", message.c_str());
  return kExitUsage;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Settings {
  std::optional<std::string> baseUrl, user, password, passwordFile, filter;
};

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("corvane %s\n", CORVANE_VERSION);
      return 0;
    }
    // "--flag value" or "--flag=value".
    std::string_view name = arg;
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    std::optional<std::string>* slot = nullptr;
    if (name == "--base-url") slot = &s.baseUrl;
    if (name == "--user") slot = &s.user;
    if (name == "--password-file") slot = &s.passwordFile;
    if (name == "--filter") slot = &s.filter;
    if (name == "--password") {
      return usageError(
          "the password is not taken from the command line: set CORVANE_PASSWORD or use "
          "--password-file FILE");
    }
    if (slot == nullptr) return usageError("unknown flag " + std::string(name));
    if (!value) {
      if (i + 1 >= argc) return usageError("flag " + std::string(name) + " needs a value");
      value = argv[++i];
    }
    *slot = std::move(value);
  }

  if (!s.baseUrl) s.baseUrl = env("CORVANE_BASE_URL");
  if (!s.user) s.user = env("CORVANE_USER");
  if (s.passwordFile) {
    std::ifstream file(*s.passwordFile, std::ios::binary);
    std::string line;
    if (!file || !std::getline(file, line)) {
      return usageError("cannot read the password from " + *s.passwordFile);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    s.password = std::move(line);
  } else {
    s.password = env("CORVANE_PASSWORD");
  }
  if (!s.baseUrl || s.baseUrl->empty())
    return usageError("missing the server base URL: give --base-url URL or set CORVANE_BASE_URL");
  if (!s.user || s.user->empty())
    return usageError("missing the user name: give --user NAME or set CORVANE_USER");
  if (!s.password)
    return usageError("missing the password: set CORVANE_PASSWORD or give --password-file FILE");

  using namespace corvanev1;

  // The deadline covers the whole exchange, from connecting to the last byte.
  auto [root, cancel] = WithTimeout(Context::Background(), std::chrono::nanoseconds(6'000'000'000));
  CancelOnExit releaseDeadline(cancel);
  const BasicAuth basicAuth{*s.user, *s.password};
  const Context ctx = WithValue(root, ContextBasicAuth, basicAuth);
  auto client = NewAPIClient(ctx, NewConfiguration(*s.baseUrl));

  auto [response, err] = s.filter ? client->DefaultApi->GetUsers(Map{{"filter", *s.filter}})
                                  : client->DefaultApi->GetUsers();

  std::string out;
  if (err) out = Sprintf("%s\n", {err.message()});
  out += Sprintf("%v", {ToValue(response)});
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return err ? 1 : 0;
}
