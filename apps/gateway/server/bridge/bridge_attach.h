#pragma once
// The bridge path: a connection whose first frame is BridgeAttach joins the pending bridge
// of its session; the second of the two sides to arrive starts the relay. Log target
// "ov_gateway".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>

#include "admission/ledger.h"
#include "base/bytes.h"
#include "base/error.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Writes BridgeAttachAck with `status` (a failure is ignored), then shuts the sending
/// direction down (also ignored). Always completes; `socket` must outlive the awaitable.
asio::awaitable<void> write_attach_ack(asio::ip::tcp::socket* socket, std::uint8_t status);

/// Serves a bridge connection whose first frame carried `payload`. The attach must belong to
/// the session: a controller's token must name the principal that made the ConnectReq, a
/// host's must be the key its device was admitted with. Results (each refusal answers
/// BridgeAttachAck and closes): "BridgeAttach 解析失败" (status 1) for a malformed payload,
/// "附着被拒" (1) for a token or role refused, "存储无法读取" (3) for a controller's token the
/// store cannot look up (WARN "会话 {} 桥接附着的 token 无法从存储读取: {}", through the state's
/// peer warnings), "会话不存在" (2) for no pending session,
/// "重复附着" (3) for a role already attached; success once the relay has the socket, or
/// when the partner did not come within `timing.attach_wait` (status 2; the session waits
/// another `timing.attach_wait` for a new attach, then ends), or when the pending bridge was
/// released meanwhile (closed without an answer). An attach proves itself only once it is
/// matched with its session (`place` leaves the unauthenticated ones as it goes into its
/// slot; "网关已无余量" (3) when it cannot be kept beside the ledger's reserve); the one taken
/// into its slot gets TCP keep-alive (`timing.keep_alive`), so that a peer that has gone without
/// closing ends its bridge, and its place under its source goes with the socket, into the relay
/// too.
asio::awaitable<Result<void>> serve_bridge_connection(asio::ip::tcp::socket socket, Bytes payload,
                                                      std::shared_ptr<GatewayState> state,
                                                      admission::LedgerPlace place = {});

}  // namespace ov::gateway
