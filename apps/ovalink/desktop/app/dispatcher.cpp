/*
 * Maps page command names to registered bodies and routes each call to one of them. command_index
 * gives a name's fixed slot in kCommandNames. add_sync and add_async fill that slot once through
 * slot_for, and invoke_dispatch looks up the same slot for each call. Synchronous bodies run and
 * answer inline; asynchronous ones are spawned with the call's answer moved into the task, and an
 * empty slot answers with a "not wired" error. An exception from either kind of body is logged and
 * turned into an error answer, so the page is not left waiting.
 */
#include "desktop/app/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "desktop/app/gui_log.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace ov::desktop {

namespace {

using DispatchAnswer = std::move_only_function<void(CommandResult)>;

// A command whose concern is not linked into this build yet still answers, so that a page
// never waits forever on a name the table knows.
CommandResult not_wired(std::string_view name) {
  return std::unexpected(fmt::format("命令 {} 尚未接入", name));
}

// A command body that throws broke an invariant of ours; the page still gets an answer.
CommandResult failed_command(std::string_view name, const std::exception& error) {
  log::get(kGuiLogTarget)->error("命令 {} 异常终止：{}", name, error.what());
  return std::unexpected(fmt::format("命令 {} 异常终止：{}", name, error.what()));
}

asio::awaitable<void> run_async_command(AsyncCommand command, std::string name,
                                        CommandContext context, Json args, DispatchAnswer answer) {
  CommandResult result;
  try {
    // The answer is called outside the try, so a throwing answer callback is not reported as a
    // failed command.
    result = co_await command(std::move(context), std::move(args));
  } catch (const std::exception& error) {
    result = failed_command(name, error);
  }
  answer(std::move(result));
}

}  // namespace

// This is a linear scan with case-sensitive comparison, so "Status" finds no slot.
std::optional<std::size_t> command_index(std::string_view name) {
  // string_view equality compares the lengths, then the bytes.
  for (std::size_t i = 0; i < kCommandNames.size(); ++i) {
    if (kCommandNames[i].name == name) return i;
  }
  return std::nullopt;
}

CommandTable::CommandTable(AppHandle& app, AppState& state, rt::Runtime& runtime)
    : app_(app), state_(state), runtime_(runtime) {}

// Slot i lines up with kCommandNames[i]; a monostate entry means nothing filled that slot.
std::vector<std::string_view> CommandTable::unregistered() const {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (std::holds_alternative<std::monostate>(commands_[i]))
      names.push_back(kCommandNames[i].name);
  }
  return names;
}

std::size_t CommandTable::slot_for(std::string_view name, CommandKind kind) const {
  auto index = command_index(name);
  // These three checks turn registration mistakes into exceptions at start-up, before any call can
  // reach a wrong or duplicate slot.
  if (!index) throw std::logic_error(fmt::format("not a command name: {}", name));
  if (kCommandNames[*index].kind != kind) {
    throw std::logic_error(fmt::format("command {} registered with the wrong kind", name));
  }
  if (!std::holds_alternative<std::monostate>(commands_[*index])) {
    throw std::logic_error(fmt::format("command {} registered twice", name));
  }
  return *index;
}

void CommandTable::add_sync(std::string_view name, SyncCommand command) {
  commands_[slot_for(name, CommandKind::Sync)] = std::move(command);
}

void CommandTable::add_async(std::string_view name, AsyncCommand command) {
  commands_[slot_for(name, CommandKind::Async)] = std::move(command);
}

bool CommandTable::invoke_dispatch(CommandCall& call) {
  auto index = command_index(call.name);
  if (!index) return false;
  // The view points into the constant table, so it stays valid after the call is gone.
  const auto name = kCommandNames[*index].name;
  CommandContext context{&app_, &state_, call.window};
  auto& entry = commands_[*index];
  if (auto* sync = std::get_if<SyncCommand>(&entry)) {
    CommandResult result;
    try {
      result = (*sync)(context, call.args);
    } catch (const std::exception& error) {
      result = failed_command(name, error);
    }
    // On the synchronous path the answer is given exactly once, whether the body returned or
    // threw.
    call.answer(std::move(result));
  } else if (auto* async = std::get_if<AsyncCommand>(&entry)) {
    // Detached: the task owns the call and answers it whenever it ends.
    runtime_.spawn(run_async_command(*async, std::string(name), std::move(context),
                                     std::move(call.args), std::move(call.answer)));
  } else {
    call.answer(not_wired(name));
  }
  return true;
}

InvokeHandler CommandTable::handler() {
  return [this](CommandCall& call) { return invoke_dispatch(call); };
}

}  // namespace ov::desktop
