#include "host/gateway/gateway_signalling.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/time_text.h"
#include "crypto/kdf.h"
#include "crypto/labels.h"
#include "crypto/x25519.h"
#include "host/direct/tcp_address.h"
#include "host/gateway/relay_bridge.h"
#include "host/gateway/relay_reconnect.h"
#include "link/frame_writer.h"
#include "link/link_error.h"
#include "link/link_io.h"
#include "link/tcp_halves.h"
#include "log/log.h"
#include "log/throttle.h"
#include "protocol/ack_status.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

/// The first tick after `now` on the grid `first + k * period`: ticks missed while the
/// loop was busy are skipped, not made up in a burst.
Clock::time_point next_tick_after(Clock::time_point first, Clock::time_point now,
                                  Clock::duration period) {
  if (period <= Clock::duration::zero()) return now;
  return first + ((now - first) / period + 1) * period;
}

/// One registered signalling link.
struct Link {
  asio::any_io_executor executor;
  std::shared_ptr<const HostConfig> config;
  std::shared_ptr<HostState> state;
  link::OutboundSender outbound;
  std::shared_ptr<admission::BoundedCount> bridges;
  /// At most one line a second about ConnectRelays answered BUSY.
  log::Throttle refusals{std::chrono::seconds(1)};
};

/// Answers a ConnectRelay that would open one bridge more than the run sets up at once:
/// BUSY, so that the gateway releases the session and tells the controller.
std::optional<Error> refuse_relay(Link& signalling, std::uint32_t session_id) {
  const protocol::ConnectAck busy{session_id, protocol::status_byte(protocol::AckStatus::Busy),
                                  std::nullopt};
  if (!signalling.outbound.send(protocol::make_frame(busy))) {
    return Error("ConnectAck 发送失败", Fault::System);
  }
  if (auto held_back = signalling.refusals.admit()) {
    log::get("ov_host")->warn(
        "会话 {} 未建立桥接：正在建立的桥接连接已达上限 {}，已回复 BUSY（上一条以来另有 {} 个）",
        session_id, signalling.bridges->bound(), *held_back);
  }
  return std::nullopt;
}

/// Serves one frame from the gateway; an error ends the link.
std::optional<Error> serve_frame(Link& signalling, const protocol::Frame& frame) {
  const auto log = log::get("ov_host");
  switch (frame.frame_type) {
    case protocol::FrameType::Bridge:
      log->warn("信令连接收到 Bridge 帧（应走独立桥接连接），丢弃");
      return std::nullopt;
    case protocol::FrameType::ConnectRelay: {
      auto relay = protocol::ConnectRelay::decode(frame.payload);
      if (!relay) return link::link_error(relay.error());
      auto place = signalling.bridges->take();
      if (!place) return refuse_relay(signalling, relay->session_id);
      RelayAnswer answer = answer_connect_relay(*relay, signalling.config->allow_legacy_relay);
      if (!signalling.outbound.send(protocol::make_frame(answer.ack))) {
        return Error("ConnectAck 发送失败", Fault::System);  // the key is wiped with `answer`
      }
      const bool legacy = answer.legacy_key.has_value();
      // Owned by the state, not by this link: it outlives the link and the run task alike,
      // until the run's end aborts what is left.
      signalling.state->own_task(
          rt::spawn(signalling.executor,
                    relay_bridge_task(*signalling.config, std::move(answer.legacy_key),
                                      signalling.state, relay->session_id, std::move(*place))));
      log->info("会话 {} 协商完成（网关中继，{}），附着独立桥接连接...", relay->session_id,
                legacy ? "legacy 纯 ECDH" : "v2 握手");
      return std::nullopt;
    }
    default:
      log->warn("被控端收到未处理的帧类型 {}，忽略", protocol::frame_type_name(frame.frame_type));
      return std::nullopt;
  }
}

}  // namespace

RelayAnswer answer_connect_relay(const protocol::ConnectRelay& relay, bool allow_legacy_relay) {
  RelayAnswer out;
  out.ack.session_id = relay.session_id;
  out.ack.status = 0;
  if (allow_legacy_relay) {
    crypto::KeyPair pair = crypto::generate_keypair();
    // A low-order key (the zeros this system's controllers send, who run the v2 handshake
    // through the bridge instead) would make the legacy key public: none is offered then.
    const auto shared = crypto::x25519_shared(pair.secret.bytes(), relay.pubkey);
    if (shared) {
      out.legacy_key = session::SessionKey{
          crypto::derive_key(shared->bytes(), crypto::kRelayLegacyLabel), relay.session_id};
      out.ack.pubkey = pair.public_key;
    }
  }
  return out;
}

