/// @file
/// JSON encoding of values: the form request bodies are sent in.
#pragma once

#include <string>

#include "error.h"
#include "export.h"
#include "value.h"

namespace corvanev1::json {

/// Appends the compact JSON form of `v` to `out`:
/// - absent values, absent references and nil lists, bytes and maps: null;
/// - text as a string, with `<`, `>`, `&`, U+2028 and U+2029 written as
///   `\u003c`, `\u003e`, `\u0026`, `\u2028`, `\u2029` and bytes that are
///   not valid UTF-8 as `\ufffd`;
/// - integers exactly; floating-point numbers with the shortest digits that
///   read back as the same number of their width: plain decimal, padded with
///   zeros, when `1e-6 <= |x| < 1e21` (12345678901234567890.0 is written
///   12345678901234567000, whole numbers without a fraction), otherwise
///   exponent form without leading zeros in the exponent (1e-7, 1e+21); NaN
///   and the infinities are refused;
/// - bytes as a Base64 string; lists and fixed-size arrays as arrays;
/// - maps as objects, members in ascending key order;
/// - records as objects of their fields in declaration order, each under its
///   declared JSON name (its own name when none is declared), leaving out
///   fields declared "-" and empty fields declared omit-when-empty;
/// - a reference as what it refers to.
/// Streams and opaque references cannot be encoded, nor values nested more
/// than kMaxDepth levels deep (no stack is used per level). On an error `out`
/// may hold a partial encoding.
CORVANE_EXPORT Error Encode(const Value& v, std::string& out);

}  // namespace corvanev1::json
