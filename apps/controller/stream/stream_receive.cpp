/*
 * Drives the receive side of a screen stream. receive_stream makes the decoder and asks for the
 * stream. It then takes one message at a time from receive_until, times each wait with
 * KeyframeGate::record_wait and passes the message to handle_stream_message, which updates the
 * shared StreamStats and gate and hands events to a consumer. The loop stops at the deadline, a
 * Bye or a revocation, after which StreamStop is sent. The gate is the only backlog control: a run
 * of messages that were already waiting closes it, and non-key Video then skips decoding until a
 * key frame reopens it.
 */
#include "controller/stream/stream_receive.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "base/peer_text.h"
#include "link/link_error.h"
#include "link/message_kind_name.h"
#include "log/log.h"
#include "runtime/timeout.h"

namespace ov::controller {
namespace {

using session::SessionMessage;

// Video is counted before the gate, so dropped messages still add to packets and video_bytes. A
// key frame always passes and resets the whole gate, its run count included; a non-key frame is
// dropped while the gate is closed.
void handle_video(SessionMessage::Video video, codec::H264Decoder& decoder, StreamStats& stats,
                  KeyframeGate& gate, const StreamEventConsumer& consume) {
  ++stats.packets;
  stats.video_bytes += video.data.size();
  if (video.keyframe) {
    ++stats.keyframes;
    stats.has_keyframe = true;
    if (gate.skip_until_keyframe) {
      ov::log::get("ov_controller")
          ->debug("关键帧门重新打开：关闭期间跳过 {} 个画面", gate.skipped);
    }
    gate = KeyframeGate{};
  } else if (gate.skip_until_keyframe) {
    ++gate.skipped;
    return;
  }
  auto decoded = decoder.decode(video.data);
  if (!decoded) {
    ov::log::get("ov_controller")->warn("视频解码失败（跳过本包）：{}", decoded.error().display());
    // A failed decode closes the gate as well, so non-key video is dropped undecoded until the
    // next key frame.
    gate.skip_until_keyframe = true;
    return;
  }
  stats.decoded_frames += decoded->size();
  // One packet can yield several pictures; each is lent to the consumer and then handed back to
  // the decoder for reuse, so a consumer must not keep the span.
  for (codec::DecodedFrame& picture : *decoded) {
    consume(StreamEvent{StreamEvent::Frame{picture.rgba, picture.width, picture.height}});
    decoder.recycle(std::move(picture));  // the consumer only borrowed it
  }
}

}  // namespace

// E.g. six messages in a row each waited 1 ms: the sixth brings burst_count to 6 and closes the
// gate. A later 5 ms wait resets the count to 0 but leaves the gate closed until a key frame.
void KeyframeGate::record_wait(std::chrono::nanoseconds wait) {
  if (wait < kFastWait) {  // a negative wait (the clock went back) is a zero one
    // Capped at the maximum so a long run cannot wrap to 0 and look like a fresh start.
    if (burst_count < std::numeric_limits<std::uint32_t>::max()) ++burst_count;
    if (burst_count >= kBurstRun && !skip_until_keyframe) {
      skip_until_keyframe = true;
      ov::log::get("ov_controller")
          ->debug("关键帧门关闭：连续 {} 条消息等待不足 3 ms，丢弃非关键帧直到下一个关键帧",
                  burst_count);
    }
  } else {
    burst_count = 0;
  }
}

bool handle_stream_message(SessionMessage message, codec::H264Decoder& decoder, StreamStats& stats,
                           KeyframeGate& gate, const StreamEventConsumer& consume) {
  const auto log = ov::log::get("ov_controller");
  // The kind's name is taken before the variant is moved into visit; the warning for kinds that do
  // not belong uses it.
  const std::string_view kind = link::message_kind_name(message);
  return std::visit(
      [&](auto&& body) -> bool {
        using M = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<M, SessionMessage::Video>) {
          handle_video(std::forward<decltype(body)>(body), decoder, stats, gate, consume);
          return false;
        } else if constexpr (std::is_same_v<M, SessionMessage::Stats>) {
          const HostStatsReport report{body.fps_x10, body.kbps, body.capture_ms, body.encode_ms};
          stats.host_stats.push_back(report);
          consume(StreamEvent{StreamEvent::Stats{report}});
          return false;
        } else if constexpr (std::is_same_v<M, SessionMessage::Text>) {
          log->info("会话文本: {}", printable_peer_text(body.text));
          return false;
        } else if constexpr (std::is_same_v<M, SessionMessage::Bye>) {
          log->info("被控端结束流：{}", printable_peer_text(body.reason));
          // Copied into the stats before the reason is moved into the event.
          stats.host_end_reason = body.reason;
          consume(StreamEvent{StreamEvent::Ended{std::move(body.reason)}});
          return true;
        } else if constexpr (std::is_same_v<M, SessionMessage::SessionRevoked>) {
          log->warn("会话被撤销：{}", printable_peer_text(body.reason));
          consume(StreamEvent{StreamEvent::Revoked{std::move(body.reason)}});
          return true;
        } else if constexpr (std::is_same_v<M, SessionMessage::File>) {
          consume(StreamEvent{StreamEvent::File{std::move(body.message)}});
          return false;
        } else {  // StreamStart, StreamStop, Input, SessionGrant: not part of a stream
          log->warn("收流期间收到 {}，忽略", kind);
          return false;
        }
      },
      std::move(message.value));
}

