#pragma once
// The controller's two short conversations with the gateway on a control connection of
// their own: signing a user in for a bearer token, and fetching the device list that a
// credential may see. One request, one answer, then the connection closes.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "protocol/gateway_payloads.h"

namespace ov::controller {

/// How long the gateway may take to answer a request, counted from the end of its write.
inline constexpr std::chrono::steady_clock::duration kGatewayAnswerWait = std::chrono::seconds(5);

/// Sends LoginReq with `user` and `password` exactly as given and reads the one answer.
/// Result: the issued token as 64 lower-case hexadecimal digits. Errors: the system's
/// connect error; the transport's ("IO 错误: early eof" when the gateway closes first,
/// "协议错误: {}"); "网关未在 {seconds} 秒内应答" when no whole answer arrives within
/// `answer_wait` ("网关未在 5 秒内应答" by default); "期望 LoginAck，收到 {}"; the payload's
/// FrameError; "登录失败：{status name}"; "LoginAck 成功但缺少 token".
asio::awaitable<Result<std::string>> gateway_login(
    asio::ip::tcp::endpoint gateway, std::string user, std::string password,
    std::chrono::steady_clock::duration answer_wait = kGatewayAnswerWait);

/// Sends ListDevices with key_from_text(`credential_text`) and no group filter and reads
/// the one answer. Result: the entries in the gateway's order. Errors: as gateway_login,
/// with "期望 DeviceList，收到 {}".
asio::awaitable<Result<std::vector<protocol::DeviceListEntry>>> fetch_device_list(
    asio::ip::tcp::endpoint gateway, std::string credential_text,
    std::chrono::steady_clock::duration answer_wait = kGatewayAnswerWait);

}  // namespace ov::controller
