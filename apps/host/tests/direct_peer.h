#pragma once
// Test support for the host's direct path: a host run reduced to its direct listener on an
// ephemeral loopback port, and a scripted controller that speaks raw frames with the real
// codecs and crypto. Controller steps are coroutines run on the host's runtime.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/credential.h"
#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "crypto/labels.h"
#include "crypto/proof.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "host/direct/direct_listener.h"
#include "host/run/host_config.h"
#include "host/session/stranger_warnings.h"
#include "host/state/host_state.h"
#include "log/testing.h"
#include "protocol/handshake_payloads.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "runtime/timeout.h"
#include "session/sealing.h"
#include "session/session_message.h"
#include "transport/frame_io.h"
#include "transport/frame_reader.h"

namespace ov::host::testing {

using namespace std::chrono_literals;
using asio::ip::tcp;
using protocol::Frame;
using protocol::FrameType;
using session::SessionKey;
using session::SessionMessage;

inline constexpr std::uint32_t kDeviceId = 42;
inline constexpr std::string_view kMacShort = "1A2B3C";
inline constexpr std::string_view kAccessCode = "Abc234Def567";
/// How long a test waits for something that should happen at once.
inline constexpr auto kPatience = 5s;

struct HostOptions {
  bool require_v2 = false;
  std::optional<std::string> mac_short = std::string(kMacShort);
  std::chrono::steady_clock::duration handshake = 2s;
  std::chrono::steady_clock::duration writer_drain = 1s;
  /// Threads running the host's tasks: more let concurrent handshakes overlap.
  std::size_t worker_threads = 2;
  /// The listener's bounds; none: from the descriptor limit.
  std::optional<admission::ConnectionBounds> bounds = std::nullopt;
  /// The bound on the warnings of peers that proved nothing.
  log::WriteBudget::Policy stranger_lines = {};
};

/// A host's direct listener with its config and state, on 127.0.0.1 at an ephemeral port.
class DirectHost {
 public:
  explicit DirectHost(HostOptions options = {})
      : runtime_({.worker_threads = options.worker_threads}) {
    auto config = std::make_shared<HostConfig>();
    config->name = "test-host";
    config->mac_short = options.mac_short;
    config->allow_control = make_shared_flag(true);
    config->key = crypto::Secret32(crypto::key_from_text(kAccessCode));
    config->device_id = kDeviceId;
    config->bitrate_kbps = 5000;
    config->listen_port = 0;
    config->require_v2 = options.require_v2;
    config->timing.handshake = options.handshake;
    config->timing.writer_drain = options.writer_drain;
    config->direct_bounds = options.bounds;
    config_ = config;
    state_ = HostState::create(kDeviceId, 5000, config->allow_control, {}, options.stranger_lines);
    state_->set_long_term_key(crypto::sha256(ByteView(config->key.bytes())), 1);

    std::promise<std::uint16_t> bound;
    auto report = [&bound](std::uint16_t p) { bound.set_value(p); };
    listener_ = rt::AbortOnDrop<Result<void>>(
        runtime_.spawn(direct_listener_task(config_, state_, report)));
    // As a host run does: the summaries of what strangers' warnings held back.
    summaries_ =
        rt::AbortOnDrop<void>(runtime_.spawn(stranger_summaries_task(state_->stranger_warnings())));
    auto got = bound.get_future();
    if (got.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "listener did not start";
      return;
    }
    port_ = got.get();
  }

  rt::Runtime& runtime() { return runtime_; }
  HostState& state() { return *state_; }
  const std::shared_ptr<HostState>& shared_state() { return state_; }
  const HostConfig& config() const { return *config_; }
  std::uint16_t port() const { return port_; }
  log::testing::Capture& log() { return capture_; }

  /// Runs a controller script to its end on the host's runtime.
  template <class T>
  T run(asio::awaitable<T> script) {
    return runtime_.block_on(std::move(script));
  }

 private:
  log::testing::Capture capture_{"ov_host"};
  rt::Runtime runtime_;
  std::shared_ptr<const HostConfig> config_;
  std::shared_ptr<HostState> state_;
  rt::AbortOnDrop<Result<void>> listener_;
  rt::AbortOnDrop<void> summaries_;
  std::uint16_t port_ = 0;
};

using Received = std::expected<Frame, transport::TransportError>;

/// The id of the first session a direct listener opens.
inline constexpr std::uint32_t kFirstDirectId = 0x80000001;

/// The controller's end of one TCP connection to the host.
class Peer {
 public:
  /// A connection to the host; `receive_buffer` (bytes) fixes the socket's receive buffer,
  /// so that a peer that does not read soon holds the host's writer up.
  static asio::awaitable<std::unique_ptr<Peer>> connect(
      std::uint16_t port, std::optional<int> receive_buffer = std::nullopt) {
    auto peer = std::unique_ptr<Peer>(new Peer(co_await asio::this_coro::executor));
    const tcp::endpoint host(asio::ip::address_v4::loopback(), port);
    if (receive_buffer) {
      peer->socket_.open(tcp::v4());
      peer->socket_.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    co_await peer->socket_.async_connect(host, asio::use_awaitable);
    co_return peer;
  }

  /// "127.0.0.1:{port}": how the host names this peer.
  std::string address() const {
    return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
  }

  asio::awaitable<void> send(Frame frame) {
    auto written = co_await transport::write_frame(&socket_, frame);
    EXPECT_TRUE(written.has_value()) << "send failed";
  }
  /// Sends `frame`; whether it was written (false once the host has closed the link).
  asio::awaitable<bool> try_send(Frame frame) {
    co_return (co_await transport::write_frame(&socket_, frame)).has_value();
  }
  asio::awaitable<void> send_raw(Bytes bytes) {
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
  }
  template <class Payload>
  asio::awaitable<void> send_payload(Payload payload) {
    Frame frame = protocol::make_frame(payload);
    co_await send(std::move(frame));
  }
  asio::awaitable<void> send_message(SessionKey key, SessionMessage message) {
    Frame frame = session::seal_message(key, message);
    co_await send(std::move(frame));
  }
  /// Closes the sending direction (the host reads the end of the stream).
  void shutdown_send() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
  }

