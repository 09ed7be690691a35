// Reading a body ahead on a thread: the same bytes and ends as the source,
// bounded memory ahead, and a close or a context that ends a blocked read.
#include "platform/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"

namespace corvanev1 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Hands out `data` in reads of at most `chunk` bytes, then `end` (absent: a
// clean end). Once `blockAfter` bytes are out, a read waits until it is
// interrupted. Records which thread made each read.
class ScriptedSource final : public ReadCloser {
 public:
  ScriptedSource(std::string data, std::size_t chunk, Error end = Error(),
                 std::size_t blockAfter = SIZE_MAX)
      : data_(std::move(data)), chunk_(chunk), end_(std::move(end)), blockAfter_(blockAfter) {}

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_) return {0, Error("read after close")};
    readers_.push_back(std::this_thread::get_id());
    if (pos_ >= blockAfter_) {
      ++inRead_;
      woken_.wait(lock, [this] { return interrupted_; });
      --inRead_;
      return {0, Error("interrupted")};
    }
    const std::size_t count = std::min({n, chunk_, data_.size() - pos_, blockAfter_ - pos_});
    data_.copy(dst, count, pos_);
    pos_ += count;
    handedOut_ = pos_;
    if (count == 0) return {0, end_};
    return {count, Error()};
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    closedDuringRead_ = inRead_ > 0;
    closed_ = true;
  }
  void interrupt() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      interrupted_ = true;
    }
    woken_.notify_all();
  }

  std::size_t handedOut() const { return handedOut_; }
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }
  bool closedDuringRead() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closedDuringRead_;
  }
  // Whether any read was made by a thread other than `caller`.
  bool readElsewhere(std::thread::id caller) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::ranges::any_of(readers_, [caller](std::thread::id id) { return id != caller; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  std::string data_;
  std::size_t chunk_;
  Error end_;
  std::size_t blockAfter_;
  std::size_t pos_ = 0;
  std::atomic<std::size_t> handedOut_{0};
  std::vector<std::thread::id> readers_;
  int inRead_ = 0;
  bool interrupted_ = false;
  bool closed_ = false;
  bool closedDuringRead_ = false;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

constexpr ReadAheadOptions kSmall{1000, 300, 3};

struct Made {
  ScriptedSource* source;
  std::unique_ptr<ReadCloser> reader;
};

Made make(std::string data, std::size_t chunk, const Error& end = Error(), Context ctx = {},
          std::size_t blockAfter = SIZE_MAX) {
  auto source = std::make_unique<ScriptedSource>(std::move(data), chunk, end, blockAfter);
  ScriptedSource* raw = source.get();
  auto reader = NewReadAhead(
      std::move(source), std::move(ctx), [raw] { raw->interrupt(); }, kSmall);
  return {raw, std::move(reader)};
}

// Reads everything in reads of `size` bytes.
Result<std::string> readAll(Reader& r, std::size_t size) {
  std::string out;
  std::vector<char> buffer(size);
  for (;;) {
    auto [n, err] = r.Read(buffer.data(), size);
    out.append(buffer.data(), n);
    if (err) return {out, err};
    if (n == 0) return {out, Error()};
  }
}

// The first `total` bytes, in reads of 500, none of which may fail.
std::string readFirst(Reader& r, std::size_t total) {
  std::string got;
  char buffer[500];
  while (got.size() < total) {
    auto [n, err] = r.Read(buffer, sizeof buffer);
    EXPECT_FALSE(err) << err.message();
    if (err || n == 0) break;
    got.append(buffer, n);
  }
  return got;
}

TEST(ReadAhead, GivesTheSourcesBytesAndEndWhateverTheSizes) {
  struct Case {
    std::size_t size, chunk, readSize;
    const char* end;  // "" for a clean end
    bool threaded;    // past the start threshold: read on another thread
  };
  const Case cases[] = {
      {0, 100, 64, "", false},         {999, 100, 64, "", false},
      {999, 100, 64, "broken", false}, {1000, 1000, 1, "", true},
      {1001, 1000, 7, "", true},       {50000, 1000, 64, "", true},
      {50000, 77, 1000, "", true},     {50000, 5000, 64, "cut short", true},
      {50000, 300, 300, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes in chunks of " << c.chunk << ", reads of "
                                    << c.readSize << ", end '" << c.end << "'");
    const std::string data = pattern(c.size);
    auto [source, reader] = make(data, c.chunk, *c.end != '\0' ? Error(c.end) : Error());
    auto [got, err] = readAll(*reader, c.readSize);
    EXPECT_EQ(got, data);
    EXPECT_EQ(err.message(), c.end);
    EXPECT_EQ(source->readElsewhere(std::this_thread::get_id()), c.threaded);
    // The end stays.
    char byte;
    EXPECT_EQ(reader->Read(&byte, 1).err.message(), c.end);
    reader->Close();
    EXPECT_TRUE(source->closed());
  }
}

TEST(ReadAhead, HoldsAtMostItsBlocksAheadOfTheReader) {
  auto [source, reader] = make(pattern(100000), 300);
  char buffer[1000];
  std::size_t read = 0;
  while (read < 1000) read += reader->Read(buffer, sizeof buffer - read).value;
  // The thread fills its three blocks of 300 bytes, then waits for room.
  const auto until = Clock::now() + 10s;
  while (source->handedOut() < read + 900 && Clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(source->handedOut(), read + 900);
  reader->Close();
}

TEST(ReadAhead, CloseEndsAReadBlockedInTheSourceBeforeClosingIt) {
  auto [source, reader] = make(pattern(5000), 500, Error(), {}, 2000);
  EXPECT_EQ(readFirst(*reader, 2000), pattern(2000));
  const auto start = Clock::now();
  reader->Close();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(source->closed());
  EXPECT_FALSE(source->closedDuringRead());
}

TEST(ReadAhead, AReadEndsWithTheContextWhileTheSourceIsBlocked) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto [source, reader] = make(pattern(5000), 500, Error(), ctx, 2000);
  EXPECT_EQ(readFirst(*reader, 2000), pattern(2000));
  // The thread is stuck in the source; the reader waits for it until the
  // context is cancelled.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = Clock::now();
  char buffer[500];
  EXPECT_EQ(reader->Read(buffer, sizeof buffer).err.message(), "context canceled");
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  reader->Close();
  EXPECT_FALSE(source->closedDuringRead());
}

}  // namespace
}  // namespace corvanev1
