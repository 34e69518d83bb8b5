#include "gateway/server/session_history.h"

#include <limits>

#include "gateway/store/store.h"
#include "log/log.h"

namespace ov::gateway {

std::uint32_t resume_session_history(const Store& store) {
  const auto log = log::get("ov_gateway");
  auto ended = store.end_open_sessions(kRestartEndReason);
  if (!ended) {
    log->warn("会话记录续接失败: {}", ended.error().display());
  } else if (*ended > 0) {
    log->info("上次运行遗留 {} 条未结束的会话记录，已记为结束（{}）", *ended, kRestartEndReason);
  }
  auto last = store.last_session_id();
  if (!last) {
    log->warn("会话记录续接失败: {}", last.error().display());
    return 1;
  }
  constexpr std::int64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  if (!*last || **last < 0 || **last >= kLargest) return 1;
  return static_cast<std::uint32_t>(**last + 1);
}

}  // namespace ov::gateway
