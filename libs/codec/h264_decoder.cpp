#include "codec/h264_decoder.h"

#include <fmt/format.h>
#include <wels/codec_api.h>

#include <string>
#include <utility>

#include "codec/color.h"
#include "codec/warm_up_stream.h"

namespace ov::codec {

namespace {

std::string describe(long status) { return fmt::format("OpenH264 状态 {:#x}", status); }

// The size a new decoder sets itself up for: the default tier's picture of every 16:9
// screen from 1080p up.
constexpr unsigned kWarmUpWidth = 1920;
constexpr unsigned kWarmUpHeight = 1080;

}  // namespace

struct H264Decoder::Impl {
  ISVCDecoder* decoder = nullptr;
  bool initialised = false;
  Bytes spare;    // the next picture's buffer, when the caller handed one back
  Bytes scratch;  // the colour conversion's working room

  ~Impl() {
    if (decoder == nullptr) return;
    if (initialised) decoder->Uninitialize();
    WelsDestroyDecoder(decoder);
  }
};

H264Decoder::H264Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H264Decoder::H264Decoder(H264Decoder&&) noexcept = default;
H264Decoder& H264Decoder::operator=(H264Decoder&&) noexcept = default;
H264Decoder::~H264Decoder() = default;

std::expected<H264Decoder, CodecError> H264Decoder::create() {
  auto fail = [](const std::string& detail) {
    return std::unexpected(CodecError::decode(fmt::format("创建解码器失败: {}", detail)));
  };
  auto impl = std::make_unique<Impl>();
  if (const long rc = WelsCreateDecoder(&impl->decoder); rc != 0 || impl->decoder == nullptr) {
    impl->decoder = nullptr;
    return fail(describe(rc));
  }
  SDecodingParam param{};
  param.eEcActiveIdc = ERROR_CON_DISABLE;
  param.bParseOnly = false;
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  if (const long rc = impl->decoder->Initialize(&param); rc != 0) return fail(describe(rc));
  impl->initialised = true;
  // Multi-threaded decoding crashes in this library version: keep it on the caller's thread.
  int trace = WELS_LOG_QUIET;
  int threads = 0;
  int concealment = ERROR_CON_DISABLE;
  if (const long rc = impl->decoder->SetOption(DECODER_OPTION_TRACE_LEVEL, &trace); rc != 0) {
    return fail(describe(rc));
  }
  if (const long rc = impl->decoder->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads); rc != 0) {
    return fail(describe(rc));
  }
  if (const long rc = impl->decoder->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
      rc != 0) {
    return fail(describe(rc));
  }
  H264Decoder decoder(std::move(impl));
  // The library sets up and touches its picture store, and the conversion its RGBA buffer,
  // which becomes the first real picture's. Should this fail, the first picture pays.
  auto warm = decoder.decode(warm_up_stream(kWarmUpWidth, kWarmUpHeight));
  if (warm && !warm->empty()) decoder.recycle(std::move(warm->front()));
  return decoder;
}

void H264Decoder::recycle(DecodedFrame&& frame) {
  if (frame.rgba.capacity() > impl_->spare.capacity()) impl_->spare = std::move(frame.rgba);
}

std::expected<std::vector<DecodedFrame>, CodecError> H264Decoder::decode(ByteView access_unit) {
  auto fail = [](const std::string& detail) {
    return std::unexpected(CodecError::decode(fmt::format("解码失败: {}", detail)));
  };
  ISVCDecoder* decoder = impl_->decoder;
  unsigned char* planes[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info{};
  const DECODING_STATE state = decoder->DecodeFrameNoDelay(
      access_unit.data(), static_cast<int>(access_unit.size()), planes, &info);
  if (state != dsErrorFree) return fail(describe(state));
  if (info.iBufferStatus != 1) {
    int remaining = 0;
    if (const long rc =
            decoder->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
        rc != 0) {
      return fail(describe(rc));
    }
    if (remaining <= 0) return std::vector<DecodedFrame>{};
    info = SBufferInfo{};
    if (const DECODING_STATE rc = decoder->FlushFrame(planes, &info); rc != dsErrorFree) {
      return fail(describe(rc));
    }
    if (info.iBufferStatus != 1) {
      return fail("Buffer status invalid, we have outstanding frames but failed to flush them.");
    }
  }
  if (planes[0] == nullptr || planes[1] == nullptr || planes[2] == nullptr) {
    return std::vector<DecodedFrame>{};
  }
  const auto& buffer = info.UsrData.sSystemBuffer;
  const I420View view{
      .y = planes[0],
      .u = planes[1],
      .v = planes[2],
      .y_stride = static_cast<std::size_t>(buffer.iStride[0]),
      .u_stride = static_cast<std::size_t>(buffer.iStride[1]),
      .v_stride = static_cast<std::size_t>(buffer.iStride[1]),
      .width = static_cast<unsigned>(buffer.iWidth),
      .height = static_cast<unsigned>(buffer.iHeight),
  };
  // A damaged sequence header can describe a picture with no rows or no columns, or planes
  // narrower than the picture: nothing a viewer could show, and the conversion would read
  // outside the planes.
  if (view.width == 0 || view.height == 0 || view.y_stride < view.width ||
      view.u_stride < (std::size_t{view.width} + 1) / 2) {
    return fail(fmt::format("invalid picture {}x{} (strides {}, {})", view.width, view.height,
                            view.y_stride, view.u_stride));
  }
  Bytes rgba = std::exchange(impl_->spare, Bytes());
  rgba.resize(std::size_t{view.width} * view.height * 4);
  i420_to_rgba(view, rgba, impl_->scratch);
  std::vector<DecodedFrame> frames;
  frames.push_back(DecodedFrame{std::move(rgba), view.width, view.height});
  return frames;
}

}  // namespace ov::codec
