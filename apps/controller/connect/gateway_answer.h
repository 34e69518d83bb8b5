#pragma once
// Waiting for the gateway's answer on one of the controller's connections to it. Only here
// is it known that the peer keeping silent is the gateway, so only here is a wait that runs
// out said in the program's own words, with the wait it used.

#include <asio/awaitable.hpp>

#include <chrono>

#include "base/error.h"
#include "link/read_half.h"
#include "protocol/frame.h"

namespace ov::controller {

/// The next frame from the gateway on `in`, waited for at most `wait`. Errors:
/// "网关未在 {wait} 秒内应答" (the wait in seconds: "5", "0.2"; the system's fault, as a
/// silent gateway and a slow network look the same) when the wait runs out, what arrived of
/// the frame staying in the half; link_error of the read ("IO 错误: {}", "协议错误: {}").
asio::awaitable<Result<protocol::Frame>> recv_gateway_answer(
    link::ReadHalf* in, std::chrono::steady_clock::duration wait);

}  // namespace ov::controller
