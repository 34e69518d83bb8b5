/*
 * Maps each low-level error kind to an Error tagged as the system's fault or the peer's fault.
 */
#include "controller/connect/link_errors.h"

#include "runtime/elapsed.h"

namespace ov::controller {

Error link_error(const transport::TransportError& error) {
  // Only I/O failures are blamed on the system; every other transport error counts as the peer
  // breaking the protocol.
  const Fault fault = error.kind() == transport::TransportError::Kind::Io ? Fault::System
                                                                         : Fault::Peer;
  return Error::from(error, fault);
}

Error link_error(const session::SessionError& error) { return Error::from(error, Fault::Peer); }

Error link_error(const protocol::FrameError& error) { return Error::from(error, Fault::Peer); }

// An elapsed deadline is the system's fault, because a silent peer and a slow network look the
// same.
Error deadline_error() { return Error::from(rt::Elapsed{}, Fault::System); }

Error peer_error(std::string text) { return Error(std::move(text), Fault::Peer); }

}  // namespace ov::controller
