#pragma once
// How many connections a listener lets in. Every connection costs a descriptor, and one
// that has not finished its handshake (or sign-in) has proved nothing: such connections may
// take at most half of what the listener may use, and one source address at most a few of
// those, so that established sessions, new logins and other addresses keep the rest; and
// the listener stops accepting before the process runs out of descriptors (an accept that
// fails with EMFILE would otherwise be retried in a loop). When every such place is taken, a
// new connection takes the place of one that waits for its peer (the oldest of the source
// holding the most), so that many addresses holding silent connections cannot shut out a
// newcomer that speaks at once.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace ov::admission {

/// Descriptors left to everything but a listener's connections: screen capture, the gateway
/// link and relay bridges, log files, the database, identity file reads.
inline constexpr std::size_t kDescriptorReserve = 64;

/// Connections in their handshake that one source address may hold at once: enough for the
/// machines behind one router connecting together, a small share of the whole bound.
inline constexpr std::size_t kHandshakingPerSource = 64;

struct ConnectionBounds {
  std::size_t open = 1;         ///< connections open at once
  std::size_t handshaking = 1;  ///< of those, connections still in their handshake
  std::size_t per_source = 1;   ///< of those, connections from one source address

  friend bool operator==(const ConnectionBounds&, const ConnectionBounds&) = default;
};

/// The bounds of a process that may open `limit` descriptors and has `in_use` open: `open`
/// is what remains after kDescriptorReserve, `handshaking` half of it, `per_source` at most
/// kHandshakingPerSource of those (each at least 1).
ConnectionBounds connection_bounds(std::size_t limit, std::size_t in_use);

/// connection_bounds of this process now (its RLIMIT_NOFILE soft limit and the descriptors
/// in /proc/self/fd).
ConnectionBounds current_connection_bounds();

/// Raises this process's soft RLIMIT_NOFILE to its hard limit, as servers do at start, so
/// that the bounds above scale with what the system allows; the soft limit after it.
std::size_t raise_descriptor_limit();

/// Why a connection was not let in.
enum class Refusal {
  Handshaking,  ///< `bounds().handshaking` connections are in their handshake
  Source,       ///< its source address holds `bounds().per_source` of them
};

class ConnectionTicket;
class DescriptorHold;

/// The counts of one listener: connections open, connections in their handshake, and those
/// by source address. Shared by the listener and its connection tasks (through their
/// tickets); thread-safe.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
  struct Private {};

 public:
  static std::shared_ptr<ConnectionCounts> create(ConnectionBounds bounds);
  ConnectionCounts(Private, ConnectionBounds bounds) : bounds_(bounds) {}

  const ConnectionBounds& bounds() const { return bounds_; }
  std::size_t open() const;
  std::size_t handshaking() const;
  /// Connections from `source` in their handshake.
  std::size_t handshaking_from(std::string_view source) const;
  /// Tickets given back since the start: grows whenever a connection has ended.
  std::uint64_t ended() const;
  /// Connections whose place a newcomer took since the start.
  std::uint64_t evicted() const;
  /// Whether the listener should wait before accepting: every connection it may open is.
  bool full() const { return open() >= bounds_.open; }

  /// A ticket for a connection just accepted from `source` (source_of its address), counted
  /// as open and in its handshake; the refusal when the source's share is taken, or when the
  /// handshake bound is and no connection waits for its peer (close the connection). At the
  /// bound, the oldest waiting connection of the source holding the most places gives its
  /// place up: its eviction hook runs (outside the lock) and it counts as in its handshake
  /// no longer.
  std::expected<ConnectionTicket, Refusal> admit(std::string source = {});

  /// Places for `count` descriptors that are no connection (a relay's pipes), counted as
  /// open while the hold lives so that the listener still stops before the process runs
  /// out; none when they would take the count past its bound.
  std::optional<DescriptorHold> hold_descriptors(std::size_t count);

 private:
  friend class ConnectionTicket;
  friend class DescriptorHold;

  /// A connection in its handshake; evictable while it has a hook and waits for its peer.
  struct Handshake {
    std::string source;
    std::function<void()> evict;
    bool waiting = false;
  };

  /// The handshake `id` is over: true when it was still counted (not evicted).
  bool end_handshake(std::uint64_t id, bool keep_source_place);
  void give_source_place(const std::string& source);
  void set_eviction(std::uint64_t id, std::function<void()> hook);
  void set_waiting(std::uint64_t id, bool waiting);
  /// The handshake to evict, under the lock: the oldest waiting one of the source that
  /// holds the most places; end() when none waits.
  std::map<std::uint64_t, Handshake>::iterator victim();
  void close();

  const ConnectionBounds bounds_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::uint64_t ended_ = 0;
  std::uint64_t evicted_ = 0;
  std::uint64_t next_id_ = 1;
  /// By admission order: the oldest first.
  std::map<std::uint64_t, Handshake> handshakes_;
  std::unordered_map<std::string, std::size_t> by_source_;
};

/// One connection's place in the counts: open until the ticket is dropped, in its handshake
/// until end_handshake(), settle(), an eviction or the drop. An empty ticket (default)
/// counts nothing.
class ConnectionTicket {
 public:
  ConnectionTicket() = default;
  ConnectionTicket(ConnectionTicket&& other) noexcept;
  ConnectionTicket& operator=(ConnectionTicket&& other) noexcept;
  ConnectionTicket(const ConnectionTicket&) = delete;
  ConnectionTicket& operator=(const ConnectionTicket&) = delete;
  ~ConnectionTicket();

  /// The connection's handshake succeeded (or it ended): it no longer counts as in its
  /// handshake, for its source neither. Idempotent.
  void end_handshake();
  /// The connection leaves the handshakes without having proved much: it no longer counts
  /// among them, but keeps its place in its source's share until it ends. Idempotent; no
  /// effect once evicted.
  void settle();
  /// Whether the connection still counts as in its handshake (as far as this ticket knows:
  /// an eviction is told by its hook).
  bool handshaking() const { return state_ == State::Handshaking; }

  /// Makes the connection evictable while it waits: `hook` ends it (it must not block and
  /// may run on any thread, once at most).
  void on_eviction(std::function<void()> hook);
  /// Whether the connection is waiting for its peer (evictable) or busy with a request.
  void waiting(bool waiting);

 private:
  friend class ConnectionCounts;
  enum class State : std::uint8_t { Done, Handshaking, Settled };
  ConnectionTicket(std::shared_ptr<ConnectionCounts> counts, std::uint64_t id, std::string source)
      : counts_(std::move(counts)),
        id_(id),
        source_(std::move(source)),
        state_(State::Handshaking) {}
  void release();

  std::shared_ptr<ConnectionCounts> counts_;
  std::uint64_t id_ = 0;
  std::string source_;
  State state_ = State::Done;
};

/// Places held by ConnectionCounts::hold_descriptors, given back when it is dropped.
class DescriptorHold {
 public:
  DescriptorHold(DescriptorHold&& other) noexcept
      : counts_(std::move(other.counts_)), count_(std::exchange(other.count_, 0)) {}
  DescriptorHold& operator=(DescriptorHold&& other) noexcept;
  DescriptorHold(const DescriptorHold&) = delete;
  DescriptorHold& operator=(const DescriptorHold&) = delete;
  ~DescriptorHold() { release(); }

 private:
  friend class ConnectionCounts;
  void release();
  DescriptorHold(std::shared_ptr<ConnectionCounts> counts, std::size_t count)
      : counts_(std::move(counts)), count_(count) {}

  std::shared_ptr<ConnectionCounts> counts_;
  std::size_t count_ = 0;
};

}  // namespace ov::admission
