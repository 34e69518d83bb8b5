#include "host/stream/encoder_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/free_memory.h"
#include "codec/annex_b.h"
#include "crypto/secret.h"
#include "host/stream/picture_scaling.h"
#include "host/stream/stream_memory.h"
#include "log/log.h"
#include "session/sealing.h"
#include "session/session_message.h"

namespace ov::host {

namespace {

using Clock = std::chrono::steady_clock;
using session::SessionMessage;

constexpr auto kReceiveWait = std::chrono::milliseconds(200);
constexpr auto kReportEvery = std::chrono::seconds(2);
constexpr auto kLossKeyInterval = std::chrono::milliseconds(300);
/// How often a picture held back by a full mailbox looks again whether the writer took it.
constexpr auto kMailboxPoll = std::chrono::milliseconds(4);
/// A video frame the writer has not taken for this long means a peer that does not read:
/// the encoder (megabytes of pictures and its threads, the bulk of what a stream holds) is
/// released, and made again with a key frame once the writer takes the frame.
constexpr auto kStalledWriter = std::chrono::seconds(5);
constexpr unsigned kIdrNalType = 5;

class H264StreamEncoder final : public StreamEncoder {
 public:
  explicit H264StreamEncoder(codec::H264Encoder encoder) : encoder_(std::move(encoder)) {}
  [[nodiscard]] std::expected<std::vector<codec::EncodedPacket>, codec::CodecError> encode(
      ByteView bgra, std::uint64_t timestamp_ms, std::size_t stride) override {
    return encoder_.encode(bgra, timestamp_ms, stride);
  }
  void force_keyframe() override { encoder_.force_keyframe(); }
  std::string_view backend_name() const override { return encoder_.backend_name(); }
  std::string_view backend_real_name() const override { return encoder_.backend_real_name(); }

 private:
  codec::H264Encoder encoder_;
};

/// " (mf = x264)" when the encoder's label is not what really runs; empty when it is.
std::string real_name_note(const StreamEncoder& encoder) {
  if (encoder.backend_name() == encoder.backend_real_name()) return {};
  return fmt::format(" ({} = {})", encoder.backend_name(), encoder.backend_real_name());
}

bool is_key_unit(const codec::EncodedPacket& unit) {
  return unit.key || codec::contains_nal(unit.data, kIdrNalType);
}

/// One stream's state between pictures; lives on the encoder thread only.
class EncoderRun {
 public:
  explicit EncoderRun(EncoderThreadParams params)
      : p_(std::move(params)),
        log_(ov::log::get("ov_host")),
        rate_(clamp_stream_rate(p_.fps)),
        interval_(std::chrono::milliseconds(stream_interval_ms(rate_))),
        due_(Clock::now()),
        last_key_request_(due_ - kLossKeyInterval) {
    if (!p_.make_encoder) p_.make_encoder = make_h264_stream_encoder;
    window_.start = due_;
    put_at_ = due_;
  }
  EncoderRun(const EncoderRun&) = delete;
  EncoderRun& operator=(const EncoderRun&) = delete;
  ~EncoderRun() {
    encoder_.reset();
    crypto::wipe(p_.key.key.mutable_bytes());
  }

  void run();

 private:
  enum class Next { Continue, End };

  /// A picture dropped unencoded (too early, writer busy, key frame not yet allowed) that may
  /// be the newest state of the screen: the capture thread sends only changes, so it is
  /// encoded once it may be, unless a newer one replaces it first.
  struct Pending {
    SharedCaptureFrame record;
    /// It was due and took its pacing slot (and its skip was counted if the writer was
    /// busy); it waits only for the mailbox or the key-frame limit.
    bool paced = false;
  };

