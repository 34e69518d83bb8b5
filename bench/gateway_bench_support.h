#pragma once
// What the gateway admission benchmark's scenarios share: a gateway as it is deployed on a
// database file, the program's own network namespace for IPv6 sources, sign-ins timed beside
// a flood and their latencies summed up as percentiles.

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "gateway/tests/gateway_fixture.h"

namespace ov::bench {

using Clock = std::chrono::steady_clock;

/// The sign-ins a scenario times for each kind of user, one a second.
inline constexpr int kSignIns = 20;
/// The longest a timed sign-in waits for its answer.
inline constexpr Clock::duration kAnswerWait = std::chrono::seconds(10);
/// How long a flood runs before the sign-ins beside it are measured.
inline constexpr Clock::duration kSettle = std::chrono::seconds(5);
/// Both ends of a flood's connections (400 at most) and the sign-ins beside them, in this
/// one process.
inline constexpr rlim_t kDescriptors = 2048;

/// `d` in milliseconds.
inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// A gateway as it is deployed: default timing and limits (or `limits`), four workers, its
/// store in the file `db`.
gateway::testing::GatewayOptions bench_options(const std::string& db,
                                               gateway::GatewayLimits limits = {});

/// A gateway with production timers and `limits` listening on `bind` (:: by default, for
/// IPv6 sources in the program's namespace), on a database of its own, `name`.db in `dir`,
/// with the users alice, bob and carol and those of `more_users` (each user's password its
/// name and "-pass": "alice-pass"). The gateway and the database's path.
std::pair<std::unique_ptr<gateway::testing::GatewayUnderTest>, std::string> gateway_with_users(
    const std::filesystem::path& dir, const std::string& name,
    const gateway::GatewayLimits& limits = {},
    const asio::ip::address& bind = asio::ip::address_v6::any(),
    const std::vector<std::string>& more_users = {});

/// `count` user names, "`prefix`01" … .
std::vector<std::string> numbered_users(const std::string& prefix, int count);

/// Whether main moved the program into a network namespace of its own.
extern bool in_private_network;

/// Moves this process, before it starts any thread, into a network namespace of its own with
/// its loopback up and every address of 2001:db8::/32 and of fd00::/8 local. False where it
/// cannot.
bool private_network();

/// Where a scenario's gateway listens: on :: in the program's own network namespace (IPv6
/// sources too), else on 127.0.0.1.
asio::ip::address bind_address();

/// A sign-in under a name never tried before, with a wrong password, made afresh each call.
std::function<Bytes()> random_names();

/// Waits for answers: each answered as asked, answered busy (a correct sign-in past its
/// user's rate), refused (or failed otherwise), or not answered within its bound.
class Latencies {
 public:
  void answered(Clock::duration took) { answered_.push_back(ms(took)); }
  void busy() { ++busy_; }
  void failed() { ++failed_; }
  void timed_out() { ++timed_out_; }
  /// Takes in every wait of `more`.
  void add(const Latencies& more);

  std::size_t count() const { return answered_.size(); }
  std::size_t busies() const { return busy_; }
  std::size_t failures() const { return failed_; }
  std::size_t timeouts() const { return timed_out_; }
  /// The answered wait at `fraction` (0.5 the median, 1 the slowest) in milliseconds; 0 while
  /// none was answered.
  double percentile(double fraction) const;
  /// Answered waits no longer than `limit`.
  std::size_t within(Clock::duration limit) const;

 private:
  std::vector<double> answered_;
  std::size_t busy_ = 0;
  std::size_t failed_ = 0;
  std::size_t timed_out_ = 0;
};

/// The heading of the table print_waits writes a row of.
void print_waits_heading();
/// One row: `what`, then how many of `waits` were answered, answered busy, refused and timed
/// out, the answered ones' p50, p95, p99 and slowest, and how many within 1 s and within 5 s.
void print_waits(const char* what, const Latencies& waits);
/// The answers a second a flood (its answers counted by `answers`) gave since `since`, when
/// they were `answers_before`.
void print_rate(const char* flood, long answers, long answers_before, Clock::time_point since);

/// Signs `user` in with `password` on a new connection from `source` (IPv4, or IPv6 to a
/// gateway on ::), waiting at most `limit` for the answer: into `waits` goes the wait of an
/// OK, a BUSY as busy, a refusal (or no connection) as a failure, no answer within `limit` as
/// a timeout.
void timed_sign_in(const gateway::testing::GatewayUnderTest& gateway, const std::string& source,
                   const std::string& user, const std::string& password, Clock::duration limit,
                   Latencies& waits);

/// How sign-ins one a second follow each other.
enum class Pace {
  /// The next a second after the last one began, or at once when that one took longer: one
  /// at a time, as one person signs in.
  OneAtATime,
  /// Each on its own second, whatever the others wait (as many people would): slow answers
  /// overlap instead of stretching the run to kAnswerWait a sign-in.
  OnTheSecond,
};

/// kSignIns sign-ins one a second at `pace`, each of the user `user` gives for its number (0
/// first) with that user's password, from the source `from` gives for it, each waiting
/// kAnswerWait at most; on a thread of their own.
std::thread signing_in(const gateway::testing::GatewayUnderTest& gateway,
                       std::function<std::string(int)> user, std::function<std::string(int)> from,
                       Latencies& waits, Pace pace = Pace::OneAtATime);
/// The same, all of one user.
std::thread signing_in(const gateway::testing::GatewayUnderTest& gateway, std::string user,
                       std::function<std::string(int)> from, Latencies& waits,
                       Pace pace = Pace::OneAtATime);

/// Runs `step` now and then every `period` (at once after a step that took longer) until
/// `until` has come or `step` returns false.
void every(Clock::duration period, Clock::time_point until, const std::function<bool()>& step);

}  // namespace ov::bench
