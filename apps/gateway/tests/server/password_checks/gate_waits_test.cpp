#include "gateway/server/password_checks/async_gate.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <fmt/format.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admission/source_address.h"

// How long each waiter waits at a gate of one place, counted in places handed over, while
// others keep coming: floods of keys never seen, crowds checked over and over, one user's
// checks from all its sources. Whatever comes after it, a waiter is served within a bound set
// by what waited (and was marked) when it came.

namespace ov::gateway {
namespace {

using namespace std::chrono_literals;

/// Who comes to the gate: a stranger from an address, or a user known from a source or site.
struct Who {
  enum class Kind { Stranger, KnownSource, KnownSite };
  Kind kind = Kind::Stranger;
  std::string user;
  /// The stranger's address, or the known source or site.
  std::string where;

  std::string label() const {
    switch (kind) {
      case Kind::Stranger: return where;
      case Kind::KnownSource: return user + "#" + where;
      case Kind::KnownSite: return user + "@" + where;
    }
    return where;
  }
};

Who stranger(std::string address) { return {Who::Kind::Stranger, {}, std::move(address)}; }
Who own_source(std::string user, std::string source) {
  return {Who::Kind::KnownSource, std::move(user), std::move(source)};
}
Who own_site(std::string user, std::string site) {
  return {Who::Kind::KnownSite, std::move(user), std::move(site)};
}

/// `count` strangers, each from `format` with the next number from `first`.
std::vector<Who> strangers(const std::string& format, int first, int count) {
  std::vector<Who> made;
  for (int n = first; n < first + count; ++n)
    made.push_back(stranger(fmt::format(fmt::runtime(format), n)));
  return made;
}

/// A gate of one place driven by hand on one thread: each waiter is a task on an io_context
/// that runs only when the test says, and the holder's check (a stand-in for the password's)
/// ends when the test steps.
class SteppedGate {
 public:
  SteppedGate() = default;
  SteppedGate(const SteppedGate&) = delete;
  SteppedGate& operator=(const SteppedGate&) = delete;
  ~SteppedGate() { holding_ = AsyncGate::Pass(); }

  /// `who` comes: takes the place if it is free, else waits. Returns its number.
  std::size_t come(Who who) {
    const std::size_t number = comers_.size();
    comers_.push_back(std::move(who));
    asio::co_spawn(io_, pass(number), asio::detached);
    run();
    return number;
  }
  /// The holder's check ends and the place goes to the next in turn: its number, or none when
  /// nobody waited.
  std::optional<std::size_t> step() {
    passed_.reset();
    holding_ = AsyncGate::Pass();
    run();
    return passed_;
  }
  /// `who` comes while the place is free and is served at once; its keys then hold nothing.
  void served_alone(Who who) {
    come(std::move(who));
    ASSERT_TRUE(step() == std::nullopt);
  }
  const Who& comer(std::size_t number) const { return comers_[number]; }

 private:
  asio::awaitable<AsyncGate::Pass> enter(const Who& who) {
    switch (who.kind) {
      case Who::Kind::Stranger: {
        const asio::ip::address peer = asio::ip::make_address(who.where);
        return gate_.enter(admission::network_of(peer), admission::site_of(peer),
                           admission::source_of(peer));
      }
      case Who::Kind::KnownSource: return gate_.enter_known_source(who.user, who.where);
      case Who::Kind::KnownSite: return gate_.enter_known_site(who.user, who.where);
    }
    return gate_.enter();
  }
  asio::awaitable<void> pass(std::size_t number) {
    AsyncGate::Pass pass = co_await enter(comers_[number]);
    holding_ = std::move(pass);
    passed_ = number;
  }
  void run() {
    io_.restart();
    io_.poll();
  }

