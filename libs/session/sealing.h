#pragma once
// Session messages travel sealed inside Bridge frames: the payload is the session
// number (u32) then the sealed box of the encoded message.

#include <expected>
#include <optional>

#include "base/bytes.h"
#include "protocol/frame.h"
#include "session/session_error.h"
#include "session/session_key.h"
#include "session/session_message.h"

namespace ov::session {

/// A Bridge frame carrying `message` sealed under `key.key` with a fresh nonce. The
/// message is encoded straight into the frame's payload and sealed there: one buffer,
/// one copy of bulk data. Never fails; safe from any number of threads at once.
protocol::Frame seal_message(const SessionKey& key, const SessionMessage& message);

/// Opens a Bridge payload. nullopt when its session number is not `key.session_id`
/// (another session's frame: nothing is decrypted). Errors: Proto(Truncated("raw"))
/// below 4 bytes, Crypto(BadCiphertextLen(n)) when the sealed part is under 28 bytes,
/// Crypto(DecryptFailed) when its tag does not verify, else the errors of
/// SessionMessage::decode.
[[nodiscard]] std::expected<std::optional<SessionMessage>, SessionError> open_message(
    const SessionKey& key, ByteView payload);

}  // namespace ov::session
