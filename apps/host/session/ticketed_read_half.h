#pragma once
// The read half of a connection in its handshake, holding the connection's admission ticket:
// the handshake's success raises the frame limit and frees the ticket's place among the
// connections in their handshake together. Direct connections and relay bridges use it.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <utility>

#include "admission/connection_limits.h"
#include "link/read_half.h"

namespace ov::host {

class TicketedReadHalf final : public link::ReadHalf {
 public:
  TicketedReadHalf(std::unique_ptr<link::ReadHalf> inner, admission::ConnectionTicket ticket)
      : inner_(std::move(inner)), ticket_(std::move(ticket)) {}

  asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read() override {
    return inner_->read();
  }
  void end_handshake() override {
    inner_->end_handshake();
    ticket_.end_handshake();
  }

 private:
  std::unique_ptr<link::ReadHalf> inner_;
  admission::ConnectionTicket ticket_;
};

}  // namespace ov::host
