// A body stream read ahead on a thread of its own, so that whatever produces
// the bytes (the transfer, gzip decoding) runs while the reader works on the
// bytes before them (decoding JSON, say).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "context.h"
#include "http.h"

namespace corvanev1 {

struct ReadAheadOptions {
  // Bytes read in the caller's thread before the thread starts: a short
  // body never costs a thread.
  std::size_t startAfter = std::size_t{256} << 10;
  // What may wait ahead of the reader: `blocks` blocks of `blockSize` bytes.
  std::size_t blockSize = std::size_t{64} << 10;
  std::size_t blocks = 8;
};

// Reads `source` ahead of the caller once `options.startAfter` bytes have
// been read, holding at most `blocks * blockSize` bytes ahead. Reads give
// the same bytes, and then the same end or error, as reading `source`
// itself would; every read fails once `ctx` has ended, and no read waits
// more than 50 ms without looking at it.
//
// Closing stops the thread before the source is closed: `interrupt` is
// called from the closing thread to cut short a read of the source that is
// blocked (waiting for a server, say); it must be safe to call while another
// thread reads the source, and until the source is closed.
std::unique_ptr<ReadCloser> NewReadAhead(std::unique_ptr<ReadCloser> source, Context ctx,
                                         std::function<void()> interrupt,
                                         ReadAheadOptions options = {});

}  // namespace corvanev1
