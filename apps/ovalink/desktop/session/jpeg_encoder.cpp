#include "desktop/session/jpeg_encoder.h"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <memory>

namespace ov::desktop {

namespace {

struct CompressorDeleter {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Compressor = std::unique_ptr<void, CompressorDeleter>;

struct TjBufferDeleter {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

/// One compressor and one output buffer per thread of the blocking pool, kept between
/// pictures: the buffer grows to the largest picture once instead of once per picture.
struct JpegScratch {
  Compressor compressor{tjInitCompress()};
  std::unique_ptr<unsigned char, TjBufferDeleter> buffer;
  unsigned long capacity = 0;
};

std::string encoder_message(void* handle) {
  return fmt::format("JPEG 编码失败：{}", tjGetErrorStr2(handle));
}

}  // namespace

std::expected<void, std::string> append_jpeg(std::vector<std::uint8_t>& out,
                                             std::span<const std::uint8_t> rgba,
                                             std::uint16_t width, std::uint16_t height,
                                             int quality) {
  thread_local JpegScratch scratch;
  if (!scratch.compressor) return std::unexpected(encoder_message(nullptr));
  if (width == 0 || height == 0 || rgba.size() < std::size_t{width} * height * 4) {
    return std::unexpected(
        fmt::format("JPEG 编码失败：{}×{} 的画面只有 {} 字节", width, height, rgba.size()));
  }
  unsigned char* buffer = scratch.buffer.release();
  unsigned long size = scratch.capacity;
  const int failed = tjCompress2(scratch.compressor.get(), rgba.data(), width, 0, height, TJPF_RGBA,
                                 &buffer, &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
  // The encoder may have grown (reallocated) the buffer even when it failed.
  scratch.buffer.reset(buffer);
  if (failed != 0) {
    scratch.capacity = 0;
    scratch.buffer.reset();
    return std::unexpected(encoder_message(scratch.compressor.get()));
  }
  scratch.capacity = std::max(scratch.capacity, size);
  out.insert(out.end(), buffer, buffer + size);
  return {};
}

}  // namespace ov::desktop
