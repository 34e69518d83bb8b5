#pragma once
// The access-code channel of the host the service keeps in the user's session: a local
// message socket that only root may use, through which `host passwd` hands the running
// host a new long-lived code. One request per connection ("PASSWD " and the code, at most
// 512 bytes), one reply line ("OK epoch=N" or "ERR …"). Log target "ov_host::named_pipe".

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/state/host_json_watcher.h"
#include "identity/identity_file.h"
#include "runtime/unbounded_channel.h"

namespace ov::host {

/// The largest request (and reply) in bytes.
inline constexpr std::size_t kPipeMessageMax = 512;
/// How long the server waits for a connected client's request.
inline constexpr std::chrono::milliseconds kPipeReadLimit{5000};
/// How long the client waits for the server's reply.
inline constexpr std::chrono::milliseconds kPipeReplyLimit{10000};
/// The socket's path: "ovalink-host" in OV_RUN_DIR when set and not empty, else in
/// /run/ovalink (a folder of root's alone).
std::filesystem::path host_pipe_path();

/// The reply to one request: the bytes decoded as UTF-8 (invalid sequences replaced) and
/// trimmed; "ERR unknown command" unless they begin with "PASSWD "; the code (the rest,
/// trimmed) checked with the access-code rule; then host.json (`file`, locked by the caller)
/// loaded, given the code (epoch + 1) and saved, `notify` called, "OK epoch={new epoch}".
/// Identity failures give "ERR host.json 未初始化", "ERR 读 host.json 失败：{}", "ERR 写
/// host.json 失败：{}" and leave the file and `notify` alone.
std::string pipe_reply(std::string_view request, const identity::LockedIdentityFile& file,
                       const std::function<void()>& notify);

/// The server thread's body: listens at `socket_path` once and answers one client after
/// another with pipe_reply, telling the running host through `reload` (a send to a host
/// that has gone does nothing). A client that is not root, sends more than 512 bytes or
/// nothing within `read_limit` is dropped without a reply and the warning "命名管道服务
/// 轮次失败：{}" logged. A request is answered with host.json locked
/// (identity::LockedIdentityFile; a lock not had in time is "ERR 写 host.json 失败：{}"), and only
/// while its client still waits: one that gave up (and wrote the file itself) is not applied
/// ("客户端已放弃等待，请求未应用"). Never returns.
[[noreturn]] void pipe_server_loop(rt::UnboundedSender<ReloadNotice> reload,
                                   std::filesystem::path identity_path,
                                   std::filesystem::path socket_path = host_pipe_path(),
                                   std::chrono::milliseconds read_limit = kPipeReadLimit);

/// Sends "PASSWD {code}\n" to the socket at `socket_path`, once its server proved to be
/// run by `server_uid` (root), and returns the trimmed reply. Errors: the socket cannot be
/// reached, its server is someone else (nothing is sent), the exchange fails or no reply
/// comes within `reply_limit`. The socket is closed when this returns, so a server that
/// comes to the request later no longer applies it.
[[nodiscard]] Result<std::string> pipe_send_passwd(
    std::string_view code, const std::filesystem::path& socket_path = host_pipe_path(),
    uid_t server_uid = 0, std::chrono::milliseconds reply_limit = kPipeReplyLimit);

}  // namespace ov::host
