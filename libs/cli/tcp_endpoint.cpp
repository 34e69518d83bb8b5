/*
 * Turns text into an asio TCP endpoint and reads optional or required endpoint options through a
 * MatchReader that records failures.
 */
#include "cli/tcp_endpoint.h"

#include <string>

#include "cli/value_check.h"

namespace ov::cli {

std::optional<asio::ip::tcp::endpoint> tcp_endpoint(std::string_view text) {
  if (!is_socket_address(text)) return std::nullopt;
  const bool v6 = text.front() == '[';
  const auto colon = text.rfind(':');
  // For "[::1]:80" the last colon is at index 5, so the host is the 3 characters from index 1,
  // "::1", without either bracket.
  const std::string host(v6 ? text.substr(1, colon - 2) : text.substr(0, colon));
  const auto port = parse_decimal(text.substr(colon + 1), 65535);
  asio::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec || !port || address.is_v6() != v6) return std::nullopt;
  return asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(*port));
}

std::optional<asio::ip::tcp::endpoint> optional_endpoint(MatchReader& reader,
                                                         std::string_view name) {
  const auto value = reader.optional_text(name);
  if (!value) return std::nullopt;
  auto endpoint = tcp_endpoint(*value);
  if (!endpoint) reader.fail(name);
  return endpoint;
}

asio::ip::tcp::endpoint required_endpoint(MatchReader& reader, std::string_view name) {
  auto endpoint = optional_endpoint(reader, name);
  // Adds nothing when optional_endpoint already failed; otherwise it records the missing value,
  // and the default endpoint returned must not be used without checking the error.
  if (!endpoint) reader.fail(name);
  return endpoint.value_or(asio::ip::tcp::endpoint());
}

}  // namespace ov::cli
