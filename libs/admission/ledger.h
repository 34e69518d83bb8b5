#pragma once
// The ledger of one listener's connections. The rule it serves, for the gateway and for the
// host's direct listener alike:
//
//   Every connection, whatever it has proved and whatever it is doing, holds exactly one
//   place under its source (source_of: an IPv4 address, an IPv6 /64) for as long as it is
//   open, ends by a deadline, and can cause only a bounded number of log lines and stored
//   rows.
//
//   Places are ranked by site before source. A site (site_of) is the block of addresses one
//   holder usually has whole: an IPv6 /48, and an IPv4 /24, the smallest block networks
//   route between them, so that whoever holds IPv4 addresses in numbers holds them in /24s
//   (one /24 is 256 sources, as one /48 is 65,536). Walking through the sources of one site
//   gives no more room than the site's share.
//
//   What any principal — a stranger, a device, a signed-in user — can make the gateway
//   store or log is bounded per principal, per source and in total, with one summary line
//   or row for what was held back.
//
// No role or state stands outside it: strangers, hosts taken on trust, proven hosts, hosts
// replaced by a newer registration, signed-in controllers, bridge connections waiting for
// their partner or relaying, and connections in a server-side wait (a sign-in delay, a
// queued password check, a store call). The ledger keeps the places; the deadlines and the
// bounds on lines and rows belong to the code that serves each state, which says so where it
// serves it.
//
// A place starts unproven: it counts among the listener's unproven places, in its site's
// share of them and in its source's unproven share. prove() keeps it under its source,
// among the proven; settle() (a host taken on trust, which proved nothing but its own
// registration) takes it out of the listener's unproven places and its site's share but
// leaves it in its source's unproven share. A source holds at most `per_source` places of
// every kind; principals' bounds (a user's connections, one connection a device) sit on top,
// kept by their owners.
//
// Proven and settled places and held descriptors (a relay's pipes) are the kept ones: together
// they leave `reserve` of the listener's places free, so that however many peers have proved
// themselves and whatever their bridges hold, a newcomer finds a place. A place that would
// take a kept one past that stays unproven (prove() and settle() say so), and so evictable.
//
// When a source's unproven share is full, a newcomer from it displaces the oldest of its
// hosts taken on trust, if it has one: that host reconnects at once and registers with the
// key it was trusted with, now known, so it comes back proven and out of the share. Hosts
// taken on trust thus never hold a shared address's share for good (an office's new
// machines, or an attacker's behind the same carrier NAT), while each is disturbed once at
// most. Without such a host the newcomer is refused: a source is one subscriber.
//
// A site is many subscribers: when it holds its share of the unproven places
// (`unproven_per_site`), a newcomer from it displaces the oldest unproven connection of the
// site's fullest source (fullest: holding the most unproven places), so that the site's
// crowd competes with itself and nobody else. When the listener's unproven places are all
// taken, a newcomer displaces the oldest unproven connection of the fullest source of the
// fullest site. Either way, whatever that connection is doing: silent, half-sent, in a
// sign-in delay, queued for a password check, in a store call. A connection in a sign-in
// delay is as evictable as a silent one. A crowd spread one connection a network over a site
// thus gives way before a lone connection from elsewhere, however old that one grows. The
// eviction hook ends a displaced connection at once: the listeners abort its task, so its
// descriptor goes when the abort unwinds, not when its sleep, queue or store call would have
// ended.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "admission/connection_limits.h"
#include "base/charge.h"

namespace ov::admission {

/// Why a connection was not let in.
enum class Refusal {
  Unproven,        ///< every unproven place is taken and none of them can be given up
  SourceUnproven,  ///< its source holds `bounds().unproven_per_source` unproven places
  Source,          ///< its source holds `bounds().per_source` places
  Site,            ///< its site holds `bounds().unproven_per_site` places, none evictable
};

/// What LedgerPlace::prove() and settle() made of a place.
enum class Proof {
  Kept,     ///< it stands as asked (or stood so already)
  Unkept,   ///< no room beside the reserve: it stays unproven, and evictable
  Evicted,  ///< given up to a newcomer: the connection is ending and must act on nothing more
};

class LedgerPlace;
class DescriptorHold;

/// Thread-safe; shared by the listener and by its connections' places.
class Ledger : public std::enable_shared_from_this<Ledger> {
  struct Private {};

