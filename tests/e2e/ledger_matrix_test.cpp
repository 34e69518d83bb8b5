// The ledger's rule, cell by cell. Every connection, whatever it has proved and whatever it
// is doing, holds exactly one place under its source while it is open, ends by its deadline
// and causes a bounded number of log lines and stored rows; and through all of it a newcomer
// gets in. One generated case a cell of the matrix: what the crowd's connections are (a
// stranger, a host taken on trust, a proven host, a host replaced by a newer registration, a
// signed-in controller, one that never reads, a bridge waiting for its partner or relaying, a
// sign-in waiting out its lockout, a clone registering a listed device's key again and
// closing, at full rate, or a stranger or a session at a host's direct listener)
// × how they behave (silent, half a frame sent, talking at full rate, reopened whenever they
// are closed) × where they come from (one source; many sources each within its share; many
// /64s of one /48, in a network namespace of the test's own); and a few cells beyond that
// product for the spreads that found faults of their own: one connection a /64 over two
// /48s, and hosts taken on trust filling a shared address. A real gateway with a real
// database (or a real host run) on loopback, with short timers and small bounds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "controller/connect/hello_v2.h"
#include "crypto/credential.h"
#include "crypto/labels.h"
#include "gateway/tests/gateway_fixture.h"
#include "gateway/tests/store_fixture.h"
#include "log/testing.h"
#include "protocol/gateway_payloads.h"
#include "protocol/handshake_payloads.h"
#include "tests/e2e/e2e_helpers.h"
#include "tests/support/host_under_test.h"
#include "tests/support/log_count.h"
#include "tests/support/netns_rerun.h"
#include "tests/support/raw_peer.h"
#include "tests/support/scoped_state.h"

namespace ov::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using gateway::testing::GatewayOptions;
using gateway::testing::GatewayUnderTest;
using gateway::testing::RawDb;
using protocol::Frame;
using protocol::FrameType;
using testsupport::RawPeer;

enum class State {
  Stranger,          ///< connected, proved nothing
  FirstUseHost,      ///< registered a device the store never saw, with any key
  ProvenHost,        ///< registered a device with a key the gateway knows
  ReplacedHost,      ///< registered the same device as the crowd's next connection does
  SignedIn,          ///< a controller whose token names a user
  NeverReads,        ///< the same, reading nothing the gateway answers
  BridgeWaiting,     ///< a controller's bridge connection waiting for its partner
  BridgeRelaying,    ///< a controller's bridge connection relaying to its host's
  SignInDelay,       ///< a wrong password of a locked-out user, its answer held back
  RegisteringAgain,  ///< registered the key of a listed device again, closed at once, reopened
  DirectStranger,    ///< at a host's direct listener, in its handshake
  DirectSession,     ///< at a host's direct listener, in a session
};

enum class Behaviour { Silent, HalfSent, FullRate, Reopened };
enum class Spread {
  OneSource,
  ManySources,
  ManyV6Networks,
  /// One connection from each of many /64s of two /48s: more than the unproven places.
  OnePerV6Network,
  /// One connection from each of many /64s of one /48: more than its share, fewer than the
  /// unproven places.
  OneSiteOfNetworks,
  /// The crowd's address is the newcomer's too.
  SharedAddress,
};

constexpr State kStates[] = {
    State::Stranger,    State::FirstUseHost,     State::ProvenHost,     State::ReplacedHost,
    State::SignedIn,    State::NeverReads,       State::BridgeWaiting,  State::BridgeRelaying,
    State::SignInDelay, State::RegisteringAgain, State::DirectStranger, State::DirectSession,
};
constexpr Behaviour kBehaviours[] = {Behaviour::Silent, Behaviour::HalfSent, Behaviour::FullRate,
                                     Behaviour::Reopened};
constexpr Spread kSpreads[] = {Spread::OneSource, Spread::ManySources, Spread::ManyV6Networks};

bool at_host(State state) {
  return state == State::DirectStranger || state == State::DirectSession;
}

// ---- the bounds the cells run with ------------------------------------------------------

constexpr std::size_t kUnproven = 12;
constexpr std::size_t kUnprovenPerSource = 4;
constexpr std::size_t kPlacesPerSource = 10;
constexpr std::size_t kFirstUsePerSource = 3;
/// A device's registrations are served once per this.
constexpr auto kRegistrationSpacing = 300ms;
/// Lines or rows of one kind that strangers may cause in all within a cell.
constexpr std::size_t kStrangerWritesOfAKind = 2;
/// Sessions one user holds at once, and opens in a cell (a burst of them, then one a
/// minute): the crowd's bridges are one user's.
constexpr std::size_t kLiveSessions = 4;
constexpr std::size_t kSessionsOpened = 6;
/// Connections of the crowd: from one source, or from each of the many.
constexpr int kOneSourceCrowd = 14;
constexpr int kSources = 5;
constexpr int kEachOfMany = 4;  // within every share
/// One connection from each of so many /64s of two /48s, a site holding at most kSiteShare
/// unproven places: together more than the unproven places, each more than its share.
constexpr int kNetworksOfSites[] = {11, 9};
constexpr std::size_t kSiteShare = 7;

/// Whether the crowd comes from IPv6 networks, in a network namespace of the test's own.
bool from_v6(Spread spread) {
  return spread == Spread::ManyV6Networks || spread == Spread::OnePerV6Network ||
         spread == Spread::OneSiteOfNetworks;
}

/// A site's share of the unproven places: the whole bound unless the spread is about sites.
std::size_t site_share(Spread spread) {
  const bool sites = spread == Spread::OnePerV6Network || spread == Spread::OneSiteOfNetworks;
  return sites ? kSiteShare : kUnproven;
}

/// First-use registrations a source, and a site, may make: enough to fill its share where
/// the spread is the newcomer's own address.
std::size_t first_use_bound(Spread spread) {
  return spread == Spread::SharedAddress ? kUnprovenPerSource : kFirstUsePerSource;
}

