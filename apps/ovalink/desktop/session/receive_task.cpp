/*
 * Runs one viewer session. viewer_receive_task starts the document task, builds the event sink
 * with its preview state and awaits run_stream, which sends StreamStart, spawns the link's sender
 * and reader tasks, creates the decoder and loops in consume_stream. Each turn takes everything
 * the reader has queued as one batch: non-video messages go to the sink, and video packets are
 * collected so that decode_batch can decode from the newest key frame and show only the last
 * picture. The resync flag is shared with the sender task; when it is set, the loop skips until
 * the next key frame. At the end both link tasks are stopped and joined, and the session leaves
 * the state only if its seq still matches.
 */
#include "desktop/session/receive_task.h"

#include <fmt/format.h>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_text.h"
#include "codec/h264_decoder.h"
#include "controller/connect/divided_link.h"
#include "desktop/app/app_state.h"
#include "desktop/app/gui_log.h"
#include "desktop/app/session_control.h"
#include "desktop/documents/doc_transfer_task.h"
#include "log/log.h"
#include "runtime/oneshot.h"
#include "runtime/task.h"

namespace ov::desktop {

namespace {

using session::SessionMessage;
using Clock = std::chrono::steady_clock;

constexpr const char* kReceiveLogTarget = "ovalink_gui::commands";
/// A stream ends by itself after a day, checked between batches.
constexpr auto kStreamLimit = std::chrono::seconds(86400);

std::shared_ptr<spdlog::logger> receive_log() { return log::get(kReceiveLogTarget); }

/// One Video message kept for the backlog rule.
struct VideoPacket {
  bool keyframe = false;
  Bytes data;
};

// packets counts every Video message, skipped counts packets dropped undecoded (by the backlog
// rule or after a failed decode), and decoded counts every picture the decoder returned, shown or
// not; they are logged only when skipped is non-zero.
struct ReceiveCounters {
  std::uint64_t packets = 0;
  std::uint64_t skipped = 0;
  std::uint64_t decoded = 0;
};

// Names the types that handle_batch_message has no branch for; anything that is not StreamStart,
// StreamStop or Input is reported as SessionGrant.
std::string_view message_kind(const SessionMessage::Value& value) {
  if (std::holds_alternative<SessionMessage::StreamStart>(value)) return "StreamStart";
  if (std::holds_alternative<SessionMessage::StreamStop>(value)) return "StreamStop";
  if (std::holds_alternative<SessionMessage::Input>(value)) return "Input";
  return "SessionGrant";
}

/// Handles one message of a batch; true when it ends the stream (Bye, SessionRevoked).
bool handle_batch_message(SessionMessage message, StreamSink& sink, ReceiveCounters& counters,
                          std::vector<VideoPacket>& video) {
  using controller::StreamEvent;
  // Video data is only collected here, not decoded, so that the backlog rule can see the whole
  // batch's key flags first; Stats, Bye, SessionRevoked and File go straight to the sink.
  return std::visit(
      [&](auto&& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, SessionMessage::Text>) {
          receive_log()->info("会话文本: {}", printable_peer_text(m.text));
        } else if constexpr (std::is_same_v<M, SessionMessage::Video>) {
          ++counters.packets;
          video.push_back({m.keyframe, std::move(m.data)});
        } else if constexpr (std::is_same_v<M, SessionMessage::Stats>) {
          handle_stream_event(sink,
                              {StreamEvent::Stats{{m.fps_x10, m.kbps, m.capture_ms, m.encode_ms}}});
        } else if constexpr (std::is_same_v<M, SessionMessage::Bye>) {
          receive_log()->info("被控端结束流：{}", printable_peer_text(m.reason));
          handle_stream_event(sink, {StreamEvent::Ended{std::move(m.reason)}});
          return true;
        } else if constexpr (std::is_same_v<M, SessionMessage::SessionRevoked>) {
          receive_log()->warn("会话被撤销：{}", printable_peer_text(m.reason));
          handle_stream_event(sink, {StreamEvent::Revoked{std::move(m.reason)}});
          return true;
        } else if constexpr (std::is_same_v<M, SessionMessage::File>) {
          handle_stream_event(sink, {StreamEvent::File{std::move(m.message)}});
        } else {
          receive_log()->warn("收流期间收到 {}，忽略", message_kind(SessionMessage::Value(m)));
        }
        return false;
      },
      std::move(message.value));
}

/// The link's tasks and the decoder of a running stream.
struct StreamParts {
  rt::Receiver<controller::ViewerItem> items;
  rt::Task<void> reader;
  rt::Task<void> sender;
  rt::OneShotSender<void> stop;
};

/// Decodes one packet and, when `present`, hands its picture to the sink. Returns whether
/// the stream must skip to the next key frame (the decode failed).
bool decode_packet(codec::H264Decoder& decoder, const VideoPacket& packet, StreamSink& sink,
                   ReceiveCounters& counters, bool present) {
  // One packet can yield several pictures; all are counted, but only the last is shown and handed
  // back through recycle after the sink call.
  auto decoded = decoder.decode(packet.data);
  if (!decoded) {
    receive_log()->warn("视频解码失败（跳过本包）：{}", error_chain(decoded.error()));
    return true;
  }
  counters.decoded += decoded->size();
  if (!decoded->empty()) {
    auto& picture = decoded->back();
    if (present) {
      handle_stream_event(
          sink, {controller::StreamEvent::Frame{picture.rgba, picture.width, picture.height}});
    }
    decoder.recycle(std::move(picture));
  }
  return false;
}

/// Decodes the packets of a batch that the newest picture needs and shows only that one.
/// While skipping (after a failed decode or a quality switch) only a key frame starts
/// decoding again.
void decode_batch(codec::H264Decoder& decoder, const std::vector<VideoPacket>& video,
                  StreamSink& sink, ReceiveCounters& counters, bool& skip_until_key) {
  // The key flags are copied out so that choose_packets works on plain bools.
  std::vector<bool> keyframes;
  keyframes.reserve(video.size());
  for (const auto& packet : video) keyframes.push_back(packet.keyframe);
  const auto choice = choose_packets(keyframes, skip_until_key);
  counters.skipped += choice.skipped;
  // No start point: the whole batch is dropped and skip_until_key stays set for the next batch.
  if (!choice.first) return;
  skip_until_key = false;
  for (std::size_t i = *choice.first; i < video.size(); ++i) {
    // Only the batch's last packet shows its picture. With 5 packets and a key frame at index 2,
    // packets 2, 3 and 4 are decoded and only 4's picture is shown.
    if (decode_packet(decoder, video[i], sink, counters, i + 1 == video.size())) {
      // The packets after the failed one are counted as dropped: with 5 packets decoded from 0, a
      // failure at index 1 adds 3.
      counters.skipped += video.size() - i - 1;
      skip_until_key = true;
      return;
    }
  }
}

/// The receive loop over the reader's items, after StreamStart and the link's tasks.
asio::awaitable<Result<void>> consume_stream(StreamParts* parts, codec::H264Decoder* decoder,
                                             StreamSink* sink, ReceiveCounters* counters,
                                             std::shared_ptr<std::atomic<bool>> resync) {
  const auto started = Clock::now();
  bool skip_until_key = false;
  for (;;) {
    // The day limit is checked only before waiting, so a stream idle in recv ends only after its
    // next item.
    if (Clock::now() - started >= kStreamLimit) co_return Result<void>();
    std::optional<controller::ViewerItem> first = co_await parts->items.recv();
    // Set before the item is checked, so the timing hook measures from when the batch was taken.
    sink->arrived = Clock::now();
    // A closed channel (null) ends the stream normally; an error item ends it with that error.
    if (!first) co_return Result<void>();
    if (!first->has_value()) co_return std::unexpected(first->error());
    std::vector<SessionMessage> batch;
    batch.push_back(std::move(**first));
    // try_recv drains what is queued without waiting; an error item anywhere discards the whole
    // batch.
    while (auto more = parts->items.try_recv()) {
      if (!more->has_value()) co_return std::unexpected(more->error());
      batch.push_back(std::move(**more));
    }
    // A switch counts from the next batch taken: this one was read before it, and a key
    // frame here must not use up the skip that the old stream's later pictures need.
    if (resync->exchange(false)) skip_until_key = true;
    std::vector<VideoPacket> video;
    bool ended = false;
    for (auto& message : batch) {
      // The call comes before `||`, so every message is still handled after an end message; that
      // batch's video is then not decoded.
      ended = handle_batch_message(std::move(message), *sink, *counters, video) || ended;
    }
    if (ended) co_return Result<void>();
    if (video.empty()) continue;
    decode_batch(*decoder, video, *sink, *counters, skip_until_key);
  }
}

/// StreamStart, the link's tasks, the decoder, the loop, and the orderly stop.
asio::awaitable<Result<void>> run_stream(controller::SessionLink link, std::uint8_t fps,
                                         std::uint8_t quality,
                                         rt::Receiver<controller::SenderCommand> outbound,
                                         StreamSink* sink) {
  // StreamStart is written on the writer half before the half moves to the sender task, so it
  // precedes anything the sender sends.
  auto [reader, writer] = controller::divide_link(std::move(link));
  SessionMessage start = SessionMessage::StreamStart{fps, quality};
  auto started = co_await controller::write_session_message(&writer, std::move(start));
  if (!started) {
    co_return std::unexpected(
        Error(fmt::format("发送 StreamStart 失败：{}", started.error().chain())));
  }
  const auto ex = co_await asio::this_coro::executor;
  auto resync = std::make_shared<std::atomic<bool>>(false);
  auto stop = rt::oneshot<void>();
  StreamParts parts;
  parts.sender =
      rt::spawn(ex, controller::gui_link_sender_task(std::move(writer), resync, std::move(outbound),
                                                     std::move(stop.receiver)));
  parts.stop = std::move(stop.sender);
  // The channel is unbounded, so the reader never waits for decoding; the backlog piles up there
  // and each batch is cut down by choose_packets.
  auto items = rt::unbounded_channel<controller::ViewerItem>();
  parts.items = std::move(items.receiver);
  parts.reader =
      rt::spawn(ex, controller::gui_link_reader_task(std::move(reader), std::move(items.sender)));

  // The decoder is created after both tasks are running; a failure leaves through the same path as
  // the comment below.
  auto decoder = codec::H264Decoder::create();
  if (!decoder) {
    // Dropping the stop signal unfired ends the sender the same way; the reader ends alone.
    co_return std::unexpected(Error::from(decoder.error()));
  }
  ReceiveCounters counters;
  auto outcome = co_await consume_stream(&parts, &*decoder, sink, &counters, resync);

  // Closing the items and aborting the reader stop reading; firing stop ends the sender. Both are
  // joined, results ignored, so neither task outlives this call.
  parts.items.close();
  parts.reader.abort();
  parts.stop.send();
  (void)co_await parts.sender.join();
  (void)co_await parts.reader.join();
  if (counters.skipped != 0) {
    receive_log()->info("收流结束：追帧丢包 {} / 总包 {}，解码帧 {}", counters.skipped,
                        counters.packets, counters.decoded);
  }
  co_return outcome;
}

void write_smoke_result(const std::filesystem::path& path, std::string_view line) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << line;  // a file that cannot be written is ignored
}

}  // namespace

