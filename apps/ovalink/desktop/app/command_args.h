#pragma once
// Taking a command's arguments out of the page's JSON object by their camelCase keys. A
// missing required key or a value of the wrong type gives the shell's argument error, which
// names the key and the command; the command's body then does not run. `J` is either
// nlohmann JSON type (the shell's arguments are ordered_json).

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ov::desktop {

namespace detail {

inline std::string argument_error(std::string_view command, std::string_view key,
                                  std::string_view what) {
  return fmt::format("命令 {} 的参数 {} {}", command, key, what);
}

template <class T>
constexpr std::string_view argument_kind() {
  if constexpr (std::same_as<T, bool>) return "应为布尔值";
  else if constexpr (std::same_as<T, std::string>) return "应为文本";
  else if constexpr (std::integral<T>) return "应为范围内的整数";
  else return "应为数字";
}

template <class T, class J>
std::optional<T> convert_argument(const J& value) {
  if constexpr (std::same_as<T, bool>) {
    if (value.is_boolean()) return value.template get<bool>();
  } else if constexpr (std::same_as<T, std::string>) {
    if (value.is_string()) return value.template get<std::string>();
  } else if constexpr (std::integral<T>) {
    if (value.is_number_integer()) {
      if (value.is_number_unsigned()) {
        auto v = value.template get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return static_cast<T>(v);
      } else {
        auto v = value.template get<std::int64_t>();
        if (std::in_range<T>(v)) return static_cast<T>(v);
      }
    } else if (value.is_number_float()) {
      auto v = value.template get<double>();
      if (v == static_cast<double>(static_cast<std::int64_t>(v)) &&
          std::in_range<T>(static_cast<std::int64_t>(v))) {
        return static_cast<T>(v);
      }
    }
  } else if constexpr (std::floating_point<T>) {
    if (value.is_number()) return value.template get<T>();
  }
  return std::nullopt;
}

}  // namespace detail

/// The argument `key`, which must be present and of type T.
template <class T, class J>
[[nodiscard]] std::expected<T, std::string> required_arg(const J& args, std::string_view command,
                                                         std::string_view key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end() || it->is_null()) {
    return std::unexpected(detail::argument_error(command, key, "缺失"));
  }
  if (auto v = detail::convert_argument<T>(*it)) return *v;
  return std::unexpected(detail::argument_error(command, key, detail::argument_kind<T>()));
}

/// The argument `key`, which may be absent or null; when present it must be of type T.
template <class T, class J>
[[nodiscard]] std::expected<std::optional<T>, std::string> optional_arg(const J& args,
                                                                        std::string_view command,
                                                                        std::string_view key) {
  if (!args.is_object()) return std::optional<T>();
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<T>();
  if (auto v = detail::convert_argument<T>(*it)) return v;
  return std::unexpected(detail::argument_error(command, key, detail::argument_kind<T>()));
}

}  // namespace ov::desktop
