#pragma once
// Internal to the controller library: the lower layers' errors as the message chains
// that the controller's operations return. Texts are kept, with each cause beneath;
// the fault says who failed (the peer sent something wrong, or the system or the
// network did).

#include <string>

#include "base/error.h"
#include "protocol/frame_error.h"
#include "session/session_error.h"
#include "transport/transport_error.h"

namespace ov::controller {

/// Io errors are the system's; a bad frame header is the peer's.
Error link_error(const transport::TransportError& error);
/// A Bridge payload that does not open or decode: the peer's.
Error link_error(const session::SessionError& error);
/// A payload that does not decode: the peer's.
Error link_error(const protocol::FrameError& error);
/// "deadline has elapsed": the runtime's timer text.
Error deadline_error();
/// One of the controller's own texts about what the peer said.
Error peer_error(std::string text);

}  // namespace ov::controller