  /// `paced`: the record already took its pacing slot (a held record retried).
  Next handle(SharedCaptureFrame record, bool paced);
  Clock::duration receive_wait(Clock::time_point now) const;
  bool key_wait_blocks(Clock::time_point now) const;
  bool pending_ready(Clock::time_point now) const;
  void hold(SharedCaptureFrame record, bool paced) { pending_ = Pending{std::move(record), paced}; }
  Next make_encoder(const PictureSize& size, const SharedCaptureFrame& record);
  void report(Clock::time_point now);
  void send(const SessionMessage& message) {
    // A closed channel means the link is going; what was queued has nobody to go to.
    (void)p_.outbound.send(session::seal_message(p_.key, message));
  }
  void bye(std::string reason) { send(SessionMessage::Bye{std::move(reason)}); }
  void yield() { log_encoder_yield(p_.lines, p_.session_id, units_encoded_); }
  /// Whether the frame left in the mailbox last has waited kStalledWriter or longer.
  bool writer_stalled(Clock::time_point now) const {
    return now - put_at_ >= kStalledWriter && link::mailbox_has_frame(p_.mailbox);
  }
  void release_encoder();

  struct Window {
    Clock::time_point start;
    std::uint64_t pictures = 0;
    std::uint64_t bytes = 0;
    std::uint64_t grab_ms = 0;
    std::uint64_t encode_ms = 0;
    std::uint64_t skips = 0;
    std::uint64_t overwrites = 0;
  };

