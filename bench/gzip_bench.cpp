// gzip decoding of user pages: gzip_bench [ROUNDS]
//
// Pages of 25, 1,000 and 100,000 users from the fixture's users endpoint,
// gzip-compressed as the fixture server sends them, are decoded through
// NewGzipReader the way the client reads an answer (the body in pieces of
// 16 KiB, as libcurl hands them on; reads of 64 KiB, as the JSON decoder
// asks), next to zlib's inflate over the same bytes in one call, taking
// turns. Prints one line per page, medians over the rounds:
//   users=N gzip_bytes=B body_bytes=B reader_us=T inflate_us=T reader_x=R
// reader_x is reader_us over inflate_us. bench/gzip_ab.py runs two builds
// of this program in turn, to compare two decoders.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fixture/http_server.h"
#include "fixture/users_endpoint.h"
#include "platform/detail/gzip_reader.h"

using namespace corvanev1;

namespace {

// The compressed answer, handed on in pieces of at most 16 KiB.
class Pieces final : public ReadCloser {
 public:
  explicit Pieces(std::string_view data) : data_(data) {}
  Result<std::size_t> Read(char* dst, std::size_t n) override {
    const std::size_t count = std::min({n, std::size_t{16} << 10, data_.size()});
    std::memcpy(dst, data_.data(), count);
    data_.remove_prefix(count);
    return {count, Error()};
  }
  void Close() override {}

 private:
  std::string_view data_;
};

std::size_t throughReader(const std::string& gz, std::vector<char>& out) {
  auto reader = NewGzipReader(std::make_unique<Pieces>(gz));
  std::size_t total = 0;
  for (;;) {
    auto [n, err] = reader->Read(out.data(), std::size_t{64} << 10);
    total += n;
    if (err || n == 0) return err ? 0 : total;
  }
}

std::size_t throughInflate(const std::string& gz, std::vector<char>& out) {
  z_stream zs;
  std::memset(&zs, 0, sizeof zs);
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return 0;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  zs.avail_in = static_cast<uInt>(gz.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  const std::size_t total = zs.total_out;
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? total : 0;
}

// Microseconds per decode over about 20 ms of decodes.
template <typename Decode>
double timeOne(Decode decode, const std::string& gz, std::vector<char>& out, std::size_t body) {
  using Clock = std::chrono::steady_clock;
  std::size_t runs = 0;
  const auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < std::chrono::milliseconds(20) || runs < 3) {
    if (decode(gz, out) != body) {
      std::fprintf(stderr, "gzip_bench: a decode failed\n");
      std::exit(1);
    }
    ++runs;
    elapsed = Clock::now() - start;
  }
  return std::chrono::duration<double, std::micro>(elapsed).count() / static_cast<double>(runs);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  for (const std::size_t users : {std::size_t{25}, std::size_t{1000}, std::size_t{100000}}) {
    corvane::fixture::UsersEndpointOptions options;
    options.users = users;
    options.maxLimit = users;
    const std::string body = corvane::fixture::UserListJson(options, "", 0, users);
    std::string gz;
    if (!corvane::fixture::GzipCompress(body, &gz)) return 1;
    std::vector<char> out(std::max<std::size_t>(body.size(), std::size_t{64} << 10));
    std::vector<double> reader;
    std::vector<double> inflate;
    for (int i = 0; i < rounds; ++i) {
      reader.push_back(timeOne(throughReader, gz, out, body.size()));
      inflate.push_back(timeOne(throughInflate, gz, out, body.size()));
    }
    const double r = median(reader);
    const double z = median(inflate);
    std::printf(
        "users=%zu gzip_bytes=%zu body_bytes=%zu reader_us=%.2f inflate_us=%.2f "
        "reader_x=%.3f\n",
        users, gz.size(), body.size(), r, z, r / z);
  }
  return 0;
}