 public:
  static std::shared_ptr<Ledger> create(ConnectionBounds bounds);
  Ledger(Private, ConnectionBounds bounds) : bounds_(bounds) {}

  const ConnectionBounds& bounds() const { return bounds_; }
  /// Places held and descriptors held beside them.
  std::size_t open() const;
  /// Unproven places (settled ones not included).
  std::size_t unproven() const;
  /// Unproven and settled places of `source`: its unproven share in use.
  std::size_t unproven_from(std::string_view source) const;
  /// Places of every kind held under `source`.
  std::size_t held_by(std::string_view source) const;
  /// Proven and settled places and held descriptors: the kept ones.
  std::size_t kept() const;
  /// Whether `count` more kept places (connections that prove themselves, held descriptors)
  /// fit now beside the reserve; another may take them first.
  bool can_keep(std::size_t count) const;
  /// Places given back since the start: grows whenever a connection has ended.
  std::uint64_t ended() const;
  /// Connections displaced by a newcomer since the start (hosts taken on trust included).
  std::uint64_t evicted() const;
  /// Of those, hosts taken on trust displaced by a newcomer from their own source.
  std::uint64_t trusted_evicted() const;
  /// Of those, connections displaced by a newcomer from their own site, which held its share
  /// while the listener's unproven places were not all taken.
  std::uint64_t site_evicted() const;
  /// Whether the listener should wait before accepting: every connection it may open is.
  bool full() const { return open() >= bounds_.open; }

  /// A place under `source` (source_of the peer's address) in `site` (site_of it; empty:
  /// the source is a site of its own) for a connection just accepted, unproven; the refusal
  /// when the source holds all the places it may, or all the unproven places with no host
  /// taken on trust among them, or its site all the unproven places it may with none
  /// evictable, or when the listener's unproven places are all taken and none is evictable
  /// (close the connection). A full source's oldest evictable host taken on trust gives
  /// way; a full site's oldest evictable place of its fullest source does, or else, at the
  /// unproven bound, the oldest evictable place of the fullest source of the fullest site.
  /// Their eviction hooks run (outside the lock); an evicted place is unproven no longer
  /// and stays under its source until its holder drops it.
  std::expected<LedgerPlace, Refusal> admit(std::string source = {}, std::string site = {});

  /// Places for `count` descriptors that are no connection (a relay's pipes), counted as
  /// open and kept while the hold lives so that the listener still stops before the process
  /// runs out; none when they would take the count past its bound or the kept places into
  /// the reserve.
  std::optional<DescriptorHold> hold_descriptors(std::size_t count);

 private:
  friend class LedgerPlace;
  friend class DescriptorHold;

  enum class Standing : std::uint8_t { Unproven, Settled, Proven, Evicted };

  struct Place {
    std::string source;
    Standing standing = Standing::Unproven;
    std::function<void()> evict;
  };

  struct Source {
    std::string site;
    std::size_t places = 0;
    /// Unproven and settled places: the source's unproven share in use.
    std::size_t unproven = 0;
    /// Unproven places with a hook, by age (admission order).
    std::set<std::uint64_t> evictable;
    /// Settled places with a hook, by age.
    std::set<std::uint64_t> settled;
  };

  /// Where a source stands in its site, or a site among the sites, when one of its places
  /// is evictable: the most unproven places first, then the oldest evictable place.
  struct Rank {
    std::size_t unproven = 0;
    std::uint64_t oldest = 0;
    std::string name;
    friend bool operator<(const Rank& a, const Rank& b) {
      if (a.unproven != b.unproven) return a.unproven > b.unproven;
      if (a.oldest != b.oldest) return a.oldest < b.oldest;
      return a.name < b.name;
    }
  };