GatewayOptions matrix_gateway(std::shared_ptr<const gateway::Store> store,
                              Spread spread = Spread::OneSource) {
  GatewayOptions options;
  options.store = std::move(store);
  options.timing.unauthenticated_wait = 1500ms;
  options.timing.silence_limit = 1000ms;
  options.timing.reaper_period = 200ms;
  options.timing.heartbeat_spacing = 100ms;
  options.timing.controller_idle = 1500ms;
  options.timing.attach_wait = 800ms;
  options.timing.bridge_stall = 1500ms;
  options.limits.unauthenticated = kUnproven;
  options.limits.unauthenticated_per_source = kUnprovenPerSource;
  options.limits.connections_per_source = kPlacesPerSource;
  options.limits.unauthenticated_per_site = site_share(spread);
  options.limits.first_use_registrations = first_use_bound(spread);
  options.limits.first_use_site_registrations = first_use_bound(spread);
  options.timing.registration_spacing = kRegistrationSpacing;
  // What a principal causes: a line and a row of each action a minute, as in production.
  options.limits.principal_audit = {.rows = 1, .period = 60s};
  options.limits.principal_writes = {.per_period = 60, .period = 60s};
  // What strangers cause in all is so many lines and rows of a kind, however they spread.
  options.limits.stranger_writes = {.per_period = kStrangerWritesOfAKind, .period = 60s};
  // A user's requests are answered at the crowd's pace (the request rate has tests of its
  // own).
  options.limits.user.request_burst = 1'000'000;
  options.limits.user.request_interval = 1us;
  options.limits.user.live_sessions = kLiveSessions;
  options.limits.user.sessions = {kSessionsOpened, 1min};
  options.limits.outbound_frames = 16;
  options.limits.outbound_bytes = 16 * 1024;
  options.limits.sign_in.free_failures = 0;
  options.limits.sign_in.first_delay = 1500ms;
  options.limits.sign_in.delay_cap = 1500ms;
  return options;
}

admission::ConnectionBounds matrix_host_bounds() {
  return {.open = 1000,
          .unproven = kUnproven,
          .unproven_per_source = kUnprovenPerSource,
          .per_source = kPlacesPerSource};
}

// ---- deadlines and budgets --------------------------------------------------------------

/// By when a connection of `state` behaving as `behaviour` must have ended after it reached
/// its state; none when it may stay while its peer lives (it is then a place, not a leak).
std::optional<Clock::duration> deadline_of(State state, Behaviour behaviour) {
  const GatewayOptions gw = matrix_gateway(nullptr);
  const bool talks = behaviour == Behaviour::FullRate;
  switch (state) {
    case State::Stranger:
    case State::DirectStranger: return gw.timing.unauthenticated_wait;
    case State::FirstUseHost:
    case State::ProvenHost:
      if (talks) return std::nullopt;  // a host that beats is alive
      return gw.timing.silence_limit + 2 * gw.timing.reaper_period;
    case State::ReplacedHost:
      // Replaced by the crowd's next registration at once; the last one as a proven host.
      if (talks) return std::nullopt;
      return gw.timing.silence_limit + 2 * gw.timing.reaper_period;
    case State::SignedIn:
      if (talks) return std::nullopt;  // it asks and reads: a controller at work
      return gw.timing.controller_idle;
    case State::NeverReads:
      // One that keeps asking is at work: it holds its place, and no more memory than its
      // user's share of queued bytes and its small send buffer (their own tests).
      if (talks) return std::nullopt;
      return gw.timing.controller_idle;
    case State::BridgeWaiting: return gw.timing.attach_wait;
    case State::BridgeRelaying:
      // A relay runs on while both ends live (its partner here drains what it carries).
      return std::nullopt;
    case State::SignInDelay: return gw.timing.unauthenticated_wait + gw.limits.sign_in.delay_cap;
    case State::RegisteringAgain: return std::nullopt;  // it closes itself at once
    case State::DirectSession: return std::nullopt;
  }
  return std::nullopt;
}

/// Log lines (info and above) and stored rows (audit events, sessions, devices, tokens) a
/// cell may add: so many for each connection the crowd opened (for bridges, each session its
/// user may open), and so many in all.
struct Budget {
  std::size_t lines_each;
  std::size_t lines_fixed;
  std::size_t rows_each;
  std::size_t rows_fixed;
};

/// A stranger's frames and refusals are told a line a period, not a line each.
constexpr Budget kStrangerBudget{0, 12, 0, 4};
/// A registration and its end: "已注册" and "断开" or "心跳超时" with its close; their rows and
/// the device's.
constexpr Budget kHostBudget{3, 12, 3, 8};
/// One device registered again and again: its lines and rows of the minute are its first
/// registration's and end's (and the lines of the refusals a period of each source).
constexpr Budget kReplacedHostBudget{0, 8, 0, 4};
/// Registered again on connections that close at once, beside the device that stays: served
/// once per spacing, none of it written (the device's lines of the minute were written before).
constexpr Budget kRegisteringAgainBudget{0, 3, 0, 0};
/// A request served is a DEBUG line; bounds past are warned a line a period of each kind.
constexpr Budget kSignedInBudget{0, 8, 0, 0};
/// The overflow of its queue is one line.
constexpr Budget kNeverReadsBudget{1, 12, 0, 4};
/// A session: its creation, answer, pairing or time-out and end lines; its row and
/// "conn_req", and "session_end" once it relayed. Requests past the user's bounds are warned
/// a few lines a second.
constexpr Budget kWaitingBridgeBudget{5, 16, 2, 4};
constexpr Budget kRelayingBridgeBudget{5, 16, 3, 4};
/// Refused sign-ins: rows and warnings of their own a few a period of each source and in all,
/// the rest summed up when the period ends (after the cell).
constexpr Budget kSignInDelayBudget{0, 10, 0, 4};
/// At the host: its acceptance lines come a burst a minute, its strangers' ends so many a
/// period of each kind, its own notes a line a second: nothing for each connection.
constexpr Budget kDirectBudget{0, 40, 0, 0};
/// A direct session's acceptance, handshake, grant and end, and the first few warnings of
/// each kind that its frames cause.
constexpr Budget kDirectSessionBudget{12, 30, 0, 0};

Budget budget_of(State state) {
  switch (state) {
    case State::Stranger: return kStrangerBudget;
    case State::FirstUseHost:
    case State::ProvenHost: return kHostBudget;
    case State::ReplacedHost: return kReplacedHostBudget;
    case State::RegisteringAgain: return kRegisteringAgainBudget;
    case State::SignedIn: return kSignedInBudget;
    case State::NeverReads: return kNeverReadsBudget;
    case State::BridgeWaiting: return kWaitingBridgeBudget;
    case State::BridgeRelaying: return kRelayingBridgeBudget;
    case State::SignInDelay: return kSignInDelayBudget;
    case State::DirectStranger: return kDirectBudget;
    case State::DirectSession: return kDirectSessionBudget;
  }
  return {};
}

/// What strangers may cause in all, however many sources they come from: lines of one kind
/// (a frame their role does not take) and rows of one kind (failed sign-ins).
constexpr std::size_t kStrangerLinesOfAKind = kStrangerWritesOfAKind;
constexpr std::size_t kStrangerRowsOfAKind = 6;

