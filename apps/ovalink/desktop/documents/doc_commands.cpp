#include "desktop/documents/doc_commands.h"

#include <atomic>
#include <exception>
#include <optional>
#include <utility>

#include "base/utf8.h"
#include "desktop/app/app_handle.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command_args.h"
#include "desktop/app/doc_command.h"
#include "desktop/documents/local_inbox.h"
#include "runtime/blocking.h"
#include "runtime/oneshot.h"

namespace ov::desktop {

namespace {

constexpr std::string_view kNoDocSession = "未连接，无法传输文档";
constexpr std::string_view kDocTaskGone = "连接已断开";

/// `doc_busy` taken by compare-and-swap; released when dropped.
class DocBusyClaim {
 public:
  static std::optional<DocBusyClaim> take(std::atomic<bool>& flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
    return DocBusyClaim(flag);
  }
  DocBusyClaim(DocBusyClaim&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  DocBusyClaim& operator=(DocBusyClaim&&) = delete;
  ~DocBusyClaim() {
    if (flag_) flag_->store(false);
  }

 private:
  explicit DocBusyClaim(std::atomic<bool>& flag) : flag_(&flag) {}
  std::atomic<bool>* flag_;
};

/// Queues the command that `make(reply)` builds and waits for the document task's answer.
/// Errors: "连接已断开" when the task is gone (queue closed, or the reply dropped).
template <class T, class Make>
asio::awaitable<std::expected<T, std::string>> ask_doc_task(rt::UnboundedSender<DocCommand> tx,
                                                            Make make) {
  auto reply = rt::oneshot<std::expected<T, std::string>>();
  if (!tx.send(DocCommand{make(std::move(reply.sender))})) {
    co_return std::unexpected(std::string(kDocTaskGone));
  }
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(std::string(kDocTaskGone));
  co_return std::move(*answer);
}

/// A push or pull: `doc_busy` taken for its whole run, the command that `make(reply)` builds
/// queued on the session's document sender, and the task's answer. Errors: "未连接，无法传输文档",
/// "已有文档正在传输", "连接已断开", the transfer's.
template <class Make>
asio::awaitable<std::expected<std::string, std::string>> run_transfer(AppState* state, Make make) {
  auto tx = co_await ensure_doc_session(state);
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto busy = DocBusyClaim::take(state->doc_busy);
  if (!busy) co_return std::unexpected(std::string("已有文档正在传输"));
  co_return co_await ask_doc_task<std::string>(std::move(*tx), std::move(make));
}

Json transfer_result(bool cancelled, std::string name, std::string path) {
  return Json{{"cancelled", cancelled}, {"name", std::move(name)}, {"path", std::move(path)}};
}

}  // namespace

asio::awaitable<std::expected<rt::UnboundedSender<DocCommand>, std::string>> ensure_doc_session(
    AppState* state) {
  auto lock = co_await state->session_lock.lock();
  if (!state->session) co_return std::unexpected(std::string(kNoDocSession));
  co_return state->session->doc_tx;
}

asio::awaitable<CommandResult> send_document(CommandContext ctx, Json /*args*/) {
  // Lambdas are named before a co_await: g++ 12 destroys them twice when written inside one.
  auto dialog = [app = ctx.app] { return app->choose_file(std::string(kChooseDocumentTitle)); };
  std::optional<std::filesystem::path> chosen;
  try {
    chosen = co_await rt::spawn_blocking(std::move(dialog));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("无法打开文件选择：") + e.what());
  }
  if (!chosen) co_return transfer_result(true, "", "");

  auto make_push = [path = std::move(*chosen)](auto reply) mutable {
    return DocCommand::PushDoc{std::move(path), std::move(reply)};
  };
  auto saved = co_await run_transfer(ctx.state, std::move(make_push));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  co_return transfer_result(false, std::move(*saved), "");
}

asio::awaitable<CommandResult> pull_remote_doc(CommandContext ctx, Json args) {
  auto name = required_arg<std::string>(args, "pull_remote_doc", "name");
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto make_pull = [name = std::move(*name)](auto reply) mutable {
    return DocCommand::PullDoc{std::move(name), std::move(reply)};
  };
  auto saved = co_await run_transfer(ctx.state, std::move(make_pull));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  std::string file_name = to_display_text(std::filesystem::path(*saved).filename());
  co_return transfer_result(false, std::move(file_name), std::move(*saved));
}

asio::awaitable<CommandResult> list_remote_docs(CommandContext ctx, Json /*args*/) {
  // Only read: a listing that passed here before a transfer took the flag waits its turn
  // in the document task.
  if (ctx.state->doc_busy.load())
    co_return std::unexpected(std::string("文档正在传输，请稍候再刷新"));
  auto tx = co_await ensure_doc_session(ctx.state);
  if (!tx) co_return std::unexpected(std::move(tx.error()));
  auto make_list = [](auto reply) { return DocCommand::ListDocs{std::move(reply)}; };
  auto list = co_await ask_doc_task<RemoteDocList>(std::move(*tx), std::move(make_list));
  if (!list) co_return std::unexpected(std::move(list.error()));
  Json entries = Json::array();
  for (auto& entry : list->entries) {
    entries.push_back(Json{{"name", to_utf8_lossy(entry.name)}, {"size", entry.size}});
  }
  co_return Json{{"dir", to_utf8_lossy(list->dir)}, {"entries", std::move(entries)}};
}

CommandResult local_doc_dir(const CommandContext& /*ctx*/, const Json& /*args*/) {
  auto dir = inbox_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  return Json(to_display_text(*dir));
}

CommandResult open_doc_dir_with(platform::ProcessLauncher& launcher) {
  auto dir = inbox_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The path is one argument of the program, never a command line.
  if (auto started = launcher.launch("xdg-open", {dir->string()}); !started) {
    return std::unexpected("无法打开文件夹：" + started.error().display());
  }
  return Json(nullptr);
}

CommandResult open_local_doc_dir(const CommandContext& /*ctx*/, const Json& /*args*/) {
  return open_doc_dir_with(platform::default_process_launcher());
}

}  // namespace ov::desktop
