/*
 * Implements the show and passwd subcommands over the host identity file chosen by identity_file.
 * show_identity loads the record and prints its fields, treating a missing file as a normal
 * one-line answer. change_access_code requires an existing record (through existing) and picks the
 * given or a generated code. It first offers the code to a running service through PasswdChannel,
 * and writes host.json itself, under LockedIdentityFile's lock, only when no service runs or the
 * exchange fails.
 */
#include "host/cli/identity_cmds.h"

#include <fmt/format.h>

#include "host/cli/run_config.h"
#include "host/service/access_pipe.h"
#include "identity/access_code.h"
#include "identity/host_identity.h"
#include "identity/identity_file.h"
#include "platform/service/service_state.h"

namespace ov::host {
namespace {

using identity::HostIdentity;

void print(std::ostream& out, std::string_view text) { out << text << std::flush; }

/// The record `loaded` from `path`; no file is an error here.
[[nodiscard]] Result<HostIdentity> existing(Result<std::optional<HostIdentity>> loaded,
                                            const std::filesystem::path& path) {
  // Load errors pass through unchanged; a missing file becomes a Fault::Peer error naming the
  // path.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) {
    return std::unexpected(Error(
        fmt::format("host.json 未初始化：{}（请先运行一次 host 生成设备身份）", path.string()),
        Fault::Peer));
  }
  return std::move(**loaded);
}

}  // namespace

// The lambdas wrap the platform calls so callers can pass a different PasswdChannel in their
// place.
PasswdChannel default_passwd_channel() {
  return PasswdChannel{[] { return platform::host_service_running(); },
                       [](std::string_view code) { return pipe_send_passwd(code); }};
}

Result<void> show_identity(const Args& args, std::ostream& out) {
  const std::filesystem::path path = identity_file(args);
  auto loaded = HostIdentity::load(path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Unlike passwd, a missing file here is not an error: one line is printed and the call succeeds.
  if (!*loaded) {
    print(out, fmt::format("未初始化：{}（首次运行 host / 打开 GUI 会自动生成）\n", path.string()));
    return {};
  }
  const HostIdentity& id = **loaded;
  std::string text;
  text += fmt::format("展示 ID：{}\n", id.display_id());
  text += fmt::format("设备 ID：{}\n", id.device_id);
  // The access code can be absent from the record; the text then points to passwd instead.
  if (id.access_code) {
    text += fmt::format("访问码：{}\n", *id.access_code);
  } else {
    text += "访问码：（旧版未保存，请执行 `ovalink host passwd` 重新生成）\n";
  }
  text += fmt::format("MAC 短码：{}\n", id.mac_short);
  text += fmt::format("MAC 指纹：{}（{}）\n", id.mac_fp, id.mac_soft ? "软件生成" : "物理网卡");
  text += fmt::format("凭据纪元：{}\n", id.cred_epoch);
  text += fmt::format("创建时间：{}\n", id.created_at);
  text += fmt::format("更新时间：{}\n", id.updated_at);
  text += fmt::format("host.json：{}\n", path.string());
  text += "更换访问码：`ovalink host passwd`（或 GUI「重置访问码」）\n";
  print(out, text);
  return {};
}

Result<void> change_access_code(const Args& args, std::optional<std::string> new_code,
                                std::ostream& out, std::ostream& err,
                                const PasswdChannel& channel) {
  const std::filesystem::path path = identity_file(args);
  auto loaded = existing(HostIdentity::load(path), path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const HostIdentity& current = *loaded;

  const bool generated = !new_code.has_value();
  const std::string code = generated ? identity::generate_access_code() : std::move(*new_code);

  // An empty service_running counts as no service, going straight to the local write; an empty
  // send_passwd becomes an error and takes the fallback below.
  if (channel.service_running && channel.service_running()) {
    Result<std::string> reply = channel.send_passwd
                                    ? channel.send_passwd(code)
                                    : Result<std::string>(std::unexpected(
                                          Error("此平台尚未提供访问码管道", Fault::System)));
    // Any reply, "ERR" ones too, is printed and ends with success without a local write; only
    // replies starting with "OK" get the device and epoch lines.
    if (reply) {
      std::string text = fmt::format("{}\n", *reply);
      if (reply->starts_with("OK")) {
        text += fmt::format("  设备：{}\n", current.display_id());
        if (generated) text += fmt::format("  新访问码：{}\n", code);
        text += fmt::format("  生效：服务已即时热载（凭据纪元 {} → 新纪元），无需等待轮询\n",
                            current.cred_epoch);
        text += "        旧访问码即刻失效；全部免密会话作废；活动会话收到 SessionRevoked 断开\n";
      }
      print(out, text);
      return {};
    }
    // A failed exchange is only a warning on err; the code is then written locally.
    print(err, fmt::format("命名管道通道不可用（{}），回退本地写盘\n", reply.error().display()));
  }

  // The same rule the pipe road applies: a short code falls to guessing in seconds.
  if (auto valid = identity::check_access_code(code); !valid) return valid;
  // Under the lock the socket road takes too: a request it applied after all (our wait ran
  // out first) shows here, and is not applied a second time.
  auto file = identity::LockedIdentityFile::lock(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto latest = existing(file->load(), path);
  if (!latest) return std::unexpected(std::move(latest.error()));
  // The record is read again under the lock. Example: current epoch 4, the in-session host applied
  // this code after our wait ran out, so the file holds the code at epoch 5: applied is true,
  // nothing is saved, and the text reads 4 → 5. Otherwise with_access_code is applied to the fresh
  // record, not to current.
  const bool applied = latest->access_code == code && latest->cred_epoch > current.cred_epoch;
  const HostIdentity changed = applied ? *latest : latest->with_access_code(code);
  if (!applied) {
    if (auto saved = file->save(changed); !saved) return saved;
  }
  // When already applied, latest already carries the new epoch, so the starting epoch comes from
  // current.
  const std::uint32_t before = applied ? current.cred_epoch : latest->cred_epoch;
  std::string text = fmt::format("访问码已更新（凭据纪元 {} → {}）\n", before, changed.cred_epoch);
  text += fmt::format("  设备：{}\n", changed.display_id());
  if (generated) text += fmt::format("  新访问码：{}\n", code);
  text += "  生效：旧访问码即刻失效；全部免密会话作废；\n";
  text += "        运行中的 host ≤1s 内热载，活动会话将收到 SessionRevoked 并断开\n";
  print(out, text);
  return {};
}

}  // namespace ov::host
