#include "read_ahead.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace corvanev1 {
namespace {

constexpr auto kMaxWait = std::chrono::milliseconds(50);

// Bytes read ahead: a block and the part of it not read yet.
struct Filled {
  char* data = nullptr;
  std::size_t pos = 0;
  std::size_t size = 0;
};

class ReadAhead final : public ReadCloser {
 public:
  ReadAhead(std::unique_ptr<ReadCloser> source, Context ctx, std::function<void()> interrupt,
            ReadAheadOptions options)
      : source_(std::move(source)),
        ctx_(std::move(ctx)),
        interrupt_(std::move(interrupt)),
        options_(options) {
    options_.blockSize = std::max<std::size_t>(options_.blockSize, 1);
    options_.blocks = std::max<std::size_t>(options_.blocks, 1);
  }
  ~ReadAhead() override { Close(); }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  Result<std::size_t> Read(char* dst, std::size_t n) override {
    if (closed_ || !threaded_) return readInline(dst, n);
    if (n == 0) return {0, Error()};
    if (Error err = ctx_.Err()) return {0, err};
    if (current_.pos == current_.size && !next()) {
      if (Error err = ctx_.Err()) return {0, err};
      return {0, end_};
    }
    const std::size_t count = std::min(n, current_.size - current_.pos);
    std::memcpy(dst, current_.data + current_.pos, count);
    current_.pos += count;
    if (current_.pos == current_.size) giveBack();
    return {count, Error()};
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
      }
      space_.notify_one();
      if (interrupt_) interrupt_();
      thread_.join();
    }
    source_->Close();
  }

 private:
  // Before the thread starts, and once it could not: the source itself.
  Result<std::size_t> readInline(char* dst, std::size_t n) {
    auto result = source_->Read(dst, n);
    if (result.value == 0 || result.err) {
      sourceEnded_ = true;  // nothing is left to read ahead
    } else {
      readInline_ += result.value;
      if (!closed_ && !sourceEnded_ && readInline_ >= options_.startAfter) start();
    }
    return result;
  }

  void start() {
    storage_.resize(options_.blocks * options_.blockSize);
    for (std::size_t i = 0; i < options_.blocks; ++i) {
      free_.push_back(storage_.data() + i * options_.blockSize);
    }
    try {
      thread_ = std::thread([this] { produce(); });
      threaded_ = true;
    } catch (const std::system_error&) {
      // No thread to be had: reading goes on in the caller's thread.
    }
  }

  // The thread: fills free blocks from the source until it ends, fails or
  // the reader closes.
  void produce() {
    for (;;) {
      char* block = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (free_.empty()) {
          // Once every block is full, it waits until half of them are free
          // again: one wake-up for several blocks.
          producerWaits_ = true;
          space_.wait(lock, [this] { return stop_ || free_.size() >= refill(); });
          producerWaits_ = false;
        }
        if (stop_) return;
        block = free_.back();
        free_.pop_back();
      }
      auto [got, err] = source_->Read(block, options_.blockSize);
      got = std::min(got, options_.blockSize);
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (got > 0) {
          filled_.push_back(Filled{block, 0, got});
        } else {
          free_.push_back(block);
        }
        if (got == 0 || err) {
          ended_ = true;
          end_ = err;
        }
        wake = readerWaits_;
      }
      if (wake) data_.notify_one();
      if (got == 0 || err) return;
    }
  }

  // Makes the next filled block current; false at the end of the source or
  // when the context ends first.
  bool next() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (filled_.empty() && !ended_) {
      if (ctx_.Err()) return false;
      readerWaits_ = true;
      data_.wait_for(lock, kMaxWait);
      readerWaits_ = false;
    }
    if (filled_.empty()) return false;
    current_ = filled_.front();
    filled_.pop_front();
    return true;
  }

  void giveBack() {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      free_.push_back(current_.data);
      wake = producerWaits_ && free_.size() >= refill();
    }
    current_ = Filled{};
    if (wake) space_.notify_one();
  }

  std::size_t refill() const { return std::max<std::size_t>(1, options_.blocks / 2); }

  std::unique_ptr<ReadCloser> source_;
  Context ctx_;
  std::function<void()> interrupt_;
  ReadAheadOptions options_;
  std::size_t readInline_ = 0;
  bool sourceEnded_ = false;
  bool threaded_ = false;
  bool closed_ = false;
  Filled current_;  // the reader's block, outside the queue
  std::vector<char> storage_;
  std::thread thread_;

  // Shared with the thread.
  std::mutex mutex_;
  std::condition_variable space_;  // a block is free, or stop_
  std::condition_variable data_;   // a block is filled, or ended_
  std::vector<char*> free_;
  std::deque<Filled> filled_;
  bool stop_ = false;
  bool ended_ = false;
  // Each side wakes the other only when it waits: a wake-up is a system call.
  bool producerWaits_ = false;
  bool readerWaits_ = false;
  Error end_;  // the source's error once ended_, if any
};

}  // namespace

std::unique_ptr<ReadCloser> NewReadAhead(std::unique_ptr<ReadCloser> source, Context ctx,
                                         std::function<void()> interrupt,
                                         ReadAheadOptions options) {
  return std::make_unique<ReadAhead>(std::move(source), std::move(ctx), std::move(interrupt),
                                     options);
}

}  // namespace corvanev1
