#pragma once
// One encoder thread per video stream: it takes the pictures the capture thread hands to
// its subscriber channel, paces them to the stream's frame rate, skips work while the link's
// writer has not sent the previous video frame, scales to the quality tier, encodes H.264,
// seals each access unit as Video into the link's one-slot mailbox and reports Stats every
// 2 seconds. The capture thread sends only changed pictures, so the newest picture dropped
// for pacing, a busy writer or the key-frame limit is held and encoded as soon as it may be
// (unless a newer one replaces it). A frame the writer leaves in the mailbox for 5 s (a peer
// that does not read) releases the encoder, logged as "会话 {} 画面 5 秒未被取走（对端未读
// 取），释放编码器，待对端读取后重建"; the next picture after the writer took the frame makes
// it again, with a key frame. It ends on its stop flag (yielding quietly), on a closed
// outbound channel, on the end of capture or on a codec failure (the last two with Bye).
// Log target "ov_host".

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "codec/codec_error.h"
#include "codec/h264_encoder.h"
#include "host/stream/capture_hub.h"
#include "host/stream/stop_flag.h"
#include "host/stream/stream_lines.h"
#include "link/outbound.h"
#include "link/video_mailbox.h"
#include "session/session_key.h"

namespace ov::host {

/// What the thread needs of an encoder (the H.264 encoder in production; tests put in their
/// own to make creation or encoding fail).
class StreamEncoder {
 public:
  virtual ~StreamEncoder() = default;
  /// Encodes one BGRA picture of the size the encoder was made for (an odd size is read as
  /// the even size below it), rows `stride` bytes apart (0: width × 4). Zero or more units.
  [[nodiscard]] virtual std::expected<std::vector<codec::EncodedPacket>, codec::CodecError> encode(
      ByteView bgra, std::uint64_t timestamp_ms, std::size_t stride) = 0;
  /// The next picture becomes a key frame.
  virtual void force_keyframe() = 0;
  /// "mf" or "openh264" for the H.264 encoder.
  virtual std::string_view backend_name() const = 0;
  /// What really runs behind backend_name(): "x264" for "mf", "openh264" for "openh264".
  virtual std::string_view backend_real_name() const = 0;
};

/// Makes an encoder for width × height at kbit/s and frames per second.
using EncoderFactory =
    std::function<std::expected<std::unique_ptr<StreamEncoder>, codec::CodecError>(
        unsigned width, unsigned height, std::uint32_t kbps, float fps)>;

/// The production factory: `codec::H264Encoder::create` behind StreamEncoder.
[[nodiscard]] std::expected<std::unique_ptr<StreamEncoder>, codec::CodecError>
make_h264_stream_encoder(unsigned width, unsigned height, std::uint32_t kbps, float fps);

/// Everything one stream's thread starts with; the thread owns it and releases it (wiping
/// the key copy) when it ends.
struct EncoderThreadParams {
  CaptureFrameReceiver frames;
  link::OutboundSender outbound;
  link::VideoMailbox mailbox;
  StopFlag stop;
  std::uint32_t session_id = 0;
  session::SessionKey key;
  std::uint32_t kbps = 0;
  std::optional<std::uint32_t> max_edge;
  /// Requested rate; clamped to 1..60 (0 counts as 1).
  std::uint8_t fps = 30;
  /// Empty: make_h264_stream_encoder.
  EncoderFactory make_encoder;
  /// The session's stream lines (the yield and encoder lines go through them); none: every
  /// line is written.
  std::shared_ptr<StreamLines> lines;
};

/// Frames per second after clamping (0 counts as 1, at most 60).
std::uint32_t clamp_stream_rate(std::uint8_t fps);
/// The pacing interval in whole milliseconds for a clamped rate: 1000 / rate.
std::uint32_t stream_interval_ms(std::uint32_t rate);

/// One stream on the calling thread (StreamWorkers runs it on the session's encoder thread):
/// streams until one of its exits (see the file comment); returns then.
void encoder_thread(EncoderThreadParams params);

/// Logs that the session's stream yielded (a newer StreamStart or a StreamStop) after
/// `units` encoded units: info "会话 {} 编码线程让出（换画质或停流，连接保持，累计编码 {} 帧）",
/// unless the session's `lines` hold it back (then a later one carries the count).
void log_encoder_yield(const std::shared_ptr<StreamLines>& lines, std::uint32_t session_id,
                       std::uint64_t units);

}  // namespace ov::host
