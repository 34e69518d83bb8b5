#pragma once
// Internal to the logging library: a sink appending to a file descriptor it owns.

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace ov::log::detail {

class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  int fd_;
};

/// Opens `path` for appending as add_file_sink describes; the descriptor on success.
[[nodiscard]] Result<int> open_log_file(const std::filesystem::path& path);

}  // namespace ov::log::detail
