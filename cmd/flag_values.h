// The values the command's flags take: counts, durations, output formats.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cmd {

enum class OutputFormat { Text, Json, Jsonl, Table, Csv, Tsv };

// A decimal integer from `min` to `max`, digits only.
std::optional<int> ParseCount(std::string_view text, int min, int max);

// A positive duration: one or more decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), added up:
// "30s", "2m", "1500ms", "1m30s", "0.5s". At most 10,000 hours.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// "500000", "64MiB", "1GiB", "10MB": a number of bytes with an optional unit
// (B, kB, KB, MB, GB, KiB, MiB, GiB); nullopt for anything else.
std::optional<std::size_t> ParseSize(std::string_view text);

// "text", "json", "jsonl", "table", "csv" or "tsv".
std::optional<OutputFormat> ParseOutputFormat(std::string_view text);

// "a,b,c": one or more member names, none empty; nullopt for anything else.
std::optional<std::vector<std::string>> ParseFields(std::string_view text);

}  // namespace corvane::cmd
