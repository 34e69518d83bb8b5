#include "host/gateway/gateway_signalling.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <chrono>

#include "crypto/kdf.h"
#include "crypto/labels.h"
#include "crypto/x25519.h"
#include "host/session/frame_writer.h"
#include "host/gateway/gateway_endpoint.h"
#include "host/gateway/relay_bridge.h"
#include "host/gateway/relay_reconnect.h"
#include "host/session/tcp_read_half.h"
#include "host/session/tcp_write_half.h"
#include "log/log.h"
#include "runtime/sleep.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

std::uint32_t unix_seconds_u32() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
}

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
  OutboundSender outbound;
};

/// Serves one frame from the gateway; an error ends the link.
std::optional<Error> serve_frame(Link& link, const protocol::Frame& frame) {
  const auto log = log::get("ov_host");
  switch (frame.frame_type) {
    case protocol::FrameType::Bridge:
      log->warn("信令连接收到 Bridge 帧（应走独立桥接连接），丢弃");
      return std::nullopt;
    case protocol::FrameType::ConnectRelay: {
      auto relay = protocol::ConnectRelay::decode(frame.payload);
      if (!relay) return Error::from(relay.error(), Fault::Peer);
      RelayAnswer answer = answer_connect_relay(*relay, link.config->allow_legacy_relay);
      if (!link.outbound.send(protocol::make_frame(answer.ack))) {
        return Error("ConnectAck 发送失败", Fault::System);  // the key is wiped with `answer`
      }
      // An independent task: it outlives this link and the run task alike.
      rt::spawn(link.executor, relay_bridge_task(*link.config, std::move(answer.legacy_key),
                                                 link.state, relay->session_id));
      log->info("会话 {} 协商完成（网关中继，{}），附着独立桥接连接...", relay->session_id,
                link.config->allow_legacy_relay ? "legacy 纯 ECDH" : "v2 握手");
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
    crypto::Secret32 shared = crypto::x25519_shared(pair.secret.bytes(), relay.pubkey);
    out.legacy_key = session::SessionKey{
        crypto::derive_key(shared.bytes(), crypto::kRelayLegacyLabel), relay.session_id};
    out.ack.pubkey = pair.public_key;
  }
  return out;
}

std::string debug_option_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (const char c : *text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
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

asio::awaitable<Error> run_signalling_link(std::shared_ptr<const HostConfig> config,
                                           std::shared_ptr<HostState> state) {
  const auto log = log::get("ov_host");
  const HostTiming& timing = config->timing;
  const auto executor = co_await asio::this_coro::executor;

  auto socket = std::make_shared<tcp::socket>(executor);
  if (auto [ec] = co_await socket->async_connect(to_tcp_endpoint(config->gateway), kNoThrow); ec) {
    co_return io_error(ec);
  }
  std::error_code ec;
  socket->set_option(tcp::no_delay(true), ec);
  if (ec) co_return io_error(ec);

  auto channel = rt::unbounded_channel<protocol::Frame>();
  // The writer runs on this task's strand, as the shared socket requires; dropping its
  // handle when the link ends stops it.
  SpawnedWriter spawned =
      spawn_frame_writer(executor, make_tcp_write_half(socket), std::move(channel.receiver));
  auto reader = make_tcp_read_half(socket);
  Link link{executor, config, state, std::move(channel.sender)};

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
    if (!link.outbound.send(std::move(frame))) co_return writer_closed_error();
  }

  auto first = co_await rt::with_timeout(timing.register_ack, reader->read());
  if (!first) co_return Error::from(first.error(), Fault::System);
  if (!*first) co_return Error::from(first->error(), Fault::System);
  auto ack = protocol::RegisterAck::decode((*first)->payload);
  if (!ack) co_return Error::from(ack.error(), Fault::Peer);
  if (ack->status != 0) {
    co_return Error(fmt::format("注册被拒绝：status={}", ack->status), Fault::Peer);
  }
  log->info("设备 {}({}) 注册成功，服务器观测地址 {}，直连端口 {}", config->device_id, config->name,
            debug_option_text(ack->message), config->listen_port);

  const Clock::time_point first_tick = Clock::now();
  Clock::time_point next_tick = first_tick;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= next_tick) {
      protocol::Frame beat = protocol::make_frame(protocol::Heartbeat{unix_seconds_u32()});
      if (!link.outbound.send(std::move(beat))) {
        co_return Error("心跳发送失败，连接断开", Fault::System);
      }
      next_tick = next_tick_after(first_tick, now, timing.heartbeat);
      continue;
    }
    // The reader keeps a partly received frame when the wait for the tick cancels it.
    auto got = co_await rt::with_timeout(next_tick - now, reader->read());
    if (!got) continue;
    if (!*got) {
      co_return Error(fmt::format("读帧失败: {}", got->error().display()), Fault::System);
    }
    if (auto ended = serve_frame(link, **got)) co_return std::move(*ended);
  }
}

asio::awaitable<void> relay_loop(std::shared_ptr<const HostConfig> config,
                                 std::shared_ptr<HostState> state) {
  RelayReconnect reconnect;
  for (;;) {
    const Error ended = co_await run_signalling_link(config, state);
    const auto wait = reconnect.after_link_end(ended, config->gateway, config->timing);
    co_await rt::sleep_for(wait);
  }
}

}  // namespace ov::host
