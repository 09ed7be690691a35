// Text made in chunks on several threads and handed on in order: the
// rendering of a long list, say, where each chunk is some of its elements.
//
// Internal to the text form; not part of the public API.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace corvanev1::detail {

struct OrderedChunksPlan {
  std::size_t chunks = 0;      // how many chunks there are
  unsigned helpers = 0;        // threads besides the caller's (fewer when none can be had)
  std::size_t window = 8;      // chunks made ahead of the one handed on, at most
  std::size_t chunkBytes = 0;  // the size a chunk's text is expected to have
};

// Makes chunk 0, 1, ... with `make(index, text)` (text comes empty) and hands
// each to `take(text)` in order, on the caller's thread. The caller's thread
// makes chunks too while it waits. Stops early once `take` returns false,
// and returns false then. An exception from `make` (std::bad_alloc) ends
// every thread and is thrown again here.
bool MakeChunksInOrder(const OrderedChunksPlan& plan,
                       const std::function<void(std::size_t, std::string&)>& make,
                       const std::function<bool(const std::string&)>& take);

// Threads worth starting for parallel work beside the caller's: one less
// than the CPUs the process may run on, at most `most`.
unsigned HelperThreads(unsigned most);

}  // namespace corvanev1::detail