// Loops because a frame may be consumed by the filter without yielding a message; each pass waits
// only for the time still left, so skipped frames cannot stretch the wait past the deadline.
asio::awaitable<Result<std::optional<SessionMessage>>> receive_until(
    link::ReadHalf* in, session::SessionKey key, link::TokenSlot* slot,
    std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    auto got = co_await rt::with_timeout(left, in->read());
    if (!got) co_return std::nullopt;  // the half keeps what it had of the frame
    if (!*got) co_return std::unexpected(link::link_error(got->error()));
    auto filtered = link::filter_incoming_frame(key, *slot, std::move(**got));
    if (!filtered) co_return std::unexpected(std::move(filtered.error()));
    // An empty result means the filter consumed the frame, so the loop reads again.
    if (*filtered) co_return std::move(*filtered);
  }
}

asio::awaitable<Result<StreamStats>> receive_stream(SessionLink* link,
                                                    std::chrono::steady_clock::duration duration,
                                                    std::uint8_t fps) {
  using Clock = std::chrono::steady_clock;
  // The decoder sets itself up before the host is asked: pictures sent while it did (up to a
  // second on a busy machine) would come out of the connection back to back and close the
  // gate at once.
  auto decoder = codec::H264Decoder::create();
  if (!decoder) co_return std::unexpected(Error::from(decoder.error()));
  SessionMessage start_request(SessionMessage::StreamStart{fps, 1});
  if (auto sent = co_await send_message(link, std::move(start_request)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  StreamStats stats;
  KeyframeGate gate;
  // This receiver keeps only counts, so every event is dropped; the decoding still happens.
  const auto discard = [](StreamEvent) {};
  const StreamEventConsumer consume(discard);
  const auto start = Clock::now();
  // A host that goes quiet, trickles bytes or sends only frames that are skipped still
  // gets its StreamStop when the time is up.
  const auto deadline =
      duration < Clock::time_point::max() - start ? start + duration : Clock::time_point::max();
  while (Clock::now() - start < duration) {
    const auto wait_start = Clock::now();
    auto message =
        co_await receive_until(&link->read_half(), link->key(), &link->token_slot(), deadline);
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) break;
    // The wait covers all that receive_until did, skipped frames included. It is recorded before
    // handling, so a message that completes a fast run is already dropped by the gate it closes.
    gate.record_wait(Clock::now() - wait_start);
    if (handle_stream_message(std::move(**message), *decoder, stats, gate, consume)) break;
  }

  SessionMessage stop_request(SessionMessage::StreamStop{});
  // The host stops when the link closes anyway.
  (void)co_await send_message(link, std::move(stop_request));
  stats.elapsed = Clock::now() - start;
  co_return stats;
}

}  // namespace ov::controller
