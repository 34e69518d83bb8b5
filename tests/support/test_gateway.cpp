/*
 * Runs a test gateway on one io_context driven by a thread of its own. An accept coroutine spawns
 * one handler per connection, and each handler reads the first frame. A BridgeAttach first frame
 * makes the connection a bridge end, which is paired by session id and then relayed. Any other
 * first frame makes it a control link: a Register is answered, then a loop records the frames that
 * follow. Settings and records sit under Impl::m, and a condition variable is woken on each
 * record. Sockets and connection lists are touched only on the io thread, so the test's sends go
 * through on_io and stop() posts its teardown there.
 */
#include "tests/support/test_gateway.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "protocol/frame.h"
#include "transport/frame_io.h"

namespace ov::testsupport {

using asio::ip::tcp;
namespace {
// Completion token that hands back the error code with the result as a tuple instead of throwing,
// so each coroutine checks ec itself.
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

/// One accepted connection. Control frames go out through a queue so that the test's
/// requests and the gateway's own answers never interleave on the socket.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::deque<Bytes> queue;
  // True while a write_queue coroutine is draining; send() spawns a new one only when this is
  // false, so writes on the socket never overlap.
  bool writing = false;
  bool registered = false;

  void send(Bytes wire) {
    queue.push_back(std::move(wire));
    if (writing) return;
    writing = true;
    asio::co_spawn(socket.get_executor(), write_queue(shared_from_this()), asio::detached);
  }
  // Writes the queue front to back, one async_write at a time, and pops the front only after its
  // write completes, so the buffer lives through the write. On an error the rest is dropped and
  // the socket closed, which ends the loop.
  static asio::awaitable<void> write_queue(std::shared_ptr<Conn> self) {
    while (!self->queue.empty()) {
      auto [ec, n] =
          co_await asio::async_write(self->socket, asio::buffer(self->queue.front()), kNoThrow);
      self->queue.pop_front();
      if (ec) {
        self->queue.clear();
        self->close();
      }
    }
    self->writing = false;
  }
  void close() {
    std::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// Wraps a payload in a frame of the given type and returns its wire encoding.
Bytes frame_bytes(protocol::FrameType type, Bytes payload) {
  return protocol::Frame{type, std::move(payload)}.encode();
}

}  // namespace

struct TestGateway::Impl : std::enable_shared_from_this<Impl> {
  // Shared with the test's thread.
  mutable std::mutex m;
  // Notified after every record so wait_until rechecks its predicate.
  mutable std::condition_variable changed;
  GatewayRecords rec;
  std::uint8_t register_status = 0;
  // Sent as the observed address until set_register_reply changes it.
  std::optional<std::string> register_text = std::string("127.0.0.1");
  bool close_after_refusal = true;

  // One run (start to stop); everything below is used on the io thread only.
  std::unique_ptr<asio::io_context> io;
  std::thread thread;
  std::optional<tcp::acceptor> acceptor;
  // Weak references, so stop() can close every accepted socket without keeping it alive; control
  // holds only accepted registrations, the newest last.
  std::vector<std::weak_ptr<Conn>> conns;
  std::vector<std::weak_ptr<Conn>> control;
  struct Waiting {
    std::uint8_t role;
    std::shared_ptr<Conn> conn;
  };
  // At most one entry per session id: attach() inserts only when none exists and erases it when
  // the partner comes. The entry's shared_ptr keeps the waiting end open.
  std::multimap<std::uint32_t, Waiting> pending;

  // Applies the change under m, then notifies after the lock is released.
  template <class F>
  void record(F&& change) {
    {
      std::lock_guard lock(m);
      change(rec);
    }
    changed.notify_all();
  }

  // Ends when async_accept fails, which is how stop() closing the acceptor ends it. Each socket
  // gets TCP_NODELAY so small frames leave at once, and is listed in conns for stop().
  static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto [ec, socket] = co_await self->acceptor->async_accept(kNoThrow);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = std::make_shared<Conn>(std::move(socket));
      self->conns.push_back(conn);
      asio::co_spawn(*self->io, handle(self, conn), asio::detached);
    }
  }

