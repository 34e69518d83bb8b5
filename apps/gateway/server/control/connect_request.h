#pragma once
// Connection requests: a controller's ConnectReq relayed to the target host as
// ConnectRelay, and the host's ConnectAck forwarded to the controller. Log target
// "ov_gateway".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "gateway/server/gateway_state.h"

namespace ov::gateway {

/// Serves one ConnectReq from the connection of `own`, whose peer's source address is
/// `source`. A payload other than 68 bytes: WARN "ConnectReq 载荷解析失败: {}", no answer. A
/// request past its user's rate (request_budget.h; the connection's user, else the one its
/// token names): ConnectAck 0/3 (BUSY). Every BUSY answer is sent first, then followed by the
/// audit row "conn_deny" "device {}: BUSY（{why}）" of the user (named as the connection's
/// account knows it when the token was not looked up, or could not be), through the
/// principals' audit; the request holds none of its places meanwhile. A token the store
/// cannot look up: WARN "ConnectReq 的 token 无法从存储读取，以 BUSY 拒绝: {}" (through the
/// state's peer warnings, by `source`), ConnectAck 0/3 (a row only when the connection counts
/// for a user). A token naming nobody: ConnectAck 0/1 (audit "conn_deny" through the failure
/// audit, by `source`). A principal that `charge` refuses: no answer, nothing written. A store
/// user whose right on the device cannot be read:
/// WARN "用户 id {} 对设备 {} 的权限无法从存储读取，以 BUSY 拒绝: {}" (a line a period a user,
/// request_budget.h), ConnectAck 0/3. A store user below full control (level 2) of the
/// device's group: WARN "用户 {} 对设备 {} 无完全控制权限，拒绝",
/// ConnectAck 0/1 (audit "conn_deny", through the principals' audit with its line). A device
/// not registered: INFO "ConnectReq 目标 {} 不在线" (a line a period per user,
/// request_budget.h), ConnectAck 0/2. A user with all its `limits.user.open_requests` open:
/// ConnectAck 0/3. Else a session id (take_session_id; with a store, the record written first
/// under the first id no record holds, Store::start_session_from, and in the same write the
/// audit row "conn_req" "session {} → device {}" naming the id it took, through the
/// principals' audit; a record the store cannot write is
/// WARN "会话 {} 的记录无法写入存储，以 BUSY 拒绝: {}" and ConnectAck 0/3, nothing pending, the
/// user's session grant given back),
/// then a pending bridge that remembers the requester, the target and the key the target was
/// admitted with, and holds the request's place among its user's open ones;
/// INFO "会话 {} 创建：{}（用户 {}）→ 设备 {}" when it has its row (without a store, when it
/// would have one); then ConnectRelay to the device and the session's deadline
/// (session_deadline.h). When the device's connection takes no more frames: the bridge and
/// the device's entry go, the requester gets ConnectAck with the session id and status 2, and
/// the session row ends ("aborted"). The user id of the principal the connection counts for,
/// if any. A session past its bounds (session_bounds.h) gets ConnectAck 0/3 as well; an
/// accepted one's live places go with its pending bridge.
asio::awaitable<std::optional<std::int64_t>> serve_connect_req(Bytes payload,
                                                               std::shared_ptr<GatewayState> state,
                                                               ControlSender own,
                                                               std::string source,
                                                               ChargeUser charge);

/// Serves one ConnectAck from the device connection of `own`. A payload that does not decode:
/// WARN "ConnectAck 载荷解析失败: {}". A session that is not pending, or whose target is
/// another connection: WARN "ConnectAck 对应会话 {} 不存在" (through the state's peer warnings,
/// by `source`). Else the payload goes unchanged
/// to the requester; status 0 keeps the bridge pending (INFO "会话 {} 建立，开始桥接") for
/// `timing.attach_wait`, any other releases it (INFO "会话 {} 被被控端拒绝（status={}），已移除")
/// and ends its session row ("refused").
asio::awaitable<void> serve_host_connect_ack(Bytes payload, std::shared_ptr<GatewayState> state,
                                             ControlSender own, std::string source);

}  // namespace ov::gateway
