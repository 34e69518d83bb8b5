/*
 * Parses comma-separated directive strings into a default level plus per-target levels, and
 * answers which level applies to a logger target. Filter::parse splits on commas and trims each
 * piece. A piece either sets the default or records target=level in a map. from_env_value turns
 * any parse failure into the default filter. level_for then picks the longest recorded target that
 * covers the queried name, using target_within.
 */
#include "log/filter.h"

#include <algorithm>
#include <cctype>

namespace ov::log {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Segments of letters, digits and '_' joined by "::".
bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = target.find("::", pos);
    // When no "::" remains, npos as the length takes the rest of the string.
    std::string_view segment = target.substr(pos, end == std::string_view::npos ? end : end - pos);
    // A leading, trailing or doubled "::", as in "ov_host::" or "::ov_host", leaves an empty
    // segment and fails.
    if (segment.empty()) return false;
    for (char c : segment) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    }
    if (end == std::string_view::npos) return true;
    // Skips both colons. A lone ':' stays inside the segment and fails the character check, so
    // "ov_host:firewall" is rejected.
    pos = end + 2;
  }
}

}  // namespace

// Lower-cases a copy so "DEBUG" and "Trace" match. "warning" and other spellings give nullopt.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "error") return spdlog::level::err;
  if (lower == "warn") return spdlog::level::warn;
  if (lower == "info") return spdlog::level::info;
  if (lower == "debug") return spdlog::level::debug;
  if (lower == "trace") return spdlog::level::trace;
  if (lower == "off") return spdlog::level::off;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  while (true) {
    std::size_t comma = directives.find(',');
    // With no comma left, substr(0, npos) takes the remaining text as the last directive.
    std::string_view directive = trim(directives.substr(0, comma));
    if (!directive.empty()) {
      std::size_t eq = directive.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(directive);
        if (!level) return std::nullopt;
        // A later bare level replaces an earlier one, so "debug,warn" leaves warn.
        filter.default_level_ = *level;
      } else {
        std::string_view target = trim(directive.substr(0, eq));
        std::string_view value = trim(directive.substr(eq + 1));
        // Only the first '=' splits. For "ov_host==debug" the value is "=debug", so it is rejected
        // here.
        if (value.find('=') != std::string_view::npos || !valid_target(target)) {
          return std::nullopt;
        }
        auto level = parse_level(value);
        if (!level) return std::nullopt;
        // insert_or_assign lets a repeated target take the later level.
        filter.targets_.insert_or_assign(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return filter;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return Filter();
  return parse(value).value_or(Filter());
}

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  spdlog::level::level_enum level = default_level_;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [scope, scope_level] : targets_) {
    // Keeps the longest covering scope. For target "ov_host::firewall", an entry
    // "ov_host::firewall" (17 chars) beats "ov_host" (7). With no match the default stands.
    if (target_within(target, scope) && (!found || scope.size() > best)) {
      level = scope_level;
      best = scope.size();
      found = true;
    }
  }
  return level;
}

bool target_within(std::string_view target, std::string_view scope) {
  if (!target.starts_with(scope)) return false;
  // Requires a "::" boundary after the prefix, so scope "ov_session" covers "ov_session::x" but
  // not "ov_sessionx".
  return target.size() == scope.size() || target.substr(scope.size()).starts_with("::");
}

}  // namespace ov::log