  static asio::awaitable<void> handle(std::shared_ptr<Impl> self, std::shared_ptr<Conn> conn) {
    // read_frame reads no byte beyond the frame, so whatever a bridge end sends after its
    // BridgeAttach stays in the socket for the relay.
    auto first = co_await transport::read_frame(&conn->socket);
    // Nothing readable: the handler returns without counting a control connection.
    if (!first) co_return;
    if (first->frame_type == protocol::FrameType::BridgeAttach) {
      co_await attach(self, conn, std::move(first->payload));
      co_return;
    }
    // Counted for any non-bridge first frame, including one closed right after for not being a
    // valid Register.
    self->record([](GatewayRecords& r) { ++r.control_connections; });
    if (first->frame_type != protocol::FrameType::Register) {
      conn->close();
      co_return;
    }
    auto reg = protocol::Register::decode(first->payload);
    if (!reg) {
      conn->close();
      co_return;
    }
    std::uint8_t status = 0;
    std::optional<std::string> text;
    bool close_after = false;
    {
      std::lock_guard lock(self->m);
      status = self->register_status;
      text = self->register_text;
      close_after = self->close_after_refusal && status != 0;
    }
    self->record([&](GatewayRecords& r) { r.registers.push_back(*reg); });
    const protocol::RegisterAck ack{status, text};
    conn->send(frame_bytes(protocol::FrameType::RegisterAck, ack.encode()));
    if (close_after) {
      // Let the answer go out, then hang up as a gateway does after a refusal.
      for (;;) {
        // Frames the refused host sends while the answer goes out are read and dropped, not
        // recorded.
        auto next = co_await transport::read_frame(&conn->socket);
        if (!next) break;
      }
      conn->close();
      co_return;
    }
    // Only accepted hosts become targets for send_control_frame. A refused host kept open
    // (close_after_refusal false) still has its frames recorded below.
    if (status == 0) {
      conn->registered = true;
      self->control.push_back(conn);
    }
    for (;;) {
      auto frame = co_await transport::read_frame(&conn->socket);
      if (!frame) break;
      switch (frame->frame_type) {
        case protocol::FrameType::Heartbeat: {
          std::uint32_t t = 0;
          // Little-endian over at most the first 4 bytes; a shorter payload leaves the high bytes
          // zero, e.g. bytes 01 02 give 0x0201 = 513.
          for (std::size_t i = 0; i < 4 && i < frame->payload.size(); ++i) {
            t |= static_cast<std::uint32_t>(frame->payload[i]) << (8 * i);
          }
          self->record([t](GatewayRecords& r) { r.heartbeats.push_back(t); });
          break;
        }
        case protocol::FrameType::ConnectAck: {
          auto decoded = protocol::ConnectAck::decode(frame->payload);
          // The raw payload is always kept, but the decoded ack only when it parses, so the two
          // vectors can differ in length.
          self->record([&](GatewayRecords& r) {
            if (decoded) r.connect_acks.push_back(*decoded);
            r.connect_ack_payloads.push_back(frame->payload);
          });
          break;
        }
        default: {
          const auto type = frame->frame_type;
          self->record([type](GatewayRecords& r) { r.other_frames.push_back(type); });
          break;
        }
      }
    }
    conn->close();
  }

  static asio::awaitable<void> attach(std::shared_ptr<Impl> self, std::shared_ptr<Conn> conn,
                                      Bytes payload) {
    auto attach = protocol::BridgeAttach::decode(payload);
    // An undecodable payload or a role other than controller or host gets BridgeAttachAck status 1
    // and is closed.
    if (!attach || (attach->role != protocol::kBridgeRoleController &&
                    attach->role != protocol::kBridgeRoleHost)) {
      co_await write_ack(conn, 1);
      conn->close();
      co_return;
    }
    self->record([&](GatewayRecords& r) { r.bridge_attaches.push_back(*attach); });
    auto [begin, end] = self->pending.equal_range(attach->session_id);
    // A second end with a role already waiting for this session gets status 3 and is closed; the
    // waiting end stays pending.
    for (auto it = begin; it != end; ++it) {
      if (it->second.role == attach->role) {
        co_await write_ack(conn, 3);
        conn->close();
        co_return;
      }
    }
    // The first end gets no ack yet. The handler returns, and the Conn lives on through pending.
    if (begin == end) {
      // The first end waits (its connection is kept here) until its partner arrives.
      self->pending.emplace(attach->session_id, Waiting{attach->role, conn});
      co_return;
    }
    // The second end pairs with the one waiting, which leaves pending.
    std::shared_ptr<Conn> partner = begin->second.conn;
    self->pending.erase(begin);
    auto ctrl = attach->role == protocol::kBridgeRoleController ? conn : partner;
    auto host = attach->role == protocol::kBridgeRoleController ? partner : conn;
    // Both ends get status 0, controller first. These acks are written straight to the socket,
    // because bridge ends never use the send queue. If either write fails, both ends are closed.
    if (!co_await write_ack(ctrl, 0) || !co_await write_ack(host, 0)) {
      ctrl->close();
      host->close();
      co_return;
    }
    self->record([](GatewayRecords& r) { ++r.bridges_paired; });
    // One pump per direction, so each side's bytes flow independently.
    asio::co_spawn(*self->io, pump(ctrl, host), asio::detached);
    asio::co_spawn(*self->io, pump(host, ctrl), asio::detached);
  }