std::string debug_option_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // A gateway's text must not be able to forge log lines.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

std::shared_ptr<admission::BoundedCount> relay_bridge_counts(std::size_t setups) {
  return admission::BoundedCount::create(setups);
}

asio::awaitable<Error> run_signalling_link(std::shared_ptr<const HostConfig> config,
                                           std::shared_ptr<HostState> state,
                                           std::shared_ptr<admission::BoundedCount> bridges) {
  const auto log = log::get("ov_host");
  const HostTiming& timing = config->timing;
  const auto executor = co_await asio::this_coro::executor;

  tcp::socket socket(executor);
  if (auto [ec] = co_await socket.async_connect(to_tcp_endpoint(config->gateway), kNoThrow); ec) {
    co_return link::link_error(ec);
  }
  std::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return link::link_error(ec);

  // This task's strand is the link's: the writer starts on it, and dropping its handle when
  // the link ends stops it.
  link::TcpHalves halves = link::make_tcp_halves(std::move(socket), executor);
  auto channel = link::outbound_channel();
  link::SpawnedWriter spawned =
      link::spawn_frame_writer(executor, std::move(halves.write), std::move(channel.receiver));
  std::unique_ptr<link::ReadHalf> reader = std::move(halves.read);
  Link signalling{executor, config, state, std::move(channel.sender), std::move(bridges)};

  {
    // The key pair only fills the Register's key field; its secret is wiped right here.
    const crypto::KeyPair pair = crypto::generate_keypair();
    protocol::Register reg;
    reg.device_id = config->device_id;
    reg.pubkey = pair.public_key;
    std::copy(config->key.bytes().begin(), config->key.bytes().end(), reg.token.begin());
    reg.caps = 1;
    reg.listen_port = config->listen_port;
    reg.name = config->name;
    protocol::Frame frame = protocol::make_frame(reg);
    crypto::wipe(reg.token);
    if (!signalling.outbound.send(std::move(frame))) co_return link::writer_closed_error();
  }

  auto first = co_await link::recv_frame(reader.get(), timing.register_ack);
  if (!first) co_return std::move(first.error());
  auto ack = protocol::RegisterAck::decode(first->payload);
  if (!ack) co_return link::link_error(ack.error());
  if (ack->status != 0) {
    co_return link::peer_error(fmt::format("注册被拒绝：status={}", ack->status));
  }
  log->info("设备 {}({}) 注册成功，服务器观测地址 {}，直连端口 {}", config->device_id, config->name,
            debug_option_text(ack->message), config->listen_port);

  const Clock::time_point first_tick = Clock::now();
  Clock::time_point next_tick = first_tick;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      // The wire field holds the low 32 bits of the Unix time.
      const auto seconds = static_cast<std::uint32_t>(unix_now());
      protocol::Frame beat = protocol::make_frame(protocol::Heartbeat{seconds});
      if (!signalling.outbound.send(std::move(beat))) {
        co_return Error("心跳发送失败，连接断开", Fault::System);
      }
      next_tick = next_tick_after(first_tick, now, timing.heartbeat);
      continue;
    }
    // The reader keeps a partly received frame when the wait for the tick cancels it.
    auto got = co_await rt::with_timeout(next_tick - now, reader->read());
    if (!got) continue;
    if (!*got) {
      const transport::TransportError& error = got->error();
      co_return Error(fmt::format("读帧失败: {}", error.display()), link::fault_of(error));
    }
    if (auto ended = serve_frame(signalling, **got)) co_return std::move(*ended);
  }
}

asio::awaitable<void> relay_loop(std::shared_ptr<const HostConfig> config,
                                 std::shared_ptr<HostState> state) {
  RelayReconnect reconnect;
  // A bridge outlives the link that started it: the count spans the run's links.
  const auto bridges = relay_bridge_counts(config->relay_bridge_setups);
  for (;;) {
    const Error ended = co_await run_signalling_link(config, state, bridges);
    const auto wait = reconnect.after_link_end(ended, config->gateway, config->timing);
    co_await rt::sleep_for(wait);
  }
}

}  // namespace ov::host
