/*
 * Writes the notice that one kind of a peer's warnings now goes quiet.
 */
#include "host/session/peer_warnings.h"

namespace ov::host {

void PeerWarnings::said_last(std::string_view kind) {
  log_->warn("来自 {} 的同类警告已记录 {} 次，此后不再记录：{}", peer_, kPeerWarningRepeats + 1,
             kind);
}

}  // namespace ov::host
