#pragma once
// A subscriber of its own on an in-process host's capture hub, beside the streams' encoder
// threads: every captured picture goes to `look` on the tap's thread, with the instant it
// arrived, so a benchmark can note when the host first captured a change it made.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "host/stream/capture_hub.h"
#include "host/stream/stop_flag.h"
#include "runtime/channel.h"

namespace ov::bench {

class CaptureTap {
 public:
  using Look =
      std::function<void(const host::SharedCaptureFrame&, std::chrono::steady_clock::time_point)>;

  CaptureTap(host::CaptureHub& hub, Look look) : look_(std::move(look)) {
    auto [sender, receiver] = rt::channel<host::SharedCaptureFrame>(host::kCaptureChannelCapacity);
    {
      const std::lock_guard lock(hub.lock);
      hub.subscribers.push_back(host::CaptureSubscriber{std::move(sender), stop_, 0});
    }
    thread_ = std::thread([this, rx = std::move(receiver)]() mutable {
      while (!stop_->load()) {
        auto picture = rx.blocking_recv_for(std::chrono::milliseconds(50));
        if (picture) look_(*picture, std::chrono::steady_clock::now());
      }
    });
  }
  CaptureTap(const CaptureTap&) = delete;
  CaptureTap& operator=(const CaptureTap&) = delete;
  /// The capture thread drops the subscriber at its next pass.
  ~CaptureTap() {
    stop_->store(true);
    thread_.join();
  }

 private:
  Look look_;
  host::StopFlag stop_ = host::make_stop_flag();
  std::thread thread_;
};

}  // namespace ov::bench
