/*
 * Converts the link's lower-layer errors into Error values with a Fault: transport I/O errors, raw
 * error codes and deadlines count as System, while session, frame and other transport errors, and
 * peer_error texts, count as Peer.
 */
#include "link/link_error.h"

#include "runtime/elapsed.h"
#include "transport/io_error.h"

namespace ov::link {

Fault fault_of(const transport::TransportError& error) {
  return error.kind() == transport::TransportError::Kind::Io ? Fault::System : Fault::Peer;
}

Error link_error(const transport::TransportError& error) {
  return Error::from(error, fault_of(error));
}

Error link_error(const session::SessionError& error) { return Error::from(error, Fault::Peer); }

Error link_error(const protocol::FrameError& error) { return Error::from(error, Fault::Peer); }

Error link_error(const std::error_code& error) {
  return Error::from(transport::IoError(error), Fault::System);
}

Error deadline_error() { return Error::from(rt::Elapsed{}, Fault::System); }

Error peer_error(std::string text) { return Error(std::move(text), Fault::Peer); }

}  // namespace ov::link