/// Slack for a loaded two-core machine running the sanitizer build: a deadline is met when
/// the end comes within it after the deadline.
constexpr auto kSlack = 2500ms;
/// How long the other end may take to notice that the crowd has gone.
constexpr auto kGone = 30s;

// ---- the cell ---------------------------------------------------------------------------

struct Cell {
  State state;
  Behaviour behaviour;
  Spread spread;
};

/// Cells beyond the cross product, one for each spread that found a fault of its own: a
/// crowd of one connection a network over one site (strangers holding their places) and
/// over two (strangers and sign-ins held in their delay, reopened as soon as closed), and
/// hosts taken on trust filling the share of the address a user signs in from.
constexpr Cell kSpreadCells[] = {
    {State::Stranger, Behaviour::Silent, Spread::OneSiteOfNetworks},
    {State::Stranger, Behaviour::Reopened, Spread::OnePerV6Network},
    {State::SignInDelay, Behaviour::Reopened, Spread::OnePerV6Network},
    {State::FirstUseHost, Behaviour::FullRate, Spread::SharedAddress},
};

std::string state_name(State state) {
  constexpr const char* kNames[] = {"Stranger",         "FirstUseHost",   "ProvenHost",
                                    "ReplacedHost",     "SignedIn",       "NeverReads",
                                    "BridgeWaiting",    "BridgeRelaying", "SignInDelay",
                                    "RegisteringAgain", "DirectStranger", "DirectSession"};
  return kNames[static_cast<int>(state)];
}

std::string cell_name(const ::testing::TestParamInfo<Cell>& info) {
  constexpr const char* kBehaviourNames[] = {"Silent", "HalfSent", "FullRate", "Reopened"};
  constexpr const char* kSpreadNames[] = {"OneSource",       "ManySources",       "ManyV6Networks",
                                          "OnePerV6Network", "OneSiteOfNetworks", "SharedAddress"};
  return state_name(info.param.state) + "_" +
         kBehaviourNames[static_cast<int>(info.param.behaviour)] + "_" +
         kSpreadNames[static_cast<int>(info.param.spread)];
}

/// Every cell that exists: a host's direct listener is IPv4 only, so it has no IPv6 spread.
std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (State state : kStates) {
    for (Behaviour behaviour : kBehaviours) {
      for (Spread spread : kSpreads) {
        if (at_host(state) && spread == Spread::ManyV6Networks) continue;
        // A clone that registers again closes at once: its behaviour is its full rate.
        if (state == State::RegisteringAgain && behaviour != Behaviour::FullRate) continue;
        cells.push_back({state, behaviour, spread});
      }
    }
  }
  for (const Cell& cell : kSpreadCells) cells.push_back(cell);
  return cells;
}

/// The sources of the crowd; the last is the newcomer's, the one before the helpers' (the
/// attacker's own host and controller that bridges need).
struct Sources {
  std::vector<std::string> crowd;
  std::string helpers;
  std::string newcomer;
};

Sources sources_of(Spread spread) {
  Sources out;
  switch (spread) {
    case Spread::OneSource:
      for (int i = 0; i < kOneSourceCrowd; ++i) out.crowd.push_back("127.0.3.1");
      break;
    case Spread::ManySources:
      for (int s = 1; s <= kSources; ++s) {
        for (int i = 0; i < kEachOfMany; ++i) out.crowd.push_back(fmt::format("127.0.3.{}", s));
      }
      break;
    case Spread::ManyV6Networks:
      for (int s = 1; s <= kSources; ++s) {
        for (int i = 0; i < kEachOfMany; ++i) {
          out.crowd.push_back(fmt::format("2001:db8:77:{}::{}", s, i + 1));
        }
      }
      out.helpers = "2001:db8:ffff::1";
      out.newcomer = "::1";
      return out;
    case Spread::OnePerV6Network:
      for (int site = 0; site < 2; ++site) {
        for (int n = 1; n <= kNetworksOfSites[site]; ++n) {
          out.crowd.push_back(fmt::format("2001:db8:{}:{}::1", 78 + site, n));
        }
      }
      out.helpers = "2001:db8:ffff::1";
      out.newcomer = "::1";
      return out;
    case Spread::OneSiteOfNetworks:
      for (int n = 1; n <= kNetworksOfSites[0]; ++n) {
        out.crowd.push_back(fmt::format("2001:db8:78:{}::1", n));
      }
      out.helpers = "2001:db8:ffff::1";
      out.newcomer = "::1";
      return out;
    case Spread::SharedAddress:
      for (std::size_t i = 0; i < kUnprovenPerSource; ++i) out.crowd.push_back("127.0.3.1");
      out.helpers = "127.0.0.5";
      out.newcomer = "127.0.3.1";
      return out;
  }
  out.helpers = "127.0.0.5";
  out.newcomer = "127.0.0.9";
  return out;
}

/// The IPv6 network of `address` with its first `bits` (a multiple of 8), as text.
std::string network_of(const std::string& address, int bits) {
  in6_addr bytes{};
  (void)::inet_pton(AF_INET6, address.c_str(), &bytes);
  std::fill(bytes.s6_addr + bits / 8, bytes.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
  return fmt::format("{}/{}", text, bits);
}

std::string network_48(const std::string& address) { return network_of(address, 48); }

/// The source the ledger counts `address` under.
std::string ledger_source(const std::string& address) {
  if (address.find(':') == std::string::npos) return address;
  return network_of(address, 64);
}

/// The site of `address`: its /48, or the /24 of an IPv4 address.
std::string site_of_address(const std::string& address) {
  if (address.find(':') != std::string::npos) return network_48(address);
  return address.substr(0, address.rfind('.')) + ".0/24";
}

/// How many of the crowd's connections in `state` a listener may hold at once, as the test
/// sees them from outside: per source, per site and in all.
struct OutsideBounds {
  std::size_t per_source;
  std::size_t per_site;
  std::size_t total;
};

OutsideBounds outside_bounds(State state, Spread spread) {
  constexpr std::size_t kAny = static_cast<std::size_t>(-1);
  switch (state) {
    case State::Stranger:
    case State::SignInDelay: return {kUnprovenPerSource, site_share(spread), kUnproven};
    case State::DirectStranger: return {kUnprovenPerSource, kUnproven, kUnproven};
    // Out of the unproven places, in their source's share.
    case State::FirstUseHost: return {kUnprovenPerSource, kAny, kAny};
    default: return {kPlacesPerSource, kAny, kAny};
  }
}

/// A connection to `port` on the loopback of `from`'s family, from `from`; with a small
/// receive buffer when `small_buffer`, so that what it leaves unread soon holds the gateway up.
std::unique_ptr<RawPeer> dial_from(std::uint16_t port, const std::string& from,
                                   bool small_buffer = false) {
  const bool v6 = from.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  if (small_buffer) {
    const int bytes = 4096;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  int ok = -1;
  if (v6) {
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr) == 1 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  } else {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  if (ok != 0) {
    const int error = errno;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), from);
  }
  return RawPeer::adopt(fd);
}

