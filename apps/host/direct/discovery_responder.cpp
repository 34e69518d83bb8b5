/*
 * Answers LAN discovery for the host: serve_discovery sends the fixed reply built from the config
 * to each requester whose key passes check_discovery_credential, which consults the host state on
 * every request.
 */
#include "host/direct/discovery_responder.h"

#include <asio/error.hpp>

#include "crypto/hash.h"
#include "crypto/secret.h"
#include "discovery/serve.h"
#include "log/log.h"

namespace ov::host {

bool check_discovery_credential(HostState& state, const Bytes32& key) {
  const Bytes32 digest = crypto::sha256(key);
  if (state.is_long_term_key(digest)) return true;
  if (state.is_temp_key(digest)) return true;
  // Session tokens are compared by the key itself, not by its digest.
  return state.verify_session_token(key);
}

protocol::DiscoverReply discovery_reply(const HostConfig& config) {
  return protocol::DiscoverReply{config.device_id, config.name, config.listen_port, 1};
}

asio::awaitable<void> discovery_responder_task(std::shared_ptr<HostState> state,
                                               std::shared_ptr<const HostConfig> config,
                                               discovery::BoundReport on_bound) {
  // The lambda holds its own share of the state, so checks stay valid for as long as
  // serve_discovery keeps it.
  discovery::CredentialCheck check = [state](const Bytes32& key) {
    return check_discovery_credential(*state, key);
  };
  protocol::DiscoverReply reply = discovery_reply(*config);
  const std::error_code ended = co_await discovery::serve_discovery(
      config->discovery_port, std::move(reply), std::move(check), std::move(on_bound));
  // An abort of the run's task set is no failure worth a warning.
  if (ended == asio::error::operation_aborted) co_return;
  log::get("ov_host")->warn("发现应答服务退出：{}", ended.message());
}

}  // namespace ov::host
