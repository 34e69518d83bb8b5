#pragma once
// How many connections a listener lets in. Every connection costs a descriptor, and one
// that has not finished its handshake (or sign-in) has proved nothing: such connections may
// take at most half of what the listener may use, and one source address at most a few of
// those, so that established sessions, new logins and other addresses keep the rest; and
// the listener stops accepting before the process runs out of descriptors (an accept that
// fails with EMFILE would otherwise be retried in a loop).

#include <cstddef>
#include <cstdint>
#include <expected>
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
  /// Whether the listener should wait before accepting: every connection it may open is.
  bool full() const { return open() >= bounds_.open; }

  /// A ticket for a connection just accepted from `source` (source_of its address), counted
  /// as open and in its handshake; the refusal when the handshake bound or the source's
  /// share of it is taken (close the connection).
  std::expected<ConnectionTicket, Refusal> admit(std::string source = {});

  /// Places for `count` descriptors that are no connection (a relay's pipes), counted as
  /// open while the hold lives so that the listener still stops before the process runs
  /// out; none when they would take the count past its bound.
  std::optional<DescriptorHold> hold_descriptors(std::size_t count);

 private:
  friend class ConnectionTicket;
  friend class DescriptorHold;
  void end_handshake(const std::string& source);
  void close();

  const ConnectionBounds bounds_;
  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  std::size_t handshaking_ = 0;
  std::uint64_t ended_ = 0;
  std::unordered_map<std::string, std::size_t> by_source_;
};

/// One connection's place in the counts: open until the ticket is dropped, in its handshake
/// until end_handshake() or the drop. An empty ticket (default) counts nothing.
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
  /// Whether the connection still counts as in its handshake.
  bool handshaking() const { return handshaking_; }

 private:
  friend class ConnectionCounts;
  ConnectionTicket(std::shared_ptr<ConnectionCounts> counts, std::string source)
      : counts_(std::move(counts)), source_(std::move(source)), handshaking_(true) {}
  void release();

  std::shared_ptr<ConnectionCounts> counts_;
  std::string source_;
  bool handshaking_ = false;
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
