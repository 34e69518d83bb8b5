#pragma once
// `host show` and `host passwd`: display this machine's host identity, and give it a new
// long-lived access code. Both run without logging or runtime and print whole lines.

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/cli/cli_args.h"

namespace ov::host {

/// How `passwd` reaches a host that the service runs in the user's session.
struct PasswdChannel {
  /// Whether the host service runs (host_service_running by default).
  std::function<bool()> service_running;
  /// Hands the code to the in-session host and returns its one-line reply ("OK epoch=…"
  /// or "ERR …"); an error when the exchange fails. Empty: no such channel, which counts
  /// as a failed exchange.
  std::function<Result<std::string>(std::string_view code)> send_passwd;
};

/// The channel of this platform: the service registry's answer, and the in-session host's
/// access-code socket (pipe_send_passwd).
PasswdChannel default_passwd_channel();

/// Prints the identity of `--config` (else the default file) to `out`: display id, device
/// id, access code, fingerprint with its source, epoch, times, path and how to change the
/// code; or the single "未初始化" line when there is no file. Errors: loading, unchanged.
[[nodiscard]] Result<void> show_identity(const Args& args, std::ostream& out);

/// Gives the identity a new long-lived code: `new_code` as given, else a generated one
/// (printed once). While the service runs the code goes through `channel`; its reply is
/// printed, or on a failed exchange a warning goes to `err` and the file is written here
/// (epoch + 1) once the code passes the pipe road's rule (identity::check_access_code), under
/// host.json's lock (identity::LockedIdentityFile): when the file already carries the code under a
/// newer epoch (the in-session host applied the request after the exchange had failed) it is not
/// written again. Errors: no identity file ("host.json 未初始化：{path}（请先运行一次 host
/// 生成设备身份）"), a code the rule refuses (identity::kInvalidAccessCodeText, nothing written),
/// loading and saving errors, unchanged.
[[nodiscard]] Result<void> change_access_code(
    const Args& args, std::optional<std::string> new_code, std::ostream& out, std::ostream& err,
    const PasswdChannel& channel = default_passwd_channel());

}  // namespace ov::host
