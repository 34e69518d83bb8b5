#pragma once
// The one place that says whose fault a link's error is. The lower layers' errors become
// the message chains that link operations return: texts are kept, with each cause beneath,
// and the fault says who failed (the peer sent something wrong, or the system or the
// network did). Both ends of a link classify through here.

#include <string>
#include <system_error>

#include "base/error.h"
#include "protocol/frame_error.h"
#include "session/session_error.h"
#include "transport/transport_error.h"

namespace ov::link {

/// Io errors are the system's or the network's; a frame header the peer got wrong is the
/// peer's.
Fault fault_of(const transport::TransportError& error);

/// The transport error with the fault of fault_of.
Error link_error(const transport::TransportError& error);
/// A Bridge payload that does not open or decode: the peer's.
Error link_error(const session::SessionError& error);
/// A payload that does not decode: the peer's.
Error link_error(const protocol::FrameError& error);
/// A socket call that failed (connect, an option, an address): the system's, with the
/// system's text.
Error link_error(const std::error_code& error);
/// "deadline has elapsed": the runtime's timer text; the system's (a silent peer and a slow
/// network look the same).
Error deadline_error();
/// One of our own texts about what the peer said or did: the peer's.
Error peer_error(std::string text);

}  // namespace ov::link
