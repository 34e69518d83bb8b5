#pragma once
// The socket plumbing of the loopback relays that tests and benchmarks put between a program
// and a host: a listener on a free loopback port, whole writes, and a relay that carries one
// connection at a time to 127.0.0.1:port and lets its owner see (or hold back) what the host
// sends.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>

namespace ov::testsupport {

/// A listening socket on 127.0.0.1 at a port the system chose.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};

/// Listens on a free loopback port with room for `backlog` pending connections; throws
/// std::runtime_error when it cannot.
LoopbackListener listen_loopback(int backlog);

/// Sets TCP_NODELAY, so small messages cross the relay as soon as they are written.
void set_no_delay(int fd);

/// Writes all of `bytes` to `fd`, without SIGPIPE; false when the other end is gone.
bool write_all(int fd, std::span<const std::uint8_t> bytes);

/// Carries one connection at a time between the program (the side that connects to port())
/// and 127.0.0.1:`host_port`, both ways in one poll loop. Bytes from the program go to the
/// host unchanged; each read from the host goes to the connection's FromHost, which writes
/// them on to the program when and as it likes.
class LoopbackRelay {
 public:
  /// Handles one read from the host; `program` is the program's socket. False ends the
  /// connection.
  using FromHost = std::function<bool(std::span<const std::uint8_t> bytes, int program)>;
  /// Makes the FromHost of a new connection, so it can keep what it needs for that one.
  using Connection = std::function<FromHost()>;

  LoopbackRelay(std::uint16_t host_port, Connection connection);
  /// Ends the connection at its next poll and joins the thread.
  ~LoopbackRelay();
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  std::uint16_t port() const { return listener_.port; }

 private:
  void run();
  void carry(int program, int host);

  std::uint16_t host_port_;
  Connection connection_;
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ov::testsupport
