#include "discovery/serve.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>

#include "discovery/answer_loop.h"
#include "discovery/udp.h"
#include "discovery/wipe_on_exit.h"
#include "log/log.h"
#include "protocol/frame.h"

namespace ov::discovery {

namespace detail {

asio::awaitable<std::error_code> answer_requests(asio::ip::udp::socket* socket,
                                                 protocol::DiscoverReply reply,
                                                 CredentialCheck accepts,
                                                 std::chrono::milliseconds retry_pause) {
  const auto log = ov::log::get("ov_session");
  const Bytes answer = protocol::Frame{protocol::FrameType::DiscoverReply, reply.encode()}.encode();
  std::array<std::uint8_t, kReceiveBufferLen> buffer{};
  for (;;) {
    const Received got = co_await receive(socket, buffer);
    if (got.status != ReceiveStatus::Datagram) {
      if (got.error == asio::error::operation_aborted) co_return got.error;
      // A receive error says nothing about the next request (an ICMP report for an
      // earlier answer, a momentary lack of memory): one bad datagram must not end
      // discovery for the rest of the run.
      log->warn("发现服务接收失败（{}），{} ms 后重试", got.error.message(), retry_pause.count());
      asio::steady_timer pause(socket->get_executor(), retry_pause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    const WipeOnExit wipe_datagram{std::span(buffer).first(got.size)};
    log->debug("发现服务收到 {}B from {}", got.size, got.from.to_string());

    std::optional<Bytes32> key = protocol::parse_discover_request(ByteView(buffer).first(got.size));
    if (!key) continue;
    const WipeOnExit wipe_key{*key};
    if (!accepts(*key)) {
      log->debug("丢弃来自 {} 的发现请求（token 校验未通过）", got.from.to_string());
      continue;
    }
    // UDP gives no delivery guarantee anyway; a failed answer is the requester's loss.
    co_await socket->async_send_to(asio::buffer(answer), to_asio(got.from),
                                   asio::experimental::as_tuple(asio::use_awaitable));
    log->debug("已应答 {}", got.from.to_string());
  }
}

}  // namespace detail

namespace {

asio::awaitable<std::error_code> bind_and_answer(std::uint16_t port, protocol::DiscoverReply reply,
                                                 CredentialCheck accepts, BoundReport on_bound) {
  auto socket = detail::bind_udp(co_await asio::this_coro::executor, {0, port});
  if (!socket) co_return socket.error();
  ov::log::get("ov_session")
      ->info("发现服务监听 0.0.0.0:{}/udp（直连端口 {}）", port, reply.listen_port);
  if (on_bound) on_bound(port);
  co_return co_await detail::answer_requests(&*socket, std::move(reply), std::move(accepts),
                                             detail::kReceiveRetryPause);
}

}  // namespace

asio::awaitable<std::error_code> serve_discovery(std::uint16_t port, protocol::DiscoverReply reply,
                                                 CredentialCheck accepts, BoundReport on_bound) {
  // Asio reports a cancelled task by throwing at its next wait; callers get a value.
  try {
    co_return co_await bind_and_answer(port, std::move(reply), std::move(accepts),
                                       std::move(on_bound));
  } catch (const std::system_error& e) {
    co_return e.code();
  }
}

}  // namespace ov::discovery
