#pragma once
// Internal to the discovery library: the answering loop of serve_discovery over a socket
// that is already bound, so tests can hand in a socket set up to report errors.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <system_error>

#include "discovery/serve.h"

namespace ov::discovery::detail {

/// The pause after a failed receive before the next one; long enough not to spin on an
/// error that repeats, short enough that no request of a discovery round is missed.
inline constexpr std::chrono::milliseconds kReceiveRetryPause{100};

/// Answers requests on `socket` as serve_discovery describes. A failed receive (a reset or
/// refused report after an answer to a closed port, a lack of buffers, …) is logged and
/// retried after `retry_pause`; only cancellation ends the loop, with operation_aborted
/// (returned, or thrown by the pause). `socket` must outlive the awaitable.
asio::awaitable<std::error_code> answer_requests(asio::ip::udp::socket* socket,
                                                 protocol::DiscoverReply reply,
                                                 CredentialCheck accepts,
                                                 std::chrono::milliseconds retry_pause);

}  // namespace ov::discovery::detail