// Scans backwards for the newest key frame: flags [F,T,F,T,F] give first 3 and skipped 3. Without
// a key frame, skipping gives none and all packets skipped (4 packets: skipped 4); otherwise
// decoding starts at 0 with nothing dropped.
BacklogChoice choose_packets(const std::vector<bool>& keyframes, bool skip_until_key) {
  for (std::size_t i = keyframes.size(); i-- > 0;) {
    if (keyframes[i]) return {i, i};
  }
  if (skip_until_key) return {std::nullopt, keyframes.size()};
  return {0, 0};
}

void handle_stream_event(StreamSink& sink, controller::StreamEvent event) {
  using controller::StreamEvent;
  std::visit(
      [&](auto&& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, StreamEvent::Frame>) {
          // The preview gets the time the batch was taken, for the timing hook.
          submit_preview_frame(sink.preview, e.rgba, e.width, e.height, sink.arrived);
          // The count saturates at the u32 maximum instead of wrapping.
          if (sink.frames < std::numeric_limits<std::uint32_t>::max()) ++sink.frames;
          // The self-test acts only when smoke_frames is set, and done makes it act once: with a
          // target of 10, the tenth picture writes the result and exits.
          if (sink.done || !sink.smoke_frames || sink.frames < *sink.smoke_frames) return;
          sink.done = true;
          if (sink.smoke_out) {
            write_smoke_result(*sink.smoke_out, fmt::format("OK frames={} size={}x{}\n",
                                                            sink.frames, e.width, e.height));
          }
          receive_log()->info("GUI smoke：已收到 {} 帧，准备退出", sink.frames);
          sink.app->exit(0);
        } else if constexpr (std::is_same_v<E, StreamEvent::Stats>) {
          sink.app->emit("gui://stats", Json{{"fps_x10", e.report.fps_x10},
                                             {"kbps", e.report.kbps},
                                             {"capture_ms", e.report.capture_ms},
                                             {"encode_ms", e.report.encode_ms}});
        } else if constexpr (std::is_same_v<E, StreamEvent::Ended>) {
          emit_gui_log(*sink.app, "warn",
                       fmt::format("被控端结束流：{}", printable_peer_text(e.reason)));
          sink.app->emit("gui://closed", Json{{"kind", "bye"}, {"reason", e.reason}});
        } else if constexpr (std::is_same_v<E, StreamEvent::Revoked>) {
          emit_gui_log(*sink.app, "error",
                       fmt::format("会话被撤销：{}", printable_peer_text(e.reason)));
          sink.app->emit("gui://closed",
                         Json{{"kind", "revoked"},
                              {"reason", fmt::format("会话被撤销：{}（访问码已更新，请重新验证）",
                                                     e.reason)}});
        } else {
          (void)sink.documents.send(std::move(e.message));  // document task gone: dropped
        }
      },
      std::move(event.value));
}

