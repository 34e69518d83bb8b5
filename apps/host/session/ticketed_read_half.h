#pragma once
// The read half of a connection in its handshake, holding what the connection counts as
// while it proves nothing: a direct connection's place in its listener's ledger, which the
// handshake's success proves (it stays under its source until the link ends), or a relay
// bridge's place among the bridges being set up, which the success gives back. The
// handshake's success raises the frame limit at the same moment.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <utility>

#include "admission/bounded_count.h"
#include "admission/ledger.h"
#include "link/read_half.h"

namespace ov::host {

class TicketedReadHalf final : public link::ReadHalf {
 public:
  TicketedReadHalf(std::unique_ptr<link::ReadHalf> inner, admission::LedgerPlace place)
      : inner_(std::move(inner)), place_(std::move(place)) {}
  TicketedReadHalf(std::unique_ptr<link::ReadHalf> inner, admission::BoundedCount::Held setup)
      : inner_(std::move(inner)), setup_(std::move(setup)) {}

  asio::awaitable<std::expected<protocol::Frame, transport::TransportError>> read() override {
    return inner_->read();
  }
  void end_handshake() override {
    inner_->end_handshake();
    place_.prove();
    setup_.release();
  }

 private:
  std::unique_ptr<link::ReadHalf> inner_;
  admission::LedgerPlace place_;
  admission::BoundedCount::Held setup_;
};

}  // namespace ov::host
