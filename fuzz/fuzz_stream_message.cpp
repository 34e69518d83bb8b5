// The controller's handling of what a host sends during a stream, fed arbitrary
// plaintexts sealed under the session's key as a host would seal them: each frame is
// opened (a grant lands in the token slot), the key-frame gate counts a wait taken from
// the input, the message is handled (Video decoded through the gate) and, at the end, the
// statistics block is printed. The counters must agree with each other whatever arrives.
//
// Input: records of [wait, in units of 50 µs: u8][length: u16 little-endian][plaintext];
// the last record takes what is left.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <variant>

#include "controller/cli/stream_stats_report.h"
#include "controller/stream/stream_receive.h"
#include "link/incoming_frame.h"
#include "log/log.h"
#include "sealed_input.h"

namespace {

using ov::controller::StreamEvent;
using ov::fuzzing::require;

/// One decoder for the whole run: making one costs about 20 ms here, and a decoder must
/// survive whatever came before in a long stream anyway. An input that fails alone
/// reproduces with -runs=1; one that needs its predecessors shows in the crash's log.
ov::codec::H264Decoder& stream_decoder() {
  static ov::codec::H264Decoder decoder = [] {
    auto made = ov::codec::H264Decoder::create();
    require(made.has_value());
    return std::move(*made);
  }();
  return decoder;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ov::log::init(ov::log::Console::Stderr);
  // The receiver's log lines would drown the fuzzer's own output.
  ov::log::get("ov_controller")->set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ov::codec::H264Decoder& decoder = stream_decoder();
  ov::controller::StreamStats stats;
  ov::controller::KeyframeGate gate;
  ov::link::TokenSlot slot;
  std::chrono::nanoseconds waited{0};
  const ov::controller::StreamEventConsumer consume = [](StreamEvent event) {
    if (const auto* frame = std::get_if<StreamEvent::Frame>(&event.value)) {
      require(frame->width > 0 && frame->height > 0);
      require(frame->rgba.size() == std::size_t{frame->width} * frame->height * 4);
      require(frame->rgba.back() == 255);  // alpha of the last pixel: the bytes are there
    }
  };

  const ov::ByteView input(data, size);
  for (std::size_t at = 0; at < input.size();) {
    const auto wait = std::chrono::microseconds(50) * input[at];
    std::size_t length = input.size() - at - 1;
    at += 1;
    if (input.size() - at >= 2) {
      length =
          std::min<std::size_t>(input[at] | std::size_t{input[at + 1]} << 8, input.size() - at - 2);
      at += 2;
    }
    const ov::ByteView plaintext = input.subspan(at, length);
    at += length;

    ov::protocol::Frame frame{ov::protocol::FrameType::Bridge,
                              ov::fuzzing::sealed_payload(plaintext)};
    auto opened = ov::link::filter_incoming_frame(ov::fuzzing::fuzz_key(), slot, std::move(frame));
    if (!opened || !*opened) continue;  // not a message, or a grant kept in the slot
    waited += wait;
    gate.record_wait(wait);
    const bool was_closed = gate.skip_until_keyframe;
    const auto packets_before = stats.packets;
    const auto decoded_before = stats.decoded_frames;
    const bool ended =
        ov::controller::handle_stream_message(std::move(**opened), decoder, stats, gate, consume);
    // At most one picture per access unit, and none from a packet the gate dropped.
    require(stats.decoded_frames - decoded_before <= stats.packets - packets_before);
    if (was_closed && !gate.skip_until_keyframe) require(stats.keyframes > 0);
    if (ended) break;
  }

  require(stats.keyframes <= stats.packets);
  require(stats.decoded_frames <= stats.packets);
  require(stats.has_keyframe == (stats.keyframes > 0));
  if (slot) require(!ov::crypto::is_zero(slot->bytes()));
  stats.elapsed = waited;
  std::ostringstream block;
  ov::controller::print_stream_stats(stats, "P1 直连", block);
  require(!block.str().empty());
  return 0;
}