asio::awaitable<void> viewer_receive_task(ViewerSessionInputs inputs) {
  AppHandle* app = inputs.app;
  const auto ex = co_await asio::this_coro::executor;
  // The document task runs beside the stream and is aborted only once the session is over.
  rt::Task<void> documents = rt::spawn(
      ex, doc_transfer_task(app, std::move(inputs.doc_rx), std::move(inputs.incoming.receiver),
                            std::move(inputs.outbound_tx)));
  // Members are assigned one by one: g++ 12 may destroy twice the temporaries of a braced
  // initializer inside a coroutine.
  StreamSink sink;
  sink.app = app;
  // Each session gets its own preview state on this task's executor, with the application state
  // for looking up a registered channel.
  sink.preview = make_preview_state(app, std::move(inputs.frame_channel), ex, inputs.state);
  sink.smoke_frames = inputs.smoke_frames;
  sink.smoke_out = std::move(inputs.smoke_out);
  sink.documents = std::move(inputs.incoming.sender);

  auto outcome = co_await run_stream(std::move(*inputs.link), inputs.fps, inputs.quality,
                                     std::move(inputs.outbound_rx), &sink);
  if (!outcome) {
    const std::string text = outcome.error().chain();
    emit_gui_log(*app, "error", fmt::format("收流异常断开：{}", text));
    app->emit("gui://closed",
              Json{{"kind", "error"}, {"reason", fmt::format("连接断开：{}", text)}});
  } else {
    receive_log()->info("收流任务正常结束：frames={}", sink.frames);
  }
  {
    auto lock = co_await inputs.state->session_lock.lock();
    // The seq check keeps a newer session that has replaced this one in the state from being
    // removed.
    if (inputs.state->session && inputs.state->session->seq == inputs.seq) {
      inputs.state->session.reset();
    }
  }
  app->emit("gui://status", not_connected_status());
  documents.abort();
}

}  // namespace ov::desktop
