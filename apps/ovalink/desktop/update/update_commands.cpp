/*
 * Registers the three update commands in the command table, all sharing one `Updater` built on the
 * given launcher. Each lambda copies the `shared_ptr` into a coroutine parameter, so the `Updater`
 * outlives every command still running. Argument errors go back as the command's error before the
 * updater is called.
 */
#include "desktop/update/update_commands.h"

#include <memory>

#include "desktop/app/command_args.h"
#include "desktop/app/dispatcher.h"
#include "desktop/update/updater.h"

namespace ov::desktop {
namespace {

using update::Updater;

// Reads no arguments and answers the `DistributionInfo` as JSON.
asio::awaitable<CommandResult> distribution_info_command(std::shared_ptr<Updater> updater) {
  co_return update::to_json(co_await updater->distribution_info());
}

asio::awaitable<CommandResult> check_update_command(std::shared_ptr<Updater> updater, Json args) {
  // An absent `url` is allowed; the manifest address then comes from the environment or the
  // built-in default.
  auto url = optional_arg<std::string>(args, "check_update", "url");
  if (!url) co_return std::unexpected(url.error());
  auto offer = co_await updater->check_update(*url);
  if (!offer) co_return std::unexpected(offer.error());
  co_return update::to_json(*offer);
}

// `url` is optional but `mode` is required. On success the answer is the updater's message as a
// JSON string; the updater itself schedules the app's exit.
asio::awaitable<CommandResult> apply_update_command(std::shared_ptr<Updater> updater,
                                                    CommandContext context, Json args) {
  auto url = optional_arg<std::string>(args, "apply_update", "url");
  if (!url) co_return std::unexpected(url.error());
  auto mode = required_arg<std::string>(args, "apply_update", "mode");
  if (!mode) co_return std::unexpected(mode.error());
  auto said = co_await updater->apply_update(context.app, context.state, *url, *mode);
  if (!said) co_return std::unexpected(said.error());
  co_return Json(*said);
}

}  // namespace

void register_update_commands(CommandTable& table, platform::ProcessLauncher& launcher) {
  // A single `Updater` serves all three commands, so the address a `check_update` records is the
  // one `apply_update` later compares against.
  auto updater = std::make_shared<Updater>(launcher);
  // Each command is a plain function forwarding to a coroutine that owns what it uses: a
  // capturing lambda coroutine would read its captures from the table's copy of it.
  table.add_async("distribution_info",
                  [updater](CommandContext, Json) { return distribution_info_command(updater); });
  table.add_async("check_update", [updater](CommandContext, Json args) {
    return check_update_command(updater, std::move(args));
  });
  table.add_async("apply_update", [updater](CommandContext context, Json args) {
    return apply_update_command(updater, std::move(context), std::move(args));
  });
}

}  // namespace ov::desktop
