#pragma once
// Receiving a host's screen stream over one link: ask for it, decode the H.264 video in
// the calling task, count what arrived, and tell the host to stop when the time is up or
// the host ended the stream. The per-message handling is shared with the other
// receivers of a stream, which pass their own consumer of events.

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "codec/h264_decoder.h"
#include "controller/connect/session_link.h"
#include "link/incoming_frame.h"
#include "link/read_half.h"
#include "session/file_message.h"
#include "session/session_message.h"

namespace ov::controller {

/// The body of one Stats message of the host, kept as it came.
struct HostStatsReport {
  std::uint16_t fps_x10 = 0;
  std::uint32_t kbps = 0;
  std::uint16_t capture_ms = 0;
  std::uint16_t encode_ms = 0;
  friend bool operator==(const HostStatsReport&, const HostStatsReport&) = default;
};

/// What one stream received. A new record is all zero.
struct StreamStats {
  /// One entry per Stats message, in the order of arrival.
  std::vector<HostStatsReport> host_stats;
  /// From just after the decoder was made to just after StreamStop was written.
  std::chrono::nanoseconds elapsed{0};
  /// Video messages, those the gate dropped included.
  std::uint64_t packets = 0;
  /// Video messages with the key flag.
  std::uint64_t keyframes = 0;
  /// Pictures the decoder produced.
  std::uint64_t decoded_frames = 0;
  /// Data bytes of every Video message, dropped ones included.
  std::uint64_t video_bytes = 0;
  /// Set by the first key frame.
  bool has_keyframe = false;
  /// The reason of the host's Bye when the host ended the stream, as sent.
  std::optional<std::string> host_end_reason;
};

/// A wait shorter than this means the message was already queued in the connection.
inline constexpr std::chrono::nanoseconds kFastWait = std::chrono::milliseconds(3);
/// This many fast messages in a row close the gate.
inline constexpr std::uint32_t kBurstRun = 6;

/// The receiver's only reaction to a backlog: after a run of messages that were already
/// waiting, non-key video is dropped undecoded until the next key frame.
struct KeyframeGate {
  /// Messages in a row that came after a fast wait; saturates, never wraps.
  std::uint32_t burst_count = 0;
  /// While set, non-key Video is dropped without decoding.
  bool skip_until_keyframe = false;
  /// Non-key Video dropped since the gate closed; the debug line at its reopening says it.
  std::uint64_t skipped = 0;

  /// Counts one message that was waited for for `wait` (a negative wait counts as 0): a
  /// wait under kFastWait extends the run and, from kBurstRun on, closes the gate (a debug
  /// line when it was open); any other wait ends the run and leaves the gate as it is.
  void record_wait(std::chrono::nanoseconds wait);
};

/// What handle_stream_message hands to its consumer.
struct StreamEvent {
  /// One decoded picture, 4 bytes a pixel; the bytes are lent for the call only.
  struct Frame {
    std::span<const std::uint8_t> rgba;
    unsigned width = 0;
    unsigned height = 0;
  };
  struct Stats {
    HostStatsReport report;
  };
  /// The host's Bye.
  struct Ended {
    std::string reason;
  };
  struct Revoked {
    std::string reason;
  };
  struct File {
    session::FileMessage message;
  };

  std::variant<Frame, Stats, Ended, Revoked, File> value;
};

using StreamEventConsumer = std::function<void(StreamEvent)>;

/// Handles one message received during a stream: counts and decodes Video (through the
/// gate), appends Stats, logs Text, Bye, SessionRevoked (their texts through
/// printable_peer_text; the events carry them as sent), a failed decode and kinds that do
/// not belong in a stream (ov_controller), each log line before its event. Returns true
/// when the stream has ended (Bye or SessionRevoked). Never fails.
bool handle_stream_message(session::SessionMessage message, codec::H264Decoder& decoder,
                           StreamStats& stats, KeyframeGate& gate,
                           const StreamEventConsumer& consume);

/// The next message for a stream's receiver, read from `in` by the rules of
/// link::filter_incoming_frame (grants land in `slot`), waiting until `deadline` at the
/// latest, frames that are skipped included. nullopt when the deadline came first (bytes
/// of a half-received frame stay in the half). Errors: link_error of the read ("IO 错误:
/// {}", "协议错误: {}") or of opening a Bridge payload. `in` and `slot` must outlive the
/// awaitable.
asio::awaitable<Result<std::optional<session::SessionMessage>>> receive_until(
    link::ReadHalf* in, session::SessionKey key, link::TokenSlot* slot,
    std::chrono::steady_clock::time_point deadline);

/// Makes the decoder, sends StreamStart (`fps` unchanged, quality 1), then receives and
/// decodes until `duration` has passed or the host ends the stream, sends StreamStop (its
/// failure ignored) and returns the counts. The deadline is tested between messages, and no
/// wait for a message outlasts the time left, so a silent or trickling host ends the receive
/// at `duration` too. Errors, unchanged and without StreamStop: the decoder's ("解码器错误:
/// 创建解码器失败: …", before anything is sent), the StreamStart write's, a read's or a frame
/// that does not open.
/// `link` must outlive the awaitable.
asio::awaitable<Result<StreamStats>> receive_stream(SessionLink* link,
                                                    std::chrono::steady_clock::duration duration,
                                                    std::uint8_t fps);

}  // namespace ov::controller
