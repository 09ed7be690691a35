// URL parsing and query encoding:
//   - a parsed URL's text form parses again to the same parts, and its text
//     form is then unchanged;
//   - form-encoded queries round-trip: EncodeQuery then ParseQuery gives the
//     values back, and ParseQuery is stable under EncodeQuery;
//   - escaping and unescaping one text round-trips, and the escaped form
//     uses only unreserved bytes, "+" and upper-case %XX escapes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/url.h"
#include "value_gen.h"

using namespace corvanev1;
using corvane::fuzz::Shown;

namespace {

// Text that Parse rejects ends the check at once, so the properties bind only accepted input. From
// there the path is text, parts, text form, parts again: the second parse must succeed, since its
// input came from String() and not from the fuzzer.
void checkUrl(const std::string& text) {
  const auto [u, err] = url::Parse(text);
  if (err) return;
  const std::string shown = u.String();
  const auto [again, againErr] = url::Parse(shown);
  FUZZ_CHECK(!againErr, "\"%s\" gave \"%s\", which does not parse: %s", Shown(text).c_str(),
             Shown(shown).c_str(), againErr.message().c_str());
  FUZZ_CHECK(again.Scheme == u.Scheme && again.User == u.User && again.Host == u.Host &&
                 again.RawQuery == u.RawQuery && again.Fragment == u.Fragment &&
                 again.HasAuthority == u.HasAuthority && again.ForceQuery == u.ForceQuery,
             "\"%s\" -> \"%s\" -> \"%s\"", Shown(text).c_str(), Shown(shown).c_str(),
             Shown(again.String()).c_str());
  // Compared as whole text as well, so a difference in a part not listed above still fails here if
  // String() writes it.
  FUZZ_CHECK(again.String() == shown, "\"%s\" -> \"%s\" -> \"%s\"", Shown(text).c_str(),
             Shown(shown).c_str(), Shown(again.String()).c_str());
}

bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Takes a whole encoded query, which is why "=" and "&" pass unescaped beside the unreserved bytes
// and "+".
void checkEscaped(const std::string& encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == '%') {
      // At a final "%", i + 1 equals the size, which substr accepts, giving an empty view. A
      // cut-off escape thus fails the length test: "a%2" yields "2", of size 1.
      const std::string_view hex = std::string_view(encoded).substr(i + 1, 2);
      FUZZ_CHECK(hex.size() == 2 && hex.find_first_not_of("0123456789ABCDEF") == hex.npos,
                 "bad escape in %s", Shown(encoded).c_str());
      // Skips the two digits; the loop's ++i then passes the "%" itself. In "%2F+", i goes from 0
      // to 2 to 3.
      i += 2;
    } else {
      FUZZ_CHECK(isUnreserved(c) || c == '+' || c == '=' || c == '&', "byte %s in %s",
                 Shown(std::string(1, c)).c_str(), Shown(encoded).c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The draws below share one provider, so changing their order or limits changes what a saved
  // input means.
  checkUrl(in.ConsumeRandomLengthString(200));

  const std::string raw = in.ConsumeRandomLengthString(200);
  const url::QueryValues parsed = url::ParseQuery(raw);
  const std::string reencoded = url::EncodeQuery(parsed);
  checkEscaped(reencoded);
  // Compares parsed values, not text: a raw "%2f" cannot come back verbatim, as checkEscaped
  // demands upper-case digits.
  FUZZ_CHECK(url::ParseQuery(reencoded) == parsed, "ParseQuery(\"%s\") is not stable: \"%s\"",
             Shown(raw).c_str(), Shown(reencoded).c_str());

  url::QueryValues values;
  const auto keys = in.ConsumeIntegralInRange<std::size_t>(0, 4);
  for (std::size_t k = 0; k < keys; ++k) {
    // A key generated twice gets its existing list back, so its values add up, to at most 4 * 3 =
    // 12.
    auto& list = values[corvane::fuzz::GenText(in, 8)];
    // Starts at 1 because a key with no values has no pair to stand for it in a query.
    const auto n = in.ConsumeIntegralInRange<std::size_t>(1, 3);
    for (std::size_t i = 0; i < n; ++i) list.push_back(corvane::fuzz::GenText(in, 12));
  }
  const std::string encoded = url::EncodeQuery(values);
  checkEscaped(encoded);
  FUZZ_CHECK(url::ParseQuery(encoded) == values, "\"%s\" does not read back",
             Shown(encoded).c_str());

  // Drains the provider, so it has to be the last draw; with nothing left, the empty text must
  // round-trip too.
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::string escaped;
  std::string unescaped;
  url::AppendQueryEscaped(escaped, text);
  FUZZ_CHECK(url::QueryUnescape(escaped, unescaped) && unescaped == text,
             "\"%s\" escaped as \"%s\" reads back as \"%s\"", Shown(text).c_str(),
             Shown(escaped).c_str(), Shown(unescaped).c_str());
  return 0;
}
