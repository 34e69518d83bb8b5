/*
 * Holds the one-shot requests to the gateway. ask_gateway opens a fresh connection, writes one
 * frame, waits for one answer of the expected type, and closes by dropping the halves when it
 * returns. gateway_login and fetch_device_list each build their request, call ask_gateway and
 * decode the payload. Status refusals and missing fields are turned into peer errors.
 */
#include "controller/connect/gateway_requests.h"

#include <asio/this_coro.hpp>

#include <fmt/format.h>

#include "controller/connect/dial.h"
#include "controller/connect/gateway_answer.h"
#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "link/tcp_halves.h"
#include "protocol/ack_status.h"

namespace ov::controller {
namespace {

/// Connects, writes `request` and reads the next frame, which must be of `expected` type.
/// The connection closes when this returns.
asio::awaitable<Result<protocol::Frame>> ask_gateway(asio::ip::tcp::endpoint gateway,
                                                     protocol::Frame request,
                                                     protocol::FrameType expected,
                                                     std::chrono::steady_clock::duration wait) {
  auto socket = co_await connect_nodelay(gateway);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  // The halves are made on this coroutine's executor, so the write and the read below run on it.
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  link::TcpHalves halves = link::make_tcp_halves(std::move(*socket), strand);
  auto sent = co_await link::send_frame(halves.write.get(), std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The answer wait starts only after the write has finished.
  auto answer = co_await recv_gateway_answer(halves.read.get(), wait);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the type is checked here; the payload is decoded by the caller, so a wrong type never
  // reaches a decoder.
  if (answer->frame_type != expected) {
    co_return std::unexpected(
        link::peer_error(fmt::format("期望 {}，收到 {}", protocol::frame_type_name(expected),
                                     protocol::frame_type_name(answer->frame_type))));
  }
  // Returning drops the halves, which closes the connection after this single exchange.
  co_return std::move(*answer);
}

}  // namespace

asio::awaitable<Result<std::string>> gateway_login(
    asio::ip::tcp::endpoint gateway, std::string user, std::string password,
    std::chrono::steady_clock::duration answer_wait) {
  protocol::LoginReq request{std::move(user), std::move(password)};
  protocol::Frame frame = protocol::make_frame(request);
  auto answer =
      co_await ask_gateway(gateway, std::move(frame), protocol::FrameType::LoginAck, answer_wait);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto ack = protocol::LoginAck::decode(answer->payload);
  if (!ack) co_return std::unexpected(link::link_error(ack.error()));
  // Any nonzero status is a refusal and is reported by its status name.
  if (ack->status != 0) {
    co_return std::unexpected(
        link::peer_error(fmt::format("登录失败：{}", protocol::ack_status_name(ack->status))));
  }
  // A success status alone is not enough: without a token there is nothing to return.
  if (!ack->token) co_return std::unexpected(link::peer_error("LoginAck 成功但缺少 token"));
  // The token becomes 64 lower-case hex digits, and its raw bytes are wiped once the text exists.
  std::string token = crypto::to_hex(ByteView(*ack->token));
  crypto::wipe(*ack->token);
  co_return token;
}

asio::awaitable<Result<std::vector<protocol::DeviceListEntry>>> fetch_device_list(
    asio::ip::tcp::endpoint gateway, std::string credential_text,
    std::chrono::steady_clock::duration answer_wait) {
  // nullopt is the group filter, so the gateway is asked for every device the credential may see.
  protocol::ListDevices request{crypto::key_from_text(credential_text), std::nullopt};
  protocol::Frame frame = protocol::make_frame(request);
  // The frame already holds the encoded request, so the key kept in request.token can be erased
  // before the network wait.
  crypto::wipe(request.token);
  auto answer =
      co_await ask_gateway(gateway, std::move(frame), protocol::FrameType::DeviceList, answer_wait);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto list = protocol::DeviceList::decode(answer->payload);
  if (!list) co_return std::unexpected(link::link_error(list.error()));
  // Entries are returned in the order the gateway sent them, without sorting or dropping
  // duplicates.
  co_return std::move(list->entries);
}

}  // namespace ov::controller
