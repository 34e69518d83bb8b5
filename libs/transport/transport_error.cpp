/*
 * Implements TransportError's texts and cause. Each method checks io() first and otherwise uses
 * proto(), the only other alternative the variant can hold.
 */
#include "transport/transport_error.h"

#include <fmt/format.h>

namespace ov::transport {

std::string TransportError::display() const {
  if (const auto* io_err = io()) return fmt::format("IO 错误: {}", io_err->display());
  return fmt::format("协议错误: {}", proto()->display());
}

std::string TransportError::debug() const {
  // debug and debug_pretty differ only in the last flag passed to debug_tuple.
  if (const auto* io_err = io()) return debug_tuple("Io", {debug_err(*io_err)}, false);
  return debug_tuple("Proto", {debug_err(*proto())}, false);
}

std::string TransportError::debug_pretty() const {
  if (const auto* io_err = io()) return debug_tuple("Io", {debug_err(*io_err)}, true);
  return debug_tuple("Proto", {debug_err(*proto())}, true);
}

const ErrorBase* TransportError::cause() const {
  if (const auto* io_err = io()) return io_err;
  return proto();
}

}  // namespace ov::transport
