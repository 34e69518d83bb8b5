#pragma once
// Connections an attacker holds open against a listener on loopback, from many addresses
// (IPv4, or IPv6 where the machine may bind them):
// each opened with the same first bytes (or bytes made afresh each time) and opened again as
// soon as the listener closes it, on a thread of its own until dropped; optionally sending its
// first bytes again after every answer (a talker, such as a sign-in that keeps guessing), or
// opening again from a fresh address after every answer (a guesser that never repeats one).
// Header-only, for the benchmarks.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "tests/support/peer_flood.h"

namespace ov::bench {

class Holders {
 public:
  /// `per_source` connections from each of `sources` to the loopback's `port` (127.0.0.1, or
  /// ::1 from an IPv6 source), each sending
  /// `opening` when opened (and after each answer when `talk`).
  Holders(std::uint16_t port, const std::vector<std::string>& sources, int per_source,
          Bytes opening, bool talk = false)
      : Holders(
            port, sources, per_source, [opening = std::move(opening)] { return opening; }, talk) {}
  /// The same, each sending what `opening` makes at that moment (a sign-in under a name never
  /// tried before, for instance).
  Holders(std::uint16_t port, const std::vector<std::string>& sources, int per_source,
          std::function<Bytes()> opening, bool talk)
      : port_(port), opening_(std::move(opening)), talk_(talk) {
    for (const std::string& source : sources) {
      for (int i = 0; i < per_source; ++i) slots_.push_back({source, open(source)});
    }
    thread_ = std::thread([this] { reopen_loop(); });
  }
  /// `count` connections, each from the source `fresh_source` makes at that moment, sending
  /// what `opening` makes when opened; after each answer it is closed and opened again from
  /// the next source `fresh_source` makes.
  Holders(std::uint16_t port, int count, std::function<std::string()> fresh_source,
          std::function<Bytes()> opening)
      : port_(port), opening_(std::move(opening)), fresh_source_(std::move(fresh_source)) {
    for (int i = 0; i < count; ++i) {
      std::string source = fresh_source_();
      slots_.push_back({source, open(source)});
    }
    thread_ = std::thread([this] { reopen_loop(); });
  }
  Holders(const Holders&) = delete;
  Holders& operator=(const Holders&) = delete;
  ~Holders() {
    stop_ = true;
    thread_.join();
    for (Slot& slot : slots_) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  }
  /// Connections opened again since the start.
  long reopened() const { return reopened_.load(); }
  /// Reads that brought bytes since the start: a talker's answers, as it sends again only
  /// after each.
  long answers() const { return answers_.load(); }

 private:
  struct Slot {
    std::string source;
    int fd;
  };

  int open(const std::string& source) {
    const int fd = source.find(':') == std::string::npos
                       ? testsupport::connect_loopback(port_, source.c_str())
                       : testsupport::connect_loopback_v6(port_, source.c_str());
    if (fd >= 0) say(fd);
    return fd;
  }

  void say(int fd) {
    const Bytes opening = opening_();
    if (!opening.empty()) {
      (void)::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  }

  void reopen_loop() {
    std::vector<pollfd> polled(slots_.size());
    while (!stop_) {
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        polled[i] = {slots_[i].fd, POLLIN | POLLRDHUP, 0};
      }
      if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (polled[i].revents == 0 && slots_[i].fd >= 0) continue;
        char drop[4096];
        if (slots_[i].fd >= 0 && !(polled[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) &&
            ::recv(slots_[i].fd, drop, sizeof drop, MSG_DONTWAIT) > 0) {
          ++answers_;
          if (!fresh_source_) {
            if (talk_) say(slots_[i].fd);  // an answer, not an end
            continue;
          }
        }
        if (slots_[i].fd >= 0) ::close(slots_[i].fd);
        if (fresh_source_) slots_[i].source = fresh_source_();
        slots_[i].fd = open(slots_[i].source);
        ++reopened_;
      }
    }
  }

  std::uint16_t port_;
  std::function<Bytes()> opening_;
  bool talk_ = false;
  std::function<std::string()> fresh_source_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::atomic<long> answers_{0};
  std::thread thread_;
};

/// Raises this process's soft descriptor limit to the hard one: whether it allows `needed`
/// (else `program` says so on standard error). Attacker and listener share the process.
inline bool raise_descriptors(const char* program, rlim_t needed) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur >= needed) return true;
  std::fprintf(stderr, "%s: needs %llu descriptors, the hard limit is %llu\n", program,
               static_cast<unsigned long long>(needed),
               static_cast<unsigned long long>(files.rlim_cur));
  return false;
}

/// `count` loopback addresses "`prefix`1" … "`prefix``count`".
inline std::vector<std::string> addresses(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

}  // namespace ov::bench
