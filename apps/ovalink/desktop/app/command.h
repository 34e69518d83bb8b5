#pragma once
// One named command of the pages: its arguments as the page sent them (a JSON object with
// camelCase keys), and its answer: one JSON value, or the text the page's call is rejected
// with (shown to the user unchanged).

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>

namespace ov::desktop {

class AppHandle;
struct AppState;

/// Objects keep their members in insertion order: answers and event payloads list their
/// fields in a fixed order.
using Json = nlohmann::ordered_json;
using CommandResult = std::expected<Json, std::string>;

/// What every command body gets besides its arguments. Both outlive every command.
struct CommandContext {
  AppHandle* app = nullptr;
  AppState* state = nullptr;
  /// Label of the calling window.
  std::string window;
};

/// One call as the shell delivers it. `answer` takes the result exactly once, from any
/// thread (the shell posts it back to the page on its event loop).
struct CommandCall {
  std::string name;
  Json args;
  std::string window;
  std::move_only_function<void(CommandResult)> answer;
};

/// The dispatcher as the shell sees it: false when the name is not a command (the shell
/// then rejects the call with its own text naming the command).
using InvokeHandler = std::function<bool(CommandCall&)>;

/// Runs inline on the shell's event loop: short, never waits.
using SyncCommand = std::function<CommandResult(const CommandContext&, const Json& args)>;
/// Runs as a task on the application's runtime.
using AsyncCommand = std::function<asio::awaitable<CommandResult>(CommandContext, Json args)>;

}  // namespace ov::desktop
