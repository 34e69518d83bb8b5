/*
 * Writes a Bridge frame as its session number followed by the sealed bytes, and reads back only
 * that number.
 */
#include "protocol/bridge.h"

#include "protocol/wire.h"

namespace ov::protocol {

Bytes Bridge::encode() const {
  // The writer is sized for the 4-byte u32 plus the sealed bytes.
  Writer w(4 + sealed.size());
  w.u32(session_id);
  w.raw(sealed);
  return std::move(w).take();
}

std::optional<std::uint32_t> bridge_session_id(ByteView payload) {
  auto session_id = Reader(payload).u32();
  if (!session_id) return std::nullopt;
  return *session_id;
}

}  // namespace ov::protocol
