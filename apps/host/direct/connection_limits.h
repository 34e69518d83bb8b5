#pragma once
// How many connections the direct listener lets in. Every connection costs a descriptor,
// and one that has not finished its handshake has proved nothing: such connections may take
// at most half of what the listener may use, so that established sessions and new logins
// keep the rest, and the listener stops accepting before the process runs out of
// descriptors (an accept that fails with EMFILE would otherwise be retried in a loop).

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace ov::host {

/// Descriptors left to everything but direct connections: screen capture, the gateway link
/// and relay bridges, log files, identity file reads.
inline constexpr std::size_t kDescriptorReserve = 64;

struct ConnectionBounds {
  std::size_t open = 1;         ///< direct connections open at once
  std::size_t handshaking = 1;  ///< of those, connections still in their handshake

  friend bool operator==(const ConnectionBounds&, const ConnectionBounds&) = default;
};

/// The bounds of a process that may open `limit` descriptors and has `in_use` open: `open`
/// is what remains after kDescriptorReserve, `handshaking` half of it (each at least 1).
ConnectionBounds connection_bounds(std::size_t limit, std::size_t in_use);

/// connection_bounds of this process now (its RLIMIT_NOFILE soft limit and the descriptors
/// in /proc/self/fd).
ConnectionBounds current_connection_bounds();

class ConnectionTicket;

/// The counts of one listener: connections open and connections in their handshake. Shared
/// by the listener and its connection tasks (through their tickets); thread-safe.
class ConnectionCounts : public std::enable_shared_from_this<ConnectionCounts> {
  struct Private {};

 public:
  static std::shared_ptr<ConnectionCounts> create(ConnectionBounds bounds);
  ConnectionCounts(Private, ConnectionBounds bounds) : bounds_(bounds) {}

  const ConnectionBounds& bounds() const { return bounds_; }
  std::size_t open() const { return open_.load(); }
  std::size_t handshaking() const { return handshaking_.load(); }
  /// Whether the listener should wait before accepting: every connection it may open is.
  bool full() const { return open() >= bounds_.open; }

  /// A ticket for a connection just accepted, counted as open and in its handshake; nullopt
  /// when `bounds().handshaking` connections are in their handshake already (close it).
  std::optional<ConnectionTicket> admit();

 private:
  friend class ConnectionTicket;
  const ConnectionBounds bounds_;
  std::atomic<std::size_t> open_{0};
  std::atomic<std::size_t> handshaking_{0};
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
  /// handshake. Idempotent.
  void end_handshake();

 private:
  friend class ConnectionCounts;
  explicit ConnectionTicket(std::shared_ptr<ConnectionCounts> counts)
      : counts_(std::move(counts)), handshaking_(true) {}
  void release();

  std::shared_ptr<ConnectionCounts> counts_;
  bool handshaking_ = false;
};

}  // namespace ov::host
