#pragma once
// The console controller's glass to glass over a host, for figures side by side with the
// desktop application's: an in-process controller dials the host directly on 127.0.0.1 at
// 30 pictures/s and quality tier 1, decodes every Video message with the stream receiver's
// own handling, and notes when a decoded picture first shows the colour just painted into
// a square of the host's screen. Both instants are on this process's steady clock.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/x_painter.h"
#include "codec/h264_decoder.h"
#include "controller/connect/dial.h"
#include "controller/connect/session_link.h"
#include "controller/stream/stream_receive.h"
#include "runtime/runtime.h"
#include "session/session_message.h"

namespace ov::bench {

/// A square of the host's screen, in the host's pixels.
struct HostSquare {
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t side = 0;
  std::uint16_t screen_width = 0;
  std::uint16_t screen_height = 0;
};

/// What the controller and the painter share.
struct ConsoleProbe {
  std::mutex mutex;
  std::condition_variable changed;
  bool streaming = false;  // the first key frame was decoded
  bool pending = false;    // a change is painted and not yet seen decoded
  std::uint32_t colour = 0;
  std::optional<std::chrono::steady_clock::time_point> seen;
  bool finished = false;  // the painter is done, or the controller gave up
  std::string error;
};

/// Whether the decoded picture shows `rgb` in the middle of `square` (8×8 pixels averaged;
/// the tier may have scaled the picture).
inline bool console_shows(const controller::StreamEvent::Frame& f, const HostSquare& square,
                          std::uint32_t rgb) {
  const unsigned cx = (square.x + square.side / 2u) * f.width / square.screen_width;
  const unsigned cy = (square.y + square.side / 2u) * f.height / square.screen_height;
  if (cx < 4 || cy < 4 || cx + 4 > f.width || cy + 4 > f.height) return false;
  int sum[3] = {0, 0, 0};
  for (unsigned y = cy - 4; y < cy + 4; ++y) {
    for (unsigned x = cx - 4; x < cx + 4; ++x) {
      const std::uint8_t* p = f.rgba.data() + (std::size_t{y} * f.width + x) * 4;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
  }
  for (int c = 0; c < 3; ++c) {
    if (std::abs(sum[c] / 64 - static_cast<int>((rgb >> (16 - 8 * c)) & 0xFF)) > 48) return false;
  }
  return true;
}

/// The controller: streams until the painter is finished.
inline asio::awaitable<void> console_controller(asio::ip::tcp::endpoint host, std::string code,
                                                std::uint32_t device, HostSquare square,
                                                ConsoleProbe* probe) {
  using namespace std::chrono_literals;
  const auto fail = [probe](std::string error) {
    const std::lock_guard lock(probe->mutex);
    probe->error = std::move(error);
    probe->finished = true;
    probe->changed.notify_all();
  };
  auto link = co_await controller::dial_direct(host, std::move(code), std::nullopt, device);
  auto decoder = codec::H264Decoder::create();
  if (!link || !decoder) {
    fail(link ? "decoder" : "dial: " + link.error().chain());
    co_return;
  }
  session::SessionMessage start(session::SessionMessage::StreamStart{30, 1});
  if (auto sent = co_await controller::send_message(&*link, std::move(start)); !sent) {
    fail("StreamStart: " + sent.error().chain());
    co_return;
  }
  controller::StreamStats stats;
  controller::KeyframeGate gate;
  const controller::StreamEventConsumer consume([&](controller::StreamEvent event) {
    const auto* frame = std::get_if<controller::StreamEvent::Frame>(&event.value);
    if (frame == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(probe->mutex);
    probe->streaming = true;
    if (probe->pending && console_shows(*frame, square, probe->colour)) {
      probe->seen = now;
      probe->pending = false;
    }
    probe->changed.notify_all();
  });
  for (;;) {
    {
      const std::lock_guard lock(probe->mutex);
      if (probe->finished) break;
    }
    auto message = co_await controller::recv_message(&*link, 100ms);
    if (!message) {
      fail("receive: " + message.error().chain());
      co_return;
    }
    if (*message &&
        controller::handle_stream_message(std::move(**message), *decoder, stats, gate, consume)) {
      fail("the host ended the stream");
      co_return;
    }
  }
  session::SessionMessage stop(session::SessionMessage::StreamStop{});
  (void)co_await controller::send_message(&*link, std::move(stop));
  session::SessionMessage bye(session::SessionMessage::Bye{"bench done"});
  (void)co_await controller::send_message(&*link, std::move(bye));
}

/// `changes` changes of the square on `display` (colours from `colours`, never the same twice
/// in a row), each a random 40 to 110 ms after the previous one was seen: the milliseconds
/// until the console controller's decoded picture showed each; a change not seen within 2 s
/// is left out. `error` says why the controller stopped early.
inline std::vector<double> console_glass_series(rt::Runtime& runtime, asio::ip::tcp::endpoint host,
                                                std::string code, std::uint32_t device,
                                                const std::string& display, HostSquare square,
                                                std::span<const std::uint32_t> colours, int changes,
                                                std::string& error) {
  using Clock = std::chrono::steady_clock;
  ConsoleProbe probe;
  std::vector<double> seen;
  std::thread painter([&] {
    XPainter x(display);
    std::unique_lock lock(probe.mutex);
    if (!probe.changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return probe.streaming || probe.finished; })) {
      probe.error = "no picture within 10 s";
    }
    lock.unlock();
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> pause_ms(40, 110);
    for (int k = 0; k < changes; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(gen)));
      const std::uint32_t colour = colours[static_cast<std::size_t>(k) % colours.size()];
      lock.lock();
      if (probe.finished || !probe.error.empty()) break;
      probe.pending = true;
      probe.colour = colour;
      probe.seen.reset();
      const auto t0 = Clock::now();
      lock.unlock();
      x.fill(square.x, square.y, square.side, square.side, colour);
      lock.lock();
      if (probe.changed.wait_for(lock, std::chrono::seconds(2),
                                 [&] { return probe.seen.has_value() || probe.finished; }) &&
          probe.seen) {
        seen.push_back(std::chrono::duration<double, std::milli>(*probe.seen - t0).count());
      }
      probe.pending = false;
      lock.unlock();
    }
    lock.lock();
    probe.finished = true;
  });
  runtime.block_on(console_controller(host, std::move(code), device, square, &probe));
  painter.join();
  error = probe.error;
  return seen;
}

}  // namespace ov::bench
