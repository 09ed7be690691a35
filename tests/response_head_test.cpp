// The response head as it is built from the lines a server sends.
#include "platform/detail/response_head.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvanev1::http {
namespace {

struct Fed {
  ResponseHead head;
  Error err;
};

Fed feed(const std::vector<std::string>& lines) {
  Fed f;
  for (const std::string& line : lines) {
    f.err = f.head.Feed(line);
    if (f.err) break;
  }
  return f;
}

TEST(ResponseHead, BuildsStatusAndHeadersFromItsLines) {
  Fed f = feed({"HTTP/1.1 100 Continue\r\n", "X-Interim: 1\r\n", "\r\n",
                "HTTP/1.1 404 Not Here\r\n", "X-A: 1\r\n", "X-B:  two  \r\n", "  folded\r\n",
                "x-a: 3\r\n", "no colon here\r\n", "\r\n", "X-Trailer: ignored\r\n"});
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_TRUE(f.head.done());
  EXPECT_EQ(f.head.statusCode, 404);
  EXPECT_EQ(f.head.status, "404 Not Here");
  EXPECT_EQ(f.head.proto, "HTTP/1.1");
  EXPECT_EQ(f.head.header.Values("X-A"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(f.head.header.Values("X-B"), (std::vector<std::string>{"two folded"}));
  EXPECT_FALSE(f.head.header.Has("X-Interim"));
  EXPECT_FALSE(f.head.header.Has("X-Trailer"));

  Fed h2 = feed({"HTTP/2 201 \r\n", "\r\n"});
  EXPECT_EQ(h2.head.status, "201 Created") << "HTTP/2 has no reason phrase of its own";
}

// A reason phrase may hold tabs, spaces, visible characters and bytes from
// 0x80 up; every other control byte shows as U+FFFD, and the answer is read.
TEST(ResponseHead, ControlBytesOfTheReasonPhraseAreReplaced) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"HTTP/1.1 500 Oops\x1B]0;TITLE\x07\r\n", "500 Oops\xEF\xBF\xBD]0;TITLE\xEF\xBF\xBD"},
      {std::string("HTTP/1.1 401 a\0b\rc\x7F\x1F\r\n", 22),
       "401 a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"
       "c\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"HTTP/1.1 200 Tab\tand caf\xC3\xA9 \x9B\r\n", "200 Tab\tand caf\xC3\xA9 \x9B"},
      {"HTTP/1.0 404\r\n", "404"},
  };
  for (const auto& [line, want] : cases) {
    Fed f = feed({line, "\r\n"});
    ASSERT_FALSE(f.err) << f.err.message();
    EXPECT_EQ(f.head.statusCode, std::stoi(want.substr(0, 3)));
    EXPECT_EQ(f.head.status, want);
  }
}

TEST(ResponseHead, RefusesWhatIsNoHead) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"SSH-2.0-OpenSSH\r\n"}, "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {{"\x01\tbin\x7f\r\n"}, R"(malformed HTTP response "\x01\tbin\x7f")"},
      {{"HTTP/1.1 2x0 OK\r\n"}, "malformed HTTP status code \"2x0\""},
      {{"HTTP/1.1 20 OK\r\n"}, "malformed HTTP status code \"20\""},
      {{"HTTP/1.1 2000 OK\r\n"}, "malformed HTTP status code \"2000\""},
      {{"HTTP/1.1\r\n"}, "malformed HTTP status code \"\""},
      {{"HTTP/1.1 200 OK\r\n", std::string(ResponseHead::kMaxBytes, 'x')},
       "server response headers exceeded 1048576 bytes"},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(feed(lines).err.message(), want) << lines[0];
}

// A server's head of 200,000 lines with distinct names goes into the header set
// line by line. A set that finds each name by a scan takes minutes over them,
// the indexed one a fraction of a second even in a sanitized debug build; the
// loop gives up once the bound has passed, so a slow set fails quickly.
TEST(ResponseHead, HeaderSetTakesAHugeHeadInLinearTime) {
  constexpr int kLines = 200'000;
  constexpr auto kBound = std::chrono::seconds(10);
  const auto nameOf = [](int i) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name(4, '0');
    for (char& c : name) {
      c = kDigits[i % 36];
      i /= 36;
    }
    return name;
  };
  const auto start = std::chrono::steady_clock::now();
  HeaderSet set;
  int added = 0;
  for (bool late = false; added < kLines && !late; ++added) {
    set.Add(nameOf(added), "v");
    late = added % 1000 == 0 && std::chrono::steady_clock::now() - start > kBound;
  }
  ASSERT_EQ(added, kLines) << "the header set is not linear-time: " << added << " lines took over "
                           << kBound.count() << " s";
  EXPECT_EQ(set.size(), std::size_t{kLines});
  EXPECT_EQ(set.Values(nameOf(kLines - 1)), (std::vector<std::string>{"v"}));
}

}  // namespace
}  // namespace corvanev1::http
