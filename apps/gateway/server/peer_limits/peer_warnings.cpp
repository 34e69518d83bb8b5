/*
 * Each warning is keyed by kind and source in a bounded table of spells. A spell admits one line
 * per period and counts the rest. Each admitted line must also pass its kind's total budget, whose
 * refusals are summarised later by log_held_back.
 */
#include "gateway/server/peer_limits/peer_warnings.h"

#include <optional>

#include "log/log.h"

namespace ov::gateway {

namespace {

/// The kind part of a spell's key.
std::string_view spell_kind(std::string_view key) { return key.substr(0, key.find('\n')); }

}  // namespace

void PeerWarnings::warn(std::string_view kind, std::string_view source, const std::string& line,
                        Clock::time_point now) {
  write(Level::Warn, kind, source, line, now);
}

void PeerWarnings::info(std::string_view kind, std::string_view source, const std::string& line,
                        Clock::time_point now) {
  write(Level::Info, kind, source, line, now);
}

void PeerWarnings::write(Level level, std::string_view kind, std::string_view source,
                         const std::string& line, Clock::time_point now) {
  log_held_back(now);
  std::optional<std::size_t> held_back;
  {
    std::lock_guard lock(mutex_);
    std::string key = std::string(kind) + '\n' + std::string(source);
    // A spell that gives way hands what it held back to its kind's summary.
    auto [at, added] = spells_.find_or_add(key, [&](const auto& entry) {
      total_.hold(spell_kind(entry.key), entry.value.held_back, now);
    });
    Spell& spell = at->value;
    // A new spell or one whose period has passed asks the total for this line plus all it held
    // back. The spell restarts from zero whether or not the total agreed.
    if (added || now - spell.logged >= period_) {
      // The total decides for the line and for what this source held back before it.
      if (total_.admit(kind, now, spell.held_back + 1) == log::WriteBudget::Verdict::Write) {
        held_back = spell.held_back;
      }
      spell = Spell{now, 0};
      spells_.renew(at);
    } else {
      ++spell.held_back;
    }
  }
  // held_back is set only when the total admitted the line; logging happens outside the mutex.
  if (!held_back) return;
  const auto log = log::get("ov_gateway");
  const spdlog::level::level_enum shown =
      level == Level::Warn ? spdlog::level::warn : spdlog::level::info;
  if (*held_back == 0) {
    log->log(shown, "{}", line);
  } else {
    log->log(shown, "{}（来自 {} 的同类警告上一条以来另有 {} 条未记录）", line, source, *held_back);
  }
}

void PeerWarnings::log_held_back(Clock::time_point now) {
  const auto held = total_.take_due(now);
  if (!held.empty()) log::log_held_back(*log::get("ov_gateway"), held, total_.policy());
}

void PeerWarnings::log_all_held_back() {
  const auto held = total_.take_all();
  if (!held.empty()) log::log_held_back(*log::get("ov_gateway"), held, total_.policy());
}

}  // namespace ov::gateway
