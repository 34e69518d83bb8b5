/*
 * Runs one discovery round: it sends the request to every target from one broadcast-enabled
 * socket, then reads replies until a deadline, keeping the first valid one per device id. Each
 * public entry point holds the credential key in its own frame under a WipeOnExit and passes only
 * its address down; since it awaits the whole round, the pointer stays valid throughout.
 * guarded_round turns the exception asio throws on cancellation into an error value.
 */
#include "discovery/discover.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>

#include "crypto/credential.h"
#include "discovery/targets.h"
#include "discovery/udp.h"
#include "discovery/wipe_on_exit.h"
#include "log/log.h"
#include "protocol/frame.h"
#include "protocol/handshake_payloads.h"

namespace ov::discovery {
namespace {

using Clock = std::chrono::steady_clock;

// `wait_ms` comes from users (u64 milliseconds); a huge wait means "until cancelled"
// rather than a deadline that wrapped into the past.
Clock::time_point deadline_after(std::uint64_t wait_ms) {
  const Clock::time_point now = Clock::now();
  // room is what is left before the clock's largest time. Any wait at or beyond it, such as the
  // u64 maximum, gives that largest time, so only cancellation or a failed receive ends the round.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (wait_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(wait_ms);
}

// A UDP socket may report an earlier send that met no listener as refused or reset. Such a report
// says nothing about later replies, so it ends only that receive.
bool transient(const std::error_code& ec) {
  return ec == asio::error::connection_refused || ec == asio::error::connection_reset;
}

/// The reply carried by a datagram that is exactly one valid DiscoverReply frame.
std::optional<protocol::DiscoverReply> parse_reply(ByteView datagram) {
  // The whole datagram is decoded as one frame, so a trailing byte, a header declaring more than
  // was sent, or any other frame type is rejected.
  auto frame = protocol::Frame::decode(datagram);
  if (!frame || frame->frame_type != protocol::FrameType::DiscoverReply) return std::nullopt;
  auto reply = protocol::DiscoverReply::decode(frame->payload);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// `key` stays owned by the caller, which wipes it after the round.
asio::awaitable<DiscoveryResult> run_round(std::vector<Ipv4Endpoint> targets, const Bytes32* key,
                                           std::uint64_t wait_ms) {
  const auto log = ov::log::get("ov_session");
  Bytes request = protocol::discover_request_datagram(*key);
  // The request embeds the key, so it is wiped on every exit, including an error return or the
  // exception thrown on cancellation.
  const detail::WipeOnExit wipe_request{request};

  auto socket = detail::bind_udp(co_await asio::this_coro::executor, {0, 0});
  if (!socket) co_return std::unexpected(detail::io_error(socket.error()));
  std::error_code ec;
  socket->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return std::unexpected(detail::io_error(ec));

  for (std::size_t i = 0; i < targets.size(); ++i) {
    // as_tuple hands back send errors as values instead of throwing. A target that cannot be sent
    // to, such as port 0, is logged and the loop goes on.
    auto [send_ec, sent] =
        co_await socket->async_send_to(asio::buffer(request), detail::to_asio(targets[i]),
                                       asio::experimental::as_tuple(asio::use_awaitable));
    if (send_ec) {
      log->warn("发现请求 #{} 发送失败（{}）：{}", i, targets[i].to_string(), send_ec.message());
    } else {
      log->debug("发现请求 #{} 已发出（{}B → {}）", i, sent, targets[i].to_string());
    }
  }

  // The wait counts from after the last send. With wait_ms 0 the deadline is already reached, so
  // no reply is read.
  const Clock::time_point deadline = deadline_after(wait_ms);
  std::vector<DiscoveredDevice> found;
  std::array<std::uint8_t, detail::kReceiveBufferLen> buffer{};
  while (Clock::now() < deadline) {
    const detail::Received got = co_await detail::receive(&*socket, buffer, deadline);
    switch (got.status) {
      case detail::ReceiveStatus::TimedOut: co_return found;
      case detail::ReceiveStatus::Failed:
        // Any other failure drops the devices collected so far.
        if (!transient(got.error)) co_return std::unexpected(detail::io_error(got.error));
        log->debug("发现收包收到瞬时错误（忽略继续）：{}", got.error.message());
        continue;
      case detail::ReceiveStatus::Datagram: break;
    }
    log->debug("发现收到 {}B from {}", got.size, got.from.to_string());
    auto reply = parse_reply(ByteView(buffer.data(), got.size));
    if (!reply) continue;
    // A host reached through several targets answers each request. Later replies for a known id
    // are dropped, even when their name or port differ.
    if (std::ranges::find(found, reply->device_id, &DiscoveredDevice::device_id) != found.end()) {
      continue;
    }
    found.push_back(
        {std::move(reply->name), got.from, reply->device_id, reply->listen_port, reply->caps});
  }
  co_return found;
}

// Asio reports a cancelled task by throwing at its next wait; callers get a value.
asio::awaitable<DiscoveryResult> guarded_round(std::vector<Ipv4Endpoint> targets,
                                               const Bytes32* key, std::uint64_t wait_ms) {
  try {
    co_return co_await run_round(std::move(targets), key, wait_ms);
  } catch (const std::system_error& e) {
    co_return std::unexpected(detail::io_error(e.code()));
  }
}

}  // namespace

asio::awaitable<DiscoveryResult> discover_devices(std::uint16_t port, std::string credential_text,
                                                  std::uint64_t wait_ms) {
  Bytes32 key = crypto::key_from_text(credential_text);
  const detail::WipeOnExit wipe_key{key};
  co_return co_await guarded_round(discovery_targets(port), &key, wait_ms);
}

asio::awaitable<DiscoveryResult> discover_devices(std::vector<Ipv4Endpoint> targets,
                                                  std::string credential_text,
                                                  std::uint64_t wait_ms) {
  Bytes32 key = crypto::key_from_text(credential_text);
  const detail::WipeOnExit wipe_key{key};
  co_return co_await guarded_round(std::move(targets), &key, wait_ms);
}

// The key is a by-value copy, so only this copy is wiped.
asio::awaitable<DiscoveryResult> lan_discover(Bytes32 credential_key, std::uint64_t wait_ms,
                                              std::uint16_t port) {
  const detail::WipeOnExit wipe_key{credential_key};
  co_return co_await guarded_round(discovery_targets(port), &credential_key, wait_ms);
}

}  // namespace ov::discovery
