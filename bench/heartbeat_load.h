#pragma once
// Registered hosts' keep-alive as a load: one thread beats on every connection, each at its
// own period, the beats of each period spread evenly over it, and reads and drops whatever
// the gateway sends. Header-only, for the benchmarks.

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <map>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/frame.h"
#include "protocol/gateway_payloads.h"

namespace ov::bench {

class HeartbeatLoad {
 public:
  using Clock = std::chrono::steady_clock;

  /// A connected host: its socket (owned by the caller, open while the load runs) and how
  /// often it beats.
  struct Host {
    int fd = -1;
    Clock::duration period{};
  };

  /// Starts beating on `hosts`: the n-th of those with the same period first beats n/count of
  /// a period from now.
  explicit HeartbeatLoad(const std::vector<Host>& hosts)
      : hosts_(hosts), closed_(hosts.size(), false), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    std::map<Clock::duration, std::pair<long, long>> spread;  // period: hosts, ranked so far
    for (const Host& host : hosts_) ++spread[host.period].first;
    const Clock::time_point start = Clock::now();
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
      const Clock::duration period = hosts_[i].period;
      auto& [peers, ranked] = spread[period];
      due_.push({start + period * ranked++ / peers, i});
      epoll_event watched{.events = EPOLLIN | EPOLLRDHUP, .data = {.u64 = i}};
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, hosts_[i].fd, &watched);
    }
    thread_ = std::thread([this] { run(); });
  }
  HeartbeatLoad(const HeartbeatLoad&) = delete;
  HeartbeatLoad& operator=(const HeartbeatLoad&) = delete;
  ~HeartbeatLoad() {
    stop_ = true;
    thread_.join();
    ::close(epoll_);
  }

  /// Beats sent so far, in all.
  long sent() const { return sent_.load(); }
  /// Beats that could not be sent at once (the socket's buffer full, or an error).
  long unsent() const { return unsent_.load(); }
  /// Connections the gateway ended.
  long closed() const { return closed_count_.load(); }
  /// The latest any beat left after its time, in milliseconds: whether the load kept up.
  double latest_ms() const { return latest_us_.load() / 1000.0; }

 private:
  /// Beats of one connection never come closer than its period and this: the gateway serves
  /// at most one a period on a connection, and this thread's own lateness must not make it
  /// skip one.
  static constexpr auto kMargin = std::chrono::milliseconds(5);

  struct Due {
    Clock::time_point at;
    std::size_t host;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  void run() {
    std::array<epoll_event, 256> events{};
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      const ov::Bytes beat = protocol::make_frame(protocol::Heartbeat{unix_now()}).encode();
      while (!due_.empty() && due_.top().at <= now) {
        const Due next = due_.top();
        due_.pop();
        if (closed_[next.host]) continue;
        const auto late = std::chrono::duration_cast<std::chrono::microseconds>(now - next.at);
        latest_us_ = std::max<long>(latest_us_.load(), static_cast<long>(late.count()));
        const ssize_t wrote =
            ::send(hosts_[next.host].fd, beat.data(), beat.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ++(wrote == static_cast<ssize_t>(beat.size()) ? sent_ : unsent_);
        due_.push({now + hosts_[next.host].period + kMargin, next.host});
      }
      int wait_ms = 100;
      if (!due_.empty()) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(due_.top().at - now);
        wait_ms = static_cast<int>(std::clamp<long>(until.count(), 0, wait_ms));
      }
      const int ready = ::epoll_wait(epoll_, events.data(), events.size(), wait_ms);
      for (int e = 0; e < ready; ++e) drain(events[static_cast<std::size_t>(e)].data.u64);
    }
  }

  /// Reads and drops what host `i`'s connection holds; at its end it beats no more.
  void drain(std::size_t i) {
    std::array<char, 4096> drop{};
    for (;;) {
      const ssize_t got = ::recv(hosts_[i].fd, drop.data(), drop.size(), MSG_DONTWAIT);
      if (got > 0) continue;
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
      closed_[i] = true;
      ++closed_count_;
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, hosts_[i].fd, nullptr);
      return;
    }
  }

  static std::uint32_t unix_now() { return static_cast<std::uint32_t>(std::time(nullptr)); }

  std::vector<Host> hosts_;
  std::vector<bool> closed_;
  int epoll_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::atomic<long> unsent_{0};
  std::atomic<long> closed_count_{0};
  std::atomic<long> latest_us_{0};
  std::thread thread_;
};

}  // namespace ov::bench
