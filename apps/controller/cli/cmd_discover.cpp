/*
 * Runs LAN discovery rounds through the context's discover function and turns the replies into
 * either a console table or one direct endpoint. run_discover prints whatever came back.
 * resolve_addr_by_discovery keeps only the reply whose device id matches. direct_target opens the
 * session store and chooses the credential first, because a discovery round needs that
 * credential's text; it runs discovery only when no address was given. Store and round errors are
 * passed on unchanged.
 */
#include "controller/cli/cmd_discover.h"

#include <fmt/format.h>

#include "base/peer_text.h"
#include "cli/pad.h"
#include "controller/cli/console_line.h"

namespace ov::controller {
namespace {

// Pads the first four columns to 8, 20, 14 and 8 characters; the source goes last, unpadded, and
// ends the line.
std::string row(std::string_view id, std::string_view name, std::string_view addr,
                std::string_view caps, std::string_view source) {
  return fmt::format("{} {} {} {} {}\n", cli::align_left(id, 8), cli::align_left(name, 20),
                     cli::align_left(addr, 14), cli::align_left(caps, 8), source);
}

}  // namespace

std::string discover_table(const std::vector<DiscoveredDevice>& devices) {
  std::string text = row("ID", "名称", "直连地址", "能力", "来源");
  for (const DiscoveredDevice& d : devices) {
    // The name comes from a peer's reply, so it goes through printable_peer_text; the capability
    // word is printed in decimal.
    text += row(std::to_string(d.device_id), printable_peer_text(d.name),
                d.direct_addr().to_string(), std::to_string(d.caps), d.from.to_string());
  }
  return text;
}

asio::awaitable<Result<void>> run_discover(Args args, std::uint64_t wait_ms, CommandContext* ctx) {
  // Precedence is --password, then --auth-token, then --token-pass. Only token_pass is a plain
  // string, so it is the fallback when neither optional is set.
  std::string credential = args.password     ? *args.password
                           : args.auth_token ? *args.auth_token
                                             : args.token_pass;
  auto found = co_await ctx->discover(std::move(credential), wait_ms, args.discovery_port);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // An empty reply list is a success that prints a placeholder line, not an error.
  if (found->empty()) {
    print_line(*ctx->out, "（未发现设备）");
  } else {
    *ctx->out << discover_table(*found) << std::flush;
  }
  co_return Result<void>();
}

asio::awaitable<Result<asio::ip::tcp::endpoint>> resolve_addr_by_discovery(std::string credential,
                                                                           std::uint32_t device_id,
                                                                           std::uint16_t port,
                                                                           CommandContext* ctx) {
  print_line(*ctx->out, fmt::format("未指定 --addr，UDP 发现设备 {} ...", device_id));
  auto found = co_await ctx->discover(std::move(credential), kResolveWaitMs, port);
  if (!found) co_return std::unexpected(std::move(found.error()));
  for (const DiscoveredDevice& device : *found) {
    // The first reply with this id wins; any later reply from the same id is ignored.
    if (device.device_id == device_id) co_return direct_endpoint(device);
  }
  co_return std::unexpected(Error(
      fmt::format("发现列表中没有设备 {}（被控端在线？发现端口对？）", device_id), Fault::Peer));
}

asio::awaitable<Result<DirectTarget>> direct_target(Args args,
                                                    std::optional<asio::ip::tcp::endpoint> addr,
                                                    std::uint32_t device_id, CommandContext* ctx) {
  auto opened = open_session_store(args.sessions, args.no_session);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  const CredentialOptions options{args.password, args.auth_token, args.token_pass};
  DirectTarget target{std::move(*opened), {}, {}};
  // The credential is chosen before the address is known, because discovery needs the credential's
  // text.
  target.choice = choose_credential(target.opened, options, device_id);
  if (addr) {
    target.address = *addr;
  } else {
    auto found =
        co_await resolve_addr_by_discovery(target.choice.text, device_id, args.discovery_port, ctx);
    if (!found) co_return std::unexpected(std::move(found.error()));
    target.address = *found;
  }
  co_return target;
}

}  // namespace ov::controller
