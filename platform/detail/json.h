// Decoding JSON (RFC 8259) from a stream into Values.
//
// A JSON object becomes a Map (Value::AnyMap), an array a List
// (Value::AnyList), a string text, a number always a float64 (the nearest
// double, correctly rounded), true/false a boolean, and null an absent
// Value.
//
// Exactly one JSON value is decoded from the start of the stream, after
// optional white space; whatever follows it is ignored (the decoder reads
// the stream in blocks, so some of it may have been consumed). Other rules:
//   - a member name that occurs twice in an object keeps its last value;
//   - strings are decoded with their escapes, UTF-16 surrogate pairs
//     included; a surrogate escape that is not half of a pair becomes
//     U+FFFD, and so does each byte that is not part of a valid UTF-8
//     character (ED A0 80, an encoded surrogate, gives three);
//   - a number too large for a double (1e400) is an error, whose offset is
//     where the number starts; one too small to be told from zero (1e-400,
//     1e-9999999999) becomes 0 with its sign, with an exponent of any length;
//   - arrays and objects nest at most kMaxDepth levels deep; deeper input is
//     an error. Decoding is iterative and uses no stack per level.
//   - a read error of the stream is the decoder's error, returned as is;
//   - decoding ends with the context's error once the context is done (it
//     is looked at before each block is read), and with a "too large" error
//     once the body as read plus the values decoded from it take more memory
//     than the limit given (see DecodeOptions).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "../context.h"
#include "../error.h"
#include "../io.h"
#include "../value.h"

namespace corvanev1::json {

// The deepest nesting of arrays and objects accepted, counting the
// outermost one: the value model's limit.
using corvanev1::kMaxDepth;

// What bounds one decoding.
struct DecodeOptions {
  // Decoding ends with Ctx.Err() once Ctx is done. "No context" never ends.
  Context Ctx;
  // The most memory, in bytes, that the body as read plus the values decoded
  // from it may take; 0 for no limit. The values count for the memory they
  // hold, so a body of many tiny values reaches the limit before its size
  // does. The body counts up to where decoding stands, and the memory is
  // looked at every 4 KiB of it and where decoding stops, so that whether a
  // body is too large depends on its bytes alone, not on how they arrive.
  std::size_t MaxBytes = 0;
  // When set, the JSON text of the value decoded (the body from its first
  // byte to the value's end, white space included) is appended to *Text as
  // it is read. That text is the body up to where decoding stands, which
  // MaxBytes counts already: keeping it takes no more than the limit allows.
  std::string* Text = nullptr;
  // When true, only the outermost value is built with its members (or
  // elements) that are no array or object: the arrays and objects inside it
  // are parsed and checked as ever (syntax, nesting, numbers in range) but
  // decode as absent values, as null does. For a caller that reads them
  // from Text and needs no values of them.
  bool Shallow = false;
};

// The error once DecodeOptions::MaxBytes is crossed.
Error TooLargeError(std::size_t maxBytes);

// Decodes one JSON value of any kind.
Result<Value> Decode(Reader& r, const DecodeOptions& options = {});

// Decodes one JSON value that must be an object (the map of its members)
// or null (nullopt). Any other kind of value is an error, found as soon as
// the value starts.
Result<std::optional<Map>> DecodeObject(Reader& r, const DecodeOptions& options = {});

}  // namespace corvanev1::json
