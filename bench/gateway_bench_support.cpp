#include "bench/gateway_bench_support.h"

#include <sched.h>

#include <cstdlib>

#include "gateway/store/store.h"

namespace ov::bench {

using gateway::testing::GatewayOptions;
using gateway::testing::GatewayUnderTest;

GatewayOptions bench_options(const std::string& db, gateway::GatewayLimits limits) {
  GatewayOptions options;
  options.store = gateway::testing::open_shared_store(db);
  options.timing = gateway::GatewayTiming{};
  options.limits = limits;
  options.workers = 4;
  return options;
}

std::pair<std::unique_ptr<GatewayUnderTest>, std::string> gateway_with_users(
    const std::filesystem::path& dir, const std::string& name, const gateway::GatewayLimits& limits,
    const asio::ip::address& bind) {
  const std::string db = (dir / (name + ".db")).string();
  {
    auto store = gateway::Store::open(db);
    if (store) {
      (void)store->add_user("alice", "alice-pass", "operator");
      (void)store->add_user("bob", "bob-pass", "operator");
    }
  }
  GatewayOptions options = bench_options(db, limits);
  options.bind = bind;
  return {std::make_unique<GatewayUnderTest>(options), db};
}

bool in_private_network = false;

bool private_network() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return std::system(
             "ip link set lo up && ip -6 route add local 2001:db8::/32 dev lo && "
             "sysctl -qw net.ipv6.ip_nonlocal_bind=1") == 0;
}

}  // namespace ov::bench
