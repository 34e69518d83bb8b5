// Frame::decode on arbitrary bytes: it must never crash, and every buffer it accepts must
// encode back to exactly the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ov::protocol;
  const ov::ByteView input(data, size);
  auto frame = Frame::decode(input);
  if (!frame) {
    (void)frame.error().display();
    (void)frame.error().debug_pretty();
    return 0;
  }
  const ov::Bytes back = frame->encode();
  if (back.size() != size || !std::equal(back.begin(), back.end(), input.begin())) std::abort();
  if (!is_frame_type(static_cast<std::uint8_t>(frame->frame_type))) std::abort();
  if (frame->payload.size() > kMaxPayload) std::abort();
  (void)frame_type_name(frame->frame_type);
  return 0;
}
