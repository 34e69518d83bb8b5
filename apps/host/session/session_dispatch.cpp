#include "host/session/session_dispatch.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/peer_text.h"
#include "host/stream/capture_thread.h"
#include "host/stream/encoder_thread.h"
#include "host/stream/quality_tier.h"
#include "host/stream/stream_workers.h"
#include "link/message_kind_name.h"
#include "log/log.h"
#include "protocol/bridge.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {

namespace {

using session::SessionMessage;

void answer_text(const HostState& state, const RegisteredKey& session, const std::string& text,
                 link::OutboundSender& link_outbound) {
  const auto log = ov::log::get("ov_host");
  log->info("会话 {} 文本: {}", session.key.session_id, printable_peer_text(text));
  SessionMessage reply =
      SessionMessage::Text{fmt::format("host-echo[{}]: {}", state.device_id(), text)};
  // A closed channel means the link is going away; the reply has nobody to go to.
  (void)link_outbound.send(session::seal_message(session.key, reply));
}

void end_by_peer(HostState& state, const RegisteredKey& session, const std::string& reason) {
  ov::log::get("ov_host")->info("会话 {} 对端结束：{}", session.key.session_id,
                                printable_peer_text(reason));
  state.remove_session(session.registration);
}

/// The view-only warning is given once per process, however many events arrive.
std::atomic<bool> g_view_only_warned{false};

/// Injects the event while remote control is allowed (read now, so a switch applies from
/// the next event); otherwise drops it before it reaches the X server.
void take_input(HostState& state, std::uint32_t session_id, const session::InputEvent& event) {
  if (state.control_allowed()) {
    state.input().inject(session_id, event);
    return;
  }
  if (!g_view_only_warned.exchange(true)) {
    ov::log::get("ov_host")->warn("收到远端键鼠但当前为「只转画面」，已忽略（请切换为可被操作）");
  }
}

void stop_stream(HostState& state, std::uint32_t session_id,
                 const std::shared_ptr<StreamLines>& lines) {
  if (const auto held = admit_stream_line(lines, StreamLines::Kind::Stop)) {
    ov::log::get("ov_host")->info("会话 {} 请求停流{}", session_id, held_back_note(*held));
  }
  state.raise_stop_flag(session_id);
}

void only_hosts_send(PeerWarnings& warnings, std::uint32_t session_id, std::string_view kind) {
  warnings.warn("会话 {} 收到主控端不应发送的 {}，忽略", session_id, kind);
}

}  // namespace

// The previous stream of the session yields, a new subscriber joins the capture hub
// (starting its thread if none runs), and the session's encoder thread streams at the
// requested tier once the previous stream has yielded.
void start_stream(HostState& state, std::uint32_t session_id,
                  const SessionMessage::StreamStart& request, std::shared_ptr<StreamLines> lines) {
  const auto log = ov::log::get("ov_host");
  std::optional<RegisteredKey> session = state.session_key(session_id);
  if (!session) {
    log->warn("会话 {} 不存在，无法开流", session_id);
    return;
  }
  std::optional<link::OutboundSender> outbound = state.outbound(session_id);
  if (!outbound) {
    log->warn("会话 {} 无出站通道，无法开流", session_id);
    return;
  }
  std::optional<link::VideoMailbox> mailbox = state.mailbox(session_id);
  if (!mailbox) {
    log->warn("会话 {} 无视频信箱，无法开流", session_id);
    return;
  }
  state.raise_stop_flag(session_id);

  StopFlag stop = make_stop_flag();
  auto frames = rt::channel<SharedCaptureFrame>(kCaptureChannelCapacity);
  // The run is ending: no stream starts.
  if (!subscribe_capture(state.capture_hub(),
                         CaptureSubscriber{std::move(frames.sender), stop, session_id})) {
    return;
  }
  state.set_stop_flag(session_id, stop);

  const std::uint8_t fps = requested_fps(request.fps);
  const QualityTier tier = quality_tier(request.quality, state.bitrate_kbps());
  if (const auto held = admit_stream_line(lines, StreamLines::Kind::Start)) {
    const std::string edge =
        tier.max_edge ? fmt::format("Some({})", *tier.max_edge) : std::string("None");
    log->info("会话 {} 开流：档={} {}fps {}kbps max_edge={}（原生捕获，不改桌面分辨率）{}",
              session_id, tier.label, fps, tier.kbps, edge, held_back_note(*held));
  }

  EncoderThreadParams params;
  params.frames = std::move(frames.receiver);
  params.outbound = std::move(*outbound);
  params.mailbox = std::move(*mailbox);
  params.stop = stop;
  params.session_id = session_id;
  params.key = std::move(session->key);
  params.kbps = tier.kbps;
  params.max_edge = tier.max_edge;
  params.fps = fps;
  params.lines = std::move(lines);
  if (auto started = state.stream_workers().start(session_id, std::move(params)); !started) {
    // Without its thread the stream cannot run; raising its flag lets the capture thread
    // drop the subscriber.
    stop->store(true);
    log->warn("会话 {} 编码线程启动失败：{}", session_id, started.error());
  }
}

std::expected<void, protocol::FrameError> dispatch_session_message(
    HostState& state, ByteView payload, link::OutboundSender& link_outbound,
    PeerWarnings* peer_warnings, const std::shared_ptr<StreamLines>& stream_lines) {
  const std::optional<std::uint32_t> named = protocol::bridge_session_id(payload);
  if (!named) return std::unexpected(protocol::FrameError::truncated("raw"));
  const std::uint32_t session_id = *named;
  // Without the link's filter every warning is logged.
  std::optional<PeerWarnings> unfiltered;
  PeerWarnings& warnings =
      peer_warnings ? *peer_warnings : unfiltered.emplace(ov::log::get("ov_host"), std::string());

  std::optional<RegisteredKey> session = state.session_key(session_id);
  if (!session) {
    warnings.warn("Bridge 帧对应会话 {} 无密钥，丢弃", session_id);
    return {};
  }
  auto opened = session::open_message(session->key, payload);
  if (!opened) {
    warnings.warn("会话 {} Bridge 解密失败：{}", session_id, opened.error().display());
    return {};
  }
  // Sealed for another session number: not ours to look at.
  if (!opened->has_value()) return {};

  const session::SessionMessage& message = **opened;
  std::visit(
      [&](const auto& body) {
        using M = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<M, SessionMessage::Text>) {
          answer_text(state, *session, body.text, link_outbound);
        } else if constexpr (std::is_same_v<M, SessionMessage::Bye>) {
          end_by_peer(state, *session, body.reason);
        } else if constexpr (std::is_same_v<M, SessionMessage::StreamStart>) {
          start_stream(state, session_id, body, stream_lines);
        } else if constexpr (std::is_same_v<M, SessionMessage::StreamStop>) {
          stop_stream(state, session_id, stream_lines);
        } else if constexpr (std::is_same_v<M, SessionMessage::Input>) {
          take_input(state, session_id, body.event);
        } else if constexpr (std::is_same_v<M, SessionMessage::File>) {
          state.documents().handle_file_message(session_id, session->key, link_outbound,
                                                body.message);
        } else {
          static_assert(std::is_same_v<M, SessionMessage::Video> ||
                        std::is_same_v<M, SessionMessage::Stats> ||
                        std::is_same_v<M, SessionMessage::SessionGrant> ||
                        std::is_same_v<M, SessionMessage::SessionRevoked>);
          only_hosts_send(warnings, session_id, link::message_kind_name(message));
        }
      },
      message.value);
  return {};
}

}  // namespace ov::host
