/*
 * Supplies the command's usage text as one constant string, covering the options, the environment
 * variables and the exit statuses.
 */
#include "cmd/help.h"

namespace corvane::cmd {

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without a copy. The text already ends with a line feed.
std::string_view HelpText() {
  // Nothing here is computed: the 6-second deadline, the 128MiB default and the list of size units
  // are typed in, so a change to any of them has to be repeated here by hand. Descriptions start
  // after 24 characters; an option too long for that, such as --max-response-size SIZE, stands on
  // a line of its own.
  return "usage: corvane --base-url URL --user NAME [--filter TEXT] [--password-file FILE]\n"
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
         "  --max-response-size SIZE\n"
         "                        the most memory the answer may take, decoded:\n"
         "                        bytes, or with a unit (kB, MB, GB, KiB, MiB, GiB);\n"
         "                        0 for no limit (default: 128MiB)\n"
         "  -h, --help            print this help\n"
         "  --version             print the version\n"
         "  --                    end of the options\n"
         "\n"
         "Environment:\n"
         "  CORVANE_BASE_URL, CORVANE_USER, CORVANE_PASSWORD\n"
         "                        the settings, when no flag gives them\n"
         "  HTTP_PROXY, HTTPS_PROXY, NO_PROXY (or in lower case)\n"
         "                        the proxy for http:// and https:// URLs, and the hosts\n"
         "                        reached without one\n"
         "  SSL_CERT_FILE, SSL_CERT_DIR\n"
         "                        trusted certificate authorities, instead of the system's\n"
         "\n"
         "Exit status: 0 when the server answered with the list, 1 when an error\n"
         "was printed or the output could not be written, 2 for a usage error.\n";
}

}  // namespace corvane::cmd