  // Gone last: a waiter still waiting as the gate goes never runs again; its task goes with it.
  asio::io_context io_;
  AsyncGate gate_{1, ServedMemoryPolicy{.keep = 5min, .marks = 4096}};
  AsyncGate::Pass holding_;
  std::optional<std::size_t> passed_;
  std::vector<Who> comers_;
};

/// A pattern of arrivals: who waits at the start, who comes at which step, and who comes
/// again right after being served (a connection that guesses again after each answer).
struct Pattern {
  const char* name;
  /// Served one at a time before it starts, each gone before the next: their keys are marked.
  std::vector<Who> served_before;
  std::vector<Who> waiting;
  /// Who comes as the place is handed over for the `step`-th time (from 1).
  std::function<std::vector<Who>(std::size_t step)> comes;
  /// Who comes after `passed` got the place, in its stead (none: nobody).
  std::function<std::optional<Who>(const Who& passed, std::size_t step)> again;
  /// The most steps each may wait, by its label; `others` for everyone not named.
  std::vector<std::pair<std::string, std::size_t>> bounds;
  std::size_t others;
};

/// The user whose checks come again right after each answer, from where they came.
constexpr std::string_view kFloodingUser = "mallory";

/// A stranger comes again from a new address from `format`, numbered from `first`; the
/// flooding user's checks come again as they were; nobody else.
std::function<std::optional<Who>(const Who&, std::size_t)> fresh_strangers(std::string format,
                                                                           int first) {
  return [format = std::move(format), next = first](const Who& passed,
                                                    std::size_t) mutable -> std::optional<Who> {
    if (passed.kind == Who::Kind::Stranger) {
      return stranger(fmt::format(fmt::runtime(format), next++));
    }
    if (passed.user == kFloodingUser) return passed;
    return std::nullopt;
  };
}

/// The crowd: strangers of 127.20-25.0.0/16, each checked again right after its answer.
std::vector<Who> crowd() { return strangers("127.{}.0.1", 20, 6); }

/// Whoever of the crowd passed comes again as it was.
std::optional<Who> crowd_again(const Who& passed, std::size_t /*step*/) {
  for (const Who& member : crowd()) {
    if (member.where == passed.where) return passed;
  }
  return std::nullopt;
}

/// Runs `pattern` for `steps` places handed over; every waiter's wait, served or still
/// waiting, against its bound.
void expect_waits_bounded(const Pattern& pattern, std::size_t steps) {
  SCOPED_TRACE(pattern.name);
  SteppedGate gate;
  for (const Who& who : pattern.served_before) gate.served_alone(who);
  // Someone holds the place as the others come.
  gate.come(stranger("127.0.99.1"));
  struct Arrival {
    std::size_t number;
    std::size_t step;
  };
  std::vector<Arrival> waiting;
  const auto arrive = [&](Who who, std::size_t step) {
    waiting.push_back({gate.come(std::move(who)), step});
  };
  for (const Who& who : pattern.waiting) arrive(who, 0);
  const auto bound_of = [&](const std::string& label) {
    for (const auto& [name, bound] : pattern.bounds) {
      if (name == label) return bound;
    }
    return pattern.others;
  };
  for (std::size_t step = 1; step <= steps; ++step) {
    const std::optional<std::size_t> passed = gate.step();
    ASSERT_TRUE(passed) << "step " << step;
    const auto served = std::ranges::find(waiting, *passed, &Arrival::number);
    ASSERT_NE(served, waiting.end());
    const std::string label = gate.comer(*passed).label();
    EXPECT_LE(step - served->step, bound_of(label))
        << label << " came at step " << served->step << ", served at step " << step;
    waiting.erase(served);
    if (pattern.again) {
      if (auto again = pattern.again(gate.comer(*passed), step)) arrive(std::move(*again), step);
    }
    if (pattern.comes) {
      for (Who& who : pattern.comes(step)) arrive(std::move(who), step);
    }
  }
  for (const Arrival& still : waiting) {
    const std::string label = gate.comer(still.number).label();
    EXPECT_LE(steps - still.step, bound_of(label))
        << label << " came at step " << still.step << ", still waiting at step " << steps;
  }
}

/// `who` at `step`, no one else.
std::function<std::vector<Who>(std::size_t)> at(std::size_t step, Who who) {
  return [step, who = std::move(who)](std::size_t now) {
    return now == step ? std::vector{who} : std::vector<Who>{};
  };
}

TEST(GateWaitsTest, NoWaiterIsPassedAgainAndAgainByThoseWhoCameAfterIt) {
  static_assert(AsyncGate::kStrangersTurn == 4);
  // Eight flood connections wait at any time, each guessing again after its answer.
  constexpr int kFlood = 8;
  // A flood of keys never seen is served first come first, taking turns with the served: each
  // flood waiter has at most the flood ahead of it and as many turns of the others.
  constexpr std::size_t kFloodWait = 2 * kFlood + 1;

  // A known user's checks from its sources, each source twice at once, again after each answer.
  std::vector<Who> mallory;
  for (int n = 1; n <= 4; ++n) {
    const std::string source = fmt::format("127.0.40.{}", n);
    mallory.push_back(own_source(std::string(kFloodingUser), source));
    mallory.push_back(own_source(std::string(kFloodingUser), source));
  }
  std::vector<Who> mix = strangers("2001:{:x}:1::1", 0x1000, kFlood);
  mix.insert(mix.end(), mallory.begin(), mallory.end());

  const Pattern patterns[] = {
      {"a new /32 for every guess, beside a network served lately",
       {stranger("127.9.1.200")},
       strangers("2001:{:x}:1::1", 0x1000, kFlood),
       [](std::size_t step) {
         if (step == 3) return std::vector{stranger("127.9.1.7")};
         if (step == 9) return std::vector{stranger("127.9.1.8")};
         return std::vector<Who>{};
       },
       fresh_strangers("2001:{:x}:1::1", 0x2000),
       {{"127.9.1.7", 2}, {"127.9.1.8", 2}},
       kFloodWait},
      {"a new /48 of one /32 for every guess, beside a site of it served lately",
       {stranger("2001:db8:aa::1")},
       strangers("2001:db8:{:x}::1", 0x1000, kFlood),
       at(3, stranger("2001:db8:aa::2")),
       fresh_strangers("2001:db8:{:x}::1", 0x2000),
       {{"2001:db8:aa::2", 2}},
       kFloodWait},
      {"a new /64 of one /48 for every guess, beside an address of it served lately",
       {stranger("2001:db8:aa:1::1")},
       strangers("2001:db8:aa:{:x}::1", 0x1000, kFlood),
       at(3, stranger("2001:db8:aa:1::1")),
       fresh_strangers("2001:db8:aa:{:x}::1", 0x2000),
       {{"2001:db8:aa:1::1", 2}},
       kFloodWait},
      {"a new /24 of one /16 for every guess, beside a /24 of it served lately",
       {stranger("127.9.1.200")},
       strangers("127.9.{}.1", 10, kFlood),
       at(3, stranger("127.9.1.7")),
       fresh_strangers("127.9.{}.1", 100),
       {{"127.9.1.7", 2}},
       kFloodWait},
      // Checked over and over, the crowd takes turns; a newcomer has one of them ahead at most.
      {"a fixed crowd of networks, and a new one",
       {},
       crowd(),
       at(12, stranger("127.30.0.1")),
       crowd_again,
       {{"127.30.0.1", 2}},
       2 * 6 + 1},
      // mallory waits all the time; alice's checks have one of mallory's ahead at most, and
      // from her own address she goes before guesses under her name from the rest of her site.
      {"one user's checks from its sources, right or wrong, beside another's",
       {},
       mallory,
       [](std::size_t step) {
         if (step == 3) return std::vector{own_site("alice", "127.0.30.0/24")};
         if (step == 10) {
           return std::vector{own_site("alice", "127.0.30.0/24"),
                              own_site("alice", "127.0.30.0/24"),
                              own_site("alice", "127.0.30.0/24")};
         }
         if (step == 11) return std::vector{own_source("alice", "127.0.30.1")};
         return std::vector<Who>{};
       },
       [](const Who& passed, std::size_t) -> std::optional<Who> {
         if (passed.user == kFloodingUser) return passed;
         return std::nullopt;
       },
       {{"alice#127.0.30.1", 2}},
       // alice's site: one turn of mallory's between each of hers, three guesses ahead at most.
       2 * 8 + 1},
      // Strangers have every fourth place: a stranger's two turns of theirs are eight places.
      {"one user's checks beside a new /32 for every guess",
       {stranger("127.9.1.200")},
       mix,
       [](std::size_t step) {
         if (step == 5) return std::vector{own_site("alice", "127.0.30.0/24")};
         if (step == 6) return std::vector{stranger("127.9.1.7")};
         return std::vector<Who>{};
       },
       fresh_strangers("2001:{:x}:1::1", 0x2000),
       {{"alice@127.0.30.0/24", 3}, {"127.9.1.7", 2 * AsyncGate::kStrangersTurn}},
       AsyncGate::kStrangersTurn * kFloodWait},
  };
  for (const Pattern& pattern : patterns) expect_waits_bounded(pattern, 60);
}

}  // namespace
}  // namespace ov::gateway