  // First, so that it goes last: after the encoder, the pictures held and the channel.
  StreamMemoryHold memory_;
  EncoderThreadParams p_;
  std::shared_ptr<spdlog::logger> log_;
  const std::uint32_t rate_;
  const Clock::duration interval_;
  Clock::time_point due_;
  Clock::time_point last_key_request_;
  std::unique_ptr<StreamEncoder> encoder_;
  PictureSize encoder_size_;
  bool key_pending_ = true;
  bool loss_ = false;
  Window window_;
  std::uint64_t units_encoded_ = 0;
  Clock::time_point put_at_;  // when a frame was last put into the mailbox
  std::optional<Pending> pending_;
  Bytes scaled_;  // the picture scaled to the tier, reused from picture to picture
};

void EncoderRun::run() {
  for (;;) {
    if (p_.stop->load()) return yield();
    if (encoder_ && writer_stalled(Clock::now())) release_encoder();
    auto got = p_.frames.blocking_recv_for(receive_wait(Clock::now()));
    if (got) {
      pending_.reset();  // the newer picture supersedes a held one
      if (handle(std::move(*got), false) == Next::End) return;
      continue;
    }
    if (got.error() == rt::RecvFailure::Closed) {
      // The capture thread drops a stopped stream's subscriber, which closes the channel
      // while this thread may still wait on it: that is the stop, not the end of capture.
      if (p_.stop->load()) return yield();
      log_->info("会话 {} 捕获流中断，编码线程退出", p_.session_id);
      return bye("capture-stopped");
    }
    const auto now = Clock::now();
    if (!pending_) {
      // A still screen reports zeros. A screen that changes less often than the receive
      // wait (a clock, a terminal) still encoded pictures in this window: they are reported,
      // not replaced by zeros and carried into a shorter window that would overstate them.
      if (window_.pictures > 0) {
        report(now);
      } else if (now - window_.start >= kReportEvery) {
        send(SessionMessage::Stats{});
        window_.start = now;
      }
      continue;
    }
    if (!pending_ready(now)) continue;
    Pending held = std::move(*pending_);
    pending_.reset();
    if (handle(std::move(held.record), held.paced) == Next::End) return;
  }
}

bool EncoderRun::key_wait_blocks(Clock::time_point now) const {
  return !key_pending_ && loss_ && now - last_key_request_ < kLossKeyInterval;
}

Clock::duration EncoderRun::receive_wait(Clock::time_point now) const {
  if (!pending_) return kReceiveWait;
  if (!pending_->paced) {
    return now < due_ ? std::min<Clock::duration>(kReceiveWait, due_ - now)
                      : Clock::duration::zero();
  }
  if (key_wait_blocks(now))
    return std::min<Clock::duration>(kReceiveWait, last_key_request_ + kLossKeyInterval - now);
  return link::mailbox_has_frame(p_.mailbox) ? Clock::duration(kMailboxPoll)
                                             : Clock::duration::zero();
}

bool EncoderRun::pending_ready(Clock::time_point now) const {
  // A held record that was too early goes through pacing and back-pressure as if it arrived
  // now; one that already had its slot waits for the writer and the key-frame limit.
  if (!pending_->paced) return now >= due_;
  return !key_wait_blocks(now) && !link::mailbox_has_frame(p_.mailbox);
}

EncoderRun::Next EncoderRun::handle(SharedCaptureFrame record, bool paced) {
  // A picture that reached a stream stopped meanwhile costs no encoder and no encode: a
  // controller starting and stopping at full rate would otherwise make one per picture.
  if (p_.stop->load()) {
    yield();
    return Next::End;
  }
  if (p_.outbound.is_closed()) {
    log_->info("会话 {} 出站通道关闭，编码线程退出", p_.session_id);
    return Next::End;
  }
  if (!paced) {
    const auto arrived = Clock::now();
    if (arrived < due_) {
      hold(std::move(record), false);
      return Next::Continue;
    }
    due_ = arrived + interval_;
    if (link::mailbox_has_frame(p_.mailbox)) {
      ++window_.skips;
      hold(std::move(record), true);
      return Next::Continue;
    }
  }

  const auto scaled_to = scaled_size(record.width, record.height, p_.max_edge);
  const PictureSize size = scaled_to.value_or(PictureSize{record.width, record.height});
  if (!encoder_ || encoder_size_ != size) {
    if (make_encoder(size, record) == Next::End) return Next::End;
  }

  if (key_pending_) {
    encoder_->force_keyframe();
    last_key_request_ = Clock::now();
  } else if (loss_) {
    const auto now = Clock::now();
    if (key_wait_blocks(now)) {
      hold(std::move(record), true);
      return Next::Continue;
    }
    encoder_->force_keyframe();
    last_key_request_ = now;
  }

  ByteView pixels;
  std::size_t stride = 0;
  if (scaled_to) {
    scale_nearest(*record.pixels, record.width, record.height, *scaled_to, scaled_);
    pixels = scaled_;
  } else {
    // Unscaled: the encoder reads the even size below an odd one; the source row length
    // keeps the rows aligned (the last column is dropped, not wrapped into the next row).
    pixels = *record.pixels;
    stride = std::size_t{record.width} * 4;
  }
  const auto started = Clock::now();
  auto units = encoder_->encode(pixels, record.stamp_ms, stride);
  const auto encode_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  if (!units) {
    const std::string text = units.error().display();
    log_->warn("会话 {} 编码失败：{}", p_.session_id, text);
    bye(fmt::format("编码失败: {}", text));
    return Next::End;
  }
  if (units->empty()) {
    key_pending_ = true;
    loss_ = false;
    return Next::Continue;
  }
  if (p_.stop->load()) {
    yield();
    return Next::End;
  }
  window_.grab_ms += record.grab_ms;
  window_.encode_ms += static_cast<std::uint64_t>(encode_ms);
  ++window_.pictures;
  loss_ = false;
  for (auto& unit : *units) {
    ++units_encoded_;
    const bool key = is_key_unit(unit);
    if (key) key_pending_ = false;
    const std::size_t length = unit.data.size();
    const SessionMessage video =
        SessionMessage::Video{key, unit.timestamp_ms, std::move(unit.data)};
    if (link::put_mailbox_frame(p_.mailbox, session::seal_message(p_.key, video))) {
      ++window_.overwrites;
      loss_ = true;
    }
    put_at_ = Clock::now();
    window_.bytes += length;
  }
  report(Clock::now());
  return Next::Continue;
}

EncoderRun::Next EncoderRun::make_encoder(const PictureSize& size,
                                          const SharedCaptureFrame& record) {
  auto made = p_.make_encoder(size.width, size.height, p_.kbps, static_cast<float>(rate_));
  if (!made) {
    const std::string text = made.error().display();
    log_->warn("会话 {} 编码器创建失败：{}", p_.session_id, text);
    bye(fmt::format("编码器初始化失败: {}", text));
    return Next::End;
  }
  encoder_ = std::move(*made);
  encoder_size_ = size;
  const auto held = admit_stream_line(p_.lines, StreamLines::Kind::Encoder);
  if (!held) {
    // Held back: a later encoder line of the session carries the count.
  } else if (units_encoded_ == 0) {
    log_->info("会话 {} 编码器：{} 编码{}x{}（捕获 {}x{}）{}{}", p_.session_id,
               encoder_->backend_name(), size.width, size.height, record.width, record.height,
               real_name_note(*encoder_), held_back_note(*held));
  } else {
    log_->info("会话 {} 编码尺寸 → {}x{}（捕获 {}x{}），编码器已重建（{}）{}{}", p_.session_id,
               size.width, size.height, record.width, record.height, encoder_->backend_name(),
               real_name_note(*encoder_), held_back_note(*held));
  }
  key_pending_ = true;
  return Next::Continue;
}

void EncoderRun::release_encoder() {
  log_->info("会话 {} 画面 {} 秒未被取走（对端未读取），释放编码器，待对端读取后重建",
             p_.session_id,
             std::chrono::duration_cast<std::chrono::seconds>(kStalledWriter).count());
  encoder_.reset();
  encoder_size_ = PictureSize{};
  Bytes().swap(scaled_);
  // What the encoder freed sits in this thread's arena until handed back.
  release_free_memory();
}

void EncoderRun::report(Clock::time_point now) {
  if (now - window_.start < kReportEvery) return;
  const double elapsed = std::chrono::duration<double>(now - window_.start).count();
  const double fps_x10 = static_cast<double>(window_.pictures) / elapsed * 10.0;
  const double kbps = static_cast<double>(window_.bytes) * 8.0 / 1000.0 / elapsed;
  const std::uint64_t divisor = std::max<std::uint64_t>(window_.pictures, 1);
  SessionMessage::Stats stats;
  stats.fps_x10 = static_cast<std::uint16_t>(std::clamp(fps_x10, 0.0, 65535.0));
  stats.kbps = static_cast<std::uint32_t>(std::clamp(kbps, 0.0, 4294967295.0));
  stats.capture_ms = static_cast<std::uint16_t>(window_.grab_ms / divisor);
  stats.encode_ms = static_cast<std::uint16_t>(window_.encode_ms / divisor);
  send(stats);
  if (window_.overwrites != 0 || window_.skips != 0) {
    log_->info("会话 {} 出站覆盖丢帧 {}、背压跳过编码 {}（写端背压，已保最新）", p_.session_id,
               window_.overwrites, window_.skips);
    window_.overwrites = 0;
    window_.skips = 0;
  }
  window_.start = now;
  window_.pictures = 0;
  window_.bytes = 0;
  window_.grab_ms = 0;
  window_.encode_ms = 0;
}

}  // namespace

std::expected<std::unique_ptr<StreamEncoder>, codec::CodecError> make_h264_stream_encoder(
    unsigned width, unsigned height, std::uint32_t kbps, float fps) {
  auto encoder = codec::H264Encoder::create(width, height, kbps, fps);
  if (!encoder) return std::unexpected(std::move(encoder.error()));
  return std::make_unique<H264StreamEncoder>(std::move(*encoder));
}

std::uint32_t clamp_stream_rate(std::uint8_t fps) { return std::clamp<std::uint32_t>(fps, 1, 60); }

std::uint32_t stream_interval_ms(std::uint32_t rate) {
  return 1000 / std::max<std::uint32_t>(rate, 1);
}

void encoder_thread(EncoderThreadParams params) {
  EncoderRun run(std::move(params));
  run.run();
}

void log_encoder_yield(const std::shared_ptr<StreamLines>& lines, std::uint32_t session_id,
                       std::uint64_t units) {
  const auto held = admit_stream_line(lines, StreamLines::Kind::Yield);
  if (!held) return;
  ov::log::get("ov_host")->info("会话 {} 编码线程让出（换画质或停流，连接保持，累计编码 {} 帧）{}",
                                session_id, units, held_back_note(*held));
}

}  // namespace ov::host
