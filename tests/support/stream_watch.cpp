/*
 * watch_stream runs one controller session against a host: connect, create a decoder, send
 * StreamStart, then receive messages until the deadline and pass each to handle_stream_message.
 * That handler's consumer callback timestamps every decoded picture. A failure before the loop, or
 * a failing read, returns that error. The loop also stops when receive_until yields no message or
 * the handler returns true. StreamStop is sent afterwards and its result ignored.
 */
#include "tests/support/stream_watch.h"

#include <algorithm>
#include <utility>

#include "codec/h264_decoder.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "controller/stream/stream_receive.h"
#include "session/session_message.h"

namespace ov::testsupport {

using Clock = std::chrono::steady_clock;
using session::SessionMessage;

asio::awaitable<Result<StreamWatch>> watch_stream(asio::ip::tcp::endpoint host, std::string code,
                                                  std::uint32_t device_id, Clock::duration duration,
                                                  std::uint8_t fps) {
  // A loaded machine running the sanitizer build answers a handshake slowly.
  const controller::HandshakeTiming timing{.answer_wait = std::chrono::seconds(10)};
  auto link = co_await controller::connect_direct(host, std::move(code), device_id, timing);
  if (!link) co_return std::unexpected(std::move(link.error()));
  auto decoder = codec::H264Decoder::create();
  if (!decoder) co_return std::unexpected(Error::from(decoder.error()));
  SessionMessage start_request(SessionMessage::StreamStart{fps, 1});
  if (auto sent = co_await controller::send_message(&*link, std::move(start_request)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }

  StreamWatch watch;
  const auto started = Clock::now();
  auto last = started;
  // Only Frame events count. A gap is measured only from the second picture on, because the wait
  // for the first goes into `first`: pictures at 100, 133 and 400 ms give first 100 ms and
  // longest_gap 267 ms.
  const auto note = [&](controller::StreamEvent event) {
    if (!std::holds_alternative<controller::StreamEvent::Frame>(event.value)) return;
    const auto now = Clock::now();
    if (watch.first) watch.longest_gap = std::max(watch.longest_gap, now - last);
    if (!watch.first) watch.first = now - started;
    last = now;
    ++watch.decoded;
  };
  const controller::StreamEventConsumer consume(note);
  controller::StreamStats stats;
  controller::KeyframeGate gate;
  const auto deadline = started + duration;
  while (Clock::now() < deadline) {
    const auto wait_start = Clock::now();
    auto message = co_await controller::receive_until(&link->read_half(), link->key(),
                                                      &link->token_slot(), deadline);
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (!*message) break;
    gate.record_wait(Clock::now() - wait_start);
    if (controller::handle_stream_message(std::move(**message), *decoder, stats, gate, consume)) {
      break;
    }
  }
  // The last stretch from the final picture (or from the start when none came) to the end counts
  // as a gap too, so a watch with no pictures reports about its whole length.
  watch.longest_gap = std::max(watch.longest_gap, Clock::now() - last);
  SessionMessage stop_request(SessionMessage::StreamStop{});
  (void)co_await controller::send_message(&*link, std::move(stop_request));
  co_return watch;
}

}  // namespace ov::testsupport
