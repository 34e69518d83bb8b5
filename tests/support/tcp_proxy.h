#pragma once
// A TCP proxy on loopback that a test can cut: it forwards every connection it accepts to
// one target, counts the bytes it carried towards the clients, and on cut() closes its
// listener and every connection at once, as a network that breaks does (later connections
// are refused).

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ov::testsupport {

class TcpProxy {
 public:
  /// Listens on a free loopback port and forwards to 127.0.0.1:`target_port`.
  explicit TcpProxy(std::uint16_t target_port);
  /// Cuts, then joins its threads.
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t port() const { return port_; }
  /// Bytes carried from the target to the clients so far.
  std::uint64_t bytes_to_clients() const { return to_clients_.load(); }
  /// Closes the listener and every connection; idempotent.
  void cut();

 private:
  void accept_loop();
  void pump(int from, int to, bool to_client);

  std::uint16_t target_port_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<std::uint64_t> to_clients_{0};
  std::mutex mutex_;
  std::vector<int> sockets_;          // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_ (the accept thread adds)
  std::thread acceptor_;
};

}  // namespace ov::testsupport
