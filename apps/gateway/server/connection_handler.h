#pragma once
// One accepted connection, from its first frame to its end. A first frame BridgeAttach makes
// it a bridge connection (bridge_attach.h); any other makes it a control connection, served
// here: its role, the dispatch of its frames, Register and Heartbeat, and its orderly end.
// Log target "ov_gateway".

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>
#include <string>

#include "admission/ledger.h"
#include "base/error.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// "a.b.c.d:port", or "[v6]:port" for IPv6.
std::string observed_address(const asio::ip::tcp::endpoint& peer);

/// Serves the connection to its end. TCP_NODELAY first (its failure is the only I/O error
/// returned). `place` is the connection's place in the state's ledger, under its source for
/// as long as the connection is open, whatever it proves (admission/ledger.h); its eviction
/// hook, set by the accept loop, aborts this task. The connection is unauthenticated until a
/// Register with a known key is accepted, a sign-in succeeds or a request carries a token
/// that names a principal; until then every frame it sends is read only up to the largest
/// first frame a genuine peer sends, a malformed one ends it, it must become authenticated
/// within `timing.unauthenticated_wait` of its start, its warnings are logged at most once a
/// period of each kind and source and so many of each kind from all sources (PeerWarnings),
/// and a newcomer may displace it whatever it is doing. A Register of a device the store has
/// never seen (any key) is allowed `limits.first_use_registrations` times a period per source
/// and `limits.first_use_site_registrations` per site (RegisterAck 1 past them, through
/// the failure audit as "register_deny"); such a connection keeps its place in its source's
/// unauthenticated share and the unauthenticated frame limit, and a newcomer from its full
/// source may displace it (its host comes back proven by the key recorded). A connection that
/// proves itself, or is taken on trust, while the ledger's kept places leave no room beside
/// its reserve stays displaceable until one of its later frames finds the room. With a store,
/// a Register of a device that has no row there (first use, or the pass phrase's key) is
/// served only once its row is written: a row that cannot be written is
/// WARN "设备 {} 落库失败: {}" and RegisterAck 1 (its first-use grant given back, nothing
/// registered), since the id would be anyone's first use meanwhile; a known device is served
/// whatever the store can write, and so is the pass phrase's key when the store cannot tell
/// whether its device has a row (the WARN all the same; the row is written at a heartbeat once
/// the store can). A first use of a device id registered now is refused (WARN
/// "设备 {} 注册被拒：该设备已在线，新密钥不能首次注册", RegisterAck 1): a device with a row
/// registers with its recorded key. Every accepted Register closes the device's older connection
/// (INFO "设备 {} 在新连接 {} 上重新注册，关闭旧连接 {}").
/// A host's connection (proven or taken on trust) gets TCP keep-alive (`timing.keep_alive`)
/// and ends after `timing.silence_limit` and one `timing.reaper_period` without a frame (the
/// reaper closes a silent registration's connection first); its heartbeats are served at most
/// one per `timing.heartbeat_spacing`, the others read and ignored. A connection is charged
/// for every user its tokens or sign-ins name, before the request runs: one place among its
/// source's signed-in connections (`limits.controls_per_source`) and one among each user's
/// (`limits.controls_per_user`), up to a few users a connection; a request past any of these
/// is not served and ends the connection (a sign-in past them is answered first); so does a device
/// list the store cannot read (device_list.h). Unless it is a
/// host's, a signed-in connection ends after `timing.controller_idle` without a frame. A first
/// frame that does not come in time or is unreadable closes the connection with success and no log
/// line (DEBUG for the time-out); a control connection whose time runs out is closed as its peer's
/// end would close it (DEBUG "连接 {} 未在 {:g} 秒内完成认证，关闭" and the like). A bridge
/// connection ends as serve_bridge_connection says; a control connection always ends with success,
/// after release_connection, its sender dropped, its channel closed and its writer finished, unless
/// it is displaced, which ends it where it is, its release_connection in a task of its own.
asio::awaitable<Result<void>> handle_gateway_connection(asio::ip::tcp::socket socket,
                                                        asio::ip::tcp::endpoint peer,
                                                        std::shared_ptr<GatewayState> state,
                                                        admission::LedgerPlace place);

}  // namespace ov::gateway
