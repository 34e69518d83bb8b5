#include "gateway/server/peer_limits/peer_warnings.h"

#include <optional>

#include "gateway/server/failure_audit.h"
#include "log/log.h"

namespace ov::gateway {

void PeerWarnings::warn(std::string_view kind, std::string_view source, const std::string& line,
                        Clock::time_point now) {
  std::optional<std::size_t> held_back;
  {
    std::lock_guard lock(mutex_);
    std::string key = std::string(kind) + '\n' + std::string(source);
    if (!spells_.contains(key) && spells_.size() >= tracked_) {
      std::erase_if(spells_,
                    [&](const auto& entry) { return now - entry.second.logged >= period_; });
      if (spells_.size() >= tracked_) key = std::string(kind) + '\n' + std::string(kOtherSources);
    }
    auto [at, fresh] = spells_.try_emplace(std::move(key), Spell{now, 0});
    Spell& spell = at->second;
    if (fresh || now - spell.logged >= period_) {
      held_back = spell.held_back;
      spell = Spell{now, 0};
    } else {
      ++spell.held_back;
    }
  }
  if (!held_back) return;
  const auto log = log::get("ov_gateway");
  if (*held_back == 0) {
    log->warn("{}", line);
  } else {
    log->warn("{}（来自 {} 的同类警告上一条以来另有 {} 条未记录）", line, source, *held_back);
  }
}

}  // namespace ov::gateway
