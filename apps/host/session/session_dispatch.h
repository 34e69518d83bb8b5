#pragma once
// What a host does with each Bridge frame of an authenticated link: open the sealed
// session message with the key of the session it names and act on it. Runs on the link's
// task, one frame at a time, and never waits for the network: replies are queued on the
// link's outbound channel. Log target "ov_host".

#include <cstdint>
#include <expected>
#include <memory>

#include "base/bytes.h"
#include "host/session/peer_warnings.h"
#include "host/state/host_state.h"
#include "host/stream/stream_lines.h"
#include "link/outbound.h"
#include "protocol/frame_error.h"
#include "session/session_message.h"

namespace ov::host {

/// StreamStart for `session_id` as the dispatcher runs it (see below); for callers that
/// already opened the message. `lines`: the session's stream lines (none: all written).
void start_stream(HostState& state, std::uint32_t session_id,
                  const session::SessionMessage::StreamStart& request,
                  std::shared_ptr<StreamLines> lines = nullptr);

/// Opens `payload` (session id u32, then the sealed message) with the key HostState holds
/// for that id and acts on the message:
/// - Text: info "会话 {} 文本: {}" (the text through printable_peer_text), reply Text
///   "host-echo[{device_id}]: {text}" sealed with the session key on `link_outbound` (dropped
///   silently when the channel is closed or overflows, which ends the link);
/// - Bye: info "会话 {} 对端结束：{}" (the reason through printable_peer_text), the session's
///   registration is removed, which releases its revoke signal and so ends the link's
///   session loop;
/// - Video, Stats, SessionGrant, SessionRevoked (host-to-controller kinds): warning
///   "会话 {} 收到主控端不应发送的 {}，忽略";
/// - StreamStart: the session's previous stream yields (its stop flag is raised); a new
///   subscriber joins the state's capture hub (starting the capture thread if none runs) and
///   the session's one encoder thread (StreamWorkers) streams at the requested tier; info
///   "会话 {} 开流：档={} {}fps {}kbps max_edge={}（原生捕获，不改桌面分辨率）" (max_edge as
///   "Some(1920)" or "None"). Without key, outbound channel or mailbox: warning
///   "会话 {} 不存在，无法开流" / "会话 {} 无出站通道，无法开流" / "会话 {} 无视频信箱，无法开流";
/// - StreamStop: info "会话 {} 请求停流", the stream's stop flag is raised (the link stays);
/// - Input: injected (InputInjector) while the allow-control flag reads true; otherwise
///   dropped, the first such event of the process logging the warning
///   "收到远端键鼠但当前为「只转画面」，已忽略（请切换为可被操作）";
/// - File: handed to the state's document registry (DocTransfers) with the session's key and
///   `link_outbound`.
/// Unknown session: warning "Bridge 帧对应会话 {} 无密钥，丢弃". A payload that does not open
/// (bad length, failed tag, undecodable message, unknown kind): warning
/// "会话 {} Bridge 解密失败：{}". The warnings a peer causes (unknown session, failed opening,
/// kinds it may not send or that are not served yet) go through `peer_warnings`, the link's
/// filter, when given; the start, stop, yield and encoder lines of its streams go through
/// `stream_lines`, the link's (StreamLines: a few a second, then counted), when given.
/// Errors: only Truncated("raw") for a payload below 4 bytes; everything else is logged here
/// and reported as success.
[[nodiscard]] std::expected<void, protocol::FrameError> dispatch_session_message(
    HostState& state, ByteView payload, link::OutboundSender& link_outbound,
    PeerWarnings* peer_warnings = nullptr, const std::shared_ptr<StreamLines>& stream_lines = {});

}  // namespace ov::host
