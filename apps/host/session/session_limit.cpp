/*
 * Takes a session place for a handshake and builds the refusal text and error used when every
 * place is held. A refusal's warning is written only when the places' refusal-line budget admits
 * it, and the error it produces is recognised later by its innermost cause.
 */
#include "host/session/session_limit.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "log/log.h"

namespace ov::host {

namespace {

constexpr std::string_view kSessionLimitCause = "会话数已达上限";

}  // namespace

std::string session_limit_message(const HostState& state) {
  return fmt::format("本机会话已满（最多 {} 个），请稍后再试", state.session_places().limit());
}

std::optional<SessionPlace> take_session_place(HostState& state, std::string_view peer) {
  SessionPlaces& places = state.session_places();
  std::optional<SessionPlace> place = places.take();
  if (place) return place;
  if (const auto held = places.admit_refusal_line()) {
    const auto log = ov::log::get("ov_host");
    // A held count of zero means no refusal went unlogged since the last line, so the count suffix
    // is left off.
    if (*held == 0) {
      log->warn("会话数已达上限 {}，拒绝 {} 的新会话", places.limit(), peer);
    } else {
      log->warn("会话数已达上限 {}，拒绝 {} 的新会话（上一条以来另有 {} 个被拒）", places.limit(),
                peer, *held);
    }
  }
  return std::nullopt;
}

Error session_limit_error(std::string_view refused) {
  return Error(std::string(kSessionLimitCause), Fault::System)
      .context(fmt::format("{}：会话已满", refused));
}

bool is_session_limit_error(const Error& error) {
  const std::vector<std::string> texts = error.messages();
  // Compares the last of the error's messages with the cause session_limit_error builds from; an
  // error with no messages never matches.
  return !texts.empty() && texts.back() == kSessionLimitCause;
}

}  // namespace ov::host
