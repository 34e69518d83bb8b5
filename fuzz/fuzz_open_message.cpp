// Feeds arbitrary bytes to the session-message decoder and to open_message, and checks
// that everything that decodes survives encoding, sealing and opening unchanged, and
// that opening a sealed body reports exactly what decoding it reports.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "crypto/seal.h"
#include "session/sealing.h"

namespace {

using ov::session::SessionKey;
using ov::session::SessionMessage;

constexpr std::uint32_t kSessionId = 0x80000001;

const SessionKey& fixed_key() {
  static const SessionKey key = [] {
    ov::Bytes32 bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return SessionKey{ov::crypto::Secret32(bytes), kSessionId};
  }();
  return key;
}

void check(bool ok) {
  if (!ok) std::abort();
}

ov::Bytes payload_sealing(ov::ByteView plaintext) {
  ov::Bytes payload = {kSessionId & 0xFF, (kSessionId >> 8) & 0xFF, (kSessionId >> 16) & 0xFF,
                       kSessionId >> 24};
  const ov::Bytes box = ov::crypto::seal(fixed_key().key.bytes(), plaintext);
  payload.insert(payload.end(), box.begin(), box.end());
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ov::ByteView input(data, size);
  const SessionKey& key = fixed_key();

  const auto decoded = SessionMessage::decode(input);
  if (decoded) {
    const auto again = SessionMessage::decode(decoded->encode());
    check(again && *again == *decoded);
    const auto frame = ov::session::seal_message(key, *decoded);
    const auto opened = ov::session::open_message(key, frame.payload);
    check(opened && opened->has_value() && **opened == *decoded);
  }

  // The input as a sealed body: opening must agree with decoding, value or error.
  const auto opened = ov::session::open_message(key, payload_sealing(input));
  check(opened.has_value() == decoded.has_value());
  if (decoded) {
    check(opened->has_value() && **opened == *decoded);
  } else {
    check(opened.error() == decoded.error());
  }

  // The input as a whole Bridge payload: it must fail or be ignored, never crash.
  (void)ov::session::open_message(key, input);
  return 0;
}
