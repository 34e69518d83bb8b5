#pragma once
// The read half of a connection in its handshake, holding the connection's place in its
// listener's ledger: the handshake's success raises the frame limit and proves the place
// together (it stays under its source until the link ends). Direct connections and relay
// bridges use it.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <utility>

#include "admission/ledger.h"
#include "link/read_half.h"

namespace ov::host {

class TicketedReadHalf final : public link::ReadHalf {
 public:
  TicketedReadHalf(std::unique_ptr<link::ReadHalf> inner, admission::LedgerPlace place)
      : inner_(std::move(inner)), place_(std::move(place)) {}

  asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read() override {
    return inner_->read();
  }
  void end_handshake() override {
    inner_->end_handshake();
    place_.prove();
  }

 private:
  std::unique_ptr<link::ReadHalf> inner_;
  admission::LedgerPlace place_;
};

}  // namespace ov::host
