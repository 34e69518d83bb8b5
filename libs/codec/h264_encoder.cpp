/*
 * Builds the encoder for one stream by choosing a backend. Unless OV_ENCODER forces software, it
 * makes the system encoder, smoke-tests it on black pictures, drops that instance and makes a
 * fresh one to return. Any failure along the way is logged as a warning and falls back to the
 * OpenH264 backend. Each BGRA picture is converted into a planar buffer kept for the stream's life
 * and handed to the chosen backend. Key-frame requests and backend names pass straight through.
 */
#include "codec/h264_encoder.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "codec/annex_b.h"
#include "codec/color.h"
#include "codec/encoder_backend.h"
#include "log/log.h"

namespace ov::codec {

namespace {

// True only when OV_ENCODER holds exactly four characters that spell "soft" once ASCII upper case
// is folded down; unset or any other length means no forcing.
bool software_forced() {
  const char* value = std::getenv("OV_ENCODER");
  if (value == nullptr) return false;
  const std::string_view text(value);
  if (text.size() != 4) return false;
  std::string lower;
  for (const char c : text)
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "soft";
}

}  // namespace

std::expected<bool, CodecError> smoke_test(EncoderBackend& encoder, unsigned width,
                                           unsigned height) {
  const std::size_t y_size = std::size_t{width} * height;
  // A black picture in studio range: luma 16, chroma 128. For 1920×1080 that is 2073600 luma bytes
  // plus 2 × 960 × 540 = 1036800 chroma bytes.
  Bytes black(y_size + 2 * std::size_t{width / 2} * (height / 2), 128);
  std::fill(black.begin(), black.begin() + static_cast<std::ptrdiff_t>(y_size), std::uint8_t{16});
  // Up to 8 tries, each forcing a key frame and using the try number as timestamp; an encoder
  // error ends the test at once as an error rather than false.
  for (std::uint64_t attempt = 0; attempt < 8; ++attempt) {
    encoder.force_keyframe();
    auto packets = encoder.encode(black, attempt);
    if (!packets) return std::unexpected(packets.error());
    for (const auto& packet : *packets) {
      // NAL type 7 is the sequence parameter set, so success needs a key packet that carries one.
      if (packet.key && packet.data.size() >= 5 && contains_nal(packet.data, 7)) return true;
    }
  }
  return false;
}

H264Encoder::H264Encoder(std::unique_ptr<EncoderBackend> backend, unsigned width, unsigned height)
    : backend_(std::move(backend)), width_(width), height_(height) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;

std::expected<H264Encoder, CodecError> H264Encoder::create(unsigned width, unsigned height,
                                                           std::uint32_t kbps, float fps) {
  // Clearing the low bit drops an odd last row or column, e.g. 1365 becomes 1364.
  width &= ~1u;
  height &= ~1u;
  auto logger = log::get("ov_codec");
  if (!software_forced()) {
    auto tested = make_system_encoder(width, height, kbps, fps);
    if (!tested) {
      logger->warn("MF 硬编不可用，回退 openh264：{}{}", tested.error().display(),
                   kSystemEncoderNote);
    } else {
      auto passed = smoke_test(**tested, width, height);
      // The tested instance is destroyed before the fresh one is made, so the stream never starts
      // from an encoder that has already consumed the black pictures.
      tested->reset();
      if (!passed) {
        logger->warn("MF 冒烟编码失败，回退 openh264：{}{}", passed.error().display(),
                     kSystemEncoderNote);
      } else if (!*passed) {
        logger->warn("MF 未产出带 SPS 的 IDR，回退 openh264{}", kSystemEncoderNote);
      } else if (auto fresh = make_system_encoder(width, height, kbps, fps); !fresh) {
        logger->warn("MF 重建失败，回退 openh264：{}{}", fresh.error().display(),
                     kSystemEncoderNote);
      } else {
        return H264Encoder(std::move(*fresh), width, height);
      }
    }
  }
  // Reached when software is forced or when any system step failed.
  auto soft = make_openh264_encoder(width, height, kbps, fps);
  if (!soft) return std::unexpected(soft.error());
  logger->info("H264(openh264) 编码器就绪: {}x{}@{}kbps max_fps={}", width, height, kbps, fps);
  return H264Encoder(std::move(*soft), width, height);
}

std::expected<std::vector<EncodedPacket>, CodecError> H264Encoder::encode(
    ByteView bgra, std::uint64_t timestamp_ms, std::size_t stride) {
  // One planar buffer for the stream's life: a fresh one per picture would cost the
  // allocator and the page faults of megabytes each time.
  i420_.resize(i420_size(width_, height_));
  // A false result means the buffer is too short for the picture at this stride; nothing else has
  // changed, so the encoder stays usable.
  if (!bgra_to_i420(bgra, width_, height_, stride, i420_)) {
    return std::unexpected(CodecError::encode(
        fmt::format("编码失败: 画面数据不足 ({} 字节, {}x{})", bgra.size(), width_, height_)));
  }
  return backend_->encode(i420_, timestamp_ms);
}

void H264Encoder::force_keyframe() { backend_->force_keyframe(); }

std::string_view H264Encoder::backend_name() const { return backend_->name(); }

std::string_view H264Encoder::backend_real_name() const { return backend_->real_name(); }

}  // namespace ov::codec
