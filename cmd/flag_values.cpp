/*
 * Turns the text of flag values into checked numbers, formats and lists, answering nullopt for
 * input it does not accept and leaving the message to the caller. A duration is read by two
 * helpers that strip what they recognise from the front of one shared view, so a number and its
 * unit are taken in turn until nothing is left.
 */
#include "flag_values.h"

#include <charconv>
#include <cstdint>

namespace corvane::cmd {
namespace {

// This is 3.6e16, well below the largest int64 (about 9.2e18), so a total within the bound can be
// cast without overflow.
constexpr long double kMaxNanoseconds = 10'000.0L * 3600 * 1e9;

struct Unit {
  std::string_view name;
  long double nanoseconds;
};

// Longer names first, so that "ms" is not read as "m".
constexpr Unit kUnits[] = {{"ns", 1},  {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"ms", 1e6},
                           {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads "digits[.digits]" from the front of `text`; nullopt when there is no digit.
std::optional<long double> takeNumber(std::string_view& text) {
  long double value = 0;
  long double scale = 1;
  bool digits = false;
  bool fraction = false;
  std::size_t i = 0;
  // Stops after 40 characters; a digit left over then matches no unit, so the duration is refused.
  // A second point ends the number with the same result.
  for (; i < text.size() && i < 40; ++i) {
    if (text[i] == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (!isDigit(text[i])) break;
    digits = true;
    if (fraction) scale /= 10;
    // For "0.25" the scale goes 0.1, 0.01 and the value 0.2, 0.25.
    value = fraction ? value + (text[i] - '0') * scale : value * 10 + (text[i] - '0');
  }
  if (!digits) return std::nullopt;
  text.remove_prefix(i);
  return value;
}

std::optional<long double> takeUnit(std::string_view& text) {
  for (const Unit& u : kUnits) {
    if (text.substr(0, u.name.size()) == u.name) {
      text.remove_prefix(u.name.size());
      return u.nanoseconds;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> ParseCount(std::string_view text, int min, int max) {
  // Ten digits at most, leading zeros included, keep n below 10^10, so it cannot overflow before
  // the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::int64_t n = 0;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < min || n > max) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  long double total = 0;
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    const auto number = takeNumber(text);
    const auto unit = number ? takeUnit(text) : std::nullopt;
    if (!unit) return std::nullopt;
    total += *number * *unit;
    if (total > kMaxNanoseconds) return std::nullopt;
  }
  // Refuses "0s" and "0.5ns"; a larger total loses its fraction in the cast, so "1.5ns" gives 1.
  if (total < 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::optional<std::size_t> ParseSize(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end == text.data()) return std::nullopt;
  // All that follows the digits must equal a unit name, so "10 MB" and "1.5GB" are refused.
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  struct Unit {
    std::string_view name;
    std::uint64_t factor;
  };
  constexpr Unit kUnits[] = {{"", 1},
                             {"B", 1},
                             {"kB", 1000},
                             {"KB", 1000},
                             {"MB", 1000000},
                             {"GB", 1000000000},
                             {"KiB", 1ULL << 10},
                             {"MiB", 1ULL << 20},
                             {"GiB", 1ULL << 30}};
  for (const Unit& u : kUnits) {
    if (unit != u.name) continue;
    // Divides because the product could wrap before it was compared; "64MiB" passes and gives 64 *
    // 1048576 = 67108864.
    if (n > SIZE_MAX / u.factor) return std::nullopt;
    return static_cast<std::size_t>(n * u.factor);
  }
  return std::nullopt;
}

std::optional<OutputFormat> ParseOutputFormat(std::string_view text) {
  if (text == "text") return OutputFormat::Text;
  if (text == "json") return OutputFormat::Json;
  if (text == "jsonl") return OutputFormat::Jsonl;
  if (text == "table") return OutputFormat::Table;
  if (text == "csv") return OutputFormat::Csv;
  if (text == "tsv") return OutputFormat::Tsv;
  return std::nullopt;
}

std::optional<std::vector<std::string>> ParseFields(std::string_view text) {
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    // The last field has no comma after it, so npos is cut to the text's size.
    const std::size_t comma = std::min(text.find(',', start), text.size());
    // An empty field, as in "", ",a" and "a,,b", and in "a,", where start has reached the size.
    if (comma == start) return std::nullopt;
    fields.emplace_back(text.substr(start, comma - start));
    if (comma == text.size()) return fields;
    start = comma + 1;
  }
}

}  // namespace corvane::cmd