  static asio::awaitable<bool> write_ack(std::shared_ptr<Conn> conn, std::uint8_t status) {
    const Bytes wire = frame_bytes(protocol::FrameType::BridgeAttachAck, {status});
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(wire), kNoThrow);
    co_return !ec;
  }

  /// Copies `from` to `to` until `from` ends (then `to`'s sending direction is shut down)
  /// or an error ends both.
  static asio::awaitable<void> pump(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) {
    std::array<std::uint8_t, 8192> buffer{};
    for (;;) {
      auto [ec, n] = co_await from->socket.async_read_some(asio::buffer(buffer), kNoThrow);
      // End of stream half-closes: the other side sees end of stream too, while the reverse pump
      // keeps running until its own source ends.
      if (ec == asio::error::eof) {
        std::error_code ignored;
        to->socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      if (ec) break;
      auto [wec, written] =
          co_await asio::async_write(to->socket, asio::buffer(buffer.data(), n), kNoThrow);
      if (wec) break;
    }
    // A read or write error closes both sockets, which also ends the reverse pump.
    from->close();
    to->close();
  }

  /// Runs `job` on the io thread and waits for its result.
  template <class R>
  R on_io(std::function<R()> job) {
    std::promise<R> done;
    auto result = done.get_future();
    // The lambda refers to the local promise and job, which outlive it because get() waits for
    // set_value. Called from the io thread itself, this would block forever.
    asio::post(*io, [&] { done.set_value(job()); });
    return result.get();
  }

  // Drops dead or closed entries from the back while searching, so the next older registration
  // becomes the candidate.
  std::shared_ptr<Conn> last_control() {
    while (!control.empty()) {
      if (auto c = control.back().lock(); c && c->socket.is_open()) return c;
      control.pop_back();
    }
    return nullptr;
  }
};

TestGateway::TestGateway() : impl_(std::make_shared<Impl>()) {}

TestGateway::~TestGateway() { stop(); }

std::uint16_t TestGateway::start(std::uint16_t port) {
  // Stopping first lets start() be called again for a restart.
  stop();
  impl_->io = std::make_unique<asio::io_context>();
  impl_->acceptor.emplace(*impl_->io);
  const tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  impl_->acceptor->open(at.protocol());
  // reuse_address lets a port used before be bound again after stop(); port 0 lets the system
  // pick, and local_endpoint reports it.
  impl_->acceptor->set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor->bind(at);
  impl_->acceptor->listen();
  port_ = impl_->acceptor->local_endpoint().port();
  asio::co_spawn(*impl_->io, Impl::accept_loop(impl_), asio::detached);
  // The accept coroutine is already queued when the thread starts running the loop; io outlives
  // the thread because stop() joins before resetting it.
  impl_->thread = std::thread([io = impl_->io.get()] { io->run(); });
  return port_;
}

void TestGateway::stop() {
  // Nothing to do when not started or already stopped.
  if (!impl_->io) return;
  auto impl = impl_;
  // Teardown runs on the io thread, which owns these lists. Closing the acceptor and sockets fails
  // pending operations, so each coroutine ends; rec is left as it is.
  asio::post(*impl->io, [impl] {
    std::error_code ignored;
    impl->acceptor->close(ignored);
    for (auto& weak : impl->conns) {
      if (auto c = weak.lock()) c->close();
    }
    impl->conns.clear();
    impl->control.clear();
    impl->pending.clear();
  });
  // With the acceptor and every socket closed, each coroutine ends and run() returns.
  impl->thread.join();
  // The acceptor belongs to io, so it is destroyed first.
  impl->acceptor.reset();
  impl->io.reset();
}

void TestGateway::set_register_reply(std::uint8_t status, std::optional<std::string> text) {
  std::lock_guard lock(impl_->m);
  impl_->register_status = status;
  impl_->register_text = std::move(text);
}

void TestGateway::set_close_after_refusal(bool close) {
  std::lock_guard lock(impl_->m);
  impl_->close_after_refusal = close;
}

bool TestGateway::send_control_frame(protocol::FrameType type, Bytes payload) {
  // False before start() or after stop(), since there is no io thread to run the job.
  if (!impl_->io) return false;
  auto impl = impl_;
  return impl->on_io<bool>([impl, type, payload = std::move(payload)]() mutable {
    auto conn = impl->last_control();
    if (!conn) return false;
    conn->send(frame_bytes(type, std::move(payload)));
    return true;
  });
}

bool TestGateway::send_connect_relay(Bytes payload) {
  return send_control_frame(protocol::FrameType::ConnectRelay, std::move(payload));
}

bool TestGateway::send_connect_relay(std::uint32_t session_id, const Bytes32& pubkey) {
  return send_connect_relay(protocol::ConnectRelay{session_id, pubkey}.encode());
}

GatewayRecords TestGateway::records() const {
  // Returns a copy taken under the lock, so the test can read it while the io thread keeps
  // recording.
  std::lock_guard lock(impl_->m);
  return impl_->rec;
}

bool TestGateway::wait_until(const std::function<bool(const GatewayRecords&)>& done,
                             std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  // Checks done before waiting and after each notify, and returns its last result. done runs with
  // m held, so it must not call records().
  return impl_->changed.wait_for(lock, timeout, [&] { return done(impl_->rec); });
}

}  // namespace ov::testsupport
