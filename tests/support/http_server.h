/*
 * Routes live in a map keyed by the exact request path. Tests fill it with route() from their own
 * thread, and the serving thread reads it, both under one mutex that also guards the request log.
 * The constructor binds the listener and reads back its port before it starts the thread, so
 * port() and url() are usable at once. serve() accepts one client, answer() reads the head, picks
 * a reply and writes it, and then the client is closed. A route added later applies only to
 * requests that come after it.
 */
#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of code that downloads: each path answers
// a fixed status, headers and body, one connection at a time (Connection: close). Header-
// only; it stops and joins its thread when dropped.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ov::testsupport {

class HttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  HttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Binding port 0 lets the system pick a free port, and getsockname writes that choice back
    // into addr, which is why len goes in by pointer.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test HTTP server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpServer() {
    // stop_ is set before the shutdown, so the accept4 that then fails sees it and serve()
    // returns. The socket is closed only after join.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void route(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  /// Paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      // Any other accept failure is retried for as long as stop_ is false.
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      answer(client);
      ::close(client);
    }
  }

  void answer(int client) {
    std::string head;
    char buf[4096];
    // Reads until the blank line that ends the head, or gives up past 64 KiB. A request body is
    // never read.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      auto n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The path is the text between the first two spaces: "GET /a.bin HTTP/1.1" gives "/a.bin". A
    // query string stays part of it.
    auto first = head.find(' ');
    auto second = head.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    std::string path = head.substr(first + 1, second - first - 1);
    // A path with no route answers 404. It is still recorded in requests_.
    Reply reply{404, "not found", {}};
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
      if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    }
    // Content-Length and Connection: close always come first, then the route's own headers in
    // their given order.
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    out += reply.body;
    std::size_t sent = 0;
    while (sent < out.size()) {
      // MSG_NOSIGNAL keeps a client that hung up from raising SIGPIPE. A partial send continues
      // from sent.
      auto n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace ov::testsupport
