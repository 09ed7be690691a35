// Request preparation throughput, and 1,000 sequential GETs of a small JSON
// answer through one client next to curl fetching the same URL 1,000 times
// in one invocation, both over a kept-alive loopback connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane.h"
#include "fixture/http_server.h"

using namespace corvanev1;
using corvane::fixture::Always;
using corvane::fixture::HttpServer;
using corvane::fixture::Reply;

namespace {

// kRequests is both the length of the client's loop and the number of url lines written for curl,
// so the two sides always do the same number of fetches and their rates can be divided.
constexpr int kRequests = 1000;
constexpr int kRounds = 7;

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Sorts its own copy and takes the element at half the size: with the 7 rounds of kRounds that is
// index 3, the true middle. An even count would give the upper of the two middle values, and v
// must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds for kRequests GETs through one client.
double runClient(const std::string& base) {
  auto client = NewAPIClient(Context::Background(), NewConfiguration(base));
  // The clock starts after the client is built, so its construction is not part of the result.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    HeaderParams headers;
    auto [req, err] = client->prepareRequest(client->ctx, base + "/users.json", "GET", nullptr,
                                             headers, {}, {}, "", "");
    auto [resp, sendErr] = client->callAPI(req);
    if (err || sendErr) {
      std::fprintf(stderr, "request failed: %s\n", (err ? err : sendErr).message().c_str());
      std::exit(1);
    }
    // The body is read to its end and closed before the next request, since an HTTP/1.1 connection
    // can carry another exchange only once the previous answer is consumed.
    auto body = ReadAll(*resp->Body);
    resp->Body->Close();
    benchmark::DoNotOptimize(body);
  }
  return seconds(std::chrono::steady_clock::now() - start);
}

// Seconds for curl fetching the URL kRequests times in one invocation.
double runCurl(const std::string& configFile) {
  // The measured time includes starting the shell and curl itself, spread over the 1,000 fetches.
  const std::string command = "curl -s -K " + configFile + " > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "curl failed\n");
    std::exit(1);
  }
  return seconds(std::chrono::steady_clock::now() - start);
}

void compareWithCurl() {
  Reply reply;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body =
      R"({"size":1,"limit":25,"isLastPage":true,"values":[{"name":"jdoe","id":1}],"start":0})";
  std::string error;
  auto server = HttpServer::Start(Always(reply), {}, &error);
  if (!server) {
    std::fprintf(stderr, "server: %s\n", error.c_str());
    std::exit(1);
  }
  const std::string base = server->url();
  // The process id in the name keeps two benchmarks running at once from overwriting each other's
  // file.
  const std::string configFile = (std::filesystem::temp_directory_path() /
                                  ("corvane-bench-curl-" + std::to_string(::getpid()) + ".cfg"))
                                     .string();
  {
    // The inner block ends the stream's life, which flushes and closes the file before curl reads
    // it.
    std::ofstream cfg(configFile);
    for (int i = 0; i < kRequests; ++i) cfg << "url = \"" << base << "/users.json\"\n";
  }
  runClient(base);  // warm up both
  runCurl(configFile);
  std::vector<double> ours;
  std::vector<double> curls;
  for (int round = 0; round < kRounds; ++round) {  // interleaved, so that both see the same machine
    ours.push_back(runClient(base));
    curls.push_back(runCurl(configFile));
  }
  std::remove(configFile.c_str());
  // Requests per second from the median round: a median of 0.05 s gives 1000 / 0.05 = 20,000.
  const double ourRate = kRequests / median(ours);
  const double curlRate = kRequests / median(curls);
  std::printf("sequential GETs, %d per round, median of %d rounds\n", kRequests, kRounds);
  std::printf("  corvane: %8.0f requests/s\n", ourRate);
  std::printf("  curl   : %8.0f requests/s\n", curlRate);
  std::printf("  ratio  : %8.2f (target >= 0.90)\n", ourRate / curlRate);
  // The count covers the warm-up too, so 8 client runs and 8 curl runs: with one connection per
  // run it comes to 16, and a much larger number means connections were not reused.
  std::printf("  connections accepted: %zu\n\n", server->connectionsAccepted());
}

void BM_prepareRequest(benchmark::State& state) {
  // Client, query and headers are built before the loop, so only prepareRequest is timed; the loop
  // sends nothing to this host.
  auto cfg = NewConfiguration("https://git.example.com/rest");
  cfg->HTTPClient = http::DefaultClient();
  auto client = NewAPIClient(WithValue(Context::Background(), ContextBasicAuth,
                                       BasicAuth{"admin", "correct horse battery staple"}),
                             cfg);
  const QueryParams query{{"filter", {"jdoe"}}, {"start", {"25"}}, {"limit", {"100"}}};
  const std::string path = cfg->BasePath + "/api/1.0/admin/users";
  HeaderParams headers{
      {"Accept", "application/json"}, {"X-Request-Id", "5f0c2a"}, {"Accept-Language", "en"}};
  for (auto _ : state) {
    auto result =
        client->prepareRequest(client->ctx, path, "GET", nullptr, headers, query, {}, "", "");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_prepareRequest);

}  // namespace

int main(int argc, char** argv) {
  // "--no-curl" runs the micro-benchmarks only.
  bool withCurl = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--no-curl") {
      withCurl = false;
      // Closes the gap left by the flag: with "prog --no-curl X", X moves to argv[1] and argc
      // drops from 3 to 2. This happens before Initialize, which then sees only the remaining
      // arguments.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (withCurl) compareWithCurl();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
