#include "protocol/bridge.h"

#include "protocol/wire.h"

namespace ov::protocol {

Bytes Bridge::encode() const {
  Writer w(4 + sealed.size());
  w.u32(session_id);
  w.raw(sealed);
  return std::move(w).take();
}

}  // namespace ov::protocol