  struct Site {
    std::size_t places = 0;
    /// Unproven places (settled ones not included): the site's share in use.
    std::size_t unproven = 0;
    /// Its sources with an evictable place.
    std::set<Rank> sources;
  };

  /// The place that gives way for a newcomer at the unproven bound (under the lock; some).
  std::uint64_t victim() const;
  /// The place of `site` that gives way (one of its places is evictable).
  static std::uint64_t victim_in(const Site& site);
  /// Changes the standing of place `id`, keeping the counts and ranks; the hook it drops
  /// (a settled place keeps its own).
  std::function<void()> restand(std::uint64_t id, Standing to);
  void set_eviction(std::uint64_t id, std::function<void()> hook);
  void release(std::uint64_t id);
  void release_descriptors(std::size_t count);
  /// Whether `count` more kept places fit beside the reserve (under the lock).
  bool room_to_keep(std::size_t count) const;
  /// Whether place `id` may be proven or settled: an evicted place stays evicted, an unproven
  /// one needs room among the kept (under the lock).
  Proof may_keep(std::uint64_t id) const;
  /// Runs `change` on `source` and its site with their ranks taken out before and put back
  /// after (under the lock).
  template <class Change>
  void rerank(const std::string& name, Source& source, Change change);

  const ConnectionBounds bounds_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t unproven_ = 0;
  std::size_t kept_ = 0;
  std::uint64_t ended_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t trusted_evicted_ = 0;
  std::uint64_t site_evicted_ = 0;
  std::uint64_t next_id_ = 1;
  std::unordered_map<std::uint64_t, Place> places_;
  std::unordered_map<std::string, Source> sources_;
  std::unordered_map<std::string, Site> sites_;
  /// The sites with an evictable place.
  std::set<Rank> site_ranks_;
};

/// One connection's place in the ledger, given back when dropped. An empty place (default)
/// counts nothing.
class LedgerPlace {
 public:
  LedgerPlace() = default;

  /// The connection proved itself (a key, a token, a sign-in, a handshake): its place leaves
  /// the unproven ones and can no longer be evicted; it stays under its source. Idempotent.
  /// Unkept, and no effect, when the kept places leave no room beside the reserve; Evicted,
  /// and no effect, when the place was given up before: the connection is ending and must
  /// do nothing more (its task is being aborted; whatever wait it came back from, it acts on
  /// nothing).
  Proof prove();
  /// The connection leaves the listener's unproven places without having proved much (a
  /// host taken on trust): out of its site's share, still in its source's unproven share
  /// until it proves itself or ends, where a newcomer from its full source may displace it
  /// (its hook runs). Idempotent; no effect once proven. Unkept or Evicted, and no effect,
  /// as for prove().
  Proof settle();
  /// Makes the place evictable while it is unproven or settled: `hook` ends the connection
  /// (it must not block and may run on any thread, once at most).
  void on_eviction(std::function<void()> hook);

 private:
  friend class Ledger;
  struct Giving {
    using Owner = std::shared_ptr<Ledger>;
    using Token = std::uint64_t;
    static void give_back(Owner& ledger, Token& id) noexcept { ledger->release(id); }
  };
  LedgerPlace(std::shared_ptr<Ledger> ledger, std::uint64_t id) : held_(std::move(ledger), id) {}

  Charge<Giving> held_;
};

/// Places held by Ledger::hold_descriptors, given back when it is dropped.
class DescriptorHold {
 private:
  friend class Ledger;
  struct Giving {
    using Owner = std::shared_ptr<Ledger>;
    using Token = std::size_t;
    static void give_back(Owner& ledger, Token& count) noexcept {
      ledger->release_descriptors(count);
    }
  };
  DescriptorHold(std::shared_ptr<Ledger> ledger, std::size_t count)
      : held_(std::move(ledger), count) {}

  Charge<Giving> held_;
};

}  // namespace ov::admission
