#include "host/cli/run_config.h"

#include <fmt/format.h>

#include "crypto/hash.h"
#include "identity/access_code.h"
#include "identity/host_identity.h"
#include "identity/identity_file.h"

namespace ov::host {
namespace {

using identity::HostIdentity;

constexpr std::string_view kSoftFingerprintNote =
    "MAC 指纹为软件生成（未检测到物理网卡），重启可能漂移";

[[nodiscard]] Result<RunConfig> legacy_config(const Args& args) {
  if (!args.device_id) {
    return std::unexpected(Error("legacy 共享口令模式必须显式 --device-id", Fault::Peer));
  }
  // The pass phrase is hashed as typed, 64 hex digits included (they are not a key here).
  crypto::Secret32 key(crypto::sha256(*args.legacy_shared_token));
  RunConfig run{make_host_config(args, *args.device_id, key), std::to_string(*args.device_id),
                std::nullopt};
  return run;
}

using Settled = std::pair<HostIdentity, std::optional<std::string>>;

/// Whether a start with `args` must write `identity`: a new code, or another device id.
bool changes_identity(const Args& args, const HostIdentity& identity) {
  return args.password || (args.device_id && *args.device_id != identity.device_id);
}

/// `notice` followed by the soft-fingerprint line when `identity` has a soft fingerprint.
std::optional<std::string> with_soft_note(const HostIdentity& identity,
                                          std::optional<std::string> notice) {
  if (!identity.mac_soft) return notice;
  return fmt::format("{}\n{}", notice.value_or(""), kSoftFingerprintNote);
}

/// settle_identity for a start that creates or changes host.json.
[[nodiscard]] Result<Settled> settle_identity_locked(const Args& args,
                                                     const std::filesystem::path& path) {
  // Held until the record is saved: a code changed meanwhile by another process is not
  // written over with this copy.
  auto file = identity::LockedIdentityFile::lock(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto loaded = file->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  if (!*loaded) {
    auto made = HostIdentity::generate(args.device_id, args.password);
    if (auto saved = file->save(made.identity); !saved)
      return std::unexpected(std::move(saved.error()));
    const std::string display = made.identity.display_id();
    std::string notice;
    if (args.password) {
      notice = fmt::format("host.json 已初始化：设备 {}（指定访问码）", display);
    } else {
      // The controller takes the display id as printed and checks its fingerprint part.
      notice = fmt::format(
          "首次运行已生成设备身份\n  本机 ID：{}    访问码：{}{}\n  主控连接：ovalink controller "
          "connect-direct --device {} --password {}",
          display, made.access_code,
          made.identity.mac_soft ? "\n（未检测到物理网卡，指纹为软件生成，重启可能漂移）" : "",
          display, made.access_code);
    }
    return std::pair{std::move(made.identity), std::optional<std::string>(std::move(notice))};
  }

  HostIdentity identity = std::move(**loaded);
  std::optional<std::string> notice;
  const bool renumber = args.device_id && *args.device_id != identity.device_id;
  if (args.password) {
    const std::uint32_t old_epoch = identity.cred_epoch;
    identity = identity.with_access_code(*args.password);
    notice = fmt::format("访问码已更新（凭据纪元 {} → {}），旧访问码即刻失效", old_epoch,
                         identity.cred_epoch);
  }
  if (renumber) identity.device_id = *args.device_id;
  if (args.password || renumber) {
    if (auto saved = file->save(identity); !saved) return std::unexpected(std::move(saved.error()));
  }
  notice = with_soft_note(identity, std::move(notice));
  return std::pair{std::move(identity), std::move(notice)};
}

/// The identity to run with, saved where it changed, and the notice that goes with it.
[[nodiscard]] Result<Settled> settle_identity(const Args& args, const std::filesystem::path& path) {
  // A start that writes nothing only reads: every writer replaces the file whole, so a read
  // sees one version or the other, and a writer holding the lock does not hold the start up.
  auto current = HostIdentity::load(path);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current && !changes_identity(args, **current)) {
    auto notice = with_soft_note(**current, std::nullopt);
    return std::pair{std::move(**current), std::move(notice)};
  }
  return settle_identity_locked(args, path);
}

[[nodiscard]] Result<RunConfig> identity_config(const Args& args) {
  // An identity with device id 0 could never be loaded again, and the host never start.
  if (args.device_id == 0u) {
    return std::unexpected(Error("host.json 中 device_id 不能为 0", Fault::Peer));
  }
  // Checked before anything is written, by the rule every road that sets a code applies.
  if (args.password) {
    if (auto valid = identity::check_access_code(*args.password); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  const std::filesystem::path path = identity_file(args);
  auto settled = settle_identity(args, path);
  if (!settled) return std::unexpected(std::move(settled.error()));
  auto& [identity, notice] = *settled;

  auto key_bytes = identity.device_key();
  if (!key_bytes) return std::unexpected(std::move(key_bytes.error()));
  const crypto::Secret32 key(*key_bytes);
  crypto::wipe(*key_bytes);

  RunConfig run{make_host_config(args, identity.device_id, key), identity.display_id(),
                std::move(notice)};
  run.config.mac_short = identity.mac_short;
  run.config.identity_path = path;
  return run;
}

}  // namespace

std::filesystem::path identity_file(const Args& args) {
  if (args.config) return std::filesystem::path(*args.config);
  return identity::default_identity_path();
}

Result<RunConfig> build_host_config(const Args& args) {
  if (args.legacy_shared_token) return legacy_config(args);
  return identity_config(args);
}

HostConfig make_host_config(const Args& args, std::uint32_t device_id,
                            const crypto::Secret32& key) {
  HostConfig config;
  config.name = args.name.value_or(fmt::format("host-{}", device_id));
  config.gateway = args.gateway.value_or(gateway_placeholder());
  config.allow_control = make_shared_flag(!args.view_only);
  config.key = key;
  config.device_id = device_id;
  config.bitrate_kbps = args.bitrate;
  config.listen_port = args.listen_port;
  config.discovery_port = args.discovery_port;
  config.require_v2 = args.require_v2;
  config.allow_legacy_relay = args.allow_legacy_relay;
  config.relay = args.gateway.has_value() && !args.direct;
  return config;
}

std::string start_banner(const RunConfig& run) {
  const HostConfig& c = run.config;
  if (!c.relay) {
    return fmt::format(
        "ov-host 启动：设备 {}（{}），直连模式，不检查网关，直连 :{}，发现 :{}/udp，{} kbps\n",
        run.display_id, c.name, c.listen_port, c.discovery_port, c.bitrate_kbps);
  }
  return fmt::format(
      "ov-host 启动：设备 {}（{}），中继模式，先检查网关 {}，直连 :{}，发现 :{}/udp，{} kbps\n",
      run.display_id, c.name, c.gateway.to_string(), c.listen_port, c.discovery_port,
      c.bitrate_kbps);
}

}  // namespace ov::host
