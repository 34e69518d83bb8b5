/*
 * Speaks to the gateway for the `login` and `list` subcommands and formats the device list.
 * run_login prints the token the gateway returns. run_list fetches the entries with a gateway
 * credential and hands them to device_table. Gateway errors are returned unchanged, and nothing is
 * printed after a failure.
 */
#include "controller/cli/cmd_gateway.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "controller/cli/console_line.h"
#include "controller/connect/dial.h"
#include "controller/connect/gateway_requests.h"

namespace ov::controller {
namespace {

std::string device_row(std::string_view id, std::string_view name, std::string_view group,
                       std::string_view online, std::string_view address) {
  // Columns are 8, 20, 12 and 8 characters wide; the observed address goes last, unpadded.
  return table_row({{id, 8}, {name, 20}, {group, 12}, {online, 8}}, address);
}

}  // namespace

std::string device_table(const std::vector<protocol::DeviceListEntry>& entries) {
  std::string table = device_row("ID", "名称", "分组", "在线", "观测地址");
  for (const protocol::DeviceListEntry& entry : entries) {
    // Every text the gateway sends goes through printable_peer_text. An entry with no observed
    // address shows "-".
    table += device_row(std::to_string(entry.device_id), printable_peer_text(entry.name),
                        printable_peer_text(entry.group), entry.online ? "是" : "否",
                        entry.observed_addr ? printable_peer_text(*entry.observed_addr) : "-");
  }
  return table;
}

asio::awaitable<Result<void>> run_login(Args args, ControllerCommand::Login command,
                                        CommandContext* ctx) {
  print_line(*ctx->out, fmt::format("登录 {}@{} ...", command.user, endpoint_text(args.gateway)));
  auto token = co_await gateway_login(args.gateway, std::move(command.user),
                                      std::move(command.password), ctx->gateway_answer_wait);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The token is printed twice: once alone on its own line, and once inside a ready-to-paste
  // --auth-token flag.
  print_line(*ctx->out, fmt::format("登录成功，用户 token（7 天有效）：\n{}", *token));
  print_line(*ctx->out, fmt::format("后续命令使用：--auth-token {}", *token));
  co_return Result<void>();
}

asio::awaitable<Result<void>> run_list(Args args, CommandContext* ctx) {
  // `list` ignores --password. It uses --auth-token when given, else --token-pass.
  std::string credential = args.auth_token ? *args.auth_token : args.token_pass;
  auto entries =
      co_await fetch_device_list(args.gateway, std::move(credential), ctx->gateway_answer_wait);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // No entries counts as success and prints a placeholder instead of an empty table.
  if (entries->empty()) {
    print_line(*ctx->out, "（无在线设备）");
    co_return Result<void>();
  }
  *ctx->out << device_table(*entries) << std::flush;
  co_return Result<void>();
}

}  // namespace ov::controller
