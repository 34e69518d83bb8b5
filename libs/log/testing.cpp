/*
 * Implements log capture for tests. Each Capture adds a sink to the shared sink list and a level
 * override for its target, and removes both when destroyed. Its Sink keeps only lines whose logger
 * name lies within the target and stores them under its own mutex. It signals a condition variable
 * so wait_for can block until a matching line arrives. The query methods read a copy of the
 * records.
 */
#include "log/testing.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

#include "log/filter.h"
#include "log/registry.h"

namespace ov::log::testing {

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit Sink(std::string target) : target_(std::move(target)) {}

  std::vector<Record> records() const {
    std::lock_guard lock(records_m_);
    return records_;
  }
  bool wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(records_m_);
    // The predicate rescans all records on each wake, so a line stored before the call satisfies
    // it at once.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : records_) {
        if (r.text.find(fragment) != std::string::npos) return true;
      }
      return false;
    });
  }
  void clear() {
    std::lock_guard lock(records_m_);
    records_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    // Through the shared list the sink receives every logger's lines, so lines from other targets
    // are dropped here.
    if (!target_within(name, target_)) return;
    {
      std::lock_guard lock(records_m_);
      records_.push_back(
          {std::string(name), msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    // Notifies after the lock is released, so a woken waiter can take it at once.
    cv_.notify_all();
  }
  void flush_() override {}

 private:
  std::string target_;
  mutable std::mutex records_m_;
  mutable std::condition_variable cv_;
  std::vector<Record> records_;
};

Capture::Capture(std::string target, spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>(target)),
      override_id_(detail::add_level_override(std::move(target), level)) {
  detail::add_sink(sink_);
}

Capture::~Capture() {
  // Removing the sink first stops capture before the extra verbosity is withdrawn.
  detail::remove_sink(sink_);
  detail::remove_level_override(override_id_);
}

std::vector<Record> Capture::records() const { return sink_->records(); }

std::vector<std::string> Capture::texts() const {
  std::vector<std::string> out;
  // records() returns a copy, so its texts can be moved out.
  for (auto& r : sink_->records()) out.push_back(std::move(r.text));
  return out;
}

bool Capture::contains(std::string_view fragment) const {
  for (const auto& r : sink_->records()) {
    if (r.text.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool Capture::wait_for(std::string_view fragment, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(fragment, timeout);
}

void Capture::clear() { sink_->clear(); }

}  // namespace ov::log::testing