  /// The next frame; an error (end of stream included); Elapsed after `limit`.
  asio::awaitable<std::expected<Received, rt::Elapsed>> next(
      std::chrono::steady_clock::duration limit = kPatience) {
    co_return co_await rt::with_timeout(limit, reader_.read());
  }
  /// The next frame, expected to be of `type`.
  asio::awaitable<std::optional<Frame>> expect(FrameType type) {
    auto got = co_await next();
    if (!got) {
      ADD_FAILURE() << "no frame within the patience limit, wanted "
                    << protocol::frame_type_name(type);
      co_return std::nullopt;
    }
    if (!*got) {
      ADD_FAILURE() << "read failed: " << got->error().display() << ", wanted "
                    << protocol::frame_type_name(type);
      co_return std::nullopt;
    }
    EXPECT_EQ((*got)->frame_type, type) << protocol::frame_type_name((*got)->frame_type);
    if ((*got)->frame_type != type) co_return std::nullopt;
    co_return std::move(**got);
  }
  /// The next session message of the link keyed `key`.
  asio::awaitable<std::optional<SessionMessage>> expect_message(SessionKey key) {
    auto frame = co_await expect(FrameType::Bridge);
    if (!frame) co_return std::nullopt;
    auto opened = session::open_message(key, frame->payload);
    if (!opened || !opened->has_value()) {
      ADD_FAILURE() << "Bridge frame does not open with the session key";
      co_return std::nullopt;
    }
    co_return std::move(**opened);
  }
  /// Whether the host closes the connection (end of stream) without sending anything more.
  asio::awaitable<bool> expect_closed(std::chrono::steady_clock::duration limit = kPatience) {
    auto got = co_await next(limit);
    if (!got) {
      ADD_FAILURE() << "the host kept the connection open";
      co_return false;
    }
    if (*got) {
      ADD_FAILURE() << "unexpected frame " << protocol::frame_type_name((*got)->frame_type);
      co_return false;
    }
    const auto* io = got->error().io();
    const bool eof = io != nullptr && (io->kind() == transport::IoError::Kind::UnexpectedEof ||
                                       io->code() == asio::error::connection_reset);
    EXPECT_TRUE(eof) << got->error().display();
    co_return eof;
  }

 private:
  explicit Peer(const asio::any_io_executor& ex) : socket_(ex), reader_(socket_) {}

