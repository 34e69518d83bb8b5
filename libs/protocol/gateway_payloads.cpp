/*
 * Encodes and decodes the gateway payload structs. Each encode() appends the fields to a Writer in
 * wire order and takes its bytes. Each decode() default-constructs the struct, reads the same
 * fields in the same order through chained FieldReader calls, and passes the result to finish
 * along with the type's trailing-bytes text. An encoder and its decoder must therefore list the
 * same fields with the same widths and order. Heartbeat has an encoder only.
 */
#include "protocol/gateway_payloads.h"

#include <algorithm>

#include "protocol/field_reader.h"

namespace ov::protocol {

// The keys are fixed 32-byte arrays and go out raw, with no length prefix; the decoder reads them
// back with bytes32.
Bytes Register::encode() const {
  Writer w;
  w.u32(device_id);
  w.raw(pubkey);
  w.raw(token);
  w.u16(caps);
  // 4 + 32 + 32 + 2 bytes put the port flag at offset 70, so with a port the name's length prefix
  // starts at 73, and without one at 71.
  w.opt_u16(listen_port);
  w.str(name);
  return std::move(w).take();
}

Decoded<Register> Register::decode(ByteView payload) {
  Register out;
  FieldReader f(payload);
  f.u32(out.device_id).bytes32(out.pubkey).bytes32(out.token).u16(out.caps);
  f.opt_u16(out.listen_port).str(out.name);
  return f.finish(std::move(out), "Register 载荷有多余字节");
}

Bytes RegisterAck::encode() const {
  Writer w;
  w.u8(status);
  write_opt_str(w, message);
  return std::move(w).take();
}

Decoded<RegisterAck> RegisterAck::decode(ByteView payload) {
  RegisterAck out;
  FieldReader f(payload);
  f.u8(out.status).opt_str(out.message);
  return f.finish(std::move(out), "RegisterAck 载荷有多余字节");
}

Bytes Heartbeat::encode() const {
  Writer w;
  w.u32(unix_time);
  return std::move(w).take();
}

Bytes ListDevices::encode() const {
  Writer w;
  w.raw(token);
  write_opt_str(w, group);
  return std::move(w).take();
}

Decoded<ListDevices> ListDevices::decode(ByteView payload) {
  ListDevices out;
  FieldReader f(payload);
  f.bytes32(out.token).opt_str(out.group);
  return f.finish(std::move(out), "ListDevices 载荷有多余字节");
}

Bytes DeviceList::encode() const {
  // The count is capped at the u16 maximum and the loop writes only that many entries, so 70000
  // entries go out as the first 65535 and the count still matches the bytes.
  const std::size_t count = std::min<std::size_t>(entries.size(), 0xFFFF);
  Writer w;
  w.u16(static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const auto& e = entries[i];
    w.u32(e.device_id);
    w.str(e.name);
    w.str(e.group);
    // Written as exactly 1 or 0; the reader's boolean maps only 1 to true.
    w.u8(e.online ? 1 : 0);
    write_opt_str(w, e.observed_addr);
  }
  return std::move(w).take();
}

Decoded<DeviceList> DeviceList::decode(ByteView payload) {
  DeviceList out;
  FieldReader f(payload);
  std::uint16_t count = 0;
  f.u16(count);
  // The smallest entry is 10 bytes; never reserve more than the payload can hold.
  out.entries.reserve(std::min<std::size_t>(count, payload.size() / 10));
  // Stops as soon as the reader has failed, so a forged count cannot drive the loop past the data;
  // the partly filled entry is left for finish to turn into the error.
  for (std::uint16_t i = 0; i < count && f.ok(); ++i) {
    DeviceListEntry& e = out.entries.emplace_back();
    f.u32(e.device_id).str(e.name).str(e.group).boolean(e.online).opt_str(e.observed_addr);
  }
  return f.finish(std::move(out), "DeviceList 载荷有多余字节");
}

Bytes ConnectReq::encode() const {
  Writer w;
  w.u32(device_id);
  w.raw(token);
  w.raw(pubkey);
  return std::move(w).take();
}

// Every field has a fixed width, so only a payload of exactly 68 bytes succeeds.
Decoded<ConnectReq> ConnectReq::decode(ByteView payload) {
  ConnectReq out;
  FieldReader f(payload);
  f.u32(out.device_id).bytes32(out.token).bytes32(out.pubkey);
  return f.finish(std::move(out), "ConnectReq 载荷有多余字节");
}

Bytes ConnectRelay::encode() const {
  Writer w;
  w.u32(session_id);
  w.raw(pubkey);
  return std::move(w).take();
}

Decoded<ConnectRelay> ConnectRelay::decode(ByteView payload) {
  ConnectRelay out;
  FieldReader f(payload);
  f.u32(out.session_id).bytes32(out.pubkey);
  return f.finish(std::move(out), "ConnectRelay 载荷有多余字节");
}

Bytes ConnectAck::encode() const {
  Writer w;
  w.u32(session_id);
  w.u8(status);
  // Flag 1 plus the key, or flag 0 alone. The reader takes a key only for flag 1, so a flag of 2
  // followed by 32 bytes fails as trailing bytes.
  w.opt_bytes32(pubkey);
  return std::move(w).take();
}

Decoded<ConnectAck> ConnectAck::decode(ByteView payload) {
  ConnectAck out;
  FieldReader f(payload);
  f.u32(out.session_id).u8(out.status).opt_bytes32(out.pubkey);
  return f.finish(std::move(out), "ConnectAck 载荷有多余字节");
}

Bytes LoginReq::encode() const {
  Writer w;
  // Both strings are length-prefixed, so an empty user still costs 2 bytes and the password's
  // prefix follows directly after the user's body.
  w.str(user);
  w.str(password);
  return std::move(w).take();
}

Decoded<LoginReq> LoginReq::decode(ByteView payload) {
  LoginReq out;
  FieldReader f(payload);
  f.str(out.user).str(out.password);
  return f.finish(std::move(out), "LoginReq 载荷有多余字节");
}

Bytes LoginAck::encode() const {
  Writer w;
  w.u8(status);
  w.u32(user_id);
  w.opt_bytes32(token);
  return std::move(w).take();
}

Decoded<LoginAck> LoginAck::decode(ByteView payload) {
  LoginAck out;
  FieldReader f(payload);
  // Status comes before the user id here, the reverse of ConnectAck's id-then-status, so short
  // inputs fail with different errors in the two decoders.
  f.u8(out.status).u32(out.user_id).opt_bytes32(out.token);
  return f.finish(std::move(out), "LoginAck 载荷有多余字节");
}

Bytes BridgeAttach::encode() const {
  Writer w;
  w.u32(session_id);
  // The role is written and read as a plain byte; neither side compares it with
  // kBridgeRoleController or kBridgeRoleHost, so any value round-trips.
  w.u8(role);
  w.raw(token);
  return std::move(w).take();
}

Decoded<BridgeAttach> BridgeAttach::decode(ByteView payload) {
  BridgeAttach out;
  FieldReader f(payload);
  f.u32(out.session_id).u8(out.role).bytes32(out.token);
  return f.finish(std::move(out), "BridgeAttach 载荷有多余字节");
}

Bytes BridgeAttachAck::encode() const {
  Writer w;
  w.u8(status);
  return std::move(w).take();
}

Decoded<BridgeAttachAck> BridgeAttachAck::decode(ByteView payload) {
  BridgeAttachAck out;
  FieldReader f(payload);
  f.u8(out.status);
  return f.finish(std::move(out), "BridgeAttachAck 载荷有多余字节");
}

}  // namespace ov::protocol