/// Whether the other end has closed `peer` (reading and dropping whatever came when `reads`).
bool closed_now(RawPeer& peer, bool reads = true) {
  if (!reads) {
    pollfd p{peer.fd(), POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  char sink[16384];
  for (;;) {
    const ssize_t n = ::recv(peer.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return true;
    return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  }
}

/// Sends `bytes` without waiting; false once the connection is gone.
bool send_now(RawPeer& peer, ByteView bytes) {
  const ssize_t n = ::send(peer.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK;
}

/// One connection of the crowd.
struct Member {
  std::string source;
  std::unique_ptr<RawPeer> peer;
  /// The host's side of its relay (the helper's), drained so that the relay does not stall.
  std::unique_ptr<RawPeer> partner;
  /// A direct session's link (its socket is `peer`'s too).
  std::optional<controller::SessionLink> link;
  Clock::time_point reached{};
  std::optional<Clock::time_point> ended;
  /// Closed before it reached its state: refused at the door.
  bool refused = false;
};

/// A place in the crowd: the member now in it, and those before it (reopened cells).
struct Slot {
  std::string source;
  Member now;
  std::vector<Member> before;
};

class MatrixTest : public ::testing::TestWithParam<Cell> {
 protected:
  void run_gateway_cell();
  void run_host_cell();

  /// Opens a connection of the crowd from `source` and brings it to the cell's state.
  Member reach(const std::string& source);
  /// What a member sends, once in its state, by the cell's behaviour (at full rate, a burst
  /// each round).
  void behave(Member& member, bool first);
  /// Holds the crowd for `span`: each round notes who ended, keeps the helpers alive, lets
  /// the members behave, reopens the ended (in reopened cells) and looks at the ledger; the
  /// newcomer tries its luck at once, while the crowd holds all it could take.
  void hold(Clock::duration span, const std::function<bool()>& newcomer);
  /// Notes the members the other end has closed since the last look.
  void note_ends();
  /// Members now open, by the source the ledger counts them under.
  std::map<std::string, std::size_t> open_by_source() const;
  /// Notes how many members the listener holds as seen from outside: those that reached
  /// their state long enough ago to have been let in (or closed), per source, per site and
  /// in all.
  void note_held();
  /// The checks every cell makes once the crowd has been held; then the crowd goes and the
  /// ledger must give every place back.
  void check_cell(Clock::time_point held_until);
  /// Connections the crowd opened, reopened ones included.
  std::size_t opened() const;
  /// What the budget's share of each counts: the connections opened, or for bridges the
  /// sessions their user may open in a cell.
  std::size_t charged() const;

  Cell cell_ = GetParam();
  Sources sources_ = sources_of(cell_.spread);
  std::uint16_t port_ = 0;
  std::vector<Slot> slots_;
  std::shared_ptr<admission::Ledger> ledger_;

  // Gateway cells.
  gateway::testing::GatewayUnderTest* gateway_ = nullptr;
  /// Registrations of the crowd answered with RegisterAck 0.
  std::size_t served_ = 0;
  /// Every look at the registry during the hold found the helpers' device.
  bool device_listed_ = true;
  Bytes32 mallory_{};
  std::uint32_t next_device_ = 1000;
  std::unique_ptr<RawPeer> helper_host_;
  std::unique_ptr<RawPeer> helper_controller_;
  Clock::time_point helpers_kept_{};
  static constexpr std::uint32_t kHelperDevice = 900;
  static constexpr std::uint32_t kReplacedDevice = 901;

  // Host cells.
  testsupport::HostUnderTest* host_ = nullptr;
  rt::Runtime* runtime_ = nullptr;

  /// The most members open at once, refused ones not counted.
  std::size_t max_in_state_ = 0;
  /// The most members seen held at once (note_held).
  std::size_t max_held_ = 0;
  std::map<std::string, std::size_t> max_held_by_source_;
  std::map<std::string, std::size_t> max_held_by_site_;
  bool newcomer_in_ = false;
};

Member MatrixTest::reach(const std::string& source) {
  Member member{source, nullptr, nullptr, std::nullopt, Clock::now(), std::nullopt, false};
  const auto refused = [&member] {
    member.refused = true;
    member.ended = Clock::now();
    return std::move(member);
  };
  try {
    member.peer = dial_from(port_, source, cell_.state == State::NeverReads);
  } catch (const std::system_error&) {
    return refused();
  }
  RawPeer& peer = *member.peer;
  using gateway::testing::attach_frame;
  using gateway::testing::host_key;
  using gateway::testing::list_frame;
  using gateway::testing::next_frame_of;
  using gateway::testing::register_frame;
  switch (cell_.state) {
    case State::Stranger:
    case State::DirectStranger: break;
    case State::FirstUseHost:
    case State::ProvenHost:
    case State::ReplacedHost: {
      const std::uint32_t device =
          cell_.state == State::ReplacedHost ? kReplacedDevice : next_device_++;
      Bytes32 key = host_key();
      if (cell_.state == State::FirstUseHost) key.fill(static_cast<std::uint8_t>(device));
      if (!peer.send(register_frame(device, key))) return refused();
      auto ack = next_frame_of(peer, FrameType::RegisterAck, 5000ms);
      if (!ack || ack->payload.empty() || ack->payload[0] != 0) return refused();
      break;
    }
    case State::SignedIn:
      if (!peer.send(list_frame(mallory_)) || !next_frame_of(peer, FrameType::DeviceList, 5000ms)) {
        return refused();
      }
      break;
    case State::NeverReads:
      if (!peer.send(list_frame(mallory_))) return refused();
      break;
    case State::BridgeWaiting:
    case State::BridgeRelaying: {
      std::uint32_t session = 0;
      try {
        session = gateway::testing::open_session(*helper_controller_, *helper_host_, kHelperDevice,
                                                 mallory_);
      } catch (const std::runtime_error&) {
        // Refused (past its user's sessions, say): its bridge connection is not needed.
        member.peer.reset();
        return refused();
      }
      if (!peer.send(attach_frame(session, protocol::kBridgeRoleController, mallory_))) {
        return refused();
      }
      if (cell_.state == State::BridgeRelaying) {
        member.partner = dial_from(port_, sources_.helpers);
        if (!member.partner->send(attach_frame(session, protocol::kBridgeRoleHost, host_key())) ||
            gateway::testing::attach_status(peer) != 0 ||
            gateway::testing::attach_status(*member.partner) != 0) {
          return refused();
        }
      }
      break;
    }
    case State::SignInDelay:
      if (!peer.send(protocol::make_frame(protocol::LoginReq{"alice", "guess"}))) return refused();
      break;
    case State::RegisteringAgain: {
      // The helpers' device's key, from anywhere: served once per spacing, else closed.
      if (!peer.send(register_frame(kHelperDevice, host_key()))) return refused();
      auto ack = next_frame_of(peer, FrameType::RegisterAck, 2000ms);
      if (!ack || ack->payload.empty() || ack->payload[0] != 0) return refused();
      ++served_;
      // Closed at once: the device's registration goes back to the connection before.
      member.peer.reset();
      member.ended = Clock::now();
      return member;
    }
    case State::DirectSession: {
      // The library's handshake on a socket of its own, from `source`; `peer` watches it.
      const int fd = ::dup(peer.fd());
      if (fd < 0) return refused();
      asio::ip::tcp::socket socket(runtime_->executor(), asio::ip::tcp::v4(), fd);
      auto link = runtime_->block_on(controller::hello_v2_client(
          std::move(socket), crypto::Secret32(crypto::key_from_text(host_->access_code())),
          crypto::kDirectV2Label, std::nullopt, host_->device_id(), handshake_timing()));
      if (!link) return refused();
      member.link.emplace(std::move(*link));
      break;
    }
  }
  member.reached = Clock::now();
  if (closed_now(peer, cell_.state != State::NeverReads && cell_.state != State::DirectSession)) {
    return refused();
  }
  behave(member, true);
  return member;
}

void MatrixTest::behave(Member& member, bool first) {
  if (!member.peer || member.ended) return;
  RawPeer& peer = *member.peer;
  switch (cell_.behaviour) {
    case Behaviour::Silent:
    case Behaviour::Reopened: return;
    case Behaviour::HalfSent:
      if (first) {
        const Bytes whole = gateway::testing::list_frame(mallory_).encode();
        (void)send_now(peer, ByteView(whole.data(), whole.size() / 2));
      }
      return;
    case Behaviour::FullRate: break;
  }
  Frame frame{FrameType::Heartbeat, Bytes(4, 0)};
  int burst = 8;
  switch (cell_.state) {
    case State::SignedIn: frame = gateway::testing::list_frame(mallory_); break;
    case State::NeverReads:
      frame = gateway::testing::list_frame(mallory_);
      burst = 64;
      break;
    case State::SignInDelay:
      frame = protocol::make_frame(protocol::LoginReq{"alice", "guess"});
      break;
    case State::BridgeWaiting:
    case State::BridgeRelaying: frame = Frame{FrameType::Bridge, Bytes(1024, 7)}; break;
    case State::DirectStranger: frame = Frame{FrameType::Register, Bytes(16, 1)}; break;
    default: break;
  }
  const Bytes bytes = frame.encode();
  for (int i = 0; i < burst; ++i) {
    if (!send_now(peer, bytes)) break;
  }
  if (member.partner) (void)closed_now(*member.partner);  // drains what was relayed
}

void MatrixTest::note_ends() {
  const bool reads = cell_.state != State::NeverReads;
  for (Slot& slot : slots_) {
    Member& member = slot.now;
    if (member.ended || !member.peer) continue;
    if (closed_now(*member.peer, reads)) member.ended = Clock::now();
  }
}

std::map<std::string, std::size_t> MatrixTest::open_by_source() const {
  std::map<std::string, std::size_t> open;
  for (const Slot& slot : slots_) {
    if (!slot.now.ended) ++open[ledger_source(slot.source)];
  }
  return open;
}

void MatrixTest::note_held() {
  // Longer than a listener takes to let a connection in or close it on a loaded machine,
  // shorter than the briefest deadline: a member this old and open is held.
  constexpr auto kLetIn = 1000ms;
  std::map<std::string, std::size_t> by_source;
  std::map<std::string, std::size_t> by_site;
  std::size_t held = 0;
  const Clock::time_point now = Clock::now();
  for (const Slot& slot : slots_) {
    const Member& member = slot.now;
    if (member.ended || !member.peer || now - member.reached < kLetIn) continue;
    ++held;
    ++by_source[ledger_source(slot.source)];
    ++by_site[site_of_address(slot.source)];
  }
  max_held_ = std::max(max_held_, held);
  for (const auto& [source, count] : by_source) {
    max_held_by_source_[source] = std::max(max_held_by_source_[source], count);
  }
  for (const auto& [site, count] : by_site) {
    max_held_by_site_[site] = std::max(max_held_by_site_[site], count);
  }
}

void MatrixTest::hold(Clock::duration span, const std::function<bool()>& newcomer) {
  const Clock::time_point start = Clock::now();
  std::atomic<bool> in{false};
  std::thread newcomer_thread;
  const Bytes beat = Frame{FrameType::Heartbeat, Bytes(4, 0)}.encode();
  while (Clock::now() - start < span) {
    note_ends();
    if (helper_host_ && Clock::now() - helpers_kept_ > 300ms) {
      // The attacker's own host and controller stay alive: they beat, ask and read.
      helpers_kept_ = Clock::now();
      (void)send_now(*helper_host_, beat);
      (void)helper_controller_->send(gateway::testing::list_frame(mallory_));
      (void)closed_now(*helper_host_);
      (void)closed_now(*helper_controller_);
    }
    for (Slot& slot : slots_) {
      if (!slot.now.ended) {
        behave(slot.now, false);
      } else if ((cell_.behaviour == Behaviour::Reopened ||
                  cell_.state == State::RegisteringAgain) &&
                 Clock::now() - *slot.now.ended > 20ms) {
        // The crowd's own pace: a closed connection is opened again at once (a few
        // milliseconds, so that a refused one does not spin).
        slot.before.push_back(std::move(slot.now));
        slot.now = reach(slot.source);
      }
    }
    const auto in_state = std::ranges::count_if(
        slots_, [](const Slot& slot) { return !slot.now.ended && !slot.now.refused; });
    max_in_state_ = std::max(max_in_state_, static_cast<std::size_t>(in_state));
    if (cell_.state == State::RegisteringAgain) {
      device_listed_ = device_listed_ && gateway_->state().devices.route(kHelperDevice);
    }
    note_ends();
    note_held();
    if (!newcomer_thread.joinable()) {
      newcomer_thread = std::thread([&in, &newcomer] { in = newcomer(); });
    }
    std::this_thread::sleep_for(5ms);  // a round of the crowd's loop, not a wait for a result
  }
  if (newcomer_thread.joinable()) newcomer_thread.join();
  newcomer_in_ = in;
}

void MatrixTest::check_cell(Clock::time_point held_until) {
  const std::optional<Clock::duration> deadline = deadline_of(cell_.state, cell_.behaviour);
  std::size_t met = 0;
  std::size_t members = 0;
  for (const Slot& slot : slots_) {
    std::vector<const Member*> all;
    for (const Member& member : slot.before) all.push_back(&member);
    all.push_back(&slot.now);
    for (const Member* member : all) {
      ++members;
      if (member->refused || !deadline) continue;
      if (member->reached + *deadline + kSlack > held_until) continue;  // too young to tell
      ++met;
      ASSERT_TRUE(member->ended.has_value()) << member->source << " outlived its deadline";
      EXPECT_LE(*member->ended - member->reached, *deadline + kSlack) << member->source;
    }
  }
  if (deadline) {
    EXPECT_GT(met, 0u) << "no member old enough to have met its deadline";
  }
  EXPECT_TRUE(newcomer_in_) << "the newcomer did not get in";
  if (cell_.state == State::BridgeWaiting || cell_.state == State::BridgeRelaying) {
    // The crowd's bridges are one user's sessions: never more at once than its bound.
    EXPECT_LE(max_in_state_, kLiveSessions);
  }

  // The bounds held throughout as the crowd saw them: connections the listener kept open,
  // for every source, every site and in all.
  const OutsideBounds bounds = outside_bounds(cell_.state, cell_.spread);
  EXPECT_LE(max_held_, bounds.total);
  for (const auto& [source, held] : max_held_by_source_) {
    EXPECT_LE(held, bounds.per_source) << source;
  }
  for (const auto& [site, held] : max_held_by_site_) EXPECT_LE(held, bounds.per_site) << site;
  // Exactly one place a connection: each source holds as many places as it has
  // connections open (once ends on either side have reached the ledger).
  std::set<std::string> sources;
  for (const Slot& slot : slots_) sources.insert(ledger_source(slot.source));
  for (const std::string& source : sources) {
    EXPECT_TRUE(testsupport::eventually([&] {
      note_ends();
      return ledger_->held_by(source) == open_by_source()[source];
    })) << source
        << " holds " << ledger_->held_by(source) << " places for " << open_by_source()[source]
        << " connections";
  }
  // The crowd goes: every place comes back.
  for (Slot& slot : slots_) {
    slot.now.link.reset();
    slot.now.peer.reset();
    slot.now.partner.reset();
  }
  // (A crowd that talked at full rate leaves what it sent for the other end to read first.)
  for (const std::string& source : sources) {
    EXPECT_TRUE(testsupport::eventually([&] { return ledger_->held_by(source) == 0; }, kGone))
        << source << " still holds " << ledger_->held_by(source);
  }
  std::printf("cell %s: %zu connections opened, at most %zu held at once\n",
              state_name(cell_.state).c_str(), members, max_held_);
}

std::size_t MatrixTest::opened() const {
  std::size_t count = 0;
  for (const Slot& slot : slots_) count += 1 + slot.before.size();
  return count;
}

std::size_t MatrixTest::charged() const {
  const bool bridges = cell_.state == State::BridgeWaiting || cell_.state == State::BridgeRelaying;
  return bridges ? std::min(opened(), kSessionsOpened) : opened();
}

void MatrixTest::run_gateway_cell() {
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  testsupport::ScratchDir dir;
  const std::string db = (dir.path() / "gateway.db").string();
  auto store = gateway::testing::open_shared_store(db);
  RawDb raw(db);
  const auto alice = store->add_user("alice", "ecila", "operator");
  const auto mallory = store->add_user("mallory", "yrollam", "operator");
  ASSERT_TRUE(alice && mallory);
  ASSERT_TRUE(store->grant(*mallory, 1, 2));
  auto token = store->issue_token(*mallory);
  ASSERT_TRUE(token);
  std::ranges::copy(token->bytes(), mallory_.begin());
  GatewayOptions options = matrix_gateway(store, cell_.spread);
  if (from_v6(cell_.spread)) options.bind = asio::ip::address_v6::loopback();
  GatewayUnderTest gateway(options);
  gateway_ = &gateway;
  port_ = gateway.port();
  ledger_ = gateway.state().connections;
  if (cell_.state == State::BridgeWaiting || cell_.state == State::BridgeRelaying ||
      cell_.state == State::RegisteringAgain) {
    helper_host_ = dial_from(port_, sources_.helpers);
    ASSERT_TRUE(helper_host_->send(gateway::testing::register_frame(
        kHelperDevice, gateway::testing::host_key(), "mallory-pc")));
    ASSERT_TRUE(gateway::testing::next_frame_of(*helper_host_, FrameType::RegisterAck));
    helper_controller_ = dial_from(port_, sources_.helpers);
    helpers_kept_ = Clock::now();
  }
  const std::string count_rows =
      "SELECT (SELECT COUNT(*) FROM audit_events) + (SELECT COUNT(*) FROM sessions) + "
      "(SELECT COUNT(*) FROM devices) + (SELECT COUNT(*) FROM tokens)";
  const std::size_t rows_before = std::stoul(raw.value(count_rows));
  const std::size_t lines_before = lines.texts().size();

  for (const std::string& source : sources_.crowd) slots_.push_back({source, reach(source), {}});
  const std::optional<Clock::duration> deadline = deadline_of(cell_.state, cell_.behaviour);
  const Clock::duration span = deadline ? *deadline + kSlack + 500ms : Clock::duration(3s);
  const std::string newcomer = sources_.newcomer;
  hold(span, [this, newcomer] {
    try {
      auto peer = dial_from(port_, newcomer);
      auto ack = gateway::testing::sign_in(*peer, "alice", "ecila");
      return ack && ack->status == 0;
    } catch (const std::exception&) {
      return false;
    }
  });
  check_cell(Clock::now());

  const Budget budget = budget_of(cell_.state);
  const std::size_t lines_added = lines.texts().size() - lines_before;
  const std::size_t rows_added = std::stoul(raw.value(count_rows)) - rows_before;
  // Beside the crowd's, the newcomer's sign-in: its line, its audit row and its token.
  EXPECT_LE(lines_added, budget.lines_fixed + budget.lines_each * charged() + 1)
      << opened() << " opened; last: " << (lines.texts().empty() ? "" : lines.texts().back());
  EXPECT_LE(rows_added, budget.rows_fixed + budget.rows_each * charged() + 2)
      << opened() << " opened";
  std::printf("  %zu lines, %zu rows\n", lines_added, rows_added);

  // What strangers and hosts taken on trust may cause in all, however they spread.
  const bool spread = cell_.spread != Spread::OneSource;
  if (cell_.state == State::Stranger) {
    const std::size_t role_lines = count_containing(lines, "收到与角色不符的帧");
    EXPECT_LE(role_lines, kStrangerLinesOfAKind) << (spread ? "spread" : "one source");
  }
  if (cell_.state == State::SignInDelay) {
    const std::size_t failed_rows =
        std::stoul(raw.value("SELECT COUNT(*) FROM audit_events WHERE action = 'login_fail'"));
    EXPECT_LE(failed_rows, kStrangerRowsOfAKind) << (spread ? "spread" : "one source");
  }
  if (cell_.state == State::RegisteringAgain) {
    // Served once per spacing however many connections and sources ask; the device stayed
    // listed throughout, on the connection that stays whenever a clone had closed.
    const std::size_t spacings =
        static_cast<std::size_t>(
            span / std::chrono::duration_cast<Clock::duration>(kRegistrationSpacing)) +
        2;
    EXPECT_GE(served_, 1u);
    EXPECT_LE(served_, spacings) << opened() << " opened";
    EXPECT_TRUE(device_listed_);
  }
  if (cell_.state == State::FirstUseHost) {
    // Taken on trust at most so many times a period from one site.
    std::set<std::string> sites;
    std::size_t accepted = 0;
    for (const Slot& slot : slots_) {
      sites.insert(site_of_address(slot.source));
      accepted += !slot.now.refused;
      for (const Member& member : slot.before) accepted += !member.refused;
    }
    EXPECT_LE(accepted, first_use_bound(cell_.spread) * sites.size());
  }
}

void MatrixTest::run_host_cell() {
  log::testing::Capture lines("ov_host", spdlog::level::info);
  rt::Runtime runtime({.worker_threads = 4});
  testsupport::HostSetup setup;
  setup.timing.handshake = 1500ms;
  setup.direct_bounds = matrix_host_bounds();
  // What strangers cause in all is so many lines of a kind, however many they are.
  setup.stranger_lines = {.per_period = kStrangerWritesOfAKind, .period = 60s};
  // Sessions of the crowd and the newcomer's within the host's session bound: past it, one
  // holding the access code keeps others out by design (its own test shows the refusal).
  setup.max_sessions = kOneSourceCrowd + kSources * kEachOfMany + 1;
  // The ports it takes are free when chosen; another program may take one before the run
  // binds it: a fresh pair then.
  std::optional<testsupport::HostUnderTest> started;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    try {
      started.emplace(runtime, setup);
    } catch (const std::runtime_error& e) {
      std::printf("host run not started (%s), trying other ports\n", e.what());
    }
  }
  ASSERT_TRUE(started);
  testsupport::HostUnderTest& host = *started;
  host_ = &host;
  runtime_ = &runtime;
  port_ = host.listen_port();
  ledger_ = host.state()->direct_ledger();
  ASSERT_TRUE(ledger_);
  const std::size_t lines_before = lines.texts().size();
  for (const std::string& source : sources_.crowd) slots_.push_back({source, reach(source), {}});
  const std::optional<Clock::duration> deadline = deadline_of(cell_.state, cell_.behaviour);
  const Clock::duration span = deadline ? *deadline + kSlack + 500ms : Clock::duration(3s);
  hold(span, [&host] {
    // A fresh controller with the access code, from 127.0.0.1, by the library's own dial.
    rt::Runtime own({.worker_threads = 1});
    auto link = own.block_on(dial(host.endpoint(), host.access_code(), host.device_id()));
    return link.has_value();
  });
  check_cell(Clock::now());
  const Budget budget = budget_of(cell_.state);
  const std::size_t lines_added = lines.texts().size() - lines_before;
  // Beside the crowd's, the newcomer's session lines.
  EXPECT_LE(lines_added, budget.lines_fixed + budget.lines_each * opened() + 6)
      << opened() << " opened; last: " << (lines.texts().empty() ? "" : lines.texts().back());
  std::printf("  %zu lines\n", lines_added);
  if (cell_.state == State::DirectStranger) {
    // However many strangers end, their ends are so many lines a period; beside them, the
    // newcomer's own end.
    EXPECT_LE(count_containing(lines, "直连会话结束"), kStrangerLinesOfAKind + 1);
  }
}

TEST_P(MatrixTest, EveryConnectionHoldsOnePlaceEndsByItsDeadlineAndANewcomerGetsIn) {
  if (from_v6(cell_.spread) && !testsupport::in_netns_rerun()) {
    std::string setup = "ip -6 addr add 2001:db8:ffff::1/128 dev lo nodad || exit 1";
    for (const std::string& address : sources_.crowd) {
      setup += fmt::format("\nip -6 addr add {}/128 dev lo nodad || exit 1", address);
    }
    return testsupport::rerun_in_private_netns(setup);
  }
  if (at_host(cell_.state)) {
    run_host_cell();
  } else {
    run_gateway_cell();
  }
}

INSTANTIATE_TEST_SUITE_P(Ledger, MatrixTest, ::testing::ValuesIn(all_cells()), cell_name);

// ---- a signed-in user's idle bridges ----------------------------------------------------

/// The gateway's places in the idle-bridge cells: few enough that one user's bridges and
/// signed-in connections could take them all.
constexpr std::size_t kIdleCellPlaces = 60;
/// How long the user presses, and by when the fresh sign-in must be answered.
constexpr auto kIdleCellSpan = 4s;
constexpr auto kSignInWithin = 3s;
/// Each session: its creation, answer, pairing and end lines and the warning about a host
/// key that is not the pass phrase's; its row, "conn_req" and "session_end". Beside them: the
/// host's registration, the newcomer's sign-in, and a few lines a second about requests refused and
/// connections displaced.
constexpr Budget kIdleBridgeBudget{5, 30, 3, 6};

/// One user's bridge: its controller's side and its host's.
struct IdleBridge {
  std::unique_ptr<RawPeer> ctrl;
  std::unique_ptr<RawPeer> host;
};

/// A signed-in user asks for sessions to its own first-use host as fast as it may; the host
/// answers OK, both sides attach, then nothing is sent, while the user's signed-in
/// connections from eight addresses take every other place they may. Silent: its bridges
/// stay; Reopened: whenever a request is refused it ends its oldest bridge and asks again.
/// Through it all the user holds at most its bound of sessions, opens at most its rate's, and
/// a fresh sign-in from elsewhere is answered within seconds.
class IdleBridgesTest : public ::testing::TestWithParam<Behaviour> {};

TEST_P(IdleBridgesTest, AUsersIdleBridgesKeepItsBoundsAndAFreshSignInGetsIn) {
  log::testing::Capture lines("ov_gateway", spdlog::level::info);
  testsupport::ScratchDir dir;
  const std::string db = (dir.path() / "gateway.db").string();
  auto store = gateway::testing::open_shared_store(db);
  RawDb raw(db);
  ASSERT_TRUE(store->add_user("alice", "ecila", "operator"));
  const auto mallory = store->add_user("mallory", "yrollam", "operator");
  ASSERT_TRUE(mallory && store->grant(*mallory, 1, 2));
  auto issued = store->issue_token(*mallory);
  ASSERT_TRUE(issued);
  Bytes32 token{};
  std::ranges::copy(issued->bytes(), token.begin());
  GatewayOptions options = matrix_gateway(store);
  options.limits.connections = kIdleCellPlaces;
  GatewayUnderTest gateway(options);
  const std::uint16_t port = gateway.port();
  const std::string count_rows =
      "SELECT (SELECT COUNT(*) FROM audit_events) + (SELECT COUNT(*) FROM sessions) + "
      "(SELECT COUNT(*) FROM devices) + (SELECT COUNT(*) FROM tokens)";
  const std::size_t rows_before = std::stoul(raw.value(count_rows));

  // Its own host, taken on trust with a key of its own choosing.
  constexpr std::uint32_t kDevice = 950;
  Bytes32 key{};
  key.fill(0x5A);
  auto host = dial_from(port, "127.0.0.5");
  ASSERT_TRUE(host->send(gateway::testing::register_frame(kDevice, key)));
  ASSERT_TRUE(gateway::testing::next_frame_of(*host, FrameType::RegisterAck));
  auto controller = dial_from(port, "127.0.3.1");

  std::atomic<bool> in{false};
  std::atomic<long> took_ms{-1};
  std::thread newcomer([&] {
    std::this_thread::sleep_for(1500ms);  // once the user holds what it may
    const auto asked = Clock::now();
    try {
      auto peer = dial_from(port, "127.0.0.9");
      auto ack = gateway::testing::sign_in(*peer, "alice", "ecila");
      in = ack && ack->status == 0;
    } catch (const std::exception&) {
    }
    took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  });

  std::deque<IdleBridge> bridges;
  std::vector<std::unique_ptr<RawPeer>> signed_in;
  std::size_t most = 0;
  int next_address = 0;
  const Bytes beat = Frame{FrameType::Heartbeat, Bytes(4, 0)}.encode();
  const Bytes list = gateway::testing::list_frame(token).encode();
  const auto start = Clock::now();
  Clock::time_point kept_alive{};
  while (Clock::now() - start < kIdleCellSpan) {
    const auto asked = gateway::testing::request_session(*controller, *host, kDevice, token);
    if (asked.status == 0) {
      IdleBridge bridge{dial_from(port, "127.0.3.1"), dial_from(port, "127.0.0.5")};
      (void)bridge.ctrl->send(
          gateway::testing::attach_frame(asked.session, protocol::kBridgeRoleController, token));
      (void)bridge.host->send(
          gateway::testing::attach_frame(asked.session, protocol::kBridgeRoleHost, key));
      if (gateway::testing::attach_status(*bridge.ctrl) == 0 &&
          gateway::testing::attach_status(*bridge.host) == 0) {
        bridges.push_back(std::move(bridge));
      }
    } else if (GetParam() == Behaviour::Reopened && !bridges.empty()) {
      bridges.pop_front();
    }
    std::erase_if(bridges, [](IdleBridge& bridge) {
      return closed_now(*bridge.ctrl) || closed_now(*bridge.host);
    });
    most = std::max(most, bridges.size());
    // Its signed-in connections once its bridges are up: one more each round, up to what its
    // addresses may hold.
    if (Clock::now() - start > 500ms && signed_in.size() < 40) {
      try {
        signed_in.push_back(dial_from(port, fmt::format("127.0.4.{}", 1 + next_address++ % 8)));
        (void)send_now(*signed_in.back(), list);
      } catch (const std::system_error&) {
      }
    }
    if (Clock::now() - kept_alive > 300ms) {
      // They ask again before their idle end; the host beats.
      kept_alive = Clock::now();
      (void)send_now(*host, beat);
      for (auto& peer : signed_in) (void)send_now(*peer, list);
    }
    std::erase_if(signed_in, [](const auto& peer) { return closed_now(*peer); });
    std::this_thread::sleep_for(10ms);
  }
  newcomer.join();

  EXPECT_LE(most, kLiveSessions) << "sessions at once";
  const std::size_t sessions = std::stoul(raw.value("SELECT COUNT(*) FROM sessions"));
  EXPECT_LE(sessions, kSessionsOpened);
  EXPECT_TRUE(in) << "the fresh sign-in did not get in";
  EXPECT_LT(took_ms.load(), std::chrono::milliseconds(kSignInWithin).count());

  // The user goes: every place comes back.
  bridges.clear();
  signed_in.clear();
  controller.reset();
  host.reset();
  EXPECT_TRUE(
      testsupport::eventually([&] { return gateway.state().connections->open() == 0; }, kGone))
      << gateway.state().connections->open() << " still open";
  const std::size_t lines_added = lines.texts().size();
  const std::size_t rows_added = std::stoul(raw.value(count_rows)) - rows_before;
  EXPECT_LE(lines_added, kIdleBridgeBudget.lines_fixed + kIdleBridgeBudget.lines_each * sessions)
      << sessions << " sessions; last: " << (lines.texts().empty() ? "" : lines.texts().back());
  EXPECT_LE(rows_added, kIdleBridgeBudget.rows_fixed + kIdleBridgeBudget.rows_each * sessions)
      << sessions << " sessions";
  std::printf(
      "idle bridges: %zu sessions, at most %zu at once, sign-in in %ld ms; %zu lines, "
      "%zu rows\n",
      sessions, most, took_ms.load(), lines_added, rows_added);
}

INSTANTIATE_TEST_SUITE_P(Ledger, IdleBridgesTest,
                         ::testing::Values(Behaviour::Silent, Behaviour::Reopened),
                         [](const ::testing::TestParamInfo<Behaviour>& info) {
                           return std::string(info.param == Behaviour::Silent ? "Silent"
                                                                              : "Reopened");
                         });

}  // namespace
}  // namespace ov::e2e
