#pragma once
// A test AppHandle: records every event, window request and exit request instead of
// driving windows, and lets a test wait for an event sent from another thread. Thread-safe.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "desktop/app/app_handle.h"
#include "tests/support/eventually.h"

namespace ov::desktop::testing {

struct RecordedEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

/// One window request: `what` is "show", "hide", "focus", "title", "fullscreen" or
/// "resize"; `detail` the title, "true"/"false", or "WxH".
struct WindowRequest {
  std::string what;
  std::string window;
  std::string detail;
  friend bool operator==(const WindowRequest&, const WindowRequest&) = default;
};

/// A page's channel that keeps every message sent to it and, once told to, answers each with
/// the same value (on the sender's thread).
class RecordingFrameChannel final : public FrameChannel {
 public:
  using FrameChannel::send;
  bool send(std::span<const std::uint8_t> message, ChannelAnswer on_answer) override {
    std::optional<nlohmann::ordered_json> answer;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      messages_.emplace_back(message.begin(), message.end());
      answer = answer_;
    }
    if (answer && on_answer) on_answer(*answer);
    return true;
  }
  /// From now on every message is answered with `answer`.
  void answer_with(nlohmann::ordered_json answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  /// From now on sends fail, as when the page went away.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  std::vector<std::vector<std::uint8_t>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::vector<std::uint8_t>> messages_;
  std::optional<nlohmann::ordered_json> answer_;
};

class RecordingAppHandle final : public AppHandle {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }

  void show_window(std::string_view window) override {
    record("show", window, {});
    std::lock_guard lock(mutex_);
    visible_.insert(std::string(window));
  }
  void hide_window(std::string_view window) override {
    record("hide", window, {});
    std::lock_guard lock(mutex_);
    visible_.erase(std::string(window));
  }
  void focus_window(std::string_view window) override { record("focus", window, {}); }
  void set_window_title(std::string_view window, std::string title) override {
    record("title", window, std::move(title));
  }
  void set_fullscreen(std::string_view window, bool on) override {
    record("fullscreen", window, on ? "true" : "false");
  }
  std::expected<void, std::string> resize_window(std::string_view window, int width,
                                                 int height) override {
    record("resize", window, std::to_string(width) + "x" + std::to_string(height));
    std::lock_guard lock(mutex_);
    if (resize_error_) return std::unexpected(*resize_error_);
    return {};
  }
  bool window_visible(std::string_view window) override {
    std::lock_guard lock(mutex_);
    return visible_.contains(std::string(window));
  }

  std::shared_ptr<FrameChannel> frame_channel(const nlohmann::ordered_json& argument) override {
    if (!argument.is_object() || !argument.contains("__ovChannel")) return nullptr;
    const auto& id = argument["__ovChannel"];
    if (!id.is_number_unsigned()) return nullptr;
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id.get<std::uint64_t>());
    return it == channels_.end() ? nullptr : it->second;
  }

  std::optional<std::filesystem::path> choose_file(std::string title) override {
    std::lock_guard lock(mutex_);
    chooser_titles_.push_back(std::move(title));
    return chosen_file_;
  }

  void exit(int code) override {
    std::lock_guard lock(mutex_);
    exit_code_ = code;
  }

  // --- Scripting -------------------------------------------------------------------------

  /// A channel the page "registered": `{"__ovChannel": id}` names it from now on.
  std::shared_ptr<RecordingFrameChannel> add_channel(std::uint64_t id) {
    auto channel = std::make_shared<RecordingFrameChannel>();
    std::lock_guard lock(mutex_);
    channels_[id] = channel;
    return channel;
  }
  /// What choose_file answers (none: the user cancelled).
  void set_chosen_file(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(mutex_);
    chosen_file_ = std::move(path);
  }
  /// Makes resize_window fail with `error` (none: succeed).
  void set_resize_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    resize_error_ = std::move(error);
  }
  void set_visible(std::string_view window, bool visible) {
    std::lock_guard lock(mutex_);
    if (visible) {
      visible_.insert(std::string(window));
    } else {
      visible_.erase(std::string(window));
    }
  }

  // --- Reading ---------------------------------------------------------------------------

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  /// The payloads of `event`, oldest first.
  std::vector<nlohmann::ordered_json> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events_) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  /// Waits until `event` has been sent at least `count` times in all; false on time-out.
  bool wait_for_event(std::string_view event, std::size_t count = 1,
                      std::chrono::steady_clock::duration limit = testsupport::kEventually) const {
    return testsupport::eventually([&] { return payloads(event).size() >= count; }, limit);
  }
  std::vector<WindowRequest> window_requests() const {
    std::lock_guard lock(mutex_);
    return window_requests_;
  }
  std::vector<std::string> chooser_titles() const {
    std::lock_guard lock(mutex_);
    return chooser_titles_;
  }
  /// The code exit() was called with, if it was.
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  bool wait_for_exit(std::chrono::steady_clock::duration limit = testsupport::kEventually) const {
    return testsupport::eventually([&] { return exit_code().has_value(); }, limit);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    window_requests_.clear();
  }

 private:
  void record(std::string what, std::string_view window, std::string detail) {
    std::lock_guard lock(mutex_);
    window_requests_.push_back({std::move(what), std::string(window), std::move(detail)});
  }

  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<WindowRequest> window_requests_;
  std::set<std::string> visible_;
  std::map<std::uint64_t, std::shared_ptr<RecordingFrameChannel>> channels_;
  std::optional<std::filesystem::path> chosen_file_;
  std::optional<std::string> resize_error_;
  std::vector<std::string> chooser_titles_;
  std::optional<int> exit_code_;
};

}  // namespace ov::desktop::testing
