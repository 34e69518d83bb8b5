#pragma once
// The writer task of a control connection: the only code that writes to its socket.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <memory>

#include "gateway/server/control/control_channel.h"
#include "protocol/frame.h"
#include "runtime/receiver.h"

namespace ov::gateway {

/// Writes the channel's frames to `socket` in queue order, each as one buffer, until the
/// channel is closed and drained or a write fails (dropped without a log line; the channel
/// is then closed, so later sends fail at once, and `close_connection`, when given, is called
/// with CloseCause::PeerGone, so that requests its peer queued before it went are not served
/// for nobody). Then shuts down the sending direction (result ignored). Each frame written is
/// taken off `charge`, and what is left when it ends, also by an abort. Runs on the
/// connection's strand, beside its handler's reads.
asio::awaitable<void> gateway_writer_task(std::shared_ptr<asio::ip::tcp::socket> socket,
                                          std::shared_ptr<rt::Receiver<protocol::Frame>> channel,
                                          QueueDischarge charge = {},
                                          ConnectionCloser close_connection = nullptr);

/// Bounds the kernel's send buffer of a control connection to `bytes` (SO_SNDBUF), so that a
/// peer that stops reading holds that much of the kernel's memory at most. A failure leaves
/// the buffer as it was.
void limit_send_buffer(asio::ip::tcp::socket& socket, std::size_t bytes);

}  // namespace ov::gateway