  tcp::socket socket_;
  transport::FrameReader<tcp::socket> reader_;
};

/// What a v2 handshake gave the controller.
struct V2Result {
  protocol::HelloV2Ack ack;
  std::optional<protocol::HelloV2Done> done;
  std::optional<SessionKey> key;  ///< present after HelloV2Done status 0
};

struct V2Claims {
  std::uint8_t version = 2;
  std::uint32_t target_id = kDeviceId;
  std::optional<std::string> fp = std::string(kMacShort);
  /// Sent instead of a fresh public key (a hostile controller's key).
  std::optional<Bytes32> pubkey = std::nullopt;
};

/// The controller's side of the v2 handshake with `credential_key`; stops after a refusing
/// HelloV2Ack. With g++ 12, pass `claims` as a named value, never as a braced temporary
/// inside the co_await expression. `peer` must outlive the awaitable.
inline asio::awaitable<V2Result> hello_v2(Peer* peer, Bytes32 credential_key, V2Claims claims) {
  V2Result out;
  crypto::KeyPair mine = crypto::generate_keypair();
  protocol::DirectHelloV2 hello{.version = claims.version,
                                .target_id = claims.target_id,
                                .fp = claims.fp,
                                .pubkey = claims.pubkey.value_or(mine.public_key)};
  co_await peer->send_payload(hello);
  auto ack_frame = co_await peer->expect(FrameType::HelloV2Ack);
  if (!ack_frame) co_return out;
  auto ack = protocol::HelloV2Ack::decode(ack_frame->payload);
  EXPECT_TRUE(ack.has_value());
  if (!ack) co_return out;
  out.ack = *ack;
  if (ack->status != 0) co_return out;
  EXPECT_TRUE(ack->pubkey && ack->nonce);
  if (!ack->pubkey || !ack->nonce) co_return out;

  const auto shared = crypto::x25519_shared(mine.secret.bytes(), *ack->pubkey);
  EXPECT_TRUE(shared.has_value()) << "the host's key is of low order";
  if (!shared) co_return out;
  const crypto::Secret32 proof_key =
      crypto::derive_proof_key(shared->bytes(), credential_key, crypto::kDirectV2Label);
  protocol::AuthProof proof{.client_nonce = crypto::random_32(), .proof = {}};
  proof.proof = crypto::proof_digest(proof_key.bytes(), *ack->nonce, proof.client_nonce);
  co_await peer->send_payload(proof);

  auto done_frame = co_await peer->expect(FrameType::HelloV2Done);
  if (!done_frame) co_return out;
  auto done = protocol::HelloV2Done::decode(done_frame->payload);
  EXPECT_TRUE(done.has_value());
  if (!done) co_return out;
  out.done = *done;
  if (done->status == 0) out.key = SessionKey{proof_key, ack->session_id};
  co_return out;
}

/// hello_v2 with the right claims (a plain function, so the default claims are not a
/// temporary of the caller's co_await expression).
inline asio::awaitable<V2Result> hello_v2(Peer* peer, Bytes32 credential_key) {
  V2Claims claims;
  return hello_v2(peer, credential_key, claims);
}

/// DirectHelloAck as the controller reads it.
struct V1Ack {
  std::uint8_t status = 0;
  std::uint32_t session_id = 0;
  std::optional<Bytes32> pubkey;
};

inline std::optional<V1Ack> parse_v1_ack(const Bytes& payload) {
  if (payload.size() != 6 && payload.size() != 38) return std::nullopt;
  V1Ack out;
  out.status = payload[0];
  out.session_id =
      static_cast<std::uint32_t>(payload[1]) | static_cast<std::uint32_t>(payload[2]) << 8 |
      static_cast<std::uint32_t>(payload[3]) << 16 | static_cast<std::uint32_t>(payload[4]) << 24;
  if (payload[5] == 1 && payload.size() == 38) {
    Bytes32 key;
    std::copy(payload.begin() + 6, payload.end(), key.begin());
    out.pubkey = key;
  } else if (payload[5] != 0 || payload.size() != 6) {
    return std::nullopt;
  }
  return out;
}

/// What a v1 handshake gave the controller.
struct V1Result {
  Bytes ack_payload;
  std::optional<V1Ack> ack;
  std::optional<SessionKey> key;  ///< present after an accepting DirectHelloAck
};

/// The controller's side of the v1 handshake; `pubkey` is sent instead of a fresh public
/// key when given.
inline asio::awaitable<V1Result> hello_v1(Peer* peer, Bytes32 credential_key,
                                          std::uint32_t target_id = kDeviceId,
                                          std::optional<Bytes32> pubkey = std::nullopt) {
  V1Result out;
  crypto::KeyPair mine = crypto::generate_keypair();
  protocol::DirectHello hello{.target_id = target_id,
                              .credential_key = credential_key,
                              .pubkey = pubkey.value_or(mine.public_key)};
  co_await peer->send_payload(hello);
  auto frame = co_await peer->expect(FrameType::DirectHelloAck);
  if (!frame) co_return out;
  out.ack_payload = frame->payload;
  out.ack = parse_v1_ack(frame->payload);
  EXPECT_TRUE(out.ack.has_value()) << "bad DirectHelloAck of " << frame->payload.size() << " bytes";
  if (!out.ack || out.ack->status != 0 || !out.ack->pubkey) co_return out;
  const auto shared = crypto::x25519_shared(mine.secret.bytes(), *out.ack->pubkey);
  EXPECT_TRUE(shared.has_value()) << "the host's key is of low order";
  if (!shared) co_return out;
  out.key =
      SessionKey{crypto::derive_key(shared->bytes(), crypto::kDirectV1Label), out.ack->session_id};
  co_return out;
}

/// The token of a SessionGrant message, or nullopt for any other message.
inline std::optional<crypto::Secret32> grant_token(const std::optional<SessionMessage>& message) {
  if (!message) return std::nullopt;
  const auto* grant = std::get_if<SessionMessage::SessionGrant>(&message->value);
  if (grant == nullptr) return std::nullopt;
  return grant->token;
}

/// The text of a Text message, or nullopt for any other message.
inline std::optional<std::string> text_of(const std::optional<SessionMessage>& message) {
  if (!message) return std::nullopt;
  const auto* text = std::get_if<SessionMessage::Text>(&message->value);
  if (text == nullptr) return std::nullopt;
  return text->text;
}

/// The key a controller holds for the long-term access code.
inline Bytes32 access_key() { return crypto::key_from_text(kAccessCode); }

/// Bytes32 of a token.
inline Bytes32 bytes_of(const crypto::Secret32& secret) {
  Bytes32 out;
  std::copy(secret.bytes().begin(), secret.bytes().end(), out.begin());
  return out;
}

}  // namespace ov::host::testing
