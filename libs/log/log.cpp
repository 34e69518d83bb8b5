/*
 * Keeps one process-wide logging state that hands out named spdlog loggers. Every logger shares a
 * single distributing sink, which holds the console sink, file sinks and test sinks. Each logger's
 * level comes from the OV_LOG filter, made more verbose by any active override covering its
 * target. relevel recomputes every existing logger when the filter or the overrides change.
 * Opening a log file swaps the console sink for an uncoloured one. The free functions forward to
 * this state, and its mutex guards the maps and lists.
 */
#include "log/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "log/console.h"
#include "log/file_sink.h"
#include "log/filter.h"
#include "log/registry.h"

namespace ov::log {

namespace {

// The id lets removal find this exact entry even when several overrides share a target.
struct Override {
  int id;
  std::string target;
  spdlog::level::level_enum level;
};

// Colour is decided from the stream this sink would write to. For Console::None the stderr check
// still runs, but the null sink ignores the mode.
std::shared_ptr<spdlog::sinks::sink> make_console(Console console, bool log_file_open) {
  const bool terminal = ::isatty(console == Console::Stdout ? STDOUT_FILENO : STDERR_FILENO) == 1;
  const auto mode = console_colour(std::getenv("NO_COLOR"), log_file_open, terminal)
                        ? spdlog::color_mode::always
                        : spdlog::color_mode::never;
  std::shared_ptr<spdlog::sinks::sink> sink;
  if (console == Console::None) {
    sink = std::make_shared<spdlog::sinks::null_sink_mt>();
  } else if (console == Console::Stdout) {
    sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
  } else {
    sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  }
  sink->set_pattern(detail::kPattern);
  return sink;
}

class State {
 public:
  // console_stream_ is declared before console_, so its Stderr default is already set when
  // make_console reads it. Loggers therefore work before init().
  State()
      : sinks_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        console_(make_console(console_stream_, false)) {
    sinks_->add_sink(console_);
  }

  std::shared_ptr<spdlog::logger> get(std::string_view target) {
    std::lock_guard lock(m_);
    // Loggers are cached by name, so repeated calls for one target share one logger and its level.
    auto it = loggers_.find(std::string(target));
    if (it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sinks_);
    logger->set_level(level_for(target));
    loggers_.emplace(std::string(target), logger);
    return logger;
  }

  void init(Console stream) {
    std::lock_guard lock(m_);
    // Reading the variable on every call lets a second init pick up a changed OV_LOG and NO_COLOR.
    filter_ = Filter::from_env_value(std::getenv("OV_LOG"));
    console_stream_ = stream;
    replace_console();
    relevel();
  }

  [[nodiscard]] Result<void> add_file(const std::filesystem::path& path) {
    // Keying by the absolute, normalised path makes "logs/a.log" and "./logs/a.log" one file. The
    // key is built before the lock is taken.
    std::string key = std::filesystem::absolute(path).lexically_normal().string();
    std::lock_guard lock(m_);
    // A path already open returns success without opening a second descriptor.
    if (files_.contains(key)) return {};
    auto fd = detail::open_log_file(path);
    if (!fd) return std::unexpected(fd.error());
    auto sink = std::make_shared<detail::FdSink>(*fd);
    sink->set_pattern(detail::kPattern);
    sinks_->add_sink(sink);
    files_.emplace(std::move(key), std::move(sink));
    replace_console();  // plain from now on, like the file
    return {};
  }

  void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    // Test sinks get the same pattern as the others.
    sink->set_pattern(detail::kPattern);
    sinks_->add_sink(sink);
  }
  void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { sinks_->remove_sink(sink); }

  int add_override(std::string target, spdlog::level::level_enum level) {
    std::lock_guard lock(m_);
    // Ids start at 1 and only grow, so a removed id is never reused.
    int id = ++last_override_;
    overrides_.push_back({id, std::move(target), level});
    relevel();
    return id;
  }
  void remove_override(int id) {
    std::lock_guard lock(m_);
    // An unknown id removes nothing but still relevels.
    std::erase_if(overrides_, [id](const Override& o) { return o.id == id; });
    relevel();
  }

 private:
  // The filter's level, made more verbose by any capture covering the target.
  spdlog::level::level_enum level_for(std::string_view target) const {
    auto level = filter_.level_for(target);
    for (const auto& o : overrides_) {
      // spdlog orders trace lowest, so std::min picks the more verbose level. For example, filter
      // warn with a trace override gives trace.
      if (target_within(target, o.target)) level = std::min(level, o.level);
    }
    return level;
  }
  // Caller holds m_.
  void replace_console() {
    // The new console is built before the old one is removed, and colour is off whenever any file
    // is open.
    auto console = make_console(console_stream_, !files_.empty());
    sinks_->remove_sink(console_);
    console_ = std::move(console);
    sinks_->add_sink(console_);
  }
  void relevel() {
    // Runs after every filter or override change, so existing loggers follow the change and not
    // only new ones.
    for (auto& [name, logger] : loggers_) logger->set_level(level_for(name));
  }

  std::mutex m_;
  Filter filter_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks_;
  Console console_stream_ = Console::Stderr;
  std::shared_ptr<spdlog::sinks::sink> console_;
  std::unordered_map<std::string, std::shared_ptr<spdlog::sinks::sink>> files_;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers_;
  std::vector<Override> overrides_;
  int last_override_ = 0;
};

// Never destroyed: code running during static destruction may still log.
State& state() {
  // The function-local static is initialised once, even when the first calls come from several
  // threads.
  static State* s = new State();
  return *s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) { return state().get(target); }

void init(Console console) { state().init(console); }

Result<void> add_file_sink(const std::filesystem::path& path) { return state().add_file(path); }

namespace detail {

void add_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { state().add_sink(sink); }
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { state().remove_sink(sink); }
int add_level_override(std::string target, spdlog::level::level_enum level) {
  return state().add_override(std::move(target), level);
}
void remove_level_override(int id) { state().remove_override(id); }

}  // namespace detail

}  // namespace ov::log
