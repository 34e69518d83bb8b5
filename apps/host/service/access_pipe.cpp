/*
 * Runs both ends of the root-only access-code socket. pipe_server_loop binds the socket once and
 * serves clients one after another through serve_client. serve_client checks that the peer is
 * root, reads one bounded request and locks host.json. Only if the client is still waiting does it
 * let pipe_reply parse the PASSWD line, save the new identity and push a reload notice.
 * pipe_send_passwd is the client: it checks the server's uid before sending anything, then reads
 * the single reply line. Each failed round is logged as a warning and the loop carries on.
 */
#include "host/service/access_pipe.h"

#include <fmt/format.h>

#include <cstdlib>
#include <thread>

#include "base/utf8.h"
#include "identity/access_code.h"
#include "identity/host_identity.h"
#include "log/log.h"
#include "log/throttle.h"
#include "platform/service/local_socket.h"

namespace ov::host {
namespace {

// The word includes its trailing space, so a trimmed request of just "PASSWD" or "PASSWDx" is an
// unknown command.
constexpr std::string_view kPasswdWord = "PASSWD ";

void warn_pipe(std::string_view text) {
  log::get("ov_host::named_pipe")->warn("命名管道服务轮次失败：{}", text);
}

/// Serves one connected client; an error ends its cycle without a reply.
[[nodiscard]] Result<void> serve_client(const platform::UniqueFd& client,
                                        const std::filesystem::path& identity_path,
                                        const std::function<void()>& notify,
                                        std::chrono::milliseconds read_limit) {
  // The uid is checked before anything is read, so a non-root client never has its request read
  // and gets no reply.
  auto peer = platform::peer_credentials(client.get());
  if (!peer) return std::unexpected(std::move(peer.error()));
  if (peer->uid != 0) {
    return std::unexpected(Error(
        fmt::format("拒绝非 root 客户端（uid={} pid={}）", peer->uid, peer->pid), Fault::Peer));
  }
  auto request = platform::receive_message(client.get(), kPipeMessageMax, read_limit);
  if (!request) return std::unexpected(std::move(request.error()));
  if (request->ended) return std::unexpected(Error("客户端未发送请求即断开", Fault::Peer));
  std::string reply;
  {
    // A client waits a limited time, then writes the file itself under the same lock: a
    // request found here after that (queued behind slow clients) would apply its code a
    // second time, over whatever came since.
    auto file = identity::LockedIdentityFile::lock(identity_path);
    // A lock that cannot be had still gets an ERR reply, unlike a client found gone, which gets
    // none.
    if (!file) {
      reply = fmt::format("ERR 写 host.json 失败：{}", file.error().display());
    } else if (platform::peer_has_closed(client.get())) {
      return std::unexpected(Error("客户端已放弃等待，请求未应用", Fault::Peer));
    } else {
      reply = pipe_reply(request->text, *file, notify);
    }
  }
  // The reply is sent after the lock's scope has closed, so host.json is not kept locked while
  // writing to a slow client.
  return platform::send_message(client.get(), reply + "\n");
}

}  // namespace

std::filesystem::path host_pipe_path() {
  // An empty OV_RUN_DIR counts as unset and gives /run/ovalink/ovalink-host.
  const char* dir = std::getenv("OV_RUN_DIR");
  const std::filesystem::path folder =
      dir != nullptr && *dir != '\0' ? std::filesystem::path(dir) : "/run/ovalink";
  return folder / "ovalink-host";
}

std::string pipe_reply(std::string_view request, const identity::LockedIdentityFile& file,
                       const std::function<void()>& notify) {
  const std::string decoded = to_utf8_lossy(request);
  const std::string_view text = trim_unicode_space(decoded);
  if (!text.starts_with(kPasswdWord)) return "ERR unknown command";
  // Both the line and the code are trimmed, so "  PASSWD  abc \n" yields the code "abc".
  const std::string_view code = trim_unicode_space(text.substr(kPasswdWord.size()));
  if (auto valid = identity::check_access_code(code); !valid) {
    return "ERR " + valid.error().display();
  }
  // The code is checked before the file is read, so a rejected code leaves host.json untouched.
  auto loaded = file.load();
  if (!loaded) return fmt::format("ERR 读 host.json 失败：{}", loaded.error().display());
  if (!*loaded) return "ERR host.json 未初始化";
  const identity::HostIdentity changed = (*loaded)->with_access_code(code);
  if (auto saved = file.save(changed); !saved) {
    return fmt::format("ERR 写 host.json 失败：{}", saved.error().display());
  }
  // notify runs only after a successful save, so a reload always finds the new code on disk.
  notify();
  return fmt::format("OK epoch={}", changed.cred_epoch);
}

void pipe_server_loop(rt::UnboundedSender<ReloadNotice> reload, std::filesystem::path identity_path,
                      std::filesystem::path socket_path, std::chrono::milliseconds read_limit) {
  // The send's result is discarded, so a host that is not listening does not fail the round.
  const auto notify = [&reload] { (void)reload.send(ReloadNotice{}); };
  // Listen failures are retried every second but warned about at most once per 30 seconds.
  log::Throttle listen_warnings(std::chrono::seconds(30));
  for (;;) {
    // Bound once and kept: there is never a moment in which another process could take the
    // name. Only when even that fails is it tried again, a second later.
    auto listener = platform::LocalListener::listen(socket_path);
    if (!listener) {
      if (listen_warnings.admit()) warn_pipe(listener.error().display());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    for (;;) {
      auto client = listener->accept();
      // Accept failures are not throttled; the 100 ms pause keeps a lasting failure from spinning
      // this thread.
      if (!client) {
        warn_pipe(client.error().display());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      // Clients are served on this one thread, so a slow client delays those queued behind it.
      if (auto served = serve_client(*client, identity_path, notify, read_limit); !served) {
        warn_pipe(served.error().display());
      }
    }
  }
}

Result<std::string> pipe_send_passwd(std::string_view code,
                                     const std::filesystem::path& socket_path, uid_t server_uid,
                                     std::chrono::milliseconds reply_limit) {
  auto socket = platform::connect_local(socket_path);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // The server's uid is checked before anything is sent, so the code never reaches a socket served
  // by another user.
  auto peer = platform::peer_credentials(socket->get());
  if (!peer) return std::unexpected(std::move(peer.error()));
  if (peer->uid != server_uid) {
    return std::unexpected(Error(fmt::format("{} 的服务端不属于 root（uid={}），未发送访问码",
                                             socket_path.string(), peer->uid),
                                 Fault::Peer));
  }
  if (auto sent = platform::send_message(socket->get(), fmt::format("PASSWD {}\n", code)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto reply = platform::receive_message(socket->get(), kPipeMessageMax, reply_limit);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->ended) return std::unexpected(Error("服务端未应答即断开"));
  // The reply is decoded and trimmed the way a request is, which drops its trailing newline.
  return std::string(trim_unicode_space(to_utf8_lossy(reply->text)));
}

}  // namespace ov::host
