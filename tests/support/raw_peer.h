#pragma once
// A hand-driven TCP peer for tests: blocking frame I/O with deadlines on the test's own
// thread, for the cases a real client never produces (v1 hellos, malformed first frames,
// silence) or where the test must see the exact bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "protocol/frame.h"

namespace ov::testsupport {

class RawPeer {
 public:
  /// Connects to 127.0.0.1:`port`. Throws std::system_error when that fails.
  explicit RawPeer(std::uint16_t port);
  /// Connects to 127.0.0.1:`port` from the loopback address `source` (such as "127.0.0.2"),
  /// as another machine would. Throws std::system_error when that fails.
  RawPeer(std::uint16_t port, const char* source);
  /// Takes over a connected socket descriptor.
  static std::unique_ptr<RawPeer> adopt(int fd);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  /// Writes all of `bytes`; false on an error.
  bool send_bytes(ByteView bytes);
  bool send(const protocol::Frame& frame) { return send_bytes(frame.encode()); }

  /// The next whole frame within `timeout`; nullopt when it does not come in time, the
  /// connection ends or the bytes are no frame.
  std::optional<protocol::Frame> read_frame(std::chrono::milliseconds timeout);
  /// Exactly `count` raw bytes within `timeout`; nullopt when they do not all come in time.
  std::optional<Bytes> read_bytes(std::size_t count, std::chrono::milliseconds timeout);
  /// Shuts down our sending direction (the peer reads the end of the stream); reading goes on.
  void shutdown_send();
  /// Whether the peer ends the connection (end of stream or reset) within `timeout`; bytes
  /// that arrive meanwhile are read and dropped.
  bool wait_closed(std::chrono::milliseconds timeout);
  /// Closes our side.
  void close();
  /// The socket descriptor, for tests and benchmarks that move bulk data themselves.
  int fd() const { return fd_; }

 private:
  RawPeer() = default;
  /// Fills `out` completely before `deadline`.
  bool read_exact(std::uint8_t* out, std::size_t len,
                  std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
};

/// A listening socket on 127.0.0.1 whose connections a test accepts by hand (a scripted
/// gateway, for instance).
class RawListener {
 public:
  /// Listens on a free port. Throws std::system_error when that fails.
  RawListener();
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  std::uint16_t port() const { return port_; }
  /// The next connection within `timeout`; nullptr when none comes.
  std::unique_ptr<RawPeer> accept(std::chrono::milliseconds timeout);
  /// Stops listening (connections to the port are refused from now on).
  void close();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace ov::testsupport
