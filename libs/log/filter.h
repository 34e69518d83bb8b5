#pragma once
// The log filter read from OV_LOG: comma-separated directives, each a bare level (the
// default for every target) or `target=level` (that target and its children, `ov_host`
// covering `ov_host::firewall`; the longest matching target wins). Levels: error, warn,
// info, debug, trace, off, in any letter case. Without a bare level the default is info.

#include <spdlog/common.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov::log {

/// A level name in any letter case; std::nullopt for anything else.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);

class Filter {
 public:
  /// Everything at info.
  Filter() = default;

  /// Parses directives; std::nullopt when any directive is malformed (unknown level, empty
  /// or malformed target, more than one '='). Empty directives (",,", trailing comma) are
  /// skipped; blanks around names are ignored.
  static std::optional<Filter> parse(std::string_view directives);
  /// The filter for the value of OV_LOG: unset, empty or invalid gives plain info.
  static Filter from_env_value(const char* value);

  /// The level that applies to `target`.
  spdlog::level::level_enum level_for(std::string_view target) const;

 private:
  spdlog::level::level_enum default_level_ = spdlog::level::info;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets_;
};

/// Whether `target` is `scope` itself or lies below it (`scope::…`).
bool target_within(std::string_view target, std::string_view scope);

}  // namespace ov::log
