/*
 * Test doubles for the shell. RecordingAppHandle keeps emitted events, window requests and the
 * exit code behind one mutex, and returns copies so tests can poll from the test thread while
 * runtime jobs emit. Its other shell calls give fixed answers. RecordingFrameChannel keeps every
 * message it is sent, and after close() it still keeps them but reports failure.
 */
#pragma once
// What the session's tests share: a recording AppHandle and FrameChannel, and the
// application state the commands run against.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/app/app_handle.h"
#include "desktop/app/app_state.h"
#include "tests/support/eventually.h"

namespace ov::desktop::testing {

struct RecordedEvent {
  std::string event;
  nlohmann::json payload;
};

/// Records what the commands ask of the shell. Thread-safe.
class RecordingAppHandle final : public AppHandle {
 public:
  // The event name is copied into a string because the view may not outlive the call.
  void emit(std::string_view event, const nlohmann::json& payload) override {
    std::lock_guard lock(m_);
    events_.push_back({std::string(event), payload});
  }
  void show_window(std::string_view window) override { note("show", window); }
  void hide_window(std::string_view window) override { note("hide", window); }
  void focus_window(std::string_view window) override { note("focus", window); }
  void set_window_title(std::string_view window, std::string title) override {
    note("title", std::string(window) + "=" + title);
  }
  void set_fullscreen(std::string_view window, bool on) override {
    note(on ? "fullscreen" : "windowed", window);
  }
  // Fixed answers: a resize always succeeds, no window is ever visible, there is no frame channel
  // and no file is chosen.
  std::expected<void, std::string> resize_window(std::string_view, int, int) override { return {}; }
  bool window_visible(std::string_view) override { return false; }
  std::shared_ptr<FrameChannel> frame_channel(const nlohmann::json&) override { return nullptr; }
  std::optional<std::filesystem::path> choose_file(std::string) override { return std::nullopt; }
  // Only records the code and does not end the process; a later call overwrites the earlier one.
  void exit(int code) override {
    std::lock_guard lock(m_);
    exit_code_ = code;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  /// The payloads of `event`, oldest first.
  std::vector<nlohmann::json> payloads(std::string_view event) const {
    std::vector<nlohmann::json> out;
    // Filters a copy from events(), so the lock is not held while comparing.
    for (const auto& e : events()) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  /// Waits until `event` was emitted `count` times.
  bool wait_for(std::string_view event, std::size_t count = 1) const {
    // Passes once at least count payloads exist, so extra emissions do not fail it. It gives up
    // after 20 s.
    return testsupport::eventually([&] { return payloads(event).size() >= count; },
                                   std::chrono::seconds(20));
  }
  std::vector<std::string> window_requests() const {
    std::lock_guard lock(m_);
    return windows_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(m_);
    return exit_code_;
  }

 private:
  // Entries read as "<what> <window>"; for example, a title call for window "main" with title "Hi"
  // gives "title main=Hi".
  void note(std::string_view what, std::string_view window) {
    std::lock_guard lock(m_);
    windows_.push_back(std::string(what) + " " + std::string(window));
  }
  // mutable, so the const readers can lock it.
  mutable std::mutex m_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> windows_;
  std::optional<int> exit_code_;
};

/// A page's channel that keeps every message.
class RecordingFrameChannel final : public FrameChannel {
 public:
  // The message is stored even when the channel is closed. The return value is only whether the
  // channel was still open.
  bool send(std::span<const std::uint8_t> message) override {
    std::lock_guard lock(m_);
    messages_.emplace_back(message.begin(), message.end());
    return open_;
  }
  std::vector<std::vector<std::uint8_t>> messages() const {
    std::lock_guard lock(m_);
    return messages_;
  }
  void close() {
    std::lock_guard lock(m_);
    open_ = false;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::vector<std::uint8_t>> messages_;
  bool open_ = true;
};

}  // namespace ov::desktop::testing
