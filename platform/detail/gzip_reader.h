// A body stream that decodes gzip as it is read.
#pragma once

#include <memory>

#include "../context.h"
#include "../io.h"

namespace corvanev1 {

// Reads gzip data (one member or several in a row) from `source` and yields
// the decoded bytes. Each Read decodes at most what fits in its buffer, so a
// small download that expands hugely never costs more memory than the reads
// ask for. Malformed data and data cut short end in an error after the bytes
// decoded so far. Every read fails once `ctx` has ended, even when decoded
// bytes are at hand. Closing it closes the source.
std::unique_ptr<ReadCloser> NewGzipReader(std::unique_ptr<ReadCloser> source, Context ctx = {});

}  // namespace corvanev1
