#pragma once
// Small helpers the command-line tests of every role share.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ov::testsupport {

/// The items each in brackets, so an empty item or a space shows in a failure message.
inline std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item + "]";
  return out;
}

/// A TCP endpoint from its address text.
inline asio::ip::tcp::endpoint endpoint(const char* ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

}  // namespace ov::testsupport
