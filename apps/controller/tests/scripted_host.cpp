#include "controller/tests/scripted_host.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

#include "crypto/hash.h"
#include "crypto/kdf.h"
#include "crypto/proof.h"
#include "crypto/random.h"
#include "crypto/x25519.h"
#include "session/sealing.h"

namespace ov::controller::scripted {
namespace {

// This completion token yields (error_code, value) as a tuple instead of throwing, so write_raw
// can turn a failed write into false.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

Listener::Listener(const asio::any_io_executor& executor)
    : acceptor_(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

asio::awaitable<tcp::socket> Listener::accept() {
  co_return co_await acceptor_.async_accept(asio::use_awaitable);
}

// socket_ is declared before reader_, so it is already moved in when reader_ is built from it.
HostPeer::HostPeer(tcp::socket socket) : socket_(std::move(socket)), reader_(socket_) {}

asio::awaitable<transport::Transported<protocol::Frame>> HostPeer::read() {
  co_return co_await reader_.read();
}

asio::awaitable<bool> HostPeer::write_raw(Bytes bytes) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes), kAsTuple);
  // A short write counts as a failure, just as an error code does.
  co_return !ec && n == bytes.size();
}

asio::awaitable<bool> HostPeer::write(protocol::Frame frame) {
  co_return co_await write_raw(frame.encode());
}

asio::awaitable<bool> HostPeer::send(session::SessionKey key, session::SessionMessage message) {
  co_return co_await write_raw(wire(sealed(key, message)));
}

asio::awaitable<std::optional<session::SessionMessage>> HostPeer::receive(session::SessionKey key) {
  auto frame = co_await read();
  if (!frame || frame->frame_type != protocol::FrameType::Bridge) co_return std::nullopt;
  auto opened = session::open_message(key, frame->payload);
  // open_message returns a nested result, and failure at either level gives nullopt.
  if (!opened || !*opened) co_return std::nullopt;
  co_return std::move(**opened);
}

asio::awaitable<bool> HostPeer::reads_eof() {
  auto frame = co_await read();
  // This is true only for a clean end of stream: the read fails with an IO error of kind
  // UnexpectedEof and no partial frame bytes remain buffered. A whole frame or any other error
  // gives false.
  co_return !frame && frame.error().io() != nullptr &&
      frame.error().io()->kind() == transport::IoError::Kind::UnexpectedEof &&
      reader_.buffered() == 0;
}

void HostPeer::close() {
  // The error_code overloads keep close and shutdown from throwing.
  std::error_code ignored;
  socket_.close(ignored);
}

void HostPeer::shutdown_send() {
  std::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<bool> HostPeer::ack_hello(std::uint32_t session_id) {
  auto frame = co_await read();
  if (!frame || frame->frame_type != protocol::FrameType::DirectHelloV2) co_return false;
  auto decoded = protocol::DirectHelloV2::decode(frame->payload);
  if (!decoded) co_return false;
  // hello is kept so that check_proof can reach the controller's ephemeral public key.
  hello = std::move(*decoded);

  // Each hello gets a fresh pair and nonce. Only the secret half and the nonce are kept for
  // check_proof; the public half goes out in the ack.
  crypto::KeyPair pair = crypto::generate_keypair();
  ephemeral_secret_ = std::move(pair.secret);
  host_nonce_ = crypto::random_32();
  session_id_ = session_id;
  protocol::HelloV2Ack ack;
  ack.status = 0;
  ack.session_id = session_id;
  ack.pubkey = pair.public_key;
  ack.nonce = host_nonce_;
  protocol::Frame ack_frame = protocol::make_frame(ack);
  co_return co_await write(std::move(ack_frame));
}

asio::awaitable<std::optional<session::SessionKey>> HostPeer::check_proof(Bytes32 credential_key,
                                                                          std::string_view label) {
  auto frame = co_await read();
  // The !hello check makes check_proof fail unless ack_hello decoded a hello first.
  if (!frame || frame->frame_type != protocol::FrameType::AuthProof || !hello) {
    co_return std::nullopt;
  }
  auto proof = protocol::AuthProof::decode(frame->payload);
  if (!proof) co_return std::nullopt;
  const auto shared = crypto::x25519_shared(ephemeral_secret_.bytes(), hello->pubkey);
  if (!shared) co_return std::nullopt;
  // find_proof_key takes a list of candidate digests. This host has one credential, so the list
  // holds only its sha256.
  const std::array<Bytes32, 1> digests{crypto::sha256(ByteView(credential_key))};
  auto matched = crypto::find_proof_key(digests, shared->bytes(), label, host_nonce_,
                                        proof->client_nonce, proof->proof);
  if (!matched) co_return std::nullopt;
  session::SessionKey key;
  key.key = crypto::derive_joint_key(shared->bytes(), *matched, label);
  key.session_id = session_id_;
  co_return key;
}

asio::awaitable<std::optional<session::SessionKey>> HostPeer::accept_v2(Bytes32 credential_key,
                                                                        std::string_view label,
                                                                        std::uint32_t session_id) {
  if (!co_await ack_hello(session_id)) co_return std::nullopt;
  auto key = co_await check_proof(credential_key, label);
  // HelloV2Done is written even after a failed proof, so the controller reads a refusal with
  // status 1. If that write fails, the result is nullopt even on a match.
  protocol::HelloV2Done done;
  if (key) {
    done.status = 0;
  } else {
    done.status = 1;
    done.message = "凭证无效";
  }
  protocol::Frame done_frame = protocol::make_frame(done);
  if (!co_await write(std::move(done_frame))) co_return std::nullopt;
  co_return key;
}

Bytes wire(const protocol::Frame& frame) { return frame.encode(); }

protocol::Frame sealed(const session::SessionKey& key, const session::SessionMessage& message) {
  return session::seal_message(key, message);
}

}  // namespace ov::controller::scripted
