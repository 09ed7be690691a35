// XML encoding of request bodies.
#pragma once

#include <string>

#include "../error.h"
#include "../value.h"

namespace corvanev1::xml {

// Appends the XML form of `v` to `out`: an element named after the value's
// type (a record's name without its package prefix, "string", "int", ...),
// holding its text, or, for a record, one child element per field, named
// after the field. A list stands for its elements one after another; an
// absent value or absent reference writes nothing; a reference writes what
// it refers to. Text is escaped; no declaration, indentation or final line
// feed. Maps, streams and opaque references cannot be encoded, nor values
// nested more than kMaxDepth levels deep (no stack is used per level): the
// error says why, and `out` may hold a partial encoding.
Error Encode(const Value& v, std::string& out);

}  // namespace corvanev1::xml
