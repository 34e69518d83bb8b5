/*
 * Decides whether an error means a refused connection. It walks the cause chain for an I/O error,
 * alone or inside a transport error, with a refused system code. It then falls back to searching
 * the chain's text for known refusal phrases.
 */
#include "host/gateway/connection_refused.h"

#include <cerrno>
#include <string>

#include "transport/io_error.h"
#include "transport/transport_error.h"

namespace ov::host {

namespace {

/// The Windows socket error for a refused connection, as peers and texts may carry it.
constexpr int kWsaConnRefused = 10061;

const transport::IoError* io_error_of(const ErrorBase& error) {
  if (const auto* io = dynamic_cast<const transport::IoError*>(&error)) return io;
  if (const auto* transport = dynamic_cast<const transport::TransportError*>(&error)) {
    return transport->io();
  }
  return nullptr;
}

}  // namespace

bool is_connection_refused(const std::error_code& code) {
  // An empty code is never a refusal.
  if (!code) return false;
  if (code == std::errc::connection_refused) return true;
  // Raw values are compared as well, catching refusal numbers carried under another category.
  return code.value() == ECONNREFUSED || code.value() == kWsaConnRefused;
}

bool is_connection_refused(const ErrorBase& error) {
  for (const ErrorBase* level = &error; level != nullptr; level = level->cause()) {
    if (const auto* io = io_error_of(*level); io && is_connection_refused(io->code())) return true;
  }
  const std::string text = error_chain(error);
  return text.find("10061") != std::string::npos || text.find("积极拒绝") != std::string::npos ||
         text.find("Connection refused") != std::string::npos;
}

}  // namespace ov::host
