/*
 * Encodes and decodes the handshake payloads with the same Writer and FieldReader pattern as the
 * gateway payloads, and builds and recognises the LAN discovery datagram. DirectHelloAck has an
 * encoder only. The two discovery helpers work on whole frames rather than payloads, going through
 * Frame::encode and Frame::decode, and a datagram that does not fit yields nullopt instead of an
 * error.
 */
#include "protocol/handshake_payloads.h"

#include <algorithm>

#include "protocol/field_reader.h"
#include "protocol/frame.h"

namespace ov::protocol {

Bytes DirectHello::encode() const {
  Writer w;
  w.u32(target_id);
  w.raw(credential_key);
  w.raw(pubkey);
  return std::move(w).take();
}

Decoded<DirectHello> DirectHello::decode(ByteView payload) {
  DirectHello out;
  FieldReader f(payload);
  f.u32(out.target_id).bytes32(out.credential_key).bytes32(out.pubkey);
  return f.finish(std::move(out), "DirectHello 载荷有多余字节");
}

// Status comes before the session id, the reverse of ConnectAck's order, though both end in the
// same flagged key.
Bytes DirectHelloAck::encode() const {
  Writer w;
  w.u8(status);
  w.u32(session_id);
  w.opt_bytes32(pubkey);
  return std::move(w).take();
}

Bytes DirectHelloV2::encode() const {
  Writer w;
  // Written as stored, 2 by default; the decoder reads it back without comparing it with any
  // expected version.
  w.u8(version);
  w.u32(target_id);
  // The optional fingerprint sits before the key, so the key's offset depends on it: at offset 6
  // without fp, and at 8 + the fp length with it.
  write_opt_str(w, fp);
  w.raw(pubkey);
  return std::move(w).take();
}

Decoded<DirectHelloV2> DirectHelloV2::decode(ByteView payload) {
  DirectHelloV2 out;
  FieldReader f(payload);
  f.u8(out.version).u32(out.target_id).opt_str(out.fp).bytes32(out.pubkey);
  return f.finish(std::move(out), "DirectHelloV2 载荷有多余字节");
}

Bytes HelloV2Ack::encode() const {
  Writer w;
  w.u8(status);
  w.u32(session_id);
  w.opt_bytes32(pubkey);
  w.opt_bytes32(nonce);
  write_opt_str(w, message);
  return std::move(w).take();
}

Decoded<HelloV2Ack> HelloV2Ack::decode(ByteView payload) {
  HelloV2Ack out;
  FieldReader f(payload);
  // The key and nonce flags are independent: a refusal can carry flag 0 for both and only a
  // message, taking 1 + 4 + 1 + 1 + 2 + n bytes.
  f.u8(out.status).u32(out.session_id).opt_bytes32(out.pubkey).opt_bytes32(out.nonce);
  f.opt_str(out.message);
  return f.finish(std::move(out), "HelloV2Ack 载荷有多余字节");
}

Bytes AuthProof::encode() const {
  Writer w;
  w.raw(client_nonce);
  w.raw(proof);
  return std::move(w).take();
}

Decoded<AuthProof> AuthProof::decode(ByteView payload) {
  AuthProof out;
  FieldReader f(payload);
  f.bytes32(out.client_nonce).bytes32(out.proof);
  return f.finish(std::move(out), "AuthProof 载荷有多余字节");
}

Bytes HelloV2Done::encode() const {
  Writer w;
  w.u8(status);
  write_opt_str(w, message);
  return std::move(w).take();
}

Decoded<HelloV2Done> HelloV2Done::decode(ByteView payload) {
  HelloV2Done out;
  FieldReader f(payload);
  f.u8(out.status).opt_str(out.message);
  return f.finish(std::move(out), "HelloV2Done 载荷有多余字节");
}

Bytes DiscoverReply::encode() const {
  Writer w;
  w.u32(device_id);
  w.str(name);
  w.u16(listen_port);
  w.u16(caps);
  return std::move(w).take();
}

Decoded<DiscoverReply> DiscoverReply::decode(ByteView payload) {
  // The braces value-initialise device_id, listen_port and caps, which have no default member
  // initialisers, so fields left unread by a failed decode hold zero rather than indeterminate
  // values.
  DiscoverReply out{};
  FieldReader f(payload);
  f.u32(out.device_id).str(out.name).u16(out.listen_port).u16(out.caps);
  return f.finish(std::move(out), "DiscoverReply 载荷有多余字节");
}

// A 32-byte key as the payload gives the 8-byte header plus 32, i.e. 40 bytes.
Bytes discover_request_datagram(const Bytes32& credential_key) {
  return Frame{FrameType::DiscoverReq, Bytes(credential_key.begin(), credential_key.end())}
      .encode();
}

std::optional<Bytes32> parse_discover_request(ByteView datagram) {
  auto frame = Frame::decode(datagram);
  // Any decode error, any other type, or any payload size other than 32 collapses to nullopt, so
  // the caller cannot tell why a datagram was dropped.
  if (!frame || frame->frame_type != FrameType::DiscoverReq || frame->payload.size() != 32) {
    return std::nullopt;
  }
  // The size check above guarantees that the copy fills exactly the 32 bytes of the key.
  Bytes32 key;
  std::copy(frame->payload.begin(), frame->payload.end(), key.begin());
  return key;
}

}  // namespace ov::protocol
