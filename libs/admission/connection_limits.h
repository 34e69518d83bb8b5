#pragma once
// How many connections a listener may hold, from the descriptor limit: a reserve for
// everything else the process opens, half of the rest for connections that have proved
// nothing, a quarter of those for one site and a few for one source, a larger share of all
// places for one source; and
// the soft descriptor limit raised to the hard one, as servers do at start. The ledger
// (ledger.h) keeps the places.

#include <cstddef>

namespace ov::admission {

/// Descriptors left to everything but a listener's connections: screen capture, the gateway
/// link and relay bridges, log files, the database, identity file reads.
inline constexpr std::size_t kDescriptorReserve = 64;

/// Unproven connections (in their handshake or sign-in) that one source may hold at once:
/// enough for the machines behind one router connecting together, a small share of the
/// whole bound.
inline constexpr std::size_t kUnprovenPerSource = 64;

/// The unproven places that one site (admission/source_address.h) may hold: a quarter, so
/// that a holder of one /48 or /24 walking through its networks or addresses leaves three
/// quarters to everyone else, and a listener needs four such holders before its unproven
/// places run out.
inline constexpr std::size_t kUnprovenSiteShare = 4;

/// Connections of every kind that one source may hold at once: the sessions and hosts behind
/// one router, and a bound that no account, key or token lifts.
inline constexpr std::size_t kPlacesPerSource = 1024;

struct ConnectionBounds {
  std::size_t open = 1;                 ///< connections (and held descriptors) open at once
  std::size_t unproven = 1;             ///< of those, connections that have proved nothing
  std::size_t unproven_per_source = 1;  ///< of those, connections from one source
  std::size_t per_source = 1;           ///< connections of every kind from one source
  /// Of the unproven connections, those from one site; unbounded unless stated.
  std::size_t unproven_per_site = static_cast<std::size_t>(-1);
  /// Of `open`, places that proven and settled connections and held descriptors together
  /// leave free, so that a newcomer always finds one (0: none kept back).
  std::size_t reserve = 0;

  friend bool operator==(const ConnectionBounds&, const ConnectionBounds&) = default;
};

/// The bounds of a process that may open `limit` descriptors and has `in_use` open: `open`
/// is what remains after kDescriptorReserve, `unproven` half of it, `unproven_per_source`
/// at most kUnprovenPerSource of those, `unproven_per_site` a kUnprovenSiteShare-th of them
/// (at least a source's share), `per_source` at most kPlacesPerSource of `open` (each at
/// least 1), `reserve` reserve_for(unproven, open).
ConnectionBounds connection_bounds(std::size_t limit, std::size_t in_use);

/// A site's share of `unproven` places: a kUnprovenSiteShare-th, at least a source's share
/// (`unproven_per_source`), at most all.
std::size_t site_share(std::size_t unproven, std::size_t unproven_per_source);

/// Places beside the unproven ones that proven connections leave free for connections a
/// newcomer displaced while they close, so that displacing does not stop the listener.
inline constexpr std::size_t kDisplacedSlack = 16;

/// What proven connections leave free of `open` when `unproven` may be unproven: every
/// unproven place and kDisplacedSlack more (at most `open`), so that proven ones never make
/// the listener stop accepting, and a newcomer displaces an unproven connection instead of
/// waiting.
std::size_t reserve_for(std::size_t unproven, std::size_t open);

/// connection_bounds of this process now (its RLIMIT_NOFILE soft limit and the descriptors
/// in /proc/self/fd).
ConnectionBounds current_connection_bounds();

/// Raises this process's soft RLIMIT_NOFILE to its hard limit, as servers do at start, so
/// that the bounds above scale with what the system allows; the soft limit after it.
std::size_t raise_descriptor_limit();

}  // namespace ov::admission
