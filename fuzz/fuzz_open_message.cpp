// Feeds arbitrary bytes to the session-message decoder and to open_message, and checks
// that everything that decodes survives encoding, sealing and opening unchanged, and
// that opening a sealed body reports exactly what decoding it reports.

#include <cstddef>
#include <cstdint>

#include "sealed_input.h"
#include "session/sealing.h"

namespace {

using ov::fuzzing::fuzz_key;
using ov::fuzzing::require;
using ov::fuzzing::sealed_payload;
using ov::session::SessionKey;
using ov::session::SessionMessage;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ov::ByteView input(data, size);
  const SessionKey& key = fuzz_key();

  const auto decoded = SessionMessage::decode(input);
  if (decoded) {
    const auto again = SessionMessage::decode(decoded->encode());
    require(again && *again == *decoded);
    const auto frame = ov::session::seal_message(key, *decoded);
    const auto opened = ov::session::open_message(key, frame.payload);
    require(opened && opened->has_value() && **opened == *decoded);
  }

  // The input as a sealed body: opening must agree with decoding, value or error.
  const auto opened = ov::session::open_message(key, sealed_payload(input));
  require(opened.has_value() == decoded.has_value());
  if (decoded) {
    require(opened->has_value() && **opened == *decoded);
  } else {
    require(opened.error() == decoded.error());
  }

  // The input as a whole Bridge payload: it must fail or be ignored, never crash.
  (void)ov::session::open_message(key, input);
  return 0;
}
