#pragma once
// Helpers of the stream tests: synthetic desktop pictures, a scripted encoder that records
// what it is asked, and opening what the host queued or left in the mailbox.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec_error.h"
#include "host/stream/capture_hub.h"
#include "host/stream/encoder_thread.h"
#include "link/video_mailbox.h"
#include "protocol/frame.h"
#include "runtime/receiver.h"
#include "session/sealing.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::host::testing {

/// A desktop-like BGRA picture: a soft gradient with a light "window" whose place moves
/// with `seed`.
inline SharedCaptureFrame desktop_picture(std::uint32_t width, std::uint32_t height,
                                          std::uint64_t seed = 0) {
  Bytes pixels(std::size_t{width} * height * 4);
  const std::uint32_t left = static_cast<std::uint32_t>(seed * 7 % (width / 2 + 1));
  const std::uint32_t top = static_cast<std::uint32_t>(seed * 5 % (height / 2 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = pixels.data() + (std::size_t{y} * width + x) * 4;
      const bool window = x >= left && x < left + width / 3 && y >= top && y < top + height / 3;
      p[0] = window ? 235 : static_cast<std::uint8_t>(90 + 60 * y / height);
      p[1] = window ? 235 : static_cast<std::uint8_t>(50 + 40 * x / width);
      p[2] = window ? 230 : 40;
      p[3] = 255;
    }
  }
  SharedCaptureFrame frame;
  frame.pixels = capture::share_pixels(std::move(pixels));
  frame.stamp_ms = seed;
  frame.grab_ms = 3;
  frame.width = width;
  frame.height = height;
  frame.dirty = true;
  return frame;
}

/// What a ScriptedEncoder was asked, shared with the test.
struct EncoderScript {
  std::mutex m;
  bool fail_create = false;
  bool fail_encode = false;
  std::vector<std::pair<unsigned, unsigned>> created;  ///< sizes asked of the factory
  std::vector<std::uint64_t> stamps;                   ///< time stamps of encode calls
  std::vector<std::chrono::steady_clock::time_point> at;
  int key_requests = 0;
  int empty_results = 0;  ///< this many encodes give no unit first
  int units_per_encode = 1;

  std::size_t encodes() {
    std::lock_guard lock(m);
    return stamps.size();
  }
  std::vector<std::uint64_t> encoded_stamps() {
    std::lock_guard lock(m);
    return stamps;
  }
};

/// An encoder that makes one small unit per picture (a key frame when one was asked for).
class ScriptedEncoder final : public StreamEncoder {
 public:
  explicit ScriptedEncoder(std::shared_ptr<EncoderScript> script) : script_(std::move(script)) {}
  [[nodiscard]] std::expected<std::vector<codec::EncodedPacket>, codec::CodecError> encode(
      ByteView, std::uint64_t timestamp_ms, std::size_t) override {
    std::lock_guard lock(script_->m);
    if (script_->fail_encode) return std::unexpected(codec::CodecError::encode("scripted failure"));
    script_->stamps.push_back(timestamp_ms);
    script_->at.push_back(std::chrono::steady_clock::now());
    std::vector<codec::EncodedPacket> units;
    if (script_->empty_results > 0) {
      --script_->empty_results;
      return units;
    }
    for (int i = 0; i < script_->units_per_encode; ++i) {
      codec::EncodedPacket unit;
      unit.data = Bytes{0, 0, 0, 1, static_cast<std::uint8_t>(key_next_ ? 0x65 : 0x41), 1, 2, 3};
      unit.timestamp_ms = timestamp_ms;
      key_next_ = false;
      units.push_back(std::move(unit));
    }
    return units;
  }
  void force_keyframe() override {
    std::lock_guard lock(script_->m);
    ++script_->key_requests;
    key_next_ = true;
  }
  std::string_view backend_name() const override { return "scripted"; }
  std::string_view backend_real_name() const override { return "scripted"; }

 private:
  std::shared_ptr<EncoderScript> script_;
  bool key_next_ = false;
};

inline EncoderFactory scripted_factory(std::shared_ptr<EncoderScript> script) {
  return [script](unsigned w, unsigned h, std::uint32_t,
                  float) -> std::expected<std::unique_ptr<StreamEncoder>, codec::CodecError> {
    {
      std::lock_guard lock(script->m);
      script->created.emplace_back(w, h);
      if (script->fail_create)
        return std::unexpected(codec::CodecError::encode("scripted refusal"));
    }
    return std::make_unique<ScriptedEncoder>(script);
  };
}

/// Opens a Bridge frame sealed under `key`.
inline std::optional<session::SessionMessage> open_frame(const session::SessionKey& key,
                                                         const protocol::Frame& frame) {
  auto opened = session::open_message(key, frame.payload);
  if (!opened || !opened->has_value()) return std::nullopt;
  return std::move(*opened);
}

/// The next message queued on a link within `limit`, opened.
inline std::optional<session::SessionMessage> next_message(rt::Receiver<protocol::Frame>& link,
                                                           const session::SessionKey& key,
                                                           std::chrono::milliseconds limit) {
  auto frame = link.blocking_recv_for(limit);
  if (!frame) return std::nullopt;
  return open_frame(key, *frame);
}

/// The Video waiting in the mailbox, if any (taken out).
inline std::optional<session::SessionMessage::Video> take_video(link::VideoMailbox& mailbox,
                                                                const session::SessionKey& key) {
  auto frame = link::take_mailbox_frame(mailbox);
  if (!frame) return std::nullopt;
  auto message = open_frame(key, *frame);
  if (!message) return std::nullopt;
  if (auto* video = std::get_if<session::SessionMessage::Video>(&message->value))
    return std::move(*video);
  return std::nullopt;
}

}  // namespace ov::host::testing
