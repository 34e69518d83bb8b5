/*
 * Formats an IPv4 endpoint held in host byte order as a dotted quad with a port.
 */
#include "discovery/endpoint.h"

#include <fmt/format.h>

namespace ov::discovery {

std::string Ipv4Endpoint::to_string() const {
  return fmt::format("{}.{}.{}.{}:{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                     address & 0xFF, port);
}

}  // namespace ov::discovery
