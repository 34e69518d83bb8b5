/*
 * Reads matches into values while keeping only the first failure: each reader calls fail() when a
 * value is missing, and fail() leaves an existing error untouched.
 */
#include "cli/match_reader.h"

namespace ov::cli {

std::string MatchReader::text(std::string_view name) {
  auto value = matches_.text(name);
  if (!value) fail(name);
  return value.value_or(std::string());
}

std::int64_t MatchReader::signed_number(std::string_view name) {
  const auto value = matches_.signed_number(name);
  if (!value) fail(name);
  return value.value_or(0);
}

void MatchReader::fail(std::string_view name) {
  if (!error_) error_ = "invalid or missing value for '--" + std::string(name) + "'";
}

}  // namespace ov::cli
