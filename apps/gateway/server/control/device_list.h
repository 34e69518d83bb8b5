#pragma once
// Device lists on a control connection: ListDevices answered by DeviceList, filtered by
// group text and by the caller's rights. Log target "ov_gateway".

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "gateway/server/gateway_state.h"
#include "protocol/gateway_payloads.h"

namespace ov::gateway {

/// The store groups a principal may list devices of; nullopt lets an administrator list all.
using AllowedGroups = std::optional<std::set<std::int64_t>>;

/// What the store says of a listed device: the id of its store group (1 when unknown) and
/// that group's name when the group list could be read and holds it.
struct StoreGroup {
  std::int64_t id = 1;
  std::optional<std::string> name;
};

/// One registry entry as the list shows it, or nullopt when it is filtered out: `filter`
/// must equal the entry's in-memory group text; `allowed` must hold its store group. The
/// group shown is the store group's name, else the in-memory group text; online is 1.
std::optional<protocol::DeviceListEntry> device_list_filter(
    const ListedDevice& device, const std::optional<std::string>& filter,
    const AllowedGroups& allowed, const StoreGroup& group);

/// The list for `filter` and `allowed` over the registry as it is now, in the registry's
/// own order. Store lookups run on the blocking pool; a device the store has no row of is in
/// group 1, a group it has no name of shows the in-memory group text. Errors: the store's,
/// when the devices' groups cannot be read (a list guessed without them could hide a device
/// or show one the caller has no right to).
asio::awaitable<Result<std::vector<protocol::DeviceListEntry>>> build_device_list(
    std::shared_ptr<GatewayState> state, std::optional<std::string> filter, AllowedGroups allowed);

/// Keeps the leading `entries` whose DeviceList payload fits `max_payload` bytes and the
/// 65535 entries its count can tell; returns how many were dropped.
std::size_t fit_device_list(std::vector<protocol::DeviceListEntry>& entries,
                            std::size_t max_payload);

/// Serves one ListDevices from `source`: a payload that does not decode gives WARN
/// "ListDevices 载荷解析失败: {}" and no answer; a request past its user's rate (request_budget.h;
/// the connection's user, else the one its token names) waits for its turn
/// (wait_request_turn); a token naming no principal WARN "ListDevices 认证失败" (through the
/// state's peer warnings) and an empty list; a principal that `charge` refuses no answer at
/// all; else the list for the caller
/// (DEBUG "ListDevices 返回 {} 台设备（用户 {}）"), cut to `limits.device_list_payload` when longer
/// (WARN "设备列表超出单帧上限 {} 字节，只返回前 {} 台（共 {} 台，用户 {}）", at most once a
/// minute). The user id of the principal the connection counts for (0 for the built-in
/// administrator), if any. Errors, with no answer: a request whose turn is too far off
/// (wait_request_turn logs it); the store's when the token cannot be looked up
/// (WARN "ListDevices 的 token 无法从存储读取，关闭连接: {}", through the state's peer
/// warnings) or the principal's rights or the devices' groups cannot be read
/// (WARN "用户 id {} 的设备列表无法从存储读取，关闭连接: {}", through the account's lines,
/// request_budget.h): the caller ends the connection, since a DeviceList has no status and an
/// empty one says the user has no devices.
asio::awaitable<Result<std::optional<std::int64_t>>> serve_list_devices(
    Bytes payload, std::shared_ptr<GatewayState> state, ControlSender own, std::string source,
    ChargeUser charge);

}  // namespace ov::gateway
