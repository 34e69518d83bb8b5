#pragma once
// The one handler every page call goes through. It knows the fixed set of command names
// (compared byte for byte: no case folding, prefixes or aliases), runs synchronous commands
// inline on the shell's event loop and starts each asynchronous one as a task of the
// application's runtime that owns the call until it answers.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/app/command.h"

namespace ov::rt {
class Runtime;
}

namespace ov::desktop {

/// How a command runs: inline on the event loop, or as a task.
enum class CommandKind { Sync, Async };

struct CommandName {
  std::string_view name;
  CommandKind kind;
};

/// Every command the pages can call, with how it runs.
inline constexpr std::array<CommandName, 38> kCommandNames{{
    {"status", CommandKind::Async},
    {"disconnect", CommandKind::Async},
    {"connect", CommandKind::Async},
    {"register_frame_channel", CommandKind::Sync},
    {"send_input", CommandKind::Async},
    {"set_stream_quality", CommandKind::Async},
    {"start_local_host", CommandKind::Async},
    {"stop_local_host", CommandKind::Async},
    {"local_host_status", CommandKind::Async},
    {"set_host_control_mode", CommandKind::Async},
    {"install_host_autostart", CommandKind::Async},
    {"uninstall_host_autostart", CommandKind::Async},
    {"local_identity", CommandKind::Async},
    {"refresh_temp_password", CommandKind::Async},
    {"reset_local_password", CommandKind::Async},
    {"discover", CommandKind::Async},
    {"list_gateway_devices", CommandKind::Async},
    {"list_sessions", CommandKind::Async},
    {"forget_session", CommandKind::Async},
    {"last_target", CommandKind::Async},
    {"list_remote_docs", CommandKind::Async},
    {"pull_remote_doc", CommandKind::Async},
    {"send_document", CommandKind::Async},
    {"local_doc_dir", CommandKind::Sync},
    {"open_local_doc_dir", CommandKind::Sync},
    {"show_main", CommandKind::Async},
    {"show_viewer", CommandKind::Async},
    {"hide_viewer", CommandKind::Sync},
    {"minimize_to_ball", CommandKind::Async},
    {"set_ball_panel", CommandKind::Async},
    {"quit_app", CommandKind::Async},
    {"get_close_behavior", CommandKind::Sync},
    {"set_close_behavior", CommandKind::Sync},
    {"parse_target_id", CommandKind::Sync},
    {"launch_flags", CommandKind::Sync},
    {"check_update", CommandKind::Async},
    {"apply_update", CommandKind::Async},
    {"distribution_info", CommandKind::Async},
}};

/// The position of `name` in kCommandNames, or none when it is not a command.
std::optional<std::size_t> command_index(std::string_view name);

/// The commands by name and the one dispatch entry the shell calls. Filled once at start-up,
/// before the shell delivers calls; dispatching from any thread afterwards is safe.
class CommandTable {
 public:
  /// `app`, `state` and `runtime` outlive the table and every task it starts.
  CommandTable(AppHandle& app, AppState& state, rt::Runtime& runtime);

  /// Registers a command that runs inline. A name outside kCommandNames, an asynchronous
  /// one, or one registered before is a bug of ours (std::logic_error).
  void add_sync(std::string_view name, SyncCommand command);
  /// Registers a command that runs as a task; the same rules as add_sync.
  void add_async(std::string_view name, AsyncCommand command);

  /// Handles one call: false (and the call untouched) when its name is not a command;
  /// otherwise true, and the call is answered, at once for a synchronous command, from the
  /// command's task for an asynchronous one.
  bool invoke_dispatch(CommandCall& call);

  /// The command names no module has registered yet (none once start-up is done).
  std::vector<std::string_view> unregistered() const;

  /// invoke_dispatch as the shell's handler; the table must outlive it.
  InvokeHandler handler();

 private:
  using Entry = std::variant<std::monostate, SyncCommand, AsyncCommand>;
  std::size_t slot_for(std::string_view name, CommandKind kind) const;

  AppHandle& app_;
  AppState& state_;
  rt::Runtime& runtime_;
  std::array<Entry, kCommandNames.size()> commands_;
};

}  // namespace ov::desktop
