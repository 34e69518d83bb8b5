#include "gateway/server/control/control_channel.h"

#include <utility>

#include "link/outbound.h"

namespace ov::gateway {

bool ControlSender::send(protocol::Frame frame) const {
  auto sent = tx_.try_send(std::move(frame));
  if (sent) return true;
  if (sent.error().reason == rt::SendFailure::Full || tx_.overflowed()) {
    close(CloseCause::Overflow);
  }
  return false;
}

void ControlSender::close(CloseCause cause) const {
  if (close_) (*close_)(cause);
}

ControlChannel make_control_channel(std::size_t frames, std::size_t bytes,
                                    ConnectionCloser close_connection) {
  auto [tx, rx] = rt::channel<protocol::Frame>(frames, bytes, &link::outbound_weight);
  auto close = std::make_shared<const ConnectionCloser>(std::move(close_connection));
  return {ControlSender(std::move(tx), std::move(close)),
          std::make_shared<rt::Receiver<protocol::Frame>>(std::move(rx))};
}

}  // namespace ov::gateway
