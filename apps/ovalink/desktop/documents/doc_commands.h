#pragma once
// The pages' document commands: push a file the user picks, pull a host document into the
// local inbox, list the host's inbox (all three through the session's document task), and
// tell or open the local inbox. One push or pull at a time (`AppState::doc_busy`).

#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "desktop/app/command.h"
#include "platform/process/process_launcher.h"
#include "runtime/unbounded_channel.h"

namespace ov::desktop {

class CommandTable;
struct DocCommand;

/// The file dialog's title.
inline constexpr std::string_view kChooseDocumentTitle = "选择要发送的文件";

/// Picks a file (dialog on the blocking pool) and pushes it: {cancelled, name: the host's
/// saved name, path: ""}; cancelled true with empty texts when no file was chosen. Errors:
/// "无法打开文件选择：{}", "未连接，无法传输文档", "已有文档正在传输", "连接已断开", the push's.
asio::awaitable<CommandResult> send_document(CommandContext ctx, Json args);
/// Pulls `name`: {cancelled: false, name: the saved file's name, path: its full path}.
/// Errors: "未连接，无法传输文档", "已有文档正在传输", "连接已断开", the pull's.
asio::awaitable<CommandResult> pull_remote_doc(CommandContext ctx, Json args);
/// The host's inbox: {dir, entries: [{name, size}]} in the host's order. Errors:
/// "文档正在传输，请稍候再刷新", "未连接，无法传输文档", "连接已断开", the listing's.
asio::awaitable<CommandResult> list_remote_docs(CommandContext ctx, Json args);
/// The local inbox's path as text (created when missing). Errors: "无法创建本机收件箱：{}".
CommandResult local_doc_dir(const CommandContext& ctx, const Json& args);
/// Opens the local inbox in the file manager (`xdg-open`) without waiting; null. Errors:
/// "无法创建本机收件箱：{}", "无法打开文件夹：{}".
CommandResult open_local_doc_dir(const CommandContext& ctx, const Json& args);
/// open_local_doc_dir through `launcher`.
CommandResult open_doc_dir_with(platform::ProcessLauncher& launcher);

/// A copy of the current session's document sender. Errors: "未连接，无法传输文档".
asio::awaitable<std::expected<rt::UnboundedSender<DocCommand>, std::string>> ensure_doc_session(
    AppState* state);

/// Registers the five commands above.
void register_documents_commands(CommandTable& table);

}  // namespace ov::desktop
