#pragma once
// The two halves of a TCP link: one socket, shared by the link's reader and its writer.
// Asio allows one outstanding read and one outstanding write on a socket when both are
// started on one strand, so every operation of either half starts on the link's strand:
// directly when the caller runs there (a link's reading task and its frame writer), else
// by hopping there for the operation (a reading task and a writing task of a divided
// link, each on its own strand). Includes Asio's TCP header: keep it out of widely used
// headers.

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>

#include "link/read_half.h"
#include "link/write_half.h"
#include "protocol/frame.h"

namespace ov::link {

struct TcpHalves {
  std::unique_ptr<ReadHalf> read;
  std::unique_ptr<WriteHalf> write;
};

/// Takes over the connected `socket` and makes the two halves of one link over it.
/// `strand` is the link's strand: the strand of the task that owns the link
/// (`co_await asio::this_coro::executor`), the one its frame writer is spawned on; it must
/// be a strand. The read half keeps a persistent frame buffer (transport::FrameReader) and
/// refuses frames above `payload_limit` until end_handshake() (pass
/// protocol::kMaxHandshakePayload for a connection whose peer has proved nothing yet).
/// Dropping the write half shuts down the sending direction (errors ignored) while the
/// read half reads on; the connection closes when both halves are gone.
TcpHalves make_tcp_halves(asio::ip::tcp::socket socket, asio::any_io_executor strand,
                          std::size_t payload_limit = protocol::kMaxPayload);

}  // namespace ov::link
