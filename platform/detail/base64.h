// Standard Base64 with padding (RFC 4648, section 4).
#pragma once

#include <string>
#include <string_view>

namespace corvanev1::base64 {

// Appends the encoding of `data` to `out`.
void AppendEncoded(std::string& out, std::string_view data);

}  // namespace corvanev1::base64
