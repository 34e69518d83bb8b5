#pragma once
// Steps the end-to-end tests share: the controller's side of a session through the real
// controller library, run as tasks of the test's runtime.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "runtime/runtime.h"
#include "session/session_message.h"
#include "tests/support/eventually.h"
#include "tests/support/log_count.h"

namespace ov::e2e {

using namespace std::chrono_literals;
using testsupport::count_containing;
using testsupport::eventually;

/// Generous waits for what must arrive: sanitizer builds on a busy two-core machine are slow
/// (a 2560×1378 encoder took 9 s to start on one), and a wait costs only when it fails.
inline constexpr auto kWait = std::chrono::seconds(30);

inline controller::HandshakeTiming handshake_timing() { return {.answer_wait = kWait}; }

/// Dials the host directly with `credential` and runs the v2 handshake.
inline asio::awaitable<Result<controller::SessionLink>> dial(asio::ip::tcp::endpoint at,
                                                             std::string credential,
                                                             std::uint32_t device_id) {
  co_return co_await controller::connect_direct(at, std::move(credential), device_id,
                                                handshake_timing());
}

/// One echo round on `link`, which must outlive the awaitable.
inline asio::awaitable<Result<std::string>> echo(controller::SessionLink* link, std::string text) {
  co_return co_await controller::wait_echo(link, std::move(text), kWait);
}

/// The next message for the caller within `limit` (nullopt when none came).
inline asio::awaitable<Result<std::optional<session::SessionMessage>>> next_message(
    controller::SessionLink* link, std::chrono::steady_clock::duration limit) {
  co_return co_await controller::recv_message(link, limit);
}

/// The session token a link was granted, as the text a controller saves and dials with.
inline std::string token_text(const controller::SessionLink& link) {
  if (!link.granted_token()) return {};
  return crypto::to_hex(ByteView(link.granted_token()->bytes()));
}

/// The echo the host gives for `text`.
inline std::string host_echo(std::uint32_t device_id, const std::string& text) {
  return "host-echo[" + std::to_string(device_id) + "]: " + text;
}

}  // namespace ov::e2e
