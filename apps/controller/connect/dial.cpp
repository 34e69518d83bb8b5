/*
 * Opens the controller's TCP connections and runs the direct path's handshake on them.
 * connect_nodelay connects, turns Nagle's algorithm off and optionally sets keep-alive.
 * dial_direct turns the credential text into a key, gets a socket from connect_nodelay and hands
 * both to hello_v2_client with the direct label. connect_direct is dial_direct with no
 * fingerprint. endpoint_text formats an address for messages.
 */
#include "controller/connect/dial.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "crypto/credential.h"
#include "crypto/labels.h"
#include "link/link_error.h"

namespace ov::controller {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

asio::awaitable<Result<asio::ip::tcp::socket>> connect_nodelay(
    asio::ip::tcp::endpoint address, std::optional<transport::KeepAlive> keep_alive) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await socket.async_connect(address, asio::experimental::as_tuple(asio::use_awaitable));
  // On a failed connect the coroutine returns and the local socket is destroyed with it.
  if (connect_error) co_return std::unexpected(link::link_error(connect_error));
  std::error_code option_error;
  socket.set_option(asio::ip::tcp::no_delay(true), option_error);
  // A connection whose Nagle setting could not be changed is given up rather than used with Nagle
  // on.
  if (option_error) co_return std::unexpected(link::link_error(option_error));
  // The result is discarded, so a keep-alive that cannot be set leaves a working connection
  // without it instead of failing the dial.
  if (keep_alive) (void)transport::apply_keep_alive(socket.native_handle(), *keep_alive);
  co_return socket;
}

asio::awaitable<Result<SessionLink>> dial_direct(asio::ip::tcp::endpoint address,
                                                 std::string credential_text,
                                                 std::optional<std::string> expected_fp,
                                                 std::uint32_t device_id, HandshakeTiming timing,
                                                 transport::KeepAlive keep_alive) {
  Bytes32 key_bytes = crypto::key_from_text(credential_text);
  // The key moves into a Secret32, and the plain array is wiped right after, so this frame does
  // not keep the key in readable form.
  crypto::Secret32 key(key_bytes);
  crypto::wipe(key_bytes);

  // keep_alive is always passed here, so every direct link asks for keep-alive, with the caller's
  // settings or the defaults.
  auto socket = co_await connect_nodelay(address, keep_alive);
  if (!socket) co_return std::unexpected(std::move(socket.error()));
  co_return co_await hello_v2_client(std::move(*socket), std::move(key), crypto::kDirectV2Label,
                                     std::move(expected_fp), device_id, timing);
}

asio::awaitable<Result<SessionLink>> connect_direct(asio::ip::tcp::endpoint address,
                                                    std::string credential_text,
                                                    std::uint32_t device_id, HandshakeTiming timing,
                                                    transport::KeepAlive keep_alive) {
  // The only difference from dial_direct is the absent fingerprint, so both give the same errors
  // and the same link.
  co_return co_await dial_direct(address, std::move(credential_text), std::nullopt, device_id,
                                 timing, keep_alive);
}

}  // namespace ov::controller
