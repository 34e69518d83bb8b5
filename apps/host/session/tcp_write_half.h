#pragma once
// The write half of a TCP link. The socket is shared by the link's reading task and its
// frame writer; both run on the same strand (spawn_frame_writer starts the writer on the
// caller's strand), so the socket object is never used by two threads at once.
// Includes Asio's TCP header: keep it out of widely used headers.

#include <asio/ip/tcp.hpp>
#include <memory>

#include "host/session/write_half.h"

namespace ov::host {

/// A write half over `socket`. Destroying it shuts down the sending direction (errors
/// ignored); the socket itself closes when its last holder lets it go, so the reading task
/// keeps reading.
std::unique_ptr<WriteHalf> make_tcp_write_half(std::shared_ptr<asio::ip::tcp::socket> socket);

}  // namespace ov::host
