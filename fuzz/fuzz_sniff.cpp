// Content sniffing: bytes from offset 512 on never change the result, and
// the result is a bare lower-case MIME type.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/detail/sniff.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string type = DetectContentType(input);

  FUZZ_CHECK(type.find('/') != std::string::npos && type.find_first_of(" ;") == std::string::npos,
             "not a bare type: %s", type.c_str());
  for (char c : type) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'), "upper case: %s", type.c_str());

  const std::string_view head = input.substr(0, kSniffLength);
  const std::string headType = DetectContentType(head);
  FUZZ_CHECK(headType == type, "%s, but %s for the first %zu bytes", type.c_str(), headType.c_str(),
             kSniffLength);
  if (input.size() >= kSniffLength) {
    // Other bytes after the first 512: binary, text, and the input's own
    // bytes once more.
    for (std::string_view tail : {std::string_view("\x00\x01\xff", 3),
                                  std::string_view("<html> ID3 \xff\xfb\x90\x00"), input}) {
      const std::string other = DetectContentType(std::string(head) + std::string(tail));
      FUZZ_CHECK(other == type, "%s, but %s with \"%s\" after the first %zu bytes", type.c_str(),
                 other.c_str(), Shown(tail.substr(0, 32)).c_str(), kSniffLength);
    }
  }
  return 0;
}
