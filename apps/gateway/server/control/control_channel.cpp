#include "gateway/server/control/control_channel.h"

#include <utility>

namespace ov::gateway {

bool ControlSender::send(protocol::Frame frame) const {
  auto sent = tx_.try_send(std::move(frame));
  if (sent) return true;
  if (sent.error().reason == rt::SendFailure::Full && close_) (*close_)();
  return false;
}

ControlChannel make_control_channel(std::size_t capacity, std::function<void()> close_connection) {
  auto [tx, rx] = rt::channel<protocol::Frame>(capacity);
  auto close = std::make_shared<const std::function<void()>>(std::move(close_connection));
  return {ControlSender(std::move(tx), std::move(close)),
          std::make_shared<rt::Receiver<protocol::Frame>>(std::move(rx))};
}

}  // namespace ov::gateway
